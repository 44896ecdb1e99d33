"""hta_model: simulated journeys from per-period traffic, per-period Shapley
credits, validation curves, argument checks and result assembly."""
import locale
import re
import signal
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.stats import spearmanr
from sklearn.metrics import roc_auc_score

import Tessivar
from native_build import build_and_run
from signal_points import interrupted_call

LIMSUP = 18446744073709551615
NATIVE_SOURCES = ["functions.cpp", "models/attribution.cpp", "models/shapley.cpp", "models/hta.cpp"]


def table(T=6, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "week": ["w%d" % i for i in range(T)],
        "conv": rng.integers(0, 6, T),
        "value": rng.uniform(10, 100, T).round(2),
        "a": rng.integers(40, 120, T),
        "b": rng.integers(0, 80, T),
    })


def hta(df, **kw):
    kw.setdefault("verbose", 0)
    return Tessivar.hta_model(df, "week", "conv", kw.pop("channels", ["a", "b"]), **kw)


# ---- native steps against scipy, numpy and sklearn --------------------------

def sp(x, y):
    if len(x) < 2 or np.all(x == x[0]) or np.all(y == y[0]):
        return np.nan
    return spearmanr(x, y).correlation


def ref_factors(vc, lagged):
    dconv = np.diff(vc.astype(float))[1:]
    dtot = np.diff(lagged.sum(axis=1).astype(float))[1:]
    base = (sp(dconv, dtot) + 1) / 2
    out = []
    for c in range(lagged.shape[1]):
        with np.errstate(divide="ignore", invalid="ignore"):
            f = np.float64((sp(dconv, np.diff(lagged[:, c].astype(float))[1:]) + 1) / 2) / base
        out.append(f if np.isfinite(f) else 1.0)
    return out


def ref_curve(keys, ratio, npt, kind):
    """The curve of one simulation, threshold by threshold."""
    k = np.array(keys, dtype=float).reshape(-1, 4)
    a, b, tc, tn = k.T
    with np.errstate(divide="ignore", invalid="ignore"):
        score = np.where(a + b > 0, a / (a + b), ratio)
    ys, xs = [1.0 if kind == 0 else 0.0], [1.0]
    area = 0.0
    for f in range(1, npt + 1):
        pos = score > f / npt
        TP, FN, FP, TN = tc[pos].sum(), tc[~pos].sum(), tn[pos].sum(), tn[~pos].sum()
        tpr = TP / (TP + FN) if TP + FN > 0 else 1.0
        fpr = FP / (FP + TN) if FP + TN > 0 else 0.0
        ppv = TP / (TP + FP) if TP + FP > 0 else 1.0
        x, y = (fpr, tpr) if kind == 0 else (tpr, ppv)
        area += (xs[-1] - x) * (ys[-1] + y) / 2
        ys.append(y)
        xs.append(x)
    return ys, xs, area


def weighted_auc(keys, ratio):
    y, s, w = [], [], []
    for a, b, tc, tn in keys:
        score = a / (a + b) if a + b > 0 else ratio
        for label, weight in ((1, tc), (0, tn)):
            if weight:
                y.append(label)
                s.append(score)
                w.append(weight)
    return roc_auc_score(y, s, sample_weight=w)


def fmt(values):
    return " ".join(repr(float(v)) if not isinstance(v, (int, np.integer)) else str(v)
                    for v in values)


def native_cases():
    rng = np.random.default_rng(42)
    lines = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sprm = [([1, 2, 2, 3], [10, 20, 30, 40]), ([5, 5, 5], [1, 2, 3]), ([1.0], [2.0])]
        for _ in range(25):
            n = int(rng.integers(2, 40))
            sprm.append((rng.integers(-5, 6, n), rng.integers(-3, 4, n)))
        for _ in range(10):
            n = int(rng.integers(3, 30))
            sprm.append((rng.uniform(-4, 4, n), rng.uniform(-20, 20, n)))
        for x, y in sprm:
            x, y = np.asarray(x, dtype=float), np.asarray(y, dtype=float)
            # Values with the same integer part are ties.
            lines.append("sprm %d %s %s %r" % (len(x), fmt(x), fmt(y),
                                                float(sp(np.trunc(x), np.trunc(y)))))

        fac = []
        for _ in range(6):  # conversions that fall as often as they rise
            fac.append((rng.integers(0, 50, 12), rng.integers(0, 100, (12, 3))))
        k = rng.integers(0, 100, 8)  # constant total traffic: no base
        fac.append((rng.integers(0, 9, 8), np.column_stack([k, 100 - k])))
        # total changes in reverse order of the conversion changes: base 0
        fac.append((np.array([0, 1, 3, 6, 10, 15]),
                    np.array([[9, 1], [50, 50], [40, 45], [30, 39], [20, 32], [10, 24]])))
        fac.append((np.array([3, 1, 2]), np.array([[1, 2], [3, 1], [2, 2]])))  # three periods
        fac.append((np.array([2**62 + 5, 7, 2**62, 3, 9]), rng.integers(0, 9, (5, 2))))
        for vc, lagged in fac:
            T, C = lagged.shape
            lines.append("factors %d %d %s %s %s" % (T, C, fmt(vc), fmt(lagged.ravel()),
                                                     fmt(ref_factors(vc, lagged))))

        hand = [(3, 1, 2, 1), (1, 1, 4, 2), (1, 4, 1, 3), (9, 1, 2, 0), (2, 0, 3, 1),
                (0, 3, 1, 5), (1, 2, 2, 2), (0, 0, 3, 2)]
        curves = [(0, 1000, 0.6, hand), (1, 1000, 0.6, hand), (0, 10, 0.6, hand),
                  (0, 100, 0.0, []), (1, 100, 0.0, []),
                  (0, 20, 1.7, [(0, 0, 4, 3), (1, 1, 2, 2)]),  # untrained key above 1
                  (1, 20, np.nan, [(0, 0, 1, 1), (3, 1, 2, 0)])]
        for _ in range(4):
            K = int(rng.integers(1, 30))
            curves.append((int(rng.integers(0, 2)), 37, float(rng.uniform(0, 2)),
                           [tuple(int(v) for v in rng.integers(0, 6, 4)) for _ in range(K)]))
        for kind, npt, ratio, keys in curves:
            ys, xs, area = ref_curve(keys, ratio, npt, kind)
            flat = [v for key in keys for v in key]
            lines.append("curve %d %d %r %d %s %s %s %r" % (kind, npt, float(ratio), len(keys),
                                                            fmt(flat), fmt(ys), fmt(xs), area))
    return lines, hand


def test_native_steps(tmp_path, monkeypatch):
    lines, hand = native_cases()
    # With well separated scores below 1 and fine thresholds the reference
    # area is the weighted ROC area.
    assert ref_curve(hand, 0.6, 1000, 0)[2] == pytest.approx(weighted_auc(hand, 0.6), abs=1e-12)
    path = tmp_path / "cases.txt"
    path.write_text("\n".join(lines) + "\n")
    monkeypatch.setenv("HTA_CASES", str(path))
    build_and_run(tmp_path, "hta_test.cpp", NATIVE_SOURCES)


# ---- the model --------------------------------------------------------------

@pytest.mark.parametrize("seed", [1, 99, None])
@pytest.mark.parametrize("type_worth,curve", [("sum", None), ("cr", None), ("odds", "roc")])
def test_one_channel_takes_every_conversion(seed, type_worth, curve):
    df = table(T=7, seed=3)
    df["z"] = 0
    df.loc[0, ["a", "z"]] = 0  # conversions without any traffic reaching them
    df.loc[0, "conv"] = 3
    res = hta(df, channels=["z", "a"], var_value="value", glob_conv_rate=0.9, seed=seed,
              nsim=3, type_worth=type_worth, type_curve=curve)
    conv, value = res["conversions"], res["conversion_value"]
    assert list(conv.columns) == ["week", "z", "a"] and list(value.columns) == ["week", "z", "a"]
    expected = df["conv"].astype(float).copy()
    expected[0] = 0
    np.testing.assert_allclose(conv["a"], expected, rtol=1e-12)
    np.testing.assert_allclose(value["a"], np.where(expected > 0, df["value"], 0), rtol=1e-12)
    assert (conv["z"] == 0).all() and (value["z"] == 0).all()


@pytest.mark.parametrize("type_worth", ["sum", "cr", "odds", "diff_odds", "exp_odds"])
@pytest.mark.parametrize("curve", [None, "prc"])
def test_journeys_holding_both_channels_split_evenly(type_worth, curve):
    df = table(T=5, seed=4)
    df["a"] += 300
    df["b"] += 300
    res = hta(df, glob_conv_rate=0.9, nsim=2, type_worth=type_worth, type_curve=curve)
    conv = res if curve is None else res["conversions"]
    np.testing.assert_allclose(conv["a"], df["conv"] / 2, rtol=1e-12)
    np.testing.assert_allclose(conv["b"], df["conv"] / 2, rtol=1e-12)


@pytest.mark.parametrize("glob_conv_rate", [None, 0.02])
def test_seed_and_worth_types(glob_conv_rate):
    df = table(T=9, seed=5)
    df["c"] = [3, 0, 7, 1, 0, 4, 2, 9, 5]
    kw = dict(channels=["a", "b", "c"], glob_conv_rate=glob_conv_rate, L_ads_rate=0.3,
              mean_cj_length=2, nsim=4)
    runs = {w: hta(df, type_worth=w, **kw) for w in ("sum", "odds", "diff_odds", "exp_odds")}
    for w in ("odds", "diff_odds", "exp_odds"):
        pd.testing.assert_frame_equal(runs[w], runs["sum"])
    pd.testing.assert_frame_equal(hta(df, **kw), runs["sum"])
    for r in (runs["sum"], hta(df, type_worth="cr", **kw), hta(df, seed=None, **kw)):
        credits = r[["a", "b", "c"]].to_numpy()
        assert (credits >= 0).all()
        assert (credits.sum(axis=1) <= df["conv"] + 1e-9).all()
    assert runs["sum"][["a", "b", "c"]].to_numpy().sum() > 0


def test_undefined_channel_factor_leaves_rate_alone():
    # Total traffic changes in reverse order of the conversion changes: the
    # base correlation is -1, and the factor would be 0 / 0.
    df = pd.DataFrame({"week": [1, 2, 3, 4], "conv": [1, 5, 1, 5],
                       "a": [1000, 10, 1000, 10]})
    res = Tessivar.hta_model(df, "week", "conv", ["a"], nsim=3, verbose=0)
    assert res["a"][0] == 1.0
    assert (res["a"] <= df["conv"]).all()


def test_printed_lines(capsys):
    df = table(T=4, seed=6)
    hta(df, nsim=2, type_curve="roc", roc_npt=10)
    lines = capsys.readouterr().out.splitlines()
    est = r"Estimated global conversion rate = \d+\.\d\d%"
    red = r"Conversion rate has been reduced to = 50\.00%"
    roc = "Generate ROC"
    kinds = ["est" if re.fullmatch(est, l) else "red" if re.fullmatch(red, l) else l
             for l in lines]
    assert [k for k in kinds if k != "red"] == ["est", roc, "est", roc, kinds[-1]]
    assert re.fullmatch(r"ROC Global conversion rate = \d+\.\d+%", lines[-1])

    hta(df, nsim=2, glob_conv_rate=0.1, verbose=1)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Move Traffic part 1: | Simulation: 1/2; Time: 1/4"
    assert lines[4] == "Move Traffic part 2: | Simulation: 1/2; Channel: 1/2; Time: 1/4"
    assert lines[12] == "Generate Paths | Simulation: 1/2; Time: 1/4"
    assert len(lines) == 2 * (4 + 4 * 2 + 4)


@pytest.mark.parametrize("curve,first,rest,auc", [("roc", (1.0, 1.0), (1.0, 0.0), 1.0),
                                                   ("prc", (0.0, 1.0), (1.0, 1.0), 0.0)])
def test_touches_lost_past_the_last_period(capsys, curve, first, rest, auc):
    # Lags far beyond the table: every touch is lost, no journey is handed,
    # the converting-to-null ratio of every simulation is undefined.
    df = table(T=5, seed=7)
    res = hta(df, mean_cj_length=1e300, nsim=3, type_curve=curve, roc_npt=10)
    assert (res["conversions"][["a", "b"]] == 0).all().all()
    pts = res[curve].to_numpy()
    assert tuple(pts[0]) == first and (pts[1:] == rest).all()
    assert res["auc"] == auc
    out = capsys.readouterr().out.splitlines()
    assert out.count("Estimated global conversion rate = inf%") == 3
    assert out.count("Conversion rate has been reduced to = 50.00%") == 3
    assert out[-1] == "ROC Global conversion rate = nan%"


def test_curve_results():
    df = table(T=8, seed=8)
    res = hta(df, var_value="value", nsim=3, type_curve="roc", roc_npt=20)
    assert list(res) == ["conversions", "conversion_value", "roc", "auc"]
    roc = res["roc"]
    assert list(roc.columns) == ["tpr", "fpr"] and len(roc) == 21
    assert tuple(roc.iloc[0]) == (1.0, 1.0)
    assert ((roc >= 0) & (roc <= 1)).all().all()
    assert (np.diff(roc["fpr"]) <= 1e-12).all()  # x falls as the threshold rises
    assert type(res["auc"]) is float and 0 <= res["auc"] <= 1


def test_long_run_can_be_interrupted():
    # About a minute of touches; SIGALRM comes once the core runs, and the
    # exception its handler raises stops the run within a second.
    class Stop(Exception):
        pass

    def stop(*_):
        raise Stop

    df = table(T=4)
    df["a"] = 10**9
    old = signal.signal(signal.SIGALRM, stop)
    try:
        o = interrupted_call(Tessivar.hta_model, df, "week", "conv", ["a", "b"], nsim=1,
                             verbose=0, sig=signal.SIGALRM)
    finally:
        signal.signal(signal.SIGALRM, old)
    assert type(o.error) is Stop and o.answered < 1, o


# ---- checks and refusals ----------------------------------------------------

def with_rows(n):
    return lambda df: df.head(n)


def set_cell(col, row, v):
    def f(df):
        df = df.astype({col: object}) if isinstance(v, str) else df.astype({col: float})
        df.loc[row, col] = v
        return df
    return f


NAN = float("nan")
REFUSALS = [
    (dict(Data=[1]), NameError, "Data must be a DataFrame"),
    (dict(var_time=1), NameError, "var_time must be a string"),
    (dict(var_conv=np.str_("conv")), NameError, "var_conv must be a string"),
    (dict(channels=("a", "b")), NameError, "channels must be a list of strings"),
    (dict(channels="a"), NameError, "channels must be a list of strings"),
    (dict(var_value=1), NameError, "var_value must be a string"),
    (dict(var_time="wee"), NameError, "var_time must be a column name of Data"),
    (dict(var_conv="conv "), NameError, "var_conv must be a column name of Data"),
    (dict(var_value="val"), NameError, "var_value must be a column name of Data"),
    (dict(channels=["a", "q"]), NameError, "channels must be a list of columns name of Data"),
    (dict(glob_conv_rate=0), NameError, "glob_conv_rate must be in (0,1)"),
    (dict(glob_conv_rate=1), NameError, "glob_conv_rate must be in (0,1)"),
    (dict(glob_conv_rate=-0.2), NameError, "glob_conv_rate must be in (0,1)"),
    (dict(glob_conv_rate=0.1, L_conv_rate={"a": 0.5, "b": 1.5}), NameError,
     "L_conv_rate must be in (0,1)"),
    (dict(glob_conv_rate=0.1, L_conv_rate=1), NameError, "L_conv_rate must be float or list"),
    (dict(glob_conv_rate=0.1, L_conv_rate=[0.1, 0.2]), NameError,
     "L_conv_rate must be float or list"),
    (dict(type_curve="auc-prc"), NameError, "type_curve must be None, roc or auc-prc"),
    (dict(L_conv_rate=0.1, type_curve="x"), NameError, "type_curve must be None, roc or auc-prc"),
    (dict(perc_test=1), NameError, "perc_test must be in (0,1)"),
    (dict(roc_npt=9), NameError, "roc_npt must be >= 10"),
    (dict(L_conv_rate=0.1), NameError,
     "If glob_conv_rate is NULL then L_conv_rate must be NULL too"),
    (dict(L_weight={"a": 0.5, "b": 1.2}), NameError, "L_weight must be in (0,1]"),
    (dict(L_weight=0), NameError, "L_weight must be in (0,1]"),
    (dict(L_weight=True), NameError, "L_weight must be float or list"),
    (dict(L_weight=np.float64(0.5)), NameError, "L_weight must be float or list"),
    (dict(L_ads_rate=-0.1), NameError, "L_ads_rate must be >=0"),
    (dict(L_ads_rate={"a": -0.1, "b": 0}), NameError, "L_ads_rate must be >= 0"),
    (dict(L_ads_rate="0"), NameError, "L_ads_rate must be float or list"),
    (dict(mean_cj_length=0.5), NameError, "mean_cj_length must be >= 1"),
    (dict(nsim=0), NameError, "nsim must be >= 1"),
    (dict(seed=-1), NameError, "seed must be >= 0"),
    (dict(type_worth="re"), NameError,
     "type_worth must be sum or cr or odds or diff_odds or exp_odds"),
    (dict(verbose=2), NameError, "verbose must be False or True"),
    (dict(L_weight={}), ValueError, None),
    (dict(channels=["a", "b", "a"]), ValueError, "channels names the channel 'a' more than once"),
    (dict(L_weight={"a": 0.5}), ValueError, "L_weight has no value for the channel 'b'"),
    (dict(L_ads_rate={"b": 0.1, "q": 0.2, "a": 0}), KeyError, "q"),
    (dict(mean_cj_length=NAN), ValueError, "mean_cj_length must be a finite number >= 1"),
    (dict(mean_cj_length=float("inf")), ValueError, "mean_cj_length"),
    (dict(L_ads_rate=NAN), ValueError, "L_ads_rate of channel 1"),
    (dict(L_ads_rate={"a": 0.0, "b": float("inf")}), ValueError, "L_ads_rate of channel 2"),
    (dict(glob_conv_rate=NAN), ValueError, "glob_conv_rate must be in (0,1)"),
    (dict(L_weight=NAN), ValueError, "L_weight of channel 1"),
    (dict(perc_test=NAN), ValueError, "perc_test"),
    (dict(L_weight=None), TypeError, None),
    (dict(Data=set_cell("b", 2, NAN)), ValueError, "traffic of channel 2 in period 3"),
    (dict(Data=set_cell("a", 1, -1)), ValueError, "traffic of channel 1 in period 2"),
    (dict(Data=set_cell("b", 0, 2.0**64)), ValueError, "traffic of channel 2 in period 1"),
    (dict(Data=set_cell("a", 0, "x")), TypeError, None),
    (dict(Data=set_cell("conv", 1, -2)), OverflowError, None),
    (dict(Data=set_cell("conv", 1, NAN)), ValueError, None),
    (dict(Data=with_rows(2)), ValueError, "at least three periods"),
    (dict(Data=with_rows(0)), ValueError, "at least three periods"),
    (dict(Data=lambda df: set_cell("a", 1, 1e19)(set_cell("a", 0, 1e19)(df)),
          L_ads_rate={"a": 1, "b": 0}), OverflowError, "channel 1 in period 2"),
]


@pytest.mark.parametrize("change,exc,message", REFUSALS)
def test_refusals(change, exc, message):
    args = dict(Data=table(T=5, seed=9), var_time="week", var_conv="conv", channels=["a", "b"],
                verbose=0, nsim=1)
    for k, v in change.items():
        args[k] = v(args["Data"]) if callable(v) else v
    with pytest.raises(exc) as err:
        Tessivar.hta_model(**args)
    if message is not None:
        text = err.value.args[0]
        if exc is NameError:
            assert text == message
        else:
            assert message in str(text)


@pytest.mark.parametrize("change", [dict(L_weight=1), dict(L_weight=1.0), dict(seed=None),
                                    dict(verbose=True), dict(glob_conv_rate=0.05),
                                    dict(L_weight={"b": 1, "a": 0.5}), dict(L_ads_rate=3)])
def test_accepted(change):
    assert list(hta(table(T=4), nsim=1, **change).columns) == ["week", "a", "b"]


# ---- entry chain --------------------------------------------------------------

def test_defaults_reach_the_validating_function(monkeypatch):
    seen = []
    monkeypatch.setattr(Tessivar, "__hta_model", lambda *a: seen.append(a) or "r")
    assert Tessivar.hta_model("D", "t", "c", ["a"]) == "r"
    assert seen[0] == ("D", "t", "c", ["a"], None, None, None, 1, 1, 0, 10, 1234567, None, 0.3,
                       100, "sum", 1)
    assert [type(v) for v in seen[0][7:12]] == [int] * 5 and type(seen[0][13]) is float
    names = ["Data", "var_time", "var_conv", "channels", "var_value", "glob_conv_rate",
             "L_conv_rate", "L_weight", "mean_cj_length", "L_ads_rate", "nsim", "seed",
             "type_curve", "perc_test", "roc_npt", "type_worth", "verbose"]
    Tessivar.hta_model(**dict(zip(reversed(names), reversed(range(17)))))
    assert seen[1] == tuple(range(17))
    with pytest.raises(TypeError):
        Tessivar.hta_model(*range(18))
    assert Tessivar.hta_model.__doc__.startswith(
        "hta_model(Data, var_time, var_conv, channels, var_value=None, glob_conv_rate=None, "
        "L_conv_rate=None, L_weight=1, mean_cj_length=1, L_ads_rate=0, nsim=10, seed=1234567, "
        "type_curve=None, perc_test=0.3, roc_npt=100, type_worth=u'sum', verbose=1)")
    assert getattr(Tessivar, "__hta_model_py").__doc__.startswith(
        "__hta_model_py(vector[unsigned long] vc, vector[double] vv, vector[vector[double]] MT, "
        "double cr,")


@pytest.mark.parametrize("kw,expected", [
    (dict(), dict(cr=0, vcr=[0, 0], vctr=[1, 1], vadstock=[0, 0], seed=1234567, flg_roc=0,
                  flg_type_roc=999, type_worth=0)),
    (dict(glob_conv_rate=0.02, L_weight={"b": 0.9, "a": 0.5}, seed=None, type_curve="prc",
          type_worth="exp_odds"),
     dict(cr=0.02, vcr=[0.02, 0.02], vctr=[0.5, 0.9], seed=LIMSUP, flg_roc=1, flg_type_roc=1,
          type_worth=4)),
    (dict(glob_conv_rate=0.1, L_conv_rate={"b": 0.3, "a": 0.2}, L_ads_rate={"a": 0.1, "b": 2},
          type_curve="roc", type_worth="cr", channels=["b", "a"]),
     dict(vcr=[0.3, 0.2], vadstock=[2, 0.1], flg_roc=1, flg_type_roc=0, type_worth=1)),
])
def test_typed_arguments(monkeypatch, kw, expected):
    seen = {}
    fake = [[[0.0, 0.0]] * 3, [], [[], [], [0.0]]]
    monkeypatch.setattr(Tessivar, "__hta_model_py", lambda **k: seen.update(k) or fake)
    df = table(T=3)
    channels = kw.pop("channels", ["a", "b"])
    Tessivar.hta_model(df, "week", "conv", channels, **kw)
    for k, v in expected.items():
        assert seen[k] == v, k
    assert list(seen) == ["vc", "vv", "MT", "cr", "vcr", "vctr", "mean_cj_length", "vadstock",
                          "nsim", "seed", "flg_roc", "flg_type_roc", "perc_test", "roc_npt",
                          "type_worth", "verbose"]
    np.testing.assert_array_equal(seen["MT"], df[channels].to_numpy())
    assert list(seen["vc"]) == list(df["conv"]) and len(seen["vv"]) == 0


def test_typed_function_directly():
    f = getattr(Tessivar, "__hta_model_py")
    args = dict(vc=[1, 2, 3.0], vv=[], MT=[[0.4, 5], [2.9, 5], [7, 5]], cr=0.5, vcr=[0.9, 0.9],
                vctr=[1, 1], mean_cj_length=1, vadstock=[0, 0], nsim=2, seed=1, flg_roc=0,
                flg_type_roc=999, perc_test=0.3, roc_npt=10, type_worth=0, verbose=0)
    locale.setlocale(locale.LC_NUMERIC, "")
    r = f(**args)
    assert locale.setlocale(locale.LC_NUMERIC) == "C"
    assert len(r) == 3 and r[1] == [] and r[2][:2] == [[], []] and len(r[2][2]) == 1
    assert len(r[0]) == 3 and all(len(row) == 2 and all(type(v) is float for v in row)
                                  for row in r[0])
    assert r[0][0][0] == 0.0  # 0.4 touches are no touch
    r = f(**dict(args, vv=[10, 20, 30]))
    assert np.array(r[1]).shape == (3, 2)
    for change, message in [(dict(MT=[[1, 2], [1], [1, 2]]), "period 2 has 1"),
                            (dict(vcr=[0.9]), "L_conv_rate must hold one value per channel"),
                            (dict(vc=[1, 2]), "vc must hold one conversion count per period"),
                            (dict(vv=[1.0]), "vv must be empty or hold one value per period"),
                            (dict(type_worth=7), "type_worth"),
                            (dict(flg_roc=1, flg_type_roc=999), "flg_type_roc"),
                            (dict(flg_roc=1, flg_type_roc=0, roc_npt=LIMSUP), "roc_npt")]:
        with pytest.raises(ValueError, match=re.escape(message)):
            f(**dict(args, **change))


@pytest.mark.parametrize("value,curve,keys", [
    (None, None, None),
    ("value", None, ["conversions", "conversion_value"]),
    (None, "prc", ["conversions", "prc", "auc"]),
])
def test_result_tables(value, curve, keys):
    df = table(T=5, seed=10)
    df.index = [10, 11, 12, 13, 14]
    res = hta(df, channels=["b", "a"], var_value=value, type_curve=curve, nsim=2, roc_npt=10)
    if keys is None:
        assert isinstance(res, pd.DataFrame)
        res = {"conversions": res}
    else:
        assert list(res) == keys
    for name in ("conversions", "conversion_value"):
        if name in res:
            t = res[name]
            assert list(t.columns) == ["week", "b", "a"]
            assert list(t.index) == list(range(5)) and list(t["week"]) == list(df["week"])
            assert t["a"].dtype == np.float64 and t["b"].dtype == np.float64
    if curve == "prc":
        assert list(res["prc"].columns) == ["ppv", "tpr"] and len(res["prc"]) == 11


# ---- lag and journey count at the public level ------------------------------

@pytest.mark.parametrize("mean_cj_length", [1, 4])
def test_lag_follows_the_mean_journey_length(mean_cj_length):
    # One touch in the first period and one conversion in every period: a
    # period is credited exactly when the touch lands there (lag floor(e),
    # e exponential with rate 2 / mean_cj_length) and goes to the converting
    # journey (probability 0.99, no null journey as half of one touch is 0).
    T, nsim, p = 8, 4000, 0.99
    df = pd.DataFrame({"week": range(T), "conv": [1] * T, "a": [1] + [0] * (T - 1)})
    got = hta(df, channels=["a"], glob_conv_rate=0.5, L_conv_rate=p,
              mean_cj_length=mean_cj_length, nsim=nsim, seed=3)["a"].to_numpy()
    lam = 2.0 / mean_cj_length
    t = np.arange(T)
    want = p * np.exp(-lam * t) * (1 - np.exp(-lam))
    tol = 5 * np.sqrt(want * (1 - want) / nsim) + 1e-3
    assert (np.abs(got - want) <= tol).all(), (got, want)


def test_estimated_rate_uses_half_the_weighted_traffic(capsys):
    # r = conversions / sum over periods of floor(W(t) / 2), W(t) the lagged
    # traffic weighted by L_weight. With mean_cj_length 1 a touch of period t
    # stays in the table with probability 1 - exp(-2 (T - t)); at this size
    # the expected count holds to well within the tolerance.
    T = 4
    df = pd.DataFrame({"week": range(T), "conv": [1900, 2000, 1800, 2000],
                       "a": [20000] * T, "b": [10000] * T})
    hta(df, L_weight={"a": 0.5, "b": 1}, nsim=3, seed=11)
    kept = 1 - np.exp(-2.0 * (T - np.arange(T)))
    W = (0.5 * df["a"] + 1.0 * df["b"]).to_numpy() @ kept
    want = 100 * df["conv"].sum() / (W / 2)
    lines = [l for l in capsys.readouterr().out.splitlines() if l.startswith("Estimated")]
    assert len(lines) == 3
    for line in lines:
        got = float(re.fullmatch(r"Estimated global conversion rate = (\d+\.\d\d)%", line).group(1))
        assert got == pytest.approx(want, rel=3e-3)
