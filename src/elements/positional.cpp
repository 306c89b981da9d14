#include "elements/positional.hpp"

#include "elements/run_memory.hpp"
#include "messages.hpp"

namespace qgx {

namespace {
// The owner of the remembered distances to the next newline: they are the
// same whichever record asks.
constexpr char kNewlineRuns = 0;
}  // namespace

// A line is read as a run of bytes other than a newline, so that a long one
// read from many starts (rest_of_line tried across it) is read once; lines
// are longer than words, and memchr reads them fast, so its prefix is longer.
Pos find_newline(Text t, Pos from) {
    if (from >= t.len) return t.len;
    return run_end<4 * kRunPrefix>(&kNewlineRuns, kRunNewline, t, from, t.len, [](Text t, Pos i, Pos stop) {
        if (i >= stop) return i;
        const void* hit = std::memchr(t.data + i, '\n', stop - i);
        return hit ? static_cast<Pos>(static_cast<const char*>(hit) - t.data) : stop;
    });
}

ParseOutcome no_match_parse_at(const NoMatchElement&, Text, Pos pos) {
    return ParseOutcome::fail_fixed(msg::kNoMatchNever, pos);
}

ParseOutcome line_start_parse_at(const LineStartElement&, Text t, Pos pos) {
    if (line_start_test(t, pos)) return ParseOutcome::success(pos);
    return ParseOutcome::fail_fixed(msg::kExpectedLineStart, pos);
}

ParseOutcome line_end_parse_at(const LineEndElement& r, Text t, Pos pos) {
    TryMatchOutcome m = line_end_try_match_at(r, t, pos);
    if (!m.matched) return ParseOutcome::fail_fixed(msg::kExpectedLineEnd, pos);
    return ParseOutcome::success(m.end, TokenList(SharedText::view("\n", 1)));
}

ParseOutcome string_start_parse_at(const StringStartElement&, Text, Pos pos) {
    if (pos == 0) return ParseOutcome::success(0);
    return ParseOutcome::fail_fixed(msg::kExpectedStringStart, pos);
}

ParseOutcome string_end_parse_at(const StringEndElement&, Text t, Pos pos) {
    if (pos >= t.len) return ParseOutcome::success(pos);
    return ParseOutcome::fail_fixed(msg::kExpectedStringEnd, pos);
}

// A token that would begin inside a character (a composite handing over such
// a position) starts at the next character boundary instead, so that no token
// holds a cut character; the match end is unchanged.
ParseOutcome rest_of_line_parse_at(const RestOfLineElement& r, Text t, Pos pos) {
    if (pos > t.len) return ParseOutcome::fail_stored(r.message, pos);
    Pos end = find_newline(t, pos);
    Pos start = pos;
    while (start < end && is_continuation(t.at(start))) ++start;
    return ParseOutcome::success(end, TokenList(SharedText::view(t.data + start, end - start)));
}

QGX_KIND_VTABLE(empty, EmptyElement)
QGX_KIND_VTABLE(no_match, NoMatchElement)
QGX_KIND_VTABLE(line_start, LineStartElement)
QGX_KIND_VTABLE(line_end, LineEndElement)
QGX_KIND_VTABLE(string_start, StringStartElement)
QGX_KIND_VTABLE(string_end, StringEndElement)
QGX_KIND_VTABLE(rest_of_line, RestOfLineElement)

}  // namespace qgx
