"""Test helpers shared by the Markov-chain test modules: the exact absorbing
chain of a journey table, a child run of Python code, and a Ctrl-C sent to
a child run."""
import os
import signal
import subprocess
import sys
import time

import pytest

import numpy as np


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


def interrupt_when_ready(p, delay=1.0):
    """Sends SIGINT to the child `p` `delay` seconds after it printed "ready";
    (stdout, stderr, seconds from the signal to its end)."""
    try:
        assert p.stdout.readline() == "ready\n"
        time.sleep(delay)  # the run is under way
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
        answered = time.monotonic() - sent
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()
    return out, err, answered


def interrupt_code(code, delay=1.0, args=(), env=None):
    """interrupt_when_ready on `code` run in a fresh interpreter (with the
    command-line arguments `args`) that first sets the default SIGINT
    handling, which the shell that started the suite may have set to
    ignore."""
    head = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"
    p = subprocess.Popen([sys.executable, "-c", head + code, *args], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=env)
    return interrupt_when_ready(p, delay)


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
