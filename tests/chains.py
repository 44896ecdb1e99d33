"""Test helpers shared by the Markov-chain test modules: the exact absorbing
chain of a journey table, a child run of Python code, and a child run that
meets a signal (signal_points)."""
import ast
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import numpy as np

from signal_points import CHILD_HEAD


def absorbing_chain(df, order):
    """Order-k chain counted here from the journeys (columns path, conv,
    nulls): the channel indices by name, the states by window, the transition
    matrix q among states and, per state, the probabilities that a walk ends
    in a conversion, resp. null."""
    names, counts, states = {}, {}, {"(start)": 0}
    for path, c, m in zip(df["path"], df["conv"], df["nulls"]):
        idx = [names.setdefault(x.strip(), len(names)) for x in path.split(">") if x.strip()]
        wins = ([tuple(idx[i:i + order]) for i in range(len(idx) - order + 1)]
                if len(idx) >= order else [tuple(idx)])
        prev = "(start)"
        for w in wins:
            states.setdefault(w, len(states))
            if c + m:
                counts[prev, w] = counts.get((prev, w), 0) + c + m
            prev = w
        for end, k in (("(conversion)", c), ("(null)", m)):
            if k:
                counts[prev, end] = counts.get((prev, end), 0) + k
    n = len(states)
    q, r = np.zeros((n, n)), np.zeros((n, 2))
    for (a, b), k in counts.items():
        if b in ("(conversion)", "(null)"):
            r[states[a], int(b == "(null)")] += k
        else:
            q[states[a], states[b]] += k
    tot = q.sum(1) + r.sum(1)
    q, r = q / tot[:, None], r / tot[:, None]
    absorb = np.linalg.solve(np.eye(n) - q, r)  # per state: P(conv), P(null)
    return names, states, q, absorb


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The head of a child that meets a signal (signal_points): its own SIGINT
# handling, the module imported quietly as T, numpy, pandas and the two ways
# of sending a signal at a chosen point of a call.
SIGNAL_HEAD = CHILD_HEAD + textwrap.dedent("""
    import contextlib, io, os, sys, time
    sys.path[:0] = [%r, %r]
    with contextlib.redirect_stdout(io.StringIO()):
        import Tessivar as T
    import numpy as np
    import pandas as pd
    from signal_points import interrupted_call, raised_in_native_code
""") % (ROOT, os.path.join(ROOT, "tests"))


def signal_child(code, timeout=120):
    """(stdout, stderr) of `code` run after SIGNAL_HEAD in a fresh
    interpreter; a child that does not end in time fails the test."""
    return run_code(SIGNAL_HEAD + textwrap.dedent(code), timeout)


def reported(out, err=""):
    """(error name, seconds from the signal to the answer, module functions
    the error passed) from the last Outcome.report() line a child printed."""
    lines = [x for x in out.splitlines() if x.startswith("outcome ")]
    assert lines, out + err
    return ast.literal_eval(lines[-1][len("outcome "):])


# Child code: in_use(), the bytes malloc counts in use (mallinfo2), which a
# free shows at once, unlike the process's resident size.
IN_USE = textwrap.dedent("""
    import ctypes

    class Mallinfo2(ctypes.Structure):
        _fields_ = [(f, ctypes.c_size_t) for f in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
            "uordblks", "fordblks", "keepcost")]
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = Mallinfo2

    def in_use():
        m = libc.mallinfo2()
        return m.uordblks + m.hblkhd
""")


# A run on a sanitizer build (bash run.sh sanitize): its runtime is preloaded.
# Answer times and memory figures then measure the sanitizer, not the code.
SANITIZED = any(lib in os.environ.get("LD_PRELOAD", "") for lib in ("libasan", "libtsan"))
measures = pytest.mark.skipif(SANITIZED, reason="times and memory of a sanitizer build")


def run_code(code, timeout=60):
    """(stdout, stderr) of `code` run in a fresh interpreter; a child that
    does not end in time is killed and fails the test."""
    return run_codes([code], timeout)[0][1:]


def run_codes(codes, timeout=60, env=None):
    """(exit code, stdout, stderr) of each code, all run at once, each in a
    fresh interpreter; a child that does not end in time is killed and
    fails the test."""
    # Each child leads a process group of its own: one that does not end in
    # time is killed with every process it forked, which may hold its pipes.
    children = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=env,
                                 start_new_session=True)
                for code in codes]
    results, late = [], None
    deadline = time.monotonic() + timeout
    for p in children:
        try:
            out, err = p.communicate(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:  # the group ended meanwhile
                pass
            out, err = p.communicate()
            late = late or out + err
        results.append((p.returncode, out, err))
    if late is not None:
        pytest.fail("the child did not end: " + late)
    return results
