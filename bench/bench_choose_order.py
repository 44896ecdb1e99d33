"""Speed and memory of choose_order on synthetic journeys (bench/generate.py).

    /usr/bin/python3 bench/bench_choose_order.py [--rows 1000000] [--only memory|ratio|npt]

"memory": choose_order with its defaults (max_order 10, nfold 10) on 10,000
journeys, in a fresh interpreter: growth of the maximum resident size.
"ratio": choose_order, max_order 3, journey file in, against heuristic_models
journey file to result file on the same journeys.
"npt": choose_order, max_order 3, roc_npt 10,000 against roc_npt 100.
Times are the best of --reps runs.
"""
import argparse
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)
sys.path.insert(0, HERE)

MEMORY = r'''
import contextlib, io, resource, sys
sys.path.insert(0, {root!r}); sys.path.insert(0, {here!r})
with contextlib.redirect_stdout(io.StringIO()):
    import Tessivar
from generate import make_journeys
df = make_journeys(10000)
rss0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
res = Tessivar.choose_order(df, "path", "total_conversions", "total_null", plot=0, verbose=0)
rss1 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print("choose_order defaults, 10,000 journeys: peak resident growth %.1f MiB, suggested %g"
      % ((rss1 - rss0) / 1024.0, res["suggested_order"]))
'''


def journey_file(rows):
    data = os.path.join(HERE, "data")
    os.makedirs(data, exist_ok=True)
    csv = os.path.join(data, "journeys_%d.csv" % rows)
    if not os.path.exists(csv):
        from generate import make_journeys
        make_journeys(rows).to_csv(csv, index=False)
    return csv


def best_of(reps, f):
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--only", choices=["memory", "ratio", "npt"])
    a = ap.parse_args()

    if a.only in (None, "memory"):
        subprocess.run([sys.executable, "-c", MEMORY.format(root=ROOT, here=HERE)], check=True)
    if a.only == "memory":
        return
    with contextlib.redirect_stdout(io.StringIO()):
        import Tessivar
    csv = journey_file(a.rows)
    out = os.path.join(tempfile.mkdtemp(), "heuristic.csv")

    def choose(npt):
        return lambda: Tessivar.choose_order(csv, "path", "total_conversions", "total_null",
                                             max_order=3, roc_npt=npt, plot=0, verbose=0)

    if a.only in (None, "ratio"):
        h = best_of(a.reps, lambda: Tessivar.heuristic_models(
            csv, "path", "total_conversions", "total_conversion_value", verbose=0,
            file_output=out))
        c = best_of(a.reps, choose(100))
        print("heuristic_models file -> file, %d journeys   %7.2f s" % (a.rows, h))
        print("choose_order max_order 3, file            %7.2f s   ratio %.2f" % (c, c / h))
    if a.only in (None, "npt"):
        t100 = best_of(a.reps, choose(100))
        t10k = best_of(a.reps, choose(10_000))
        print("choose_order roc_npt 100                  %7.2f s" % t100)
        print("choose_order roc_npt 10,000               %7.2f s   ratio %.2f" % (t10k, t10k / t100))


if __name__ == "__main__":
    main()
