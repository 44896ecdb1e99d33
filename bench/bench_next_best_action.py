"""Speed of next_best_action_train and next_best_action on synthetic journeys
(bench/generate.py).

    /usr/bin/python3 bench/bench_next_best_action.py [--rows 1000000] [--only ratio|sim|score]

"ratio": next_best_action_train (max_order 3, nfold 1, ncore 1, nsim_start
1,000,000, DataFrame in) against the three markov_model calls of type "re"
(orders 1 to 3, nfold 1) with the walk counts the training carries from order
to order: 1,000,000, 500,000 and 250,000.
"sim": one batch of 10,000,000 walks (max_order 1, nfold 1) with ncore 1 and
8 on 100,000 journeys; the time of a run of one walk per worker (build and
rules) is subtracted.
"score": next_best_action on the rules of a training.
Times are the best of --reps runs; the machine may be shared.
"""
import argparse
import contextlib
import io
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

with contextlib.redirect_stdout(io.StringIO()):
    import Tessivar  # noqa: E402
from generate import make_journeys  # noqa: E402


def best_of(reps, f):
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        r = f()
        times.append(time.perf_counter() - t)
        del r
    return min(times)


def train(df, **kw):
    args = dict(verbose=0)
    args.update(kw)
    return Tessivar.next_best_action_train(df, "path", "total_conversions", "total_null", **args)


def bench_ratio(df, reps):
    t_train = best_of(reps, lambda: train(df, max_order=3, nfold=1, ncore=1, nsim_start=10**6))

    def markov_calls():
        for order, nsim in ((1, 10**6), (2, 5 * 10**5), (3, 25 * 10**4)):
            Tessivar.markov_model(df, "path", "total_conversions", var_null="total_null",
                                  type="re", order=order, nfold=1, nsim_start=nsim, verbose=0)

    t_markov = best_of(reps, markov_calls)
    print("markov_model re, orders 1-3             %7.2f s" % t_markov)
    print("next_best_action_train max_order 3      %7.2f s   ratio %.2f"
          % (t_train, t_train / t_markov))


def bench_sim(df, reps):
    df = df.head(100_000)
    times = {}
    for ncore in (1, 8):
        run = best_of(reps, lambda: train(df, max_order=1, nfold=1, ncore=ncore,
                                          nsim_start=10**7, conv_par=1))
        base = best_of(reps, lambda: train(df, max_order=1, nfold=1, ncore=ncore,
                                           nsim_start=ncore, conv_par=1))
        times[ncore] = run - base
        print("10M walks, ncore %d                      %7.2f s" % (ncore, times[ncore]))
    print("speed-up ncore 8 / ncore 1              %7.2f" % (times[1] / times[8]))


def bench_score(df, reps):
    params = train(df.head(200_000), max_order=3, nfold=1, nsim_start=10**6)
    paths = df["path"].head(100).tolist()
    t = best_of(reps, lambda: [Tessivar.next_best_action(p, params) for p in paths])
    print("next_best_action, %d rules             %7.3f s per journey"
          % (len(params["conversion_rates"]), t / len(paths)))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--only", choices=["ratio", "sim", "score"])
    a = ap.parse_args()
    df = make_journeys(a.rows)
    if a.only in (None, "ratio"):
        bench_ratio(df, a.reps)
    if a.only in (None, "sim"):
        bench_sim(df, a.reps)
    if a.only in (None, "score"):
        bench_score(df, a.reps)


if __name__ == "__main__":
    main()
