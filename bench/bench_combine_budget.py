"""Speed and memory of combine_mta_mmm and budget_allocation on synthetic
path attribution rows (not a test).

    /usr/bin/python3 bench/bench_combine_budget.py [--rows 1000000] [--repeat 3]

combine_mta_mmm runs 50 fitting passes (conv_rate 0, max_steps 48, on rows
whose fit keeps improving) and is compared with a pandas/numpy version of the
same preparation and fit; budget_allocation (values and costs given) is
compared with a pandas groupby-sum of the same columns. Times are the best of
--repeat runs. Peak memory is the growth of the maximum resident size during
one call, in a fresh interpreter, against the input frame's deep size.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

COMMON = r'''
import os, resource, sys, time, contextlib, io, math
sys.path.insert(0, {root!r}); sys.path.insert(0, {here!r})
with contextlib.redirect_stdout(io.StringIO()):
    import Tessivar
import numpy as np, pandas as pd
from generate import CHANNEL_NAMES, path_rows

def mmm_table():
    # MMM shares far from the MTA shares: the fit keeps improving slowly.
    vals = np.arange(1, 31, dtype=float) ** 1.5
    return pd.DataFrame({{"channel": CHANNEL_NAMES, "attribution": vals}})

def weights_table():
    return pd.DataFrame({{"channel": CHANNEL_NAMES, "mta_weight": np.zeros(30)}})

def numpy_combine(t, mmm, w, max_steps, conv_rate):
    ids = t["path_id"].to_numpy()
    order = np.argsort(ids, kind="stable")
    ids = ids[order]
    ch = t["channel"].to_numpy()[order]
    x = t["attribution"].to_numpy()[order].astype(float)
    n = len(ids)
    new = np.empty(n, dtype=bool); new[0] = True; new[1:] = ids[1:] != ids[:-1]
    starts = np.flatnonzero(new)
    pi = np.cumsum(new) - 1
    pos = np.arange(n) - starts[pi]
    codes, uniq = pd.factorize(ch)
    K = len(uniq)
    C = np.bincount(codes, x, K)
    pt = np.bincount(pi, x)[pi]
    S = C.sum()
    M = mmm.set_index("channel")["attribution"].reindex(uniq).to_numpy()
    wv = w.set_index("channel")["mta_weight"].reindex(uniq).to_numpy()
    B = wv * (C / S) + (1 - wv) * (M / M.sum())
    T = B / B.sum() * S
    def rules(r):
        f = np.isfinite(r); hi, lo = r[f].max(), r[f].min()
        r = np.where(f, r, 2 * hi); return np.where(r == 0, 0.5 * lo, r)
    r = rules(T / C); prev = math.inf; k = 0
    while True:
        v = x * r[codes]
        s = np.bincount(pi, v)[pi]
        x = np.where(s > 0, v / s * pt, 0.0)
        E = np.bincount(codes, x, K)
        m = 100 * np.abs(T - E).sum() / np.abs(T).sum()
        r = rules(T / E)
        if prev - m < 0.001 or m < conv_rate or k > max_steps:
            break
        prev = m; k += 1
    res = pd.DataFrame({{"path_id": ids.astype(float), "channel": ch, "channel_position": pos,
                        "attribution": x}})
    return res, k + 1

def attribution_rows(rows, seed=11):
    t = path_rows(rows, seed)
    t = t.rename(columns={{"attribution": "total_conversions"}})
    t["total_conversion_value"] = t["total_conversions"] * 40.0
    return t[["channel", "total_conversions", "total_conversion_value"]]

def costs_table():
    return pd.DataFrame({{"channel": CHANNEL_NAMES, "value": np.linspace(100.0, 5000.0, 30)}})

def best(f, repeat):
    out, times = None, []
    for _ in range(repeat):
        t0 = time.perf_counter(); out = f(); times.append(time.perf_counter() - t0)
    return min(times), out
'''

CASES = {
    "combine_time": r'''
t = path_rows({rows}); mmm = mmm_table(); w = weights_table()
tm, res = best(lambda: Tessivar.combine_mta_mmm(t, mmm, w, 48, 0.0, 0), {repeat})
buf = io.StringIO()
with contextlib.redirect_stdout(buf):
    Tessivar.combine_mta_mmm(t, mmm, w, 48, 0.0, 1)
passes = len(buf.getvalue().splitlines())
tr, (ref, ref_passes) = best(lambda: numpy_combine(t, mmm, w, 48, 0.0), {repeat})
assert passes == ref_passes
assert np.allclose(res["attribution"].to_numpy(), ref["attribution"].to_numpy(), rtol=1e-9)
print("combine_mta_mmm  %8d rows  %d passes  module %.3f s  numpy %.3f s  ratio %.2f"
      % (len(t), passes, tm, tr, tm / tr))
''',
    "combine_memory": r'''
t = path_rows({rows}); mmm = mmm_table(); w = weights_table()
deep = t.memory_usage(deep=True).sum()
rss0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
res = Tessivar.combine_mta_mmm(t, mmm, w, 48, 0.0, 0)
rss1 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print("combine_mta_mmm  %8d rows  input deep %.0f MiB  peak growth %.0f MiB  ratio %.2f"
      % (len(t), deep / 2**20, (rss1 - rss0) / 2**20, (rss1 - rss0) / deep))
''',
    "budget_time": r'''
a = attribution_rows({rows}); costs = costs_table()
tm, res = best(lambda: Tessivar.budget_allocation(a, costs, None, 1000.0, 0.1, 0.01), {repeat})
tg, g = best(lambda: a.groupby("channel")[["total_conversions", "total_conversion_value"]].sum(),
             {repeat})
print("budget_allocation %8d rows  module %.3f s  groupby-sum %.3f s  ratio %.2f"
      % (len(a), tm, tg, tm / tg))
''',
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cases", default=",".join(CASES))
    a = ap.parse_args()
    for case in a.cases.split(","):
        code = (COMMON.format(root=ROOT, here=HERE)
                + CASES[case].format(rows=a.rows, repeat=a.repeat))
        subprocess.run([sys.executable, "-c", code], check=True)


if __name__ == "__main__":
    main()
