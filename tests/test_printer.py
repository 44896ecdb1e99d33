"""The printer of progress lines and notices at the edges of sys.stdout: a
write that frees the stream, threads still printing while the interpreter
ends, and the lines of the Python layer on a closed or failing stream."""
import contextlib
import io
import os
import sys
import textwrap

import pandas as pd
import pytest

from chains import run_code, run_codes
from test_exit import QUIET_STDOUT

with contextlib.redirect_stdout(io.StringIO()):
    import Tessivar

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEAD = textwrap.dedent("""
    import contextlib, io, os, sys, threading, time, random
    sys.path.insert(0, %r)
    with contextlib.redirect_stdout(io.StringIO()):
        import Tessivar
    import pandas as pd
""") % ROOT

DF = pd.DataFrame({"path": ["a>b", "b", "a>c>b", "c", "b>a"], "conv": [1, 2, 0, 1, 0],
                   "nulls": [2, 1, 3, 1, 2]})


def test_a_write_that_rebinds_sys_stdout_and_raises():
    # The write drops the stream's last reference: the printer must hold its
    # own for the whole write (else it reads freed memory: a crash).
    out, err = run_code(HEAD + textwrap.dedent("""
        class Stop(Exception):
            pass
        real = sys.stdout
        def write(s):
            sys.stdout = real
            raise Stop("from write")
        class Stream:
            write = staticmethod(write)
            def flush(self):
                pass
            closed = property(lambda self: False)
        df = pd.DataFrame({"path": ["a>b", "b", "a>c>b", "c"], "conv": [1, 2, 0, 1]})
        got = []
        for i in range(100):
            sys.stdout = Stream()
            try:
                Tessivar.heuristic_models(df, "path", "conv", verbose=1)
                got.append("returned")
            except Stop:
                got.append("Stop")
            sys.stdout = real
        print(sorted(set(got)))
    """))
    assert out.strip().splitlines()[-1] == "['Stop']", out + err


DAEMONS = textwrap.dedent("""
    periods = pd.DataFrame({"week": range(6), "conv": [3, 4, 2, 5, 3, 4],
                            "a": [10**5] * 6, "b": [50, 60, 70, 80, 90, 100]})
    def work(ready):
        while True:
            Tessivar.hta_model(periods, "week", "conv", ["a", "b"], nsim=3, verbose=1)
            ready.set()
""") + QUIET_STDOUT + textwrap.dedent("""
    started = [threading.Event() for _ in range(8)]
    for ready in started:
        threading.Thread(target=work, args=(ready,), daemon=True).start()
    for ready in started:   # every thread is in its loop of calls
        if not ready.wait(120):
            os._exit(3)
    time.sleep(random.uniform(0, 0.3))
    sys.exit(0)
""")


def test_daemon_threads_printing_while_the_interpreter_ends():
    # A thread that takes the interpreter's lock once it is ending is ended
    # by a forced unwinding, which a native call's error handler must never
    # swallow (an abort, about one run in 20 to 60).
    runs = 40
    codes = [HEAD + DAEMONS] * runs
    results = []
    for k in range(0, runs, 10):
        results += run_codes(codes[k:k + 10], timeout=120)
    failed = [(rc, err[-300:]) for rc, _, err in results if rc != 0]
    assert not failed, failed


# Journeys whose second order beats the first, so that choose_order finds an
# order and prints "Suggested order: k", a line of the Python layer.
ORDER_DF = pd.DataFrame({"path": ["a>b", "b>a", "a", "b", "c>a", "a>c"],
                         "conv": [40, 2, 10, 10, 30, 1], "nulls": [10, 40, 20, 20, 5, 30]})


def choose_order(verbose=1):
    return Tessivar.choose_order(ORDER_DF, "path", "conv", "nulls", max_order=3, plot=0,
                                 verbose=verbose)


def suggested_line(res):
    """The line of the suggested order: the smallest k whose median area the
    next order does not beat by more than perc_tol (0.01)."""
    m = res["auc"]["auc"].tolist()
    k = next(k for k in range(1, len(m)) if m[k - 1] * 1.01 > m[k])
    assert res["suggested_order"] == k
    return "Suggested order: %d\n" % k


def budget(mm):
    return Tessivar.markov_budget_allocation(mm, 100.0)


def test_python_layer_lines_on_a_closed_stream(monkeypatch):
    # The suggested order and the deprecation notice only lose their lines
    # on a closed sys.stdout, as progress lines do.
    mm = Tessivar.markov_model(DF, "path", "conv", var_null="nulls", type="re", verbose=0)
    with contextlib.redirect_stdout(io.StringIO()) as open_out:
        want_order = choose_order()
        want_budget = budget(mm)
    assert suggested_line(want_order) in open_out.getvalue()
    assert "markov_budget_allocation is deprecated" in open_out.getvalue()
    closed = io.StringIO()
    closed.close()
    monkeypatch.setattr(sys, "stdout", closed)
    got_order = choose_order()
    got_budget = budget(mm)
    monkeypatch.undo()
    pd.testing.assert_frame_equal(got_order["auc"], want_order["auc"])
    assert got_order["suggested_order"] == want_order["suggested_order"]
    pd.testing.assert_frame_equal(got_budget, want_budget)


class Stop(Exception):
    pass


class Raising:
    """A stream whose write raises Stop for the lines that start with
    `prefix` (every line by default) and keeps the others."""
    def __init__(self, prefix=""):
        self.prefix = prefix
        self.kept = []

    def write(self, s):
        if s.startswith(self.prefix):
            raise Stop(s)
        self.kept.append(s)

    def flush(self):
        pass


NOTICE = ("markov_budget_allocation is deprecated and it will be removed in future versions. "
          "Please use budget_allocation instead.\n")


@pytest.mark.parametrize("which", ["choose_order", "markov_budget_allocation"])
def test_python_layer_lines_on_a_failing_stream(monkeypatch, which):
    # A write that fails on an open stream is the caller's to see, also when
    # it is a line of the Python layer (the core's lines before it were
    # written), and the error is not left behind for the next call.
    mm = Tessivar.markov_model(DF, "path", "conv", var_null="nulls", type="re", verbose=0)
    with contextlib.redirect_stdout(io.StringIO()):
        want_order = choose_order(verbose=0)
        want_budget = budget(mm)
    if which == "choose_order":
        stream, call, line = Raising("Suggested order"), choose_order, \
            suggested_line(want_order)
    else:
        stream, call, line = Raising(), lambda: budget(mm), NOTICE
    monkeypatch.setattr(sys, "stdout", stream)
    with pytest.raises(Stop) as e:
        call()
    monkeypatch.undo()
    assert e.value.args == (line,)
    if which == "choose_order":
        assert stream.kept[0] == "**choose order**\n"
    # The next calls run and give their results. An error that the failed
    # line left behind would surface in them (as KeyboardInterrupt, which
    # would stop the whole run: a failure of this test instead).
    with contextlib.redirect_stdout(io.StringIO()) as out:
        try:
            got_budget = budget(mm)
            got_order = choose_order(verbose=0)
        except KeyboardInterrupt:
            pytest.fail("the next call met the error of the failed line")
    assert out.getvalue() == NOTICE
    pd.testing.assert_frame_equal(got_budget, want_budget)
    pd.testing.assert_frame_equal(got_order["auc"], want_order["auc"])


def test_a_failing_stream_stops_choose_order_at_the_core_heading(monkeypatch):
    monkeypatch.setattr(sys, "stdout", Raising())
    with pytest.raises(Stop) as e:
        choose_order()
    assert e.value.args == ("**choose order**\n",)


def test_import_with_a_closed_stream():
    out, err = run_code(textwrap.dedent("""
        import io, sys
        sys.path.insert(0, %r)
        real = sys.stdout
        closed = io.StringIO()
        closed.close()
        sys.stdout = closed
        import Tessivar
        sys.stdout = real
        print("imported", Tessivar.__version)
    """) % ROOT)
    assert out.strip() == "imported 3.9.1", out + err
