"""Speed and memory of heuristic_models and new_paths_attribution on synthetic
journeys (not a test).

    /usr/bin/python3 bench/bench_attribution.py [--rows 1000000]

Each case runs in a fresh interpreter; peak memory is the growth of the
process's maximum resident size during the call.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

CASE = r'''
import os, resource, sys, time, tempfile
sys.path.insert(0, {root!r}); sys.path.insert(0, {here!r})
import contextlib, io
with contextlib.redirect_stdout(io.StringIO()):
    import Tessivar
import pandas as pd
from generate import make_journeys
case, rows, csv = {case!r}, {rows}, {csv!r}
df = pd.read_csv(csv, keep_default_na=False) if "frame" in case else None
params = None
if case.startswith("new_paths"):
    import numpy as np
    from generate import CHANNEL_NAMES
    plain = list(np.linspace(0.5, 2.0, 30)) + [1.0]
    hidden = Tessivar.uidx(pd.DataFrame({{"channel": CHANNEL_NAMES + ["*mean*"],
                                         "parameter": [0.0] * 31}}))["parameter"]
    params = pd.DataFrame({{"channel": CHANNEL_NAMES + ["*mean*"],
                           "parameter": [p - h for p, h in zip(plain, hidden)]}})
out = os.path.join(tempfile.mkdtemp(), "out.csv")
rss0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
if case == "heuristic_frame":
    r = Tessivar.heuristic_models(df, "path", "total_conversions", "total_conversion_value", verbose=0)
    n_out = len(r)
elif case == "heuristic_file":
    Tessivar.heuristic_models(csv, "path", "total_conversions", "total_conversion_value",
                              verbose=0, file_output=out)
elif case == "new_paths_frame":
    r = Tessivar.new_paths_attribution(df, "path", "total_conversions", params,
                                       var_value="total_conversion_value", flg_write_nulls=0)
    n_out = len(r["attribution"])
elif case == "new_paths_file":
    open(out, "w").close()
    Tessivar.new_paths_attribution(csv, "path", "total_conversions", params,
                                   var_value="total_conversion_value", flg_write_nulls=0,
                                   file_output=out)
dt = time.perf_counter() - t0
rss1 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
if "file" in case:
    n_out = sum(1 for _ in open(out)) - 1
print("%-16s %9d journeys %9.3f s %10.0f journeys/s  %9d rows  peak +%6.0f MiB"
      % (case, rows, dt, rows / dt, n_out, (rss1 - rss0) / 1024.0))
'''


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--cases", default="heuristic_frame,heuristic_file,new_paths_frame,new_paths_file")
    a = ap.parse_args()
    data = os.path.join(HERE, "data")
    os.makedirs(data, exist_ok=True)
    csv = os.path.join(data, "journeys_%d.csv" % a.rows)
    if not os.path.exists(csv):
        sys.path.insert(0, HERE)
        from generate import make_journeys
        make_journeys(a.rows).to_csv(csv, index=False)
    for case in a.cases.split(","):
        code = CASE.format(root=ROOT, here=HERE, case=case, rows=a.rows, csv=csv)
        subprocess.run([sys.executable, "-c", code], check=True)


if __name__ == "__main__":
    main()
