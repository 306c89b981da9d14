#include "elements/structure.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "elements/chars.hpp"
#include "elements/forward.hpp"
#include "elements/literals.hpp"
#include "elements/match_context.hpp"
#include "elements/parse_path.hpp"
#include "elements/program.hpp"
#include "elements/run_memory.hpp"
#include "messages.hpp"

namespace qgx {

namespace {

bool any_reaches_forward(const std::vector<SharedElement>& v) {
    for (const SharedElement& e : v)
        if (child_reaches_forward(e)) return true;
    return false;
}

// Each step is a step of a long loop (work_tick); an interruption fails it.
TryMatchOutcome repeat_try(const SharedElement& child, Text t, Pos current) {
    // A repetition of a fixed-width item is a run: read once per operation.
    if (RunItem item = run_item(child.record(), child.vtable())) {
        Pos end = item_run_end(item, t, current, t.len);
        return depth_aborting() ? TryMatchOutcome::no() : TryMatchOutcome::yes(end);
    }
    for (;;) {
        if (work_tick()) [[unlikely]]
            return TryMatchOutcome::no();
        TryMatchOutcome m = child.try_match_at(t, current);
        if (!m.matched) return depth_aborting() ? m : TryMatchOutcome::yes(current);
        if (m.end == current) return m;
        current = m.end;
    }
}

}  // namespace

ChainElement::ChainElement(std::vector<SharedElement> e) : exprs(std::move(e)), members(exprs.size()) {
    reaches_forward = any_reaches_forward(exprs);
    note_composite_built(exprs.size());
}

namespace {

// Room for one more item, growing geometrically, so that pieces appended one
// at a time cost amortised constant time each.
template <class T>
void make_room(std::vector<T>& v) {
    if (v.size() == v.capacity()) v.reserve(v.size() < 4 ? 4 : v.size() * 2);
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

const ChainElement& chain_of(const SharedElement& e) { return *static_cast<const ChainElement*>(e.record()); }

}  // namespace

void chain_append_member(ChainElement& r, SharedElement m) {
    make_room(r.exprs);
    r.reaches_forward = r.reaches_forward || child_reaches_forward(m);
    r.exprs.push_back(std::move(m));
    r.members = saturating_add(r.members, 1);
    note_composite_built(1);
}

void chain_append_spliced(ChainElement& r, const SharedElement& part) {
    const ChainElement& p = chain_of(part);
    if (p.members == 0) return;
    // A record that is one spliced piece and nothing else stands for that
    // piece: no chain of single links forms, so sealing walks no more
    // records than it places members.
    const SharedElement& piece = p.exprs.size() == 1 && p.spliced.size() == 1 ? p.exprs[0] : part;
    make_room(r.exprs);
    make_room(r.spliced);
    r.spliced.push_back(r.exprs.size());
    r.exprs.push_back(piece);
    r.members = saturating_add(r.members, p.members);
    r.reaches_forward = r.reaches_forward || p.reaches_forward;
    note_composite_built(1);
}

void seal_chain(ChainElement& r) {
    if (r.sealed.load(std::memory_order_relaxed)) return;
    if (!r.spliced.empty()) {
        if (r.members > SIZE_MAX / sizeof(SharedElement)) throw std::bad_alloc();
        std::vector<SharedElement> flat;
        flat.reserve(static_cast<size_t>(r.members));
        // Depth first over the spliced records, on a stack of our own: a chain
        // built as `e = x + e` nests as deep as it is long.
        struct Frame {
            const ChainElement* rec;
            size_t next = 0;    // the next piece
            size_t splice = 0;  // the next entry of rec->spliced
        };
        std::vector<Frame> stack;
        stack.push_back({&r});
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.next == f.rec->exprs.size()) {
                stack.pop_back();
                continue;
            }
            const SharedElement& piece = f.rec->exprs[f.next];
            const bool is_spliced = f.splice < f.rec->spliced.size() && f.rec->spliced[f.splice] == f.next;
            ++f.next;
            if (!is_spliced) {
                flat.push_back(piece);
                continue;
            }
            ++f.splice;
            const ChainElement& p = chain_of(piece);
            if (p.spliced.empty())
                flat.insert(flat.end(), p.exprs.begin(), p.exprs.end());
            else
                stack.push_back({&p});  // may move `f`, which is not read again
        }
        note_composite_built(flat.size());
        // Nothing below throws; the pieces, released with `flat`, may free
        // whole chains of records (release_element queues them).
        r.exprs.swap(flat);
        r.spliced.clear();
        r.members = r.exprs.size();
    }
    r.sealed.store(true, std::memory_order_release);
}

void seal_record(const SharedElement& e) {
    if (e.record() && children_of(e.record()->kind) == Children::Members)
        seal_chain(*static_cast<ChainElement*>(e.record()));
}
namespace {

// A table larger than this (alternatives that may match anywhere stand in
// every bucket) is not made: the alternatives are then tried in turn.
constexpr size_t kMaxDispatchItems = size_t{1} << 20;

// Nullptr when no table helps (or it cannot be made).
AlternativeDispatch* make_dispatch(const std::vector<SharedElement>& exprs) noexcept {
    if constexpr (kPlainPaths) return nullptr;
    try {
        std::vector<ElementStart> each;
        each.reserve(exprs.size());
        ElementStart summary = alternatives_start(exprs, &each);
        size_t items = 0;
        bool restricted = false;
        uint32_t skip_reach = 0;
        for (const ElementStart& s : each) {
            const FirstBytes& f = s.first;
            if (!f.is_anywhere()) {
                restricted = true;
                if (s.reach > skip_reach) skip_reach = s.reach;
            }
            items += static_cast<size_t>(f.count()) + f.at_end;
        }
        if (!restricted || items > kMaxDispatchItems) return nullptr;
        auto d = std::make_unique<AlternativeDispatch>();
        d->items.reserve(items);
        for (unsigned b = 0; b <= 256; ++b) {
            d->start[b] = static_cast<uint32_t>(d->items.size());
            for (size_t i = 0; i < exprs.size(); ++i) {
                bool in = b == 256 ? each[i].first.at_end : each[i].first.bytes.has(static_cast<unsigned char>(b));
                if (in) d->items.push_back(static_cast<uint32_t>(i));
            }
        }
        d->start[257] = static_cast<uint32_t>(d->items.size());
        for (unsigned b = 0; b < 256; ++b)
            if (d->start[b + 1] > d->start[b]) d->may_start.add(static_cast<unsigned char>(b));
        d->one_byte_literals = !exprs.empty();
        for (const SharedElement& e : exprs)
            if (e.vtable() != literal_vtable() || static_cast<const LiteralElement*>(e.record())->text.size() != 1 ||
                static_cast<const LiteralElement*>(e.record())->tokens.size() != 1)
                d->one_byte_literals = false;
        d->skip_reach = skip_reach;
        d->summary = summary;
        d->scanner = StartScanner(summary);
        constexpr size_t kMaxEachScanners = 8;
        if (!d->scanner.by_literal() && exprs.size() >= 2 && exprs.size() <= kMaxEachScanners) {
            for (const ElementStart& s : each) {
                StartScanner one(s);
                if (!one.by_literal()) {
                    d->each.clear();
                    break;
                }
                d->each.push_back(one);
            }
        }
        return d.release();
    } catch (...) {
        return nullptr;  // without a table every alternative is tried, as the plain path does
    }
}

}  // namespace

uintptr_t publish_derived(const CompositeHeader& owner, std::atomic<uintptr_t>& slot, uintptr_t value) noexcept {
    owner.sealed.store(true, std::memory_order_release);
    uintptr_t expected = 0;
    if (slot.compare_exchange_strong(expected, value, std::memory_order_acq_rel, std::memory_order_acquire))
        return value;
    return expected;
}

OneChildElement::OneChildElement(SharedElement e) : expr(std::move(e)) {
    reaches_forward = child_reaches_forward(expr);
    note_composite_built(1);
}

// Out of line, so that the table's release is not written out wherever a
// record is destroyed.
MatchFirstElement::~MatchFirstElement() = default;

uintptr_t MatchFirstElement::build_dispatch() const { return dispatch_.publish(*this, make_dispatch(exprs)); }

ParseOutcome depth_failure(Pos pos) { return ParseOutcome::fail_fixed(msg::kRecursionLimitFailure, pos); }

// ---------------------------------------------------------------------------
// The kinds' own algorithms, the reference the compiled program must equal
// (structure.hpp), run by the plain-paths build and ProgramsOff scopes. Past
// the text's budget each remembers its outcome (memo_try, memo_parse) in the
// same places as the program, so that outcomes and depth verdicts agree.

namespace {

// The body through the memo once the text's budget is spent.
template <class Body>
ParseOutcome parse_remembered(const MatchDepth& depth, const void* rec, Text t, Pos pos, Body&& body) {
    if (depth.memo_on()) [[unlikely]] return memo_parse(rec, t, pos, body);
    return body();
}

// The body of `r`'s operation inside a level of its own: past the bound it
// fails without running, and it is remembered as above.
template <class Body>
ParseOutcome parse_entered(const void* r, Text t, Pos pos, Body&& body) {
    MatchDepth depth;
    if (!depth.ok()) return depth_failure(pos);
    return parse_remembered(depth, r, t, pos, body);
}
template <class Body>
TryMatchOutcome try_entered(const void* r, Text t, Pos pos, Body&& body) {
    MatchDepth depth;
    if (!depth.ok()) return TryMatchOutcome::no();
    if (depth.memo_on()) [[unlikely]] return memo_try(r, t, pos, body);
    return body();
}

// The operation of a combinator record `r` of kind `vt`: its program where it
// has one, else the reference body entered as above.
template <class Body>
ParseOutcome combinator_parse(const CompositeHeader& r, const ElementVTable* vt, Text t, Pos pos, Body&& body) {
    if (const Program* p = program_for(r, vt)) return program_parse_outcome(*p, t, pos);
    return parse_entered(&r, t, pos, body);
}
template <class Body>
TryMatchOutcome combinator_try(const CompositeHeader& r, const ElementVTable* vt, Text t, Pos pos, Body&& body) {
    if (const Program* p = program_for(r, vt)) return program_try(*p, t, pos);
    return try_entered(&r, t, pos, body);
}

// ZeroOrMore and OneOrMore (`r`, of kind `vt`): the child as often as it
// advances, its tokens gathered; the failure or zero-width success that ends
// the loop is dropped. With `at_least_one`, no advancing repetition is a failure.
ParseOutcome repetition_parse(const OneChildElement& r, const ElementVTable* vt, bool at_least_one, Text t, Pos pos) {
    return combinator_parse(r, vt, t, pos, [&] {
        TokenList tokens;
        Pos current = pos;
        bool any = false;
        for (;;) {
            if (work_tick()) [[unlikely]]
                break;  // interrupted: the abandon flag is set, and this fails below
            ParseOutcome o = r.expr.parse_at(t, current);
            if (!o.ok || o.end == current) break;
            tokens.append(std::move(o.tokens));
            current = o.end;
            any = true;
        }
        // A child that failed because the bound was passed ends the whole match.
        if (depth_aborting()) return depth_failure(pos);
        if (at_least_one && !any) return ParseOutcome::fail_fixed(msg::kExpectedAtLeastOne, pos);
        return ParseOutcome::success(current, std::move(tokens));
    });
}

}  // namespace

bool combinator_parse_into(const CompositeHeader& r, const ElementVTable* vt, Text t, Pos pos, Into& in) {
    if (const Program* p = program_for(r, vt)) return program_parse(*p, t, pos, in);
    ParseOutcome o = vt->parse_at(&r, t, pos);
    if (!o.ok) {
        in.fail = std::move(o.failure);
        return false;
    }
    for (const SharedText& s : o.tokens) in.out.push(s);
    return in.done(o.end);
}

// ---------------------------------------------------------------------------
// And

ParseOutcome and_parse_at(const AndElement& r, Text t, Pos pos) {
    return combinator_parse(r, and_vtable(), t, pos, [&] {
        TokenList tokens;
        Pos current = pos;
        for (const SharedElement& m : r.exprs) {
            ParseOutcome o = m.parse_at(t, current);
            if (!o.ok) return o;
            tokens.append(std::move(o.tokens));
            current = o.end;
        }
        return ParseOutcome::success(current, std::move(tokens));
    });
}

TryMatchOutcome and_try_match_at(const AndElement& r, Text t, Pos pos) {
    return combinator_try(r, and_vtable(), t, pos, [&] {
        Pos current = pos;
        for (const SharedElement& m : r.exprs) {
            TryMatchOutcome o = m.try_match_at(t, current);
            if (!o.matched) return o;
            current = o.end;
        }
        return TryMatchOutcome::yes(current);
    });
}

// ---------------------------------------------------------------------------
// MatchFirst

ParseOutcome match_first_parse_at(const MatchFirstElement& r, Text t, Pos pos) {
    if (const Program* p = program_for(r, match_first_vtable())) return program_parse_outcome(*p, t, pos);
    MatchDepth depth;
    if (!depth.ok()) return depth_failure(pos);
    if (r.exprs.empty()) return ParseOutcome::fail_fixed(msg::kNoMatchFound, pos);
    return parse_remembered(depth, &r, t, pos, [&] {
        ParseOutcome last;
        for (const SharedElement& a : r.exprs) {
            // A failure replaces the one before: the last alternative's stays.
            last = a.parse_at(t, pos);
            if (last.ok || depth_aborting()) return last;
        }
        return last;
    });
}

TryMatchOutcome match_first_try_match_at(const MatchFirstElement& r, Text t, Pos pos) {
    return combinator_try(r, match_first_vtable(), t, pos, [&] {
        for (const SharedElement& a : r.exprs) {
            TryMatchOutcome o = a.try_match_at(t, pos);
            if (o.matched || depth_aborting()) return o;
        }
        return TryMatchOutcome::no();
    });
}

// ---------------------------------------------------------------------------
// Optional

ParseOutcome optional_parse_at(const OptionalElement& r, Text t, Pos pos) {
    return combinator_parse(r, optional_vtable(), t, pos, [&] {
        ParseOutcome o = r.expr.parse_at(t, pos);
        // A child that failed because the bound was passed must not turn into
        // a zero-width success: the whole match fails in order.
        if (o.ok || depth_aborting()) return o;
        return ParseOutcome::success(pos);
    });
}

TryMatchOutcome optional_try_match_at(const OptionalElement& r, Text t, Pos pos) {
    return combinator_try(r, optional_vtable(), t, pos, [&] {
        TryMatchOutcome o = r.expr.try_match_at(t, pos);
        if (o.matched || depth_aborting()) return o;
        return TryMatchOutcome::yes(pos);
    });
}

// ---------------------------------------------------------------------------
// ZeroOrMore and OneOrMore

ParseOutcome zero_or_more_parse_at(const ZeroOrMoreElement& r, Text t, Pos pos) {
    return repetition_parse(r, zero_or_more_vtable(), false, t, pos);
}

TryMatchOutcome zero_or_more_try_match_at(const ZeroOrMoreElement& r, Text t, Pos pos) {
    return combinator_try(r, zero_or_more_vtable(), t, pos, [&] { return repeat_try(r.expr, t, pos); });
}

ParseOutcome one_or_more_parse_at(const OneOrMoreElement& r, Text t, Pos pos) {
    return repetition_parse(r, one_or_more_vtable(), true, t, pos);
}

TryMatchOutcome one_or_more_try_match_at(const OneOrMoreElement& r, Text t, Pos pos) {
    return combinator_try(r, one_or_more_vtable(), t, pos, [&] {
        TryMatchOutcome first = r.expr.try_match_at(t, pos);
        if (!first.matched) return first;
        return repeat_try(r.expr, t, first.end);
    });
}

// ---------------------------------------------------------------------------
// Exactly

ParseOutcome exactly_parse_at(const ExactlyElement& r, Text t, Pos pos) {
    if (const Program* p = program_for(r, exactly_vtable())) return program_parse_outcome(*p, t, pos);
    if (r.count == 0) return ParseOutcome::success(pos);
    return parse_entered(&r, t, pos, [&] {
        TokenList tokens;
        Pos current = pos;
        for (uint32_t i = 0; i < r.count; ++i) {
            if (work_tick()) [[unlikely]]
                return depth_failure(pos);  // interrupted: the operation drops it
            ParseOutcome o = r.expr.parse_at(t, current);
            if (!o.ok) return o;
            if (o.end == current) return ParseOutcome::fail_fixed(msg::kNoProgressExactly, current);
            tokens.append(std::move(o.tokens));
            current = o.end;
        }
        return ParseOutcome::success(current, std::move(tokens));
    });
}

TryMatchOutcome exactly_try_match_at(const ExactlyElement& r, Text t, Pos pos) {
    if (const Program* p = program_for(r, exactly_vtable())) return program_try(*p, t, pos);
    if (r.count == 0) return TryMatchOutcome::yes(pos);
    return try_entered(&r, t, pos, [&] {
        if (RunItem item = run_item(r.expr.record(), r.expr.vtable())) {
            const uint64_t span = uint64_t{r.count} * item.width;
            if (pos > t.len || t.len - pos < span) return TryMatchOutcome::no();
            const Pos limit = pos + static_cast<Pos>(span);
            return item_run_end(item, t, pos, limit) == limit ? TryMatchOutcome::yes(limit) : TryMatchOutcome::no();
        }
        Pos current = pos;
        for (uint32_t i = 0; i < r.count; ++i) {
            if (work_tick()) [[unlikely]]
                return TryMatchOutcome::no();
            TryMatchOutcome o = r.expr.try_match_at(t, current);
            if (!o.matched || o.end == current) return TryMatchOutcome::no();
            current = o.end;
        }
        return TryMatchOutcome::yes(current);
    });
}

// ---------------------------------------------------------------------------
// Group, Suppress, Combine

TryMatchOutcome pass_through_try_match_at(const OneChildElement& r, const ElementVTable* vt, Text t, Pos pos) {
    return combinator_try(r, vt, t, pos, [&] { return r.expr.try_match_at(t, pos); });
}

ParseOutcome group_parse_at(const GroupElement& r, Text t, Pos pos) {
    return combinator_parse(r, group_vtable(), t, pos, [&] { return r.expr.parse_at(t, pos); });
}

ParseOutcome suppress_parse_at(const SuppressElement& r, Text t, Pos pos) {
    if (const Program* p = program_for(r, suppress_vtable())) return program_parse_outcome(*p, t, pos);
    MatchDepth depth;
    if (!depth.ok()) return depth_failure(pos);
    // The child's outcome comes from its try_match_at, which remembers its own.
    TryMatchOutcome m = r.expr.try_match_at(t, pos);
    if (!m.matched) return ParseOutcome::fail_fixed(msg::kSuppressNoMatch, pos);
    return ParseOutcome::success(m.end);
}

ParseOutcome combine_parse_at(const CombineElement& r, Text t, Pos pos) {
    return combinator_parse(r, combine_vtable(), t, pos, [&] {
        ParseOutcome o = r.expr.parse_at(t, pos);
        if (!o.ok) return o;
        // The child's tokens give way to the one joined text.
        return ParseOutcome::success(o.end, TokenList(cut_token(t, pos, o.end)));
    });
}

// ---------------------------------------------------------------------------
// SkipTo

SkipToElement::~SkipToElement() = default;

uintptr_t SkipToElement::build_jump() const {
    const StartScanner* made = nullptr;
    if constexpr (!kPlainPaths) {
        try {
            auto s = std::make_unique<StartScanner>(element_start(expr));
            if (!s->passes_nothing()) made = s.release();
        } catch (...) {
            // Without it every position is tried.
        }
    }
    return jump_.publish(*this, made);
}

namespace {

// What one operation has learnt of a SkipTo's target on its text: runs of
// searched positions, each ending where the target matches. The target's
// answer at a position does not depend on where a search began, so a search
// that comes to a known run takes its answer, and every byte is searched
// once however many starts the scans try.
struct SkipToMemory : ContextSlot {
    struct Run {
        // No match at [lo, hi); a match at hi when `found`, else hi is the
        // text's length and there is none up to it either.
        Pos lo, hi;
        // How many levels deeper than the SkipTo the tests of the run went:
        // the answer is reused only where redoing them would fit the bound.
        uint32_t height;
        bool found;
    };
    // Past this many runs the lower half is forgotten (a scan does not come
    // back to them), so the memory stays small on any text.
    static constexpr size_t kMaxRuns = size_t{1} << 14;

    std::vector<Run> runs;  // by lo, disjoint
    uint64_t version = 0;   // changes with every run added
    void reset(Text) override {
        runs.clear();
        ++version;
    }

    // The run holding `pos`, or nullptr.
    const Run* holding(Pos pos) const {
        // A scan asks about the last run it made, mostly.
        if (!runs.empty() && runs.back().lo <= pos) return pos <= runs.back().hi ? &runs.back() : nullptr;
        auto it = std::upper_bound(runs.begin(), runs.end(), pos, [](Pos p, const Run& k) { return p < k.lo; });
        if (it == runs.begin()) return nullptr;
        --it;
        return pos <= it->hi ? &*it : nullptr;
    }
    // The first run that begins after `pos`, or nullptr.
    Run* after(Pos pos) {
        auto it = std::upper_bound(runs.begin(), runs.end(), pos, [](Pos p, const Run& k) { return p < k.lo; });
        return it == runs.end() ? nullptr : &*it;
    }
    // Adds a run, dropping the runs it covers. Throws std::bad_alloc.
    void add(Run k) {
        ++version;
        auto first = std::lower_bound(runs.begin(), runs.end(), k.lo, [](const Run& r, Pos p) { return r.lo < p; });
        auto last = first;
        while (last != runs.end() && last->lo <= k.hi) ++last;
        if (first != last) {
            *first = k;
            runs.erase(first + 1, last);
            return;
        }
        if (runs.size() >= kMaxRuns) {
            size_t at = static_cast<size_t>(first - runs.begin());
            size_t drop = runs.size() / 2;
            runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(drop));
            first = runs.begin() + static_cast<std::ptrdiff_t>(at > drop ? at - drop : 0);
        }
        runs.insert(first, k);
    }
};

// The first position from `pos` up to the text's length where the target
// matches (tested by `test(q)`), or false. Positions where the target cannot
// begin are passed over (the jump) while the levels their tests would have
// entered fit below the bound; a run learnt before in this operation answers
// for every position it holds.
//
// kFits: run by a program inside a subtree whose levels all fit below the
// bound (skip_to_search_fitting): nothing is read or changed in the depth
// state, every run fits (its levels are the target's), and the run made is
// remembered with `fit_height`. Otherwise called inside the SkipTo's own
// level, and the levels the tests went are measured.
template <bool kFits, class Test>
bool search_for_target(const SkipToElement& r, Text t, Pos pos, Pos& found, uint32_t fit_height, Test&& test) {
    if (pos > t.len) return false;
    MatchDepthState& s = tls_match_depth;
    auto fits = [&](uint32_t height) { return kFits || uint64_t{s.depth} + height <= kMaxMatchDepth; };
    MatchContext* c = current_context();
    SkipToMemory* mem = c ? c->scratch<SkipToMemory>(&r, t) : nullptr;
    if (mem) {
        if (const SkipToMemory::Run* k = mem->holding(pos)) {
            if (fits(k->height)) {
                if (!kFits) note_reused_height(s, k->height);
                found = k->hi;
                return k->found;
            }
            mem = nullptr;  // learnt higher up: worked out again here, not kept
        }
    }
    const StartScanner* jump = r.jump();
    if (!kFits && jump && !may_pass_over(*jump)) jump = nullptr;
    const uint32_t saved_peak = s.peak;
    if (!kFits) {
        s.peak = s.depth;
        if (jump && s.depth + jump->reach() > s.peak) s.peak = s.depth + jump->reach();
    }
    // The first run after `pos`, which the search may come to; read again
    // whenever a test has changed what is known (a test can reach this very
    // SkipTo again).
    struct Limit {
        bool any = false;
        SkipToMemory::Run run{};
    } limit;
    uint64_t seen = 0;
    auto read_limit = [&] {
        seen = mem->version;
        const SkipToMemory::Run* k = mem->after(pos);
        limit.any = k != nullptr;
        if (k) limit.run = *k;
    };
    if (mem) read_limit();
    bool hit = false, joined = false;
    Pos p = pos, end = t.len;
    StartCursor cursor;
    for (;;) {
        if (work_tick()) [[unlikely]]
            break;  // interrupted: a failure, not remembered
        Pos q = p;
        if (jump && !jump->next(t, p, q, cursor)) break;
        if (mem) {
            if (mem->version != seen) read_limit();
            // Everything before q is known to hold no match: a run holding q
            // answers for the rest.
            if (limit.any && limit.run.lo <= q && q <= limit.run.hi && fits(limit.run.height)) {
                joined = true;
                break;
            }
        }
        if (test(q).matched) {
            hit = true;
            end = q;
            break;
        }
        if ((!kFits && depth_aborting()) || q == t.len) break;
        p = q + 1;
    }
    uint32_t height = fit_height;
    if (!kFits) {
        height = s.peak - s.depth;
        if (saved_peak > s.peak) s.peak = saved_peak;
    }
    if (joined) {
        hit = limit.run.found;
        end = limit.run.hi;
        if (limit.run.height > height) height = limit.run.height;
        if (!kFits) note_reused_height(s, height);
    }
    if (mem && (kFits || !s.aborting) && !s.interrupted) mem->add({pos, end, height, hit});
    if (hit) found = end;
    return hit;
}

bool skip_to_search(const SkipToElement& r, Text t, Pos pos, Pos& found) {
    return search_for_target<false>(r, t, pos, found, 0, [&](Pos q) { return r.expr.try_match_at(t, q); });
}

}  // namespace

bool skip_to_search_fitting(const SkipToElement& r, Text t, Pos pos, Pos& found, uint32_t height,
                            TryMatchOutcome (*test)(void*, Pos), void* ctx) {
    return search_for_target<true>(r, t, pos, found, height, [&](Pos q) { return test(ctx, q); });
}

ParseOutcome skip_to_parse_at(const SkipToElement& r, Text t, Pos pos) {
    MatchDepth depth;
    if (!depth.ok()) return depth_failure(pos);
    Pos found = 0;
    if (!skip_to_search(r, t, pos, found)) return ParseOutcome::fail_fixed(msg::kSkipToNotFound, pos);
    return ParseOutcome::success(found, TokenList(cut_token(t, pos, found)));
}

TryMatchOutcome skip_to_try_match_at(const SkipToElement& r, Text t, Pos pos) {
    MatchDepth depth;
    if (!depth.ok()) return TryMatchOutcome::no();
    Pos found = 0;
    return skip_to_search(r, t, pos, found) ? TryMatchOutcome::yes(found) : TryMatchOutcome::no();
}

// ---------------------------------------------------------------------------
// Interface tables

// Written out: `and` is an alternative token, which the macro would paste.
const ElementVTable* and_vtable() {
    return &KindTable<AndElement, and_parse_at, and_try_match_at, and_parse_from_start>::table;
}
QGX_KIND_VTABLE(match_first, MatchFirstElement)
QGX_KIND_VTABLE(optional, OptionalElement)
QGX_KIND_VTABLE(zero_or_more, ZeroOrMoreElement)
QGX_KIND_VTABLE(one_or_more, OneOrMoreElement)
QGX_KIND_VTABLE(exactly, ExactlyElement)
QGX_KIND_VTABLE(group, GroupElement)
QGX_KIND_VTABLE(suppress, SuppressElement)
QGX_KIND_VTABLE(combine, CombineElement)
QGX_KIND_VTABLE(skip_to, SkipToElement)

const CompositeHeader* composite_of(const SharedElement& e) {
    const ElementHeader* r = e.record();
    return r && is_combinator(r->kind) ? static_cast<const CompositeHeader*>(r) : nullptr;
}

bool child_reaches_forward(const SharedElement& child) {
    const CompositeHeader* c = composite_of(child);
    return c && c->reaches_forward;
}

}  // namespace qgx
