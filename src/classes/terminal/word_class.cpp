// The Word class: every operation reads the record's two sets directly and
// tests single bytes, with the reading of word_try_match_at.
#include "classes/terminal/chars_support.hpp"
#include "elements/chars.hpp"
#include "elements/counting.hpp"
#include "messages.hpp"

#include <cstring>
#include <string_view>

namespace qgx {

namespace {

// The end of the byte run of the word that starts at `p` (init already
// tested), each byte one lookup in the record's body table.
inline Pos body_run_end(const WordElement& r, Text t, Pos p) {
    ++p;
    while (p < t.len && r.body_table[t.at(p)]) ++p;
    return p;
}

// The word count of the scan over bytes [from, to), entered with `open`
// (a word is open and a body byte would continue it); leaves the final state
// in `open`. No branch on the text.
uint64_t branchless_count(const WordElement& r, Text t, Pos from, Pos to, bool& open) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(t.data);
    uint64_t count = 0;
    uint8_t o = open;
    for (Pos i = from; i < to; ++i) {
        unsigned char b = p[i];
        uint8_t cont = o & r.body_table[b];
        uint8_t start = r.init_table[b] & (cont ^ 1);
        count += start;
        o = start | cont;
    }
    open = o;
    return count;
}

// The end of the word at `p`, whose byte is in init_chars, or `p` for none:
// the byte run, and with members in U+0080..U+00FF the reading of
// word_try_match_at (no word begins inside a character; one ends before a
// character that its run would cut).
inline Pos word_end(const WordElement& r, Text t, Pos p) {
    if (!r.high_members) return body_run_end(r, t, p);
    if (!on_boundary(t, p)) return p;
    return word_whole_end(t, p, body_run_end(r, t, p));
}

// Calls f(start, end) for each word of the scan from `from`: the counting
// scan with word_try_match_at, going on at a word's end, else at the next
// byte.
template <class F>
void scan_words(const WordElement& r, Text t, F&& f, Pos from = 0) {
    Pos p = from;
    while (p < t.len) {
        if (!r.init_table[t.at(p)]) {
            ++p;
            continue;
        }
        Pos e = word_end(r, t, p);
        if (e == p) {
            ++p;
            continue;
        }
        f(p, e);
        p = e;
    }
}

uint64_t count_words(const WordElement& r, Text t) {
    if (r.high_members) {
        uint64_t n = 0;
        scan_words(r, t, [&](Pos, Pos) { ++n; });
        return n;
    }
    bool open = false;
    return branchless_count(r, t, 0, t.len, open);
}

// The general path of search_string: count, then fill a list of exactly
// that many entries, equal words sharing one str.
PyObject* search_general(const WordElement& r, Text s) {
    uint64_t count = count_words(r, s);
    // Held, so that an allocation failure of the interner leaves nothing behind.
    OwnedRef list = OwnedRef::steal(new_sized_list(count));
    if (!list || count == 0) return list.release();
    // Small at first: a text of few distinct words keeps its map in the
    // nearest cache, and one of many pays a doubling now and then.
    TextInterner made;
    PyObject** out = reinterpret_cast<PyListObject*>(list.get())->ob_item;
    auto put = [&](PyObject* str) { *out++ = str; };
    InternQueue queue(made, put);
    scan_words(r, s, [&](Pos a, Pos e) { queue.push(s.data + a, e - a); });
    queue.finish();
    return list.release();
}

// The word table of the repeating-text path: 32 slots on the stack keyed by
// a word's first four bytes, each holding the str made for that word and the
// number of result entries it will stand at. A block with more than 32
// distinct words spills into a growable map, so every word still shares one
// str.
class BlockWordTable {
  public:
    struct Slot {
        uint32_t key = kEmpty;
        Pos len = 0;
        const char* data = nullptr;
        PyObject* str = nullptr;
        Py_ssize_t entries = 0;
    };

    BlockWordTable() = default;
    BlockWordTable(const BlockWordTable&) = delete;
    BlockWordTable& operator=(const BlockWordTable&) = delete;
    ~BlockWordTable() {
        // Each str made drops the reference the table held (a slot whose str
        // could not be made holds none).
        for (Slot& s : slots_) Py_XDECREF(s.str);
        for (Slot& s : spill_) Py_XDECREF(s.str);
    }

    // The slot of the word's text, its str made on first sight.
    Slot* get(const char* p, Pos n) {
        uint32_t x = 0;
        std::memcpy(&x, p, n < 4 ? n : 4);  // little-endian; missing bytes stay zero
        for (uint32_t i = 0, h = (x ^ (x >> 16)) % 32; i < 32; ++i, h = (h + 1) % 32) {
            Slot& s = slots_[h];
            if (s.key == kEmpty) return fill(s, x, p, n);
            if (s.key == x && s.len == n && std::memcmp(s.data, p, n) == 0) return &s;
        }
        bool fresh;
        size_t& at = spill_index_.find_or_insert(std::string_view(p, n), fresh);
        if (fresh) {
            at = spill_.size();
            spill_.emplace_back();
            fill(spill_.back(), x, p, n);
        }
        return &spill_[at];
    }

    // Gives every str made its entries' references in one step.
    void add_entry_refs() {
        for (Slot& s : slots_)
            if (s.str) add_refs(s.str, s.entries);
        for (Slot& s : spill_) add_refs(s.str, s.entries);
    }

  private:
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
    Slot* fill(Slot& s, uint32_t x, const char* p, Pos n) {
        s.key = x;
        s.len = n;
        s.data = p;
        s.str = new_str(p, n);
        return &s;
    }
    Slot slots_[32];
    std::vector<Slot> spill_;
    TextMap<size_t> spill_index_{8};
};

// The repeating-text path of search_string: a text that repeats its first
// `k` bytes, with no word crossing a block boundary, lists the block's words
// q times and then the words of the rest. Gives nullptr when the block holds
// no word or a word runs across the boundary (the general path then runs).
PyObject* search_repeating(const WordElement& r, Text s, Pos k) {
    std::vector<Span> block;
    scan_words(r, Text(s.data, k), [&](Pos a, Pos e) { block.push_back({a, e}); });
    if (block.empty() || (block.back().end == k && r.body_table[s.at(k)])) return nullptr;
    Pos q = s.len / k;
    std::vector<Span> rest;
    scan_words(r, s, [&](Pos a, Pos e) { rest.push_back({a, e}); }, q * k);
    // Every str is made before the list, which holds no reference until
    // the last step: a failure to make one leaves nothing to undo.
    BlockWordTable table;
    for (const Span& w : block) table.get(s.data + w.start, w.end - w.start);
    for (const Span& w : rest) table.get(s.data + w.start, w.end - w.start);
    const Py_ssize_t nb = static_cast<Py_ssize_t>(block.size());
    if (rest.empty()) {
        // Whole blocks only: the interpreter repeats a list of one block.
        OwnedRef one = OwnedRef::steal(new_list(nb));
        for (Py_ssize_t i = 0; i < nb; ++i) {
            PyObject* str = table.get(s.data + block[i].start, block[i].end - block[i].start)->str;
            Py_INCREF(str);
            PyList_SET_ITEM(one.get(), i, str);
        }
        PyObject* all = PySequence_Repeat(one.get(), q);
        return all ? all : ensure_error();  // as many words as the text holds: MemoryError
    }
    const Py_ssize_t total = nb * q + static_cast<Py_ssize_t>(rest.size());
    PyObject* list = new_sized_list(static_cast<uint64_t>(total));
    if (!list) return nullptr;
    PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
    for (Py_ssize_t i = 0; i < nb; ++i) {
        BlockWordTable::Slot* slot = table.get(s.data + block[i].start, block[i].end - block[i].start);
        slot->entries += q;
        items[i] = slot->str;
    }
    // Doubling copies: one block, two, four, ... until q blocks stand.
    for (Py_ssize_t done = nb, want = nb * q; done < want;) {
        Py_ssize_t n = done < want - done ? done : want - done;
        std::memcpy(items + done, items, static_cast<size_t>(n) * sizeof(PyObject*));
        done += n;
    }
    Py_ssize_t at = nb * q;
    for (const Span& w : rest) {
        BlockWordTable::Slot* slot = table.get(s.data + w.start, w.end - w.start);
        ++slot->entries;
        items[at++] = slot->str;
    }
    table.add_entry_refs();
    return list;
}

// The end of the word at 0 of a text whose first byte is in init_chars, 0 for
// none.
inline Pos first_word_end(const WordElement& r, Text t) {
    Pos e = body_run_end(r, t, 0);
    return r.high_members ? word_whole_end(t, 0, e) : e;
}

// The end of the word at 0, or -1 for none.
inline int64_t word_end_at_start(const WordElement& r, Text t) {
    if (t.len == 0 || !r.init_chars.has(t.at(0))) return -1;
    Pos e = first_word_end(r, t);
    return e == 0 ? -1 : int64_t{e};
}

// Whether a word begins at 0: with ASCII sets the first byte decides, since a
// run of ASCII members always ends on a character boundary.
inline bool starts_a_word(const WordElement& r, Text t) {
    if (t.len == 0 || !r.init_chars.has(t.at(0))) return false;
    return !r.high_members || first_word_end(r, t) != 0;
}

}  // namespace

struct WordClass : PrefixMatchClass<WordElement, word_vtable, word_end_at_start, starts_a_word, msg::kExpectedWord> {
    static constexpr char kName[] = "Word";
    static constexpr ClassId kId = ClassId::Word;
    static constexpr const char* kSignature = "(init_chars, body_chars=None)";
    static constexpr ArgumentDescriptor kNew{kName, "__new__", {"init_chars", "body_chars"}, 2, 1};
    static constexpr MethodDocs kDocs{
        "Fast-path word parse — returns the list directly, without allocating an intermediate text",
        "Zero-allocation match check via try_match_at",
        "Search string — text cycle detection + memcpy doubling fast path,\n"
        "fallback to single-pass scan + u8 index dedup + bulk INCREF",
        "Count word matches in large text — cycle detection + branchless scan",
        "Specialized transform: uses 256-byte lookup tables for direct byte scanning.",
        "Cyclic detection + hash-based cache fallback + bulk INCREF",
        "Count word matches in batch — uniform + cycle + hash cache",
    };

    static PyObject* construct(PyTypeObject* type, PyObject** slots) {
        Text init;
        if (!convert_text_arg(slots[0], "init_chars", init)) return nullptr;
        Text body;
        bool has_body = slots[1] && slots[1] != Py_None;
        if (has_body && !convert_text_arg(slots[1], "body_chars", body)) return nullptr;
        return wrap_record(type, make_word_element(init, has_body ? &body : nullptr));
    }

    static PyObject* search_string(Object* o, Text s) {
        const WordElement& r = rec(o);
        if (s.len == 0) return new_list(0);
        if (!kPlainPaths && !r.high_members) {
            // A text that repeats a short block is scanned once per block.
            if (Pos k = find_text_period(s)) {
                if (PyObject* list = search_repeating(r, s, k)) return list;
                if (PyErr_Occurred()) return nullptr;  // the list could not be made
            }
        }
        return search_general(r, s);
    }

    static PyObject* search_string_count(Object* o, Text s) {
        const WordElement& r = rec(o);
        if (s.len == 0) return count_result(0);
        if (!kPlainPaths && !r.high_members) {
            // Every block starts with no word open unless a word reaches the
            // block's end and the next block's first byte continues it.
            Pos k = find_text_period(s);
            bool open = false;
            uint64_t per_block = k ? branchless_count(r, s, 0, k, open) : 0;
            if (k && !(open && r.body_table[s.at(0)])) {
                Pos q = s.len / k;
                bool rest_open = false;
                return count_result(per_block * q + branchless_count(r, s, q * k, s.len, rest_open));
            }
        }
        return count_result(count_words(r, s));
    }

    static PyObject* transform_string(Object* o, Text s, Text replacement) {
        const WordElement& r = rec(o);
        if (s.len == 0) return new_str("", 0);
        std::string out;
        out.reserve(s.len);
        Pos mark = 0;
        scan_words(r, s, [&](Pos a, Pos e) {
            out.append(s.data + mark, a - mark);
            out.append(replacement.data, replacement.len);
            mark = e;
        });
        if (mark == 0 && out.empty()) return new_str(s.data, s.len);
        out.append(s.data + mark, s.len - mark);
        // The replacement can make the result far larger than the text.
        return new_sized_str(out.data(), out.size());
    }
};

}  // namespace qgx

QGX_REGISTER_CLASS(WordClass, kWordClass)
