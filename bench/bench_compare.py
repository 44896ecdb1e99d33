"""Benchmarks of compare_models, its resampler and describe_complexity on
synthetic journeys (bench/generate.py).

    /usr/bin/python3 bench/bench_compare.py                       # all
    /usr/bin/python3 bench/bench_compare.py --only complexity --rows 1000000

"compare": compare_models on 20,000 journeys (niter 2, max_markov_order 3)
against the sum of its model fits timed alone on a table of the sample's size
(the encoded journeys of one sample, as the comparison hands them over).
"resample": one budget-mode redraw against one sample-mode draw of 10,000
journeys on a population of 10^5 rows (a native program).
"complexity": describe_complexity of order 1 and 3 against heuristic_models
on the same journeys (1,000,000 by default).
Best of several interleaved runs each: the machine may be shared.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)
sys.path.insert(0, HERE)

import Tessivar  # noqa: E402
from generate import make_journeys  # noqa: E402


def timed(f, *a, **k):
    t = time.perf_counter()
    r = f(*a, **k)
    return time.perf_counter() - t, r


def bench_complexity(rows, reps):
    df = make_journeys(rows)
    best = {}
    for _ in range(reps):
        t, r = timed(Tessivar.heuristic_models, df, "path", "total_conversions", verbose=0)
        del r
        best["h"] = min(best.get("h", t), t)
        for order in (1, 3):
            t, r = timed(Tessivar.describe_complexity, df, "path", order=order)
            best[order] = min(best.get(order, t), t)
    print("%d journeys" % rows)
    print("heuristic_models                      %7.2f s" % best["h"])
    for order in (1, 3):
        print("describe_complexity order %d           %7.2f s   %.2f x heuristic_models"
              % (order, best[order], best[order] / best["h"]))


def sample_table(df, size, seed):
    """Encoded journeys of one sample as the comparison draws it: merged
    journeys, 1 / rate extra nulls per path, `size` draws by weight."""
    names = {}
    enc = [" ".join(str(names.setdefault(c, len(names) + 1)) for c in p.split(">"))
           for p in df["path"]]
    m = pd.DataFrame({"path": enc, "c": df["total_conversions"], "n": df["total_null"]})
    m = m.groupby("path", sort=False).sum().reset_index()
    rate = m["c"].sum() / (m["c"].sum() + m["n"].sum())
    m["n"] += int(np.floor(1 / rate))
    rows = [(p, 1, c) for p, c in zip(m["path"], m["c"]) if c > 0]
    rows += [(p, 0, n) for p, n in zip(m["path"], m["n"]) if n > 0]
    w = np.array([r[2] for r in rows], dtype=float)
    pick = np.random.RandomState(seed).choice(len(rows), size=size, p=w / w.sum())
    s = pd.DataFrame({"path": [rows[i][0] for i in pick], "conv": [rows[i][1] for i in pick]})
    s["nulls"] = 1 - s["conv"]
    return s.groupby("path", sort=False).sum().reset_index()


def bench_compare(rows, reps):
    df = make_journeys(rows, 30)
    W = df["total_conversions"].sum() + df["total_null"].sum()
    size = min(int(W * 0.1), 10000)
    s = sample_table(df, size, 1)
    fits = [
        ("heuristic_models", lambda: Tessivar.heuristic_models(
            s, "path", "conv", cha_sep=" ", flg_write_nulls=1, verbose=0)),
        ("shapley", lambda: Tessivar.shapley(
            s, "path", "conv", var_null="nulls", cha_sep=" ", flg_simplified=1,
            type_worth="odds", flg_write_nulls=1, verbose=0)),
        ("logistic_regression", lambda: Tessivar.logistic_regression(
            s, "path", "conv", "nulls", cha_sep=" ", flg_write_nulls=0, verbose=0)),
    ]
    for k in (1, 2, 3):
        fits.append(("markov_model order %d" % k, lambda k=k: Tessivar.markov_model(
            s, "path", "conv", var_null="nulls", cha_sep=" ", order=k, ncore=1,
            verbose=0, flg_write_nulls=0)))
    best = {}
    for _ in range(reps):
        t, r = timed(Tessivar.compare_models, df, "path", "total_conversions", "total_null",
                     niter=2, max_markov_order=3, verbose=0)
        best["compare"] = min(best.get("compare", t), t)
        for name, f in fits:
            t, r = timed(f)
            best[name] = min(best.get(name, t), t)
    total = sum(best[name] for name, _ in fits)
    print("%d journeys, sample of %d draws (%d distinct paths)" % (rows, size, len(s)))
    for name, _ in fits:
        print("  %-28s %7.3f s" % (name, best[name]))
    print("sum of the fits, once                %7.3f s" % total)
    print("compare_models, niter 2               %7.3f s   %.2f x (2 x the sum of the fits)"
          % (best["compare"], best["compare"] / (2 * total)))


def bench_resample(rows):
    src = os.path.join(ROOT, "src", "tessivar")
    includes = subprocess.run(["/usr/bin/python3-config", "--includes"], capture_output=True,
                              text=True).stdout.split()
    ld = subprocess.run(["/usr/bin/python3-config", "--embed", "--ldflags"],
                        capture_output=True, text=True).stdout.split()
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "bench_resample")
        cmd = (["g++", "-std=c++17", "-O2", "-pthread", "-I", src] + includes
               + [os.path.join(HERE, "native", "bench_resample.cpp"),
                  os.path.join(src, "functions.cpp"),
                  os.path.join(src, "models", "resample.cpp"),
                  "-o", exe, "-larmadillo"] + ld)
        subprocess.run(cmd, check=True)
        print(subprocess.run([exe, str(rows)], capture_output=True, text=True,
                             check=True).stdout, end="")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", choices=["compare", "resample", "complexity"])
    ap.add_argument("--rows", type=int, help="journeys (compare 20,000, complexity 1,000,000)")
    ap.add_argument("--reps", type=int, default=3)
    a = ap.parse_args()
    if a.only in (None, "resample"):
        bench_resample(100000)
    if a.only in (None, "compare"):
        bench_compare(a.rows or 20000, a.reps)
    if a.only in (None, "complexity"):
        bench_complexity(a.rows or 1000000, a.reps)


if __name__ == "__main__":
    main()
