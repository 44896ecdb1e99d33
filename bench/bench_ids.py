"""Speed of id columns of object dtype against the same ids as int64 (not a
test).

    /usr/bin/python3 bench/bench_ids.py [--rows 400000] [--repeat 3]

combine_mta_mmm on --rows path attribution rows (the rows of
bench/bench_combine_budget.py) and uam on --rows touch events (those of
bench/bench_uam.py, 365 windows without rates, a short simulation), each with
its id column (path_id, id_path) once as int64 and once as the same numbers
in an object column (Python ints, as a column read with mixed cells or built
from a list of objects holds). The results of both must be equal. Times are
the best of --repeat interleaved runs; the ratio is object over int64.
"""
import argparse
import contextlib
import io
import os
import sys
import time

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

with contextlib.redirect_stdout(io.StringIO()):
    import Tessivar  # noqa: E402
from bench_uam import make_events, make_windows  # noqa: E402
from generate import CHANNEL_NAMES, path_rows  # noqa: E402


def with_object_ids(df, column):
    out = df.copy()
    out[column] = pd.Series(df[column].tolist(), dtype=object, index=df.index)
    assert out[column].dtype == object
    return out


def compare(label, run, df, column, repeat):
    obj = with_object_ids(df, column)
    best = {}
    results = {}
    for _ in range(repeat):
        for kind, table in (("int64", df), ("object", obj)):
            t = time.perf_counter()
            results[kind] = run(table)
            t = time.perf_counter() - t
            best[kind] = min(best.get(kind, t), t)
    a, b = results["int64"], results["object"]
    pd.testing.assert_frame_equal(a.reset_index(drop=True), b.reset_index(drop=True),
                                  check_dtype=False)
    print("%-16s %8d rows  int64 ids %7.3f s  object ids %7.3f s  ratio %.2f"
          % (label, len(df), best["int64"], best["object"], best["object"] / best["int64"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--rows", type=int, default=400_000)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()

    t = path_rows(a.rows)
    mmm = pd.DataFrame({"channel": CHANNEL_NAMES,
                        "attribution": np.arange(1, 31, dtype=float) ** 1.5})
    compare("combine_mta_mmm", lambda d: Tessivar.combine_mta_mmm(d, mmm, None, 5, 0.0, 0),
            t, "path_id", a.repeat)

    ev = make_events(a.rows)
    channels = sorted(set(ev["channel"]) - {"((CONV))"})
    aggr, ctr = make_windows(365, channels, np.random.default_rng(3), set())
    compare("uam with events",
            lambda d: Tessivar.uam(aggr, ctr, d, nsim_start=1e4, seed=5, verbose=0),
            ev, "id_path", a.repeat)


if __name__ == "__main__":
    main()
