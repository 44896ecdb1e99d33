"""Peak memory of a DataFrame call against the size of its native result, on
synthetic journeys with values and nulls (bench/generate.py). Not a test.

    /usr/bin/python3 bench/bench_memory.py                        # 3,000,000 journeys
    /usr/bin/python3 bench/bench_memory.py --rows 1000000 --cases heuristic_models

Each case runs in a fresh interpreter: the journeys are read, the resident
size is noted, the peak mark of the process is reset (/proc/self/clear_refs),
the call runs (every journey's rows written where the function can), and the growth is the peak during the call over the size
before it. The native result is counted from the returned table, 8 bytes a
number cell and 32 a text cell (what its vectors hold); the target is a
growth of at most 1.4 times that.
"""
import argparse
import gc
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_boundary import (P, C, V, N, chosen_cases, handover_call, hidden_params,  # noqa: E402
                            journey_file, load_module)

CASES = ["heuristic_models", "new_paths_attribution", "markov_model", "shapley",
         "logistic_regression"]
TARGET = 1.4


def status_kib(field):
    with open("/proc/self/status") as fh:
        return int(re.search(r"^%s:\s+(\d+) kB" % field, fh.read(), re.M).group(1))


def call(T, case, df, params):
    """The call of `case` on the DataFrame, every journey written (a row per
    channel occurrence, converting or not) where the function can."""
    if case == "heuristic_models":
        return T.heuristic_models(df, P, C, V, verbose=0, flg_write_nulls=1)
    if case == "new_paths_attribution":
        return T.new_paths_attribution(df, P, C, params, var_value=V, flg_write_nulls=1)
    if case == "shapley":
        return T.shapley(df, P, C, V, var_null=N, type_worth="odds", verbose=0,
                         flg_write_nulls=1)
    if case == "logistic_regression":
        return T.logistic_regression(df, P, C, N, var_value=V, verbose=0, flg_write_nulls=1)
    return handover_call(T, case, df, None, params)


def native_bytes(table):
    import numpy as np
    cells = 0
    for name in table.columns:
        cells += (32 if table[name].dtype == np.dtype(object) else 8)
    return cells * len(table)


def measure(T, case, df, params=None):
    """(peak growth of the process during the call of `case` on `df` in
    bytes, the bytes of its native result, the result table, seconds)."""
    import ctypes
    import pandas as pd
    gc.collect()
    # Free memory of the set-up goes back to the system: the call would reuse
    # it unseen.
    ctypes.CDLL(None).malloc_trim(0)
    before = status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")  # the peak mark starts again from the current size
    t0 = time.perf_counter()
    r = call(T, case, df, params)
    seconds = time.perf_counter() - t0
    peak = status_kib("VmHWM")
    table = r if isinstance(r, pd.DataFrame) else r["attribution"]
    return (peak - before) * 1024, native_bytes(table), table, seconds


def child(case, csv):
    import pandas as pd
    T = load_module()
    df = pd.read_csv(csv, keep_default_na=False)
    params = hidden_params(T) if case == "new_paths_attribution" else None
    growth, result, table, seconds = measure(T, case, df, params)
    ratio = growth / result
    print("memory    %-23s %8d journeys  %9d rows  native result %7.0f MiB  peak growth %7.0f MiB"
          "  ratio %5.2f  (target <= %.2f: %s)  %6.1f s"
          % (case, len(df), len(table), result / 2**20, growth / 2**20, ratio, TARGET,
             "met" if ratio <= TARGET else "not met", seconds))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
        return
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=3_000_000)
    ap.add_argument("--cases", default=",".join(CASES), help="comma list of: " + ", ".join(CASES))
    a = ap.parse_args()
    cases = chosen_cases(ap, a.cases, CASES)
    csv = journey_file(a.rows)
    for case in cases:
        r = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", case, csv],
                           capture_output=True, text=True)
        sys.stdout.write(r.stdout)
        if r.returncode != 0:
            tail = r.stderr.strip().splitlines()[-1:] or ["exit status %d" % r.returncode]
            print("memory    %-23s failed: %s" % (case, tail[0]))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
