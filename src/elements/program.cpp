#include "elements/program.hpp"

#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "elements/chars.hpp"
#include "elements/forward.hpp"
#include "elements/literals.hpp"
#include "elements/positional.hpp"
#include "elements/run_memory.hpp"
#include "messages.hpp"

// The evaluator's small steps are forced inline in an optimised build; in an
// unoptimised one (the sanitizer build) forcing them would give every level
// of nesting the stack of all of them.
#if defined(__OPTIMIZE__)
#define QGX_HOT_INLINE [[gnu::always_inline]]
#else
#define QGX_HOT_INLINE
#endif

namespace qgx {

namespace {

// The operation of a node: the lowered form of a terminal kind that is read
// here, else the kind of its record, under its own name. The kinds come
// after the lowered forms in their own order, so that a node from And on is
// a combinator, which enters a depth level.
enum class Op : uint8_t {
    Literal1,    // a Literal of one byte
    WordAscii,   // a Word with only ASCII members and no maximum: its byte run is the word
    RegexDfa,    // a Regex with an anchored matcher: its table walked here
    RegexShape,  // a Regex of single-character atoms and a run (RegexShape): read here
    RegexSpan,   // a Regex whose matcher is a run of a set of ASCII bytes (span_of): read here
    QGX_KINDS(QGX_KIND_NAME)
};
constexpr Op op_of_kind(Kind k) { return static_cast<Op>(static_cast<uint8_t>(k) + static_cast<uint8_t>(Op::Literal)); }
static_assert(op_of_kind(Kind::Other) == Op::Other && op_of_kind(Kind::Forward) == Op::Forward);
constexpr Op kFirstCombinator = Op::And;

// The most nodes a small subtree holds, counted as a tree (a record used
// twice counts twice), so that running it without remembering outcomes costs
// at most this many calls.
constexpr uint32_t kSmallSubtree = 128;
// The most levels a small subtree has, and the stack each may take (frames
// are several times larger under the address sanitizer), kept free beyond
// the margin the depth entries keep.
constexpr uint32_t kSmallHeight = 32;
#if defined(__SANITIZE_ADDRESS__)
constexpr uintptr_t kSmallLevelStack = 32 * 1024;
#else
constexpr uintptr_t kSmallLevelStack = 4 * 1024;
#endif

// A span's bytes, one flag each, and the bytes outside it, which end a long run.
struct SpanSet {
    uint8_t in[256] = {};
    ByteSetFinder stops;
};

struct Node {
    Op op = Op::Other;
    uint8_t byte = 0;  // Literal1: its byte
    // A combinator whose whole subtree is small and reaches no Forward and
    // no kind outside the program: where the depth bound is `height` levels
    // away or more, nothing below can pass it, so the subtree runs without
    // a depth entry per level (its light block, see the machine).
    bool small = false;
    uint16_t height = 0;  // combinator levels from this node down, itself included
    // Inside a small subtree, where no level counts: the node that decides
    // in try mode (past Group, Suppress and Combine, which give their child's
    // outcome unchanged) and in parse mode (past Group).
    uint32_t try_id = 0, parse_id = 0;
    // Literal and Keyword of 2 to 8 bytes: their bytes as one word (first
    // byte lowest) and how many, for a compare of one load where 8 bytes of
    // the text remain.
    uint8_t word_len = 0;
    // ZeroOrMore, OneOrMore, Exactly of a fixed-width item (run_memory.hpp):
    // in try mode the repetition is the run of its matches, this item's.
    const RunItem* item_run = nullptr;
    uint64_t word = 0, word_mask = 0;
    const SpanSet* span = nullptr;  // RegexSpan: the bytes of its run; `byte`: at least one
    uint32_t a = 0;    // And, MatchFirst: the first of its kids; one-child kinds: the child's node
    uint32_t b = 0;    // And, MatchFirst: the number of kids
    // Where the node's blocks start (0 for none), in try mode and in parse
    // mode: light (a small subtree without levels) and leveled.
    uint32_t light_try = 0, light_parse = 0, leveled_try = 0, leveled_parse = 0;
    // A Forward whose target was compiled into the program (a = its node,
    // b = 1): the slot's generation then, the target being run here only
    // while the slot is still at it.
    uint64_t generation = 0;
    const ElementHeader* rec = nullptr;
    const ElementVTable* vt = nullptr;
};

// The machine's instructions. A program is compiled into blocks of them,
// one per mode: a sequence is its members' code in a row; a choice, an
// option and a repetition leave an entry on the machine's stack that a
// failure unwinds to; a node entered from several places is a block of its
// own, called. A combinator outside a small subtree enters a depth level
// (Enter, Leave) and remembers its outcome past the text's budget, as its
// kind does; inside one (a light block) nothing of that is needed.
enum class Ins : uint8_t {
    End,         // a block's end: back where it was called, or the run matched
    TermTry,     // a: a terminal node, tested
    TermParse,   // a: a terminal node, parsed into the buffer
    SuppressTerm,  // a: a terminal node under Suppress in parse mode: tested; "Suppress: no match"
    // The commonest terminals, tested here (a: the node, as above):
    Byte,        // a one-byte Literal: `byte`
    ByteParse,
    SuppressByte,
    WordRun,     // a Word of ASCII members without a maximum: `word`, its record
    WordRunParse,
    Automaton,   // a Regex with an anchored matcher: `regex`, its record
    AutomatonParse,
    Span,        // a Regex whose matcher is a run of ASCII bytes (span_of)
    SpanParse,
    Call,        // a: a block, run from here and back
    Choice,      // a: where to go on when what follows fails (Optional)
    Commit,      // a: where to go; the latest entry is done
    Alts,        // a: a MatchFirst node; b: its alternatives' starts in `alts`
    NoAlts,      // a MatchFirst of none: "No match found" in parse mode
    AltTerms,    // a: a MatchFirst of terminals only: each tried here, no entry made
    RepStart,    // a: a ZeroOrMore or OneOrMore node; b: where the loop ends
    RepNext,     // a: the loop's first instruction
    ItemRun,     // a: a ZeroOrMore or OneOrMore over a fixed-width item, in try mode: the run
    ExactlyStart,  // a: an Exactly node (count at least 1)
    ExactlyNext,   // a: the loop's first instruction
    ExactlyRun,  // a: an Exactly over a fixed-width item, in try mode
    Suppressed,  // a Suppress in parse mode: a failure of what follows is "Suppress: no match" here
    Joined,      // a Combine in parse mode: where its text begins
    Pop,         // the latest entry (Suppressed) is done
    JoinedEnd,   // the latest entry (Joined) is done: the tokens since it become one text
    SkipTo,      // a: a SkipTo node of a small subtree, searched here
    // Outside small subtrees:
    Small,       // a: a small node: its light block where it fits here, else its leveled one
    SmallTerm,   // a: a small node decided by a terminal (or a suppressed one): tested here where it fits
    Enter,       // a: a combinator node: its depth level; b: its Leave where it remembers its outcome at once
    Remember,    // a: the node; b: its Leave: past the budget, the memo's outcome or an entry to keep it
    Leave,       // the node's memo entry and level are done
    Slot,        // a: a Forward node: its lock held; no target is "Forward not initialized"
    Spine,       // a: a Forward node in try mode: its calls past the bound (forward_try_through)
    Target,      // a: a Forward node: its target run
    Kind,        // a: a SkipTo node: its kind's search, which enters its own level
    Count,       // (the number of instructions)
};

struct Instruction {
    Ins op = Ins::End;
    bool parse = false;
    // Outside a small subtree: an entry made here lets no failure through
    // while the match is abandoned at the depth bound (as the kinds do).
    bool leveled = false;
    uint8_t byte = 0;
    uint32_t a = 0;
    union {
        uint32_t b = 0;
        const WordElement* word;
        const RegexElement* regex;
    };
};

// Call: which block of the node. Target: the target's code follows.
constexpr uint8_t kLightBlock = 0, kLeveledBlock = 1, kTargetHere = 2;

}  // namespace

struct Program {
    std::vector<Node> nodes;  // nodes[0] is the record the program was made for
    std::vector<uint32_t> kids;
    // The blocks (code[0] is an End that no node starts at) and the starts
    // of each compiled choice's alternatives, followed by where the choice
    // ends.
    std::vector<Instruction> code;
    std::vector<uint32_t> alts;
    // The byte sets of the Regex nodes that are spans (span_of).
    std::vector<std::unique_ptr<SpanSet>> spans;
    // The items of the repetitions that are runs (Node::item_run).
    std::vector<RunItem> run_items;
};

namespace {

template <class R>
const R& rec_as(const Node& n) {
    return *static_cast<const R*>(n.rec);
}

// ---------------------------------------------------------------------------
// Compiling

Op op_of(const ElementHeader* rec) {
    switch (rec->kind) {
        case Kind::Literal:
            return static_cast<const LiteralElement*>(rec)->text.size() == 1 ? Op::Literal1 : Op::Literal;
        case Kind::Word: {
            const auto* w = static_cast<const WordElement*>(rec);
            return !w->high_members && w->max_len == 0 ? Op::WordAscii : Op::Word;
        }
        case Kind::Regex: {
            const auto* r = static_cast<const RegexElement*>(rec);
            return r->shape ? Op::RegexShape : r->dfa ? Op::RegexDfa : Op::Regex;
        }
        default:
            return op_of_kind(rec->kind);
    }
}

// The children of a node, as node numbers.
template <class F>
void for_each_child(const Program& p, const Node& n, F&& f) {
    switch (n.op) {
        case Op::And:
        case Op::MatchFirst:
            for (uint32_t i = 0; i < n.b; ++i) f(p.kids[n.a + i]);
            break;
        case Op::ZeroOrMore:
        case Op::OneOrMore:
        case Op::Optional:
        case Op::Exactly:
        case Op::Group:
        case Op::Suppress:
        case Op::Combine:
        case Op::SkipTo:
            f(n.a);
            break;
        default:
            break;
    }
}

// Calls f(id) for every node, each after its children, without recursion
// (the nodes form a graph without cycles: a cycle goes through a Forward,
// whose target's node is not its child here).
template <class F>
void post_order(const Program& p, F&& f) {
    const size_t n = p.nodes.size();
    std::vector<uint8_t> state(n, 0);  // 0 new, 1 on the stack, 2 done
    std::vector<uint32_t> stack;
    for (uint32_t root = 0; root < n; ++root) {
        if (state[root]) continue;
        stack.push_back(root);
        while (!stack.empty()) {
            const uint32_t id = stack.back();
            if (state[id] == 0) {
                state[id] = 1;
                for_each_child(p, p.nodes[id], [&](uint32_t c) {
                    if (state[c] == 0) stack.push_back(c);
                });
                continue;
            }
            stack.pop_back();
            if (state[id] == 2) continue;
            state[id] = 2;
            f(id);
        }
    }
}

// Sets `height` and `small` of every combinator, children before parents.
void mark_small_subtrees(Program& p) {
    std::vector<uint32_t> size(p.nodes.size(), 0);  // tree size, capped past kSmallSubtree
    post_order(p, [&](uint32_t id) {
        Node& node = p.nodes[id];
        // A wrapper decides as the node its child decides by.
        node.try_id = node.parse_id = id;
        if (node.op == Op::Group || node.op == Op::Suppress || node.op == Op::Combine)
            node.try_id = p.nodes[node.a].try_id;
        if (node.op == Op::Group) node.parse_id = p.nodes[node.a].parse_id;
        if (node.op < kFirstCombinator) {
            size[id] = 1;
            node.small = node.op != Op::Other;
            return;
        }
        if (node.op == Op::Forward) {
            size[id] = kSmallSubtree + 1;
            return;
        }
        uint64_t total = 1;
        uint32_t height = 0;
        bool small = true;
        for_each_child(p, node, [&](uint32_t c) {
            total += size[c];
            const Node& k = p.nodes[c];
            small = small && k.small;
            if (k.height > height) height = k.height;
        });
        size[id] = total > kSmallSubtree ? kSmallSubtree + 1 : static_cast<uint32_t>(total);
        node.height = static_cast<uint16_t>(height + 1 > 0xFFFF ? 0xFFFF : height + 1);
        node.small = small && total <= kSmallSubtree && height + 1 <= kSmallHeight;
    });
}

// ---------------------------------------------------------------------------
// The blocks

// A node's code is held in the block of the node that enters it, unless it
// has a block of its own, called from there: a node entered from several
// places (in a light block, one larger than kInlineShared, so that the code
// stays within a fixed multiple of the nodes however the subtrees share),
// one entered from outside (the root, a member of a root sequence, a
// Forward's or a SkipTo's target, a small subtree entered from a larger
// node), or one nested kMaxInline deep in its block, which keeps the
// compiler's recursion bounded however deep the grammar nests.
constexpr uint32_t kInlineShared = 8;
constexpr int kMaxInline = 64;

class BlockCompiler {
  public:
    explicit BlockCompiler(Program& p) : p_(p), nodes_(p.nodes) {}

    void run() {
        const size_t n = nodes_.size();
        refs_.assign(n, 0);
        light_refs_.assign(n, 0);
        tree_.assign(n, 0);
        own_light_.assign(n, 0);
        own_leveled_.assign(n, 0);
        queued_light_.assign(n, 0);
        queued_leveled_.assign(n, 0);
        // Entered from outside: the root, the members of a root sequence
        // (tried one by one) and a Forward's target, in either kind of
        // block; a small SkipTo's target, in its light block.
        std::vector<uint8_t> entry(n, 0);
        entry[0] = 1;
        for (uint32_t id = 0; id < n; ++id) {
            const Node& node = nodes_[id];
            const bool light = node.small && node.op != Op::SkipTo;
            for_each_child(p_, node, [&](uint32_t c) {
                ++refs_[c];
                if (light) ++light_refs_[c];
                if (node.small && node.op == Op::SkipTo) own_light_[c] = 1;
                if (id == 0 && node.op == Op::And) entry[c] = 1;
            });
            if (node.op == Op::Forward && node.b) entry[node.a] = 1;
        }
        tree_sizes();
        for (uint32_t id = 0; id < n; ++id) {
            if (!combinator(id)) {
                own_light_[id] = 0;
                continue;
            }
            const bool small = nodes_[id].small;
            if (small && light_refs_[id] >= 2 && tree_[id] > kInlineShared) own_light_[id] = 1;
            if (refs_[id] >= 2 || entry[id]) own_leveled_[id] = 1;
            if (small && entry[id]) own_light_[id] = 1;
        }
        p_.code.push_back(Instruction{});  // offset 0: no block starts here
        for (uint32_t id = 0; id < n; ++id) {
            if (own_leveled_[id]) need_leveled(id);
            if (own_light_[id]) need_light(id);
        }
        while (!queue_.empty()) {
            const auto [id, light] = queue_.back();
            queue_.pop_back();
            Node& node = nodes_[id];
            if (light) {
                node.light_try = light_block(id, false);
                node.light_parse = light_block(id, true);
            } else {
                node.leveled_try = leveled_block(id, false);
                node.leveled_parse = leveled_block(id, true);
            }
        }
    }

  private:
    bool combinator(uint32_t id) const { return nodes_[id].op >= kFirstCombinator; }

    void need_light(uint32_t id) {
        if (queued_light_[id]) return;
        queued_light_[id] = 1;
        queue_.push_back({id, true});
    }
    void need_leveled(uint32_t id) {
        if (queued_leveled_[id]) return;
        queued_leveled_[id] = 1;
        queue_.push_back({id, false});
    }

    // Tree sizes of the small nodes, children first (capped: small subtrees
    // hold at most kSmallSubtree).
    void tree_sizes() {
        post_order(p_, [&](uint32_t id) {
            uint64_t total = 1;
            if (nodes_[id].small && nodes_[id].op != Op::SkipTo)
                for_each_child(p_, nodes_[id], [&](uint32_t c) { total += tree_[c]; });
            tree_[id] = total > kSmallSubtree ? kSmallSubtree + 1 : static_cast<uint32_t>(total);
        });
    }

    uint32_t here() const { return static_cast<uint32_t>(p_.code.size()); }
    Instruction& put(Ins op, bool parse, uint32_t a = 0, uint32_t b = 0) {
        Instruction ins;
        ins.op = op;
        ins.parse = parse;
        ins.a = a;
        ins.b = b;
        p_.code.push_back(ins);
        return p_.code.back();
    }
    uint32_t put_at(Ins op, bool parse, uint32_t a = 0, uint32_t b = 0) {
        put(op, parse, a, b);
        return here() - 1;
    }

    // A terminal: the commonest are instructions of their own.
    void terminal(uint32_t id, bool parse) {
        const Node& node = nodes_[id];
        Instruction& ins = put(parse ? Ins::TermParse : Ins::TermTry, parse, id);
        switch (node.op) {
            case Op::Literal1:
                ins.op = parse ? Ins::ByteParse : Ins::Byte;
                ins.byte = node.byte;
                return;
            case Op::WordAscii:
                ins.op = parse ? Ins::WordRunParse : Ins::WordRun;
                ins.word = static_cast<const WordElement*>(node.rec);
                return;
            case Op::RegexSpan:
                ins.op = parse ? Ins::SpanParse : Ins::Span;
                return;
            case Op::RegexDfa:
                ins.op = parse ? Ins::AutomatonParse : Ins::Automaton;
                ins.regex = static_cast<const RegexElement*>(node.rec);
                return;
            default:
                return;
        }
    }

    uint32_t light_block(uint32_t id, bool parse) {
        const uint32_t start = here();
        light(id, parse, true);
        put(Ins::End, parse);
        return start;
    }
    uint32_t leveled_block(uint32_t id, bool parse) {
        const uint32_t start = here();
        leveled(id, parse, 0, true);
        put(Ins::End, parse);
        return start;
    }

    // The structure shared by both kinds of blocks: the entries of a choice,
    // an option, a repetition; `child(id, parse)` emits a child's code.
    template <class Child>
    void structure(uint32_t id, bool parse, bool leveled, Child&& child) {
        const Node& node = nodes_[id];
        switch (node.op) {
            case Op::And:
                for (uint32_t i = 0; i < node.b; ++i) child(p_.kids[node.a + i], parse);
                return;
            case Op::MatchFirst: {
                if (node.b == 0) {
                    put(Ins::NoAlts, parse, id);
                    return;
                }
                // Terminals of the module's own (an outside kind may enter
                // levels and abandon the match at the bound).
                bool terminals = true;
                for (uint32_t i = 0; i < node.b && terminals; ++i) {
                    const uint32_t c = p_.kids[node.a + i];
                    terminals = !combinator(c) && nodes_[c].op != Op::Other;
                }
                if (terminals) {
                    put(Ins::AltTerms, parse, id).leveled = leveled;
                    return;
                }
                const uint32_t table = static_cast<uint32_t>(p_.alts.size());
                p_.alts.resize(p_.alts.size() + node.b + 1);
                put(Ins::Alts, parse, id, table).leveled = leveled;
                std::vector<uint32_t> commits;
                for (uint32_t i = 0; i < node.b; ++i) {
                    p_.alts[table + i] = here();
                    child(p_.kids[node.a + i], parse);
                    commits.push_back(put_at(Ins::Commit, parse));
                }
                p_.alts[table + node.b] = here();
                for (uint32_t c : commits) p_.code[c].a = here();
                return;
            }
            case Op::Optional: {
                const uint32_t choice = put_at(Ins::Choice, parse);
                p_.code[choice].leveled = leveled;
                child(node.a, parse);
                const uint32_t commit = put_at(Ins::Commit, parse);
                p_.code[choice].a = p_.code[commit].a = here();
                return;
            }
            case Op::ZeroOrMore:
            case Op::OneOrMore: {
                if (!parse && node.item_run) {
                    if (node.op == Op::OneOrMore) child(node.a, false);
                    put(Ins::ItemRun, false, id).leveled = leveled;
                    return;
                }
                const uint32_t start = put_at(Ins::RepStart, parse, id);
                p_.code[start].leveled = leveled;
                const uint32_t loop = here();
                child(node.a, parse);
                put(Ins::RepNext, parse, loop).leveled = leveled;
                p_.code[start].b = here();
                return;
            }
            case Op::Exactly: {
                if (!parse && node.item_run) {
                    put(Ins::ExactlyRun, false, id);
                    return;
                }
                put(Ins::ExactlyStart, parse, id);
                const uint32_t loop = here();
                child(node.a, parse);
                put(Ins::ExactlyNext, parse, loop);
                return;
            }
            case Op::Group:
                child(node.a, parse);
                return;
            case Op::Suppress: {
                if (!parse) {
                    child(node.a, false);
                    return;
                }
                const uint32_t decides = nodes_[node.a].try_id;
                if (!leveled && !combinator(decides)) {
                    Instruction& ins = put(Ins::SuppressTerm, true, decides);
                    if (nodes_[decides].op == Op::Literal1) {
                        ins.op = Ins::SuppressByte;
                        ins.byte = nodes_[decides].byte;
                    }
                    return;
                }
                // The child is tested, not parsed: its tokens are never made.
                put(Ins::Suppressed, true);
                child(node.a, false);
                put(Ins::Pop, true);
                return;
            }
            case Op::Combine:
                if (!parse) {
                    child(node.a, false);
                    return;
                }
                put(Ins::Joined, true);
                child(node.a, true);
                put(Ins::JoinedEnd, true);
                return;
            default:  // SkipTo and Forward are each block's own
                return;
        }
    }

    // A small subtree's code, where no level counts: its shared nodes are
    // called (a small subtree is at most kSmallHeight levels deep, so this
    // recursion is bounded).
    void light(uint32_t id, bool parse, bool top = false) {
        const Node& node = nodes_[id];
        if (!combinator(id)) {
            terminal(id, parse);
            return;
        }
        if (own_light_[id] && !top) {
            need_light(id);
            put(Ins::Call, parse, id).byte = kLightBlock;
            return;
        }
        switch (node.op) {
            case Op::Exactly:
                if (static_cast<const ExactlyElement*>(node.rec)->count == 0) return;
                break;
            case Op::SkipTo:
                if (combinator(node.a)) need_light(node.a);
                put(Ins::SkipTo, parse, id);
                return;
            default:
                break;
        }
        structure(id, parse, false, [&](uint32_t c, bool mode) { light(c, mode); });
    }

    // A node's code with its levels: a combinator enters one, and past the
    // budget remembers its outcome, where its kind does. A small node
    // entered from a larger one runs its light block where it fits (Small);
    // a small node's own leveled block, run where it does not, holds its
    // subtree leveled all the way down.
    void leveled(uint32_t id, bool parse, int depth, bool top = false) {
        const Node& node = nodes_[id];
        if (!combinator(id)) {
            terminal(id, parse);
            return;
        }
        if (!top) {
            if (node.small && !in_small_) {
                need_leveled(id);
                const Node& d = nodes_[parse ? node.parse_id : node.try_id];
                if (!combinator(parse ? node.parse_id : node.try_id) ||
                    (parse && d.op == Op::Suppress && !combinator(d.try_id))) {
                    put(Ins::SmallTerm, parse, id);
                    return;
                }
                need_light(id);
                put(Ins::Small, parse, id);
                return;
            }
            if (own_leveled_[id] || depth >= kMaxInline) {
                need_leveled(id);
                put(Ins::Call, parse, id).byte = kLeveledBlock;
                return;
            }
        }
        if (node.op == Op::Exactly && static_cast<const ExactlyElement*>(node.rec)->count == 0) return;
        if (node.op == Op::SkipTo) {
            put(Ins::Kind, parse, id);
            return;
        }
        const bool was_in_small = in_small_;
        in_small_ = node.small;
        const uint32_t enter = put_at(Ins::Enter, parse, id);
        uint32_t remember = 0;
        uint32_t spine = 0;
        if (node.op == Op::Forward) {
            // The lock is taken before the memo is asked.
            put(Ins::Slot, parse, id);
            remember = put_at(Ins::Remember, parse, id);
            if (!parse) spine = put_at(Ins::Spine, false, id);
            const uint32_t target = put_at(Ins::Target, parse, id);
            if (node.b && combinator(node.a)) {
                const Node& tn = nodes_[node.a];
                if (!tn.small && refs_[node.a] == 0 && depth < kMaxInline) {
                    // Held here, as the one place it is entered from: where
                    // the slot still holds it, the Forward goes on into it.
                    p_.code[target].byte = kTargetHere;
                    leveled(node.a, parse, depth + 1, true);
                } else {
                    need_leveled(node.a);
                    if (tn.small) need_light(node.a);
                }
            }
            p_.code[target].b = here();
        } else if (node.op == Op::MatchFirst && parse && node.b == 0) {
            put(Ins::NoAlts, true, id);
        } else {
            // A Suppress's parse is its child's test, which remembers its own.
            if (!(node.op == Op::Suppress && parse)) remember = enter;
            structure(id, parse, true, [&](uint32_t c, bool mode) { leveled(c, mode, depth + 1); });
        }
        const uint32_t leave = put_at(Ins::Leave, parse, id);
        if (remember) p_.code[remember].b = leave;
        if (spine) p_.code[spine].b = leave;
        in_small_ = was_in_small;
    }

    Program& p_;
    std::vector<Node>& nodes_;
    std::vector<uint32_t> refs_;        // references from other nodes
    std::vector<uint32_t> light_refs_;  // ... from small nodes whose light blocks would hold it
    std::vector<uint32_t> tree_;
    std::vector<uint8_t> own_light_, own_leveled_;  // has a block of its own of that kind
    std::vector<uint8_t> queued_light_, queued_leveled_;
    std::vector<std::pair<uint32_t, bool>> queue_;  // blocks to compile: node, light
    bool in_small_ = false;  // emitting a small node's leveled block
};

// When the matcher, on ASCII bytes, is a run of one set of them (the
// start goes into one state that loops on exactly the set and matches
// there, and every other ASCII byte ends the match before it), the set
// as 256 flags, `at_least_one` telling whether the run may be empty
// ("[^:\n]*" or "[ \t]+" as their engine reads them). A byte above
// 0x7F is not read by the span: there the matcher decides.
std::unique_ptr<uint8_t[]> span_of(const RegexDfa& d, bool& at_least_one) {
    auto entry = [&](uint32_t state, unsigned b) { return d.trans[state + d.classes[b]]; };
    const uint32_t eoi_start = d.trans[d.start + d.stride - 1];
    uint32_t loop = UINT32_MAX;
    bool any = false, empty = false;
    auto set = std::make_unique<uint8_t[]>(256);
    for (unsigned b = 0; b < 0x80; ++b) {
        const uint32_t e = entry(d.start, b);
        if (e & kDfaStop) {  // not in the set: the empty match, or none
            if (e & kDfaQuit) return nullptr;
            const bool matched = (e & kDfaMatch) != 0;
            if (any && matched != empty) return nullptr;
            empty = matched;
            any = true;
            continue;
        }
        const uint32_t s = e & kDfaOffset;
        if (!(e & kDfaAccel) || (loop != UINT32_MAX && s != loop)) return nullptr;
        loop = s;
        set[b] = 1;
    }
    if (loop == UINT32_MAX || !any) return nullptr;
    const uint8_t* stay = nullptr;
    for (unsigned b = 0; b < 0x80; ++b) {
        const uint32_t e = entry(loop, b);
        if (set[b]) {
            // Kept in the loop, matching so far, with its run row.
            if ((e & kDfaStop) || (e & kDfaOffset) != loop || !(e & kDfaAccel) || !(e & kDfaMatch)) return nullptr;
            const uint8_t* row = d.stays + size_t{((e & kDfaAccel) >> kDfaAccelShift) - 1} * 256;
            if (stay && row != stay) return nullptr;
            stay = row;
            if (stay[b] != 2) return nullptr;
        } else if ((e & (kDfaStop | kDfaQuit | kDfaMatch)) != (kDfaDead | kDfaMatch)) {
            return nullptr;  // leaving it ends the match there
        }
    }
    if (!(d.trans[loop + d.stride - 1] & kDfaMatch)) return nullptr;
    if (((eoi_start & kDfaMatch) != 0) != empty) return nullptr;
    at_least_one = !empty;
    return set;
}

// Compiles the records reachable from the root, each once (a record shared
// by several parents is one node), without recursion: a grammar may nest a
// hundred thousand wrappers.
std::unique_ptr<Program> compile(const ElementHeader* root, const ElementVTable* root_vt) {
    auto prog = std::make_unique<Program>();
    std::unordered_map<const ElementHeader*, uint32_t> ids;
    std::vector<uint32_t> work;
    auto id_of = [&](const ElementHeader* rec, const ElementVTable* v) -> uint32_t {
        auto [it, fresh] = ids.try_emplace(rec, static_cast<uint32_t>(prog->nodes.size()));
        if (fresh) {
            if (prog->nodes.size() >= UINT32_MAX) throw std::bad_alloc();
            Node n;
            n.rec = rec;
            n.vt = v;
            n.op = op_of(rec);
            if (n.op == Op::Literal1) n.byte = static_cast<const LiteralElement*>(rec)->first_byte;
            if (n.op == Op::Literal || n.op == Op::Keyword) {
                std::string_view bytes = n.op == Op::Literal ? static_cast<const LiteralElement*>(rec)->text.view()
                                                             : static_cast<const KeywordElement*>(rec)->text.view();
                if (bytes.size() >= 2 && bytes.size() <= 8) {
                    n.word_len = static_cast<uint8_t>(bytes.size());
                    std::memcpy(&n.word, bytes.data(), bytes.size());
                    // The word's bytes within a load of 8, read from memory
                    // as the text is: the low ones on a little-endian machine.
                    const unsigned char ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
                    std::memcpy(&n.word_mask, ones, bytes.size());
                }
            }
            prog->nodes.push_back(n);
            work.push_back(it->second);
        }
        return it->second;
    };
    auto kids_of = [&](Node& n, const std::vector<SharedElement>& exprs) {
        n.a = static_cast<uint32_t>(prog->kids.size());
        n.b = static_cast<uint32_t>(exprs.size());
        prog->kids.resize(prog->kids.size() + exprs.size());
        for (size_t i = 0; i < exprs.size(); ++i) {
            uint32_t k = id_of(exprs[i].record(), exprs[i].vtable());
            prog->kids[n.a + i] = k;
        }
    };
    id_of(root, root_vt);
    while (!work.empty()) {
        uint32_t id = work.back();
        work.pop_back();
        Node n = prog->nodes[id];  // a copy: adding nodes moves the vector
        switch (children_of(n.rec->kind)) {
            case Children::Members:
                kids_of(n, static_cast<const ChainElement*>(n.rec)->exprs);
                break;
            case Children::One: {
                const SharedElement& c = rec_as<OneChildElement>(n).expr;
                n.a = id_of(c.record(), c.vtable());
                break;
            }
            case Children::Slot: {
                // The target now in the slot is compiled too, with the slot's
                // generation: a recursive grammar is one program, and a slot
                // set since runs its new target through that one's own.
                const auto& f = rec_as<ForwardElement>(n);
                ReadGuard g(f.lock);
                if (f.expr) {
                    n.generation = f.generation.load(std::memory_order_relaxed);
                    n.a = id_of(f.expr.record(), f.expr.vtable());
                    n.b = 1;
                }
                break;
            }
            case Children::None:
                break;
        }
        prog->nodes[id] = n;
    }
    for (Node& n : prog->nodes) {
        const auto* r = static_cast<const RegexElement*>(n.rec);
        bool at_least_one = false;
        std::unique_ptr<uint8_t[]> set;
        if (n.op == Op::RegexDfa) {
            set = span_of(*r->dfa, at_least_one);
        } else if (n.op == Op::RegexShape && r->shape->head_len == 0) {
            // A shape that is one run ("[^=\n]+"): its bytes, a byte above
            // 0x7F that it may or may not take being the engine's to decide.
            set = std::make_unique<uint8_t[]>(256);
            for (unsigned b = 0; b < 256; ++b) set[b] = r->shape->run.bytes.has(static_cast<unsigned char>(b));
            at_least_one = r->shape->run_min1;
        }
        if (set) {
            auto span = std::make_unique<SpanSet>();
            ByteSet stops;
            for (unsigned b = 0; b < 256; ++b) {
                span->in[b] = set[b];
                if (!set[b]) stops.add(static_cast<unsigned char>(b));
            }
            span->stops = ByteSetFinder(stops);
            n.op = Op::RegexSpan;
            n.span = span.get();
            n.byte = at_least_one;
            prog->spans.push_back(std::move(span));
        }
    }
    mark_small_subtrees(*prog);
    auto repetition = [](const Node& n) {
        return n.op == Op::ZeroOrMore || n.op == Op::OneOrMore || n.op == Op::Exactly;
    };
    // Reserved, so that the nodes' pointers into it stay put.
    prog->run_items.reserve(std::count_if(prog->nodes.begin(), prog->nodes.end(), repetition));
    for (Node& n : prog->nodes) {
        if (!repetition(n)) continue;
        const Node& c = prog->nodes[n.a];
        if (RunItem item = run_item(c.rec, c.vt)) {
            prog->run_items.push_back(item);
            n.item_run = &prog->run_items.back();
        }
    }
    BlockCompiler(*prog).run();
    return prog;
}

// ---------------------------------------------------------------------------
// Running

// The stack a level of the machine stands for. The machine enters levels
// without using the thread's stack, but counts each as taking this much of
// it, so that a thread whose stack is too small for the levels a grammar
// enters is stopped by the margin as the kinds would be (frames are several
// times larger under the address sanitizer).
#if defined(__SANITIZE_ADDRESS__)
constexpr uintptr_t kLevelStack = 1536;
#else
constexpr uintptr_t kLevelStack = 384;
#endif

// How much of the thread's stack lies beyond its margin below the caller's
// frame: the room for levels there, which each take kLevelStack (and a
// small subtree's kSmallLevelStack); unbounded for a frame that is not on
// the thread's own stack (a coroutine's: the level count alone bounds it).
[[gnu::always_inline]] inline uint64_t level_room(MatchDepthState& s) {
    if (s.stack_high == 0) [[unlikely]]
        find_stack_bounds(s);
    const uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (sp < s.stack_low || sp >= s.stack_high) return UINT64_MAX;
    return sp > s.stack_floor ? sp - s.stack_floor : 0;
}

// Whether the small subtree at `n` can run without depth entries at the
// present depth, with `room` (level_room): the match is not being
// abandoned, its levels all fit below the bound, and the stack has room
// for them as for the levels already entered.
inline bool small_fits_in(const Node& n, const MatchDepthState& s, uint64_t room) {
    if (s.aborting || s.depth + n.height > kMaxMatchDepth) return false;
    return uint64_t{s.depth} * kLevelStack + uint64_t{n.height} * kSmallLevelStack <= room;
}

// The same, out of line: the machine asks it only near the bound or the
// stack's end, where the test below does not settle it.
[[gnu::noinline]] bool small_fits_near_limits(const Node& n, const MatchDepthState& s, uint64_t room) {
    return small_fits_in(n, s, room);
}

// The levels' worth of stack that the tallest small subtree may take. At
// this many levels below the deepest level allowed, any small subtree fits:
// its height is at most kSmallHeight, no more than this, and its stack
// (kSmallLevelStack a level) no more than this many levels' (kLevelStack).
constexpr uint32_t kTallestSmall = (kSmallHeight * kSmallLevelStack + kLevelStack - 1) / kLevelStack;
static_assert(kTallestSmall >= kSmallHeight);

// An entry of the machine's stack.
enum class Entry : uint8_t {
    Choice, Alts, Rep, Exactly, Suppressed, Joined,  // the structure of choices and repetitions
    Only,        // the one alternative a choice has at this byte, whose failure is the choice's
    Return,      // a called block: where to go on after it
    Level,       // a node's depth level
    Remembered,  // a node whose outcome is kept in the memo when it is known
    Lock,        // a Forward slot's lock, held
    Spine,       // a Forward call in try mode, noted where it passes the bound
};
struct Frame {
    Entry kind;
    bool parse;
    bool leveled;  // outside a small subtree: no failure is let through while the match is abandoned
    bool more;     // Rep: one repetition advanced; Alts: the last alternative runs as the last resort
    bool first;    // Rep: a OneOrMore in try mode before its first match
    bool table;    // Alts: the candidates are those of a byte's bucket
    uint32_t node;
    Pos pos;        // where the entry's step began (Rep: the repetition now running)
    uint32_t mark;  // the buffer's size there
    // Choice: where to go on. Alts: the next candidate, the candidates'
    // end, the alternatives' starts (in alts_). Rep: where the loop ends,
    // where the repetition began. Exactly: repetitions left. Return: where
    // to go on. Remembered: the deepest level noted before it.
    uint32_t x, y, z;
};

// The machine's stack: a few entries in place, more on the heap as a
// recursive grammar nests (bounded by the depth bound). Throws
// std::bad_alloc when it cannot grow.
class FrameStack {
  public:
    FrameStack() = default;
    FrameStack(const FrameStack&) = delete;
    FrameStack& operator=(const FrameStack&) = delete;
    ~FrameStack() {
        if (data_ != local_) std::free(data_);
    }
    QGX_HOT_INLINE Frame& push() {
        if (n_ == cap_) [[unlikely]]
            grow();
        return data_[n_++];
    }
    Frame& top() { return data_[n_ - 1]; }
    Frame& pop() { return data_[--n_]; }
    uint32_t size() const { return n_; }

  private:
    [[gnu::noinline, gnu::cold]] void grow() {
        const size_t cap = size_t{cap_} * 2;
        void* mem = std::malloc(sizeof(Frame) * cap);
        if (!mem) throw std::bad_alloc();
        std::memcpy(mem, static_cast<const void*>(data_), sizeof(Frame) * n_);
        if (data_ != local_) std::free(data_);
        data_ = static_cast<Frame*>(mem);
        cap_ = static_cast<uint32_t>(cap);
    }
    static constexpr uint32_t kLocal = 16;
    Frame local_[kLocal];
    Frame* data_ = local_;
    uint32_t n_ = 0, cap_ = kLocal;
};

// One program on one text: its blocks run on the machine. Every node does
// what its kind does in structure.cpp (and forward.cpp), in the same order,
// entering a depth level and consulting the memo at the same places, so that
// outcomes, tokens, failures and depth verdicts are the kinds'.
class Runner {
  public:
    Runner(const Program& p, Text t)
        : nodes_(p.nodes.data()), kids_(p.kids.data()), code_(p.code.data()), alts_(p.alts.data()), t_(t) {}

    // The root run as a small subtree, its fit already checked; the calls
    // are left in `calls`.
    TryMatchOutcome try_root_small(Pos pos, uint64_t& calls) {
        TryMatchOutcome o = small_try(0, pos);
        calls += small_calls_;
        small_calls_ = 0;
        return o;
    }
    static bool root_fits(const Program& p) {
        const Node& n = p.nodes[0];
        return n.small && small_fits(n);
    }

    // The root of a program: a small one runs its light block where it fits.
    TryMatchOutcome try_root(Pos pos) { return node_try(0, pos); }
    bool parse_root(Pos pos, Into& in) { return node_parse(0, pos, in); }

    // The members of the And at the root, in turn, at the present depth (the
    // sequence enters no level of its own): each is tried as its own record's
    // program tries it, and its end goes to `ends` when that is given.
    TryMatchOutcome member_ends(Pos pos, Pos* ends) {
        const Node& n = nodes_[0];
        Pos current = pos;
        for (uint32_t i = 0; i < n.b; ++i) {
            TryMatchOutcome o = node_try(kid(n, i), current);
            if (!o.matched) return o;
            current = o.end;
            if (ends) ends[i] = current;
        }
        return TryMatchOutcome::yes(current);
    }

    // Whether the small subtree at `n` can run without depth entries here:
    // the match is not being abandoned, its levels all fit below the bound,
    // and the stack has room for them beyond the margin the entries keep.
    static bool small_fits(const Node& n) {
        MatchDepthState& s = tls_match_depth;
        return small_fits_in(n, s, level_room(s));
    }

  private:
    // What a small subtree's run leaves in the depth state: its calls, and
    // (an upper bound of) the deepest level it reached.
    void account_small(const Node& n) {
        MatchDepthState& s = tls_match_depth;
        s.calls += small_calls_;
        small_calls_ = 0;
        const uint32_t reached = s.depth + n.height;
        if (reached > s.peak) s.peak = reached;
    }

    // A node entered from outside the machine (the root, a member of a root
    // sequence, a SkipTo's target): a terminal tested, a small subtree's
    // light block where it fits, else its leveled block.
    TryMatchOutcome node_try(uint32_t id, Pos pos) {
        const Node& n = nodes_[id];
        if (n.op < kFirstCombinator) return terminal_try(n, pos);
        Pos end = 0;
        if (n.small && small_fits(n)) {
            const bool ok = light_try_run(n, pos, end);
            account_small(n);
            return ok ? TryMatchOutcome::yes(end) : TryMatchOutcome::no();
        }
        return machine(n.leveled_try, pos, nullptr, end) ? TryMatchOutcome::yes(end) : TryMatchOutcome::no();
    }
    bool node_parse(uint32_t id, Pos pos, Into& in) {
        const Node& n = nodes_[id];
        if (n.op < kFirstCombinator) return terminal_parse(n, pos, in);
        Pos end = 0;
        bool ok;
        if (n.small && small_fits(n)) {
            ok = light_parse_run(n, pos, in, end);
            account_small(n);
        } else {
            ok = machine(n.leveled_parse, pos, &in, end);
        }
        return ok && in.done(end);
    }

    // A small node tried without levels (its fit known): a terminal past
    // its wrappers is tested here, else its light block runs.
    QGX_HOT_INLINE TryMatchOutcome small_try(uint32_t id, Pos pos) {
        const Node& n = nodes_[id];
        const Node& d = nodes_[n.try_id];
        if (d.op < kFirstCombinator) return terminal_try(d, pos);
        Pos end = 0;
        return machine(n.light_try, pos, nullptr, end) ? TryMatchOutcome::yes(end) : TryMatchOutcome::no();
    }
    bool light_try_run(const Node& n, Pos pos, Pos& end) {
        const Node& d = nodes_[n.try_id];
        if (d.op < kFirstCombinator) {
            const TryMatchOutcome o = terminal_try(d, pos);
            end = o.end;
            return o.matched;
        }
        return machine(n.light_try, pos, nullptr, end);
    }
    bool light_parse_run(const Node& n, Pos pos, Into& in, Pos& end) {
        const Node& d = nodes_[n.parse_id];
        if (d.op < kFirstCombinator) {
            if (!terminal_parse(d, pos, in)) return false;
            end = in.end;
            return true;
        }
        if (d.op == Op::Suppress && nodes_[d.try_id].op < kFirstCombinator) {
            // A suppressed terminal (a separator) is tested here.
            ++small_calls_;
            const TryMatchOutcome m = terminal_try(nodes_[d.try_id], pos);
            if (!m.matched) return in.failed(msg::kSuppressNoMatch, pos);
            end = m.end;
            return true;
        }
        return machine(n.light_parse, pos, &in, end);
    }

    // The machine. A run goes from a block's start to the End that leaves
    // no called block, with its entries on a stack of its own; it leaves the
    // buffer as it found it when it fails, and the depth state as it found
    // it however it ends (an exception included).
    bool machine(uint32_t start, Pos pos, Into* in, Pos& end) {
        return in ? run<true>(start, pos, in, end) : run<false>(start, pos, nullptr, end);
    }
    // kBuffer: a parse-mode run, with the buffer and failure record `in`
    // (it may hold try-mode code); else a try-mode one (in is null).
    template <bool kBuffer>
    [[gnu::noinline]] bool run(uint32_t start, Pos pos, Into* in, Pos& end) {
        FrameStack stack;
        struct Unwind {
            Runner& self;
            FrameStack& stack;
            ~Unwind() {
                // Left by an exception only: the levels and locks taken go.
                while (stack.size() != 0) self.drop(stack.pop());
            }
        } unwind{*this, stack};
        MatchDepthState& s = tls_match_depth;
        const Instruction* ip = code_ + start;
        auto mark = [&]() __attribute__((always_inline)) -> uint32_t {
            if constexpr (kBuffer) return in->out.size();
            return 0;
        };
        auto cut_to = [&](uint32_t m) __attribute__((always_inline)) {
            if constexpr (kBuffer) in->out.truncate(m);
        };
        const uint32_t mark0 = mark();
        Pos p = pos;
        bool memo_here = false;  // the level entered last remembers outcomes
        // The room for levels below this frame: the machine's levels take
        // none of the thread's stack, but each counts as kLevelStack of it.
        const uint64_t room = level_room(s);
        // The deepest level that both the bound and that room allow.
        const uint32_t level_cap =
            static_cast<uint32_t>(std::min<uint64_t>(kMaxMatchDepth, room / kLevelStack));
        auto small_fits_here = [&](const Node& n) __attribute__((always_inline)) {
            // Far from the bound and the stack's end, as a match nearly
            // always is, every small subtree fits: one compare.
            return (s.depth + kTallestSmall <= level_cap && !s.aborting) || small_fits_near_limits(n, s, room);
        };
        auto enter = [&](Entry kind, bool parse, uint32_t node, uint32_t x, uint32_t y, uint32_t z)
                         __attribute__((always_inline)) -> Frame& {
            Frame& f = stack.push();
            f.kind = kind;
            f.parse = parse;
            f.leveled = f.more = f.first = f.table = false;
            f.node = node;
            f.pos = p;
            f.mark = mark();
            f.x = x;
            f.y = y;
            f.z = z;
            return f;
        };
        auto call = [&](uint32_t block) __attribute__((always_inline)) {
            Frame& f = stack.push();
            f.kind = Entry::Return;
            f.x = static_cast<uint32_t>(ip + 1 - code_);
            ip = code_ + block;
        };
        WorkTicks ticks;
        // Threaded dispatch: each instruction jumps to the next one's code
        // through this table (in the order of Ins), not back to one switch.
        static const void* const kCode[] = {
            &&op_End, &&op_TermTry, &&op_TermParse, &&op_SuppressTerm, &&op_Byte, &&op_ByteParse, &&op_SuppressByte,
            &&op_WordRun, &&op_WordRunParse, &&op_Automaton, &&op_AutomatonParse, &&op_Span, &&op_SpanParse,
            &&op_Call, &&op_Choice,
            &&op_Commit, &&op_Alts, &&op_NoAlts, &&op_AltTerms, &&op_RepStart, &&op_RepNext, &&op_ItemRun, &&op_ExactlyStart,
            &&op_ExactlyNext, &&op_ExactlyRun, &&op_Suppressed, &&op_Joined, &&op_Pop, &&op_JoinedEnd, &&op_SkipTo,
            &&op_Small, &&op_SmallTerm, &&op_Enter, &&op_Remember, &&op_Leave, &&op_Slot, &&op_Spine, &&op_Target, &&op_Kind};
        static_assert(sizeof(kCode) / sizeof(kCode[0]) == static_cast<size_t>(Ins::Count));
#define QGX_NEXT goto* kCode[static_cast<uint8_t>(ip->op)]
        QGX_NEXT;
    op_End:
        if (stack.size() != 0) {  // a called block's end: back where it was called
            ip = code_ + stack.pop().x;
            QGX_NEXT;
        }
        end = p;
        return true;
    op_TermTry: {
        TryMatchOutcome o = terminal_try(nodes_[ip->a], p);
        if (!o.matched) goto fail;
        p = o.end;
        ++ip;
        QGX_NEXT;
    }
    op_TermParse:
        if (!terminal_parse(nodes_[ip->a], p, *in)) goto fail;
        p = in->end;
        ++ip;
        QGX_NEXT;
    op_SuppressTerm: {
        ++small_calls_;
        TryMatchOutcome o = terminal_try(nodes_[ip->a], p);
        if (!o.matched) {
            in->failed(msg::kSuppressNoMatch, p);
            goto fail;
        }
        p = o.end;
        ++ip;
        QGX_NEXT;
    }
    op_Byte:
        if (p >= t_.len || t_.at(p) != ip->byte) goto fail;
        ++p;
        ++ip;
        QGX_NEXT;
    op_ByteParse:
        if (p >= t_.len || t_.at(p) != ip->byte) {
            in->failed_stored(rec_as<LiteralElement>(nodes_[ip->a]).message, p);
            goto fail;
        }
        in->out.push_span(p, 1);  // the literal's byte is its text as built
        ++p;
        ++ip;
        QGX_NEXT;
    op_SuppressByte:
        ++small_calls_;
        if (p >= t_.len || t_.at(p) != ip->byte) {
            in->failed(msg::kSuppressNoMatch, p);
            goto fail;
        }
        ++p;
        ++ip;
        QGX_NEXT;
    op_WordRun:
    op_WordRunParse: {
        const WordElement& r = *ip->word;
        const Pos e = ascii_word_end(r, p);
        if (e == p) {
            if (ip->parse) in->failed_stored(r.message, p);
            goto fail;
        }
        if (ip->parse) in->out.push_span(p, e - p);
        p = e;
        ++ip;
        QGX_NEXT;
    }
    op_Automaton:
    op_AutomatonParse: {
        const RegexElement& r = *ip->regex;
        DfaCursor c;
        int64_t e = regex_automaton_prefix(r, t_, p, c);
        if (e < 0 && e != kShapeNoMatch) [[unlikely]] {
            // Past the first bytes, or at a byte only the engine decides.
            const TryMatchOutcome o = regex_automaton_rest(r, t_, p, e, c);
            e = o.matched ? int64_t{o.end} : kShapeNoMatch;
        }
        if (e == kShapeNoMatch) {
            if (ip->parse) in->failed_stored(r.message, p);
            goto fail;
        }
        if (ip->parse) in->out.push_span(p, static_cast<Pos>(e) - p);
        p = static_cast<Pos>(e);
        ++ip;
        QGX_NEXT;
    }
    op_Span:
    op_SpanParse: {
        const TryMatchOutcome o = span_try(nodes_[ip->a], p);
        if (!o.matched) {
            if (ip->parse) in->failed_stored(rec_as<RegexElement>(nodes_[ip->a]).message, p);
            goto fail;
        }
        if (ip->parse) in->out.push_span(p, o.end - p);
        p = o.end;
        ++ip;
        QGX_NEXT;
    }
    op_Call: {
        const Node& n = nodes_[ip->a];
        const uint32_t block = ip->byte == kLightBlock ? (ip->parse ? n.light_parse : n.light_try)
                                                       : (ip->parse ? n.leveled_parse : n.leveled_try);
        call(block);
        QGX_NEXT;
    }
    op_Choice:
        ++small_calls_;
        enter(Entry::Choice, ip->parse, 0, ip->a, 0, 0).leveled = ip->leveled;
        ++ip;
        QGX_NEXT;
    op_Commit:
        stack.pop();
        ip = code_ + ip->a;
        QGX_NEXT;
    op_Alts: {
        ++small_calls_;
        const Node& n = nodes_[ip->a];
        const uint32_t* targets = alts_ + ip->b;
        const auto& r = rec_as<MatchFirstElement>(n);
        // Outside a small subtree, the table is taken at the present depth.
        const AlternativeDispatch* d = ip->leveled ? match_first_table_here(r) : r.dispatch();
        if (!d) {
            if (n.b == 1)
                stack.push().kind = Entry::Only;
            else
                enter(Entry::Alts, ip->parse, ip->a, 1, n.b, ip->b).leveled = ip->leveled;
            ip = code_ + targets[0];
            QGX_NEXT;
        }
        // Only the alternatives that can match at this byte are tried, each
        // once. When none matches, the failure is the last alternative's, as
        // without the table: in parse mode it is tried last when it was not
        // among them (it fails at once, by its first byte).
        const unsigned b = p < t_.len ? t_.at(p) : 256u;
        const uint32_t k = d->start[b], e = d->start[b + 1];
        if (d->one_byte_literals) {
            // The first of the byte's literals matches there; with none, the
            // last one fails there.
            if (k < e) {
                if (ip->parse) in->out.push_span(p, 1);  // the literal's one byte, as built
                ++p;
                ip = code_ + targets[n.b];
                QGX_NEXT;
            }
            if (ip->parse) in->failed_stored(rec_as<LiteralElement>(nodes_[kid(n, n.b - 1)]).message, p);
            goto fail;
        }
        if (k == e) {
            if (!ip->parse) goto fail;
            Frame& f = enter(Entry::Alts, true, ip->a, 0, 0, ip->b);
            f.leveled = ip->leveled;
            f.more = true;
            ip = code_ + targets[n.b - 1];
            QGX_NEXT;
        }
        if (k + 1 == e && (!ip->parse || d->items[k] == n.b - 1)) {
            // One alternative at this byte, and no other to try when it
            // fails (in parse mode, it is the last): nothing to go back to.
            stack.push().kind = Entry::Only;
            ip = code_ + targets[d->items[k]];
            QGX_NEXT;
        }
        Frame& f = enter(Entry::Alts, ip->parse, ip->a, k + 1, e, ip->b);
        f.leveled = ip->leveled;
        f.table = true;
        ip = code_ + targets[d->items[k]];
        QGX_NEXT;
    }
    op_AltTerms: {
        // A choice of terminals: each candidate tested in place, a failed
        // one leaving nothing behind; the failure is the last alternative's,
        // as with entries (Alts).
        ++small_calls_;
        const Node& n = nodes_[ip->a];
        const auto& r = rec_as<MatchFirstElement>(n);
        const AlternativeDispatch* d = ip->leveled ? match_first_table_here(r) : r.dispatch();
        const uint32_t last = n.b - 1;
        auto take = [&](uint32_t i) __attribute__((always_inline)) -> bool {
            const Node& a = nodes_[kid(n, i)];
            if (ip->parse) {
                if (!terminal_parse(a, p, *in)) return false;
                p = in->end;
                return true;
            }
            const TryMatchOutcome o = terminal_try(a, p);
            if (o.matched) p = o.end;
            return o.matched;
        };
        bool tried_last = true;
        if (!d) {
            for (uint32_t i = 0; i <= last; ++i)
                if (take(i)) goto taken;
        } else if (d->one_byte_literals) {
            // The first of the byte's literals matches there; with none, the
            // last one fails there.
            tried_last = false;
            const unsigned b = p < t_.len ? t_.at(p) : 256u;
            if (d->start[b] < d->start[b + 1]) {
                if (ip->parse) in->out.push_span(p, 1);  // the literal's one byte, as built
                ++p;
                goto taken;
            }
        } else {
            const unsigned b = p < t_.len ? t_.at(p) : 256u;
            tried_last = false;
            for (uint32_t k = d->start[b]; k < d->start[b + 1]; ++k) {
                const uint32_t i = d->items[k];
                tried_last = i == last;
                if (take(i)) goto taken;
            }
        }
        // In parse mode the last alternative gives the failure (it fails
        // at once, by its first byte, where it was not among them).
        if (ip->parse && !tried_last) (void)terminal_parse(nodes_[kid(n, last)], p, *in);
        goto fail;
    taken:
        ++ip;
        QGX_NEXT;
    }
    op_NoAlts:
        if (ip->parse) in->failed(msg::kNoMatchFound, p);
        goto fail;
    op_RepStart: {
        ++small_calls_;
        // Try mode: a OneOrMore's first match may be of zero width.
        Frame& f = enter(Entry::Rep, ip->parse, ip->a, ip->b, p, 0);
        f.leveled = ip->leveled;
        f.first = !ip->parse && nodes_[ip->a].op == Op::OneOrMore;
        if (ticks.step()) [[unlikely]]
            goto stopped;
        ++ip;
        QGX_NEXT;
    }
    op_RepNext: {
        Frame& f = stack.top();
        if (p == f.pos && !f.first) {
            // A zero-width repetition ends the loop, its tokens dropped.
            cut_to(f.mark);
            stack.pop();
            if (f.parse && f.leveled && s.aborting) [[unlikely]] {
                in->failed(msg::kRecursionLimitFailure, f.y);
                goto fail;
            }
            if (f.parse && !f.more && nodes_[f.node].op == Op::OneOrMore) {
                in->failed(msg::kExpectedAtLeastOne, f.y);
                goto fail;
            }
            ip = code_ + f.x;
            QGX_NEXT;
        }
        f.first = false;
        f.more = true;
        f.pos = p;
        f.mark = mark();
        if (ticks.step()) [[unlikely]]
            goto stopped;
        ip = code_ + ip->a;
        QGX_NEXT;
    }
    op_ItemRun:
        ++small_calls_;
        p = repeated_end(nodes_[ip->a], p, t_.len);
        if (ip->leveled && s.aborting) [[unlikely]]
            goto fail;
        ++ip;
        QGX_NEXT;
    op_ExactlyStart:
        ++small_calls_;
        enter(Entry::Exactly, ip->parse, ip->a, rec_as<ExactlyElement>(nodes_[ip->a]).count, 0, 0);
        if (work_tick()) [[unlikely]]
            goto stopped;
        ++ip;
        QGX_NEXT;
    op_ExactlyNext: {
        Frame& f = stack.top();
        if (p == f.pos) {
            if (f.parse) in->failed(msg::kNoProgressExactly, f.pos);
            goto fail;
        }
        if (--f.x == 0) {
            stack.pop();
            ++ip;
            QGX_NEXT;
        }
        f.pos = p;
        if (work_tick()) [[unlikely]]
            goto stopped;
        ip = code_ + ip->a;
        QGX_NEXT;
    }
    op_ExactlyRun: {
        ++small_calls_;
        const Node& n = nodes_[ip->a];
        const RunItem& item = *n.item_run;
        const uint64_t span = uint64_t{rec_as<ExactlyElement>(n).count} * item.width;
        if (p > t_.len || t_.len - p < span) goto fail;
        const Pos limit = p + static_cast<Pos>(span);
        if (item_run_end(item, t_, p, limit) != limit) goto fail;
        p = limit;
        ++ip;
        QGX_NEXT;
    }
    op_Suppressed:
        ++small_calls_;
        enter(Entry::Suppressed, true, 0, 0, 0, 0);
        ++ip;
        QGX_NEXT;
    op_Joined:
        ++small_calls_;
        enter(Entry::Joined, true, 0, 0, 0, 0);
        ++ip;
        QGX_NEXT;
    op_Pop:
        stack.pop();
        ++ip;
        QGX_NEXT;
    op_JoinedEnd: {
        const Frame& f = stack.pop();
        // The child's tokens give way to the one joined text.
        in->out.truncate(f.mark);
        in->out.push(cut_token(t_, f.pos, p));
        ++ip;
        QGX_NEXT;
    }
    op_SkipTo: {
        ++small_calls_;
        Pos found = 0;
        if (!skip_search(nodes_[ip->a], p, found)) {
            if (ip->parse) in->failed(msg::kSkipToNotFound, p);
            goto fail;
        }
        if (ip->parse) in->out.push(cut_token(t_, p, found));
        p = found;
        ++ip;
        QGX_NEXT;
    }
    op_Small: {
        // A small subtree entered from a larger node: its light block where
        // its levels all fit here, else its leveled one.
        const Node& n = nodes_[ip->a];
        if (small_fits_here(n)) {
            const uint32_t reached = s.depth + n.height;
            if (reached > s.peak) s.peak = reached;
            call(ip->parse ? n.light_parse : n.light_try);
        } else {
            call(ip->parse ? n.leveled_parse : n.leveled_try);
        }
        QGX_NEXT;
    }
    op_SmallTerm: {
        // A small node decided by a terminal past its wrappers (a separator,
        // a field), tested here where its levels fit.
        const Node& n = nodes_[ip->a];
        if (!small_fits_here(n)) [[unlikely]] {
            call(ip->parse ? n.leveled_parse : n.leveled_try);
            QGX_NEXT;
        }
        const uint32_t reached = s.depth + n.height;
        if (reached > s.peak) s.peak = reached;
        ++small_calls_;
        if (!ip->parse) {
            const TryMatchOutcome o = terminal_try(nodes_[n.try_id], p);
            if (!o.matched) goto fail;
            p = o.end;
        } else if (const Node& d = nodes_[n.parse_id]; d.op < kFirstCombinator) {
            if (!terminal_parse(d, p, *in)) goto fail;
            p = in->end;
        } else {  // a suppressed terminal
            const TryMatchOutcome o = terminal_try(nodes_[d.try_id], p);
            if (!o.matched) {
                in->failed(msg::kSuppressNoMatch, p);
                goto fail;
            }
            p = o.end;
        }
        ++ip;
        QGX_NEXT;
    }
    op_Enter: {
        // The combinator's depth level (MatchDepth's steps, its frame the
        // entry): past the bound, or with the stack short, the match is
        // abandoned in order and the combinator fails.
        const uint64_t calls = s.calls + 1 + small_calls_;
        s.calls = calls;
        small_calls_ = 0;
        const uint32_t d = s.depth + 1;
        s.depth = d;
        if (d > s.peak) s.peak = d;
        if (d > level_cap || s.aborting) [[unlikely]] {
            const bool within = d <= kMaxMatchDepth && !s.aborting;
            if (!s.aborting) {
                ++s.aborts;
                s.stack_abort = s.stack_abort || within;
            }
            if (!s.exceeded) s.stack_short = within;
            s.aborting = s.exceeded = true;
            if (--s.depth == 0) s.aborting = s.interrupted;
            if (ip->parse) in->failed(msg::kRecursionLimitFailure, p);
            goto fail;
        }
        // Past the text's budget its outcome is remembered; also where
        // signals are checked.
        memo_here = calls > s.event_at && calls_event(s);
        stack.push().kind = Entry::Level;
        if (!memo_here || ip->b == 0) [[likely]] {
            ++ip;
            QGX_NEXT;
        }
        goto remember;  // a node that consults the memo as it enters
    }
    op_Remember:
        if (!memo_here) [[likely]] {
            ++ip;
            QGX_NEXT;
        }
    remember : {
        const Node& n = nodes_[ip->a];
        const uint8_t mode = ip->parse ? kMemoParse : kMemoTry;
        MemoTable* m = memo_for(n.rec, t_, p, mode);
        if (!m) {
            ++ip;
            QGX_NEXT;
        }
        if (const MemoEntry* e = m->find(n.rec, p, mode)) {
            if (uint64_t{s.depth} + e->height <= kMaxMatchDepth) {
                note_reused_height(s, e->height);
                if (ip->parse) {
                    const SharedText* toks = m->tokens(e->first_token);
                    if (!e->ok) {
                        in->fail.message = toks[0];
                        in->fail.position = e->fail_pos;
                        goto fail;
                    }
                    for (uint32_t i = 0; i < e->token_count; ++i) in->out.push(toks[i]);
                } else if (!e->ok) {
                    goto fail;
                }
                p = e->end;
                ip = code_ + ip->b;  // the node's Leave
                QGX_NEXT;
            }
        }
        enter(Entry::Remembered, ip->parse, ip->a, s.peak, 0, 0);
        s.peak = s.depth;
        ++ip;
        QGX_NEXT;
    }
    op_Leave: {
        // The entries the node made above its level (its memo entry, a
        // Forward's call and lock), then the level itself.
        const Frame* f = &stack.pop();
        while (f->kind != Entry::Level) [[unlikely]] {
            if (f->kind == Entry::Remembered) remember(*f, true, p, in);
            leave(*f);
            f = &stack.pop();
        }
        if (--s.depth == 0) s.aborting = s.interrupted;
        ++ip;
        QGX_NEXT;
    }
    op_Slot: {
        const auto& f = rec_as<ForwardElement>(nodes_[ip->a]);
        f.lock.lock_shared();
        enter(Entry::Lock, ip->parse, ip->a, 0, 0, 0);
        if (!f.expr) {
            if (ip->parse) in->failed(msg::kForwardNotInitialized, p);
            goto fail;
        }
        ++ip;
        QGX_NEXT;
    }
    op_Spine: {
        // Forward calls that passed the bound on this text answer from what
        // they left (forward_try_through).
        if (s.spines) [[unlikely]] {
            bool decided = false;
            const TryMatchOutcome o =
                forward_spine_enter(rec_as<ForwardElement>(nodes_[ip->a]), t_, p, decided);
            if (decided) {
                if (!o.matched) goto fail;
                p = o.end;
                ip = code_ + ip->b;  // the Forward's Leave
                QGX_NEXT;
            }
        }
        enter(Entry::Spine, false, ip->a, 0, 0, 0);
        ++ip;
        QGX_NEXT;
    }
    op_Target: {
        // The target compiled here while the slot still holds it, else the
        // target's own program; either runs as that program's root would.
        const Node& n = nodes_[ip->a];
        const auto& f = rec_as<ForwardElement>(n);
        if (n.b && f.generation.load(std::memory_order_relaxed) == n.generation) {
            const Node& tn = nodes_[n.a];
            if (ip->byte == kTargetHere) {
                ++ip;
                QGX_NEXT;
            }
            if (tn.op >= kFirstCombinator) {
                // Called, back at the Forward's Leave after it.
                if (tn.small && small_fits_here(tn)) {
                    const uint32_t reached = s.depth + tn.height;
                    if (reached > s.peak) s.peak = reached;
                    call(ip->parse ? tn.light_parse : tn.light_try);
                } else {
                    call(ip->parse ? tn.leveled_parse : tn.leveled_try);
                }
                QGX_NEXT;
            }
            if (ip->parse) {
                if (!terminal_parse(tn, p, *in)) goto fail;
                p = in->end;
            } else {
                const TryMatchOutcome o = terminal_try(tn, p);
                if (!o.matched) goto fail;
                p = o.end;
            }
            ++ip;
            QGX_NEXT;
        }
        if (ip->parse) {
            if (!parse_target_elsewhere(f.expr, p, *in)) goto fail;
            p = in->end;
        } else {
            const TryMatchOutcome o = try_target_elsewhere(f.expr, p);
            if (!o.matched) goto fail;
            p = o.end;
        }
        ip = code_ + ip->b;  // past the code of the target compiled here
        QGX_NEXT;
    }
    op_Kind: {
        // A SkipTo outside small subtrees: its kind's search, which enters
        // its own level.
        const Node& n = nodes_[ip->a];
        if (ip->parse) {
            if (!table_parse(n.rec, n.vt, p, *in)) goto fail;
            p = in->end;
        } else {
            const TryMatchOutcome o = n.vt->try_match_at(n.rec, t_, p);
            if (!o.matched) goto fail;
            p = o.end;
        }
        ++ip;
        QGX_NEXT;
    }
    stopped : {
        // Interrupted in a repetition, which fails (the operation drops it).
        const Frame& f = stack.pop();
        if (f.parse) in->failed(msg::kRecursionLimitFailure, f.kind == Entry::Rep ? f.y : f.pos);
    }
    fail:
        // Back to the latest entry that goes on after a failure; the entries
        // passed on the way are done with it.
        for (;;) {
            if (stack.size() == 0) {
                cut_to(mark0);
                return false;
            }
            Frame& f = stack.top();
            switch (f.kind) {
                case Entry::Choice:
                case Entry::Alts:
                case Entry::Rep:
                    if (f.leveled && s.aborting) [[unlikely]] {
                        // Abandoned at the bound: no failure turns into a
                        // success, and no further alternative is tried.
                        stack.pop();
                        if (f.kind == Entry::Rep && f.parse) in->failed(msg::kRecursionLimitFailure, f.y);
                        continue;
                    }
                    break;
                case Entry::Suppressed:
                    stack.pop();
                    in->failed(msg::kSuppressNoMatch, f.pos);
                    continue;
                case Entry::Remembered:
                    stack.pop();
                    remember(f, false, p, in);
                    continue;
                case Entry::Spine:
                    stack.pop();
                    if (s.aborting) [[unlikely]]
                        forward_spine_note(rec_as<ForwardElement>(nodes_[f.node]), t_, f.pos);
                    continue;
                default:  // Exactly, Joined, Only, Return, Level, Lock
                    stack.pop();
                    leave(f);
                    continue;
            }
            p = f.pos;
            cut_to(f.mark);
            if (f.kind == Entry::Choice) {
                stack.pop();
                ip = code_ + f.x;
                break;
            }
            if (f.kind == Entry::Rep) {
                stack.pop();
                if (f.first) continue;  // a OneOrMore's first try must match
                if (f.parse && !f.more && nodes_[f.node].op == Op::OneOrMore) {
                    in->failed(msg::kExpectedAtLeastOne, f.y);
                    continue;
                }
                ip = code_ + f.x;
                break;
            }
            // Alts: the next candidate, if any.
            const Node& n = nodes_[f.node];
            const uint32_t* targets = alts_ + f.z;
            if (f.more) {  // the last alternative failed: its failure is the choice's
                stack.pop();
                continue;
            }
            if (!f.table) {
                if (f.x < f.y) {
                    ip = code_ + targets[f.x++];
                    break;
                }
                stack.pop();
                continue;
            }
            const AlternativeDispatch* d = rec_as<MatchFirstElement>(n).dispatch();
            if (d->items[f.x - 1] == n.b - 1) {  // the last alternative, among them, failed
                stack.pop();
                continue;
            }
            if (f.x < f.y) {
                ip = code_ + targets[d->items[f.x++]];
                break;
            }
            if (!f.parse) {
                stack.pop();
                continue;
            }
            f.more = true;
            ip = code_ + targets[n.b - 1];
            break;
        }
        QGX_NEXT;
#undef QGX_NEXT
    }

    // An entry left by the way its node ended (success or failure alike).
    void leave(const Frame& f) {
        switch (f.kind) {
            case Entry::Level: {
                MatchDepthState& s = tls_match_depth;
                if (--s.depth == 0) s.aborting = s.interrupted;
                return;
            }
            case Entry::Lock:
                rec_as<ForwardElement>(nodes_[f.node]).lock.unlock_shared();
                return;
            default:
                return;
        }
    }
    // An entry dropped as an exception leaves the machine: the levels and
    // locks it holds go, nothing is remembered.
    void drop(const Frame& f) {
        if (f.kind == Entry::Remembered) {
            MatchDepthState& s = tls_match_depth;
            if (f.x > s.peak) s.peak = f.x;
        }
        leave(f);
    }
    // The outcome of a remembered node, kept (as memo_try and memo_parse
    // keep it) unless the match is being abandoned at the bound: a success
    // ending at `p` with the tokens made since the entry, or the failure.
    void remember(const Frame& f, bool ok, Pos p, Into* in) {
        MatchDepthState& s = tls_match_depth;
        const uint32_t height = s.peak - s.depth;
        if (f.x > s.peak) s.peak = f.x;
        if (s.aborting) return;
        MatchContext* c = current_context();
        MemoTable* m = c ? c->memo() : nullptr;
        if (!m) return;
        const ElementHeader* rec = nodes_[f.node].rec;
        uint32_t first = 0, count = 0;
        if (f.parse) {
            // The tokens (or the failure's message) are copied before the
            // entry is made, so that a failed allocation leaves no entry.
            count = ok ? in->out.size() - f.mark : 0;
            first = ok ? m->store_tokens(count, [&](uint32_t i) { return in->out.at(f.mark + i); })
                       : m->store_tokens(1, [&](uint32_t) { return in->fail.message; });
        }
        MemoEntry& e = m->insert(rec, f.pos, f.parse ? kMemoParse : kMemoTry);
        e.ok = ok;
        e.height = height;
        e.first_token = first;
        e.token_count = count;
        if (ok) {
            e.end = p;
        } else {
            e.end = 0;
            if (f.parse) e.fail_pos = in->fail.position;
        }
    }

    QGX_HOT_INLINE TryMatchOutcome terminal_try(const Node& n, Pos pos) {
        const Text t = t_;
        switch (n.op) {
            case Op::Literal1:
                return pos < t.len && t.at(pos) == n.byte ? TryMatchOutcome::yes(pos + 1) : TryMatchOutcome::no();
            case Op::Literal:
                if (n.word_len && pos <= t.len && t.len - pos >= 8) {
                    return word_matches(n, t, pos) ? TryMatchOutcome::yes(pos + n.word_len) : TryMatchOutcome::no();
                }
                return literal_try_match_at(rec_as<LiteralElement>(n), t, pos);
            case Op::Keyword:
                if (n.word_len && pos <= t.len && t.len - pos >= 8) {
                    const Pos end = pos + n.word_len;
                    if (!word_matches(n, t, pos) ||
                        (end < t.len && rec_as<KeywordElement>(n).identifier_chars.has(t.at(end))))
                        return TryMatchOutcome::no();
                    return TryMatchOutcome::yes(end);
                }
                return keyword_try_match_at(rec_as<KeywordElement>(n), t, pos);
            case Op::CaselessLiteral:
                return caseless_literal_try_match_at(rec_as<CaselessLiteralElement>(n), t, pos);
            case Op::CaselessKeyword:
                return caseless_keyword_try_match_at(rec_as<CaselessKeywordElement>(n), t, pos);
            case Op::Char:
                return char_try_match_at(rec_as<CharElement>(n), t, pos);
            case Op::WordAscii:
            case Op::Word:
                return word_try_match_at(rec_as<WordElement>(n), t, pos);
            case Op::Regex:
                return regex_try_match_at(rec_as<RegexElement>(n), t, pos);
            case Op::RegexSpan:
                return span_try(n, pos);
            case Op::RegexShape: {
                // The bytes decide but beside a character only the engine knows.
                const int64_t e = regex_shape_end(*rec_as<RegexElement>(n).shape, t, pos);
                if (e >= 0) return TryMatchOutcome::yes(static_cast<Pos>(e));
                if (e == kShapeNoMatch) return TryMatchOutcome::no();
                return regex_try_match_at(rec_as<RegexElement>(n), t, pos);
            }
            case Op::RegexDfa: {
                // The walk over the first bytes decides almost every match;
                // past them it goes on from where it stands, and the engine
                // answers at a byte only it decides.
                DfaCursor c;
                const int64_t e = regex_automaton_prefix(rec_as<RegexElement>(n), t, pos, c);
                if (e >= 0) return TryMatchOutcome::yes(static_cast<Pos>(e));
                if (e == kShapeNoMatch) return TryMatchOutcome::no();
                return regex_automaton_rest(rec_as<RegexElement>(n), t, pos, e, c);
            }
            case Op::QuotedString:
                return quoted_string_try_match_at(rec_as<QuotedStringElement>(n), t, pos);
            case Op::Empty:
                return TryMatchOutcome::yes(pos);
            case Op::NoMatch:
                return TryMatchOutcome::no();
            case Op::LineStart:
                return line_start_try_match_at(rec_as<LineStartElement>(n), t, pos);
            case Op::LineEnd:
                return line_end_try_match_at(rec_as<LineEndElement>(n), t, pos);
            case Op::StringStart:
                return string_start_try_match_at(rec_as<StringStartElement>(n), t, pos);
            case Op::StringEnd:
                return string_end_try_match_at(rec_as<StringEndElement>(n), t, pos);
            case Op::RestOfLine:
                return rest_of_line_try_match_at(rec_as<RestOfLineElement>(n), t, pos);
            default:
                return n.vt->try_match_at(n.rec, t, pos);
        }
    }

    // A RegexSpan: the run of its bytes, read once per operation where it is
    // long (run_memory.hpp); a byte above 0x7F that ends the run (at the start
    // too: the set holds none) is the matcher's to decide.
    QGX_HOT_INLINE TryMatchOutcome span_try(const Node& n, Pos pos) {
        const Text t = t_;
        const Pos e = table_run_end(n.rec, kRunRegexSpan, n.span->in, t, pos, t.len, n.span->stops);
        if (e < t.len && t.at(e) >= 0x80) [[unlikely]]
            return regex_try_match_at(rec_as<RegexElement>(n), t, pos);
        if (e == pos && n.byte) return TryMatchOutcome::no();
        return TryMatchOutcome::yes(e);
    }

    // A Word of ASCII members without a maximum (WordAscii): a run of member
    // bytes begins and ends on character boundaries, and the byte run is the
    // word. Its end, or `pos` where no word of the least length begins.
    QGX_HOT_INLINE Pos ascii_word_end(const WordElement& r, Pos pos) const {
        const Pos e = word_run_end(r, t_, pos);
        return r.min_len != 0 && e - pos < r.min_len ? pos : e;
    }

    QGX_HOT_INLINE static bool word_matches(const Node& n, Text t, Pos pos) {
        uint64_t w;
        std::memcpy(&w, t.data + pos, 8);
        return ((w ^ n.word) & n.word_mask) == 0;
    }

    // The kinds whose parse_at hands out their prebuilt token and their
    // stored message.
    template <class R>
    bool prebuilt(const R& r, TryMatchOutcome m, Pos pos, Into& in) {
        if (!m.matched) return in.failed_stored(r.message, pos);
        if constexpr (std::is_same_v<R, LiteralElement> || std::is_same_v<R, KeywordElement>) {
            // The text as built is the bytes just matched.
            in.out.push_span(pos, m.end - pos);
            return in.done(m.end);
        }
        // Shares, not views: a callback that runs while the results are made
        // may retarget a Forward and free the record.
        for (const SharedText& s : r.tokens) in.out.push(s);
        return in.done(m.end);
    }

    // Any kind through its table; its tokens are shared into the buffer.
    bool table_parse(const ElementHeader* rec, const ElementVTable* vt, Pos pos, Into& in) {
        ParseOutcome o = vt->parse_at(rec, t_, pos);
        if (!o.ok) {
            in.fail = std::move(o.failure);
            return false;
        }
        for (const SharedText& s : o.tokens) in.out.push(s);
        return in.done(o.end);
    }

    QGX_HOT_INLINE bool terminal_parse(const Node& n, Pos pos, Into& in) {
        const Text t = t_;
        switch (n.op) {
            case Op::Literal1:
            case Op::Literal:
                return prebuilt(rec_as<LiteralElement>(n), terminal_try(n, pos), pos, in);
            case Op::Keyword:
                return prebuilt(rec_as<KeywordElement>(n), terminal_try(n, pos), pos, in);
            case Op::CaselessLiteral:
                return prebuilt(rec_as<CaselessLiteralElement>(n), terminal_try(n, pos), pos, in);
            case Op::CaselessKeyword:
                return prebuilt(rec_as<CaselessKeywordElement>(n), terminal_try(n, pos), pos, in);
            case Op::Char: {
                const auto& r = rec_as<CharElement>(n);
                if (!char_try_match_at(r, t, pos).matched) return in.failed_stored(r.message, pos);
                CharSpan s = char_text_span(t, pos);
                in.out.push_span(s.start, s.end - s.start);
                return in.done(pos + 1);
            }
            case Op::WordAscii: {
                const auto& r = rec_as<WordElement>(n);
                const Pos end = ascii_word_end(r, pos);
                if (end == pos) return in.failed_stored(r.message, pos);
                in.out.push_span(pos, end - pos);
                return in.done(end);
            }
            case Op::Word:
                return spanned(rec_as<WordElement>(n).message, terminal_try(n, pos), pos, in);
            case Op::Regex:
            case Op::RegexDfa:
            case Op::RegexShape:
            case Op::RegexSpan:
                return spanned(rec_as<RegexElement>(n).message, terminal_try(n, pos), pos, in);
            case Op::QuotedString: {
                const auto& r = rec_as<QuotedStringElement>(n);
                const Pos end = quoted_string_close(r, t, pos);
                if (!end) return in.failed_stored(r.message, pos);
                const Pos from = r.unquote ? pos + r.quote_len : pos;
                const Pos to = r.unquote ? end - r.quote_len : end;
                in.out.push_span(from, to - from);
                return in.done(end);
            }
            case Op::RestOfLine: {
                // A line that would begin inside a character begins at the next one.
                const auto& r = rec_as<RestOfLineElement>(n);
                if (pos > t.len) return in.failed_stored(r.message, pos);
                const Pos end = find_newline(t, pos);
                Pos start = pos;
                while (start < end && is_continuation(t.at(start))) ++start;
                in.out.push_span(start, end - start);
                return in.done(end);
            }
            case Op::LineEnd: {
                const TryMatchOutcome m = terminal_try(n, pos);
                if (!m.matched) return in.failed(msg::kExpectedLineEnd, pos);
                in.out.push(SharedText::view("\n", 1));  // a newline also at the end of the text
                return in.done(m.end);
            }
            case Op::Empty:
                return in.done(pos);
            case Op::NoMatch:
                return in.failed(msg::kNoMatchNever, pos);
            case Op::LineStart:
                return terminal_try(n, pos).matched ? in.done(pos) : in.failed(msg::kExpectedLineStart, pos);
            case Op::StringStart:
                return terminal_try(n, pos).matched ? in.done(pos) : in.failed(msg::kExpectedStringStart, pos);
            case Op::StringEnd:
                return terminal_try(n, pos).matched ? in.done(pos) : in.failed(msg::kExpectedStringEnd, pos);
            case Op::Other:
            default:
                return table_parse(n.rec, n.vt, pos, in);
        }
    }

    // A kind whose one token is the text it matched.
    QGX_HOT_INLINE static bool spanned(const SharedText& message, TryMatchOutcome m, Pos pos, Into& in) {
        if (!m.matched) return in.failed_stored(message, pos);
        in.out.push_span(pos, m.end - pos);
        return in.done(m.end);
    }

    // A SkipTo's search inside a small subtree, its target tested here.
    bool skip_search(const Node& n, Pos pos, Pos& found) {
        struct Test {
            Runner* self;
            uint32_t target;
            static TryMatchOutcome at(void* c, Pos q) {
                Test& t = *static_cast<Test*>(c);
                return t.self->small_try(t.target, q);
            }
        } test{this, n.a};
        return skip_to_search_fitting(rec_as<SkipToElement>(n), t_, pos, found, nodes_[n.a].height, &Test::at,
                                      &test);
    }

    // A repetition of a fixed-width item (item_run) from `from`, as
    // repeat_try gives it: the run read once per operation.
    Pos repeated_end(const Node& n, Pos from, Pos limit) { return item_run_end(*n.item_run, t_, from, limit); }

    // A Forward's target that is not the one compiled here: its own program
    // (or its kind, for a terminal), as that program's root.
    TryMatchOutcome try_target_elsewhere(const SharedElement& e, Pos pos) {
        if (const CompositeHeader* c = composite_of(e))
            if (const Program* q = program_for(*c, e.vtable())) return Runner(*q, t_).try_root(pos);
        return e.try_match_at(t_, pos);
    }
    bool parse_target_elsewhere(const SharedElement& e, Pos pos, Into& in) {
        if (const CompositeHeader* c = composite_of(e))
            if (const Program* q = program_for(*c, e.vtable())) return Runner(*q, t_).parse_root(pos, in);
        return table_parse(e.record(), e.vtable(), pos, in);
    }

    uint32_t kid(const Node& n, uint32_t i) const { return kids_[n.a + i]; }

    const Node* nodes_;
    const uint32_t* kids_;
    const Instruction* code_;
    const uint32_t* alts_;
    Text t_;
    uint64_t small_calls_ = 0;
};

// Throws std::bad_alloc when the program cannot be made, leaving the record
// without one (the next call tries again).
[[gnu::noinline]] const Program* build_program(const CompositeHeader& r, const ElementVTable* vt) {
    std::unique_ptr<Program> made = compile(&r, vt);
    const uintptr_t value = reinterpret_cast<uintptr_t>(made.get());
    const uintptr_t now = publish_derived(r, r.program, value);
    if (now == value) return made.release();
    return reinterpret_cast<const Program*>(now);  // another thread published first; ours is freed
}

}  // namespace

const Program* program_for_first_call(const CompositeHeader& r, const ElementVTable* vt) {
    if (tls_programs_off) return nullptr;
    uintptr_t s = r.program.load(std::memory_order_acquire);
    if (s != 0) return reinterpret_cast<const Program*>(s);
    return build_program(r, vt);
}

bool program_parse(const Program& p, Text t, Pos pos, Into& in) { return Runner(p, t).parse_root(pos, in); }

ParseOutcome program_parse_outcome(const Program& p, Text t, Pos pos) {
    TokenSink sink(t);
    ParseOutcome o;
    Into in{sink, o.failure};
    if (!program_parse(p, t, pos, in)) return o;
    return ParseOutcome::success(in.end, sink.take());
}

TryMatchOutcome program_try(const Program& p, Text t, Pos pos) { return Runner(p, t).try_root(pos); }

TryMatchOutcome program_member_ends(const Program& p, Text t, Pos pos, Pos* ends) {
    return Runner(p, t).member_ends(pos, ends);
}

ProgramScan::ProgramScan(const Program& p, Text t) noexcept : program_(p), text_(t), small_(Runner::root_fits(p)) {}

ProgramScan::~ProgramScan() {
    MatchDepthState& s = tls_match_depth;
    s.calls += calls_;
    if (small_) {
        uint32_t reached = s.depth + program_.nodes[0].height;
        if (reached > s.peak) s.peak = reached;
    }
}

TryMatchOutcome ProgramScan::operator()(Text t, Pos pos) {
    if (small_ && t.data == text_.data) [[likely]] return Runner(program_, t).try_root_small(pos, calls_);
    return Runner(program_, t).try_root(pos);
}

void release_program(const Program* p) noexcept { delete p; }

size_t program_size(const Program& p) noexcept { return p.nodes.size(); }

CompositeHeader::~CompositeHeader() {
    uintptr_t s = program.load(std::memory_order_relaxed);
    if (s != 0) release_program(reinterpret_cast<const Program*>(s));
}

ProgramsOff::ProgramsOff() noexcept : saved_(tls_programs_off) { tls_programs_off = true; }
ProgramsOff::~ProgramsOff() { tls_programs_off = saved_; }

}  // namespace qgx
