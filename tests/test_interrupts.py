"""Errors and signals that meet a native call: an exception raised inside a
progress line's write, and a signal handler that calls a model while another
call holds the engine on the same thread."""
import contextlib
import io
import os
import sys
import textwrap

import pandas as pd
import pytest

from chains import run_code

with contextlib.redirect_stdout(io.StringIO()):
    import Tessivar

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DF = pd.DataFrame({"path": ["a>b", "b", "a>c>b", "c"], "conv": [1, 2, 0, 1],
                   "value": [5.0, 2.0, 0.0, 1.5]})


def run_child(code, timeout=60):
    """(stdout, stderr) of `code` run in a fresh interpreter with Tessivar
    imported quietly; a child that does not end in time fails the test."""
    head = textwrap.dedent("""
        import contextlib, io, os, signal, sys, time
        # Ctrl-C raises KeyboardInterrupt even where the suite's shell started
        # the child with SIGINT ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        sys.path[:0] = [%r, %r]
        with contextlib.redirect_stdout(io.StringIO()):
            import Tessivar
        import pandas as pd
    """) % (ROOT, os.path.join(ROOT, "tests"))
    return run_code(head + textwrap.dedent(code), timeout)


class Failing:
    """A stream written in Python whose writes numbered (from 1) in `fail`
    raise Stop("from write n")."""

    def __init__(self, fail):
        self.fail, self.lines = fail, []

    def write(self, s):
        self.lines.append(s)
        if len(self.lines) in self.fail:
            raise Stop("from write %d" % len(self.lines))
        return len(s)

    def flush(self):
        pass


class ClosedStream:
    """A closed stream whose write raises `error`."""
    closed = True

    def __init__(self, error):
        self.error = error

    def write(self, s):
        raise self.error

    def flush(self):
        pass


class Stop(Exception):
    pass


def raised_by(call, stdout, monkeypatch):
    """The exception that `call()` raises with sys.stdout set to `stdout`
    (None when it returns). Everything is caught: a lost error would come
    back as KeyboardInterrupt."""
    monkeypatch.setattr(sys, "stdout", stdout)
    try:
        call()
        raised = None
    except BaseException as e:
        raised = e
    monkeypatch.undo()
    return raised


def assert_next_call_runs():
    # Nothing is left pending: the next call runs normally, a call whose fit
    # asks for a signal at every evaluation included. One journey: the
    # weight of its channel is its odds, 3 / 1.
    one = pd.DataFrame({"path": ["a"], "conv": [3], "null": [1]})
    try:
        res = Tessivar.logistic_regression(one, "path", "conv", "null", verbose=0)
    except KeyboardInterrupt:  # would end the whole test run
        pytest.fail("the next call was stopped by an error the last one kept")
    params = Tessivar.uidx(res["parameters"])
    assert dict(zip(params["channel"], params["parameter"])) == pytest.approx(
        {"a": 3.0, "*mean*": 3.0}, rel=2e-6)


def heuristic_verbose():
    return Tessivar.heuristic_models(DF, "path", "conv", "value", verbose=1)


# heuristic_models prints its heading and, at the end, one progress line;
# on four journeys no interrupt check falls between them. When both writes
# fail, the first error is the one raised (a later one must not replace it).
@pytest.mark.parametrize("fail, first", [({1}, 1), ({2}, 2), ({1, 2}, 1)])
def test_an_exception_out_of_a_progress_line_reaches_the_caller(monkeypatch, fail, first):
    out = Failing(fail)
    raised = raised_by(heuristic_verbose, out, monkeypatch)
    assert type(raised) is Stop and str(raised) == "from write %d" % first, repr(raised)
    # The later line was still written, with the first line's error set aside.
    assert out.lines == ["**heuristic models estimation**\n",
                         "Attribution, number of paths elaborated: 4\n"]
    assert_next_call_runs()


def test_a_kept_exception_comes_before_a_later_failure(monkeypatch, tmp_path):
    # The heading's write fails, then the journey file's last line does: the
    # write's error is the one raised, and nothing of it is left for the next
    # call.
    f = tmp_path / "journeys.csv"
    f.write_text("path,conv\n" + "a>b,1\n" * 100 + "c,x\n")
    raised = raised_by(lambda: Tessivar.heuristic_models(str(f), "path", "conv", verbose=1),
                       Failing({1}), monkeypatch)
    assert type(raised) is Stop, repr(raised)
    assert_next_call_runs()


def test_a_closed_stream_loses_the_lines_and_the_call_goes_on(monkeypatch):
    closed = io.StringIO()
    closed.close()
    monkeypatch.setattr(sys, "stdout", closed)
    res = Tessivar.heuristic_models(DF, "path", "conv", "value", verbose=1)
    monkeypatch.undo()
    pd.testing.assert_frame_equal(
        res, Tessivar.heuristic_models(DF, "path", "conv", "value", verbose=0))


def test_ctrl_c_out_of_a_closed_streams_write_reaches_the_caller(monkeypatch):
    # Only a plain failed write to a closed stream is dropped; a Ctrl-C's
    # handler that raised inside the write is not.
    raised = raised_by(heuristic_verbose, ClosedStream(KeyboardInterrupt("in write")),
                       monkeypatch)
    assert type(raised) is KeyboardInterrupt and str(raised) == "in write", repr(raised)
    assert_next_call_runs()


class ClosedUnderCtrlC:
    """A stream that looks closed to its writer, and whose `closed` is a
    property during which a Ctrl-C's handler runs."""

    def write(self, s):
        raise ValueError("I/O operation on closed file.")

    @property
    def closed(self):
        raise KeyboardInterrupt

    def flush(self):
        pass


def test_ctrl_c_while_the_stream_is_asked_whether_it_is_closed(monkeypatch):
    raised = raised_by(lambda: Tessivar.heuristic_models(DF, "path", "conv", verbose=1),
                       ClosedUnderCtrlC(), monkeypatch)
    assert type(raised) is KeyboardInterrupt, repr(raised)


def test_ctrl_c_inside_a_progress_line_stops_the_call():
    # The signal's handler runs inside the Python write of a progress line;
    # its KeyboardInterrupt must stop the run (tens of seconds of traffic
    # moves) within a second, not be dropped with the line.
    out, err = run_child("""
        df = pd.DataFrame({"week": ["w0", "w1", "w2", "w3"], "conv": [3, 4, 2, 5],
                           "a": [10**7] * 4, "b": [50, 60, 70, 80]})
        class Out:
            sent = None
            def write(self, s):
                if self.sent is None and s.startswith("Move Traffic"):
                    self.sent = time.monotonic()
                    os.kill(os.getpid(), signal.SIGINT)
                    for _ in range(1000):  # the handler runs here
                        pass
                return len(s)
            def flush(self):
                pass
        o = sys.stdout = Out()
        try:
            Tessivar.hta_model(df, "week", "conv", ["a", "b"], nsim=1, verbose=1)
            r = "returned"
        except KeyboardInterrupt:
            r = "interrupted"
        sys.stdout = sys.__stdout__
        print(r, time.monotonic() - o.sent)
    """)
    word, seconds = out.split()
    assert word == "interrupted", out + err
    assert float(seconds) < 1


def test_a_signal_handler_calling_an_engine_model_is_refused():
    # hta_model from a SIGALRM handler while choose_order holds the engine on
    # the same thread: it would wait for itself for ever. The signal is sent
    # from choose_order's heading line, written once it holds the engine, so
    # the handler always meets it there, however fast the machine.
    out, err = run_child("""
        n = 2000
        df = pd.DataFrame({"path": ["a>b", "b", "a>c>b", "c"] * (n // 4),
                           "conv": [1, 2, 0, 1] * (n // 4), "nulls": [2, 1, 3, 1] * (n // 4)})
        hta = pd.DataFrame({"week": [1, 2, 3], "conv": [3, 4, 2], "a": [40, 50, 60]})
        def handler(*_):
            Tessivar.hta_model(hta, "week", "conv", ["a"], nsim=2, verbose=0)
        signal.signal(signal.SIGALRM, handler)
        class Heading:
            def write(self, s):
                if s.startswith("**choose order**"):
                    os.kill(os.getpid(), signal.SIGALRM)
                return len(s)
            def flush(self):
                pass
        sys.stdout = Heading()
        try:
            Tessivar.choose_order(df, "path", "conv", "nulls", max_order=2, nfold=4,
                                  plot=0, verbose=1)
            r = "returned"
        except RuntimeError as e:
            r = "RuntimeError: %s" % e
        sys.stdout = sys.__stdout__
        print(r)
        # The engine is free again.
        r = Tessivar.hta_model(hta, "week", "conv", ["a"], nsim=2, verbose=0)
        print("after", round(r["a"].sum()))
    """, timeout=30)
    # hta_model prints its estimated rate whatever verbose says.
    lines = [x for x in out.splitlines() if not x.startswith("Estimated")]
    assert lines[0].startswith("RuntimeError: hta_model cannot run while choose_order"), out + err
    assert lines[1] == "after 9", out + err


def test_a_signal_handler_may_call_a_model_that_needs_no_engine():
    # SIGALRM comes once hta_model's core runs: its handler runs inside the
    # core's interrupt check, while hta_model holds the engine, and calls
    # heuristic_models; hta_model then ends with the result it has alone.
    # The traffic is sized from a measurement here, so that the run lasts
    # half a second, which the signal's way to the next check (20 ms at
    # most) never outlasts.
    out, err = run_child("""
        from signal_points import interrupted_call
        def periods(a):
            return pd.DataFrame({"week": range(4), "conv": [3, 4, 2, 5], "a": [a] * 4,
                                 "b": [50, 60, 70, 80]})
        a = 2 * 10**5
        t = time.monotonic()
        Tessivar.hta_model(periods(a), "week", "conv", ["a", "b"], nsim=1, verbose=0)
        a = int(a * max(1.0, 0.5 / (time.monotonic() - t)))
        df = pd.DataFrame({"path": ["a>b", "b"], "conv": [1, 2]})
        seen = []
        def handler(*_):
            seen.append(len(Tessivar.heuristic_models(df, "path", "conv", verbose=0)))
        signal.signal(signal.SIGALRM, handler)
        o = interrupted_call(Tessivar.hta_model, periods(a), "week", "conv", ["a", "b"], nsim=1,
                             verbose=0, sig=signal.SIGALRM, give_up=60)
        print(seen, o.error, round(o.result[["a", "b"]].to_numpy().sum()))
    """)
    assert out.splitlines()[-1] == "[3] None 14", out + err
