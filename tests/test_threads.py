"""Model calls from several Python threads: the native work runs without the
interpreter's lock, so calls overlap; each must give what it gives alone."""
import contextlib
import io
import os
import textwrap
import threading

import numpy as np
import pandas as pd
import pytest

with contextlib.redirect_stdout(io.StringIO()):
    import Tessivar
from chains import reported, run_code
from signal_points import CHILD_HEAD
from test_compare import events

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def journeys(n=400, seed=7):
    rng = np.random.RandomState(seed)
    names = np.array(["a", "b", "c", "d", "e"])
    paths = [">".join(names[rng.randint(0, 5, size=rng.randint(1, 5))]) for _ in range(n)]
    return pd.DataFrame({"path": paths,
                         "conv": rng.poisson(1.0, size=n),
                         "value": np.round(rng.uniform(1, 50, size=n), 2),
                         "nulls": rng.poisson(2.0, size=n)})


DF = journeys()
EV, CTR = events(400, 20, 2)
HTA = pd.DataFrame({"week": range(1, 7), "conv": [30, 42, 25, 38, 40, 33],
                    "a": [400, 520, 380, 450, 470, 410], "b": [200, 260, 210, 240, 230, 220],
                    "c": [90, 110, 95, 100, 120, 105]})

CALLS = {
    "markov_model": lambda: Tessivar.markov_model(
        DF, "path", "conv", var_null="nulls", var_value="value", type="odds", seed=3,
        nsim_start=20000, ncore=2, verbose=0),
    "shapley": lambda: Tessivar.shapley(
        DF, "path", "conv", var_null="nulls", type_worth="odds", verbose=0),
    "logistic_regression": lambda: Tessivar.logistic_regression(
        DF, "path", "conv", "nulls", verbose=0),
    "choose_order": lambda: Tessivar.choose_order(
        DF, "path", "conv", var_null="nulls", max_order=3, nfold=4, seed=11, plot=0,
        verbose=0),
    "hta_model": lambda: Tessivar.hta_model(
        HTA, "week", "conv", ["a", "b", "c"], glob_conv_rate=0.1, mean_cj_length=2, nsim=5,
        seed=5, type_curve="roc", verbose=0),
    "compare_models on a journey table": lambda: Tessivar.compare_models(
        DF, "path", "conv", "nulls", niter=5, max_markov_order=2, perc_sample=0.3, seed=3,
        verbose=0),
    "compare_models on touch events": lambda: Tessivar.compare_models(
        EV, channel_conv_name="conv", df_ctr=CTR, niter=5, max_markov_order=2,
        perc_sample=0.3, seed=3, verbose=0),
}


def flatten(result):
    """The tables, arrays and numbers of a result, by key."""
    if isinstance(result, pd.DataFrame):
        return {"": result}
    if isinstance(result, dict):
        out = {}
        for k, v in result.items():
            for k2, v2 in flatten(v).items():
                out[str(k) + "/" + k2] = v2
        return out
    return {"": result}


def assert_same(a, b):
    fa, fb = flatten(a), flatten(b)
    assert fa.keys() == fb.keys()
    for k in fa:
        x, y = fa[k], fb[k]
        if isinstance(x, pd.DataFrame):
            pd.testing.assert_frame_equal(x, y, check_exact=True)
        elif isinstance(x, (list, tuple, np.ndarray)):
            np.testing.assert_array_equal(np.asarray(x), np.asarray(y))
        else:
            assert x == y or (x != x and y != y), k


def test_concurrent_models_give_their_results_alone():
    alone = {name: call() for name, call in CALLS.items()}
    # Every model twice, all at once: the calls on the shared engine wait for
    # each other, the others overlap fully.
    jobs = [(name, call) for name, call in CALLS.items()] * 2
    results = [None] * len(jobs)
    errors = []
    start = threading.Barrier(len(jobs))

    def work(i, call):
        try:
            start.wait()
            results[i] = call()
        except BaseException as e:  # noqa: B902 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i, call)) for i, (_, call) in enumerate(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors, errors
    for (name, _), res in zip(jobs, results):
        assert_same(res, alone[name])


def test_engine_calls_that_overlap_for_long():
    # Two seeded choose_order runs of half a second or more each (their
    # folds sized from a measurement here): the later one waits for the
    # engine through many wait slices of 20 ms, and each gives its lone
    # result.
    out, err = run_child("""
        import numpy as np
        rng = np.random.RandomState(5)
        names = np.array(list("abcdef"))
        n = 2500
        paths = [">".join(names[rng.randint(0, 6, size=rng.randint(1, 6))]) for _ in range(n)]
        big = pd.DataFrame({"path": paths, "conv": rng.poisson(1000, n),
                            "nulls": rng.poisson(3000, n)})
        def call(nfold):
            r = Tessivar.choose_order(big, "path", "conv", var_null="nulls", max_order=4,
                                      nfold=nfold, seed=11, plot=0, verbose=0)
            return r["auc"]["auc"].tolist(), r["suggested_order"]
        nfold = 10
        for _ in range(6):
            t0 = time.monotonic()
            alone = call(nfold)
            took = time.monotonic() - t0
            if took >= 0.5:
                break
            nfold = int(nfold * min(10.0, 0.7 / took)) + 1
        start = threading.Barrier(2)
        got, starts, ends = [None, None], [0, 0], [0, 0]
        def work(i):
            start.wait()
            starts[i] = time.monotonic()
            got[i] = call(nfold)
            ends[i] = time.monotonic()
        threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(repr((took, min(ends) - max(starts), got[0] == alone, got[1] == alone)))
    """, timeout=120)
    took, overlap, first, second = eval(out.strip().splitlines()[-1])
    assert took >= 0.5 and overlap > 0.25, (took, overlap)
    assert first and second, err


CHILD = CHILD_HEAD + textwrap.dedent("""
    import contextlib, io, os, signal, sys, threading, time
    sys.path.insert(0, %r)
    with contextlib.redirect_stdout(io.StringIO()):
        import Tessivar
    import pandas as pd
    df = pd.DataFrame({"path": ["A>B", "B>A>C", "C", "A>A>B>C", "B", "C>B", "A>C>A"],
                       "conv": [3, 2, 4, 1, 1, 2, 0], "nulls": [5, 3, 2, 4, 6, 1, 3]})
""") % ROOT


def run_child(code, timeout=60):
    return run_code(CHILD + textwrap.dedent(code), timeout)


def test_watchdog_thread_stops_a_long_simulation():
    # The watchdog can only run while the simulation runs if the simulation
    # released the lock; its signal must then stop the call. The call would
    # run for minutes, so the watchdog's delay cannot come after its end.
    out, err = run_child("""
        sent = []
        def watchdog():
            time.sleep(0.5)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=watchdog, daemon=True).start()
        try:
            Tessivar.markov_model(df, "path", "conv", var_null="nulls", verbose=0,
                                  nsim_start=2**31, nfold=2, conv_par=0, seed=1, ncore=2)
            print("returned")
        except KeyboardInterrupt:
            print("interrupted %.3f" % (time.monotonic() - sent[0]))
    """)
    assert out.startswith("interrupted"), out + err
    assert float(out.split()[1]) < 1


def test_ctrl_c_after_the_module_was_first_imported_on_another_thread():
    # The signal checks run on the interpreter's main thread, wherever the
    # module was imported first.
    out, err = run_code(CHILD_HEAD + textwrap.dedent("""
        import contextlib, io, sys, threading
        sys.path[:0] = [%r, %r]
        def load():
            with contextlib.redirect_stdout(io.StringIO()):
                import Tessivar
        t = threading.Thread(target=load)
        t.start()
        t.join()
        import Tessivar
        import pandas as pd
        from signal_points import interrupted_call
        df = pd.DataFrame({"path": ["A>B", "B>A>C", "C"], "conv": [3, 2, 4], "nulls": [5, 3, 2]})
        o = interrupted_call(Tessivar.markov_model, df, "path", "conv", var_null="nulls",
                             verbose=0, nsim_start=2**31, nfold=2, conv_par=0, seed=1,
                             give_up=10)
        print(o.report())
    """) % (ROOT, os.path.join(ROOT, "tests")))
    error, answered, where = reported(out, err)
    assert error == "KeyboardInterrupt" and answered < 1, out + err


def test_progress_lines_stay_whole_and_in_order():
    # A verbose call prints while another thread prints as well: each of the
    # call's lines arrives whole, and in the order it has alone.
    out, err = run_child("""
        def verbose_run():
            Tessivar.markov_model(df, "path", "conv", var_null="nulls", verbose=1,
                                  nsim_start=20000, nfold=5, seed=2, ncore=2)
        buf = io.StringIO()
        with contextlib.redirect_stdout(buf):
            verbose_run()
        alone = buf.getvalue().splitlines()
        stop = threading.Event()
        def chatter():
            while not stop.is_set():
                print("tick")
        buf = io.StringIO()
        with contextlib.redirect_stdout(buf):
            t = threading.Thread(target=chatter)
            t.start()
            verbose_run()
            stop.set()
            t.join()
        mixed = [x for x in buf.getvalue().splitlines() if x != "tick"]
        print(repr(alone))
        print(repr(mixed))
    """)
    lines = out.splitlines()
    alone, mixed = eval(lines[0]), eval(lines[1])
    assert len(alone) > 3
    assert mixed == alone, err
