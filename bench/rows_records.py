"""Record splitting, each job written the several ways users write it, timed
against the standard-library way (`str.split`, `str.partition`) that builds
the same lists; and a JSON-like document of about 1 MB through `Forward`,
timed against `json.loads` and, where Debian's python3-lupa and lua-lpeg are
installed, against an LPeg grammar for the same language run inside Lua.

The jobs: colon-separated fields (passwd-like lines, with and without empty
fields), comma-separated cells of which some are quoted (no quoted cell holds
a comma, so `str.split(",")` is the stdlib way), and key=value lines. Each is
written as `Group(F + ZeroOrMore(Suppress(sep) + F))`, as a fixed chain
`Group(F + sep + F + ...)`, as `Group(OneOrMore(F + Optional(Suppress(sep))))`
where that gives the same lists, and as a top-level sequence without `Group`,
with fields made of `Regex`, `Word`, `Optional(Word)` or, for the cells,
`QuotedString('"', unquote=False) | Word(...)` (one row: a single `Regex`).

What the baselines build follows what each shape gives back:
- a `Group` gives one token list per line, as `[l.split(sep) for l in lines]`
  does (an `Optional` field that is absent gives no token, so against empty
  fields it is compared with the split lists without their empty strings);
- a top-level sequence gives ONE flat list, over all matching lines, of the
  text each member matched: empty texts are left out and a `Suppress`
  member shows the separator it matched, so it is compared with the flat
  list of fields and separators, empty ones left out (`str.partition` for
  key=value, a split that keeps the separators for the fields).

Sizes: 10^5 lines in one call, and the same kind of lines in calls of 10 and
of 100 lines (10^4 lines per timing), where the cost of each call weighs.
Every way is checked at load against its baseline; all inputs are distinct
str objects, generated with fixed seeds.
"""

import json
import random

import quillgramx as q

try:
    import lupa
except ImportError:  # the LPeg row is left out
    lupa = None

_WORDS = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu".split()
_LARGE = 100_000
_SMALL_LINES = 10_000
_SMALL_SIZES = (10, 100)


def _agree(label, ours, baseline):
    a, b = ours(), baseline()
    if a != b:
        raise AssertionError(f"{label}: results differ")
    return (label, ours, baseline)


def _batches(lines, size):
    """`lines` cut into calls of `size`; the caller drops its own list, so each
    line is held by its batch alone, as lines read from a file are."""
    return [lines[i:i + size] for i in range(0, len(lines), size)]


def _chain(field, sep, n):
    e = field
    for _ in range(n - 1):
        e = e + sep + field
    return e


def _repeated(field, sep):
    return field + q.ZeroOrMore(sep + field)


def _looped(field, sep):
    return q.OneOrMore(field + q.Optional(sep))


# ---------------------------------------------------------------------------
# 1. Colon-separated fields, seven per line.

def _passwd_lines(n, seed, empties):
    rnd = random.Random(seed)
    passwords = ("x", "", "*") if empties else ("x", "*")
    gecos = ("", "Some Body", "daemon,,,") if empties else ("Some Body", "daemon,,,", "Ann")
    lines = []
    for i in range(n):
        # The last field is never empty: a trailing empty field ends the
        # OneOrMore way early (its body matches nothing there), and that way
        # is timed on these lines too.
        fields = [f"{rnd.choice(_WORDS)}{i}", rnd.choice(passwords), str(1000 + i), str(rnd.randint(0, 5000)),
                  rnd.choice(gecos), f"/home/u{i}" if rnd.random() < 0.9 else ("" if empties else "/"),
                  rnd.choice(("/bin/sh", "/usr/sbin/nologin", "/bin/false"))]
        lines.append(":".join(fields))
    return lines


def _split_flat(lines, sep):
    """The fields and separators of every line in one list, empty fields left
    out (what a top-level sequence gives). The separators are kept by
    splitting on a byte that no line holds."""
    marked = "\0" + sep + "\0"
    return [x for l in lines for x in l.replace(sep, marked).split("\0") if x]


def _fields_rows(out):
    colon = q.Suppress(q.Literal(":"))
    R = q.Regex(r"[^:\n]*")
    W = q.Word(q.printables().replace(":", "") + " ")
    OW = q.Optional(W)

    empties = _passwd_lines(_LARGE, 11, True)
    split = lambda: [l.split(":") for l in empties]
    split_nonempty = lambda: [[f for f in l.split(":") if f] for l in empties]
    for label, g, base, base_name in (
        ("Group(Regex + ZeroOrMore(':' + Regex))", q.Group(_repeated(R, colon)), split, "split"),
        ("Group(Regex + ':' + ... x7)", q.Group(_chain(R, colon, 7)), split, "split"),
        ("Group(OneOrMore(Regex + Optional(':')))", q.Group(_looped(R, colon)), split, "split"),
        ("Group(Optional(Word) + ZeroOrMore(':' + Optional(Word)))", q.Group(_repeated(OW, colon)),
         split_nonempty, "split, empties dropped"),
        ("Group(Optional(Word) + ':' + ... x7)", q.Group(_chain(OW, colon, 7)), split_nonempty,
         "split, empties dropped"),
    ):
        out.append(_agree(f"fields 10^5, empty ones: {label} vs {base_name}",
                          lambda g=g: g.parse_batch(empties), base))
    top = _chain(R, colon, 7)
    out.append(_agree("fields 10^5, empty ones: Regex + ':' + ... x7, no Group vs flat split",
                      lambda: top.parse_batch(empties), lambda: _split_flat(empties, ":")))

    full = _passwd_lines(_LARGE, 12, False)
    split_full = lambda: [l.split(":") for l in full]
    for label, g in (
        ("Group(Word + ZeroOrMore(':' + Word))", q.Group(_repeated(W, colon))),
        ("Group(Word + ':' + ... x7)", q.Group(_chain(W, colon, 7))),
        ("Group(OneOrMore(Word + Optional(':')))", q.Group(_looped(W, colon))),
        ("Group(Optional(Word) + ':' + ... x7)", q.Group(_chain(OW, colon, 7))),
        ("Group(Regex + ZeroOrMore(':' + Regex))", q.Group(_repeated(R, colon))),
    ):
        out.append(_agree(f"fields 10^5, none empty: {label} vs split",
                          lambda g=g: g.parse_batch(full), split_full))
    top = _chain(W, colon, 7)
    out.append(_agree("fields 10^5, none empty: Word + ':' + ... x7, no Group vs flat split",
                      lambda: top.parse_batch(full), lambda: _split_flat(full, ":")))

    grouped, top = q.Group(_repeated(R, colon)), _chain(R, colon, 7)
    for size in _SMALL_SIZES:
        batches = _batches(_passwd_lines(_SMALL_LINES, 13 + size, True), size)
        out.append(_agree(f"fields, {size} per call, empty ones: Group(Regex + ZeroOrMore(':' + Regex)) vs split",
                          lambda b=batches: [grouped.parse_batch(x) for x in b],
                          lambda b=batches: [[l.split(":") for l in x] for x in b]))
        out.append(_agree(f"fields, {size} per call, empty ones: Regex + ':' + ... x7, no Group vs flat split",
                          lambda b=batches: [top.parse_batch(x) for x in b],
                          lambda b=batches: [_split_flat(x, ":") for x in b]))


# ---------------------------------------------------------------------------
# 2. Comma-separated cells, some quoted (and no comma inside the quotes).

def _csv_lines(n, seed):
    rnd = random.Random(seed)
    lines = []
    for i in range(n):
        cells = [str(i), rnd.choice(_WORDS), f'"{rnd.choice(_WORDS)} {rnd.choice(_WORDS)}"',
                 f"{rnd.random() * 100:.2f}", f'"{rnd.choice(_WORDS)}"' if rnd.random() < 0.5 else "-",
                 rnd.choice(_WORDS)]
        lines.append(",".join(cells))
    return lines


def _csv_rows(out):
    comma = q.Suppress(q.Literal(","))
    # unquote=False keeps the quotes, as str.split does.
    cell = q.QuotedString('"', unquote=False) | q.Word(q.printables().replace(",", "").replace('"', "") + " ")
    cell_re = q.Regex(r'"[^"\n]*"|[^,"\n]+')
    lines = _csv_lines(_LARGE, 21)
    split = lambda: [l.split(",") for l in lines]
    for label, g in (
        ("Group(cell + ZeroOrMore(',' + cell))", q.Group(_repeated(cell, comma))),
        ("Group(cell + ',' + ... x6)", q.Group(_chain(cell, comma, 6))),
        ("Group(OneOrMore(cell + Optional(',')))", q.Group(_looped(cell, comma))),
        ("Group(Regex + ZeroOrMore(',' + Regex)), cell one Regex", q.Group(_repeated(cell_re, comma))),
    ):
        out.append(_agree(f"CSV 10^5: {label} vs split", lambda g=g: g.parse_batch(lines), split))
    top = _chain(cell, comma, 6)
    out.append(_agree("CSV 10^5: cell + ',' + ... x6, no Group vs flat split",
                      lambda: top.parse_batch(lines), lambda: _split_flat(lines, ",")))

    grouped = q.Group(_repeated(cell, comma))
    for size in _SMALL_SIZES:
        batches = _batches(_csv_lines(_SMALL_LINES, 22 + size), size)
        out.append(_agree(f"CSV, {size} per call: Group(cell + ZeroOrMore(',' + cell)) vs split",
                          lambda b=batches: [grouped.parse_batch(x) for x in b],
                          lambda b=batches: [[l.split(",") for l in x] for x in b]))


# ---------------------------------------------------------------------------
# 3. key=value lines; some values are empty and some hold a second '='.

def _kv_lines(n, seed):
    rnd = random.Random(seed)
    lines = []
    for i in range(n):
        r = rnd.random()
        if r < 0.05:
            value = ""
        elif r < 0.15:
            value = f"{rnd.choice(_WORDS)}={i}"
        else:
            value = f"{rnd.choice(_WORDS)} {i * 7} {rnd.choice(_WORDS)}"
        lines.append(f"{rnd.choice(_WORDS)}{i}={value}")
    return lines


def _partition_flat(lines):
    return [x for l in lines for x in l.partition("=") if x]


def _kv_rows(out):
    eq = q.Suppress(q.Literal("="))
    word_form = q.Word(q.alphanums()) + eq + q.rest_of_line()
    regex_form = q.Regex(r"[^=\n]+") + eq + q.Regex(r"[^\n]*")
    lines = _kv_lines(_LARGE, 31)
    split = lambda: [l.split("=", 1) for l in lines]
    flat = lambda: _partition_flat(lines)
    for name, g in (("Word + '=' + rest_of_line", word_form), ("Regex + '=' + Regex", regex_form)):
        gg = q.Group(g)
        out.append(_agree(f"key=value 10^5: Group({name}) vs split('=', 1)",
                          lambda gg=gg: gg.parse_batch(lines), split))
        out.append(_agree(f"key=value 10^5: {name}, no Group vs flat partition",
                          lambda g=g: g.parse_batch(lines), flat))

    grouped = q.Group(word_form)
    for size in _SMALL_SIZES:
        batches = _batches(_kv_lines(_SMALL_LINES, 32 + size), size)
        out.append(_agree(f"key=value, {size} per call: Group(Word + '=' + rest_of_line) vs split('=', 1)",
                          lambda b=batches: [grouped.parse_batch(x) for x in b],
                          lambda b=batches: [[l.split("=", 1) for l in x] for x in b]))
        out.append(_agree(f"key=value, {size} per call: Word + '=' + rest_of_line, no Group vs flat partition",
                          lambda b=batches: [word_form.parse_batch(x) for x in b],
                          lambda b=batches: [_partition_flat(x) for x in b]))


# ---------------------------------------------------------------------------
# 4. A JSON-like document of about 1 MB through Forward: the texts of its keys
# and scalars in document order. Strings (keys and values) keep their quotes,
# as the grammar's QuotedString(unquote=False) gives them, so that a string
# "1" and a number 1 stay apart; numbers, true, false and null are the texts
# as written. The document is generated so that these texts round-trip
# through json.loads: strings without escapes, ints and shortest-repr floats,
# distinct keys in each object.

def _json_document(size=1 << 20, seed=41):
    rnd = random.Random(seed)

    def scalar():
        r = rnd.random()
        if r < 0.35:
            return '"' + " ".join(rnd.choice(_WORDS) for _ in range(rnd.randint(1, 3))) + '"'
        if r < 0.6:
            return str(rnd.randint(-100_000, 100_000))
        if r < 0.8:
            return repr(round(rnd.uniform(-1000, 1000), 2))
        return rnd.choice(("true", "false", "null"))

    def value(depth):
        r = rnd.random()
        if depth == 0 or r < 0.55:
            return scalar()
        items = [value(depth - 1) for _ in range(rnd.randint(0, 5))]
        if r < 0.75:
            return "[" + ", ".join(items) + "]"
        return "{" + ", ".join(f'"{rnd.choice(_WORDS)}_{i}": {v}' for i, v in enumerate(items)) + "}"

    records, total, i = [], 0, 0
    while total < size:
        record = (f'{{"id": {i}, "name": "{rnd.choice(_WORDS)} {i}", "score": {value(0)}, '
                  f'"tags": [{", ".join(value(0) for _ in range(rnd.randint(0, 4)))}], "data": {value(4)}}}')
        records.append(record)
        total += len(record) + 3
        i += 1
    return "[\n  " + ",\n  ".join(records) + "\n]\n"


def _json_texts(v, out):
    if isinstance(v, dict):
        for k, x in v.items():
            out.append('"' + k + '"')
            _json_texts(x, out)
    elif isinstance(v, list):
        for x in v:
            _json_texts(x, out)
    elif isinstance(v, str):
        out.append('"' + v + '"')
    elif v is True or v is False or v is None:
        out.append({True: "true", False: "false", None: "null"}[v])
    else:
        out.append(repr(v))  # ints as written; floats were written as their repr
    return out


def _json_grammar():
    ws = q.Suppress(q.Regex(r"[ \t\r\n]*"))
    comma, colon = q.Suppress(q.Literal(",")), q.Suppress(q.Literal(":"))
    string = q.QuotedString('"', unquote=False)
    number = q.Regex(r"-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?")
    literal = q.Keyword("true") | q.Keyword("false") | q.Keyword("null")
    value = q.Forward()
    member = ws + string + ws + colon + value
    obj = q.Suppress(q.Literal("{")) + ws + q.Optional(member + q.ZeroOrMore(comma + member)) + q.Suppress(q.Literal("}"))
    array = q.Suppress(q.Literal("[")) + ws + q.Optional(value + q.ZeroOrMore(comma + value)) + q.Suppress(q.Literal("]"))
    value <<= ws + (obj | array | string | number | literal) + ws
    return q.Group(value + q.StringEnd())


# The same language for LPeg, with the same captures: strings with their
# quotes, numbers and literals as written. The text is handed to Lua once, so
# that a timed call is one lpeg.match over a Lua string already there (the
# call into Lua costs microseconds against milliseconds of matching).
_LPEG_JSON = r"""
local lpeg = require "lpeg"
local P, S, R, C, V, Ct = lpeg.P, lpeg.S, lpeg.R, lpeg.C, lpeg.V, lpeg.Ct
local ws = S" \t\r\n"^0
local digit = R"09"
local str = C(P'"' * (1 - S'"\\')^0 * P'"')
local num = C(P"-"^-1 * (P"0" + R"19" * digit^0) * (P"." * digit^1)^-1 * (S"eE" * S"+-"^-1 * digit^1)^-1)
local lit = C(P"true" + P"false" + P"null") * -(R("az", "AZ", "09") + P"_")
local json = P{ "value",
  value = ws * (V"object" + V"array" + str + num + lit) * ws,
  member = ws * str * ws * P":" * V"value",
  object = P"{" * ws * (V"member" * (P"," * V"member")^0)^-1 * P"}",
  array = P"[" * ws * (V"value" * (P"," * V"value")^0)^-1 * P"]",
}
local document = Ct(json * -1)
local text
return {
  set = function(s) text = s end,
  tokens = function() return lpeg.match(document, text) end,
  count = function() local t = lpeg.match(document, text); return t and #t or -1 end,
}
"""


def _lpeg_json(text):
    """The LPeg functions with `text` handed over, or None where lupa or
    LPeg is absent."""
    if lupa is None:
        return None
    try:
        lua = lupa.LuaRuntime()
        funcs = lua.execute(_LPEG_JSON)
    except lupa.LuaError:  # no lpeg module for this Lua
        return None
    funcs.set(text)
    return funcs


def _json_rows(out):
    text = _json_document()
    document = _json_grammar()
    ours = lambda: document.parse_string(text)
    size = f"{len(text) / (1 << 20):.1f} MB"
    tokens = ours()
    # json.loads alone is timed: the flattening only checks the texts.
    if tokens != _json_texts(json.loads(text), []):
        raise AssertionError("JSON-like: the texts differ from json.loads's")
    out.append((f"JSON-like {size}: Group(Forward).parse_string vs json.loads", ours, lambda: json.loads(text)))
    funcs = _lpeg_json(text)
    if funcs is not None:
        captured = funcs.tokens()
        if [captured[i] for i in range(1, len(captured) + 1)] != tokens or funcs.count() != len(tokens):
            raise AssertionError("JSON-like: LPeg's captures differ")
        out.append((f"JSON-like {size}: Group(Forward).parse_string vs LPeg (lupa)", ours, funcs.count))


def rows():
    out = []
    _fields_rows(out)
    _csv_rows(out)
    _kv_rows(out)
    _json_rows(out)
    return out
