// Line, position and constant kinds: Empty, NoMatch, LineStart, LineEnd,
// StringStart, StringEnd, rest_of_line. Only 0x0A ends a line.
#pragma once

#include "elements/element.hpp"

namespace qgx {

// The records that hold nothing but their kind.
template <Kind K>
struct FieldlessElement : ElementHeader {
    // The kind each alias below stands for, so the six fieldless records differ only in this
    // constant.
    static constexpr Kind kKind = K;
};
using EmptyElement = FieldlessElement<Kind::Empty>;
using NoMatchElement = FieldlessElement<Kind::NoMatch>;
using LineStartElement = FieldlessElement<Kind::LineStart>;
using LineEndElement = FieldlessElement<Kind::LineEnd>;
using StringStartElement = FieldlessElement<Kind::StringStart>;
using StringEndElement = FieldlessElement<Kind::StringEnd>;
// The one kind here with a field: its parse fails only at a position past the text's end, and the
// failure then reports this message.
struct RestOfLineElement : ElementHeader {
    static constexpr Kind kKind = Kind::RestOfLine;
    SharedText message;  // "Expected rest of line", shared into every failure
};

// The offset of the first 0x0A at or after `from`, or t.len.
Pos find_newline(Text t, Pos from);

// Empty matches everywhere with zero width and gives no token.
inline ParseOutcome empty_parse_at(const EmptyElement&, Text, Pos pos) { return ParseOutcome::success(pos); }
inline TryMatchOutcome empty_try_match_at(const EmptyElement&, Text, Pos pos) { return TryMatchOutcome::yes(pos); }
inline constexpr auto empty_parse_from_start = &parse_at_zero<empty_parse_at, EmptyElement>;

ParseOutcome no_match_parse_at(const NoMatchElement&, Text, Pos pos);
// NoMatch never matches; its parse fails with a fixed message at `pos`.
inline TryMatchOutcome no_match_try_match_at(const NoMatchElement&, Text, Pos) { return TryMatchOutcome::no(); }
inline constexpr auto no_match_parse_from_start = &parse_at_zero<no_match_parse_at, NoMatchElement>;

// Position 0 is tested first, so `pos - 1` is taken only where pos is at least 1; the bound check
// makes a position two or more past the end fail. In "a\nb", pos 2 passes (t.at(1) is the
// newline).
inline bool line_start_test(Text t, Pos pos) { return pos == 0 || (pos - 1 < t.len && t.at(pos - 1) == '\n'); }
ParseOutcome line_start_parse_at(const LineStartElement&, Text t, Pos pos);
inline TryMatchOutcome line_start_try_match_at(const LineStartElement&, Text t, Pos pos) {
    return line_start_test(t, pos) ? TryMatchOutcome::yes(pos) : TryMatchOutcome::no();
}
inline constexpr auto line_start_parse_from_start = &parse_at_zero<line_start_parse_at, LineStartElement>;

// At or past the end it matches with zero width; else only a newline matches, and it is consumed.
// In "a\nb", pos 1 ends at 2 and pos 3 ends at 3; the parse gives a "\n" token in both cases.
inline TryMatchOutcome line_end_try_match_at(const LineEndElement&, Text t, Pos pos) {
    if (pos >= t.len) return TryMatchOutcome::yes(pos);
    return t.at(pos) == '\n' ? TryMatchOutcome::yes(pos + 1) : TryMatchOutcome::no();
}
ParseOutcome line_end_parse_at(const LineEndElement&, Text t, Pos pos);
inline constexpr auto line_end_parse_from_start = &parse_at_zero<line_end_parse_at, LineEndElement>;

// Only position 0 matches, with zero width.
inline TryMatchOutcome string_start_try_match_at(const StringStartElement&, Text, Pos pos) {
    return pos == 0 ? TryMatchOutcome::yes(0) : TryMatchOutcome::no();
}
ParseOutcome string_start_parse_at(const StringStartElement&, Text t, Pos pos);
inline constexpr auto string_start_parse_from_start = &parse_at_zero<string_start_parse_at, StringStartElement>;

// Any position at or past the end matches, so a position beyond the text counts as its end.
inline TryMatchOutcome string_end_try_match_at(const StringEndElement&, Text t, Pos pos) {
    return pos >= t.len ? TryMatchOutcome::yes(pos) : TryMatchOutcome::no();
}
ParseOutcome string_end_parse_at(const StringEndElement&, Text t, Pos pos);
inline constexpr auto string_end_parse_from_start = &parse_at_zero<string_end_parse_at, StringEndElement>;

// The match ends before the newline, which is left for LineEnd. In "ab\ncd", pos 0 ends at 2. Pos
// equal to t.len matches empty.
inline TryMatchOutcome rest_of_line_try_match_at(const RestOfLineElement&, Text t, Pos pos) {
    if (pos > t.len) return TryMatchOutcome::no();
    return TryMatchOutcome::yes(find_newline(t, pos));
}
ParseOutcome rest_of_line_parse_at(const RestOfLineElement& r, Text t, Pos pos);
inline constexpr auto rest_of_line_parse_from_start = &parse_at_zero<rest_of_line_parse_at, RestOfLineElement>;

// The kinds' interface tables.
const ElementVTable* empty_vtable();
// Each is defined in positional.cpp by QGX_KIND_VTABLE.
const ElementVTable* no_match_vtable();
const ElementVTable* line_start_vtable();
const ElementVTable* line_end_vtable();
const ElementVTable* string_start_vtable();
const ElementVTable* string_end_vtable();
const ElementVTable* rest_of_line_vtable();

}  // namespace qgx
