"""uam: the reward path against a numpy reference, the Markov part against
markov_model on the same journeys, the checks and the refusals."""
import numpy as np
import pandas as pd
import pytest

import Tessivar as T

MARKER = "((CONV))"


def windows(conv, touches, rates, order=None):
    """df_aggr and df_ctr of windows "2024-01-DD"; touches and rates by
    channel (a rate list of None gives an empty column). `order` lists the
    windows in the order the rows are given."""
    n = len(conv)
    order = list(range(n)) if order is None else order
    tf = ["2024-01-%02d" % (i + 1) for i in range(n)]
    tt = ["2024-01-%02d" % (i + 2) for i in range(n)]
    aggr = pd.DataFrame({"timestamp_from": [tf[i] for i in order],
                         "timestamp_to": [tt[i] for i in order],
                         "conversions": [conv[i] for i in order]})
    ctr = pd.DataFrame({"timestamp_from": [tf[i] for i in order],
                        "timestamp_to": [tt[i] for i in order]})
    for ch, v in touches.items():
        aggr[ch] = [v[i] for i in order]
    for ch, r in rates.items():
        ctr[ch] = np.nan if r is None else [r[i] for i in order]
    return aggr, ctr


# ---- numpy reference ----------------------------------------------------------

def ref_shares(conv, adj, scale):
    dconv = np.diff(conv)[:, None]
    dtouch = np.diff(adj, axis=0) * scale
    moved = ((dconv > 0) & (dtouch > 0)) | ((dconv < 0) & (dtouch < 0))
    reward = np.where(moved, np.maximum(np.minimum(np.abs(dtouch), np.abs(dconv)), 1.0), 0.0)
    earned = reward.sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        return earned / earned.sum()


def ref_prepare(aggr, ctr, channels):
    a = aggr.sort_values("timestamp_from", kind="stable")
    c = ctr.sort_values("timestamp_from", kind="stable")
    conv = a["conversions"].to_numpy(dtype=float)
    touches = a[channels].to_numpy(dtype=float)
    rates = c[channels].fillna(1.0).to_numpy(dtype=float)
    with np.errstate(invalid="ignore", divide="ignore"):
        adj = np.where(rates > 0, touches / rates, 0.0)
    scale = conv.sum() / (adj.sum() / len(channels))
    return a, conv, adj, scale


def ref_rows(conv, adj, scale, shares):
    tot = np.zeros(adj.shape[1])
    for row in adj:  # whole part after every window
        tot = np.trunc(tot + row)
    with np.errstate(invalid="ignore", divide="ignore"):
        v = shares / tot
        x = np.minimum(adj * scale, conv[:, None])
        w = np.where(x > 0, np.maximum(x, 1.0) / scale * v, 0.0)
        s = w.sum(axis=1, keepdims=True)
        rows = np.where(s > 0, w / s * conv[:, None], 0.0)
    return rows


def ref_uam(aggr, ctr, channels):
    a, conv, adj, scale = ref_prepare(aggr, ctr, channels)
    rows = ref_rows(conv, adj, scale, ref_shares(conv, adj, scale))
    return a, rows


def check_result(res, a, rows, channels):
    assert list(res.columns) == ["timestamp_from", "timestamp_to", "conversions"] + channels
    assert list(res.index) == list(a.index)
    for col in ("timestamp_from", "timestamp_to", "conversions"):
        assert res[col].tolist() == a[col].tolist()
    np.testing.assert_allclose(res[channels].to_numpy(), rows, rtol=1e-12, atol=1e-12)


CONV = [12, 30, 18, 25, 0, 40, 33, 21]
TOUCHES = {"search": [40, 90, 60, 80, 10, 130, 100, 70],
           "display": [500, 450, 700, 650, 300, 900, 820, 600],
           "social": [3, 9, 2, 8, 1, 12, 10, 5]}
RATES = {"search": [0.2, 0.3, 0.25, 0.0, 0.2, 0.4, -0.1, 0.3],  # 0 and negative: no touches
         "display": None,
         "social": [0.5, 0.5, 0.4, 0.6, 0.5, 0.5, 0.5, 0.5]}
SHUFFLE = [5, 2, 7, 0, 3, 6, 1, 4]


def test_reward_path_matches_numpy_reference_in_shuffled_order():
    aggr, ctr = windows(CONV, TOUCHES, RATES, SHUFFLE)
    ctr = ctr[["timestamp_to", "social", "display", "timestamp_from", "search"]]
    aggr.index = [f"w{i}" for i in SHUFFLE]
    channels = ["search", "display", "social"]
    res = T.uam(aggr, ctr, verbose=0)
    a, rows = ref_uam(aggr, ctr, channels)
    check_result(res, a, rows, channels)
    assert res["timestamp_from"].is_monotonic_increasing
    assert res.loc["w5", "conversions"] == 40
    # Every window with conversions is fully attributed.
    np.testing.assert_allclose(res[channels].sum(axis=1), res["conversions"])


def test_part_example_window():
    # S = 10 / (12 / 2) = 5/3. The conversions fall by 10; A stays, B falls
    # by 8 x 5/3 and earns min(40/3, 10) = 10: shares A 0, B 1.
    aggr, ctr = windows([10, 0], {"A": [2, 2], "B": [8, 0]}, {"A": None, "B": None})
    res = T.uam(aggr, ctr, verbose=0)
    # Totals A 4, B 8: v = (0, 1/8). Window 0: only B has weight, so it
    # takes all 10; window 1 has no conversions to spread.
    assert res[["A", "B"]].to_numpy().tolist() == [[0.0, 10.0], [0.0, 0.0]]


@pytest.mark.parametrize("case", ["one window", "no co-movement"])
def test_without_rewards_nothing_is_attributed(case):
    if case == "one window":
        aggr, ctr = windows([10], {"A": [3]}, {"A": [0.5]})
    else:
        aggr, ctr = windows([10, 20], {"A": [3, 1]}, {"A": [0.5, 0.5]})
    res = T.uam(aggr, ctr, verbose=0)
    assert (res["A"] == 0).all()


def test_channel_below_one_touch_takes_nan_row_cell():
    # B has positive adjusted touches below 1 in every window: total 0, an
    # infinite reward per touch, NaN in its cells and 0 for A there.
    aggr, ctr = windows([10, 20, 30], {"A": [10, 20, 30], "B": [0.2, 0.5, 0.9]},
                        {"A": None, "B": None})
    res = T.uam(aggr, ctr, verbose=0)
    a, rows = ref_uam(aggr, ctr, ["A", "B"])
    assert np.isnan(res["B"]).all() and (res["A"] == 0).all()
    assert np.isnan(rows[:, 1]).all()


def test_equal_starts_keep_their_given_order():
    # 40 windows on 4 starts, given from the last start to the first: within
    # a start the rows keep their order, in both tables alike.
    rng = np.random.default_rng(1)
    n = 40
    aggr, ctr = windows(list(rng.integers(0, 50, n)),
                        {"A": list(rng.integers(0, 30, n)), "B": list(rng.integers(0, 30, n))},
                        {"A": list(rng.uniform(0.1, 0.9, n)), "B": None})
    starts = ["2024-02-%02d" % (4 - i // 10) for i in range(n)]
    aggr["timestamp_from"] = starts
    ctr["timestamp_from"] = starts
    res = T.uam(aggr, ctr, verbose=0)
    a, rows = ref_uam(aggr, ctr, ["A", "B"])
    check_result(res, a, rows, ["A", "B"])
    assert list(res.index) == [i for b in (3, 2, 1, 0) for i in range(10 * b, 10 * b + 10)]


# ---- with touch events ----------------------------------------------------------

def events_of(journeys):
    """Event table of (channels, converts, repeat) journeys, in shuffled row
    order; timestamps keep each journey's order."""
    rows, jid = [], 0
    for chans, converts, repeat in journeys:
        for _ in range(repeat):
            seq = list(chans) + ([MARKER] if converts else [])
            rows += [(jid, "t%03d" % k, c) for k, c in enumerate(seq)]
            jid += 1
    ev = pd.DataFrame(rows, columns=["id_path", "timestamp", "channel"])
    return ev.sample(frac=1.0, random_state=3).reset_index(drop=True)


def rebuilt(ev):
    """Journeys of the events by pandas: channel ids in order of first touch,
    equal texts merged in order of first completion."""
    ev = ev.sort_values(["id_path", "timestamp"], kind="stable")
    touches = ev[ev["channel"] != MARKER]["channel"]
    codes = {c: str(i + 1) for i, c in enumerate(pd.unique(touches))}
    per = ev.groupby("id_path", sort=True)["channel"].agg(list)
    texts = [" ".join(codes[c] for c in chans if c != MARKER) for chans in per]
    conv = [int(chans[-1] == MARKER) for chans in per]
    j = pd.DataFrame({"path": texts, "total_conversions": conv})
    j["total_nulls"] = 1 - j["total_conversions"]
    j = j.groupby("path", sort=False, as_index=False).sum()
    return j, codes


SETTINGS = dict(order=1, nsim_start=20000, max_step=None, ncore=2, nfold=5, seed=99,
                conv_par=0.05, rate_step_sim=1.5)


def markov_reference(j, odds, settings=SETTINGS):
    """Markov values by channel id: markov_model on the same journeys, its
    parameters restored by uidx, then for odds the conversions credited with
    those weights, computed here."""
    res = T.markov_model(j, "path", "total_conversions", var_null="total_nulls", cha_sep=" ",
                         type="odds" if odds else "cr", verbose=0, flg_write_nulls=0,
                         **settings)
    p = T.uidx(res["parameters"])
    w = dict(zip(p["channel"][:-1], p["parameter"][:-1]))
    if not odds:
        return {c: (v if np.isfinite(v) else 0.0) for c, v in w.items()}, w
    credit = dict.fromkeys(w, 0.0)
    for path, c in zip(j["path"], j["total_conversions"]):
        if c == 0:  # no rows without conversions
            continue
        chans = path.split(" ")
        distinct = list(dict.fromkeys(chans))
        total = sum(w[x] for x in distinct)
        for x in chans:
            with np.errstate(invalid="ignore", divide="ignore"):
                share = c * np.float64(w[x]) / total / chans.count(x)
            if np.isfinite(share):
                credit[x] += share
    s = sum(credit.values())
    return {c: v / s for c, v in credit.items()}, w


def ref_with_events(aggr, ctr, channels, ev, odds):
    a, conv, adj, scale = ref_prepare(aggr, ctr, channels)
    shares = dict(zip(channels, ref_shares(conv, adj, scale)))
    j, codes = rebuilt(ev)
    mval, w = markov_reference(j, odds)
    jch = list(codes)
    R = sum(shares.get(c, 0.0) for c in jch)
    val = {c: mval.get(codes[c], 0.0) * (1.0 if odds else shares.get(c, 0.0)) for c in jch}
    M = sum(val.values())
    for c in jch:
        shares[c] = val[c] * R / M
    rows = ref_rows(conv, adj, scale, np.array([shares[c] for c in channels]))
    return a, rows, w, codes


JOURNEYS = [("AB", True, 6), ("B", False, 9), ("ACA", True, 3), ("CB", False, 5),
            ("A", False, 4), ("BCA", True, 2), ("D", True, 3), ("BD", True, 2),
            ("CC", False, 3), ("E", False, 2)]


@pytest.mark.parametrize("rates, odds", [
    ({"A": None, "B": None, "C": None, "D": None}, True),          # none has rates
    ({"A": [0.2] * 6, "B": [0.5] * 6, "C": [0.1, 0.2, 0.3, 0.2, 0.1, 0.4],
      "D": [0.25] * 6}, False),                                    # E has no column: mixed
    ({"A": [0.2] * 6, "B": None, "C": [0.1] * 6, "D": None}, False),  # mixed
    ({"A": [0.2] * 6, "B": [0.5] * 6, "C": [0.1] * 6, "D": [0.3] * 6, "E": [0.4] * 6},
     True),                                                        # all have rates
])
def test_markov_part_matches_markov_model(rates, odds):
    # D only occurs right before a conversion: its odds are marked and take
    # the largest finite odds. E is a journey channel, and has a column only
    # in the last case.
    conv = [20, 35, 28, 50, 41, 60]
    touches = {"A": [30, 50, 45, 70, 60, 90], "B": [200, 260, 240, 300, 280, 330],
               "C": [12, 20, 15, 30, 22, 35], "D": [5, 9, 6, 14, 10, 16]}
    if "E" in rates:
        touches["E"] = [3, 1, 4, 1, 5, 9]
    aggr, ctr = windows(conv, touches, rates, [3, 0, 5, 1, 4, 2])
    ev = events_of(JOURNEYS)
    res = T.uam(aggr, ctr, ev, verbose=0, **SETTINGS)
    channels = list(touches)
    a, rows, w, codes = ref_with_events(aggr, ctr, channels, ev, odds)
    if odds:
        assert w[codes["D"]] == max(w.values()) > 0  # restored parameter: largest odds
    check_result(res, a, rows, channels)
    assert np.isfinite(res[channels].to_numpy()).all()


def test_unreached_channel_counts_zero():
    # "Z" converts once among thousands of journeys; a tiny single batch
    # never reaches it, so its odds are 0 and its journey has no weight.
    settings = dict(SETTINGS, nsim_start=20, conv_par=1.0, ncore=1, nfold=2)
    ev = events_of([("A", True, 300), ("A", False, 300), ("AB", False, 50), ("Z", True, 1)])
    aggr, ctr = windows([5, 9, 7], {"A": [10, 20, 12], "B": [4, 2, 9], "Z": [1, 3, 2]},
                        {"A": None, "B": None, "Z": None})
    res = T.uam(aggr, ctr, ev, verbose=0, **settings)
    j, codes = rebuilt(ev)
    mval, w = markov_reference(j, True, settings)
    assert w[codes["Z"]] == 0  # precondition: the batch missed Z
    assert np.isfinite(res[["A", "B", "Z"]].to_numpy()).all()
    assert res["A"].sum() > 0
    # With rates for A only, the conversion-rate branch: Z's 0/0 counts 0.
    ctr["A"] = [0.5, 0.5, 0.5]
    res = T.uam(aggr, ctr, ev, verbose=0, **settings)
    assert np.isfinite(res[["A", "B", "Z"]].to_numpy()).all()
    assert res["A"].sum() > 0


def test_odds_without_null_journey_refused():
    ev = events_of([("AB", True, 3), ("B", True, 2)])
    aggr, ctr = windows([5, 9], {"A": [1, 2], "B": [3, 4]}, {"A": None, "B": None})
    with pytest.raises(ValueError, match="df_paths"):
        T.uam(aggr, ctr, ev, verbose=0, **SETTINGS)


def test_step_lines(capsys):
    aggr, ctr = windows([5, 9], {"A": [1, 2]}, {"A": None})
    T.uam(aggr, ctr)
    T.uam(aggr, ctr, events_of([("A", True, 3), ("A", False, 3)]), nsim_start=1000)
    lines = capsys.readouterr().out.splitlines()
    head = ["**UAM estimation**", "- Data Preparation",
            "- Calculate reward model on aggregated data"]
    assert lines == head + ["- Perform attribution"] + head + [
        "- Calculate Markov model on customer journeys",
        "- Combine reward model and Markov model", "- Perform attribution"]


# ---- checks and refusals --------------------------------------------------------------

def base():
    aggr, ctr = windows([5, 9], {"A": [1, 2], "B": [3, 4]}, {"A": [0.5, 0.5], "B": None})
    ev = pd.DataFrame({"id_path": [1, 1], "timestamp": ["a", "b"], "channel": ["A", MARKER]})
    return dict(df_aggr=aggr, df_ctr=ctr, df_paths=ev)


def with_col(df, name, values):
    df = df.copy()
    df[name] = values
    return df


NAME_ERRORS = [
    (lambda a: a.update(df_paths=[1]), "df_paths must be a DataFrame"),
    (lambda a: a.update(df_paths=a["df_paths"].rename(columns={"id_path": "id_path2"})),
     "id_path must be a column name of df_paths"),
    (lambda a: a.update(df_paths=a["df_paths"].drop(columns="timestamp")),
     "timestamp must be a column name of df_paths"),
    (lambda a: a.update(df_paths=a["df_paths"].drop(columns="channel")),
     "channel must be a column name of df_paths"),
    (lambda a: a.update(df_paths=with_col(a["df_paths"], "extra", [1, None])),
     "df_paths cannot include NaN"),
    (lambda a: a.update(df_paths=None, channel_conv_name=b"x"),
     "channel_conv_name must be a string"),
    (lambda a: a.update(order=0), "order must be >= 1"),
    (lambda a: a.update(nsim_start=0.5), "nsim must be >= 1"),
    (lambda a: a.update(max_step=0), "max_step must be >= 1"),
    (lambda a: a.update(ncore=0), "ncore must be >= 1"),
    (lambda a: a.update(nfold=0), "nfold must be >= 1"),
    (lambda a: a.update(seed=-1), "seed must be >= 0"),
    (lambda a: a.update(conv_par=1.01), "conv_par must be into [0,1]"),
    (lambda a: a.update(conv_par=-0.01), "conv_par must be into [0,1]"),
    (lambda a: a.update(conv_par=float("nan")), "conv_par must be into [0,1]"),
    (lambda a: a.update(order=float("nan")), "order must be >= 1"),
    (lambda a: a.update(nsim_start=float("nan")), "nsim must be >= 1"),
    (lambda a: a.update(rate_step_sim=0), "rate_step_sim must be > 0"),
    (lambda a: a.update(verbose=2), "verbose must be False or True"),
    (lambda a: a.update(df_aggr=[1], order=0), "order must be >= 1"),
    (lambda a: a.update(df_aggr=[1]), "df_aggr must be a DataFrame"),
    (lambda a: a.update(df_aggr=a["df_aggr"].rename(columns={"timestamp_from": "timestamp_from_"})),
     "timestamp_from must be a column name of df_aggr"),
    (lambda a: a.update(df_aggr=a["df_aggr"].drop(columns=["timestamp_to", "conversions"])),
     "timestamp_to must be a column name of df_aggr"),
    (lambda a: a.update(df_aggr=a["df_aggr"].drop(columns="conversions")),
     "conversions must be a column name of df_aggr"),
    (lambda a: a.update(df_aggr=with_col(a["df_aggr"], "A", [1, np.nan])),
     "df_aggr cannot include NaN"),
    (lambda a: a.update(df_ctr=None), "df_ctr must be a DataFrame"),
    (lambda a: a.update(df_ctr=a["df_ctr"].drop(columns="timestamp_from")),
     "timestamp_from must be a column name of df_ctr"),
    (lambda a: a.update(df_ctr=a["df_ctr"].drop(columns="timestamp_to")),
     "timestamp_to must be a column name of df_ctr"),
    (lambda a: a.update(df_ctr=with_col(a["df_ctr"], "A", [0.5, np.nan])),
     "df_ctr admits columns completely NaN or completely real-valued"),
    (lambda a: a.update(df_ctr=with_col(a["df_ctr"], "timestamp_to", [None, "x"])),
     "df_ctr admits columns completely NaN or completely real-valued"),
    (lambda a: a.update(df_ctr=with_col(a["df_ctr"], "C", [0.1, 0.2])),
     "df_aggr and df_ctr must have the same channels"),
    (lambda a: a.update(df_ctr=a["df_ctr"].drop(columns="B")),
     "df_aggr and df_ctr must have the same channels"),
    (lambda a: a.update(df_ctr=a["df_ctr"].iloc[:1]),
     "df_aggr and df_ctr must have the same timestamp_from and timestamp_to"),
    (lambda a: a.update(df_ctr=with_col(a["df_ctr"], "timestamp_to", ["x", "y"])),
     "df_aggr and df_ctr must have the same timestamp_from and timestamp_to"),
    (lambda a: a.update(df_ctr=with_col(a["df_ctr"], "timestamp_from", np.nan)),
     "df_aggr and df_ctr must have the same timestamp_from and timestamp_to"),
]


@pytest.mark.parametrize("change, message", NAME_ERRORS)
def test_checks(change, message, capsys):
    args = base()
    change(args)
    with pytest.raises(NameError) as e:
        T.uam(**args)
    assert e.value.args == (message,)
    assert capsys.readouterr().out == ""


def dup(df, name):
    return pd.concat([df, df[[name]]], axis=1)


@pytest.mark.parametrize("change, exc, match", [
    (lambda a: a.update(df_aggr=dup(a["df_aggr"], "A")), ValueError, "df_aggr.*'A'"),
    (lambda a: a.update(df_ctr=dup(a["df_ctr"], "B")), ValueError, "df_ctr.*'B'"),
    (lambda a: a.update(df_paths=dup(a["df_paths"], "channel")), ValueError, "df_paths"),
    (lambda a: a.update(df_paths=with_col(a["df_paths"], "id_path", [1.5, 2.0])), ValueError,
     "id_path"),
    # Python floats among the objects of an id column are ids like any other.
    (lambda a: a.update(df_paths=with_col(a["df_paths"], "id_path",
                                          np.array([1, 1.5], dtype=object))), ValueError,
     r"id_path.*row 1\b.*1\.5"),
    (lambda a: a.update(df_paths=with_col(a["df_paths"], "id_path", [-1, -1])), OverflowError, ""),
    (lambda a: a.update(df_paths=with_col(a["df_paths"], "id_path", ["a", "b"])), TypeError,
     r"id_path.*row 0\b.*'a'"),
    (lambda a: a.update(df_paths=with_col(a["df_paths"], "timestamp", [1, 2])), TypeError,
     "timestamp"),
    (lambda a: a.update(df_aggr=with_col(a["df_aggr"], "B", ["3", "4"])), TypeError, ""),
    (lambda a: a.update(nsim_start=None), TypeError, ""),
    (lambda a: a.update(df_aggr=a["df_aggr"].iloc[:0], df_ctr=a["df_ctr"].iloc[:0]), ValueError,
     "window"),
])
def test_refusals(change, exc, match, capsys):
    args = base()
    change(args)
    with pytest.raises(exc, match=match):
        T.uam(verbose=0, **args)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("column, cells, row, shown", [
    ("A", [1, 2, -2], 2, "-2.0"),
    ("B", [4, 5, np.inf], 2, "inf"),
    ("B", [-np.inf, 5, 6], 0, "-inf"),
    ("conversions", [5, 9, -1], 2, "-1.0"),
])
def test_bad_touches_name_the_callers_row(column, cells, row, shown):
    # The windows are given from the last start to the first, so the
    # caller's row r is window 2 - r once they are sorted.
    aggr, ctr = windows([5, 9, 7], {"A": [1, 2, 3], "B": [4, 5, 6]},
                        {"A": [0.5, 0.5, 0.5], "B": None}, [2, 1, 0])
    with pytest.raises(ValueError) as e:
        T.uam(with_col(aggr, column, cells), ctr, verbose=0)
    assert e.value.args == ("df_aggr column %r must hold finite numbers >= 0: row %d holds %s"
                            % (column, row, shown),)


@pytest.mark.parametrize("with_events", [False, True])
def test_conversion_marker_utf8_cannot_encode(with_events):
    args = base()
    if not with_events:
        args["df_paths"] = None
    with pytest.raises(UnicodeEncodeError) as e:
        T.uam(channel_conv_name="x\ud800", verbose=0, **args)
    assert str(e.value).endswith("channel_conv_name must be a text UTF-8 can encode: it is "
                                 "'x\\ud800'")


def typed_args(**kw):
    args = dict(flg_path=0, tab_paths_id_path=[], tab_paths_time_str=[], tab_paths_channel=[],
                vcosts=[], channel_conv_name=b"x", order=1, nsim_start=1000, max_step=0,
                ncore=1, nfold=10, seed=1, conv_par=0.05, rate_step_sim=1.5, verbose=0,
                vchannels_aggr=[b"A", b"B"], vtype_channels_aggr=[1, 0],
                tab_aggr_time_from_str=[b"a", b"b"], tab_aggr_time_to_str=[b"b", b"c"],
                tab_aggr_conversions=[5.0, 9.0], tab_aggr_touches=[[1.0, 3.0], [2.0, 4.0]],
                tab_ctr_time_from_str=[b"a", b"b"], tab_ctr_time_to_str=[b"b", b"c"],
                tab_ctr_ctr=[[0.5, 1.0], [0.5, 1.0]])
    args.update(kw)
    return args


@pytest.mark.parametrize("change", [
    dict(vtype_channels_aggr=[1]),
    dict(tab_aggr_conversions=[5.0]),
    dict(tab_aggr_touches=[[1.0, 3.0]]),
    dict(tab_ctr_ctr=[[0.5, 1.0], [0.5]]),
    dict(tab_aggr_touches=[[1.0, 3.0], [2.0, 4.0, 5.0]]),
    dict(flg_path=1, tab_paths_id_path=[1, 1], tab_paths_channel=[b"A"]),
    dict(tab_aggr_time_from_str=[], tab_aggr_conversions=[], tab_aggr_touches=[],
         tab_ctr_ctr=[]),
])
def test_typed_function_refuses_sizes(change):
    with pytest.raises(ValueError):
        getattr(T, "__uam_py")(**typed_args(**change))


def test_typed_function_result_and_conversions():
    f = getattr(T, "__uam_py")
    first, second = f(**typed_args())
    assert len(first) == 2 and len(second) == 2 and all(len(r) == 2 for r in second)
    # Adjusted touches A (2, 4), B (3, 4); S = 14 / 6.5. Both rise with the
    # conversions (+4): A earns min(2S, 4) = 4, B earns S; totals 6 and 7.
    S = 14 / 6.5
    assert first == pytest.approx([4 / (4 + S) / 6, S / (4 + S) / 7], rel=1e-12)
    # A matrix as a numeric array, as tuples or as lists gives the same call.
    assert f(**typed_args(tab_aggr_touches=np.array([[1, 3], [2, 4]]),
                          tab_ctr_ctr=((0.5, 1), (0.5, 1)))) == (first, second)
    for bad in (dict(channel_conv_name="x"), dict(vchannels_aggr=["A", "B"]),
                dict(tab_ctr_time_to_str=["b", "c"]), dict(tab_paths_time_str=[1]),
                dict(tab_aggr_touches=[[1.0, "3"], [2.0, 4.0]]), dict(tab_ctr_ctr=None),
                dict(nsim_start=None), dict(tab_paths_id_path=[-1])):
        with pytest.raises((TypeError, OverflowError)):
            f(**typed_args(**bad))


def test_signatures():
    assert T.uam.__doc__.startswith(
        "uam(df_aggr, df_ctr, df_paths=None, channel_conv_name=u'((CONV))', order=1, "
        "nsim_start=1e5, max_step=None, ncore=1, nfold=10, seed=1234567, conv_par=0.05, "
        "rate_step_sim=1.5, verbose=1)")
    assert getattr(T, "__uam").__doc__.startswith(
        "__uam(df_aggr, df_ctr, df_paths, channel_conv_name, order, nsim_start, max_step, "
        "ncore, nfold, seed, conv_par, rate_step_sim, verbose)")
    doc = getattr(T, "__uam_py").__doc__
    assert doc.startswith("__uam_py(int flg_path, vector[unsigned long] tab_paths_id_path, "
                          "vector[string] tab_paths_time_str,")
    assert "vector[vector[double]] tab_aggr_touches" in doc
    assert doc.rstrip().endswith("vector[vector[double]] tab_ctr_ctr)")


def test_event_row_order_does_not_matter():
    # Input in journey order, in time order across journeys or shuffled
    # rebuilds the same journeys; reversed times within journeys do not.
    ev = events_of(JOURNEYS)
    aggr, ctr = windows([5, 9, 7], {"A": [10, 20, 12], "B": [4, 2, 9]}, {"A": None, "B": None})
    settings = dict(SETTINGS, verbose=0)
    ordered = ev.sort_values(["id_path", "timestamp"]).reset_index(drop=True)
    res = T.uam(aggr, ctr, ordered, **settings)
    pd.testing.assert_frame_equal(T.uam(aggr, ctr, ev, **settings), res)
    by_time = ev.sort_values("timestamp", kind="stable")  # time order across journeys
    pd.testing.assert_frame_equal(T.uam(aggr, ctr, by_time, **settings), res)
    by_time["id_path"] = by_time["id_path"].astype(float)
    pd.testing.assert_frame_equal(T.uam(aggr, ctr, by_time, **settings), res)
    flipped = ordered.assign(
        timestamp="x" + (999 - ordered["timestamp"].str[1:].astype(int)).astype(str))
    assert not T.uam(aggr, ctr, flipped, **settings).equals(res)


def test_numpy_text_timestamps_are_texts():
    # What np.random.choice over a list of times gives: numpy.str_ cells.
    def numpy_texts(df, cols):
        df = df.copy()
        for c in cols:
            df[c] = pd.Series([np.str_(x) for x in df[c]], dtype=object, index=df.index)
            assert type(df[c].iloc[0]) is np.str_
        return df
    ev = events_of(JOURNEYS)
    aggr, ctr = windows([5, 9, 7], {"A": [10, 20, 12], "B": [4, 2, 9]},
                        {"A": [0.5, 0.4, 0.5], "B": None}, [2, 0, 1])
    times = ["timestamp_from", "timestamp_to"]
    settings = dict(SETTINGS, verbose=0)
    plain = T.uam(aggr, ctr, ev, **settings)
    pd.testing.assert_frame_equal(
        T.uam(numpy_texts(aggr, times), numpy_texts(ctr, times),
              numpy_texts(ev, ["timestamp"]), **settings), plain)
    # Channels too, the conversion marker among them; a numpy.str_ channel is
    # the same channel as its str.
    mixed = numpy_texts(ev, ["channel"])
    mixed.iloc[::2, mixed.columns.get_loc("channel")] = ev["channel"].iloc[::2].tolist()
    for events in (numpy_texts(ev, ["timestamp", "channel"]), mixed):
        pd.testing.assert_frame_equal(T.uam(aggr, ctr, events, **settings), plain)


class Handed(Exception):
    pass


@pytest.fixture
def handed(monkeypatch):
    """The keyword arguments that __uam hands to the typed function."""
    seen = {}

    def spy(**kw):
        seen.update(kw)
        raise Handed

    monkeypatch.setattr(T, "__uam_py", spy)
    return seen


@pytest.mark.parametrize("layout", ["journey", "time", "shuffled", "float ids", "long times"])
def test_events_handed_over_sorted_with_ties_in_given_order(layout, handed):
    # Journey 2 has two touches at one time: they keep their given order.
    ev = pd.DataFrame({"id_path": [2, 2, 2, 5, 5, 7],
                       "timestamp": ["09:00", "09:00", "09:30", "08:00", "10:00", "08:30"],
                       "channel": ["B", "A", MARKER, "C", "A", "B"]})
    expected = [(2, "09:00", "B"), (2, "09:00", "A"), (2, "09:30", MARKER),
                (5, "08:00", "C"), (5, "10:00", "A"), (7, "08:30", "B")]
    if layout == "time":
        ev = ev.sort_values("timestamp", kind="stable")
    elif layout == "shuffled":
        ev = ev.iloc[[5, 3, 1, 4, 2, 0]]
        expected[0], expected[1] = expected[1], expected[0]  # A now comes before B
    elif layout == "float ids":
        ev = ev.iloc[[5, 3, 0, 1, 4, 2]].assign(id_path=lambda d: d["id_path"] * 1.0)
    elif layout == "long times":
        ev = ev.iloc[[4, 0, 5, 1, 3, 2]].assign(timestamp=lambda d: "x" * 70 + d["timestamp"])
        expected = [(i, "x" * 70 + t, c) for i, t, c in expected]
    aggr, ctr = windows([5, 9], {"A": [1, 2]}, {"A": None})
    with pytest.raises(Handed):
        T.uam(aggr, ctr, ev)
    got = list(zip(handed["tab_paths_id_path"],
                   [b.decode() for b in handed["tab_paths_time_str"]],
                   [b.decode() for b in handed["tab_paths_channel"]]))
    assert got == expected
    assert handed["flg_path"] == 1 and handed["vcosts"] == []


ID_VALUES = {
    "int64": (np.int64, [7, 3, 12, 40, 5, 9]),
    "uint64 beyond int64": (np.uint64, [2**64 - 1, 3, 2**63, 2**63 - 1, 2**63 + 5, 10]),
    "float": (np.float64, [7.0, 3.0, 12.0, 40.0, 5.0, 9.0]),
    "object": (object, [7, 3, 12, 40, 5, 9]),
    "object beyond int64": (object, [2**64 - 1, 3, 2**63, 2**63 - 1, 2**63 + 5, 10]),
    "object of mixed numbers": (object, [7.0, np.int64(3), 12, np.uint64(40), True, 9.0]),
    # numpy compares np.uint64(2**53 + 1) with 2**53 through doubles, and
    # a double rounds np.longdouble(2**63) + 1 to 2**63
    "object of uint64 scalars and ints above 2**53": (
        object, [np.uint64(2**53 + 1), 2**53, np.uint64(2**53 + 3), 2**53 + 2,
                 np.uint64(2**53), 2**53 + 1]),
    "object of long doubles beyond int64": (
        object, [np.longdouble(2**63) + 1, 2**63, np.longdouble(2**64 - 1), 2**64 - 2,
                 np.longdouble(2**63) + 3, np.longdouble(5)]),
    "long double beyond int64": (np.longdouble, [2**63 + 1, 2**63, 2**64 - 1, 2**64 - 2,
                                                 2**63 + 3, 5]),
}


@pytest.mark.parametrize("kind", list(ID_VALUES))
def test_events_handed_over_in_order_of_id_then_time_text(kind, handed):
    # Short journeys and a long one, times that tie, begin one another, end in
    # NUL or hold non-ASCII letters: the events come in Python's stable sort
    # by (id, time text), whatever the type of the ids.
    rng = np.random.default_rng(4)
    dtype, values = ID_VALUES[kind]
    n = 300
    which = rng.integers(0, len(values) - 1, n)
    which[rng.permutation(n)[:70]] = len(values) - 1  # one journey of 70 events
    parts = ["", "0", "1", "\0", "\xe9", "z", "\U0001f600", "09"]
    times = ["".join(parts[k] for k in rng.integers(0, len(parts), rng.integers(0, 4)))
             for _ in range(n)]
    chans = [["A", "B", MARKER][k] for k in rng.integers(0, 3, n)]
    ids = [values[k] for k in which]
    ev = pd.DataFrame({"id_path": np.array(ids, dtype=dtype), "timestamp": times,
                       "channel": chans})
    aggr, ctr = windows([5, 9], {"A": [1, 2]}, {"A": None})
    with pytest.raises(Handed):
        T.uam(aggr, ctr, ev)
    order = sorted(range(n), key=lambda i: (int(ids[i]), times[i]))
    assert [int(x) for x in handed["tab_paths_id_path"]] == [int(ids[i]) for i in order]
    assert [b.decode() for b in handed["tab_paths_time_str"]] == [times[i] for i in order]
    assert [b.decode() for b in handed["tab_paths_channel"]] == [chans[i] for i in order]


def test_long_double_ids_are_the_integers_they_hold():
    # 2**63 and np.longdouble(2**63) + 1 are two journeys, as 0 and 1 are: a
    # double would make them one, its events interleaved.
    aggr, ctr = windows([12, 30, 18], {"a": [40, 90, 60], "b": [500, 450, 700]},
                        {"a": [0.2, 0.3, 0.25], "b": None})

    def run(x, y):
        ev = pd.DataFrame({"id_path": pd.Series([x, y] * 3, dtype=object),
                           "timestamp": ["2024-01-01 1%d:00" % k for k in range(6)],
                           "channel": ["a", "b", "a", "b", MARKER, "a"]})
        return T.uam(aggr, ctr, ev, nsim_start=20000, nfold=2, verbose=0, seed=1)
    expected = run(0, 1)
    assert expected[["a", "b"]].to_numpy().sum() > 0
    for x, y in [(2**63, np.longdouble(2**63) + 1), (np.longdouble(2**64 - 2), 2**64 - 1)]:
        pd.testing.assert_frame_equal(run(x, y), expected)


def test_categorical_window_starts_are_sorted_as_texts(handed):
    # An ordered categorical sorts by the order of its categories; the
    # windows go by their times as texts all the same.
    aggr, ctr = windows([5, 9, 7], {"A": [1, 2, 4]}, {"A": [0.5, 0.2, 0.4]}, [2, 0, 1])
    with pytest.raises(Handed):
        T.uam(aggr, ctr)
    expected = dict(handed)
    starts = aggr["timestamp_from"].tolist()
    late_first = pd.Categorical(starts, categories=sorted(starts, reverse=True), ordered=True)
    for a, c in [(aggr.assign(timestamp_from=late_first), ctr),
                 (aggr.assign(timestamp_from=late_first), ctr.assign(timestamp_from=late_first)),
                 (aggr, ctr.assign(timestamp_from=late_first))]:
        handed.clear()
        with pytest.raises(Handed):
            T.uam(a, c)
        assert handed.keys() == expected.keys()
        for k in expected:
            np.testing.assert_array_equal(np.asarray(handed[k], dtype=object),
                                          np.asarray(expected[k], dtype=object), k)


@pytest.mark.parametrize("cells", [lambda n: pd.Series([None] * n, dtype=object),
                                   lambda n: pd.array([None] * n, dtype="Float64"),
                                   lambda n: pd.Series([np.nan] * n, dtype=object)],
                         ids=["None", "Float64 NA", "object NaN"])
def test_channel_without_rates_whatever_its_missing_cells(cells, handed):
    # B has no rates: a column of None (object) or pd.NA is one of NaN, a
    # channel of the odds branch whose rates stand at 1.
    aggr, ctr = windows([5, 9, 7], {"A": [1, 2, 4], "B": [3, 1, 2]},
                        {"A": [0.5, 0.2, 0.4], "B": None}, [2, 0, 1])
    with pytest.raises(Handed):
        T.uam(aggr, ctr.assign(B=cells(len(ctr))))
    assert handed["vtype_channels_aggr"] == [1, 0]
    np.testing.assert_array_equal(np.asarray(handed["tab_ctr_ctr"], dtype=float),
                                  [[0.5, 1.0], [0.2, 1.0], [0.4, 1.0]])


def test_defaults_handed_over(handed):
    aggr, ctr = windows([5, 9, 7], {"B": [1, 2, 3], "A": [4, 5, 6]},
                        {"A": [0.5, 0.5, 0.5], "B": None}, [2, 0, 1])
    ctr = ctr[["A", "timestamp_to", "B", "timestamp_from"]]
    with pytest.raises(Handed):
        T.uam(aggr, ctr, seed=None)
    h = handed
    assert (h["flg_path"], h["tab_paths_id_path"], h["tab_paths_channel"]) == (0, [], [])
    assert h["channel_conv_name"] == b"((CONV))" and h["max_step"] == 0
    assert h["seed"] == 18446744073709551615 and h["nsim_start"] == 1e5
    assert h["vchannels_aggr"] == [b"B", b"A"] and h["vtype_channels_aggr"] == [0, 1]
    assert h["tab_aggr_time_from_str"] == [b"2024-01-01", b"2024-01-02", b"2024-01-03"]
    assert h["tab_aggr_conversions"] == [5, 9, 7]
    assert np.asarray(h["tab_aggr_touches"]).tolist() == [[1, 4], [2, 5], [3, 6]]
    assert np.asarray(h["tab_ctr_ctr"]).tolist() == [[1.0, 0.5]] * 3
