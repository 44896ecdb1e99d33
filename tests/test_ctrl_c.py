"""Ctrl-C on the long native steps of the models: in a child process, another
thread sends SIGINT once the step runs, and the call must raise
KeyboardInterrupt within a second. Each case makes one step the long one
(long windows of a single channel, the sort of one huge journey, the frees
of large state maps...), so that a step that does not look for the signal
shows as a late answer."""
import textwrap

import pytest

from chains import IN_USE, measures, reported, signal_child

pytestmark = measures


def answer(setup, call):
    """Seconds from the signal to the KeyboardInterrupt out of `call` (the
    arguments of interrupted_call: the function, then its own) in a child,
    after `setup`; SIGINT comes once the call's core runs."""
    out, err = signal_child(textwrap.dedent(setup) + """
o = interrupted_call(%s, give_up=10)
print(o.report())
""" % call)
    error, answered, where = reported(out, err)
    assert error == "KeyboardInterrupt", out + err
    return answered


# ---- windows of a long journey at a high order ---------------------------------

# One journey of 200,000 touches of one channel at order 100,000: 100,001
# windows of some 200 kB each, all of them one state. Each window's lookup
# hashes it, seconds of work in all even though every window but the first
# is a repeat.
ONE_CHANNEL = """
    df = pd.DataFrame({"path": [">".join(["a"] * 200000)], "conv": [1]})
"""


@pytest.mark.parametrize("call", [
    'T.describe_complexity, df, "path", order=100000',
    'T.markov_model, df, "path", "conv", order=100000, verbose=0',
])
def test_repeated_windows_of_a_long_journey(call):
    assert answer(ONE_CHANNEL, call) < 1


# ---- the sort of one huge journey ------------------------------------------------

def test_sort_of_one_journeys_channels():
    # heuristic_models sorts a journey's channels by name to count each
    # one's touches: seconds for four million distinct channels.
    setup = """
        names = np.random.default_rng(1).permutation(4000000).tolist()
        df = pd.DataFrame({"path": [">".join(map(str, names))], "conv": [1]})
    """
    assert answer(setup, 'T.heuristic_models, df, "path", "conv", verbose=0') < 1


# ---- state maps freed after an interrupted call -----------------------------------

def test_large_state_maps_are_not_freed_before_the_answer():
    # Order 2 over 5,000 channels: about a million states. SIGINT comes once
    # the chain is built and the walks run. The call answers without waiting
    # for the free of the state maps: a thread of its own, started after the
    # signal, frees them and is still at work when KeyboardInterrupt arrives.
    # Once it has ended, the chain's memory is given back (what malloc counts
    # in use: mallinfo2).
    out, err = signal_child(IN_USE + textwrap.dedent("""
        import threading

        def native_threads():
            python = {t.native_id for t in threading.enumerate()}
            return set(map(int, os.listdir("/proc/self/task"))) - python

        rng = np.random.default_rng(5)
        paths = [">".join(map(str, j)) for j in rng.integers(0, 5000, (200000, 6)).tolist()]
        df = pd.DataFrame({"path": paths, "conv": 1})
        before, built, earlier = in_use(), [], set()
        def at_signal():
            # Threads there before the signal (the walkers, the watcher itself)
            # may linger a moment after they end.
            earlier.update(native_threads(), [threading.get_native_id()])
        o = interrupted_call(T.markov_model, df, "path", "conv", order=2, nsim_start=1e9,
                             verbose=1, at_line="Building transition matrix",
                             on_arming=lambda: built.append(in_use()), before_signal=at_signal,
                             give_up=10)
        freeing = native_threads() - earlier
        looked = time.monotonic()
        deadline = looked + 60
        while native_threads() & freeing and time.monotonic() < deadline:
            time.sleep(0.001)
        print(o.report())
        print("looked %.4f s after the answer, the free ended %.4f s later"
              % (looked - o.ended, time.monotonic() - looked))
        print("freeing", len(freeing), len(native_threads() & freeing),
              (in_use() - before) / (built[0] - before))
    """), timeout=180)
    error, answered, where = reported(out, err)
    assert error == "KeyboardInterrupt" and answered < 1, out + err
    # A thread frees the maps at the answer; it ends, and the memory is back.
    freeing, left, kept = out.split()[-3:]
    assert freeing == "1" and left == "0" and float(kept) < 0.1, out
