"""Benchmarks of hta_model on a synthetic table of periods.

    /usr/bin/python3 bench/bench_hta.py                 # all, best of 5
    /usr/bin/python3 bench/bench_hta.py --periods 52 --traffic 500 --reps 5

"nsim": nsim 20 against nsim 10 (time ratio; peak memory of each in a fresh
process). "traffic": 4 times the traffic of every cell. "roc_npt": a ROC curve
with 1000 thresholds against 100. "worth": every other worth type against
"sum" ("cr" also builds null journeys). Times are CPU seconds of the calling
process, the best of --reps interleaved runs.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import Tessivar  # noqa: E402

CHANNELS = ["search", "social", "display", "email", "video", "affiliate"]


def make_periods(periods, traffic, seed=11):
    """Weekly traffic with a seasonal swing per channel; conversions follow
    the traffic of the same and the previous week."""
    rng = np.random.default_rng(seed)
    t = np.arange(periods)
    cols = {"week": ["w%03d" % i for i in t]}
    total = np.zeros(periods)
    for k, ch in enumerate(CHANNELS):
        level = traffic * (0.5 + k / len(CHANNELS))
        swing = 1 + 0.4 * np.sin(2 * np.pi * (t + 5 * k) / 52)
        x = rng.poisson(level * swing)
        cols[ch] = x
        total += x
    lagged = 0.7 * total + 0.3 * np.concatenate([[total[0]], total[:-1]])
    cols["conv"] = rng.poisson(0.004 * lagged)
    cols["value"] = cols["conv"] * rng.uniform(40, 60, periods)
    return pd.DataFrame(cols)


def run(df, **kw):
    args = dict(var_value="value", L_ads_rate=0.2, mean_cj_length=2, verbose=0)
    args.update(kw)
    return Tessivar.hta_model(df, "week", "conv", CHANNELS, **args)


def once(df, **kw):
    devnull = open(os.devnull, "w")
    old, sys.stdout = sys.stdout, devnull  # the estimate lines are printed always
    try:
        # CPU time of this process: the core runs on the caller's thread
        # alone, and other work on the shared machine does not count in.
        t = time.process_time()
        run(df, **kw)
        return time.process_time() - t
    finally:
        sys.stdout = old
        devnull.close()


def best(reps, *configs):
    """Best time of each (table, arguments) configuration; the repetitions
    are interleaved, so that a busy moment of the shared machine does not
    fall on one side of a comparison only."""
    times = [[] for _ in configs]
    for _ in range(reps):
        for k, (df, kw) in enumerate(configs):
            times[k].append(once(df, **kw))
    return [min(t) for t in times]


def peak_memory(periods, traffic, nsim):
    """Peak resident memory (MiB) of a fresh process that runs one call."""
    code = ("import sys, resource, json; sys.path.insert(0, %r); sys.path.insert(0, %r);"
            "import io; import bench_hta as b; df = b.make_periods(%d, %d);"
            "base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss;"
            "sys.stdout = io.StringIO(); b.run(df, nsim=%d, type_curve='roc');"
            "sys.stdout = sys.__stdout__;"
            "print(json.dumps([base, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss]))"
            % (os.path.dirname(HERE), HERE, periods, traffic, nsim))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    base, peak = json.loads(r.stdout.strip().splitlines()[-1])
    return base / 1024, peak / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--periods", type=int, default=104)
    ap.add_argument("--traffic", type=int, default=1000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--only", choices=["nsim", "traffic", "roc_npt", "worth"])
    a = ap.parse_args()
    df = make_periods(a.periods, a.traffic)
    touches = int(df[CHANNELS].to_numpy().sum())
    print("%d periods, %d channels, %d touches, %d conversions"
          % (a.periods, len(CHANNELS), touches, df["conv"].sum()))

    if a.only in (None, "nsim"):
        t10, t20 = best(a.reps, (df, dict(nsim=10)), (df, dict(nsim=20)))
        print("nsim 10                 %7.3f s" % t10)
        print("nsim 20                 %7.3f s   ratio %.2f (target 1.6-2.4)" % (t20, t20 / t10))
        for nsim in (10, 20, 80):
            base, peak = peak_memory(a.periods, a.traffic, nsim)
            print("nsim %-3d with ROC       peak memory %.1f MiB (%.1f MiB before the call)"
                  % (nsim, peak, base))
    if a.only in (None, "traffic"):
        big = df.copy()
        big[CHANNELS] = big[CHANNELS] * 4
        t1, t4 = best(a.reps, (df, dict(nsim=10)), (big, dict(nsim=10)))
        print("traffic x1              %7.3f s" % t1)
        print("traffic x4              %7.3f s   ratio %.2f (target <= 4.5)" % (t4, t4 / t1))
    if a.only in (None, "roc_npt"):
        r100, r1000 = best(a.reps, (df, dict(nsim=10, type_curve="roc", roc_npt=100)),
                           (df, dict(nsim=10, type_curve="roc", roc_npt=1000)))
        print("ROC, roc_npt 100        %7.3f s" % r100)
        print("ROC, roc_npt 1000       %7.3f s   ratio %.2f (target <= 1.5)" % (r1000, r1000 / r100))
    if a.only in (None, "worth"):
        words = ("sum", "cr", "odds", "diff_odds", "exp_odds")
        tw = best(a.reps, *[(df, dict(nsim=10, type_worth=w)) for w in words])
        print("type_worth sum          %7.3f s" % tw[0])
        for w, t in zip(words[1:], tw[1:]):
            print("type_worth %-12s %7.3f s   ratio %.2f (target <= 2)" % (w, t, t / tw[0]))


if __name__ == "__main__":
    main()
