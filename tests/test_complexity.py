"""describe_complexity: counts of journeys, channels and states, state groups,
checks."""
import numpy as np
import pandas as pd
import pytest
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

import Tessivar


def reference(paths, order, sep):
    """Channels, states and group sizes computed independently: states are
    windows of channel names, groups the connected components of the graph
    that links the states of each journey."""
    channels, states, journeys = {}, {}, []
    for p in paths:
        pieces = [p] if sep == "" else p.split(sep)
        names = [x.strip(" ") for x in pieces if x.strip(" ") != ""]
        for n in names:
            channels.setdefault(n, len(channels))
        if not names:
            journeys.append([])
            continue
        k = min(order, len(names))
        ws = [tuple(names[i:i + k]) for i in range(len(names) - k + 1)]
        for w in ws:
            states.setdefault(w, len(states))
        journeys.append([states[w] for w in ws])
    s = len(states)
    rows, cols = [], []
    for j in journeys:
        for a in j:
            rows.append(a)
            cols.append(j[0])
    if s:
        g = coo_matrix((np.ones(len(rows)), (rows, cols)), shape=(s, s))
        _, label = connected_components(g, directed=False)
    # Groups are numbered by the first journey that reaches them.
    order_seen, sizes = [], {}
    for j in journeys:
        for a in j:
            if label[a] not in sizes:
                order_seen.append(label[a])
                sizes[label[a]] = 0
    for a in range(s):
        sizes[label[a]] += 1
    return len(channels), s, [float(sizes[x]) for x in order_seen]


@pytest.mark.parametrize("paths, order, sep, nch, nst, groups", [
    (["a > b", "b > c", "d"], 1, ">", 4, 4, [3.0, 1.0]),
    (["a > b", "b > c", "d"], 2, ">", 4, 3, [1.0, 1.0, 1.0]),
    (["a>b", "c", "c>b>d"], 1, ">", 4, 4, [4.0]),
    # repeats: adjacent and not adjacent; blank and empty pieces skipped
    (["a>a>b>a>b", " >a>> b "], 2, ">", 2, 3, [3.0]),
    (["a>b>c", "x"], 10 ** 12, ">", 4, 2, [1.0, 1.0]),
    (["", "  ", ">"], 1, ">", 0, 0, []),
    ([" a>b ", "a>b"], 1, "", 1, 1, [1.0]),
    # inner blanks are kept, so these are two channels
    (["x  y", "x y"], 1, ">", 2, 2, [1.0, 1.0]),
    # the merge of two groups leaves the emptied one out
    (["a", "b", "c", "b>c", "a>c"], 1, ">", 3, 3, [3.0]),
])
def test_hand_cases(paths, order, sep, nch, nst, groups):
    r = Tessivar.describe_complexity(pd.DataFrame({"p": paths}), "p", order, sep)
    assert list(r) == ["npaths", "nchannels", "nchannels_sim", "group_len"]
    assert r == {"npaths": [float(len(paths))], "nchannels": [float(nch)],
                 "nchannels_sim": [float(nst)], "group_len": groups}


@pytest.mark.parametrize("order", [1, 2, 3])
def test_random_tables_against_components(order):
    rng = np.random.RandomState(order)
    letters = list("abcdefghijklmnopqrstuvwxyz")
    paths = [">".join(rng.choice(letters, size=rng.randint(0, 4))) for _ in range(60)]
    nch, nst, groups = reference(paths, order, ">")
    r = Tessivar.describe_complexity(pd.DataFrame({"p": paths}), "p", order=order)
    assert r["nchannels"] == [float(nch)] and r["nchannels_sim"] == [float(nst)]
    assert r["group_len"] == groups
    assert sum(groups) == nst


def test_non_ascii_separator_is_refused():
    # "»" is two bytes in UTF-8: the core would split at the first one and
    # start the following names with the second.
    with pytest.raises(NameError, match="^sep must be an ASCII character$"):
        Tessivar.describe_complexity(pd.DataFrame({"p": ["a»b", "b"]}), "p", sep="»")


def test_fractional_order_is_truncated():
    d = pd.DataFrame({"p": ["a>b>c"]})
    assert Tessivar.describe_complexity(d, "p", 2.7) == Tessivar.describe_complexity(d, "p", 2)


@pytest.mark.parametrize("args, msg", [
    (("journeys.csv", "p"), "Data must be a DataFrame"),
    ((pd.DataFrame({1: ["a"]}), 1), "var_path must be a string"),
    ((pd.DataFrame({"p": ["a"]}), "q"), "var_path must be a column of Data"),
    ((pd.DataFrame({"p": ["a"]}), "p", 0), "order must be >= 1"),
    ((pd.DataFrame({"p": ["a"]}), "p", -2), "order must be >= 1"),
    ((pd.DataFrame({"p": ["a"]}), "p", 1, ">>"), "sep must have length 1"),
])
def test_checks(args, msg):
    with pytest.raises(NameError, match="^" + msg + "$"):
        Tessivar.describe_complexity(*args)


def test_conversion_failures():
    with pytest.raises(TypeError):
        Tessivar.describe_complexity(pd.DataFrame({"p": ["a", None]}), "p")
    with pytest.raises(ValueError, match="order"):
        Tessivar.__describe_complexity_py([b"a"], 0, b">")


def test_ctrl_c_during_the_count_of_millions_of_journeys():
    # Long journeys: a quick conversion of the column, then seconds in the
    # core. SIGINT comes once the core counts; it must stop the count within
    # a second.
    from chains import reported, signal_child
    out, err = signal_child("""
        names = ["c%d" % i for i in range(40)]
        base = [">".join(names[(i * 7 + k * k) % 40] for k in range(400)) for i in range(2000)]
        df = pd.DataFrame({"path": base * 200})
        o = interrupted_call(T.describe_complexity, df, "path", order=3, give_up=10)
        print(o.report())
    """)
    error, answered, where = reported(out, err)
    assert error == "KeyboardInterrupt" and answered < 1, out + err
    assert where[-1] == "__describe_complexity_py", where
