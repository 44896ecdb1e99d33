"""shapley: Shapley values against a brute force over all orderings, worth
types, the path-level pass, file input and output, checks and refusals."""
import itertools
import math

import numpy as np
import pandas as pd
import pytest

import Tessivar as T
from chains import reported, signal_child
from test_heuristic import clean, pieces

SHAPLEY_PY = getattr(T, "__shapley_py")


def channel_set(path, sep=">"):
    return frozenset(clean(x) for x in pieces(path, sep))


def sums(df, null=True, value=True):
    """{channel set: [C, N, V]} summed over the journeys of each set."""
    out = {}
    for i in range(len(df)):
        s = out.setdefault(channel_set(df["path"][i]), [0.0, 0.0, 0.0])
        s[0] += df["conv"][i]
        if null:
            s[1] += df["nulls"][i]
        if value:
            s[2] += df["value"][i]
    return out


def brute_force(players, q, with_empty):
    """Average marginal contribution over all orderings of the game
    v(S) = sum of q[T] over the sets T contained in S (v of the empty set 0);
    the empty set T counts only when with_empty."""
    def v(S):
        if not S:
            return 0.0
        return sum(x for t, x in q.items() if t <= S and (t or with_empty))
    phi = dict.fromkeys(players, 0.0)
    orders = list(itertools.permutations(players))
    for order in orders:
        S = frozenset()
        for p in order:
            phi[p] += v(S | {p}) - v(S)
            S = S | {p}
    return {p: x / len(orders) for p, x in phi.items()}


def hand_worth(kind, C, N, top=None):
    if C + N == 0:
        return 0.0
    if kind == "cr":
        return C / (C + N)
    if kind == "odds":
        return C / N if N > 0 else top
    if kind == "diff_odds":
        return (C - N + 1) * 0.5
    return 1 - math.exp(-C / N) if N > 0 else 1.0


def random_journeys(seed, n_channels):
    rng = np.random.RandomState(seed)
    letters = "abcde"[:n_channels]
    paths = [">".join(rng.choice(list(letters), size=rng.randint(1, 5)))
             for _ in range(rng.randint(5, 10))]
    paths.append("")  # the empty coalition
    k = len(paths)
    conv = rng.randint(0, 6, size=k)
    conv[0] = max(conv[0], 1)
    nulls = rng.randint(0, 5, size=k)
    nulls[1] = max(nulls[1], 1)
    return pd.DataFrame({"path": paths, "conv": conv, "nulls": nulls,
                         "value": np.round(rng.uniform(0, 50, size=k), 2)})


def plain(res):
    p = T.uidx(res["parameters"])
    return dict(zip(p["channel"], p["parameter"]))


def players_of(df):
    return sorted(set().union(*[channel_set(p) for p in df["path"]]))


# ---- Shapley values ----------------------------------------------------------

@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("simplified", [1, 0])
def test_sum_against_brute_force(seed, simplified):
    df = random_journeys(seed, 3 + seed % 3)
    s = sums(df, null=False)
    players = players_of(df)
    exp_c = brute_force(players, {t: x[0] for t, x in s.items()}, not simplified)
    exp_v = brute_force(players, {t: x[2] if x[0] > 0 else 0.0 for t, x in s.items()},
                        not simplified)
    r = T.shapley(df, "path", "conv", var_value="value", type_worth="sum",
                  flg_simplified=simplified, verbose=0)
    assert sorted(r["channel"]) == players
    for ch, c, v in zip(r["channel"], r["total_conversions"], r["total_conversion_value"]):
        assert c == pytest.approx(exp_c[ch], abs=1e-9)
        assert v == pytest.approx(exp_v[ch], abs=1e-9)


@pytest.mark.parametrize("kind", ["cr", "odds", "diff_odds", "exp_odds"])
@pytest.mark.parametrize("simplified", [1, 0])
@pytest.mark.parametrize("seed", [11, 12])
def test_worth_types_against_brute_force(kind, simplified, seed):
    df = random_journeys(seed, 4)
    s = sums(df)
    top = max(C / N for C, N, _ in s.values() if N > 0)
    q = {t: hand_worth(kind, C, N, top) for t, (C, N, _) in s.items()}
    players = players_of(df)
    expected = brute_force(players, q, not simplified)
    r = T.shapley(df, "path", "conv", var_null="nulls", type_worth=kind,
                  flg_simplified=simplified, verbose=0)
    p = plain(r)
    for ch in players:
        assert p[ch] == pytest.approx(expected[ch], abs=1e-9)


def test_sum_example_both_modes():
    df = pd.DataFrame({"path": ["a>b", "a"], "conv": [4, 2], "value": [40.0, 10.0]})
    for simplified in (1, 0):
        r = T.shapley(df, "path", "conv", var_value="value", type_worth="sum",
                      flg_simplified=simplified, verbose=0)
        assert list(r.columns) == ["channel", "total_conversions", "total_conversion_value"]
        assert list(r["channel"]) == ["a", "b"]
        assert list(r["total_conversions"]) == pytest.approx([4.0, 2.0])
        assert list(r["total_conversion_value"]) == pytest.approx([30.0, 20.0])
    r = T.shapley(df, "path", "conv", type_worth="sum", var_null="conv", verbose=0)
    assert list(r.columns) == ["channel", "total_conversions"]


def test_sum_ignores_value_of_coalitions_without_conversions():
    df = pd.DataFrame({"path": ["a", "b"], "conv": [1, 0], "value": [5.0, 99.0]})
    r = T.shapley(df, "path", "conv", var_value="value", type_worth="sum", verbose=0)
    assert list(r["total_conversion_value"]) == [5.0, 0.0]


def test_empty_path_only_in_exact_mode():
    # {a,b}: 6, the empty coalition: 3, split over both channels in exact mode.
    df = pd.DataFrame({"path": ["a>b", ""], "conv": [6, 3]})
    simp = T.shapley(df, "path", "conv", type_worth="sum", verbose=0)
    exact = T.shapley(df, "path", "conv", type_worth="sum", flg_simplified=0, verbose=0)
    assert list(simp["total_conversions"]) == [3.0, 3.0]
    assert list(exact["total_conversions"]) == [4.5, 4.5]


def test_exact_mode_has_no_channel_bound():
    # 64 channels would need 2^64 subsets if enumerated.
    names = ["c%02d" % i for i in range(64)]
    df = pd.DataFrame({"path": [">".join(names), names[0], ""], "conv": [64, 1, 8]})
    r = T.shapley(df, "path", "conv", type_worth="sum", flg_simplified=0, verbose=0)
    got = dict(zip(r["channel"], r["total_conversions"]))
    assert got["c00"] == pytest.approx(1 + 1 + 8 / 64)
    assert got["c63"] == pytest.approx(1 + 8 / 64)


# ---- coalitions and channel names --------------------------------------------

@pytest.mark.parametrize("paths,names", [
    (["b > a", "c > a > a", "a > c"], ["a", "b", "c"]),
    (["z", "a > z"], ["z", "a"]),
    (["b > B"], ["B", "b"]),
    (["a>>b"], ["", "a", "b"]),
    (["  Paid   Search > Email "], ["Email", "Paid Search"]),
    (["", "x"], ["x"]),
])
def test_channel_names_and_order(paths, names):
    df = pd.DataFrame({"path": paths, "conv": [1] * len(paths)})
    r = T.shapley(df, "path", "conv", type_worth="sum", verbose=0)
    assert list(r["channel"]) == names


def test_one_coalition_whatever_the_order_of_its_channels():
    # 'a>z' gives the key '1 0' (a sorts first, z was numbered first); 'z>a'
    # must find the same coalition: {a, z} has C 6, N 4, so cr 0.6.
    df = pd.DataFrame({"path": ["z", "a>z", "z>a"], "conv": [1, 2, 4], "nulls": [1, 1, 3]})
    p = plain(T.shapley(df, "path", "conv", var_null="nulls", type_worth="cr", verbose=0))
    assert p["z"] == pytest.approx(0.5 + 0.3)
    assert p["a"] == pytest.approx(0.3)


# ---- worths, default weight, path-level pass ---------------------------------

def test_default_weight_by_worth_type():
    df = pd.DataFrame({"path": ["a", "b>a", "b"], "conv": [10, 15, 5], "nulls": [20, 30, 20]})
    ct, nt = 30.0, 70.0
    expected = {"cr": 0.3, "odds": ct / nt, "diff_odds": -19.5,
                "exp_odds": 1 - math.exp(-ct / nt)}
    for kind, dw in expected.items():
        p = plain(T.shapley(df, "path", "conv", var_null="nulls", type_worth=kind, verbose=0))
        assert p["*mean*"] == pytest.approx(dw)


def test_odds_without_nulls_takes_the_largest_odds():
    df = pd.DataFrame({"path": ["a", "b", "c"], "conv": [5, 2, 1], "nulls": [0, 1, 4]})
    r = T.shapley(df, "path", "conv", var_null="nulls", verbose=0)
    p = plain(r)
    assert p == pytest.approx({"a": 2.0, "b": 2.0, "c": 0.25, "*mean*": 8 / 5})
    assert list(r["parameters"]["channel"]) == ["a", "b", "c", "*mean*"]


def test_path_rows_with_null_column():
    # cr: {a}: 2/4, {a,b}: 4/8 split 0.25 each -> a 0.75, b 0.25.
    df = pd.DataFrame({"path": ["a>b>a", "a", "b"], "conv": [4, 2, 0], "nulls": [4, 2, 3],
                       "value": [8.0, 1.0, 0.0]})
    r = T.shapley(df, "path", "conv", var_value="value", var_null="nulls", type_worth="cr",
                  flg_write_nulls=1, flg_write_paths=1, verbose=0)
    a = r["attribution"]
    assert list(a.columns) == ["path_id", "path", "channel", "channel_position",
                               "total_conversions", "total_conversion_value"]
    assert a["path_id"].dtype == np.int64 and a["channel_position"].dtype == np.int64
    sa = 0.75 / (0.75 + 0.25)
    expected = [(0, "a>b>a", "a", 0, 4 * sa / 2, 8 * sa / 2),
                (0, "a>b>a", "b", 1, 4 * (1 - sa), 8 * (1 - sa)),
                (0, "a>b>a", "a", 2, 4 * sa / 2, 8 * sa / 2),
                (1, "a", "a", 0, 2.0, 1.0),
                (2, "b", "b", 0, 0.0, 0.0)]
    got = list(a.itertuples(index=False, name=None))
    assert [g[:4] for g in got] == [e[:4] for e in expected]
    np.testing.assert_allclose([g[4:] for g in got], [e[4:] for e in expected])


def test_two_passes_without_null_column():
    # First pass with the Shapley conversions (a 4, b 2) as weights credits
    # a 8/3 + 2 and b 4/3; second weights a 14 / (14/3 + 10), b 12 / (4/3 + 10).
    df = pd.DataFrame({"path": ["a>b", "a"], "conv": [4, 2]})
    wa, wb = 14 / (14 / 3 + 10), 12 / (4 / 3 + 10)
    results = [T.shapley(df, "path", "conv", type_worth=k, verbose=0)
               for k in ("cr", "odds", "diff_odds", "exp_odds")]
    for r in results:
        assert plain(r) == pytest.approx({"a": wa, "b": wb, "*mean*": 1.0})
        a = r["attribution"]
        assert list(a.columns) == ["path_id", "channel", "channel_position", "total_conversions"]
        assert list(a["total_conversions"]) == pytest.approx(
            [4 * wa / (wa + wb), 4 * wb / (wa + wb), 2.0])


def test_second_pass_weights():
    # {a,b} 6 conversions split 3/3 and {b} 1: weights a 3, b 4. The first
    # pass credits a 6 * 3/7 and b 6 * 4/7 + 1; weight = (Shapley + 10) /
    # (first-pass credit + 10).
    df = pd.DataFrame({"path": ["a>b", "b"], "conv": [6, 1]})
    p = plain(T.shapley(df, "path", "conv", type_worth="cr", verbose=0))
    assert p["b"] == pytest.approx(14 / (24 / 7 + 1 + 10))
    assert p["a"] == pytest.approx(13 / (18 / 7 + 10))


def test_odds_with_nulls_summing_to_zero_is_refused(tmp_path):
    df = pd.DataFrame({"path": ["a", "b"], "conv": [1, 2], "nulls": [0, 0]})
    with pytest.raises(ValueError, match="var_null.*nulls"):
        T.shapley(df, "path", "conv", var_null="nulls", verbose=0)
    f = tmp_path / "j.csv"
    df.to_csv(f, index=False)
    with pytest.raises(ValueError, match="nulls"):
        T.shapley(str(f), "path", "conv", var_null="nulls", verbose=0)
    # The other worths stay defined.
    assert plain(T.shapley(df, "path", "conv", var_null="nulls", type_worth="cr",
                           verbose=0))["a"] == 1.0


# ---- files -------------------------------------------------------------------

FILE_ROWS = [("a > b", 3, 1.5, 2), ("b", 1, 2.0, 5), ("c>a", 0, 0.0, 4), ("a", 2, 4.0, 1)]


def write_journeys(path, line_end, sep=","):
    with open(path, "w", newline="") as fh:
        fh.write(sep.join(["path", "conv", "value", "nulls"]) + line_end)
        for row in FILE_ROWS:
            fh.write(sep.join(str(x) for x in row) + line_end)
    return str(path)


def frame():
    return pd.DataFrame(FILE_ROWS, columns=["path", "conv", "value", "nulls"])


@pytest.mark.parametrize("kind", ["sum", "odds", "diff_odds"])
def test_file_input_line_ends_and_frame_agree(tmp_path, kind):
    files = [write_journeys(tmp_path / ("j%d.csv" % i), end)
             for i, end in enumerate(["\n", "\r\n", "\r"])]
    args = dict(var_value="value", var_null="nulls", type_worth=kind, verbose=0)
    results = [T.shapley(d, "path", "conv", **args) for d in files + [frame()]]
    for r in results[1:]:
        if kind == "sum":
            pd.testing.assert_frame_equal(r, results[0])
        else:
            pd.testing.assert_frame_equal(r["attribution"], results[0]["attribution"])
            pd.testing.assert_frame_equal(r["parameters"], results[0]["parameters"])


def test_column_with_an_empty_name(tmp_path):
    f = tmp_path / "j.csv"
    f.write_text("path,conv,\na>b,4,40\na,2,10\n")
    r = T.shapley(str(f), "path", "conv", var_value="", type_worth="sum", verbose=0)
    assert list(r["total_conversion_value"]) == [30.0, 20.0]


def test_journey_file_whose_last_journey_does_not_convert(tmp_path):
    # The conversions of every journey count, not those of the last line.
    f = tmp_path / "j.csv"
    f.write_text("path,conv\na>b,4\na,2\nc,0\n")
    r = T.shapley(str(f), "path", "conv", type_worth="sum", verbose=0)
    assert list(r["channel"]) == ["a", "b", "c"]
    assert list(r["total_conversions"]) == [4.0, 2.0, 0.0]


def test_sum_file_output(tmp_path):
    out = str(tmp_path / "channels.txt")
    df = pd.DataFrame({"path": ["a>b", "a"], "conv": [4, 2], "value": [40.0, 10.0]})
    r = T.shapley(df, "path", "conv", var_value="value", type_worth="sum", row_sep=";",
                  file_output=out, verbose=0)
    assert r == "Attribution written to: " + out
    with open(out) as fh:
        assert fh.read() == ("channel;total_conversions;total_conversion_value\n"
                             "a;4.000000;30.000000\nb;2.000000;20.000000\n")


def test_path_rows_to_file(tmp_path):
    out = str(tmp_path / "rows.csv")
    src = write_journeys(tmp_path / "j.csv", "\n")
    r = T.shapley(src, "path", "conv", var_null="nulls", type_worth="cr", file_output=out,
                  verbose=0)
    assert r["attribution"] == out
    assert list(r["parameters"]["channel"]) == ["a", "b", "c", "*mean*"]
    rows = pd.read_csv(out)
    assert list(rows.columns) == ["path_id", "channel", "channel_position", "total_conversions"]
    mem = T.shapley(frame(), "path", "conv", var_null="nulls", type_worth="cr", verbose=0)
    np.testing.assert_allclose(rows["total_conversions"], mem["attribution"]["total_conversions"],
                               atol=1e-6)


@pytest.mark.parametrize("kind", ["sum", "cr"])
def test_result_file_that_is_the_journey_file_is_refused(tmp_path, kind):
    src = write_journeys(tmp_path / "j.csv", "\n")
    before = open(src).read()
    with pytest.raises(ValueError, match="journey file"):
        T.shapley(src, "path", "conv", var_null="nulls", type_worth=kind, file_output=src,
                  verbose=0)
    assert open(src).read() == before


def test_unwritable_channel_file(tmp_path):
    target = tmp_path / "adir"
    target.mkdir()
    df = pd.DataFrame({"path": ["a"], "conv": [1]})
    with pytest.raises(OSError):
        T.shapley(df, "path", "conv", type_worth="sum", file_output=str(target), verbose=0)


@pytest.mark.parametrize("text", ["path,conv,nulls\n", "path,conv,nulls\na>b,0,3\nb,0,0\n"])
@pytest.mark.parametrize("kind", ["sum", "cr"])
def test_journey_file_without_a_converting_journey(tmp_path, text, kind):
    f = tmp_path / "j.csv"
    f.write_text(text)
    with pytest.raises(ValueError, match="no converting journey") as e:
        T.shapley(str(f), "path", "conv", var_null="nulls", type_worth=kind, verbose=0)
    assert str(f) in str(e.value)


# Five million journeys: seconds of reading, coalitions and path rows.
# SIGINT comes once the core reads the file.
LONG_RUN = r"""
import random
name = %r
rng = random.Random(1)
names = ["c" + str(i) for i in range(12)]
rows = "".join("{},{},{}\n".format(">".join(rng.sample(names, rng.randint(1, 4))),
                                   rng.randint(0, 2), rng.randint(0, 3)) for _ in range(50000))
with open(name, "w") as fh:
    fh.write("path,conv,nulls\n" + rows * 100)
o = interrupted_call(%s, give_up=10)
print(o.report())
"""


@pytest.mark.parametrize("call", [
    'T.shapley, name, "path", "conv", var_null="nulls", type_worth="cr", verbose=0',
    'T.heuristic_models, name, "path", "conv", verbose=0',
])
def test_ctrl_c_on_millions_of_journeys(tmp_path, call):
    out, err = signal_child(LONG_RUN % (str(tmp_path / "j.csv"), call))
    error, answered, where = reported(out, err)
    assert error == "KeyboardInterrupt" and answered < 1, out + err


def test_short_line_and_bad_number_in_file(tmp_path):
    f = tmp_path / "j.csv"
    f.write_text("path,conv,nulls\na,1,2\nb\n")
    with pytest.raises(ValueError, match="line 3"):
        T.shapley(str(f), "path", "conv", var_null="nulls", verbose=0)
    f.write_text("path,conv\na,x\n")
    with pytest.raises(ValueError, match="not a number"):
        T.shapley(str(f), "path", "conv", type_worth="sum", verbose=0)


# ---- direct calls of the typed function -------------------------------------

def direct(vy, vc, vv=(), vn=(), worth=2, var_value=b"", var_null=b"n"):
    return SHAPLEY_PY(0, b"", b"p", b"c", var_value, var_null, [x.encode() for x in vy], list(vc),
                      list(vv), list(vn), b",", b" ", 1, worth, 0, 0, b"", 0)


@pytest.mark.parametrize("kw", [
    dict(vy=["a", "b"], vc=[1], vn=[1, 1]),
    dict(vy=["a", "b"], vc=[1, 1], vn=[1]),
    dict(vy=["a", "b"], vc=[1, 1], vn=[], ),
    dict(vy=["a", "b"], vc=[1, 1], vv=[1.0], vn=[1, 1], var_value=b"v"),
    dict(vy=["a"], vc=[1], vn=[1], worth=5),
    dict(vy=["a"], vc=[1], vn=[1], worth=-1),
])
def test_direct_call_refusals(kw):
    with pytest.raises(ValueError):
        direct(**kw)


def test_direct_call_result_lists():
    texts, numbers = direct(["0 1", "1"], [2, 1], vn=[1, 1], worth=1)
    assert texts[0] == [b"0", b"1"]
    assert len(numbers) == 8 and len(numbers[0]) == 3


# ---- argument checks ----------------------------------------------------------

class Sub(str):
    pass


DF = pd.DataFrame({"path": ["a>b"], "conv": [1], "nulls": [1]})


@pytest.mark.parametrize("kw,message", [
    (dict(var_path=Sub("path")), "var_path must be a string"),
    (dict(var_conv=1), "var_conv must be a string"),
    (dict(var_value=1), "var_value must be a string"),
    (dict(var_null=1), "var_null must be a string"),
    (dict(row_sep=";;"), "row_sep must have length 1"),
    (dict(cha_sep=">>"), "cha_sep must have length 1"),
    (dict(flg_simplified=2), "flg_simplified must be False or True"),
    (dict(flg_simplified=None), "flg_simplified must be False or True"),
    (dict(type_worth="Sum"), "type_worth must be sum or cr or odds or diff_odds or exp_odds"),
    (dict(flg_write_nulls="1"), "flg_write_nulls must be False or True"),
    (dict(flg_write_paths=2), "flg_write_paths must be False or True"),
    (dict(file_output=3), "file_output must be a string"),
    (dict(file_output=""), "file_output must be a string containing a file address"),
    (dict(file_output="bare.csv"), "file_output must be a string containing a file address"),
    (dict(verbose=2), "verbose must be False or True"),
    (dict(Data=[1]), "Data must be a DataFrame or a string containing a valid file address"),
    (dict(Data="/nonexistent/j.csv"),
     "Data must be a pd.DataFrame or a string containing a valid file address"),
    (dict(Data=DF.assign(conv=0)), "Data must have at least one converting path."),
    (dict(var_path="x"), "var_path must be a column name of Data"),
    (dict(var_value="x"), "var_value must be a column name of Data"),
    (dict(var_null="x"), "var_null must be a column name of Data"),
])
def test_argument_checks(kw, message):
    args = dict(Data=DF, var_path="path", var_conv="conv", verbose=0)
    args.update(kw)
    with pytest.raises(NameError) as e:
        T.shapley(**args)
    assert str(e.value) == message


def test_checks_on_files_and_missing_conversion_column(tmp_path):
    src = write_journeys(tmp_path / "j.csv", "\r\n")
    with pytest.raises(NameError, match="var_conv must be a column name of Data"):
        T.shapley(src, "path", "x", verbose=0)
    with pytest.raises(NameError, match="Data must be a pd.DataFrame"):
        T.shapley(str(tmp_path), "path", "conv", verbose=0)
    # A DataFrame is tested for converting rows first, by its own lookup.
    with pytest.raises(KeyError):
        T.shapley(DF, "path", "x", verbose=0)


@pytest.mark.parametrize("flag", [False, True, 0.0, 1.0])
def test_switches_accept_false_true_and_floats(flag):
    r = T.shapley(DF, "path", "conv", flg_simplified=flag, flg_write_nulls=flag,
                  flg_write_paths=flag, verbose=flag)
    assert set(r) == {"attribution", "parameters"}


def test_defaults_and_silence(capsys):
    r = T.shapley(DF, "path", "conv", var_null="nulls", verbose=1)
    assert list(r) == ["attribution", "parameters"]
    assert list(r["attribution"].columns) == ["path_id", "channel", "channel_position",
                                              "total_conversions"]
    assert capsys.readouterr().out == ""
    assert T.shapley.__doc__.startswith(
        "shapley(Data, var_path, var_conv, var_value=None, var_null=None, row_sep=u',', "
        "cha_sep=u'>', flg_simplified=1, type_worth=u'odds', flg_write_nulls=0, "
        "flg_write_paths=0, file_output=None, verbose=1)")


def test_diff_odds_weights_that_sum_to_zero():
    # Journey "a" alone: C = 1, N = 2, so its worth and weight are
    # (1 - 2 + 1) / 2 = 0 and its conversion is split by 0 / 0.
    df = pd.DataFrame({"path": ["a", "b"], "conv": [1, 3], "null": [2, 0]})
    r = T.shapley(df, "path", "conv", var_null="null", type_worth="diff_odds", verbose=0)
    rows = r["attribution"]
    assert np.isnan(rows["total_conversions"][0]) and rows["total_conversions"][1] == 3.0
    assert T.uidx(r["parameters"])["parameter"].tolist() == pytest.approx([0.0, 2.0, 1.5])
