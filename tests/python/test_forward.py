import os
import subprocess
import sys
import textwrap
import threading

import pytest

import quillgramx as q
from quillgramx import Forward, Group, Literal, Optional


def test_empty_forward():
    f = Forward()
    with pytest.raises(ValueError) as e:
        f.parse_string("a")
    assert str(e.value) == "ParseException at position 0: Forward not initialized"
    assert f.matches("a") is False
    assert f.search_string("aaa") == []
    assert f.search_string_count("aaa") == 0
    assert f.transform_string("aaa", "X") == "aaa"
    assert f.parse_batch(["a", "b"]) == [[], []]
    assert f.parse_batch_count(["a"]) == 0


def test_ilshift_keeps_the_object_and_set_replaces_the_target():
    f = Forward()
    g = f
    f <<= Literal("a")
    assert f is g
    assert f.parse_string("ab") == ["a"]
    assert f.set(Literal("b")) is None
    assert not f.matches("a")
    assert f.matches("b")
    f.set(expr=Literal("c"))
    assert f.matches("c")


@pytest.mark.parametrize("bad", ["a", 3, None, Literal])
def test_failed_set_leaves_the_target(bad):
    f = Forward()
    with pytest.raises(ValueError) as e:
        f.set(bad)
    assert str(e.value) == "Unsupported parser element type"
    assert not f.matches("a")
    f <<= Literal("a")
    with pytest.raises(ValueError) as e:
        f <<= bad
    assert str(e.value) == "Unsupported parser element type"
    assert f.matches("a")


def test_argument_errors():
    f = Forward()
    with pytest.raises(TypeError) as e:
        f.set()
    assert str(e.value) == "Forward.set() missing 1 required positional argument: 'expr'"
    with pytest.raises(TypeError) as e:
        Forward(Literal("a"))
    assert str(e.value) == "Forward.__new__() takes 0 positional arguments but 1 was given"
    with pytest.raises(TypeError):
        Forward() << Literal("a")


def test_docs():
    assert Forward.__text_signature__ == "()"
    assert Forward.set.__doc__ == "Set the inner parser expression (equivalent to <<= in quillgram)."
    assert Forward.set.__text_signature__ == "($self, expr)"


def test_forward_inside_a_sequence_before_its_target():
    f = Forward()
    a = Literal("x") + f
    f <<= Literal("y")
    assert a.parse_string("xy") == ["x", "y"]


def test_recursive_grammar():
    f = Forward()
    f <<= Literal("(") + Optional(f) + Literal(")")
    assert f.matches("(())")
    assert f.search_string_count("(())") == 1
    assert not f.matches("(()")
    assert f.parse_string("(())") == ["(", "(", ")", ")"]
    assert f.search_string("x()y(())") == ["()", "(())"]
    assert f.parse_batch(["()", "(", "((()))"]) == [["(", ")"], [], ["("] * 3 + [")"] * 3]
    assert f.parse_batch_count(["()", "(", "((()))"]) == 2


def test_forward_of_suppress_and_optional_uses_the_general_forms():
    f = Forward()
    f <<= q.Suppress(Literal("a"))
    assert f.parse_string("a") == []
    with pytest.raises(ValueError) as e:
        f.parse_string("b")
    assert str(e.value) == "ParseException at position 0: Suppress: no match"
    g = Forward()
    g <<= Optional(q.LineEnd())
    assert g.parse_string("") == ["\n"]


def test_target_read_at_each_call():
    f = Forward()
    holders = [q.Group(f), f + Literal("!"), q.OneOrMore(f)]
    for target, text in [("a", "a!"), ("b", "b!")]:
        f <<= Literal(target)
        assert [h.matches(text) for h in holders] == [True, True, True]


def test_a_compiled_target_gives_way_to_the_next_one():
    # A holder's program holds the target its Forward had when it was first
    # matched; each later target is the one matched, the earlier ones being
    # dropped (and freed) in between, whatever their shape.
    import gc

    f = Forward()
    holders = [q.Group(f + q.StringEnd()), f + Literal("!"), q.OneOrMore(f + Literal(";"))]
    targets = [
        (lambda: Literal("(") + Optional(f) + Literal(")"), "(())", ["(", "(", ")", ")"]),
        (lambda: q.Word("ab"), "abba", ["abba"]),
        (lambda: Literal("[") + q.ZeroOrMore(f) + Literal("]"), "[[][]]", ["[", "[", "]", "[", "]", "]"]),
        (lambda: Literal("(") + Optional(f) + Literal(")"), "(())", ["(", "(", ")", ")"]),
    ]
    for make, text, tokens in targets:
        f <<= make()
        gc.collect()
        assert holders[0].parse_string(text) == tokens
        assert holders[1].parse_string(text + "!") == [text, "!"]  # the member texts
        assert holders[2].search_string(text + ";" + text + ";") == [text + ";" + text + ";"]
        assert not holders[0].matches(text + "?")


def test_matches_from_several_threads():
    f = Forward()
    f <<= Literal("(") + Optional(f) + Literal(")")
    text = "(" * 50 + ")" * 50
    results = []

    def run():
        results.append(all(f.matches(text) for _ in range(200)))

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 4


def _grammar_only_reachable_through_its_top():
    f = Forward()
    inner = Forward()
    inner <<= Literal("[") + Optional(f) + Literal("]")
    f <<= Literal("(") + Optional(inner | f) + Literal(")")
    return Group(Group(f) + q.StringEnd())


def test_reclaiming_dropped_grammars_leaves_live_ones_working():
    keep = _grammar_only_reachable_through_its_top()
    # Many recursive grammars built and dropped: the collector runs many times
    # while `keep` is reachable only through its top object.
    for i in range(3000):
        g = Forward()
        g <<= Literal("x") + Optional(g)
        body = Optional(g) + Literal("y")
        if i % 3 == 0:
            keep2 = Group(g)
            del keep2
        del g, body
    assert keep.matches("([(())])")
    assert keep.parse_string("([()])") == ["(", "[", "(", ")", "]", ")"]
    assert not keep.matches("([)]")


def test_target_replaced_while_other_threads_match():
    f = Forward()
    f <<= Literal("a")
    g = q.OneOrMore(f) + q.StringEnd()
    seen = set()
    stop = threading.Event()

    def run():
        while not stop.is_set():
            seen.add(g.matches("aaa"))

    threads = [threading.Thread(target=run) for _ in range(3)]
    for t in threads:
        t.start()
    for i in range(2000):
        f.set(Literal("a") if i % 2 else Literal("b"))
    stop.set()
    for t in threads:
        t.join()
    assert seen <= {True, False}
    f <<= Literal("a")
    assert g.matches("aaa")


@pytest.mark.parametrize("kind", [q.Literal, q.Keyword, q.CaselessLiteral, q.CaselessKeyword])
def test_tokens_survive_a_collector_callback_that_retargets_the_forward(kind):
    # A literal kind's token is its record's own text; a gc callback that
    # retargets the Forward while a result list is made frees the old
    # target's records, which must not show in the results.
    import gc

    key = "".join(("key", "k" * 60))
    fwd = q.Forward()
    fwd <<= kind(key) + q.Suppress(q.Literal(" ")) + q.Word(q.nums())
    grammar = q.Group(fwd)
    inputs = ["".join((key, " ", str(i))) for i in range(300)]
    starts = []

    def retarget(phase, info):
        if phase != "start":
            return
        starts.append(phase)
        if len(starts) == 4:  # a few items in, while a result list is made
            fwd.set(q.Literal("z"))
            junk.extend(bytearray(b"y" * 80) for _ in range(200))

    junk = []
    old = gc.get_threshold()
    gc.collect()
    gc.callbacks.append(retarget)
    gc.set_threshold(1)
    try:
        out = grammar.parse_batch(inputs)
    finally:
        gc.callbacks.remove(retarget)
        gc.set_threshold(*old)
    assert len(starts) >= 4, "the collector never ran during the batch"
    parsed = [o for o in out if o]
    assert parsed and parsed == [[key, str(i)] for i in range(len(parsed))]
    assert all(o == [] for o in out[len(parsed):])


# Recursive grammars built, used and dropped, round after round: the resident
# size stays flat (their records are the module's, which tracemalloc does not
# see). QGX_SOAK_ROUNDS scales the run (200,000 rounds of the small grammar
# by default, a few seconds; 0 runs a short one). Under AddressSanitizer
# freed memory sits in quarantine, so only the run itself is checked there.
SOAK_ROUNDS = int(os.environ.get("QGX_SOAK_ROUNDS", "1"))
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize("words, rounds", [(50, 200_000), (2000, 1_500)])
def test_dropped_recursive_grammars_do_not_accumulate(words, rounds):
    rounds = max(rounds * SOAK_ROUNDS, rounds // 100)
    if UNDER_ASAN:
        rounds = max(rounds // 20, 50)
    code = textwrap.dedent("""
        import os, sys
        import quillgramx as q
        words, rounds, check = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
        page = os.sysconf("SC_PAGE_SIZE")
        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * page
        names = ["w%d" % i for i in range(words)]
        start = None
        for i in range(rounds):
            stmt = q.Forward()
            stmt <<= q.MatchFirst([q.Suppress(q.CaselessKeyword(w)) for w in names]) + q.Optional(q.Group(stmt))
            assert stmt.parse_string("W1 w2 ") == []
            del stmt
            if i == rounds // 10:
                start = resident()
        grown = resident() - start
        assert not check or grown < 4 * 1024 * 1024, f"grew by {grown} bytes over {rounds} rounds"
        print("ok")
    """)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    r = subprocess.run([sys.executable, "-c", code, str(words), str(rounds), "0" if UNDER_ASAN else "1"],
                       capture_output=True, text=True, timeout=600, env=env)
    assert r.returncode == 0, f"exit {r.returncode}\nstdout:\n{r.stdout}\nstderr:\n{r.stderr[-4000:]}"
    assert r.stdout.strip() == "ok"

