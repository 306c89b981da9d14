// The constant, line and string-boundary classes: Empty, NoMatch, LineStart,
// LineEnd, StringStart, StringEnd and rest_of_line. Where the outcome is fixed
// by the text alone, the operation computes it in closed form; each shortcut
// equals the general form over the kind.
#include "elements/positional.hpp"
#include "lib/engines.hpp"
#include "python/class_frame.hpp"

namespace qgx {

namespace {

// The newlines of a text; also LineEnd's match count, since its scan never
// tries the end of the text.
uint64_t count_newlines(Text t) {
    uint64_t n = 0;
    const char* p = t.data;
    const char* end = t.data + t.len;
    while (p < end) {
        const void* hit = std::memchr(p, '\n', static_cast<size_t>(end - p));
        if (!hit) break;
        ++n;
        p = static_cast<const char*>(hit) + 1;
    }
    return n;
}

// The kinds' tests at position 0, in closed form.
bool always(Text) { return true; }
bool never(Text) { return false; }
bool at_line_end(Text t) { return t.len == 0 || t.at(0) == '\n'; }
bool at_text_end(Text t) { return t.len == 0; }

// The kinds' match counts over a text, in closed form.
// Empty: one zero-width match at every byte position.
uint64_t count_positions(Text t) { return t.len; }
// NoMatch; and StringEnd, whose scan tries positions below the length only,
// where the kind never matches.
uint64_t count_none(Text) { return 0; }
// LineStart: position 0 and every position after a newline that is not the last byte.
uint64_t count_line_starts(Text t) { return t.len == 0 ? 0 : 1 + count_newlines(Text(t.data, t.len - 1)); }
uint64_t count_text_start(Text t) { return t.len > 0 ? 1 : 0; }
// rest_of_line: the counting scan with the line search inlined; it visits
// only 0, newlines and the positions after them, all character boundaries.
uint64_t count_lines(Text t) {
    uint64_t count = 0;
    Pos p = 0;
    while (p < t.len) {
        Pos end = find_newline(t, p);
        ++count;
        p = end > p + 1 ? end : p + 1;
    }
    return count;
}

}  // namespace

// Each closed form below equals the general form over the kind; the
// plain-paths build runs the general form instead, so that the suite checks
// both against the same expectations.

// What the fieldless classes share: the general forms over the kind (its
// parse_from_start being its parse_at at 0), a constructor without
// parameters named after `Self`, and matches and parse_batch_count in closed
// form from `AtStart`, the kind's test at position 0 (null: the general
// forms), and search_string_count from `Count`. With `NothingListed`,
// search_string and transform_string are closed too: every match has zero
// width, so nothing is listed or replaced.
template <class Self, class R, auto ParseAt, auto TryMatchAt, bool (*AtStart)(Text), uint64_t (*Count)(Text),
          bool NothingListed = false>
struct FieldlessClass : GeneralForms<R, ParseAt, TryMatchAt, parse_at_zero<ParseAt, R>> {
    using Base = GeneralForms<R, ParseAt, TryMatchAt, parse_at_zero<ParseAt, R>>;
    using Object = ElementObject;
    static constexpr const char* kSignature = "()";
    static constexpr ArgumentDescriptor kNew{Self::kName, "__new__", {}, 0, 0};
    static PyObject* construct(PyTypeObject* type, PyObject**) { return wrap_record(type, Rc<R>::make()); }

    static PyObject* matches(Object* o, Text s) {
        if constexpr (kPlainPaths || AtStart == nullptr)
            return Base::matches(o, s);
        else
            return bool_result(AtStart(s));
    }
    // The test at 0 done on each text in place, under the reuse rules of count_batch.
    static PyObject* parse_batch_count(Object* o, PyObject* inputs) {
        if constexpr (kPlainPaths || AtStart == nullptr)
            return Base::parse_batch_count(o, inputs);
        else
            return count_or_error(count_batch<false>(inputs, [](Text t) { return AtStart(t); }));
    }
    static PyObject* search_string_count(Object* o, Text s) {
        if constexpr (kPlainPaths)
            return Base::search_string_count(o, s);
        else
            return count_result(Count(s));
    }
    static PyObject* search_string(Object* o, Text s) {
        if constexpr (kPlainPaths || !NothingListed)
            return Base::search_string(o, s);
        else
            return new_list(0);
    }
    static PyObject* transform_string(Object* o, Text s, Text r) {
        if constexpr (kPlainPaths || !NothingListed)
            return Base::transform_string(o, s, r);
        else
            return new_str(s.data, s.len);
    }
};

struct EmptyClass
    : FieldlessClass<EmptyClass, EmptyElement, empty_parse_at, empty_try_match_at, always, count_positions, true> {
    static constexpr char kName[] = "Empty";
    static constexpr ClassId kId = ClassId::Empty;
};

struct NoMatchClass
    : FieldlessClass<NoMatchClass, NoMatchElement, no_match_parse_at, no_match_try_match_at, never, count_none, true> {
    static constexpr char kName[] = "NoMatch";
    static constexpr ClassId kId = ClassId::NoMatch;
};

struct LineStartClass : FieldlessClass<LineStartClass, LineStartElement, line_start_parse_at, line_start_try_match_at,
                                       always, count_line_starts> {
    static constexpr char kName[] = "LineStart";
    static constexpr ClassId kId = ClassId::LineStart;
};

struct LineEndClass : FieldlessClass<LineEndClass, LineEndElement, line_end_parse_at, line_end_try_match_at,
                                     at_line_end, count_newlines> {
    static constexpr char kName[] = "LineEnd";
    static constexpr ClassId kId = ClassId::LineEnd;
};

struct StringStartClass : FieldlessClass<StringStartClass, StringStartElement, string_start_parse_at,
                                         string_start_try_match_at, always, count_text_start> {
    static constexpr char kName[] = "StringStart";
    static constexpr ClassId kId = ClassId::StringStart;
};

struct StringEndClass : FieldlessClass<StringEndClass, StringEndElement, string_end_parse_at, string_end_try_match_at,
                                       at_text_end, count_none> {
    static constexpr char kName[] = "StringEnd";
    static constexpr ClassId kId = ClassId::StringEnd;
};

// The batch count stays the general form here; matches is closed on its own.
struct RestOfLineClass : FieldlessClass<RestOfLineClass, RestOfLineElement, rest_of_line_parse_at,
                                        rest_of_line_try_match_at, nullptr, count_lines> {
    static constexpr char kName[] = "rest_of_line";
    static constexpr ClassId kId = ClassId::RestOfLine;
    static PyObject* construct(PyTypeObject* type, PyObject**) {
        Rc<RestOfLineElement> rec = Rc<RestOfLineElement>::make();
        rec->message = SharedText::copy(msg::kExpectedRestOfLine);
        return wrap_record(type, std::move(rec));
    }

    static PyObject* matches(Object* o, Text s) {
        if constexpr (kPlainPaths) return Base::matches(o, s);
        return bool_result(true);
    }
    // The scan of search_string and transform_string with the line search
    // inlined: a match starts at 0 and after each newline and runs to the next
    // newline, and only the empty ones are dropped. All these positions are
    // character boundaries, so no span needs trimming.
    static std::vector<Span> line_spans(Text s) {
        std::vector<Span> spans;
        Pos p = 0;
        while (p < s.len) {
            Pos end = find_newline(s, p);
            if (end > p) spans.push_back(Span{p, end});
            p = end + 1;
        }
        return spans;
    }
    static PyObject* search_string(Object* o, Text s) {
        if constexpr (kPlainPaths) return Base::search_string(o, s);
        // Lines are mostly distinct: the map is sized for up to 8192 of them.
        return spans_to_list(s, line_spans(s), 8192);
    }
    static PyObject* transform_string(Object* o, Text s, Text r) {
        if constexpr (kPlainPaths) return Base::transform_string(o, s, r);
        return replace_spans(s, line_spans(s), r);
    }
};

}  // namespace qgx

QGX_REGISTER_CLASS(EmptyClass, kEmptyClass)
QGX_REGISTER_CLASS(NoMatchClass, kNoMatchClass)
QGX_REGISTER_CLASS(LineStartClass, kLineStartClass)
QGX_REGISTER_CLASS(LineEndClass, kLineEndClass)
QGX_REGISTER_CLASS(StringStartClass, kStringStartClass)
QGX_REGISTER_CLASS(StringEndClass, kStringEndClass)
QGX_REGISTER_CLASS(RestOfLineClass, kRestOfLineClass)
