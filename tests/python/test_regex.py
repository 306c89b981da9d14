import re
import sys

import pytest

import quillgramx as q
from leakcheck import assert_no_leaks


def iteration(pattern, text):
    """The match iteration the Regex class keeps, written over Python's re:
    after an empty match the next search begins one character later, and an
    empty match that ends where the previous match ended is not reported."""
    p = re.compile(pattern)
    out, pos, last = [], 0, None
    while pos <= len(text):
        m = p.search(text, pos)
        if not m:
            break
        if m.start() == m.end():
            pos = m.end() + 1
            if m.end() == last:
                continue
        else:
            pos = m.end()
        last = m.end()
        out.append(m)
    return out


def expected_transform(pattern, text, replacement):
    parts, mark = [], 0
    for m in iteration(pattern, text):
        parts += [text[mark : m.start()], replacement]
        mark = m.end()
    return "".join(parts) + text[mark:]


# ---------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((), {}, "Regex.__new__() missing 1 required positional argument: 'pattern'"),
        (("a", "b"), {}, "Regex.__new__() takes 1 positional arguments but 2 were given"),
        (("a",), {"pattern": "b"}, "Regex.__new__() got multiple values for argument 'pattern'"),
        ((), {"p": "a"}, "Regex.__new__() got an unexpected keyword argument 'p'"),
        ((1,), {}, "argument 'pattern': 'int' object cannot be converted to 'PyString'"),
        ((re.compile("a"),), {}, "argument 'pattern': 'Pattern' object cannot be converted to 'PyString'"),
    ],
)
def test_constructor_argument_errors(args, kwargs, text):
    with pytest.raises(TypeError) as e:
        q.Regex(*args, **kwargs)
    assert str(e.value) == text


def parse_error(compiled, column, width, what):
    """The engine's text for a syntax error in the text it compiled."""
    return f"regex parse error:\n    {compiled}\n    {' ' * column}{'^' * width}\nerror: {what}"


NEST = "exceed the maximum number of nested parentheses/brackets (250)"


@pytest.mark.parametrize(
    "pattern, text",
    [
        ("[", parse_error("^(?:[)", 4, 1, "unclosed character class")),
        ("^[", parse_error("^[", 1, 1, "unclosed character class")),
        ("a)", parse_error("^(?:a))", 6, 1, "unopened group")),
        (r"(a)\1", parse_error(r"^(?:(a)\1)", 7, 2, "backreferences are not supported")),
        ("(?=a)", parse_error("^(?:(?=a))", 4, 3, "look-around, including look-ahead and look-behind, is not supported")),
        (r"\w[", parse_error(r"^(?:\w[)", 6, 1, "unclosed character class")),
        (r"a\C", parse_error(r"^(?:a\C)", 5, 2, "unrecognized escape sequence")),
        # A class as a range end is refused (Python takes the "-" as a member).
        (r"[\s-z]+", parse_error(r"^(?:[\s-z]+)", 5, 2, "invalid range boundary, must be a literal")),
        # Matching a lone byte could cut a character.
        (r"(?-u:\xFF)", parse_error(r"^(?:(?-u:\xFF))", 9, 4, "pattern can match invalid UTF-8")),
        # The anchored form of a pattern with "^" is the pattern itself.
        ("^" + "(" * 250 + ")" * 250, parse_error("^" + "(" * 250 + ")" * 250, 250, 2, NEST)),
        ("(" * 250 + ")" * 250, parse_error("^(?:" + "(" * 250 + ")" * 250 + ")", 252, 4, NEST)),
        # A pattern that closes the wrapping group is refused with the fault of its own text.
        ("[x])|(?:y", parse_error("[x])|(?:y", 3, 1, "unopened group")),
        ("a)|(b", parse_error("a)|(b", 1, 1, "unopened group")),
        (")(", parse_error(")(", 0, 1, "unopened group")),
    ],
)
def test_constructor_pattern_errors(pattern, text):
    with pytest.raises(ValueError) as e:
        q.Regex(pattern)
    assert str(e.value) == text


def test_nesting_limit_counts_the_text_compiled():
    # The engine counts every nested construct of the text compiled, the
    # wrapping group and the concatenation with "^" included: 248 groups
    # inside the wrapper are the most it takes.
    r = q.Regex("(" * 248 + "a" + ")" * 248)
    assert r.parse_string("ab") == ["a"]
    with pytest.raises(ValueError) as e:
        q.Regex("(" * 249 + "a" + ")" * 249)
    assert str(e.value).endswith(NEST)


def test_size_limit():
    with pytest.raises(ValueError) as e:
        q.Regex(".{1000}" * 200)
    with pytest.raises(ValueError) as e:
        q.Regex(r"\w{1000}\w{1000}\w{1000}")
    assert str(e.value) == "Compiled regex exceeds size limit of 10485760 bytes."
    assert str(e.value) == "Compiled regex exceeds size limit of 10485760 bytes."
    q.Regex(".{1000}" * 5)


def test_constructor_surrogate_is_raised_unchanged():
    with pytest.raises(UnicodeEncodeError):
        q.Regex("\ud800")


def test_class_and_method_docs():
    assert q.Regex.__text_signature__ == "(pattern)"
    docs = {
        "parse_string": "Fast-path pattern parse — returns the list directly, without allocating an intermediate text",
        "matches": "Zero-allocation match check",
        "search_string": "Search string — counts the matches first, then fills the list directly,\n"
        "sharing equal texts, with no intermediate vector",
        "search_string_count": "Count the pattern's matches with the pattern engine's match iteration",
        "transform_string": "Replace-all through the pattern engine: every match replaced, the replacement inserted literally",
        "parse_batch": "Cyclic detection + hash-based cache fallback + bulk INCREF",
        "parse_batch_count": "Count regex matches in batch — uniform + cycle + hash cache",
    }
    for name, desc in docs.items():
        assert getattr(q.Regex, name).__doc__ == desc


# ---------------------------------------------------------------------------
# The operations


def test_one_or_more():
    r = q.Regex("a+")
    assert r.parse_string("aab") == ["aa"]
    with pytest.raises(ValueError) as e:
        r.parse_string("baa")
    assert str(e.value) == "Expected regex match"
    assert r.matches("baa") is False
    assert r.matches("ab") is True
    assert r.search_string("baab aaa") == ["aa", "aaa"]
    assert r.search_string_count("baab aaa") == 2
    assert r.transform_string("baab", "X") == "bXb"


def test_empty_pattern():
    r = q.Regex("")
    assert r.search_string("ab") == ["", "", ""]
    assert r.search_string_count("ab") == 3
    assert r.transform_string("ab", "X") == "XaXbX"
    assert r.parse_string("xyz") == [""]
    assert r.search_string("") == [""]
    assert r.search_string("é日") == ["", "", ""]


def test_star_leaves_no_empty_match_after_a_match():
    r = q.Regex("a*")
    assert r.search_string("baa") == ["", "aa"]
    assert r.search_string_count("baa") == 2
    assert r.transform_string("baa", "X") == "XbX"


def test_leading_caret_with_a_later_alternative():
    r = q.Regex("^a|b")
    with pytest.raises(ValueError) as e:
        r.parse_string("xb")
    assert str(e.value) == "Expected regex match"
    assert r.matches("xb") is False
    assert r.parse_string("ba") == ["b"]
    assert r.search_string("abxb") == ["a", "b", "b"]


def test_replacement_is_literal():
    assert q.Regex("(a)").transform_string("xax", "$1") == "x$1x"
    assert q.Regex("a").transform_string("a", r"\1\g<0>") == r"\1\g<0>"
    assert q.Regex("z").transform_string("abc", "X") == "abc"


def test_parse_string_is_a_new_str_even_for_the_whole_text():
    s = "".join(["ab", "c"])
    r = q.Regex("[a-c]+").parse_string(s)
    assert r == ["abc"] and r[0] is not s


def test_equal_texts_share_one_str():
    r = q.Regex(r"\d+").search_string("12 3 12 3 12")
    assert r == ["12", "3", "12", "3", "12"]
    assert r[0] is r[2] is r[4] and r[1] is r[3]


AGREEING = [
    "a+", "", "a*", "a|b", "ab|a", "a?", "(ab)+", "[a-c]+", "[^ a]+", "x*y", "(?:a|ab)c",
    "a{2,3}", "a+?", "(a|)", "b*|a", "(?i)ab", ".", ".+", "a.c", "^a", "a$", r"\.", "[é日]+", "é*",
    "[abc]", "[a\\]b]", r"\s+", r"\s*",
]
TEXTS = [
    "", "a", "ab", "ba", "aab aab", "abcabc", "xaaay", "a.c abc", "AB ab",
    "ééa日b", "日本語", "a\nb", " a b\t", "]]a b\\", "aaa aa a",
]


# Word boundaries agree with Python's only where no letter outside ASCII stands beside one.
ASCII_BOUNDARY = [r"a\b", r"\bab\b", r"\Bb", r"\b", r"\B"]


@pytest.mark.parametrize("pattern", AGREEING + ASCII_BOUNDARY)
def test_scans_equal_python_re(pattern):
    r = q.Regex(pattern)
    for text in TEXTS:
        # (Python's \B also never matches the empty text.)
        if pattern in ASCII_BOUNDARY and (not text.isascii() or not text):
            continue
        ms = iteration(pattern, text)
        assert r.search_string(text) == [m.group() for m in ms], text
        assert r.search_string_count(text) == len(ms), text
        assert r.transform_string(text, "<>") == expected_transform(pattern, text, "<>"), text
        m = re.compile(pattern).match(text)
        assert r.matches(text) is (m is not None)
        if m:
            assert r.parse_string(text) == [m.group()]
        assert r.parse_batch([text]) == ([m.group()] if m else [])


# White_Space characters inside and outside Latin-1, Greek, Arabic-Indic and
# Devanagari digits, CJK, a letter number (U+2160): characters on which our
# classes and Python's agree.
UNICODE_TEXT = "x-\u00a0y\u2003z\u3000 -αβγδ ٣٤٥ १२ 日本語_x \u2028é\u0085q\t9\u2160\u200a!"

UNICODE_PATTERNS = [
    r"\d+", r"\D+", r"\w+", r"\W+", r"\s+", r"\S+", r"[\d]+", r"[\w]+", r"[\s]+", r"[^\d\s]+",
    r"[\W]+", r"[^\W]+", r"[^\W\d_]+", r"[a\W]+", r"[\S]+", r"[x\S]", r"\w\s\w", r"[\w-]+",
    r"[\s\-z]+", r"[\w\-!]+", r"[\W\-x]+", r"[\d\-9]+", r"[^\s\-x]+", r"\b\w+\b", r"\B\w", r"\w\b",
]


@pytest.mark.parametrize("pattern", UNICODE_PATTERNS)
def test_unicode_classes_equal_python_re(pattern):
    pattern, python_pattern = pattern if isinstance(pattern, tuple) else (pattern, pattern)
    r = q.Regex(pattern)
    pattern = python_pattern
    expected = [m.group() for m in iteration(pattern, UNICODE_TEXT)]
    assert r.search_string(UNICODE_TEXT) == expected
    for start in range(len(UNICODE_TEXT)):
        piece = UNICODE_TEXT[start:]
        m = re.compile(pattern).match(piece)
        assert r.parse_batch([piece]) == ([m.group()] if m else []), repr(piece)


@pytest.mark.parametrize("pattern", [r"\d", r"\w", r"\s", r"\W", r"[^\w\s]", r"[\D]", r"\S"])
def test_ascii_meaning_is_kept(pattern):
    r = q.Regex(pattern)
    ascii_text = "".join(map(chr, range(128)))
    # On ASCII text the classes are Python's ASCII classes (U+001C..U+001F are no White_Space).
    assert r.search_string(ascii_text) == re.findall(pattern, ascii_text, re.ASCII)


def test_classes_where_python_differs():
    # Marks are word characters here (Python's \w leaves them out), other
    # numbers such as '½' are not (Python's takes them); U+200C is one too.
    assert q.Regex(r"\w+").search_string("e\u0301t\u00bd a\u200cb") == ["e\u0301t", "a\u200cb"]
    assert q.Regex(r"[^\W]+").search_string("e\u0301t\u00bd") == ["e\u0301t"]
    # U+001C..U+001F are not White_Space (Python's \s takes them).
    assert q.Regex(r"\s").search_string_count("\x1c\x1d\x1e\x1f\x0b") == 1


@pytest.mark.parametrize(
    "pattern, text, expected",
    [
        (r"\b\w+\b", "café au lait", ["café", "au", "lait"]),
        (r"\bab\b", "ab éab abé", ["ab"]),
        (r"\b", "é", ["", ""]),
        # Only between the two characters, never inside one.
        (r"\B", "éé", [""]),
        (r"\B", "aé", [""]),
        # A search that begins right after a non-ASCII character still sees it.
        (r"\B\w", "éa", ["a"]),
        (r"\b.", "é a", ["é", " ", "a"]),
        (r"\w+\b", "ééé ééé", ["ééé", "ééé"]),
    ],
)
def test_word_boundaries_follow_unicode(pattern, text, expected):
    r = q.Regex(pattern)
    assert [m.group() for m in iteration(pattern, text)] == expected
    assert r.search_string(text) == expected
    assert r.search_string_count(text) == len(expected)


def test_dot_and_anchors():
    assert q.Regex(".").search_string("a\nb") == ["a", "b"]
    assert q.Regex("b$").search_string("ab\n") == []
    assert q.Regex("(?s).").search_string_count("a\nb") == 3
    assert q.Regex("(?m)^b").search_string("a\nb") == ["b"]


# ---------------------------------------------------------------------------
# The shortcuts give the engine's answers


@pytest.mark.parametrize(
    "shortcut, plain",
    [
        (r"\s+", r"(?:\s)+"),
        (r"\s*", r"(?:\s)*"),
        ("[abc]", "(?:[abc])"),
        ("[a\\]b]", "(?:[a\\]b])"),
        ("[a-c]", "(?:[a-c])"),
        ("[é]", "(?:[é])"),
        ("[\\d]", "(?:[\\d])"),
    ],
)
def test_classified_patterns_answer_as_the_plain_form(shortcut, plain):
    a, b = q.Regex(shortcut), q.Regex(plain)
    texts = ["", "abc", " \t\n x", "\x0b y", "\u00a0z\u3000", "é b", "a]b-c", "٣ 3", "c"]
    for t in texts:
        assert a.search_string(t) == b.search_string(t)
        assert a.search_string_count(t) == b.search_string_count(t)
        assert a.transform_string(t, "_") == b.transform_string(t, "_")
        assert a.matches(t) is b.matches(t)
    assert a.parse_batch(texts) == b.parse_batch(texts)
    assert a.parse_batch_count(texts) == b.parse_batch_count(texts)


# ---------------------------------------------------------------------------
# Batches


def test_parse_batch_hands_back_whole_inputs():
    items = ["ab", "xab", "ab"]
    r = q.Regex("ab").parse_batch(items)
    assert r == ["ab", "ab"]
    assert r[0] is items[0] and r[1] is items[2]
    assert q.Regex("ab").parse_batch_count(items) == 2
    longer = "abc"
    r = q.Regex("ab").parse_batch([longer])
    assert r == ["ab"] and r[0] is not longer
    assert q.Regex("x*").parse_batch(["", "y"]) == ["", ""]


@pytest.mark.parametrize(
    "inputs",
    [
        ["12a"] * 300,
        ["a"] * 300,
        ["1", "a", "22"] * 50,
        ["1", "a", "22"] * 50 + ["1"],
        [str(i) if i % 4 else "x%d" % i for i in range(600)],
    ],
)
def test_batches_equal_the_item_by_item_answer(inputs):
    r = q.Regex(r"\d+")
    p = re.compile(r"\d+")
    assert r.parse_batch(inputs) == [m.group() for m in map(p.match, inputs) if m]
    assert r.parse_batch_count(inputs) == sum(1 for s in inputs if p.match(s))


@pytest.mark.reuse
def test_parse_batch_reuses_repeated_objects():
    x = "".join(["12", "a"])
    r = q.Regex(r"\d+").parse_batch([x, "b"] * 100)
    assert len(r) == 100 and all(a is r[0] for a in r)


def test_batch_item_errors():
    r = q.Regex("a")
    with pytest.raises(TypeError):
        r.parse_batch(["a", 3])
    with pytest.raises(TypeError):
        r.parse_batch_count([b"a", "a"])
    with pytest.raises(UnicodeEncodeError):
        r.parse_batch_count(["a", "\udc80"])
    with pytest.raises(TypeError) as e:
        r.parse_batch_count("a")
    assert str(e.value) == "argument 'inputs': 'str' object cannot be converted to 'PyList'"


def test_reference_counts_stay_unchanged():
    r = q.Regex(r"\d+|x")
    text = "".join(["12 x 3 ", "12"]) * 20
    items = ["".join(["12"]), "".join(["a"]), "".join(["3", "4x"])] * 5
    rep = "".join(["<", ">"])
    before = [sys.getrefcount(o) for o in (text, r, rep)] + [sys.getrefcount(o) for o in items]
    for _ in range(2000):
        r.search_string(text)
        r.search_string_count(text)
        r.transform_string(text, rep)
        r.parse_batch(items)
        r.parse_batch_count(items)
        r.parse_string(text)
        r.matches(text)
        try:
            r.parse_string("zz")
        except ValueError:
            pass
    after = [sys.getrefcount(o) for o in (text, r, rep)] + [sys.getrefcount(o) for o in items]
    assert before == after


def test_composites_see_the_stored_message():
    with pytest.raises(ValueError) as e:
        q.Group(q.Regex("a+")).parse_string("b")
    assert str(e.value) == "ParseException at position 0: Expected match for /a+/"
    assert q.Group(q.Regex(r"\d+")).parse_batch(["12x", "x"]) == [["12"], []]
    assert (q.Literal("x") + q.Regex(r"\bfoo")).parse_string("xfoo") == ["x", "foo"]


_R = q.Regex(r"\d+|x")
_CLASS = q.Regex("[ab]")
_TEXT = "".join(["12 x 3 ", "4"]) * 30
_ITEMS = ["".join(["12"]), "".join(["a"]), "".join(["3", "4x"])] * 3


@pytest.mark.parametrize(
    "op, raises",
    [
        (lambda: _R.parse_string(_TEXT), None),
        (lambda: _R.parse_string("zz"), ValueError),
        (lambda: _R.matches(_TEXT), None),
        (lambda: _R.search_string(_TEXT), None),
        (lambda: _CLASS.search_string("abcab" * 20), None),
        (lambda: _R.search_string_count(_TEXT), None),
        (lambda: _R.transform_string(_TEXT, "-"), None),
        (lambda: _R.parse_batch(_ITEMS), None),
        (lambda: _R.parse_batch(_ITEMS + [None]), TypeError),
        (lambda: _R.parse_batch_count(_ITEMS * 40), None),
        (lambda: q.Regex(r"\w+"), None),
        (lambda: q.Regex("["), ValueError),
    ],
)
def test_no_leaks(op, raises):
    assert_no_leaks(op, _R, _TEXT, *_ITEMS, raises=raises)


# ---------------------------------------------------------------------------
# Generated patterns and texts against Python's re, where the two pattern
# languages agree: characters on which the Unicode classes agree, no empty
# loop body (where preference orders of engines differ), "\z" for re's "\Z".

from hypothesis import assume, given, settings, strategies as st  # noqa: E402

DIFF_ALPHABET = ["a", "b", "c", "é", "日", "1", "٣", " ", "_", "-", "\n"]
DIFF_ATOMS = ["a", "b", "é", "日", "1", "-", " ", ".", r"\d", r"\w", r"\s", r"\D", r"\W", r"\S",
              "[ab]", "[^a]", "[a-c]", "[é日]", r"[\d_]", r"[^\w]", r"[\s\-]"]
DIFF_ASSERTIONS = ["^", r"\b", r"\B", r"\A", r"\z"]
DIFF_QUANTIFIERS = ["*", "+", "?", "{1,2}", "{2}", "*?", "+?", "??", "{0,2}?"]


def _nonempty(children):
    """Expressions that never match empty."""
    return st.one_of(
        st.lists(children, min_size=1, max_size=3).map(lambda xs: "(?:" + "".join(xs) + ")"),
        st.tuples(children, children).map(lambda ab: "(?:%s|%s)" % ab),
    )


NONEMPTY = st.recursive(st.sampled_from(DIFF_ATOMS), _nonempty, max_leaves=4)
ITEM = st.one_of(
    NONEMPTY,
    st.tuples(NONEMPTY, st.sampled_from(DIFF_QUANTIFIERS)).map("".join),
    st.sampled_from(DIFF_ASSERTIONS),
)
SEQ = st.lists(ITEM, max_size=4).map("".join)
PATTERN = st.one_of(SEQ, st.tuples(SEQ, SEQ).map(lambda ab: "%s|%s" % ab))
TEXT = st.lists(st.sampled_from(DIFF_ALPHABET), max_size=12).map("".join)


def python_pattern(p):
    return p.replace(r"\z", r"\Z")


@settings(max_examples=400, deadline=None, derandomize=True, database=None)
@given(PATTERN, TEXT, TEXT)
def test_generated_patterns_agree_with_python_re(pattern, text, other):
    # re's \B never matches in an empty text; the engine's holds there.
    assume(not (r"\B" in pattern and "" in (text, other)))
    r = q.Regex(pattern)
    pp = python_pattern(pattern)
    found = iteration(pp, text)
    assert r.search_string(text) == [m.group() for m in found]
    assert r.search_string_count(text) == len(found)
    assert r.transform_string(text, "<>") == expected_transform(pp, text, "<>")
    m = re.compile(pp).match(text)
    assert r.matches(text) is (m is not None)
    if m:
        assert r.parse_string(text) == [m.group()]
    else:
        with pytest.raises(ValueError, match="^Expected regex match$"):
            r.parse_string(text)
    starts = [re.compile(pp).match(s) for s in (text, other, text)]
    assert r.parse_batch([text, other, text]) == [x.group() for x in starts if x]
    assert r.parse_batch_count([text, other, text]) == sum(1 for x in starts if x)


# Patterns where engines may prefer differently (empty loop bodies) still
# give one answer across the seven operations.
SELF_ATOMS = DIFF_ATOMS + ["", "(?:|c+)", "(?:|ca*)", "(?:a|)", "x?"]
SELF_PATTERN = st.lists(
    st.one_of(st.sampled_from(SELF_ATOMS), st.tuples(st.sampled_from([a for a in SELF_ATOMS if a]), st.sampled_from(DIFF_QUANTIFIERS)).map("".join),
              st.sampled_from(DIFF_ASSERTIONS)),
    max_size=4,
).map("".join)


@settings(max_examples=300, deadline=None, derandomize=True, database=None)
@given(SELF_PATTERN, st.lists(st.sampled_from(DIFF_ALPHABET + ["c", "x"]), max_size=10).map("".join))
def test_operations_agree_with_each_other(pattern, text):
    r = q.Regex(pattern)
    listed = r.search_string(text)
    assert r.search_string_count(text) == len(listed)
    marked = r.transform_string(text, "\x01")
    assert marked.count("\x01") == len(listed)
    # The first match of the iteration begins at 0 exactly when the pattern
    # matches at the start, and it is the same text.
    at_start = r.matches(text)
    assert at_start is marked.startswith("\x01")
    assert r.parse_batch_count([text]) == int(at_start)
    if at_start:
        assert r.parse_string(text) == listed[:1]
        assert r.parse_batch([text]) == listed[:1]
    else:
        assert r.parse_batch([text]) == []


@pytest.mark.parametrize(
    "pattern, text, parsed, listed",
    [
        ("b(?:|ca*)*", "bc", ["bc"], ["bc"]),
        ("x?(?:|c+)*", "cc", ["cc"], ["cc"]),
        ("x?(?:|c+)*", "cxc", ["c"], ["c", "xc"]),
    ],
)
def test_empty_loop_bodies_are_one_answer(pattern, text, parsed, listed):
    r = q.Regex(pattern)
    assert r.parse_string(text) == parsed
    assert r.search_string(text) == listed


# ---------------------------------------------------------------------------
# Results that cannot be made raise instead of ending the process


def test_transform_too_large_to_make_raises_memory_error():
    import subprocess
    import textwrap

    # 10^6 matches, each replaced by 10^6 characters: a terabyte of text.
    code = textwrap.dedent(
        """
        import quillgramx as q
        try:
            q.Regex("a").transform_string("a" * 10**6, "b" * 10**6)
        except MemoryError:
            print("MemoryError")
        """
    )
    import os

    env = dict(os.environ)
    # Under the sanitizers an allocation that fails must come back empty, as it does from malloc.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "MemoryError"


def test_search_string_lists_every_match_of_a_long_iteration():
    # Once sized by a separate count; now one pass: the list is exactly the iteration.
    text = "x" + "ay" * 20000
    r = q.Regex("[xy]|a")
    listed = r.search_string(text)
    assert len(listed) == r.search_string_count(text) == 40001
    assert listed[0] == "x" and listed[1] is listed[3]


# Single-character atoms and then a greedy run are read byte by byte while
# the text is ASCII, and where a character above U+007F stands, by whether
# its atom takes all such characters, none or only some (then the engine
# decides); the matches must be the engine's wherever that falls.
RUN_PATTERNS = [
    r"\d+", r"\w+", r"[^,\n]+", r"[a-c]+", r"(?:\s)+", "é+", r"[^\W]+", r"(\S)+", r"[\d_]+", "a+",
    r"#[^\n]*", r"#.*", r"[a-h][0-9]+", r"ab{2}.", r"(?i)k", r"x[^,\n]+", "é[a-z]*", r"[^a]b*", r"(a)(\d*)",
    r"\w\d", "日本", r"[^#]#+",
]
RUN_TEXTS = [
    "", "12 ab,c\n", "12٣4 x", "abé,cd", "ééa", "a,b\u00a0c d", "x1é", "日本 12", "___aé", "a" * 40 + "é",
    "# a\n#\n x # é日\n#", "a1 b22 h9x i0 hé", "abbbé abb\nab", "kK\u212a k", "x,xé,,x\nxy", "éab é日b a٣1",
]


@pytest.mark.parametrize("pattern", RUN_PATTERNS)
def test_class_runs_equal_python_re(pattern):
    r = q.Regex(pattern)
    for text in RUN_TEXTS:
        found = iteration(pattern, text)
        assert r.search_string(text) == [m.group() for m in found], text
        assert r.search_string_count(text) == len(found), text
        assert r.transform_string(text, "<>") == expected_transform(pattern, text, "<>"), text
        starts = [re.match(pattern, text[i:]) for i in range(len(text) + 1)]
        pieces = [text[i:] for i in range(len(text) + 1)]
        assert r.parse_batch(pieces) == [m.group() for m in starts if m], text
        assert r.parse_batch_count(pieces) == sum(1 for m in starts if m), text
        # Inside composites the run is read by the same rule (a lone run
        # never has a match right after its match).
        if pattern in RUN_PATTERNS[:10]:
            assert q.OneOrMore(r).search_string(text) == [m.group() for m in found], text
        assert q.OneOrMore(r).search_string_count(text) == len(q.OneOrMore(r).search_string(text)), text
        assert q.Group(r).parse_batch(pieces) == [[m.group()] if m else [] for m in starts], text


def test_lazy_or_bounded_runs_are_not_runs():
    assert q.Regex(r"\d+?").search_string("123") == ["1", "2", "3"]
    assert q.Regex(r"(?U)\d+").search_string("123") == ["1", "2", "3"]
    assert q.Regex(r"\d{2}").search_string("12345") == ["12", "34"]


# ---------------------------------------------------------------------------
# Work that once grew with the whole text at each match, and construction on
# a small thread stack. Each runs in a fresh interpreter: growth is timed at n
# and 4n (best of three), with a bound far above linear (4) and below the
# quadratic growth these inputs had (about 13 and 16).

import os  # noqa: E402
import subprocess  # noqa: E402
import textwrap  # noqa: E402


def run_isolated(code, timeout=300):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                       timeout=timeout, env=env)
    return r


# Best of seven: the suite runs many processes at once, and a single slow
# repeat on a loaded machine must not read as growth.
GROWTH = """
    import time
    import quillgramx as q
    def best(f):
        out = 1e9
        for _ in range(7):
            t = time.perf_counter(); f(); out = min(out, time.perf_counter() - t)
        return out
    {setup}
    small, large = make({n}), make(4 * {n})
    print(best(large) / best(small))
"""


@pytest.mark.parametrize(
    "setup, n",
    [
        # A Unicode word boundary over text with characters above U+007F: the
        # engine's DFA gave up at each of them to an NFA handed the whole text.
        ("r = q.Regex(r'\\b\\w')\n    t = lambda k: 'é a ' * k\n"
         "    make = lambda k: (lambda s=t(k): r.search_string(s))\n"
         "    assert r.search_string(t(3)) == ['é', 'a'] * 3", 20000),
        # A pattern that begins with "^" and has a later top-level alternative,
        # tried at every position of a scan: it searched the rest of the text.
        ("g = q.Regex('^x|y') + q.Literal('z')\n"
         "    make = lambda k: (lambda s='a' * k: g.search_string(s))\n"
         "    assert g.search_string('ayzxz') == ['y', 'z', 'x', 'z']", 20000),
    ],
    ids=["word-boundary-wide-text", "caret-alternation-in-a-scan"],
)
def test_work_per_match_does_not_grow_with_the_text(setup, n):
    # Up to three rounds, one linear round passes: a load that comes and goes
    # can slow one size alone, while growth stays above the bound every time.
    ratios = []
    for _ in range(3):
        r = run_isolated(GROWTH.format(setup=setup, n=n))
        assert r.returncode == 0, r.stderr[-3000:]
        ratios.append(float(r.stdout))
        if ratios[-1] < 9:
            break
    assert ratios[-1] < 9, ratios


@pytest.mark.parametrize(
    "pattern, texts",
    [
        ("^x|y", ["x", "y", "ay", "xy", "", "yx"]),
        ("^a|b", ["ab", "xb", "b", "ba"]),
        ("^(?:a|b)c|d$", ["ac", "d", "dd", "bcd", "c"]),
        ("^" + "(" * 248 + "a" + ")" * 248, ["a", "b"]),
    ],
)
def test_caret_pattern_matches_only_at_the_position(pattern, texts):
    # The pattern as the engine reads it: its first match from the position,
    # counted where it begins there.
    r, plain = q.Regex(pattern), re.compile(pattern.replace("$", r"\Z"))
    for text in texts:
        for i in range(len(text) + 1):
            m = plain.search(text[i:])
            want = [m.group()] if m and m.start() == 0 else []
            assert r.parse_batch([text[i:]]) == want, (text, i)
            assert q.Group(r).parse_batch([text[i:]]) == [want], (text, i)


def test_construction_on_a_small_thread_stack():
    # 240 nested groups need more stack than a 64 KiB thread has left: the
    # constructor refuses them instead of overflowing; shallow ones still build.
    r = run_isolated("""
        import threading
        import quillgramx as q
        threading.stack_size(65536)
        out = []
        def build():
            for depth in (240, 248, 3):
                try:
                    q.Regex("(" * depth + "a" + ")" * depth)
                    out.append("built")
                except ValueError as e:
                    out.append(str(e))
        t = threading.Thread(target=build)
        t.start()
        t.join()
        print(out)
    """)
    assert r.returncode == 0, r.stderr[-3000:]
    stack = "recursion limit exceeded (the thread's stack ran short)"
    assert r.stdout.strip() == repr([stack, stack, "built"])
    # On the main thread's stack the deepest nesting builds as before.
    assert q.Regex("(" * 248 + "a" + ")" * 248).parse_string("a") == ["a"]


# Patterns that the anchored matcher serves, against the engine's own search
# (the iteration's first match, where it begins at the start).
MATCHER_PATTERNS = [
    r"[^:\n]*", r'"(?:[^"]|"")*"|[^,\n"]*', r"[^=\n]+", r"[^\n]*", r"[^ \n]+",
    r"(?:DEBUG|INFO|WARN|ERROR|FATAL)\b", r"\n\n", r"(?m)^a|b$", r"\bfoo\b|\Bo", r"(?:a|ab)(?:c|bcd)",
    r"a*?b", r"(a|)*x", r"\w+\b", r"(?-u:\b)\w", r"x?(?:|c+)*",
]
MATCHER_TEXTS = ["", "k:v\n", 'x,"a,""b",\n', "INFO x", "WARNING", "ERROR", "a\n\nb", "é foo", "fooé",
                 "abcd", "ab", "caf\u00e9 au", "x" * 40 + "é", "\u00e9\u00e9a", "aaab", "cc"]


@pytest.mark.parametrize("pattern", MATCHER_PATTERNS)
def test_anchored_matching_is_the_engines_first_match(pattern):
    r = q.Regex(pattern)
    for text in MATCHER_TEXTS:
        pieces = [text[i:] for i in range(len(text) + 1)]
        want = []
        for p in pieces:
            marked = r.transform_string(p, "\x01")
            listed = r.search_string(p)
            want.append(listed[0] if marked.startswith("\x01") and listed else None)
        assert r.parse_batch(pieces) == [w for w in want if w is not None], text
        assert r.parse_batch_count(pieces) == sum(w is not None for w in want), text
        assert [r.matches(p) for p in pieces] == [w is not None for w in want], text
        assert q.Group(r).parse_batch(pieces) == [[w] if w is not None else [] for w in want], text
