"""Benchmarks of markov_model on synthetic journeys (bench/generate.py).

    /usr/bin/python3 bench/bench_markov.py                 # all, 1,000,000 journeys
    /usr/bin/python3 bench/bench_markov.py --rows 200000 --only ratio

"ratio": markov_model (order 1 and 3, default arguments, a null column,
ncore 1, DataFrame to DataFrame) against heuristic_models on the same journeys.
"sim": one batch of 10,000,000 walks with ncore 1 and 8; transitions per second
per worker, from the expected walk length of the absorbing chain.
"""
import argparse
import os
import resource
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

import Tessivar  # noqa: E402
from generate import make_journeys  # noqa: E402


def timed(f, *a, **k):
    t = time.perf_counter()
    r = f(*a, **k)
    return time.perf_counter() - t, r


def expected_transitions(tm):
    """Expected transitions of one walk from "(start)" to absorption."""
    states = sorted(set(tm["id_channel_from"]) | set(tm["id_channel_to"]))
    transient = [s for s in states if s not in ("(conversion)", "(null)")]
    ix = {s: i for i, s in enumerate(transient)}
    q = np.zeros((len(transient), len(transient)))
    for f, t, p in zip(tm["id_channel_from"], tm["id_channel_to"], tm["transition_probability"]):
        if t in ix:
            q[ix[f], ix[t]] += p
    t = np.linalg.solve(np.eye(len(transient)) - q, np.ones(len(transient)))
    return t[ix["(start)"]]


def bench_ratio(df, reps):
    common = dict(var_value="total_conversion_value", verbose=0)
    best = {}
    # Interleaved repetitions, best of each, so that a slow moment of the
    # machine does not land on one side only.
    for _ in range(reps):
        t, _r = timed(Tessivar.heuristic_models, df, "path", "total_conversions", **common)
        best["h"] = min(best.get("h", t), t)
        del _r
        for order in (1, 3):
            t, _r = timed(Tessivar.markov_model, df, "path", "total_conversions",
                          var_null="total_null", order=order, **common)
            best[order] = min(best.get(order, t), t)
            del _r
    print("heuristic_models                      %7.2f s" % best["h"])
    for order in (1, 3):
        print("markov_model order %d                  %7.2f s   ratio %.2f"
              % (order, best[order], best[order] / best["h"]))


def bench_sim(df, reps):
    # A smaller table keeps the build and the path attribution out of the way;
    # their time (a run of one walk) is subtracted.
    df = df.head(100_000)
    res = Tessivar.markov_model(df, "path", "total_conversions", flg_out_tran_mtx=2, verbose=0)
    steps = expected_transitions(res["transition_matrix"])
    print("expected transitions per walk         %7.2f" % steps)

    def best(nsim, ncore):
        return min(timed(Tessivar.markov_model, df, "path", "total_conversions",
                         var_null="total_null", verbose=0, nsim_start=nsim, conv_par=1.0,
                         nfold=1, ncore=ncore)[0] for _ in range(reps))

    times = {}
    for ncore in (1, 8):
        times[ncore] = best(10_000_000, ncore) - best(ncore, ncore)
        rate = 10_000_000 * steps / times[ncore] / ncore
        print("10M walks, ncore %d                    %7.2f s   %.1f M transitions/s per worker"
              % (ncore, times[ncore], rate / 1e6))
    print("speed-up ncore 8 / ncore 1            %7.2f" % (times[1] / times[8]))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--only", choices=["ratio", "sim"])
    ap.add_argument("--reps", type=int, default=3)
    a = ap.parse_args()
    t, df = timed(make_journeys, a.rows)
    print("%d journeys generated in %.1f s" % (len(df), t))
    if a.only in (None, "ratio"):
        bench_ratio(df, a.reps)
    if a.only in (None, "sim"):
        bench_sim(df, a.reps)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print("peak resident memory                  %7.0f MB" % peak)


if __name__ == "__main__":
    main()
