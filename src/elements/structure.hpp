// The combinator kinds that build elements out of other elements: And,
// MatchFirst, Optional, ZeroOrMore, OneOrMore, Exactly, Group, Suppress,
// Combine and SkipTo. The Forward slot lives in forward.hpp.
//
// A combinator record runs through its compiled program (program.hpp); the
// kinds' own operations, which reach the children through their interface
// table with parse_at and try_match_at, are the reference the program must
// equal, run by the plain-paths build. Every operation enters a MatchDepth
// first, so a grammar nested past the bound fails in order instead of
// overflowing the stack.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "elements/element.hpp"
#include "elements/first_bytes.hpp"

namespace qgx {

// The common header of every combinator record (the Forward slot included):
// whether the record can reach a Forward slot through its children, whether
// it may still change, and the scratch fields of the cycle collector
// (forward.hpp), which only the collector touches, under the interpreter lock.
struct CompositeHeader : ElementHeader {
    bool reaches_forward = false;
    // Set before the record publishes anything derived from it (publish_derived
    // below): from then on its members never change. The operators grow a
    // record in place only while it is unset.
    mutable std::atomic<bool> sealed{false};
    mutable uint32_t gc_internal = 0;
    mutable uint32_t gc_epoch = 0;
    mutable bool gc_live = false;
    // The record's compiled program (program.hpp): 0 until its first match,
    // then its address; set once.
    mutable std::atomic<uintptr_t> program{0};

    CompositeHeader() = default;
    ~CompositeHeader();
    CompositeHeader(const CompositeHeader&) = delete;
    CompositeHeader& operator=(const CompositeHeader&) = delete;
};

// Publishes a state derived from `owner` (its program, a table made from its
// members) into `slot`, which holds 0 until then, sealing the record first.
// The first publication wins: returns the value now in the slot, which is
// `value` when this call made it, else the earlier one (the caller then
// frees its own). Every derived state goes through here, so that no record
// that something describes can change.
uintptr_t publish_derived(const CompositeHeader& owner, std::atomic<uintptr_t>& slot, uintptr_t value) noexcept;

// A table that a record makes from its members on its first match and keeps
// (the MatchFirst dispatch, the SkipTo jump): 0 until made, then its address,
// or kNone where the record has none. Set once through publish_derived (a
// racing second one is dropped), so readers need no lock.
template <class T>
class DerivedTable {
  public:
    ~DerivedTable() {
        const uintptr_t v = slot_.load(std::memory_order_relaxed);
        if (v != kUnmade && v != kNone) delete reinterpret_cast<const T*>(v);
    }

    // The table, or null where there is none; `owner`'s `make`, run on the
    // first call, publishes it and gives what the slot then holds.
    template <class Owner>
    [[gnu::always_inline]] const T* get(const Owner* owner, uintptr_t (Owner::*make)() const) const {
        uintptr_t v = slot_.load(std::memory_order_acquire);
        if (v == kUnmade) [[unlikely]] v = (owner->*make)();
        return v == kNone ? nullptr : reinterpret_cast<const T*>(v);
    }
    // Whether the first match has settled it (made it or found none).
    bool settled() const { return slot_.load(std::memory_order_acquire) != kUnmade; }
    // Publishes `made` (null: there is none) as `owner`'s; gives what the
    // slot holds now, freeing `made` when another thread published first.
    uintptr_t publish(const CompositeHeader& owner, const T* made) const {
        const uintptr_t value = made ? reinterpret_cast<uintptr_t>(made) : kNone;
        const uintptr_t now = publish_derived(owner, slot_, value);
        if (now != value) delete made;
        return now;
    }

  private:
    static constexpr uintptr_t kUnmade = 0, kNone = 1;
    mutable std::atomic<uintptr_t> slot_{kUnmade};
};

// Tells the Forward cycle collector (forward.hpp) that a combinator record
// holding `children` handles was built: it paces its passes by these as well
// as by releases (note_forward_release).
void note_composite_built(size_t children);

// The members of a sequence or of a choice. A record that the operators
// build holds, until it is sealed, its pieces in `exprs`: members, and at the
// indices listed in `spliced`, records of its own kind whose members stand
// there (an operand spliced by `+` or `|`, shared instead of copied, so that
// a chain built one operand at a time costs one handle per operand however
// it is built). Sealing (seal_chain) puts every member in its place once;
// the engines see sealed records only, whose `spliced` is empty.
struct ChainElement : CompositeHeader {
    std::vector<SharedElement> exprs;
    std::vector<size_t> spliced;  // ascending
    uint64_t members = 0;         // once in their places (saturating)
    explicit ChainElement(std::vector<SharedElement> e);
};

// Appends a piece to the pieces of an unsealed chain record `r`: the member
// `m`, or the members of `part`, a record of `r`'s own kind (nothing when it
// has none). Either is appended whole or, throwing std::bad_alloc, not at all.
void chain_append_member(ChainElement& r, SharedElement m);
void chain_append_spliced(ChainElement& r, const SharedElement& part);

// Seals a chain record: its members put in their places, without recursion
// however deep its spliced records nest, and from then on never changed.
// Throws std::bad_alloc (and changes nothing) when the member list cannot be made.
void seal_chain(ChainElement& r);

// Seals the record behind a handle when it is a chain record (seal_chain);
// nothing for any other kind. The boundary where a record becomes matchable
// (embedded as a child or a Forward target, or called on as a root) calls it.
void seal_record(const SharedElement& e);

struct AndElement : ChainElement {
    static constexpr Kind kKind = Kind::And;
    // at least two members, built by `+`
    using ChainElement::ChainElement;
};

// Which alternatives can match at a position, by the byte there: built for
// alternatives that can only match where the byte at the position lies in a
// known set (literals, keywords, Char, Word, QuotedString, and composites that
// must begin with one of these), so that a position is tried only with the
// alternatives that can match there, in their order. Bucket 256 is the end
// of the text. `start` has one more entry than the buckets: bucket b holds
// items[start[b] .. start[b + 1]).
struct AlternativeDispatch {
    uint32_t start[258] = {};
    std::vector<uint32_t> items;
    // 1 for the bytes whose bucket is not empty: a scan passes over the others.
    ByteTable may_start;
    // Every alternative is a Literal of one byte (one_of of single characters):
    // the first of a byte's bucket matches there, and an empty bucket fails.
    bool one_byte_literals = false;
    // The most levels an alternative left out of some bucket enters before it
    // fails there: where the depth of the choice plus this would pass the
    // bound, every alternative is tried in turn, so the bound is reached as
    // without the table.
    uint32_t skip_reach = 0;
    // The start of the whole choice (first_bytes.hpp), and the scanner the
    // class's scans go from one possible start to the next with.
    ElementStart summary;
    StartScanner scanner;
    // Where the choice's scanner goes by common bytes only and each
    // alternative's by a literal of its own: one scanner per alternative,
    // the next position any of them allows being the next candidate.
    std::vector<StartScanner> each;
};

struct MatchFirstElement : ChainElement {
    static constexpr Kind kKind = Kind::MatchFirst;
    // members in order of preference; may be empty
    using ChainElement::ChainElement;
    ~MatchFirstElement();
    // The dispatch table, made on the first match and kept; null when every
    // alternative may match everywhere. Building it on every `|` of a chain
    // would cost 257 steps per member each time.
    const AlternativeDispatch* dispatch() const { return dispatch_.get(this, &MatchFirstElement::build_dispatch); }

    // Whether the first match has settled the table (made it or found none).
    bool dispatch_settled() const { return dispatch_.settled(); }

  private:
    uintptr_t build_dispatch() const;
    DerivedTable<AlternativeDispatch> dispatch_;
};


// The table of a choice entered at the present depth, or null. The
// alternatives it leaves out at a byte would each have entered a few levels
// before failing there; where those levels would pass the bound, every
// alternative is tried in turn, so that the bound is reached exactly where
// it is without the table. Otherwise the levels are noted as reached, so
// that a remembered outcome is reused only where redoing the work fits too.
inline const AlternativeDispatch* match_first_table_here(const MatchFirstElement& r) {
    const AlternativeDispatch* d = r.dispatch();
    if (!d) return nullptr;
    MatchDepthState& s = tls_match_depth;
    const uint64_t reached = uint64_t{s.depth} + d->skip_reach;
    if (reached > kMaxMatchDepth) [[unlikely]] return nullptr;
    if (reached > s.peak) s.peak = static_cast<uint32_t>(reached);
    return d;
}


// The one-child records. Most hold nothing but the child, and differ by
// their kind alone.
struct OneChildElement : CompositeHeader {
    SharedElement expr;
    explicit OneChildElement(SharedElement e);
};
template <Kind K>
struct OneChildOf : OneChildElement {
    static constexpr Kind kKind = K;
    using OneChildElement::OneChildElement;
};
using OptionalElement = OneChildOf<Kind::Optional>;
using ZeroOrMoreElement = OneChildOf<Kind::ZeroOrMore>;
using OneOrMoreElement = OneChildOf<Kind::OneOrMore>;
using GroupElement = OneChildOf<Kind::Group>;
using SuppressElement = OneChildOf<Kind::Suppress>;
using CombineElement = OneChildOf<Kind::Combine>;
// `expr` is the target searched for.
struct SkipToElement : OneChildElement {
    static constexpr Kind kKind = Kind::SkipTo;
    using OneChildElement::OneChildElement;
    ~SkipToElement();
    // How the search passes over the positions where the target cannot
    // match, made from the target's start on the first search and kept; null
    // when it passes over none (and always in the plain build).
    const StartScanner* jump() const { return jump_.get(this, &SkipToElement::build_jump); }

  private:
    uintptr_t build_jump() const;
    DerivedTable<StartScanner> jump_;
};
struct ExactlyElement : OneChildElement {
    static constexpr Kind kKind = Kind::Exactly;
    uint32_t count;
    ExactlyElement(SharedElement e, uint32_t n) : OneChildElement(std::move(e)), count(n) {}
};

struct Into;
// What the parse_at of a combinator record of kind `vt` does at `pos`, with
// its tokens and failure left in `in` rather than in an outcome (so that an
// operation can make its result straight from the buffer): its program's parse.
bool combinator_parse_into(const CompositeHeader& r, const ElementVTable* vt, Text t, Pos pos, Into& in);

// The failure of a composite entered past the depth bound, at `pos`.
ParseOutcome depth_failure(Pos pos);

ParseOutcome and_parse_at(const AndElement& r, Text t, Pos pos);
TryMatchOutcome and_try_match_at(const AndElement& r, Text t, Pos pos);
inline constexpr auto and_parse_from_start = &parse_at_zero<and_parse_at, AndElement>;

ParseOutcome match_first_parse_at(const MatchFirstElement& r, Text t, Pos pos);
TryMatchOutcome match_first_try_match_at(const MatchFirstElement& r, Text t, Pos pos);
inline constexpr auto match_first_parse_from_start = &parse_at_zero<match_first_parse_at, MatchFirstElement>;

ParseOutcome optional_parse_at(const OptionalElement& r, Text t, Pos pos);
TryMatchOutcome optional_try_match_at(const OptionalElement& r, Text t, Pos pos);
inline constexpr auto optional_parse_from_start = &parse_at_zero<optional_parse_at, OptionalElement>;

ParseOutcome zero_or_more_parse_at(const ZeroOrMoreElement& r, Text t, Pos pos);
TryMatchOutcome zero_or_more_try_match_at(const ZeroOrMoreElement& r, Text t, Pos pos);
inline constexpr auto zero_or_more_parse_from_start = &parse_at_zero<zero_or_more_parse_at, ZeroOrMoreElement>;

ParseOutcome one_or_more_parse_at(const OneOrMoreElement& r, Text t, Pos pos);
TryMatchOutcome one_or_more_try_match_at(const OneOrMoreElement& r, Text t, Pos pos);
inline constexpr auto one_or_more_parse_from_start = &parse_at_zero<one_or_more_parse_at, OneOrMoreElement>;

ParseOutcome exactly_parse_at(const ExactlyElement& r, Text t, Pos pos);
TryMatchOutcome exactly_try_match_at(const ExactlyElement& r, Text t, Pos pos);
inline constexpr auto exactly_parse_from_start = &parse_at_zero<exactly_parse_at, ExactlyElement>;

ParseOutcome group_parse_at(const GroupElement& r, Text t, Pos pos);
inline constexpr auto group_parse_from_start = &parse_at_zero<group_parse_at, GroupElement>;

ParseOutcome suppress_parse_at(const SuppressElement& r, Text t, Pos pos);
inline constexpr auto suppress_parse_from_start = &parse_at_zero<suppress_parse_at, SuppressElement>;

ParseOutcome combine_parse_at(const CombineElement& r, Text t, Pos pos);
inline constexpr auto combine_parse_from_start = &parse_at_zero<combine_parse_at, CombineElement>;

// The kinds' interface tables.
const ElementVTable* and_vtable();
const ElementVTable* match_first_vtable();
const ElementVTable* optional_vtable();
const ElementVTable* zero_or_more_vtable();
const ElementVTable* one_or_more_vtable();
const ElementVTable* exactly_vtable();
const ElementVTable* group_vtable();
const ElementVTable* suppress_vtable();
const ElementVTable* combine_vtable();
const ElementVTable* skip_to_vtable();

// The one try_match_at routine of Group, Suppress and Combine: the child's
// outcome, unchanged. `vt` is the record's own kind table.
TryMatchOutcome pass_through_try_match_at(const OneChildElement& r, const ElementVTable* vt, Text t, Pos pos);
inline TryMatchOutcome group_try_match_at(const GroupElement& r, Text t, Pos pos) {
    return pass_through_try_match_at(r, group_vtable(), t, pos);
}
inline TryMatchOutcome suppress_try_match_at(const SuppressElement& r, Text t, Pos pos) {
    return pass_through_try_match_at(r, suppress_vtable(), t, pos);
}
inline TryMatchOutcome combine_try_match_at(const CombineElement& r, Text t, Pos pos) {
    return pass_through_try_match_at(r, combine_vtable(), t, pos);
}

ParseOutcome skip_to_parse_at(const SkipToElement& r, Text t, Pos pos);
TryMatchOutcome skip_to_try_match_at(const SkipToElement& r, Text t, Pos pos);
inline constexpr auto skip_to_parse_from_start = &parse_at_zero<skip_to_parse_at, SkipToElement>;
// The SkipTo search run by a program inside a subtree whose levels all fit
// below the depth bound: the target tested by `test(ctx, q)`, nothing read
// or changed in the depth state, the run remembered with `height` (the
// target's levels). The first position from `pos` where the target matches,
// or false.
bool skip_to_search_fitting(const SkipToElement& r, Text t, Pos pos, Pos& found, uint32_t height,
                            TryMatchOutcome (*test)(void*, Pos), void* ctx);

// The combinator record behind a handle (Forward slot included), or nullptr
// for a terminal kind, which holds no children.
const CompositeHeader* composite_of(const SharedElement& e);

// Whether a record holding `child` can reach a Forward slot through it.
bool child_reaches_forward(const SharedElement& child);

}  // namespace qgx
