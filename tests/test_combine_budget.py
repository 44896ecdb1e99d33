"""combine_mta_mmm, budget_allocation and markov_budget_allocation."""
import math

import numpy as np
import pandas as pd
import pytest

import Tessivar


# ---- combination: an independent reference of the fit ------------------------

def pct_text(m):
    # The percentage text of a measure m (in percent): truncated to two
    # decimals, six-decimal form cut by the size of the fraction m / 100.
    x = m / 100.0
    t = "%.6f" % (math.floor(x * 10000.0) / 100.0)
    return t[:6] if x >= 1 else t[:5] if x >= 0.1 else t[:4]


def ratio_rules(r):
    fin = np.isfinite(r)
    hi, lo = r[fin].max(), r[fin].min()
    r = np.where(fin, r, 2.0 * hi)
    return np.where(r == 0.0, 0.5 * lo, r)


def reference_fit(ids, channels, attr, mmm, weights, max_steps, conv_rate):
    """Rows already grouped by path; mmm and weights by channel name."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return _reference_fit(ids, channels, attr, mmm, weights, max_steps, conv_rate)


def _reference_fit(ids, channels, attr, mmm, weights, max_steps, conv_rate):
    names = list(dict.fromkeys(channels))
    ci = np.array([names.index(c) for c in channels])
    ids = np.asarray(ids)
    pi = np.concatenate([[0], np.cumsum(ids[1:] != ids[:-1])])
    x = np.array(attr, dtype=float)
    K = len(names)
    C = np.bincount(ci, x, K)
    pt = np.bincount(pi, x)[pi]
    S = C.sum()
    M = np.array([mmm[c] for c in names], dtype=float)
    w = np.array([weights[c] for c in names], dtype=float)
    B = w * (C / S) + (1 - w) * (M / M.sum())
    T = (B / B.sum()) * S
    r = ratio_rules(T / C)
    prev, k, lines = math.inf, 0, []
    while True:
        v = x * r[ci]
        s = np.bincount(pi, v)[pi]
        x = np.where(s > 0, v / np.where(s > 0, s, 1.0) * pt, 0.0)
        E = np.bincount(ci, x, K)
        m = 100.0 * np.abs(T - E).sum() / np.abs(T).sum()
        lines.append("Step: %d | Convergence: %s%%" % (k, pct_text(m)))
        r = ratio_rules(T / E)
        if prev - m < 0.001 or m < conv_rate or k > max_steps:
            break
        prev, k = m, k + 1
    return x, lines


PATHS = pd.DataFrame({
    "path_id": [0, 0, 0, 1, 1, 2, 3, 3, 4, 4, 4, 4],
    "channel": ["a", "b", "a", "c", "b", "a", "b", "c", "a", "b", "c", "d"],
    "attribution": [0.5, 0.3, 0.2, 1.0, 1.0, 1.0, 0.25, 0.75, 0.1, 0.2, 0.3, 0.4],
})


@pytest.mark.parametrize("mmm, weights, max_steps, conv_rate", [
    ({"a": 10.0, "b": 30.0, "c": 50.0, "d": 10.0}, None, 100, 0.01),
    ({"a": 10.0, "b": 30.0, "c": 50.0, "d": 10.0}, {"a": 0.1, "b": 0.9, "c": 0.0, "d": 1.0}, 100, 0.0),
    ({"a": 40.0, "b": 1.0, "c": 1.0, "d": 5.0}, {"a": 0.0, "b": 0.0, "c": 0.0, "d": 0.0}, 1, 0.0),
    ({"a": 40.0, "b": 0.0, "c": 1.0, "d": 5.0}, {"a": 0.3, "b": 0.3, "c": 0.3, "d": 0.3}, 3, 0.0),
    ({"a": 1.0, "b": 1.0, "c": 1.0, "d": 1.0}, {"a": 1.0, "b": 1.0, "c": 1.0, "d": 1.0}, 100, 0.0),
])
def test_fit_matches_reference_rows_and_lines(capsys, mmm, weights, max_steps, conv_rate):
    mmm_df = pd.DataFrame({"channel": list(mmm), "attribution": list(mmm.values())})
    w_df = None if weights is None else pd.DataFrame(
        {"channel": list(weights), "mta_weight": list(weights.values())})
    res = Tessivar.combine_mta_mmm(PATHS, mmm_df, w_df, max_steps, conv_rate, 1)
    lines = capsys.readouterr().out.splitlines()
    w = weights or {c: 0.5 for c in mmm}
    x, ref_lines = reference_fit(PATHS["path_id"], list(PATHS["channel"]),
                                 PATHS["attribution"], mmm, w, max_steps, conv_rate)
    assert lines == ref_lines
    assert len(lines) <= max_steps + 2
    np.testing.assert_allclose(res["attribution"], x, rtol=1e-12, atol=1e-15)
    # Every path keeps its input total.
    got = res.groupby("path_id")["attribution"].sum()
    want = PATHS.groupby("path_id")["attribution"].sum()
    np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), rtol=1e-12)
    assert list(res.columns) == ["path_id", "channel", "channel_position", "attribution"]


def test_fit_special_paths_and_ratios():
    # Path 7 sums to 0 and comes back as zeros; path id 3 occurs in two runs
    # (given to the typed function directly), each rescaled to its own total;
    # channel z has a zero total while its target is positive.
    ids = [3, 3, 7, 7, 1, 3]
    ch = [b"x", b"y", b"x", b"y", b"z", b"x"]
    attr = [1.0, 3.0, 1.0, -1.0, 0.0, 2.0]
    mmm = {"x": 1.0, "y": 1.0, "z": 2.0}
    w = {"x": 0.5, "y": 0.5, "z": 0.5}
    chans, (pid, out) = Tessivar.__combine_mta_mmm_py(
        ids, ch, attr, [b"z", b"y", b"x"], [2.0, 1.0, 1.0], [b"x", b"y", b"z"],
        [0.5, 0.5, 0.5], 20, 0.0, 0)
    x, _ = reference_fit(ids, [c.decode() for c in ch], attr, mmm, w, 20, 0.0)
    assert chans == ch and pid == [3.0, 3.0, 7.0, 7.0, 1.0, 3.0]
    np.testing.assert_allclose(out, x, rtol=1e-12)
    assert out[2:4] == [0.0, 0.0] and out[4] == 0.0
    assert out[0] + out[1] == pytest.approx(4.0) and out[5] == pytest.approx(2.0)


def test_one_channel_stops_after_first_pass(capsys):
    t = pd.DataFrame({"path_id": [0, 0, 1], "channel": ["a"] * 3, "attribution": [1.0, 2.0, 3.0]})
    res = Tessivar.combine_mta_mmm(t, pd.DataFrame({"channel": ["a"], "attribution": [7.0]}))
    assert capsys.readouterr().out.splitlines() == ["Step: 0 | Convergence: 0.00%"]
    np.testing.assert_allclose(res["attribution"], [1.0, 2.0, 3.0])


@pytest.mark.parametrize("verbose, printed", [(0, False), (1, True), (2, True), (-3, True)])
def test_verbose_switch(capsys, verbose, printed):
    m = pd.DataFrame({"channel": ["a", "b", "c", "d"], "attribution": [1.0, 2.0, 3.0, 4.0]})
    a = Tessivar.combine_mta_mmm(PATHS, m, verbose=verbose)
    out = capsys.readouterr().out
    assert (out != "") == printed
    b = Tessivar.combine_mta_mmm(PATHS, m, None, 100, 0.01, 0)
    pd.testing.assert_frame_equal(a, b)


# ---- combination: preparation and result -------------------------------------

@pytest.fixture
def spy(monkeypatch):
    calls = []
    real = Tessivar.__combine_mta_mmm_py

    def wrapper(**kw):
        calls.append(kw)
        return real(**kw)
    monkeypatch.setattr(Tessivar, "__combine_mta_mmm_py", wrapper)
    return calls


def test_missing_mmm_channels_filled_from_mta_shares(spy):
    # MTA totals a 50, b 30, c 20; the MMM lacks b: its 40 are shared as
    # reprop = 1 - 0.3 = 0.7 times the MMM values, b gets 40 * 0.3.
    t = pd.DataFrame({"path_id": [0, 0, 1, 2], "channel": ["c", "a", "b", "a"],
                      "attribution": [20.0, 10.0, 30.0, 40.0]})
    m = pd.DataFrame({"channel": ["q", "c", "a"], "attribution": [999.0, 30.0, 10.0]})
    w = pd.DataFrame({"channel": ["b", "zz", "a"], "mta_weight": [0.8, 0.1, np.nan]})
    Tessivar.combine_mta_mmm(t, m, w, verbose=0)
    kw = spy[0]
    assert kw["mmm_attr_channel"] == [b"a", b"b", b"c"] == kw["prior_weights_mta_channel"]
    np.testing.assert_allclose(kw["mmm_attr_attr"], [7.0, 12.0, 21.0])
    assert kw["prior_weights_mta_weight"] == [0.5, 0.8, 0.5]
    assert (kw["max_steps"], kw["conv_rate"], kw["verbose"]) == (100, 0.01, 0)


def test_rows_reordered_by_path_and_position(spy):
    t = pd.DataFrame({"path_id": [2, 1, 2], "channel": ["X", "Y", "Z"],
                      "attribution": [1.0, 2.0, 3.0], "path": ["X>Z", "Y", "X>Z!"],
                      "channel_position": [9, 9, 9]}, index=[10, 11, 12])
    m = pd.DataFrame({"channel": ["X", "Y", "Z"], "attribution": [1.0, 1.0, 1.0]})
    res = Tessivar.combine_mta_mmm(t, m, verbose=0)
    assert list(spy[0]["mta_attr_path"]) == [1, 2, 2]
    assert spy[0]["mta_attr_channel"] == [b"Y", b"X", b"Z"]
    assert list(res.columns) == ["path_id", "path", "channel", "channel_position", "attribution"]
    assert list(res.index) == [0, 1, 2]
    assert res["path_id"].tolist() == [1.0, 2.0, 2.0] and res["path_id"].dtype == np.float64
    assert res["path"].tolist() == ["Y", "X>Z", "X>Z!"]
    assert res["channel"].tolist() == ["Y", "X", "Z"]
    assert res["channel_position"].tolist() == [0, 0, 1]
    assert t["channel_position"].tolist() == [9, 9, 9]   # the caller's table is untouched


def test_typed_function_takes_any_iterable():
    # Lists, NumPy arrays and generators convert alike.
    want = Tessivar.__combine_mta_mmm_py([0, 0, 1], [b"a", b"b", b"a"], [1.0, 2.0, 3.0],
                                         [b"a", b"b"], [1.0, 3.0], [b"b", b"a"], [0.2, 0.7],
                                         5, 0.0, 0)
    got = Tessivar.__combine_mta_mmm_py(np.array([0, 0, 1]), (c for c in [b"a", b"b", b"a"]),
                                        np.array([1, 2, 3.0]), (b"a", b"b"), np.array([1.0, 3.0]),
                                        [bytearray(b"b"), b"a"], np.array([0.2, 0.7]),
                                        5.9, 0, True)
    assert got == want


def test_typed_function_keeps_rows_and_bytes():
    big = 2 ** 53 + 1
    chans, (pid, out) = Tessivar.__combine_mta_mmm_py(
        [5, 5, big], [b"\xff", b"b", b"b"], [1.0, 1.0, 2.0], [b"b", b"\xff"], [1.0, 1.0],
        [b"\xff", b"b"], [0.5, 0.5], 10, 0.01, 0)
    assert chans == [b"\xff", b"b", b"b"]
    assert pid == [5.0, 5.0, float(big)] and pid[2] == 2.0 ** 53
    assert sum(out[:2]) == pytest.approx(2.0) and out[2] == pytest.approx(2.0)


@pytest.mark.parametrize("args, exc", [
    (([1], ["a"], [1.0], [b"a"], [1.0], [b"a"], [1.0], 1, 0.0, 0), TypeError),
    (([-1], [b"a"], [1.0], [b"a"], [1.0], [b"a"], [1.0], 1, 0.0, 0), OverflowError),
    (([float("nan")], [b"a"], [1.0], [b"a"], [1.0], [b"a"], [1.0], 1, 0.0, 0), ValueError),
    (([1], [b"a"], ["x"], [b"a"], [1.0], [b"a"], [1.0], 1, 0.0, 0), TypeError),
    (([1], [b"a"], [1.0], [b"a"], [1.0], [b"a"], [1.0], -1, 0.0, 0), OverflowError),
    ((np.array([2, -1]), [b"a"] * 2, np.ones(2), [b"a"], [1.0], [b"a"], [1.0], 1, 0.0, 0),
     OverflowError),
    ((np.array([1.0, np.nan]), [b"a"] * 2, np.ones(2), [b"a"], [1.0], [b"a"], [1.0], 1, 0.0, 0),
     ValueError),
    (((1 for _ in range(1)), iter([b"a"]), (x for x in ["1"]), [b"a"], [1.0], [b"a"], [1.0],
      1, 0.0, 0), TypeError),
    (([1], [b"a"], [1.0], [b"a"], [1.0], [b"a"], [1.0], 1, 0.0, "1"), TypeError),
])
def test_typed_conversion_errors(capsys, args, exc):
    with pytest.raises(exc):
        Tessivar.__combine_mta_mmm_py(*args)
    assert capsys.readouterr().out == ""


# ---- budgets -------------------------------------------------------------------

def offsets(n):
    zeros = pd.DataFrame({"channel": ["c"] * n, "parameter": [0.0] * n})
    return -Tessivar.uidx(zeros)["parameter"].to_numpy()


def hidden_index(weights, default):
    plain = np.array(list(weights.values()) + [default])
    return pd.DataFrame({"channel": list(weights) + ["*mean*"], "value": plain + offsets(len(plain))})


def budgets(spend, score, p, q, r):
    spend, score = np.asarray(spend, float), np.asarray(score, float)
    n = len(spend)
    return p * ((1 - r - q) * spend / spend.sum() + r / n + q * score / score.sum())


ATTR = pd.DataFrame({"channel": ["a", "b", "a", "c"],
                     "total_conversions": [2.0, 1.0, 2.0, 0.0],
                     "total_conversion_value": [20.0, 30.0, 20.0, 5.0]})
COSTS = pd.DataFrame({"value": [6.0, 20.0, 4.0, 5.0], "channel": ["a", "b", "a", "c"]})


def by_channel(res):
    return dict(zip(res["channel"], res["suggested_budget"]))


def test_smoothed_return_per_cost_both_functions():
    # a: C 4, V 40, cost 10, mean value 10 -> (40 + 100) / (100 + 10);
    # b: (30 + 300) / (300 + 20); c: no conversions -> 5 / 5.
    score = [140 / 110, 330 / 320, 1.0]
    want = budgets([10, 20, 5], score, 100.0, 0.2, 0.05)
    res = Tessivar.budget_allocation(ATTR, COSTS, None, 100, 0.2, 0.05)
    np.testing.assert_allclose([by_channel(res)[c] for c in "abc"], want, rtol=1e-12)
    assert res["suggested_budget"].sum() == pytest.approx(100.0)
    markov = {"attribution": ATTR, "parameters": hidden_index({"a": 9.0}, 1.0)
              .rename(columns={"value": "parameter"})}
    res_m = Tessivar.markov_budget_allocation(markov, 100.0, COSTS, 0.2, 0.05)
    np.testing.assert_allclose([by_channel(res_m)[c] for c in "abc"], want, rtol=1e-12)


def test_index_score_default_weight_for_unknown_channel():
    # d is not in the index: it scores the default weight 0.5.
    attr = pd.DataFrame({"channel": ["a", "b", "d", "b"], "total_conversions": [3.0, 1.0, 2.0, 1.0]})
    index = hidden_index({"b": 1.0, "a": 2.0, "zz": 7.0}, 0.5)
    want = budgets([3, 2, 2], [2.0, 1.0, 0.5], 10.0, 0.3, 0.1)
    res = Tessivar.budget_allocation(attr, None, index, 10.0, 0.3, 0.1)
    np.testing.assert_allclose([by_channel(res)[c] for c in "abd"], want, rtol=1e-12)
    assert list(res.index) == [0, 1, 2]   # labels: order of first appearance
    res_m = Tessivar.markov_budget_allocation(
        {"attribution": attr, "parameters": index.rename(columns={"value": "parameter"})},
        10.0, None, 0.3, 0.1)
    np.testing.assert_allclose([by_channel(res_m)[c] for c in "abd"], want, rtol=1e-12)
    # Costs without values: spend from the costs, score still from the index.
    costs = pd.DataFrame({"channel": ["a", "b", "d"], "value": [1.0, 1.0, 8.0]})
    want_c = budgets([1, 1, 8], [2.0, 1.0, 0.5], 10.0, 0.3, 0.1)
    res_c = Tessivar.budget_allocation(attr, costs, index, 10.0, 0.3, 0.1)
    np.testing.assert_allclose([by_channel(res_c)[c] for c in "abd"], want_c, rtol=1e-12)


def test_conversion_share_score_defaults():
    attr = pd.DataFrame({"channel": ["x", "y", "x", "z"], "total_conversions": [1.0, 3.0, 1.0, 5.0]})
    empty_index = pd.DataFrame({"channel": pd.Series([], dtype=str), "value": pd.Series([], dtype=float)})
    for res in (Tessivar.budget_allocation(attr),
                Tessivar.budget_allocation(attr, None, empty_index)):
        got = by_channel(res)
        share = {"x": 0.2, "y": 0.3, "z": 0.5}
        for c in "xyz":
            assert got[c] == pytest.approx(0.99 * share[c] + 0.01 / 3, rel=1e-12)
        assert res["suggested_budget"].sum() == pytest.approx(1.0)
        assert list(res["channel"]) == ["z", "y", "x"] and list(res.index) == [2, 1, 0]
    # Values without costs are not used.
    attr["total_conversion_value"] = [100.0, 0.0, 0.0, 0.0]
    assert by_channel(Tessivar.budget_allocation(attr)) == pytest.approx(got)


def test_ties_keep_their_order_and_negative_spend_portion():
    attr = pd.DataFrame({"channel": ["p", "q", "r", "s"], "total_conversions": [1.0, 2.0, 1.0, 1.0]})
    res = Tessivar.budget_allocation(attr)
    assert list(res["channel"]) == ["q", "p", "r", "s"]
    # perc_reall + min_perc_budget > 1 is accepted: the spend portion is negative.
    res = Tessivar.budget_allocation(attr, perc_reall=0.9, min_perc_budget=0.5)
    np.testing.assert_allclose(by_channel(res)["q"], budgets([1, 2, 1, 1], [1, 2, 1, 1], 1, 0.9, 0.5)[1])


def test_markov_deprecation_line_before_checks(capsys):
    with pytest.raises(NameError):
        Tessivar.markov_budget_allocation([], 1)
    assert capsys.readouterr().out == (
        "markov_budget_allocation is deprecated and it will be removed in future versions. "
        "Please use budget_allocation instead.\n")


# ---- refusals --------------------------------------------------------------------

def _p(**cols):
    return pd.DataFrame(cols)


T3 = _p(path_id=[0, 0, 1], channel=["a", "b", "a"], attribution=[1.0, 1.0, 2.0])
M3 = _p(channel=["a", "b"], attribution=[1.0, 2.0])
GOOD = (T3, M3, None, 100, 0.01, 0)
ATTR2 = _p(channel=["a", "b"], total_conversions=[1.0, 2.0])


def combine(**over):
    args = dict(zip(["mta_path_attribution", "mmm_attribution", "prior_weights_mta",
                     "max_steps", "conv_rate", "verbose"], GOOD))
    args.update(over)
    return lambda: Tessivar.combine_mta_mmm(**args)


def typed_combine(*args):
    return lambda: Tessivar.__combine_mta_mmm_py(*args, 10, 0.0, 0)


def budget(*args, **kw):
    return lambda: Tessivar.budget_allocation(*args, **kw)


def markov(attr, params, *args):
    return lambda: Tessivar.markov_budget_allocation(
        {"attribution": attr, "parameters": params}, 1.0, *args)


@pytest.mark.parametrize("call, message", [
    # combination
    (combine(mta_path_attribution=T3.iloc[:0]), "has no rows"),
    (combine(mta_path_attribution=_p(path_id=[0, 1.5], channel=["a", "b"], attribution=[1.0, 1.0])),
     r"path_id must hold whole numbers: row 1 holds 1\.5"),
    (combine(mta_path_attribution=_p(path_id=[0, 1], channel=["a", "b"], attribution=[1.0, np.nan])),
     r"attribution of row 1 \(path_id 1, channel 'b'\) is not a finite number"),
    (combine(mmm_attribution=_p(channel=["a", "b", "a"], attribution=[1.0, 2.0, 3.0])),
     "mmm_attribution lists channel 'a' more than once"),
    (combine(prior_weights_mta=_p(channel=["b", "b"], mta_weight=[0.1, 0.2])),
     "prior_weights_mta lists channel 'b' more than once"),
    # twice is twice, also when one of the values is missing
    (combine(mmm_attribution=_p(channel=["a", "b", "a"], attribution=[np.nan, 2.0, 3.0])),
     "mmm_attribution lists channel 'a' more than once"),
    (combine(prior_weights_mta=_p(channel=["b", "b"], mta_weight=[0.1, None])),
     "prior_weights_mta lists channel 'b' more than once"),
    (combine(mmm_attribution=_p(channel=["x"], attribution=[5.0])),
     "MMM attributions of the path channels sum to 0"),
    (combine(mmm_attribution=_p(channel=["a", "b"], attribution=[1.0, -1.0])),
     "MMM attributions of the path channels sum to 0"),
    (combine(mta_path_attribution=_p(path_id=[0, 1], channel=["a", "b"], attribution=[1.0, -1.0])),
     "attributions of the path rows sum to 0"),
    (combine(mta_path_attribution=_p(path_id=[0, 1], channel=["a", "b"], attribution=[1.0, 0.0]),
             mmm_attribution=_p(channel=["a", "b"], attribution=[0.0, 1.0]),
             prior_weights_mta=_p(channel=["a", "b"], mta_weight=[1.0, 2.0])),
     "blended channel shares sum to 0"),
    (typed_combine([0, 1], [b"a"], [1.0, 1.0], [b"a"], [1.0], [b"a"], [1.0]), "differ in length"),
    (typed_combine([0], [b"a"], [1.0], [b"z"], [1.0], [b"a"], [1.0]),
     "mmm_attribution names channel 'z', which no path row carries"),
    (typed_combine([0, 1], [b"a", b"b"], [1.0, 1.0], [b"a", b"a"], [1.0, 1.0], [b"a", b"b"], [1.0, 1.0]),
     "mmm_attribution lists channel 'a' more than once"),
    (typed_combine([0, 1], [b"a", b"b"], [1.0, 1.0], [b"a", b"b"], [1.0, 1.0], [b"b"], [1.0]),
     "prior_weights_mta has no value for channel 'a'"),
    (typed_combine([0], [b"a"], [1.0], [b"a"], [float("nan")], [b"a"], [1.0]),
     "MMM attribution of channel 'a' in mmm_attribution is not a finite number"),
    (typed_combine([0, 0], [b"a", b"b"], [1e308, 1e308], [b"a", b"b"], [1.0, 1.0], [b"a", b"b"],
                   [1.0, 1.0]), "path_id 0 sum beyond the range of doubles"),
    (typed_combine([0, 1], [b"a", b"b"], [-1.0, -2.0], [b"a", b"b"], [1.0, 1.0], [b"a", b"b"],
                   [1.0, 1.0]), "no channel has a finite fitting ratio after pass 0"),
    # values that overflow in the fit make the measure NaN: refused, not run to max_steps
    (typed_combine([0, 0, 1, 1], [b"A", b"B", b"A", b"C"], [1.7e308, -1.6e308, 1.0, 1.0],
                   [b"A", b"B", b"C"], [1.0, 1.0, 1.0], [b"A", b"B", b"C"], [0.0, 0.0, 0.0]),
     "overflowed in pass 0"),
    # budgets
    (budget(ATTR2, _p(channel=["a", "c"], value=[1.0, 1.0])),
     "channel 'b' of the attribution table has no row in tab_costs"),
    (budget(_p(channel=["a", "b"], total_conversions=[1.0, 0.0], total_conversion_value=[1.0, 0.0]),
            _p(channel=["a", "b"], value=[1.0, 0.0])),
     "channel 'b' has a cost of 0 and a value per conversion of 0"),
    (budget(_p(channel=["a", "b"], total_conversions=[0.0, 0.0])),
     "conversions of the attribution table sum to 0"),
    (budget(ATTR2, _p(channel=["a", "b"], value=[0.0, 0.0])), "costs of the channels sum to 0"),
    (budget(ATTR2, None, hidden_index({"a": 1.0, "b": -1.0}, 0.5)), "channel scores sum to 0"),
    (markov(ATTR2, _p(channel=pd.Series([], dtype=str), parameter=pd.Series([], dtype=float))),
     "parameters table has no rows"),
    (markov(ATTR2, hidden_index({"a": 0.0}, 0.0).rename(columns={"value": "parameter"})),
     "channel scores sum to 0"),
    (lambda: Tessivar.__budget_allocation_py([b"a"], [1.0, 2.0], [], [], [], [], [], 1.0, 0.1, 0.1),
     "differ in length"),
    (lambda: Tessivar.__markov_budget_allocation_py([b"a"], [1.0], [], [b"a"], [], [b"x"], [1.0],
                                                    1.0, 0.1, 0.1), "differ in length"),
])
def test_refusals(capsys, call, message):
    with pytest.raises(ValueError, match=message):
        call()


# ---- argument checks -------------------------------------------------------------

@pytest.mark.parametrize("over, message", [
    (dict(mta_path_attribution=[1]), "mta_path_attribution must be a DataFrame"),
    (dict(mta_path_attribution=T3.drop(columns="channel")),
     "mta_path_attribution must contain columns path_id, channel and attribution"),
    (dict(mmm_attribution=None), "mmm_attribution must be a DataFrame"),
    (dict(mmm_attribution=M3.rename(columns={"attribution": "x"})),
     "mmm_attribution must contain columns channel and attribution"),
    (dict(prior_weights_mta=M3), "prior_weights_mta must contain columns channel and mta_weight"),
    (dict(prior_weights_mta={"channel": []}), "prior_weights_mta must be a DataFrame or None"),
    (dict(max_steps=0), "max_steps must be > 0"),
    (dict(max_steps=float("nan")), "max_steps must be > 0"),
    (dict(conv_rate=-0.1), "conv_rate must between 0 and 1"),
    (dict(conv_rate=1.1), "conv_rate must between 0 and 1"),
    (dict(conv_rate=float("nan")), "conv_rate must between 0 and 1"),
])
def test_combine_checks(over, message):
    with pytest.raises(NameError, match="^" + message + "$"):
        combine(**over)()


@pytest.mark.parametrize("over", [dict(conv_rate=0), dict(conv_rate=1), dict(max_steps=1)])
def test_combine_bounds_accepted(over):
    assert len(combine(**over)()) == 3


TBN = "total_budget_new must be a numeric value > 0"
TBV = "total_budget_new must a numeric value > 0"
PR = "perc_reall must a numeric value in (0,1]"
MP = "min_perc_budget must a numeric value in (0,1]"
TC = "tab_costs must a DataFrame containing columns channel and value"


@pytest.mark.parametrize("args, message", [
    (([1],), "tab_attribution must be a Data.Frame"),
    ((ATTR2.rename(columns={"channel": "ch"}),), "tab_attribution must contains columns: channel and total_conversions"),
    ((ATTR2, [1]), TC),
    ((ATTR2, _p(channel=["a"], value=[1.0], x=[1])), TC),
    ((ATTR2, _p(channel=["a"])), TC),
    ((ATTR2, None, _p(channel=["a"], parameter=[1.0])), "tab_index must a DataFrame containing columns channel and value"),
    ((ATTR2, None, None, True), TBN),
    ((ATTR2, None, None, "100"), TBN),
    ((ATTR2, None, None, 0), TBV),
    ((ATTR2, None, None, -5.0), TBV),
    ((ATTR2, None, None, float("nan")), TBV),
    ((ATTR2, None, None, 1, 1), PR),
    ((ATTR2, None, None, 1, np.float64(0.5)), PR),
    ((ATTR2, None, None, 1, 0.0), PR),
    ((ATTR2, None, None, 1, float("nan")), PR),
    ((ATTR2, None, None, 1, 0.1, 1), MP),
    ((ATTR2, None, None, 1, 0.1, 1.5), MP),
    ((ATTR2, None, None, 1, 0.1, float("nan")), MP),
])
def test_budget_checks(args, message):
    with pytest.raises(NameError) as e:
        Tessivar.budget_allocation(*args)
    assert e.value.args == (message,)


RES = {"attribution": ATTR2, "parameters": hidden_index({"a": 1.0, "b": 2.0}, 1.0)
       .rename(columns={"value": "parameter"})}
RM = "res_markov must be the result of markov_model function"


@pytest.mark.parametrize("args, message", [
    (([RES], 1.0), RM),
    (({"parameters": RES["parameters"], "attribution": ATTR2}, 1.0), RM),
    ((dict(RES, transition_matrix=None, channels=None), 1.0), RM),
    ((RES, True), TBN),
    ((RES, -5), TBV),
    ((RES, 1.0, _p(channel=["a"], value=[1.0], x=[1.0])), TC),
    ((RES, 1.0, [1]), TC),
    ((RES, 1.0, None, 1), PR),
    ((RES, 1.0, None, 1.5), PR),
    ((RES, 1.0, None, 0.1, np.float64(0.1)), MP),
    ((RES, 1.0, None, 0.1, 0.0), MP),
])
def test_markov_budget_checks(capsys, args, message):
    with pytest.raises(NameError) as e:
        Tessivar.markov_budget_allocation(*args)
    assert e.value.args == (message,)


def test_budget_accepted_forms():
    costs = _p(value=[1.0, 1.0], channel=["a", "b"])
    for res in (Tessivar.budget_allocation(ATTR2, costs, None, 5, 1.0, 1.0),
                Tessivar.markov_budget_allocation(RES, 5, costs, 1.0, 0.9)):
        assert list(res.columns) == ["channel", "suggested_budget"]
        assert res["suggested_budget"].dtype == np.float64


def test_signatures_as_documentation():
    assert Tessivar.combine_mta_mmm.__doc__.startswith(
        "combine_mta_mmm(mta_path_attribution, mmm_attribution, prior_weights_mta=None, "
        "max_steps=100, conv_rate=0.01, verbose=1)")
    assert Tessivar.budget_allocation.__doc__.startswith(
        "budget_allocation(tab_attribution, tab_costs=None, tab_index=None, total_budget_new=1, "
        "perc_reall=0.1, min_perc_budget=0.01)")
    assert Tessivar.markov_budget_allocation.__doc__.startswith(
        "markov_budget_allocation(res_markov, total_budget_new, tab_costs=None, perc_reall=0.1, "
        "min_perc_budget=0.01)")
    assert Tessivar.__combine_mta_mmm_py.__doc__.startswith(
        "__combine_mta_mmm_py(vector[unsigned long] mta_attr_path, vector[string] "
        "mta_attr_channel, vector[double] mta_attr_attr,")
    for name in ("__budget_allocation_py", "__markov_budget_allocation_py"):
        assert getattr(Tessivar, name).__doc__.startswith(
            name + "(vector[string] vattr_channels, vector[double] vattr_conversions,")


@pytest.mark.parametrize("max_steps", [1, 5])
def test_channel_total_at_zero_under_a_positive_target(capsys, max_steps):
    # z's rows cancel (2 and -2): its total is 0 while its target is
    # positive, so its first ratio is infinite and becomes twice the largest
    # finite ratio, 2 * 0.875 (targets 1.75, 2.75, 1.5 over totals 2, 4, 0).
    # Path 1 then scales to 0.6875 * 3 - 1.75 * 2 < 0 and is set to zeros;
    # path 0 to 0.875 and 3.5, rescaled to its total 3.
    t = pd.DataFrame({"path_id": [0, 0, 1, 1, 2, 2], "channel": ["x", "z", "y", "z", "x", "y"],
                      "attribution": [1.0, 2.0, 3.0, -2.0, 1.0, 1.0]})
    mmm = {"x": 1.0, "y": 1.0, "z": 2.0}
    res = Tessivar.combine_mta_mmm(
        t, pd.DataFrame({"channel": list(mmm), "attribution": list(mmm.values())}), None,
        max_steps, 0.0, 1)
    x, lines = reference_fit(t["path_id"], list(t["channel"]), t["attribution"], mmm,
                             dict.fromkeys(mmm, 0.5), max_steps, 0.0)
    assert capsys.readouterr().out.splitlines() == lines
    np.testing.assert_allclose(res["attribution"], x, rtol=1e-12, atol=1e-15)
    # the reference's first pass, by hand
    first, _ = reference_fit(t["path_id"], list(t["channel"]), t["attribution"], mmm,
                             dict.fromkeys(mmm, 0.5), 0, 1e9)
    np.testing.assert_allclose(first, [0.6, 2.4, 0.0, 0.0, 1.0 * 0.875 / (0.875 + 0.6875) * 2,
                                       0.6875 / (0.875 + 0.6875) * 2], rtol=1e-12)
