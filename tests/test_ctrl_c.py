"""Ctrl-C on the long native steps of the models: a child sends itself
SIGINT while a call runs, and the call must raise KeyboardInterrupt within
a second. Each case makes one step the long one (long windows of a single
channel, the sort of one huge journey, the frees of large state maps...), so
that a step that does not look for the signal shows as a late answer."""
import os
import textwrap

import pytest

from chains import measures, run_code

pytestmark = measures

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

HEAD = textwrap.dedent("""
    import contextlib, io, os, signal, sys, threading, time
    # Python's own handler: Ctrl-C raises KeyboardInterrupt even where the
    # suite's shell started the child with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path.insert(0, %r)
    with contextlib.redirect_stdout(io.StringIO()):
        import Tessivar as T
    import numpy as np
    import pandas as pd
""") % ROOT

# `delay` seconds into the call the child sends itself SIGINT; it prints
# how long the call took to answer.
CALL = textwrap.dedent("""
    sent = []
    def ctrl_c():
        time.sleep(%r)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=ctrl_c, daemon=True).start()
    started = time.monotonic()
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            %s
        print("\\nreturned after %%.2f s" %% (time.monotonic() - started))
    except KeyboardInterrupt:
        print("\\ninterrupted %%.3f" %% (time.monotonic() - sent[0]))
""")


def answer_time(setup, call, delay, timeout=120):
    """Seconds from the signal, sent `delay` seconds into `call` (after
    `setup`), to the KeyboardInterrupt out of it in a child process."""
    out, err = run_code(HEAD + textwrap.dedent(setup) + CALL % (delay, call), timeout)
    last = out.strip().splitlines()[-1] if out.strip() else ""
    assert last.startswith("interrupted"), out + err
    return float(last.split()[1])


# ---- windows of a long journey at a high order ---------------------------------

# One journey of 200,000 touches of one channel at order 100,000: 100,001
# windows of some 200 kB each, all of them one state. Each window's lookup
# hashes it, seconds of work in all even though every window but the first
# is a repeat.
ONE_CHANNEL = """
    df = pd.DataFrame({"path": [">".join(["a"] * 200000)], "conv": [1]})
"""


@pytest.mark.parametrize("call", [
    'T.describe_complexity(df, "path", order=100000)',
    'T.markov_model(df, "path", "conv", order=100000, verbose=0)',
])
def test_repeated_windows_of_a_long_journey(call):
    assert answer_time(ONE_CHANNEL, call, delay=1.0) < 1


# ---- the sort of one huge journey ------------------------------------------------

def test_sort_of_one_journeys_channels():
    # heuristic_models sorts a journey's channels by name to count each
    # one's touches: seconds for four million distinct channels.
    setup = """
        names = np.random.default_rng(1).permutation(4000000).tolist()
        df = pd.DataFrame({"path": [">".join(map(str, names))], "conv": [1]})
    """
    assert answer_time(setup, 'T.heuristic_models(df, "path", "conv", verbose=0)',
                       delay=1.0) < 1


# ---- state maps freed after an interrupted call -----------------------------------

def test_large_state_maps_are_not_freed_before_the_answer():
    # Order 2 over 5,000 channels: millions of states by the time the signal
    # comes. Freeing their maps takes most of a second; the call answers
    # without waiting for it.
    setup = """
        rng = np.random.default_rng(5)
        paths = [">".join(map(str, j)) for j in rng.integers(0, 5000, (400000, 6)).tolist()]
        df = pd.DataFrame({"path": paths, "conv": 1})
    """
    call = 'T.markov_model(df, "path", "conv", order=2, nsim_start=1e9, verbose=0)'
    assert answer_time(setup, call, delay=5.0) < 0.3
