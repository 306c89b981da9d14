"""Scans that pass over positions by a literal every match holds further on
(and, for a choice, by each alternative's own literal) give what the scan
that tries every position gives: the same spans, counts and replaced text."""

import pytest

import quillgramx as q

_LOCAL = "abcdefghijklmnopqrstuvwxyz0123456789._-"
_DOMAIN = "abcdefghijklmnopqrstuvwxyz0123456789-"


def _mail():
    return q.Combine(q.Word(_LOCAL) + q.Literal("@") + q.Word(_DOMAIN)
                     + q.OneOrMore(q.Combine(q.Literal(".") + q.Word(_DOMAIN))))


GRAMMARS = {
    "word @ grammar": _mail,
    "mail regex": lambda: q.Regex(r"[a-z0-9._-]+@[a-z0-9-]+(?:\.[a-z0-9-]+)+"),
    "choice of regexes": lambda: q.Regex(r"https?://[a-z./]+") | q.Regex(r"[a-z0-9._-]+@[a-z0-9-]+(?:\.[a-z]+)+"),
    "choice of grammars": lambda: q.Combine(q.Literal("http") + q.Literal("://") + q.Word("abc./")) | _mail(),
    "line with a literal, choice": lambda: q.Regex(r"[^\n]*ERR[^\n]*") | q.Regex(r"[^\n]*FAT[^\n]*"),
    "digits then literal": lambda: q.Combine(q.Word("0123456789") + q.Literal(" ERR") + q.Regex(r"[^\n]*")),
    "overlapping literal": lambda: q.Optional(q.Word("a")) + q.Literal("aab"),
    "word boundaries, choice": lambda: q.Regex(r"\bword\b") | q.Regex(r"\bterm\b"),
    "zero-width alternative": lambda: q.Regex(r"[a-c]+@x") | q.Empty(),
}

_PIECES = ["bob@ex.org", "a.b@c.co.uk", "user@", "@x.y", "x@y", "http://a.b/c", "http:", "1 ERR x", "12 FATAL",
           "ERR", "aab", "aaaab", "aaab", "word", "words", "xword", "term.", "\u00e9word", "word\u00e9", "caf\u00e9@x.fr",
           "\u00e9\u00e9@\u00e9", "a@x", "abc@x", "\n", "\n\n", " ", ". ", "q"]


def _texts():
    import random
    rnd = random.Random(5)
    out = []
    for n in (3, 40, 200):
        for _ in range(4):
            out.append("".join(rnd.choice(_PIECES) + rnd.choice(("", " ", "\n", "x")) for _ in range(n)))
    return out


def _plain_scan(e, text):
    """search_string and search_string_count by trying every position."""
    whole = q.Combine(e)
    spans, count, p = [], 0, 0
    while p < len(text):
        rest = text[p:]
        if e.matches(rest):
            got = whole.parse_batch([rest])[0]
            m = got[0] if got else ""
            # The counting scan steps a byte at a time: Empty matches inside
            # a character too.
            count += 1 if m else len(text[p].encode())
            if m:
                spans.append(m)
                p += len(m)
                continue
        p += 1
    return spans, count


@pytest.mark.parametrize("name", sorted(GRAMMARS))
def test_scans_equal_the_plain_scan(name):
    e = GRAMMARS[name]()
    for text in _texts():
        spans, count = _plain_scan(e, text)
        assert e.search_string(text) == spans, text
        assert e.search_string_count(text) == count, text
        assert e.transform_string(text, "#") == _replaced(text, spans, e)


def _replaced(text, spans, e):
    # The replaced text from the spans the plain scan found, in order.
    out, p = [], 0
    whole = q.Combine(e)
    for m in spans:
        i = p
        while True:
            i = text.index(m, i)
            got = whole.parse_batch([text[i:]])[0] if e.matches(text[i:]) else []
            if got and got[0] == m and not _match_before(e, text, p, i):
                break
            i += 1
        out.append(text[p:i] + "#")
        p = i + len(m)
    return "".join(out) + text[p:]


def _match_before(e, text, lo, hi):
    whole = q.Combine(e)
    for j in range(lo, hi):
        if e.matches(text[j:]):
            got = whole.parse_batch([text[j:]])[0]
            if got and got[0]:
                return True
    return False


# One pattern: the Regex class lists every match of its pattern's iteration
# over the whole text (the text before a position seen by its word
# boundaries), and its scans pass over what a literal, the pattern's first
# bytes or each top-level alternative excludes. Python's re iterates these
# patterns alike (none matches an empty text) and reads \b and \w by Unicode
# as the engine does for the characters used here.
ONE_PATTERN = [
    r"https?://[a-z./]+|[a-z0-9._-]+@[a-z0-9-]+(?:\.[a-z0-9-]+)+",
    r"\bword\b",
    r"\b(?:word|term)\b",
    r"\bword",
    r"word\b",
    r"\Bord\b",
    r"\b\w+@\w+\b",
    r"(?:DEBUG|INFO|WARN|ERROR|FATAL)\b",
    r"[^\n]+(?:\n[^\n]+)*",
    r"[^\n]*ERR[^\n]*",
    r"[0-9]{4}-[0-9]{2}-[0-9]{2}",
    r"(?:foo|bar)[0-9]+",
    r"wor|word",
    r"(?:ab|a)c",
    r"a+b",
    r"\b\u00e9\w*",
    r"\w+\u00e9\b",
]

_WIDE_PIECES = ["\u00e9", "\u00e9word", "word\u00e9", "\u65e5", "\u65e5word", "\U0001f600", "\U0001f600word",
                "\u00a0word\u00a0", "caf\u00e9", "\u00e9t\u00e9", "foo12", "bar", "bar7 ", "2024-01-02", "2024-1",
                "DEBUG ", "INFOx", "ERROR", "wordword", "abc", "aac", "aab", "ac", "\n\n", "\n", "x\ny"]


def _one_pattern_texts():
    import random
    rnd = random.Random(8)
    pieces = _PIECES + _WIDE_PIECES
    out = ["", "word", "word word", " word", "\u00e9word word\u00e9 word", "\n\nab\ncd\n\n\nef\n"]
    for n in (2, 30, 400, 6000):
        for _ in range(3):
            out.append("".join(rnd.choice(pieces) + rnd.choice(("", " ", "\n", ", ")) for _ in range(n)))
    return out


@pytest.mark.parametrize("pattern", ONE_PATTERN)
def test_one_pattern_scans_equal_python_re(pattern):
    import re
    e = q.Regex(pattern)
    for text in _one_pattern_texts():
        want = [m.group(0) for m in re.finditer(pattern, text)]
        assert e.search_string(text) == want, (pattern, text[:200])
        assert e.search_string_count(text) == len(want)
        assert e.transform_string(text, "#") == re.sub(pattern, "#", text)


@pytest.mark.parametrize("pattern,text,expected", [
    # Word boundaries beside letters above U+007F: an accented or CJK letter
    # is a word character, an emoji or a no-break space is not.
    (r"\bword\b", "\u00e9word word\u00e9 word", ["word"]),
    (r"\bword\b", "\U0001f600word\u00a0word\u65e5 \u65e5 word", ["word", "word"]),
    (r"\b(?:word|term)\b", "term\u00e9 \u00e9term word", ["word"]),
    # Matches at the start and at the end of the text, and one right after another.
    (r"\bword\b", "word", ["word"]),
    (r"[^\n]+(?:\n[^\n]+)*", "a\nb\n\nc", ["a\nb", "c"]),
    (r"(?:foo|bar)[0-9]+", "foo1bar2foo", ["foo1", "bar2"]),
    # The first alternative that matches at the leftmost start, not the longest.
    (r"wor|word", "words", ["wor"]),
    (r"https?://[a-z./]+|[a-z]+@[a-z]+", "http://a@b x@y", ["http://a", "x@y"]),
    # A literal occurrence that overlaps the one before it.
    (r"[^\n]*aab[^\n]*", "aaab\naab", ["aaab", "aab"]),
])
def test_one_pattern_scan_cases(pattern, text, expected):
    e = q.Regex(pattern)
    assert e.search_string(text) == expected
    assert e.search_string_count(text) == len(expected)
