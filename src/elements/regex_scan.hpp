// The iteration of a Regex over a whole text, read without the engine where
// the pattern allows it: a filter proven from the pattern (the bytes a match
// can begin with, a literal every match begins with or holds further on, the
// few literals the program's matches begin with, or one such filter for each
// top-level alternative) passes over the positions where no match can begin,
// and the pattern's matcher reads the match at each position left. A pattern
// the engine searches by its own literal prefixes keeps the engine's
// iteration unless the filter goes by a literal or a few bytes.
//
// It gives what the engine's own iteration gives (CompiledRegex::
// for_each_match), step for step: the search of each step finds the first
// position at or after the step's start where a match begins and the
// leftmost-first match there. That holds for the programs whose engine search
// follows the program itself (RegexScanInfo::program), read as follows:
//  - A pattern with no assertion that reads the text before a position: the
//    match at a position is the anchored matcher's there, whatever stands
//    before it.
//  - A pattern whose only such assertions are word boundaries (and which
//    matches no empty text): the context matcher, started as the engine's
//    search from an earlier position takes up a match beginning there, after
//    what stands before it. The engine reads the start of its own search
//    otherwise (its start state, and its backward search for the match's
//    start sees nothing before it), so a step whose start may itself begin a
//    match is left to the engine; past that start it reads every position as
//    the context matcher does.
// Wherever the matcher cannot decide (a byte above 0x7F it leaves to the
// engine, a character before the position that only the engine classifies)
// or the work spent on walks outgrows the text passed, the step is the
// engine's own search from the step's start.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "elements/chars.hpp"
#include "elements/first_bytes.hpp"
#include "elements/regex_engine.hpp"

namespace qgx {

struct RegexScanPlan {
    enum class Reading : uint8_t {
        Anchored,  // no assertion reads the text before: the anchored matcher
        Context,   // the context matcher, one start per RegexContext
        Shape,     // a shaped pattern: only `whole`, for its own iteration
    };
    Reading reading = Reading::Anchored;
    // The matcher by context (Anchored: the anchored matcher four times).
    RegexDfa dfa[4];
    // Context: a byte above 0x7F before a position leaves the match to the engine.
    bool wide_asks = false;
    // Context: the bytes a match may begin with in any reading.
    ByteSet may_begin;
    // The filter: one scanner, or one per top-level alternative (each
    // selective), whose least next position is the next candidate.
    StartScanner whole;
    std::vector<StartScanner> each;
    bool at_end = false;  // a match may begin at the end of the text
};

// The plan of a record, or null where the iteration stays the engine's (the
// plain build, a pattern whose engine search answers otherwise than its
// program, an exact class, no matcher).
std::unique_ptr<RegexScanPlan> make_regex_scan_plan(const RegexElement& r);

// What one iteration keeps between its steps.
struct RegexScanState {
    explicit RegexScanState(const RegexScanPlan& plan) {
        if (plan.each.empty()) return;
        cursors.resize(plan.each.size());
        next.assign(plan.each.size(), 0);
        known.assign(plan.each.size(), 0);
    }
    StartCursor cursor;
    std::vector<StartCursor> cursors;
    std::vector<Pos> next;
    std::vector<uint8_t> known;
    // Bytes the matcher has read; walks stop once they pass kWalkSlack plus
    // kWalkFactor times the position reached, and the engine takes the step.
    uint64_t walked = 0;
    static constexpr uint64_t kWalkSlack = 65536;
    static constexpr uint64_t kWalkFactor = 4;
    CompiledRegex::WideScan wide;
    WorkTicks ticks;
};

// The search of one step of the iteration from `from` (a character
// boundary): the match the engine's search from there finds, or none. Gives
// none too once the operation is interrupted.
RegexFound regex_scan_step(const RegexElement& r, const RegexScanPlan& plan, Text t, Pos from, RegexScanState& st);

// Calls f(start, end) for each match of the iteration over `t`, as
// CompiledRegex::for_each_match does.
template <class F>
void for_each_scan_match(const RegexElement& r, const RegexScanPlan& plan, Text t, F&& f) {
    RegexScanState st(plan);
    IterationRule::run(t, 0, [&](Pos from) { return regex_scan_step(r, plan, t, from, st); }, f);
}

}  // namespace qgx
