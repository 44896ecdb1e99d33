"""Ctrl-C on the long native steps of the models: in a child process, another
thread sends SIGINT once the step runs, and the call must raise
KeyboardInterrupt within a second. Each case makes one step the long one
(long windows of a single channel, the sort of one huge journey, the frees
of large state maps...), so that a step that does not look for the signal
shows as a late answer."""
import textwrap

import pytest

from chains import measures, reported, signal_child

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
    # the chain is built and the walks run. Freeing the state maps takes
    # longer than the answer; the call answers without waiting for it, so
    # most of the chain's memory is still in use when KeyboardInterrupt
    # arrives, and it is given back soon after. Memory in use is what malloc
    # counts (mallinfo2), which a free shows at once.
    out, err = signal_child("""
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

        rng = np.random.default_rng(5)
        paths = [">".join(map(str, j)) for j in rng.integers(0, 5000, (200000, 6)).tolist()]
        df = pd.DataFrame({"path": paths, "conv": 1})
        before, built = in_use(), []
        o = interrupted_call(T.markov_model, df, "path", "conv", order=2, nsim_start=1e9,
                             verbose=1, at_line="Building transition matrix",
                             on_arming=lambda: built.append(in_use()), give_up=10)
        at_answer = in_use()
        chain = built[0] - before
        deadline = time.monotonic() + 60
        while in_use() - before > chain / 4 and time.monotonic() < deadline:
            time.sleep(0.01)
        print(o.report())
        print("held", (at_answer - before) / chain, (in_use() - before) / chain)
    """, timeout=180)
    error, answered, where = reported(out, err)
    assert error == "KeyboardInterrupt" and answered < 1, out + err
    # Still held at the answer, and freed afterwards.
    at_answer, later = map(float, out.split()[-2:])
    assert at_answer > 0.5 and later <= 0.25, out
