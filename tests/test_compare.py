"""compare_models: the journey-table and the touch-event comparison, replayed
in plain Python where the models cannot move traffic, invariants otherwise,
checks and refusals."""
import bisect
import math
import os
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import Tessivar

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAMES = ["no_reallocation", "first_touch", "last_touch", "linear_touch", "shapley",
         "logistic_regression"]


class Stream:
    """The module's draws: numbers in [0, 1) from pairs of 32-bit words of
    the Mersenne Twister, (a + b * 2^32) / 2^64."""

    def __init__(self, seed):
        self.words = np.random.RandomState(seed).randint(0, 2 ** 32, size=200000,
                                                          dtype=np.uint32)
        self.k = 0

    def draw(self):
        a, b = int(self.words[self.k]), int(self.words[self.k + 1])
        self.k += 2
        return min((a + b * 2.0 ** 32) / 2.0 ** 64, 1 - 2.0 ** -53)


def population(paths, conv, nulls, flg_extra_path=1):
    """Merged journeys (encoded by their number of touches, which is all a
    one-channel journey is), population rows and weights."""
    merged = {}
    for p, c, n in zip(paths, conv, nulls):
        names = [x.strip(" ") for x in p.split(">") if x.strip(" ")]
        key = len(names)
        m = merged.setdefault(key, [0, 0])
        m[0] += c
        m[1] += n
    rate = sum(conv) / (sum(conv) + sum(nulls))
    extra = math.floor(1 / rate) if flg_extra_path else 0
    rows = []
    for key, (c, n) in merged.items():
        n += extra
        if c:
            rows.append((key, True, c))
        if n:
            rows.append((key, False, n))
    sc = sum(r[2] for r in rows if r[1])
    sn = sum(r[2] for r in rows if not r[1])
    r = sc / (sc + sn)
    w = 0.01 / r if r < 0.01 else 1.0
    weights = [c * w if conv_ else c for _, conv_, c in rows]
    W = sum(weights)
    cum, run = [], 0.0
    for x in weights:
        run += x / W
        cum.append(run)
    return rows, cum, w, W


def draw_sample(stream, rows, cum, target):
    drawn = []
    while len(drawn) < target:
        i = bisect.bisect_right(cum, stream.draw())
        if i < len(rows):
            drawn.append(i)
    return drawn


def draw_budget(stream, rows, cum, budget):
    alive = [True] * len(rows)
    drawn = []
    while any(alive):
        u = stream.draw()
        for i in range(bisect.bisect_right(cum, u), len(rows)):
            if not alive[i]:
                continue
            if rows[i][0] > budget:
                alive[i] = False
                continue
            budget -= rows[i][0]
            drawn.append(i)
            break
    return drawn


def score(rows, drawn, w):
    c = sum(1 for i in drawn if rows[i][1])
    n = sum(1 for i in drawn if not rows[i][1])
    return c / n / w if n else math.inf


ONE = pd.DataFrame({"path": ["a", "a>a", "a > a>a", "a", " a>>a", "a>a>a>a"],
                    "conv": [3, 1, 2, 0, 2, 1], "nulls": [20, 15, 9, 30, 11, 5]})


# Conversions so rare that converting journeys are oversampled (w = 2.51).
RARE = pd.DataFrame({"path": ["a", "a>a", "a>a>a"], "conv": [1, 1, 0],
                     "nulls": [150, 200, 150]})


@pytest.mark.parametrize("data, seed, extra, order", [
    (ONE, 1234567, 1, 2), (ONE, 99, 0, 1), (RARE, 5, 0, 1)])
def test_one_channel_run_replayed(data, seed, extra, order, capfd):
    # With one channel every model proposes the whole traffic, so every
    # score depends on the random stream alone.
    niter, perc = 3, 0.4
    r = Tessivar.compare_models(data, "path", "conv", "nulls", niter=niter, perc_sample=perc,
                                flg_extra_path=extra, max_markov_order=order, seed=seed,
                                verbose=0)
    rows, cum, w, W = population(data["path"], data["conv"], data["nulls"], extra)
    unbalanced = ["The data are highly unbalanced and oversampling of converting paths will "
                  "be adopted.", "Population conversion rate after oversampling: 1.00%"]
    out = capfd.readouterr().out.splitlines()
    assert (out[:2] == unbalanced) == (data is RARE)
    if data is RARE:
        assert w == pytest.approx(2.51)
    target = min(math.floor(W * perc), 10000)
    stream = Stream(seed)
    expected = []
    for _ in range(niter):
        sample = draw_sample(stream, rows, cum, target)
        T = sum(rows[i][0] for i in sample)
        row = []
        for _ in range(6 + order):
            row.append(score(rows, draw_budget(stream, rows, cum, T), w))
        expected.append(row)
    cols = NAMES + ["markov_model_order_%d" % k for k in range(1, order + 1)]
    assert list(r["performance"].columns) == cols
    assert r["performance"].values.tolist() == expected
    assert list(r["allocation"].columns) == cols
    assert r["allocation"].values.tolist() == [[1.0] * len(cols)]


def test_progress_lines(capfd):
    Tessivar.compare_models(ONE, "path", "conv", "nulls", niter=1, perc_sample=0.4,
                            max_markov_order=1, verbose=1)
    out = capfd.readouterr().out.splitlines()
    # 9 conversions, 90 nulls; then 11 extra nulls on each of 4 distinct paths
    assert out[:4] == ["Input data conversion rate: 9.09%", "Population conversion rate: 6.29%",
                       "Iter: 1 / 1", "Random sample from population"]
    assert out[4].startswith("Sample conversion rate: ")
    assert out[5].startswith("Your dataset has to few")
    assert out[6:] == ["Attribution (First/Last/Linear/Shapley/Logistic/Markov)",
                       "Random sample from population given new traffic"]


def test_sample_line_is_the_replayed_sample_score(capfd):
    Tessivar.compare_models(ONE, "path", "conv", "nulls", niter=1, perc_sample=0.4,
                            max_markov_order=1, verbose=0)
    out = capfd.readouterr().out.splitlines()
    rows, cum, w, W = population(ONE["path"], ONE["conv"], ONE["nulls"])
    s = score(rows, draw_sample(Stream(1234567), rows, cum, math.floor(W * 0.4)), w)
    pct = "%.6f" % (math.floor(s * 10000) / 100)
    assert out[0] == "Sample conversion rate: " + pct[:5 if s >= 0.1 else 4] + "%"
    # too few journeys: sample size x reference rate is far below 100
    assert out[1].startswith("Your dataset has to few customer journeys")
    assert len(out) == 2


def journeys(n, nch, seed):
    rng = np.random.RandomState(seed)
    names = ["ch%d" % k for k in range(nch)]
    paths = [">".join(rng.choice(names, size=rng.randint(1, 4))) for _ in range(n)]
    return pd.DataFrame({"path": paths, "conv": rng.poisson(0.4, n),
                         "nulls": rng.poisson(2.0, n)})


@pytest.fixture(scope="module")
def several():
    df = journeys(400, 4, 3)
    args = dict(niter=2, max_markov_order=2, perc_sample=0.3, verbose=0)
    return df, args, Tessivar.compare_models(df, "path", "conv", "nulls", **args)


def test_several_channels_invariants(several):
    df, args, r = several
    alloc = r["allocation"]
    first_seen = list(dict.fromkeys(x for p in df["path"] for x in p.split(">")))
    assert alloc.shape == (len(first_seen), 8) and list(alloc.index) == [0, 1, 2, 3]
    np.testing.assert_allclose(alloc.sum(axis=0).values, 1.0, rtol=0, atol=1e-12)
    assert (alloc.values > 0).all()
    perf = r["performance"]
    assert perf.shape == (2, 8) and perf.dtypes.eq(np.float64).all()
    assert np.isfinite(perf.values).all() and (perf.values > 0).all()
    again = Tessivar.compare_models(df, "path", "conv", "nulls", **args)
    pd.testing.assert_frame_equal(again["performance"], perf)
    pd.testing.assert_frame_equal(again["allocation"], alloc)
    other = Tessivar.compare_models(df, "path", "conv", "nulls", seed=7, **args)
    assert not other["performance"].equals(perf)


def test_no_reallocation_is_the_observed_share():
    # One iteration: the column is the sample's share of touches per channel;
    # the sample is the first use of the stream, replayed here.
    df = journeys(300, 3, 8)
    r = Tessivar.compare_models(df, "path", "conv", "nulls", niter=1, perc_sample=0.3,
                                max_markov_order=1, seed=5, verbose=0)
    names = list(dict.fromkeys(x for p in df["path"] for x in p.split(">")))
    merged = {}
    for p, c, n in zip(df["path"], df["conv"], df["nulls"]):
        m = merged.setdefault(tuple(names.index(x) for x in p.split(">")), [0, 0])
        m[0] += c
        m[1] += n
    rate = df["conv"].sum() / (df["conv"].sum() + df["nulls"].sum())
    extra = math.floor(1 / rate)
    rows = []
    for key, (c, n) in merged.items():
        if c:
            rows.append((key, c))
        if n + extra:
            rows.append((key, n + extra))
    W = sum(x for _, x in rows)
    cum, run = [], 0.0
    for _, x in rows:
        run += x / W
        cum.append(run)
    sample = draw_sample(Stream(5), rows, cum, math.floor(W * 0.3))
    touches = np.zeros(3)
    for i in sample:
        for c in rows[i][0]:
            touches[c] += 1
    np.testing.assert_allclose(r["allocation"]["no_reallocation"].values,
                               touches / touches.sum(), rtol=1e-12)


def events(njourneys, ndays, seed, marker="conv"):
    rng = np.random.RandomState(seed)
    start = pd.Timestamp("2024-03-01")
    rows = []
    for j in range(njourneys):
        t = start + pd.Timedelta(seconds=int(rng.randint(0, ndays * 86400 - 3 * 86400)))
        for _ in range(rng.randint(1, 4)):
            rows.append((j, t.strftime("%Y-%m-%d %H:%M:%S"), "abc"[rng.randint(0, 3)]))
            t += pd.Timedelta(seconds=int(rng.randint(0, 86400)))
        if rng.rand() < 0.25:
            rows.append((j, t.strftime("%Y-%m-%d %H:%M:%S"), marker))
    ev = pd.DataFrame(rows, columns=["id_path", "timestamp", "channel"])
    days = sorted({x[:10] for x in ev["timestamp"]})
    ctr = pd.DataFrame({"timestamp": days, "a": rng.uniform(0.01, 0.1, len(days)),
                        "b": rng.uniform(0.01, 0.1, len(days)), "c": np.nan})
    # rows in the caller's own order, not sorted
    return ev.sample(frac=1.0, random_state=1).reset_index(drop=True), ctr.iloc[::-1]


def one_channel_events(seed, share_converting):
    """60 journeys of one touch of "a", each converting (a "conv" event a
    minute later) with the given probability."""
    rng = np.random.RandomState(seed)
    start = pd.Timestamp("2024-03-01")
    rows = []
    for j in range(60):
        t = start + pd.Timedelta(seconds=int(rng.randint(0, 7 * 86400)))
        rows.append((j, t.strftime("%Y-%m-%d %H:%M:%S"), "a"))
        if rng.rand() < share_converting:
            rows.append((j, (t + pd.Timedelta(seconds=60)).strftime("%Y-%m-%d %H:%M:%S"), "conv"))
    ev = pd.DataFrame(rows, columns=["id_path", "timestamp", "channel"])
    days = sorted({x[:10] for x in ev["timestamp"]})
    return ev, pd.DataFrame({"timestamp": days, "a": rng.uniform(0.01, 0.1, len(days))})


@pytest.mark.parametrize("seed, share", [(0, 1.0), (0, 0.97), (1, 0.97), (2, 0.9), (3, 0.9)])
def test_no_infinite_score_without_extra_paths(seed, share):
    # Without extra non-converting journeys a draw may hold none, and its
    # score (conversions per non-converting journey) would be infinite: such
    # a draw is refused, naming the model and the iteration; a result holds
    # finite scores only.
    ev, ctr = one_channel_events(seed, share)
    args = dict(channel_conv_name="conv", df_ctr=ctr, niter=2, max_markov_order=1,
                perc_sample=0.5, verbose=0, flg_extra_path=0, seed=seed)
    try:
        r = Tessivar.compare_models(ev, **args)
    except ValueError as e:
        names = "|".join(NAMES + ["reward", "markov_model_order_1", "sample"])
        assert re.match(r"the (%s) score of iteration [12] is not finite" % names, str(e)), e
        if share == 1.0:
            assert str(e).startswith("the sample score of iteration 1 ")
    else:
        assert share < 1.0
        assert np.isfinite(r["performance"].values).all()


def test_event_level_run():
    ev, ctr = events(400, 20, 2)
    ev0, ctr0 = ev.copy(), ctr.copy()
    args = dict(channel_conv_name="conv", df_ctr=ctr, niter=2, max_markov_order=2,
                perc_sample=0.3, verbose=0)
    r = Tessivar.compare_models(ev, **args)
    cols = NAMES + ["reward", "markov_model_order_1", "markov_model_order_2"]
    assert list(r["performance"].columns) == cols and r["performance"].shape == (2, 9)
    alloc = r["allocation"]
    assert list(alloc.columns) == cols and alloc.shape == (3, 9)
    np.testing.assert_allclose(alloc.sum(axis=0).values, 1.0, rtol=0, atol=1e-12)
    assert np.isfinite(r["performance"].values).all()
    pd.testing.assert_frame_equal(ev, ev0)
    pd.testing.assert_frame_equal(ctr, ctr0)
    again = Tessivar.compare_models(ev, **args)
    pd.testing.assert_frame_equal(again["performance"], r["performance"])
    # the var_* arguments do not reach this branch, nor does a separator,
    # which is checked all the same
    other = Tessivar.compare_models(ev, var_path=1, var_conv=None, var_null=[], cha_sep=";",
                                    **args)
    pd.testing.assert_frame_equal(other["allocation"], alloc)
    with pytest.raises(NameError, match="^cha_sep must have length 1$"):
        Tessivar.compare_models(ev, cha_sep=">>", **args)


# Each case once led to a loop that never ended or to a read out of range;
# they run in a child process, so a regression fails on the timeout instead
# of hanging the suite.
REFUSALS = r'''
import numpy as np, pandas as pd, Tessivar
import test_compare as t
ev, ctr = t.events(200, 20, 4)
one = pd.DataFrame({"path": ["a", "b"], "conv": [1, 0], "nulls": [2, 3]})
def run(name, f):
    try:
        f()
        print(name, "no error")
    except Exception as e:
        print(name, type(e).__name__, str(e).replace("\n", " "))
cm = Tessivar.compare_models
q = dict(verbose=0, niter=1, max_markov_order=1)
run("sample0", lambda: cm(one, "path", "conv", "nulls", perc_sample=0.01, **q))
run("empty", lambda: cm(pd.DataFrame({"path": ["a", "", "b"], "conv": [3, 1, 1],
    "nulls": [9, 1, 20]}), "path", "conv", "nulls", perc_sample=0.5, **q))
run("nonulls", lambda: cm(pd.DataFrame({"path": ["a", "b>a"], "conv": [30, 20],
    "nulls": [0, 0]}), "path", "conv", "nulls", perc_sample=0.5, flg_extra_path=0, **q))
run("start", lambda: cm(pd.DataFrame({"path": ["a>(start)", "b"], "conv": [30, 20],
    "nulls": [50, 40]}), "path", "conv", "nulls", perc_sample=0.5, **q))
gap = ctr[ctr["timestamp"] != ctr["timestamp"].iloc[3]]
run("ctrday", lambda: cm(ev, channel_conv_name="conv", df_ctr=gap, perc_sample=0.5, **q))
run("noconv", lambda: cm(ev[ev["channel"] != "conv"], channel_conv_name="conv", df_ctr=ctr,
    perc_sample=0.5, **q))
run("noevent", lambda: cm(ev.iloc[:0], channel_conv_name="conv", df_ctr=ctr, **q))
dup = pd.concat([ctr, ctr[["a"]]], axis=1)
run("dupctr", lambda: cm(ev, channel_conv_name="conv", df_ctr=dup, **q))
run("horizon", lambda: cm(ev, channel_conv_name="conv", df_ctr=ctr, perc_sample=0.05, **q))
'''


def test_refusals_instead_of_hangs():
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.path.join(ROOT, "tests"))
    r = subprocess.run([sys.executable, "-c", REFUSALS], capture_output=True, text=True,
                       env=env, timeout=240)
    assert r.returncode == 0, r.stderr
    got = dict(line.split(" ", 1) for line in r.stdout.splitlines()[2:])
    expected = {
        "sample0": ("ValueError", "perc_sample"),
        "empty": ("ValueError", "journey 1 has no channel"),
        "nonulls": ("ValueError", "iteration 1"),
        "start": ("ValueError", "(start)"),
        "ctrday": ("ValueError", "df_ctr has no click-through rate of the day"),
        "noconv": ("ValueError", "no conversion"),
        "noevent": ("ValueError", "df_paths has no rows"),
        "dupctr": ("ValueError", "more than one column named a"),
        "horizon": ("ValueError", "needs at least 40 dates"),
    }
    for case, (kind, text) in expected.items():
        assert got[case].startswith(kind + " "), (case, got[case])
        assert text in got[case], (case, got[case])


def test_direct_calls_with_unequal_columns():
    with pytest.raises(ValueError, match="differ in length"):
        Tessivar.__compare_models_mta_py([b"a", b"b"], [1], [1, 2], b"p", b"c", b"n", b">",
                                         0.1, 0.1, 10000, 0.005, 1, 1, 1, 0, 0)
    with pytest.raises(ValueError, match="differ in length"):
        Tessivar.__compare_models_mta_mmm_py([0, 1], [b"2024-01-01 00:00:00"], [b"a", b"b"],
                                             [], [], b"conv", 0.1, 0.1, 10000, 0.005, 1, 1, 1,
                                             0, 0)


JT = pd.DataFrame({"path": ["a>b", "b"], "conv": [1, 0], "nulls": [3, 4]})
GOOD = dict(var_path="path", var_conv="conv", var_null="nulls", cha_sep=">", perc_reall=0.1,
            perc_sample=0.1, max_nsim=10000, min_perc_traffic=0.005, niter=1,
            flg_extra_path=1, max_markov_order=1, seed=1, verbose=0)


@pytest.mark.parametrize("change, msg", [
    ({"var_path": np.str_("path")}, "var_path must be a string"),
    ({"var_conv": None}, "var_conv must be a string"),
    ({"var_null": None}, "var_null must be a string"),
    ({"cha_sep": ">>"}, "cha_sep must have length 1"),
    ({"perc_reall": 0}, "perc_reall must be in (0,1)"),
    ({"perc_reall": 1}, "perc_reall must be in (0,1)"),
    ({"perc_sample": 1}, "perc_sample must be in (0,1)"),
    ({"max_nsim": 9999}, "max_nsim must >= 10000"),
    ({"min_perc_traffic": 0}, "min_perc_traffic must be in (0,1)"),
    ({"niter": 0}, "niter must > 0"),
    ({"flg_extra_path": 2}, "flg_extra_path must be  False or True"),
    ({"max_markov_order": 0}, "max_markov_order must > 0"),
    ({"seed": -1}, "seed must be >= 0"),
    ({"verbose": 2}, "verbose must be False or True"),
    ({"df_paths": "journeys.csv"}, "Data must be a DataFrame"),
    ({"df_paths": JT.assign(conv=0)}, "Data must have at least one converting path."),
    ({"var_path": "p"}, "var_path must be a column name of Data"),
    ({"var_null": "n"}, "var_null must be a column name of Data"),
    # the first failing check wins
    ({"perc_reall": 0, "verbose": 2, "df_paths": "x"}, "perc_reall must be in (0,1)"),
])
def test_journey_table_checks(change, msg):
    args = dict(GOOD, df_paths=JT)
    args.update(change)
    with pytest.raises(NameError) as e:
        Tessivar.compare_models(**args)
    assert e.value.args == (msg,)


def test_journey_table_branch_defaults_and_missing_column():
    with pytest.raises(NameError, match="^var_path must be a string$"):
        Tessivar.compare_models(JT)
    with pytest.raises(KeyError):
        Tessivar.compare_models(**dict(GOOD, df_paths=JT, var_conv="c"))


EV = pd.DataFrame({"id_path": [0, 0, 1], "timestamp": ["2024-01-01 00:00:00"] * 3,
                   "channel": ["a", "conv", "b"]})
CTR = pd.DataFrame({"timestamp": ["2024-01-01"], "a": [0.1], "b": [0.2]})
GOOD_EV = dict(df_paths=EV, df_ctr=CTR, channel_conv_name="conv", perc_reall=0.1,
               perc_sample=0.1, max_nsim=10000, min_perc_traffic=0.005, niter=1,
               flg_extra_path=1, max_markov_order=1, seed=1, verbose=0)


@pytest.mark.parametrize("change, msg", [
    ({"df_paths": EV.values}, "df_paths must be a DataFrame"),
    ({"df_paths": EV.rename(columns={"id_path": "id"})}, "id_path must be a column name of df_paths"),
    ({"df_paths": EV.drop(columns="timestamp")}, "timestamp must be a column name of df_paths"),
    ({"df_paths": EV.rename(columns={"channel": "ch"})}, "channel must be a column name of df_paths"),
    ({"df_paths": EV.assign(extra=[1.0, np.nan, 2.0])}, "df_paths cannot include NaN"),
    ({"df_ctr": None}, "df_ctr must be a DataFrame"),
    ({"df_ctr": CTR.rename(columns={"timestamp": "day"})}, "timestamp must be a column name of df_ctr"),
    ({"df_ctr": pd.concat([CTR, CTR.assign(a=np.nan)])},
     "df_ctr admits columns completely NaN or completely real-valued"),
    # a number as marker passes the table steps when every channel has rates
    ({"channel_conv_name": 3, "df_ctr": CTR.assign(conv=0.5)},
     "channel_conv_name must be a string"),
    ({"perc_sample": 0}, "perc_sample must be in (0,1)"),
    ({"max_nsim": 9999}, "max_nsim must >= 10000"),
    ({"min_perc_traffic": 1}, "min_perc_traffic must be in (0,1)"),
    ({"niter": 0}, "niter must > 0"),
    ({"flg_extra_path": 2}, "flg_extra_path must be  False or True"),
    ({"max_markov_order": 0}, "max_markov_order must > 0"),
    ({"seed": -1}, "seed must be >= 0"),
    ({"verbose": 2}, "verbose must be False or True"),
])
def test_event_table_checks(change, msg):
    args = dict(GOOD_EV)
    args.update(change)
    with pytest.raises(NameError) as e:
        Tessivar.compare_models(**args)
    assert e.value.args == (msg,)


def test_event_marker_utf8_cannot_encode():
    # Every channel has rates, so the marker reaches its encoding.
    with pytest.raises(UnicodeEncodeError) as e:
        Tessivar.compare_models(**dict(GOOD_EV, channel_conv_name="conv\ud800",
                                       df_ctr=CTR.assign(conv=0.5)))
    assert str(e.value).endswith("channel_conv_name must be a text UTF-8 can encode: it is "
                                 "'conv\\ud800'")


class Handed(Exception):
    pass


def test_event_ids_are_sorted_and_handed_over_as_the_integers_they_hold(monkeypatch):
    # numpy finds np.uint64(2**53 + 1) equal to 2**53, and a double rounds
    # np.longdouble(2**63) + 1 to 2**63: each is a journey of its own all the
    # same, its events in time order.
    handed = {}

    def spy(**kw):
        handed.update(kw)
        raise Handed
    monkeypatch.setattr(Tessivar, "__compare_models_mta_mmm_py", spy)
    ids = [np.uint64(2**53 + 1), 2**53, np.longdouble(2**63) + 1, 2**63, 2**53, 2**53 + 1,
           2**63, np.longdouble(2**63) + 1, np.uint64(2**53)]
    times = ["2024-01-0%d 00:00:00" % d for d in (3, 2, 1, 9, 1, 1, 2, 4, 5)]
    chans = ["a", "b", "a", "b", "conv", "b", "a", "conv", "b"]
    ev = pd.DataFrame({"id_path": pd.Series(ids, dtype=object), "timestamp": times,
                       "channel": chans})
    with pytest.raises(Handed):
        Tessivar.compare_models(**dict(GOOD_EV, df_paths=ev))
    order = sorted(range(len(ids)), key=lambda i: (int(ids[i]), times[i]))
    assert [int(x) for x in handed["tab_paths_id_path"]] == [int(ids[i]) for i in order]
    assert [t.decode() for t in handed["tab_paths_time_str"]] == [times[i] for i in order]
    assert [c.decode() for c in handed["tab_paths_channel"]] == [chans[i] for i in order]


@pytest.mark.parametrize("ids, shown", [
    # 0.0 and 0.7 would both become journey 0 on the way in
    (np.array([0.0, 0.7, 1.0]), r"0\.7"),
    # a Python float among the objects of an id column is checked as well
    (np.array([1, 1.5, 2], dtype=object), r"1\.5"),
])
def test_event_table_refuses_fractional_ids(ids, shown):
    with pytest.raises(ValueError, match=r"^id_path must hold whole numbers: row 1 holds %s$"
                                         % shown):
        Tessivar.compare_models(**dict(GOOD_EV, df_paths=EV.assign(id_path=ids)))


def test_event_table_pandas_failures():
    # a column whose name only contains the required one passes the name check
    with pytest.raises(KeyError):
        Tessivar.compare_models(**dict(GOOD_EV, df_paths=EV.rename(columns={"id_path": "id_path_2"})))
    with pytest.raises(ValueError, match="^df_ctr has no column for the channel 'b' of df_paths$"):
        Tessivar.compare_models(**dict(GOOD_EV, df_ctr=CTR.drop(columns="b")))


def test_channel_without_rates_whatever_its_missing_cells():
    # "c" has no rates: a column of None (object) or of pd.NA is the same as
    # one of NaN, a channel whose touches all count alike.
    ev, ctr = events(300, 12, 5)
    args = dict(channel_conv_name="conv", niter=2, max_markov_order=1, perc_sample=0.3,
                verbose=0, seed=3)
    expected = Tessivar.compare_models(ev, df_ctr=ctr, **args)
    for cells in (pd.Series([None] * len(ctr), dtype=object, index=ctr.index),
                  pd.array([None] * len(ctr), dtype="Float64")):
        got = Tessivar.compare_models(ev, df_ctr=ctr.assign(c=cells), **args)
        for k in expected:
            pd.testing.assert_frame_equal(got[k], expected[k])
    # with rates of its own the result is another
    other = Tessivar.compare_models(ev, df_ctr=ctr.assign(c=0.01), **args)
    assert not other["allocation"].equals(expected["allocation"])


EVENT_ARGS = dict(channel_conv_name="conv", niter=2, max_markov_order=1, perc_sample=0.3,
                  verbose=0, seed=3)


def assert_same_result(got, expected):
    assert got.keys() == expected.keys()
    for k in expected:
        pd.testing.assert_frame_equal(got[k], expected[k])


def test_click_through_rates_belong_to_their_day_whatever_the_row_order():
    # The rates differ from day to day, so a table whose rows were read in
    # their given order, beside days put in order, would give another result.
    ev, ctr = events(300, 12, 5)
    by_day = ctr.sort_values("timestamp").reset_index(drop=True)
    assert ctr["timestamp"].tolist() == by_day["timestamp"].tolist()[::-1]
    expected = Tessivar.compare_models(ev, df_ctr=by_day, **EVENT_ARGS)
    for rows in (ctr, by_day.sample(frac=1.0, random_state=7)):
        assert_same_result(Tessivar.compare_models(ev, df_ctr=rows, **EVENT_ARGS), expected)
    # the rates do count
    other = by_day.assign(a=by_day["a"].to_numpy()[::-1])
    assert not Tessivar.compare_models(ev, df_ctr=other, **EVENT_ARGS)["allocation"].equals(
        expected["allocation"])


def test_channel_without_rates_has_the_rate_one_every_day():
    ev, ctr = events(300, 12, 5)
    assert ctr["c"].isna().all()
    assert_same_result(Tessivar.compare_models(ev, df_ctr=ctr, **EVENT_ARGS),
                       Tessivar.compare_models(ev, df_ctr=ctr.assign(c=1.0), **EVENT_ARGS))


@pytest.mark.parametrize("column", [pd.Series([], dtype=float),
                                    pd.to_timedelta(pd.Series([], dtype="int64"), unit="s"),
                                    pd.Series([], dtype="datetime64[ns]"),
                                    pd.Series([], dtype=object)],
                         ids=["float", "timedelta", "datetime", "object"])
def test_empty_ctr_table_has_no_rate_whatever_the_dtype_of_its_columns(column):
    # No day has a rate: every dtype of the empty column says the same.
    ev = pd.DataFrame({"id_path": [1, 1, 1, 2, 2, 3, 3, 4],
                       "timestamp": ["2024-01-01 10:00:00", "2024-01-02 10:00:00",
                                     "2024-01-03 10:00:00", "2024-01-01 11:00:00",
                                     "2024-01-04 10:00:00", "2024-01-02 09:00:00",
                                     "2024-01-03 12:00:00", "2024-01-05 10:00:00"],
                       "channel": ["a", "b", "conv", "b", "a", "a", "conv", "b"]})
    ctr = pd.DataFrame({"timestamp": pd.Series([], dtype=object),
                        "a": pd.Series([], dtype=float), "b": column})
    with pytest.raises(ValueError, match=r"^df_ctr has no click-through rate of the day "
                                         r"2024-01-0\d for the touch at 2024-01-0\d "):
        Tessivar.compare_models(**dict(GOOD_EV, df_paths=ev, df_ctr=ctr, perc_sample=0.9))


def test_reward_model_reads_touches_over_their_click_through_rate():
    # Every journey holds twice as many touches of b as of a, all on one day,
    # and a clicks at half the rate of b: divided by their rates the daily
    # touches of the two channels are equal, so the reward model shares
    # 0.5 : 0.5 and the reward column proposes, per channel,
    # min_perc_traffic / C + (1 - min_perc_traffic - perc_reall) * share of
    # the touches + perc_reall * 0.5, the touches being 1/3 a and 2/3 b.
    rng = np.random.RandomState(3)
    start = pd.Timestamp("2024-03-01")
    shapes = [["a", "b", "b"], ["a", "a", "b", "b", "b", "b"], ["b", "a", "b"]]
    rows = []
    for j in range(900):
        t = (start + pd.Timedelta(seconds=int(rng.randint(0, 40 * 86400)))).strftime(
            "%Y-%m-%d %H:%M:%S")
        for ch in shapes[rng.randint(0, 3)] + (["conv"] * rng.randint(1, 4)
                                               if rng.rand() < 0.5 else []):
            rows.append((j, t, ch))
    ev = pd.DataFrame(rows, columns=["id_path", "timestamp", "channel"])
    days = sorted({x[:10] for x in ev["timestamp"]})
    ctr = pd.DataFrame({"timestamp": days, "a": 0.5, "b": 1.0})
    mpt, pr = 0.005, 0.1
    r = Tessivar.compare_models(ev, channel_conv_name="conv", df_ctr=ctr, perc_reall=pr,
                                min_perc_traffic=mpt, perc_sample=0.5, niter=2,
                                max_markov_order=1, seed=4, verbose=0)
    alloc = r["allocation"]
    np.testing.assert_allclose(alloc["no_reallocation"], [1 / 3, 2 / 3], rtol=1e-12)
    share = np.array([1 / 3, 2 / 3])
    np.testing.assert_allclose(alloc["reward"], mpt / 2 + (1 - mpt - pr) * share + pr * 0.5,
                               rtol=0, atol=2e-3)


def test_ctrl_c_during_a_redraw():
    # A journey seen twice next to one seen 2 x 10^8 times: every redraw needs
    # about 10^8 draws for each touch of the rare journey's budget, minutes of
    # work in the resampler alone. SIGINT comes once the redraws begin; it
    # must stop them within a second, and the module must take the next call.
    from chains import reported, signal_child
    out, err = signal_child("""
        df = pd.DataFrame({"path": ["a", "b"], "conv": [1, 10 ** 8], "nulls": [1, 10 ** 8]})
        args = dict(niter=1, max_markov_order=1)
        o = interrupted_call(T.compare_models, df, "path", "conv", "nulls", verbose=1,
                             at_line="Random sample from population given new traffic",
                             give_up=10, **args)
        print(o.report())
        small = pd.DataFrame({"path": ["a", "b", "a>b"], "conv": [100, 200, 300],
                              "nulls": [400, 500, 600]})
        with contextlib.redirect_stdout(io.StringIO()):
            r = T.compare_models(small, "path", "conv", "nulls", verbose=0, **args)
        print("alive", r["performance"].shape)
    """)
    error, answered, where = reported(out, err)
    assert error == "KeyboardInterrupt" and answered < 1, out + err
    assert out.splitlines()[-1] == "alive (1, 7)", out + err
