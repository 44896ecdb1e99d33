"""Cost of the Python side of a call: the DataFrame hand-over and the holding
of the interpreter lock, on synthetic journeys with values and nulls
(bench/generate.py). Not a test.

    /usr/bin/python3 bench/bench_boundary.py                       # all, 1,000,000 journeys
    /usr/bin/python3 bench/bench_boundary.py --part gil --cases markov_model,shapley
    /usr/bin/python3 bench/bench_boundary.py --rows 200000 --part handover

"handover": each function with a DataFrame in and a DataFrame out against the
same call from the journey file to a result file (file_output), interleaved
(frame, file, frame, file, ...), best of --reps; the ratio frame / file.

"gil": while a call (DataFrame in and out) runs in the main thread, a second
Python thread sleeps 10 ms in a loop and counts its wake-ups; the ratio is
those ticks over the ticks the same thread gets alone in the same wall time.
"markov_two_threads": two seeded markov_model calls (ncore 1) in two threads
against the same two calls one after the other (ratio of wall times), and
whether the threaded results equal the sequential ones; on the first 200,000
journeys, so that the simulation and not the column conversion fills the call.

Each case runs in a fresh interpreter so that memory, threads and caches of
one case do not reach the next.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

P, C, V, N = "path", "total_conversions", "total_conversion_value", "total_null"
SMALL = 200_000  # journeys for the cases that would take too long on more

HANDOVER_CASES = ["heuristic_models", "markov_model", "shapley", "new_paths_attribution",
                  "logistic_regression"]
HANDOVER_TARGET = 1.3

# case: (target ratio, journeys: "rows" or "small", what the call is)
GIL_CASES = {
    "markov_model": (0.60, "rows", "odds, 2e7 walks (one batch), ncore 2"),
    "logistic_regression": (0.60, "rows", "with values"),
    "choose_order": (0.60, "rows", "max_order 4, plot 0"),
    "next_best_action_train": (0.60, "rows", "max_order 3, nfold 1, nsim_start 1e6"),
    "heuristic_models": (0.25, "rows", "with values"),
    "shapley": (0.25, "rows", "odds with nulls"),
    "describe_complexity": (0.25, "rows", "order 1"),
}
TWO_THREADS = "markov_two_threads"
TWO_THREADS_TARGET = 0.70
TWO_THREADS_WALKS = 10**7


def journey_file(rows):
    data = os.path.join(HERE, "data")
    os.makedirs(data, exist_ok=True)
    csv = os.path.join(data, "journeys_%d.csv" % rows)
    if not os.path.exists(csv):
        sys.path.insert(0, HERE)
        from generate import make_journeys
        tmp = csv + ".part"
        make_journeys(rows).to_csv(tmp, index=False)
        os.replace(tmp, csv)
    return csv


# ---------------------------------------------------------------- child side

def load_module():
    import contextlib
    import io
    sys.path.insert(0, ROOT)
    with contextlib.redirect_stdout(io.StringIO()):
        import Tessivar
    return Tessivar


def hidden_params(T):
    """A parameters table over the benchmark channels for new_paths_attribution
    (plain weights 0.5 ... 2.0, default 1, turned into the hidden form)."""
    import numpy as np
    import pandas as pd
    sys.path.insert(0, HERE)
    from generate import CHANNEL_NAMES
    names = CHANNEL_NAMES + ["*mean*"]
    plain = list(np.linspace(0.5, 2.0, len(CHANNEL_NAMES))) + [1.0]
    hidden = T.uidx(pd.DataFrame({"channel": names, "parameter": [0.0] * len(names)}))
    return pd.DataFrame({"channel": names,
                         "parameter": [p - h for p, h in zip(plain, hidden["parameter"])]})


def handover_call(T, case, data, out, params):
    """The call of `case` on `data` (a DataFrame or the journey file); with
    `out`, the rows go to that result file."""
    k = {} if out is None else {"file_output": out}
    if case == "heuristic_models":
        return T.heuristic_models(data, P, C, V, verbose=0, **k)
    if case == "markov_model":
        return T.markov_model(data, P, C, V, var_null=N, type="odds", nsim_start=1e5,
                              seed=1234567, verbose=0, **k)
    if case == "shapley":
        return T.shapley(data, P, C, V, var_null=N, type_worth="odds", verbose=0, **k)
    if case == "new_paths_attribution":
        if out is not None and not os.path.exists(out):
            open(out, "w").close()  # a journey file in wants an existing result file
        return T.new_paths_attribution(data, P, C, params, var_value=V, flg_write_nulls=0, **k)
    if case == "logistic_regression":
        return T.logistic_regression(data, P, C, N, var_value=V, verbose=0, **k)
    raise ValueError(case)


def result_rows(r):
    import pandas as pd
    return len(r if isinstance(r, pd.DataFrame) else r["attribution"])


def child_handover(case, csv, reps):
    import pandas as pd
    T = load_module()
    df = pd.read_csv(csv, keep_default_na=False)
    params = hidden_params(T) if case == "new_paths_attribution" else None
    out = os.path.join(tempfile.mkdtemp(), "out.csv")
    best = {"frame": float("inf"), "file": float("inf")}
    rows = {}
    for _ in range(reps):
        for form in ("frame", "file"):
            t0 = time.perf_counter()
            if form == "frame":
                r = handover_call(T, case, df, None, params)
            else:
                r = handover_call(T, case, csv, out, params)
            best[form] = min(best[form], time.perf_counter() - t0)
            if form not in rows:
                rows[form] = result_rows(r) if form == "frame" else sum(1 for _ in open(out)) - 1
            del r
    ratio = best["frame"] / best["file"]
    print("handover  %-23s %8d journeys  frame %7.2f s  file %7.2f s  frame/file %5.2f"
          "  (target <= %.2f: %s)  rows %d / %d"
          % (case, len(df), best["frame"], best["file"], ratio, HANDOVER_TARGET,
             "met" if ratio <= HANDOVER_TARGET else "not met", rows["frame"], rows["file"]))


class Ticker:
    """A Python thread that sleeps 10 ms in a loop and notes when it wakes."""

    def __init__(self):
        self.stamps = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            time.sleep(0.01)
            self.stamps.append(time.perf_counter())

    def __enter__(self):
        self._thread.start()
        time.sleep(0.05)  # running before the window opens
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def count(self, t0, t1):
        return sum(1 for s in self.stamps if t0 <= s <= t1)


def gil_call(T, case, df):
    if case == "markov_model":
        return T.markov_model(df, P, C, V, var_null=N, type="odds", nsim_start=2e7, nfold=1,
                              conv_par=1.0, ncore=2, seed=1234567, verbose=0)
    if case == "logistic_regression":
        return T.logistic_regression(df, P, C, N, var_value=V, verbose=0)
    if case == "choose_order":
        return T.choose_order(df, P, C, N, max_order=4, plot=0, verbose=0)
    if case == "next_best_action_train":
        return T.next_best_action_train(df, P, C, N, max_order=3, nfold=1, nsim_start=10**6,
                                        verbose=0)
    if case == "heuristic_models":
        return T.heuristic_models(df, P, C, V, verbose=0)
    if case == "shapley":
        return T.shapley(df, P, C, V, var_null=N, type_worth="odds", verbose=0)
    if case == "describe_complexity":
        return T.describe_complexity(df, P)
    raise ValueError(case)


def child_gil(case, csv, journeys):
    import pandas as pd
    T = load_module()
    df = pd.read_csv(csv, keep_default_na=False, nrows=journeys)
    target, _, what = GIL_CASES[case]
    with Ticker() as tk:
        t0 = time.perf_counter()
        r = gil_call(T, case, df)
        t1 = time.perf_counter()
        during = tk.count(t0, t1)
        del r
        # The same thread alone for the same wall time.
        a0 = time.perf_counter()
        time.sleep(t1 - t0)
        a1 = time.perf_counter()
        alone = tk.count(a0, a1)
    ratio = during / alone if alone else float("nan")
    print("gil       %-23s %8d journeys  %7.2f s  ticks %5d / %5d alone  ratio %5.2f"
          "  (target >= %.2f: %s)  [%s]"
          % (case, len(df), t1 - t0, during, alone, ratio, target,
             "met" if ratio >= target else "not met", what))


def child_two_threads(csv, journeys):
    import pandas as pd
    T = load_module()
    df = pd.read_csv(csv, keep_default_na=False, nrows=journeys)

    def call(seed):
        return T.markov_model(df, P, C, V, var_null=N, type="odds", nsim_start=TWO_THREADS_WALKS,
                              nfold=1, conv_par=1.0, ncore=1, seed=seed, verbose=0)

    call(1)  # warm the process up, so neither side pays for the first call
    t0 = time.perf_counter()
    seq = [call(1), call(2)]
    t_seq = time.perf_counter() - t0

    par = [None, None]
    errors = []

    def run(i):
        try:
            par[i] = call(i + 1)
        except BaseException as e:  # reported below, the timing is then void
            errors.append(repr(e))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    t0 = time.perf_counter()
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    t_par = time.perf_counter() - t0
    if errors:
        print("gil       %-23s failed in a thread: %s" % (TWO_THREADS, "; ".join(errors)))
        return

    def same(a, b):
        return all(a[k].equals(b[k]) for k in a) and a.keys() == b.keys()

    equal = all(same(a, b) for a, b in zip(seq, par))
    ratio = t_par / t_seq
    print("gil       %-23s %8d journeys  one after the other %6.2f s  two threads %6.2f s"
          "  ratio %5.2f  (target <= %.2f: %s)  results equal: %s  [markov_model odds, "
          "%s walks each, ncore 1, seeds 1 and 2]"
          % (TWO_THREADS, len(df), t_seq, t_par, ratio, TWO_THREADS_TARGET,
             "met" if ratio <= TWO_THREADS_TARGET else "not met", "yes" if equal else "NO",
             "{:,}".format(TWO_THREADS_WALKS)))


# --------------------------------------------------------------- parent side

def run_child(*args):
    cmd = [sys.executable, os.path.abspath(__file__), "--child"] + [str(a) for a in args]
    r = subprocess.run(cmd, capture_output=True, text=True)
    sys.stdout.write(r.stdout)
    if r.returncode != 0:
        tail = r.stderr.strip().splitlines()[-1:] or ["exit status %d" % r.returncode]
        print("%-9s %-23s failed: %s" % (args[0], args[1], tail[0]))
    sys.stdout.flush()


def chosen_cases(ap, text, every):
    """The cases of a comma list; an unknown one ends the run with ap's error."""
    cases = [c for c in text.split(",") if c]
    unknown = [c for c in cases if c not in every]
    if unknown:
        ap.error("unknown case(s): %s" % ", ".join(unknown))
    return cases


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        part, case, csv, n = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
        if part == "handover":
            child_handover(case, csv, n)
        elif case == TWO_THREADS:
            child_two_threads(csv, n)
        else:
            child_gil(case, csv, n)
        return

    every = HANDOVER_CASES + [c for c in GIL_CASES if c not in HANDOVER_CASES] + [TWO_THREADS]
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--cases", default=",".join(every),
                    help="comma list of: " + ", ".join(every))
    ap.add_argument("--part", choices=["handover", "gil", "all"], default="all")
    ap.add_argument("--reps", type=int, default=3, help="hand-over repetitions (best of)")
    a = ap.parse_args()
    cases = chosen_cases(ap, a.cases, every)

    csv = journey_file(a.rows)
    t_start = time.perf_counter()
    print("journeys file %s (%d journeys); hand-over best of %d, interleaved"
          % (os.path.relpath(csv, ROOT), a.rows, a.reps))
    if a.part in ("handover", "all"):
        for case in HANDOVER_CASES:
            if case in cases:
                run_child("handover", case, csv, a.reps)
    if a.part in ("gil", "all"):
        for case, (_, size, _) in GIL_CASES.items():
            if case in cases:
                run_child("gil", case, csv, a.rows if size == "rows" else min(a.rows, SMALL))
        if TWO_THREADS in cases:
            run_child("gil", TWO_THREADS, csv, min(a.rows, SMALL))
    print("total %.0f s" % (time.perf_counter() - t_start))


if __name__ == "__main__":
    main()
