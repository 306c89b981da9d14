// Compiled grammars: the one executor of every combinator operation. The
// first match of a combinator record compiles the records it reaches (a
// Forward slot's target as it stands then, run while the slot still holds
// it) into one program: a node per record, and blocks of instructions per
// mode, parse (tokens into the parse path's buffer) and try (an end only),
// that one machine runs (program.cpp). Terminals are instructions; a
// sequence is code in a row; choices, options and repetitions are entries
// on the machine's own stack that a failure unwinds to; a combinator
// outside a small subtree enters a depth level and remembers its outcome
// past the text's budget, as entries too; a node entered from several
// places is a block of its own, called.
//
// A program is a second reading of the combinator kinds, not a new meaning:
// every node does what its kind's parse_at or try_match_at does, enters the
// depth bound where the kind does, and remembers its outcome as the kind
// does, so that outcomes, tokens, failures and depth verdicts are the same.
// The plain-paths build runs the kinds themselves, and the tests and the
// fuzzer compare the two.
#pragma once

#include "elements/parse_path.hpp"
#include "elements/structure.hpp"

namespace qgx {

struct Program;

// The program of a combinator record of the kind `vt` names, compiled on the
// first call and kept with the record; nullptr only where programs are off
// (the plain-paths build, a ProgramsOff scope), where the kind's own
// algorithm runs. Throws std::bad_alloc when the program cannot be made.
inline const Program* program_for(const CompositeHeader& r, const ElementVTable* vt);

// Set while a ProgramsOff scope exists on the thread.
[[gnu::tls_model("initial-exec")]] inline thread_local bool tls_programs_off = false;

// The first call's compilation, out of line.
const Program* program_for_first_call(const CompositeHeader& r, const ElementVTable* vt);

inline const Program* program_for(const CompositeHeader& r, const ElementVTable* vt) {
    if constexpr (kPlainPaths) return nullptr;
    uintptr_t s = r.program.load(std::memory_order_acquire);
    if (s != 0 && !tls_programs_off) [[likely]] return reinterpret_cast<const Program*>(s);
    return program_for_first_call(r, vt);
}

// The program's record at `pos`: parse_at into `in`, and try_match_at.
bool program_parse(const Program& p, Text t, Pos pos, Into& in);
TryMatchOutcome program_try(const Program& p, Text t, Pos pos);
// program_parse as an outcome: the kinds' parse_at by their record's program.
ParseOutcome program_parse_outcome(const Program& p, Text t, Pos pos);

// The program of an And record, its members tried in turn at `pos` at the
// present depth (the sequence itself enters no level), as each member's own
// try_match_at would try it. Each member's end goes to `ends` (one slot per
// member) when it is not null; the outcome is that of the whole sequence.
TryMatchOutcome program_member_ends(const Program& p, Text t, Pos pos, Pos* ends);

// One program tried at many positions of one text by a scan, each try at the
// depth and on the stack of the scan itself: what does not depend on the
// position (whether the root may run without depth entries) is decided once,
// and the calls are accounted once, at the end.
class ProgramScan {
  public:
    ProgramScan(const Program& p, Text t) noexcept;
    ~ProgramScan();
    ProgramScan(const ProgramScan&) = delete;
    ProgramScan& operator=(const ProgramScan&) = delete;
    TryMatchOutcome operator()(Text t, Pos pos);

  private:
    const Program& program_;
    Text text_;
    bool small_ = false;
    uint64_t calls_ = 0;
};

// Frees a program (the record's destructor calls it).
void release_program(const Program* p) noexcept;

// The number of nodes of a program (for tests).
size_t program_size(const Program& p) noexcept;

// While one exists on a thread, combinators run their own algorithms there,
// so that a test can compare them with their programs.
class ProgramsOff {
  public:
    ProgramsOff() noexcept;
    ~ProgramsOff();
    ProgramsOff(const ProgramsOff&) = delete;
    ProgramsOff& operator=(const ProgramsOff&) = delete;

  private:
    bool saved_;
};

}  // namespace qgx
