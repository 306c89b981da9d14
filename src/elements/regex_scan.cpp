#include "elements/regex_scan.hpp"

#include <algorithm>
#include <string>

namespace qgx {

namespace {

bool is_ascii_word_byte(unsigned char b) {
    return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_';
}

// The filter: the whole pattern's start, and where the pattern is a choice
// of alternatives each of which a literal or a few bytes single out, one
// scanner per alternative.
void make_filter(RegexScanPlan& plan, const std::vector<std::string>& literals, const ElementStart& base,
                 std::string_view pattern) {
    ElementStart whole = base;
    narrow_by_pattern_text(whole, pattern, true);
    plan.whole = StartScanner(whole);
    plan.at_end = whole.first.at_end;
    plan.may_begin = whole.first.bytes;
    if (plan.whole.by_literal()) return;
    // The literals the matches begin with, each found by the substring searcher.
    if (!literals.empty()) {
        size_t shortest = ElementStart::kMaxLiteral;
        for (const std::string& w : literals) shortest = std::min(shortest, w.size());
        if (shortest >= 2) {
            for (const std::string& w : literals) {
                ElementStart s;
                s.first = FirstBytes::one(static_cast<unsigned char>(w[0]));
                s.set_literal(w.data(), w.size(), false);
                plan.each.emplace_back(s);
            }
            return;
        }
    }
    std::vector<std::string_view> pieces;
    if (plan.whole.selective() || !pattern_alternatives(pattern, pieces)) return;
    std::vector<StartScanner> each;
    bool at_end = false;
    for (std::string_view piece : pieces) {
        ElementStart s = base;
        narrow_by_pattern_text(s, piece, true);
        StartScanner one(s);
        if (!one.selective()) return;
        at_end = at_end || s.first.at_end;
        each.push_back(one);
    }
    plan.each = std::move(each);
    plan.at_end = at_end;
}

// The end of the leftmost-first match at candidate q (the text before it as
// context), kDfaNoMatch, or kDfaAskEngine where the matcher cannot decide or
// the walk would pass its allowance.
int64_t match_end_at(const RegexScanPlan& plan, Text t, Pos q, RegexScanState& st) {
    int ctx = kCtxText;
    if (plan.reading == RegexScanPlan::Reading::Context && q > 0) {
        const unsigned char b = t.at(q - 1);
        if (b == '\n') ctx = kCtxLine;
        else if (b < 0x80 && is_ascii_word_byte(b)) ctx = kCtxWord;
        else if (b >= 0x80 && plan.wide_asks) return kDfaAskEngine;
        else ctx = kCtxOther;
    }
    const uint64_t allowed = RegexScanState::kWalkSlack + RegexScanState::kWalkFactor * uint64_t{q};
    if (st.walked >= allowed) return kDfaAskEngine;
    const size_t n = t.len - q;
    const size_t stop = static_cast<size_t>(std::min<uint64_t>(n, allowed - st.walked));
    const RegexDfa& d = plan.dfa[ctx];
    DfaCursor c{d.start};
    int64_t out = kDfaNoMatch;
    const bool done =
        dfa_walk(d, reinterpret_cast<const unsigned char*>(t.data) + q, n, stop, c, out, DfaStayUpTo{&d, stop});
    st.walked += c.i;
    if (!done) return kDfaAskEngine;
    return out < 0 ? out : int64_t{q} + out;
}

// The next position at or after `p` where the plan's filter lets a match
// begin (t.len when none below the end); rising `p` within one text.
Pos regex_scan_candidate(const RegexScanPlan& plan, Text t, Pos p, RegexScanState& st) {
    if (plan.each.empty()) return plan.whole.next_inside(t, p, st.cursor);
    Pos best = t.len;
    for (size_t i = 0; i < plan.each.size(); ++i) {
        if (!st.known[i] || st.next[i] < p) {
            st.next[i] = plan.each[i].next_inside(t, p, st.cursors[i]);
            st.known[i] = 1;
        }
        if (st.next[i] < best) best = st.next[i];
    }
    return best;
}

}  // namespace

std::unique_ptr<RegexScanPlan> make_regex_scan_plan(const RegexElement& r) {
    if constexpr (kPlainPaths) return nullptr;
    if (r.fast_path == RegexFastPath::ByteClass && r.exact_class) return nullptr;
    std::string_view pattern;
    if (!regex_pattern_text(r, pattern)) return nullptr;
    auto plan = std::make_unique<RegexScanPlan>();
    if (r.shape) {
        // The shape's own iteration decides each start from the bytes; the
        // filter only passes it over the positions where none can begin.
        ElementStart s = regex_start(r);
        plan->reading = RegexScanPlan::Reading::Shape;
        plan->whole = StartScanner(s);
        if (!plan->whole.by_literal()) return nullptr;
        return plan;
    }
    const RegexScanInfo& u = r.unanchored_regex->scan_info();
    if (!u.known || !u.program) return nullptr;
    ElementStart base;
    if (!u.looks_behind) {
        if (!u.anchored_program || !r.dfa || !regex_first_bytes(r, base.first.bytes, base.first.at_end))
            return nullptr;
        plan->reading = RegexScanPlan::Reading::Anchored;
        for (RegexDfa& d : plan->dfa) d = *r.dfa;
    } else {
        if (u.empty || !u.has_dfa) return nullptr;
        plan->reading = RegexScanPlan::Reading::Context;
        for (int c = 0; c < 4; ++c) plan->dfa[c] = u.dfa[c];
        plan->wide_asks = u.wide_asks;
        base.first = FirstBytes{};
        base.first.bytes = u.first;
        // No match begins inside a character.
        base.first.bytes.words[2] = 0;
    }
    make_filter(*plan, u.literals, base, pattern);
    // Where the engine passes over the text by its own literals, a filter of
    // many candidates (a byte set) would try more starts than it searches.
    if (u.prefilter && plan->each.empty() && !plan->whole.selective()) return nullptr;
    return plan;
}

void RegexScanPlanFree::operator()(RegexScanPlan* p) const { delete p; }

RegexFound regex_scan_step(const RegexElement& r, const RegexScanPlan& plan, Text t, Pos from, RegexScanState& st) {
    const CompiledRegex& engine = *r.unanchored_regex;
    // A start that may itself begin a match is read by the engine without
    // the text before it when it looks backwards for the match's start: its
    // answer there is its own.
    if (plan.reading == RegexScanPlan::Reading::Context && from > 0 && from < t.len && plan.may_begin.has(t.at(from)))
        return engine.find_step(t, from, st.wide);
    Pos p = from;
    for (;;) {
        // Each candidate's walk may read far ahead: each is a step of a long loop.
        if (st.ticks.step()) [[unlikely]]
            return RegexFound{};  // interrupted: the entry drops what was found
        const Pos q = regex_scan_candidate(plan, t, p, st);
        if (q >= t.len && !(q == t.len && plan.at_end)) return RegexFound{};
        if (!on_boundary(t, q)) {
            p = q + 1;
            continue;
        }
        // The engine's search reads its own start otherwise than the
        // positions after it (the context matcher's): a match there is its.
        if (plan.reading == RegexScanPlan::Reading::Context && q == from && from > 0)
            return engine.find_step(t, from, st.wide);
        const int64_t e = match_end_at(plan, t, q, st);
        if (e == kDfaAskEngine) return engine.find_step(t, from, st.wide);
        if (e >= 0) return RegexFound{true, q, static_cast<Pos>(e)};
        if (q >= t.len) return RegexFound{};
        p = q + 1;
    }
}

}  // namespace qgx
