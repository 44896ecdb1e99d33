"""Benchmarks of shapley on synthetic journeys (bench/generate.py).

    /usr/bin/python3 bench/bench_shapley.py                 # 1,000,000 journeys
    /usr/bin/python3 bench/bench_shapley.py --rows 200000 --reps 2

"ratio": shapley against heuristic_models on the same journeys (30 channels,
values given, DataFrame in and out): worth "sum", "odds" with a null column,
"odds" without one (two path-level passes), and exact against simplified
values. "channels": "odds" with nulls and values on 300 channels against 10
channels, same number of rows. Repetitions are interleaved and the best of
each is kept.
"""
import argparse
import os
import resource
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

import contextlib  # noqa: E402
import io  # noqa: E402

with contextlib.redirect_stdout(io.StringIO()):
    import Tessivar  # noqa: E402
from generate import make_journeys  # noqa: E402

V = dict(var_value="total_conversion_value", verbose=0)


def timed(f, *a, **k):
    t = time.perf_counter()
    r = f(*a, **k)
    return time.perf_counter() - t, r


def best_of(cases, reps):
    best = {}
    for _ in range(reps):
        for name, f in cases:
            t, r = timed(f)
            del r
            best[name] = min(best.get(name, t), t)
    return best


def shapley(df, **k):
    return lambda: Tessivar.shapley(df, "path", "total_conversions", **dict(V, **k))


def bench_ratio(rows, reps):
    df = make_journeys(rows)
    cases = [
        ("heuristic_models", lambda: Tessivar.heuristic_models(df, "path", "total_conversions",
                                                               **V)),
        ("sum", shapley(df, type_worth="sum")),
        ("sum exact", shapley(df, type_worth="sum", flg_simplified=0)),
        ("odds, null column", shapley(df, var_null="total_null")),
        ("odds, null column, exact", shapley(df, var_null="total_null", flg_simplified=0)),
        ("odds, no null column", shapley(df)),
    ]
    best = best_of(cases, reps)
    h = best["heuristic_models"]
    for name, _ in cases:
        print("%-28s %7.2f s   ratio to heuristic_models %.2f" % (name, best[name], best[name] / h))
    print("%-28s           exact / simplified %.2f" % ("sum", best["sum exact"] / best["sum"]))
    print("%-28s           exact / simplified %.2f"
          % ("odds, null column", best["odds, null column, exact"] / best["odds, null column"]))


def bench_channels(rows, reps):
    frames = {n: make_journeys(rows, n_channels=n) for n in (10, 300)}
    cases = [("%d channels" % n, shapley(df, var_null="total_null"))
             for n, df in frames.items()]
    best = best_of(cases, reps)
    for name, _ in cases:
        print("odds, nulls, values, %-12s %7.2f s" % (name, best[name]))
    print("300 / 10 channels                        %.2f"
          % (best["300 channels"] / best["10 channels"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--only", choices=["ratio", "channels"])
    ap.add_argument("--reps", type=int, default=5)
    a = ap.parse_args()
    if a.only in (None, "ratio"):
        bench_ratio(a.rows, a.reps)
    if a.only in (None, "channels"):
        bench_channels(a.rows, a.reps)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print("peak resident memory                  %7.0f MB" % peak)


if __name__ == "__main__":
    main()
