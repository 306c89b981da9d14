"""Times the benchmark rows with two builds of the module, before and after a
change, in one run, and prints each row's speed ratio.

    /usr/bin/python3 bench/compare.py --before OLD/build --after build [--rounds 3] [--in-process] [family ...]

Each DIR is a build directory holding a built quillgramx*.so (the `build/`
of an older checkout, say). By default each build runs bench/run.py --json
--ours-only in processes of its own, the two alternating (before, after, then
after, before, ...) for K rounds so that both see the same drift of a shared
machine; the best `ours` time of each row is kept per build. With
--in-process, both builds are loaded into this one process instead, each
from its own file, and each rows_<family>.py is run once per build to make
that build's rows; row by row, the two are then timed alternately for K
rounds with one call count, so that both see the same machine state, which
drifts less than from one process to the next. The rows are this checkout's,
for both builds. Printed per row: best time before, after, and before/after
(above 1 where the change made it faster); a row more than --slower (5 %)
slower is marked SLOWER, and the exit status is 1 when any row is, or when a
run failed.

Where two builds land in memory can itself move a row by 5-20 % (seen on
rows over large texts, in-process and in separate processes alike, with the
same instruction counts): before taking a SLOWER row for a change's effect,
run it again with --before and --after swapped, and compare the builds'
instruction counts.
"""
import argparse
import importlib.machinery
import importlib.util
import json
import os
import subprocess
import sys
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from run import calls_for, fmt, load_rows, time_calls  # noqa: E402  (run.py's timing and units)


def build_dir(value):
    path = Path(value).resolve()
    if not any(path.glob("quillgramx*.so")):
        raise argparse.ArgumentTypeError(f"{value}: no built quillgramx*.so in it")
    return path


def row_key(family, label, seen):
    """The row's key; a label repeated within a family is told apart by its
    rank, counted in `seen`."""
    key = (family, label)
    seen[key] = seen.get(key, 0) + 1
    return key if seen[key] == 1 else (family, f"{label} #{seen[key]}")


def run_once(build, families, repeats, target):
    """The rows' best `ours` times with `build` first on the module path:
    ({(family, label): seconds}, failed)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(build)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    cmd = [sys.executable, str(HERE / "run.py"), "--json", "--ours-only",
           "--repeats", str(repeats), "--target", str(target), *families]
    proc = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, text=True)
    lines = proc.stdout.strip().splitlines()
    if not lines:  # the run died before printing; its error went to stderr
        return {}, True
    out = json.loads(lines[-1])
    module = out["module"]
    if module is not None and Path(module).resolve().parent != build:
        raise SystemExit(f"compare: the run for {build} imported {module}")
    times, seen = {}, {}
    for row in out["rows"]:
        times[row_key(row["family"], row["label"], seen)] = row["ours"]
    return times, out["failed"] or proc.returncode != 0


def load_build(build):
    """The module built in `build`, loaded from its own file: a second build
    loaded the same way is an independent copy beside it."""
    path = str(sorted(build.glob("quillgramx*.so"))[0])
    loader = importlib.machinery.ExtensionFileLoader("quillgramx", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_file_location("quillgramx", path, loader=loader))
    loader.exec_module(module)
    return module


def rows_with(build, families):
    """{(family, label): ours} of the rows made with `build`'s module, and
    whether a family failed to load."""
    sys.modules["quillgramx"] = load_build(build)  # what the rows' `import quillgramx` binds
    # Rows that measure memory in a fresh interpreter pass it this path.
    sys.path.insert(0, str(build))
    rows, failed = {}, False
    try:
        for family in families:
            try:
                loaded = load_rows(HERE / f"rows_{family}.py")
            except Exception:
                failed = True
                print(f"{family:12} could not load its rows with {build}:", file=sys.stderr)
                traceback.print_exc()
                continue
            seen = {}
            for row in loaded:
                rows[row_key(family, row[0], seen)] = row[1]
    finally:
        sys.path.remove(str(build))
    return rows, failed


def run_in_process(builds, families, rounds, repeats, target):
    """Both builds' rows timed in this process, the two sides of each row
    alternately: ({build name: {key: seconds}}, row order, failed)."""
    rows, failed = {}, False
    for name, build in builds:
        rows[name], load_failed = rows_with(build, families)
        failed |= load_failed
    order = list(rows["before"]) + [key for key in rows["after"] if key not in rows["before"]]
    best = {name: {} for name, _ in builds}
    for key in order:
        print(f"{key[0]:12} {key[1]}", file=sys.stderr, flush=True)
        sides = [(name, rows[name][key]) for name, _ in builds if key in rows[name]]
        name = sides[0][0]
        try:
            n = calls_for(sides[0][1], target)  # one count for both, so both do the same work
            for k in range(rounds):
                for _ in range(repeats):
                    # One timing each in turn, so that a burst of load on the
                    # machine falls on both sides alike.
                    for name, fn in (sides if k % 2 == 0 else sides[::-1]):
                        best[name][key] = min(time_calls(fn, n) / n, best[name].get(key, float("inf")))
        except Exception:
            failed = True
            best[name].pop(key, None)  # as a run that fails leaves the row out
            print(f"{key[0]:12} {key[1]}: failed with {name}", file=sys.stderr)
            traceback.print_exc()
    order = [key for key in order if key in best["before"] or key in best["after"]]
    return best, order, failed


def print_table(best, order, failed, slower_fraction):
    """Prints each row's times and ratio; returns the exit status."""
    slower = 0
    print(f"{'family':12} {'row':58} {'before':>11} {'after':>11} {'before/after':>13}")
    for key in order:
        family, label = key
        t_before, t_after = best["before"].get(key), best["after"].get(key)
        if t_before is None or t_after is None:
            cells = [fmt(t) if t is not None else f"{'-':>11}" for t in (t_before, t_after)]
            print(f"{family:12} {label:58} {cells[0]} {cells[1]} {'':13} (not in both)")
            continue
        ratio = t_before / t_after
        mark = ""
        if t_after > t_before * (1 + slower_fraction):
            mark = "  SLOWER"
            slower += 1
        print(f"{family:12} {label:58} {fmt(t_before)} {fmt(t_after)} {ratio:12.2f}x{mark}")
    print(f"{slower} of {len(order)} rows more than {slower_fraction:.0%} slower after"
          + ("; some runs failed (see above)" if failed else ""))
    return 1 if slower or failed else 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("families", nargs="*", help="families to run (rows_<family>.py); all when none")
    parser.add_argument("--before", type=build_dir, required=True, help="build directory of the old module")
    parser.add_argument("--after", type=build_dir, required=True, help="build directory of the new module")
    parser.add_argument("--rounds", type=int, default=3, help="runs with each build (best time is kept)")
    parser.add_argument("--repeats", type=int, default=7, help="timings per row in each run (run.py --repeats)")
    parser.add_argument("--target", type=float, default=0.05, help="seconds per timing (run.py --target)")
    parser.add_argument("--slower", type=float, default=0.05, help="fraction slower that marks a row")
    parser.add_argument("--in-process", action="store_true",
                        help="load both builds into this process and alternate them row by row")
    args = parser.parse_args(argv)
    unknown = [f for f in args.families if not (HERE / f"rows_{f}.py").exists()]
    if unknown:
        parser.error("no such family: " + ", ".join(unknown))

    builds = [("before", args.before), ("after", args.after)]
    if args.in_process:
        families = sorted(set(args.families) or {f.stem[len("rows_"):] for f in HERE.glob("rows_*.py")})
        best, order, failed = run_in_process(builds, families, args.rounds, args.repeats, args.target)
        return print_table(best, order, failed, args.slower)

    best = {"before": {}, "after": {}}
    order = []  # rows in the order they first ran
    failed = False
    for k in range(args.rounds):
        for name, build in (builds if k % 2 == 0 else builds[::-1]):
            print(f"round {k + 1}/{args.rounds}: {name} ({build})", file=sys.stderr, flush=True)
            times, run_failed = run_once(build, args.families, args.repeats, args.target)
            failed |= run_failed
            for key, t in times.items():
                if key not in best["before"] and key not in best["after"]:
                    order.append(key)
                best[name][key] = min(t, best[name].get(key, float("inf")))
    return print_table(best, order, failed, args.slower)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
