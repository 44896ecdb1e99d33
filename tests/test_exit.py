"""The end of the process and forked children, whatever other threads are
doing in the module's calls: a script ends with its own status, never an
abort or a hang; lines reach the stream the script chose or are dropped only
when nothing is left to write them to; a child of fork() works as a fresh
process. Every run is a child process with a timeout."""
import os
import textwrap

import numpy as np
import pytest

from chains import run_codes

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

HEAD = textwrap.dedent("""
    import contextlib, io, os, signal, sys, threading, time
    sys.path.insert(0, %r)
    with contextlib.redirect_stdout(io.StringIO()):
        import Tessivar as T
    import numpy as np
    import pandas as pd
    periods = pd.DataFrame({"week": ["w%%d" %% i for i in range(30)],
                            "conv": [3, 5, 2, 6, 4] * 6, "search": [12, 15, 9, 16, 11] * 6,
                            "display": [30, 28, 31, 26, 20] * 6})
    journeys = pd.DataFrame({"path": ["a>b>c", "b>c", "a", "c>a>b"] * 50,
                             "conv": [1, 0, 2, 1] * 50, "nulls": [3, 2, 1, 4] * 50})
    rows = pd.DataFrame({"path_id": np.repeat(np.arange(200), 3), "channel": ["a", "b", "c"] * 200,
                         "attribution": np.random.default_rng(1).random(600)})
    mmm = pd.DataFrame({"channel": ["a", "b", "c"], "attribution": [100.0, 10.0, 1.0]})
""") % ROOT

# Calls that write progress lines (hta_model writes its estimate line
# whatever verbose says), each looped by daemon threads.
LOOPED = textwrap.dedent("""
    CALLS = [
        lambda: T.hta_model(periods, "week", "conv", ["search", "display"], nsim=3, verbose=1),
        lambda: T.hta_model(periods, "week", "conv", ["search", "display"], nsim=3, verbose=0),
        lambda: T.combine_mta_mmm(rows, mmm, max_steps=20, verbose=1),
        lambda: T.markov_model(journeys, "path", "conv", var_null="nulls", nsim_start=20000,
                               nfold=2, verbose=1),
    ]
    def start_daemons(per_call):
        started = []
        for call in CALLS * per_call:
            ready = threading.Event()
            def loop(call=call, ready=ready):
                while True:
                    call()
                    ready.set()
            threading.Thread(target=loop, daemon=True).start()
            started.append(ready)
        # every thread is in its loop of calls before the script ends
        for ready in started:
            if not ready.wait(120):
                os._exit(3)
""")

# A Python stream whose write lets the interpreter's lock go, as a
# notebook's does: a thread is inside such a write more often than not.
SLOW_STDOUT = textwrap.dedent("""
    class SlowOut:
        def write(self, s):
            time.sleep(0.0005)
            return len(s)
        def flush(self):
            pass
    sys.stdout = SlowOut()
""")

# A Python stream that discards every line.
QUIET_STDOUT = textwrap.dedent("""
    class Quiet:
        def write(self, s):
            return len(s)
        def flush(self):
            pass
    sys.stdout = Quiet()
""")

# How a script ends, with the status it gives.
ENDINGS = {
    "sys.exit": ("sys.exit(0)", 0),
    "the end of the script": ("pass", 0),
    "an unhandled exception": ("raise RuntimeError('the script fails')", 1),
    "a SIGTERM handler calling sys.exit": (textwrap.dedent("""
        signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(60)
        os._exit(4)
    """), 0),
}

# Finalization clears the script's names: this one's clearing lets the lock
# go for a while, so that waiting threads take it once the end has begun.
SLOW_END = textwrap.dedent("""
    class SlowEnd:
        def __del__(self):
            time.sleep(0.05)
    slow_end = SlowEnd()
""")


@pytest.mark.parametrize("stdout", ["pipe", "python"])
@pytest.mark.parametrize("ending", list(ENDINGS))
def test_the_script_ends_with_its_status_while_threads_print(ending, stdout):
    # The interpreter ends a thread that takes its lock once finalization
    # has begun: in a progress line, or inside a write that let the lock go.
    # That thread must never unwind through the native call's catch-all
    # handler (which takes the lock again: "FATAL: exception not rethrown").
    end, status = ENDINGS[ending]
    code = (HEAD + LOOPED + (SLOW_STDOUT if stdout == "python" else "") + SLOW_END
            + "start_daemons(2)\n" + textwrap.dedent(end))
    results = run_codes([code] * 12, timeout=240)
    got = [(rc, err.strip().splitlines()[-1:] if rc != status else "") for rc, _, err in results]
    assert got == [(status, "")] * 12


# A thread inside a write when finalization begins: the write naps in short
# slices, so it takes the lock again while the end runs.
INSIDE_A_WRITE = textwrap.dedent("""
    inside = threading.Event()
    class Napping:
        def write(self, s):
            if threading.current_thread() is not threading.main_thread():
                inside.set()
                while True:
                    time.sleep(0.001)
            return len(s)
        def flush(self):
            pass
    sys.stdout = Napping()
    threading.Thread(target=lambda: T.hta_model(periods, "week", "conv", ["search", "display"],
                                                nsim=3, verbose=1), daemon=True).start()
    if not inside.wait(120):
        os._exit(3)
""")


@pytest.mark.parametrize("ending", ["sys.exit", "an unhandled exception"])
def test_a_thread_inside_a_write_when_the_end_begins(ending):
    end, status = ENDINGS[ending]
    results = run_codes([HEAD + SLOW_END + INSIDE_A_WRITE + end] * 4, timeout=120)
    assert [rc for rc, _, _ in results] == [status] * 4, [err[-300:] for _, _, err in results]


def test_lines_never_bypass_the_chosen_stream():
    # Threads still in calls once the interpreter has ended drop their lines:
    # nothing reaches the process's own stdout past the script's sys.stdout.
    code = HEAD + LOOPED + QUIET_STDOUT + SLOW_END + "start_daemons(2)\nsys.exit(0)\n"
    results = run_codes([code] * 3, timeout=240)
    assert [(rc, out) for rc, out, _ in results] == [(0, "")] * 3, results[0][2][-300:]


def test_threads_print_in_an_exit_handler():
    # Exit handlers run with the interpreter intact, also those registered
    # before the import (which run after the module's own): a thread's call
    # there prints all its lines, as on the main thread.
    code = textwrap.dedent("""
        import atexit, os, sys, threading
        sys.path.insert(0, %r)
        import numpy as np, pandas as pd
        class Count:
            lines = 0
            def write(self, s):
                Count.lines += s.count("\\n")
                return len(s)
            def flush(self):
                pass
        def handler():
            T = sys.modules["Tessivar"]
            rows = pd.DataFrame({"path_id": np.repeat(np.arange(50), 3),
                                 "channel": ["a", "b", "c"] * 50,
                                 "attribution": np.random.default_rng(1).random(150)})
            mmm = pd.DataFrame({"channel": ["a", "b", "c"], "attribution": [100.0, 10.0, 1.0]})
            sys.stdout = Count()
            call = lambda: T.combine_mta_mmm(rows, mmm, max_steps=50, verbose=1)
            call()
            on_main = Count.lines
            th = threading.Thread(target=call)
            th.start()
            th.join()
            sys.stderr.write("%%d %%d\\n" %% (on_main, Count.lines - on_main))
        atexit.register(handler)
        import Tessivar
    """) % ROOT
    [(rc, _, err)] = run_codes([code], timeout=120)
    on_main, on_thread = map(int, err.split()[-2:])
    assert rc == 0 and on_main > 2 and on_thread == on_main, err


# ---- forked children ----------------------------------------------------------------

def run_forks(code):
    [(rc, out, err)] = run_codes([HEAD + textwrap.dedent(code)], timeout=240)
    assert rc == 0, out + err
    return out


def test_a_child_forked_while_threads_print_exits():
    # Threads of the parent were on their way to the interpreter's lock when
    # it forked; the child has none of them, and its end waits for none.
    out = run_forks("""
        sys.stdout = open(os.devnull, "w")
        sys.setswitchinterval(1.0)   # the printing thread waits for the lock held below
        def printer():
            while True:
                T.hta_model(periods, "week", "conv", ["search", "display"], nsim=3, verbose=1)
        threading.Thread(target=printer, daemon=True).start()
        T.hta_model(periods, "week", "conv", ["search", "display"], nsim=1, verbose=1)
        hung = 0
        for i in range(10):   # until one child hangs
            t = time.monotonic()
            while time.monotonic() - t < 0.02:   # the lock is held here, threads wait for it
                pass
            pid = os.fork()
            if pid == 0:
                sys.exit(0)
            t0 = time.monotonic()
            while os.waitpid(pid, os.WNOHANG) == (0, 0):
                if time.monotonic() - t0 > 60:
                    hung += 1
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    break
                time.sleep(0.01)
            if hung:
                break
        sys.__stdout__.write("hung %d\\n" % hung)
    """)
    assert out.split() == ["hung", "0"]


def test_a_child_forked_while_another_thread_holds_the_engine():
    # The parent's thread holds the random engine (inside hta_model's line)
    # when the main thread forks: the child's own call gets the engine, and
    # its seeded result is the parent's.
    out = run_forks("""
        parent = os.getpid()
        inside, forked = threading.Event(), threading.Event()
        class Holding:
            def write(self, s):
                if os.getpid() == parent and threading.current_thread().name == "holder":
                    inside.set()
                    forked.wait()
                return len(s)
            def flush(self):
                pass
        sys.stdout = Holding()
        call = lambda: T.hta_model(periods, "week", "conv", ["search", "display"], nsim=2,
                                   seed=9, verbose=0)
        want = call()
        holder = threading.Thread(target=call, name="holder", daemon=True)
        holder.start()
        assert inside.wait(120)
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            got = call()
            os.write(w, b"same" if got.equals(want) else b"differs")
            os._exit(0)
        os.close(w)
        t0 = time.monotonic()
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() - t0 > 60:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                break
            time.sleep(0.01)
        answer = os.read(r, 16).decode() or "no answer"
        forked.set()
        holder.join()
        sys.__stdout__.write(answer + "\\n")
    """)
    assert out.strip() == "same"


@pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="ThreadSanitizer does not follow threads started after a fork")
@pytest.mark.parametrize("forking", ["main", "other"])
def test_ctrl_c_in_a_child_forked_from_any_thread(forking):
    # In the child the forking thread is the main one: the core's signal
    # checks must look on it. The signal comes from another thread of the
    # child once the simulation runs (the lock is let go only there), so
    # only the core's own check can see it.
    out = run_forks("""
        def child():
            signal.signal(signal.SIGINT, signal.default_int_handler)
            sys.setswitchinterval(100.0)   # the sender runs only once the core lets the lock go
            built = threading.Event()
            class Lines:
                def write(self, s):
                    if s.startswith("Building transition matrix"):
                        built.set()
                    return len(s)
                def flush(self):
                    pass
            def sender():
                built.wait()
                os.kill(os.getpid(), signal.SIGINT)
            threading.Thread(target=sender, daemon=True).start()
            sys.stdout = Lines()
            try:
                T.markov_model(journeys, "path", "conv", var_null="nulls", nsim_start=2**31,
                               nfold=2, conv_par=0.0, ncore=2, verbose=1)
                os._exit(2)
            except KeyboardInterrupt:
                os._exit(0)
        def fork_and_wait():
            pid = os.fork()
            if pid == 0:
                child()
            t0 = time.monotonic()
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                if time.monotonic() - t0 > 60:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    sys.__stdout__.write("still running after 60 s\\n")
                    return
                time.sleep(0.01)
            code = os.waitstatus_to_exitcode(status)
            sys.__stdout__.write("answered\\n" if code == 0 else "ended with %%d\\n" %% code)
        if %r == "main":
            fork_and_wait()
        else:
            th = threading.Thread(target=fork_and_wait)
            th.start()
            th.join()
    """ % forking)
    assert out.strip() == "answered"
