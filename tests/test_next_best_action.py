"""next_best_action: scoring against a brute force over the rules, ties,
unusable rules, checks."""
import math
import re

import numpy as np
import pandas as pd
import pytest

import Tessivar as T

CHANNELS = ["a", "b", "c d", "g  h", "e", "b"]   # "g  h" is never recognised


def params(rules, channels=CHANNELS):
    f, t, r = zip(*rules) if rules else ((), (), ())
    return {"channels": pd.DataFrame({"id": np.arange(len(channels)),
                                      "channel": pd.Series(channels, dtype=object)}),
            "conversion_rates": pd.DataFrame({"path_from": pd.Series(f, dtype=object),
                                              "channel_to": pd.Series(t, dtype=float),
                                              "conversion_rate": pd.Series(r, dtype=float)})}


def brute(path, P, sep=">"):
    chans = P["channels"]["channel"].tolist()
    first = {}
    for i, c in enumerate(chans):
        first.setdefault(c, i)
    pieces = path.split(sep) if path and sep else ([path] if path else [])
    if len(pieces) > 1 and pieces[-1] == "":
        pieces.pop()
    idx = [first[c] for c in (re.sub("^ +| +$|( ) +", r"\1", p) for p in pieces) if c in first]
    rules = {}
    cr = P["conversion_rates"]
    for f, t, r in zip(cr["path_from"], cr["channel_to"], cr["conversion_rate"]):
        if t >= 0 and t < 2**64:
            rules[f, int(t)] = r
    keys = [" ".join(map(str, idx[j:])) for j in range(len(idx))] or [""]
    best, bi, per = -math.inf, None, [-math.inf] * len(chans)
    reached = [False] * len(chans)
    for key in keys:
        for i in range(len(chans)):
            r = rules.get((key, i), 0.0)
            if r >= best:
                best, bi = r, i
            if r >= per[i]:
                per[i], reached[i] = r, True
    # A channel that only NaN rules reach has no rule that applies.
    return chans[bi], best, [p if ok else 0.0 for p, ok in zip(per, reached)]


def check(path, P, sep=">"):
    res = T.next_best_action(path, P, sep)
    name, rate, per = brute(path, P, sep)
    assert list(res) == ["suggested_action", "suggested_action_conversion_rate", "actions"]
    assert res["suggested_action"] == name
    assert res["suggested_action_conversion_rate"] == rate
    act = res["actions"]
    assert list(act.columns) == ["channel", "conversion_rate"]
    assert act["channel"].tolist() == P["channels"]["channel"].tolist()
    assert act["conversion_rate"].dtype == np.float64
    assert act["conversion_rate"].tolist() == per
    return res


def test_random_rules_against_brute_force():
    rng = np.random.RandomState(1)
    histories = ["0", "1", "2", "4", "0 1", "1 0", "2 4", "0 1 2", "1 2", "4 4", "0 4 1"]
    rules = [(histories[rng.randint(len(histories))], int(rng.randint(0, 6)),
              float(rng.choice([0.1, 0.3, 0.3, 0.5, 0.0]))) for _ in range(60)]
    P = params(rules)
    names = ["a", " b ", "c  d", "g  h", "e", "x", "", "c d"]
    for _ in range(150):
        k = rng.randint(0, 6)
        check(">".join(names[i] for i in rng.randint(0, len(names), size=k)), P)


@pytest.mark.parametrize("path, rules, name, rate", [
    # Nothing known: the last channel with 0, every rate 0.
    ("x>y", [("0", 1, 0.4)], "b", 0.0),
    ("", [("0", 1, 0.4)], "b", 0.0),
    # The only known channel has index 2; ties go to the higher index.
    ("c d", [("2", 0, 0.2), ("2", 4, 0.2), ("2", 1, 0.1)], "e", 0.2),
    # a > x > b: keys "0 1" and then "1".
    ("a>x>b", [("0 1", 2, 0.6), ("1", 4, 0.5)], "c d", 0.6),
    # Equal rates under the whole journey and its last index: the later wins.
    ("a > b", [("0 1", 4, 0.3), ("1", 1, 0.3)], "b", 0.3),
    # The later of two equal pairs counts.
    ("a", [("0", 2, 0.9), ("0", 2, 0.1)], "c d", 0.1),
    # A name with two inner blanks is never recognised.
    ("g  h", [("3", 0, 0.7)], "b", 0.0),
])
def test_edge_cases(path, rules, name, rate):
    res = check(path, params(rules))
    assert (res["suggested_action"], res["suggested_action_conversion_rate"]) == (name, rate)


def test_separator_forms():
    P = params([("0 1", 2, 0.6), ("0", 4, 0.5)])
    check("a;b", P, ";")
    check("a>b", P, "")   # nothing split: one unknown piece
    check("a>>b>", P)


@pytest.mark.parametrize("bad", [-1.0, -0.5, float("nan"), float("inf"), 2.0**64, 1e30])
def test_rules_that_name_no_channel_are_skipped(bad):
    P = params([("0", bad, 0.9), ("0", 2.7, 0.4)])
    res = check("a", P)
    assert res["suggested_action"] == "c d" and res["suggested_action_conversion_rate"] == 0.4


NAN = float("nan")


@pytest.mark.parametrize("path, rules, name, rate, actions", [
    # One comparable candidate is enough: the channel without a rule (0).
    ("a", [("0", i, NAN) for i in range(5)], "b", 0.0, [0.0] * 6),
    # Only channel 2 has a number; the others, reached by NaN alone, get 0.
    ("a", [("0", i, NAN) for i in (0, 1, 3, 4, 5)] + [("0", 2, 0.3)], "c d", 0.3,
     [0.0, 0.0, 0.3, 0.0, 0.0, 0.0]),
    # Rules that are all NaN, but the journey's history has none: 0 everywhere.
    ("x", [(k, i, NAN) for k in ("0", "1") for i in range(6)], "b", 0.0, [0.0] * 6),
    # NaN under "0 1", numbers under "1": the NaN never wins.
    ("a>b", [("0 1", i, NAN) for i in range(6)] + [("1", 4, 0.2), ("1", 0, 0.5)], "a", 0.5,
     [0.5, 0.0, 0.0, 0.0, 0.2, 0.0]),
])
def test_nan_rates(path, rules, name, rate, actions):
    res = check(path, params(rules))
    assert (res["suggested_action"], res["suggested_action_conversion_rate"]) == (name, rate)
    assert res["actions"]["conversion_rate"].tolist() == actions


def test_journey_whose_every_rate_is_nan():
    everything = [(k, i, NAN) for k in ("0", "0 1", "1") for i in range(6)]
    with pytest.raises(ValueError, match="NaN"):
        T.next_best_action("a>b", params(everything))


def test_empty_channel_list():
    with pytest.raises(ValueError, match="channel"):
        T.next_best_action("a", params([("0", 0, 0.5)], channels=[]))


@pytest.mark.parametrize("new_path, P, message", [
    (b"a", params([]), "new_path must be a string"),
    (3, params([]), "new_path must be a string"),
    ("a", dict(params([]), extra=1), "Params must be a dict including channels and "
                                     "conversion_rates"),
    ("a", [params([])], "Params must be a dict including channels and conversion_rates"),
    ("a", params([])["channels"], "Params must be a dict including channels and "
                                  "conversion_rates"),
])
def test_checks(new_path, P, message):
    with pytest.raises(NameError) as e:
        T.next_best_action(new_path, P)
    assert e.value.args == (message,)


@pytest.mark.parametrize("sep", [">>", ">\u00e9", "ab", ">" * 100])
def test_separator_longer_than_one_character(sep):
    # ">é" used to split at ">" alone, so it scored the journey as ">" does.
    P = params([("0 1", 2, 0.6), ("1", 4, 0.5)])
    with pytest.raises(NameError) as e:
        T.next_best_action(sep.join(["a", "b"]), P, sep)
    assert e.value.args == ("sep must have length 1",)


def test_new_path_utf8_cannot_encode():
    with pytest.raises(UnicodeEncodeError) as e:
        T.next_best_action("a>\ud800", params([("0", 1, 0.5)]))
    assert (e.value.start, e.value.object) == (2, "a>\ud800")
    assert str(e.value).endswith("new_path must be a text UTF-8 can encode: it is "
                                 "'a>\\ud800'")


def test_missing_table_and_bad_cells():
    with pytest.raises(KeyError):
        T.next_best_action("a", {"channels": params([])["channels"]})
    P = params([("0", 1, 0.5)])
    P["conversion_rates"].loc[0, "path_from"] = None
    with pytest.raises(TypeError):
        T.next_best_action("a", P)


def test_typed_function_refuses_unequal_rule_vectors():
    with pytest.raises(ValueError):
        T.__next_best_action_py(b"a", b">", v_index_from=[b"0"], v_index_to=[1.0, 2.0],
                                v_index_value=[0.5], vchannels=[b"a", b"b"])


@pytest.mark.parametrize("path, rules, name, rate", [
    # Longest history "0 1": a longer journey is scored under its last two
    # channels (and then its last one), not only under shorter parts.
    ("e>e>a>b", [("0 1", 2, 0.6), ("1", 4, 0.5)], "c d", 0.6),
    ("c d>a>b", [("0 1", 2, 0.6), ("1", 4, 0.5)], "c d", 0.6),
    # Longest history of three channels, journey of five.
    ("b>b>e>a>b", [("4 0 1", 0, 0.8), ("0 1", 2, 0.6), ("1", 4, 0.5)], "a", 0.8),
])
def test_journey_longer_than_every_history(path, rules, name, rate):
    res = check(path, params(rules))
    assert (res["suggested_action"], res["suggested_action_conversion_rate"]) == (name, rate)
