"""Speed and memory of logistic_regression on synthetic journeys
(bench/generate.py), not a test.

    /usr/bin/python3 bench/bench_logistic.py [--rows 1000000] [--reps 3]

"time": logistic_regression against heuristic_models and new_paths_attribution
(same journeys, value column, DataFrame to DataFrame, best of --reps
interleaved runs). The fit (aggregation and optimiser) is taken as
logistic_regression minus new_paths_attribution with the same flags: both hand
over the same columns and credit the same journeys with per-channel weights, so
the difference is the building of the rows and the design plus the
optimisation (slightly more, as logistic_regression also hands over the null
column).

"replica": the same Adam iterations (the optimiser's defaults and stopping
rules) in numpy/scipy.sparse on the design of the distinct journey keys (one
row per key, a column per channel plus the intercept, occurrence counts),
built beforehand and not timed; it reports its iterations, which must equal
the module's.

"memory": peak resident growth of one call over the resident size before it,
each case in a fresh interpreter.
"""
import argparse
import math
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)
sys.path.insert(0, HERE)


def load(rows):
    data = os.path.join(HERE, "data")
    os.makedirs(data, exist_ok=True)
    csv = os.path.join(data, "journeys_%d.csv" % rows)
    if not os.path.exists(csv):
        from generate import make_journeys
        make_journeys(rows).to_csv(csv, index=False)
    return csv


def quiet_import():
    import contextlib
    import io
    with contextlib.redirect_stdout(io.StringIO()):
        import Tessivar
    return Tessivar


def params_for(T, df):
    """A parameters table over the journeys' channels (for new_paths_attribution)."""
    return T.logistic_regression(df.head(20000), "path", "total_conversions", "total_null",
                                 verbose=0)["parameters"]


def bench_time(csv, reps):
    import pandas as pd
    T = quiet_import()
    df = pd.read_csv(csv, keep_default_na=False)
    params = params_for(T, df)
    cases = {
        "heuristic_models": lambda: T.heuristic_models(
            df, "path", "total_conversions", "total_conversion_value", verbose=0),
        "new_paths_attribution": lambda: T.new_paths_attribution(
            df, "path", "total_conversions", params, var_value="total_conversion_value",
            flg_write_nulls=0),
        "logistic_regression": lambda: T.logistic_regression(
            df, "path", "total_conversions", "total_null", var_value="total_conversion_value",
            verbose=0),
    }
    best = {}
    for _ in range(reps):
        for name, f in cases.items():
            t = time.perf_counter()
            r = f()
            best[name] = min(best.get(name, math.inf), time.perf_counter() - t)
            del r
    h, n, lg = best["heuristic_models"], best["new_paths_attribution"], best["logistic_regression"]
    print("journeys                  %9d" % len(df))
    print("heuristic_models          %9.2f s" % h)
    print("new_paths_attribution     %9.2f s" % n)
    print("logistic_regression       %9.2f s   %.2f x heuristic_models" % (lg, lg / h))
    print("fit (logistic - new_paths)%9.2f s" % (lg - n))
    return lg - n


def replica(csv, reps):
    import numpy as np
    import pandas as pd
    import scipy.sparse as sp
    df = pd.read_csv(csv, keep_default_na=False)
    chan, rows, conv, nul, indptr, ind = {}, {}, [], [], [0], []
    for p, c, n in zip(df["path"].tolist(), df["total_conversions"].tolist(),
                       df["total_null"].tolist()):
        key = tuple(chan.setdefault(" ".join(x.split()), len(chan) + 1) for x in p.split(">"))
        r = rows.get(key)
        if r is None:
            rows[key] = len(conv)
            conv.append(c)
            nul.append(n)
            ind.append(0)
            ind.extend(key)
            indptr.append(len(ind))
        else:
            conv[r] += c
            nul[r] += n
    M = sp.csr_matrix((np.ones(len(ind)), np.array(ind), np.array(indptr)),
                      shape=(len(conv), len(chan) + 1))
    M.sum_duplicates()
    MT = M.T.tocsr()
    c = np.array(conv, float)
    n = np.array(nul, float)
    N = c.sum() + n.sum()

    def grad(x):
        p = 1.0 / (np.exp(-(M @ x)) + 1.0)
        return MT @ ((c * (p - 1.0) + n * p) / N)

    best = math.inf
    for _ in range(reps):
        t0 = time.perf_counter()
        x = np.zeros(M.shape[1])
        m = np.zeros_like(x)
        v = np.zeros_like(x)
        g = grad(x)
        e, r, k = np.linalg.norm(g), 1.0, 0
        while e > 1e-8 and r > 1e-14 and k < 2000:
            k += 1
            m = 0.9 * m + 0.1 * g
            v = 0.999 * v + 0.001 * g * g
            d = 0.1 * math.sqrt(1 - 0.999 ** k) / (1 - 0.9 ** k) * m / (np.sqrt(v) + 1e-5)
            xn = x - d
            g = grad(xn)
            e = np.linalg.norm(g)
            r = np.sum(np.abs((xn - x) / (np.abs(x) + 1e-5)))
            x = xn
        best = min(best, time.perf_counter() - t0)
    print("replica: %d key rows, %d non-zeros, %d iterations, %.2f s"
          % (M.shape[0], M.nnz, k, best))
    return best


MEM_CASE = r'''
import contextlib, io, sys
sys.path.insert(0, {root!r}); sys.path.insert(0, {here!r})
with contextlib.redirect_stdout(io.StringIO()):
    import Tessivar as T
import pandas as pd
df = pd.read_csv({csv!r}, keep_default_na=False)
params = None
if {case!r} == "new_paths_attribution":
    params = T.logistic_regression(df.head(20000), "path", "total_conversions", "total_null",
                                   verbose=0)["parameters"]
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
# Peak resident size counted from here: the reading of the table before
# does not hide a smaller peak of the call.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
rss0 = status("VmRSS")
if {case!r} == "new_paths_attribution":
    r = T.new_paths_attribution(df, "path", "total_conversions", params,
                                var_value="total_conversion_value", flg_write_nulls=0)
else:
    r = T.logistic_regression(df, "path", "total_conversions", "total_null",
                              var_value="total_conversion_value", verbose=0)
print((status("VmHWM") - rss0) / 1024.0)
'''


def memory(csv):
    out = {}
    for case in ("new_paths_attribution", "logistic_regression"):
        code = MEM_CASE.format(root=ROOT, here=HERE, csv=csv, case=case)
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           check=True)
        out[case] = float(r.stdout.split()[-1])
    print("peak growth: new_paths_attribution %.0f MiB, logistic_regression %.0f MiB (%.2f x)"
          % (out["new_paths_attribution"], out["logistic_regression"],
             out["logistic_regression"] / out["new_paths_attribution"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--only", default="time,replica,memory")
    a = ap.parse_args()
    csv = load(a.rows)
    only = a.only.split(",")
    fit = bench_time(csv, a.reps) if "time" in only else None
    rep = replica(csv, a.reps) if "replica" in only else None
    if fit is not None and rep is not None:
        print("fit / replica             %9.2f" % (fit / rep))
    if "memory" in only:
        memory(csv)


if __name__ == "__main__":
    main()
