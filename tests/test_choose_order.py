"""choose_order: an exact replica of the random split and the curves, closed
forms, result form, plot, argument checks and refusals."""
import os
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import Tessivar as T

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_journeys(n=90, seed=0):
    rng = np.random.RandomState(seed)
    names = ["a", "b", " c", "d ", "e,f", "e|f", "g  h", "g h", "a"]
    paths = []
    for _ in range(n):
        k = rng.randint(0, 6)
        paths.append(">".join(names[i] for i in rng.randint(0, len(names), size=k)))
    conv = rng.randint(0, 4, size=n)
    nulls = rng.randint(0, 5, size=n)
    conv[0] = nulls[0] = 0  # a journey without units still adds its states
    conv[1] = 2
    return pd.DataFrame({"path": paths, "conv": conv, "nulls": nulls})


JOURNEYS = make_journeys()


def replica(df, max_order, nfold, perc_test, seed, roc_npt, prerec):
    """Medians and suggested order, computed here: the engine's random stream
    from numpy's MT19937, every state visited at every threshold."""
    units = int(nfold * (df["conv"].sum() + df["nulls"].sum()))
    words = np.random.RandomState(seed & 0xFFFFFFFF).randint(
        0, 2**32, size=2 * units, dtype=np.uint32).astype(np.float64)
    u = (words[0::2] + words[1::2] * 4294967296.0) * (1.0 / 2**64)
    pos = 0
    chans = {}
    states = [dict() for _ in range(max_order)]
    train = [dict() for _ in range(max_order)]   # state -> [fold] -> [nulls, conv]
    total = [dict() for _ in range(max_order)]   # state -> [nulls, conv]
    ftrain = np.zeros((nfold, 2))
    for path, c, m in zip(df["path"], df["conv"], df["nulls"]):
        jt = np.zeros((nfold, 2))
        for f in range(nfold):
            jt[f, 1] = (u[pos:pos + c] > perc_test).sum()
            pos += c
            jt[f, 0] = (u[pos:pos + m] > perc_test).sum()
            pos += m
        ftrain += jt
        pieces = path.split(">") if path else []
        idx = [chans.setdefault(re.sub("^ +| +$|( ) +", r"\1", p).replace(",", "|"), len(chans))
               for p in pieces]
        for k in range(1, max_order + 1):
            key = tuple(reversed(idx[-k:])) if idx else ()
            s = states[k - 1].setdefault(key, len(states[k - 1]))
            tr = train[k - 1].setdefault(s, np.zeros((nfold, 2)))
            tr += jt
            tot = total[k - 1].setdefault(s, np.zeros(2))
            tot += [m, c]
    auc = np.zeros((nfold, max_order))
    thresholds = np.arange(1, roc_npt + 1) / roc_npt
    for f in range(nfold):
        for k in range(max_order):
            S = len(states[k])
            tr = np.array([train[k][s][f] for s in range(S)]).reshape(S, 2)
            te = np.array([total[k][s] for s in range(S)]).reshape(S, 2) - tr
            empty = (tr == 0).all(axis=1)
            tr[empty] = ftrain[f]
            with np.errstate(invalid="ignore"):
                r = tr[:, 1] / tr.sum(axis=1)
            pred = r[:, None] > thresholds[None, :]        # states x thresholds
            TP = (pred * te[:, 1:2]).sum(axis=0)
            FP = (pred * te[:, 0:1]).sum(axis=0)
            TC, TN = te[:, 1].sum(), te[:, 0].sum()
            recall = TP / TC if TC else np.ones(roc_npt)
            fpr = FP / TN if TN else np.zeros(roc_npt)
            with np.errstate(invalid="ignore"):
                prec = np.where(TP + FP == 0, 1.0, TP / np.maximum(TP + FP, 1))
            x, y = (recall, prec) if prerec else (fpr, recall)
            x = np.concatenate([[1.0], x])
            y = np.concatenate([[0.0 if prerec else 1.0], y])
            auc[f, k] = np.sum((x[:-1] - x[1:]) * (y[:-1] + y[1:]) / 2)
    med = np.median(auc, axis=0)
    return med


def suggested(med, tol):
    for k in range(len(med) - 1):
        if med[k] * (1 + tol) > med[k + 1]:
            return float(k + 1)
    return float(len(med))


def run(df=JOURNEYS, **kw):
    args = dict(plot=0, verbose=0)
    args.update(kw)
    return T.choose_order(df, "path", "conv", "nulls", **args)


@pytest.mark.parametrize("kw", [
    dict(max_order=4, nfold=5, seed=11, roc_npt=100, type="auc-roc"),
    dict(max_order=4, nfold=4, seed=2**32 + 11, roc_npt=37, type="auc-prerec"),
    dict(max_order=3, nfold=3, seed=5, roc_npt=100, perc_test=0.6, type="auc-roc"),
    # More thresholds than the states ask for: the sparse sweep.
    dict(max_order=2, nfold=3, seed=5, roc_npt=200_000, type="auc-roc"),
    dict(max_order=2, nfold=2, seed=8, roc_npt=200_000, type="auc-prerec"),
])
def test_medians_match_an_exact_replica(kw):
    kw.setdefault("perc_test", 0.3)
    res = run(**kw)
    med = replica(JOURNEYS, kw["max_order"], kw["nfold"], kw["perc_test"], kw["seed"],
                  kw["roc_npt"], kw["type"] == "auc-prerec")
    tab = res["auc"]
    assert list(tab.columns) == ["order", "auc"]
    assert tab["order"].dtype == np.float64 and tab["auc"].dtype == np.float64
    assert tab["order"].tolist() == [float(k) for k in range(1, kw["max_order"] + 1)]
    np.testing.assert_allclose(tab["auc"], med, rtol=0, atol=1e-9)
    assert res["suggested_order"] == suggested(med, 0.01)
    assert type(res["suggested_order"]) is float


def test_journey_file_gives_the_dataframe_result(tmp_path):
    f = tmp_path / "j.csv"
    # Commas are part of channel names here, so the fields are split at ";".
    text = JOURNEYS[["conv", "path", "nulls"]].assign(x=7).to_csv(
        index=False, sep=";", lineterminator="\r\n")
    f.write_bytes(text.encode())
    kw = dict(max_order=3, nfold=3, seed=4)
    a = run(str(f), row_sep=";", **kw)
    b = run(**kw)
    pd.testing.assert_frame_equal(a["auc"], b["auc"])
    assert a["suggested_order"] == b["suggested_order"]


def test_opposite_rates_after_one_channel():
    # Order 1 sees one state ("a"): every threshold predicts all or nothing,
    # the area is exactly 0.5. Order 2 separates the journeys.
    df = pd.DataFrame({"path": ["x>a", "y>a"], "conv": [90, 10], "nulls": [10, 90]})
    res = run(df, max_order=3, nfold=5)
    m = res["auc"]["auc"].tolist()
    assert m[0] == 0.5
    assert m[1] > 0.75
    assert m[2] == m[1]
    assert res["suggested_order"] == 2.0
    assert m == pytest.approx(replica(df, 3, 5, 0.3, 1234567, 100, False), abs=1e-9)


def test_orders_above_every_journey_repeat_the_longest():
    res = run(max_order=9, nfold=3, seed=2)
    med = replica(JOURNEYS, 9, 3, 0.3, 2, 100, False)
    np.testing.assert_allclose(res["auc"]["auc"], med, atol=1e-9)
    assert res["auc"]["auc"].iloc[5:].nunique() == 1


@pytest.mark.parametrize("kind, area, best", [(b"auc-roc", 1.0, 1.0), (b"auc-prerec", 0.0, -2.0)])
def test_no_journeys_given_as_vectors(kind, area, best):
    res = typed(vy=[], vc=[], vn=[], nfold=3, type=kind)
    assert res[1] == [area, area]
    # 1 x 1.01 > 1 suggests order 1; 0 x 1.01 > 0 fails.
    assert res[2] == [best]


@pytest.mark.parametrize("text", ["path,conv,nulls\n", "path,conv,nulls\na>b,0,3\nb,0,0\n"])
def test_journey_file_without_a_converting_journey(tmp_path, text):
    f = tmp_path / "j.csv"
    f.write_text(text)
    with pytest.raises(ValueError, match="no converting journey") as e:
        run(str(f), max_order=2, nfold=3)
    assert str(f) in str(e.value)


def test_split_at_the_unit_by_unit_limit_matches_the_replica():
    # 2^16 units in one journey are still split one draw per unit.
    df = pd.concat([JOURNEYS, pd.DataFrame({"path": ["b>a"], "conv": [30000],
                                            "nulls": [2**16 - 30000]})], ignore_index=True)
    kw = dict(max_order=3, nfold=2, seed=9, roc_npt=100)
    res = run(df, **kw)
    med = replica(df, 3, 2, 0.3, 9, 100, False)
    np.testing.assert_allclose(res["auc"]["auc"], med, rtol=0, atol=1e-9)


HUGE = r"""
import contextlib, io, pandas as pd
with contextlib.redirect_stdout(io.StringIO()):
    import Tessivar as T
u = 2**40
df = pd.DataFrame({"path": ["x>a", "y>a"], "conv": [7 * u, u], "nulls": [u, 7 * u]})
res = T.choose_order(df, "path", "conv", "nulls", max_order=3, nfold=%d, plot=0, verbose=0)
print(*res["auc"]["auc"], res["suggested_order"])
"""


@pytest.mark.parametrize("nfold", [1, 10])
def test_journeys_of_2_to_the_40_units(nfold):
    # Order 1 has one state: every threshold predicts all or nothing, area
    # 1/2. Order 2 learns the rates 7/8 and 1/8 (no threshold a / 100 lies
    # within the draws' noise of them), so its curve goes from (1, 1) through
    # (1/8, 7/8), the test shares of x, to (0, 0): area 7/8.
    r = subprocess.run([sys.executable, "-c", HUGE % nfold], capture_output=True, text=True,
                       timeout=60, env=dict(os.environ, PYTHONPATH=ROOT))
    assert r.returncode == 0, r.stderr
    a1, a2, a3, best = map(float, r.stdout.split())
    assert a1 == 0.5
    assert a2 == pytest.approx(0.875, abs=1e-5) and a3 == a2
    assert best == 2.0


def test_verbose_lines_and_max_order_one(capsys):
    res = run(max_order=1, nfold=2, verbose=1)
    assert res["suggested_order"] == 1.0
    c, n = JOURNEYS["conv"].sum(), JOURNEYS["nulls"].sum()
    perc = "%.2f" % (np.floor(c / (c + n) * 10000) / 100)
    assert capsys.readouterr().out.splitlines() == [
        "**choose order**",
        "Transition matrices, number of paths elaborated: 90",
        "Conversion rate: " + perc + "%",
        "Suggested order not found. Try increasing max_order."]
    df = pd.DataFrame({"path": ["x>a", "y>a"], "conv": [90, 10], "nulls": [10, 90]})
    run(df, max_order=3, nfold=3, verbose=1)
    assert capsys.readouterr().out.splitlines()[-1] == "Suggested order: 2"


def test_defaults_and_plot(monkeypatch):
    calls = []

    class Recorder:
        def __getattr__(self, name):
            return lambda *a: calls.append((name,) + a)

    monkeypatch.setattr(T, "plt", Recorder())
    res = T.choose_order(JOURNEYS, "path", "conv", "nulls", verbose=0)
    order, auc = res["auc"]["order"].tolist(), res["auc"]["auc"].tolist()
    assert order == [float(k) for k in range(1, 11)]
    assert [c[0] for c in calls] == ["title", "xlabel", "ylabel", "plot", "show"]
    assert calls[0] == ("title", "auc-roc") and calls[1] == ("xlabel", "order")
    assert calls[2] == ("ylabel", "auc") and calls[3] == ("plot", order, auc)
    np.testing.assert_allclose(auc, replica(JOURNEYS, 10, 10, 0.3, 1234567, 100, False),
                               atol=1e-9)


def test_fixed_seed_repeats_and_none_draws_fresh():
    a = run(max_order=2, nfold=2, seed=3)
    assert run(max_order=2, nfold=2, seed=3)["auc"].equals(a["auc"])
    run(max_order=2, nfold=2, seed=None)


# ---- argument checks -----------------------------------------------------------

class Text(str):
    pass


@pytest.mark.parametrize("kw, message", [
    (dict(var_path=1), "var_path must be a string"),
    (dict(var_path=Text("path")), "var_path must be a string"),
    (dict(var_conv=None), "var_conv must be a string"),
    (dict(var_null=None), "var_null must be a string"),
    (dict(Data=[1]), "Data must be a DataFrame or a string containing a valid file address"),
    (dict(Data="/no/such.csv"),
     "Data must be a pd.DataFrame or a string containing a valid file address"),
    (dict(Data=JOURNEYS.assign(conv=0)), "Data must have at least one converting path."),
    (dict(var_path="p"), "var_path must be a column name of Data"),
    (dict(var_null="n"), "var_null must be a column name of Data"),
    (dict(row_sep=";;"), "row_sep must have length 1"),
    (dict(max_order=0), "max_order must be >= 1"),
    (dict(cha_sep=">>"), "cha_sep must have length 1"),
    (dict(roc_npt=9), "roc_npt must be >= 10"),
    (dict(nfold=0), "nfold must be >= 1"),
    (dict(perc_test=0), "perc_test must be > 0 and < 1"),
    (dict(perc_test=1), "perc_test must be > 0 and < 1"),
    (dict(perc_test=float("nan")), "perc_test must be > 0 and < 1"),
    (dict(seed=-1), "seed must be >= 0"),
    (dict(perc_tol=-0.1), "perc_tol must be >= 0 and < 1"),
    (dict(perc_tol=1), "perc_tol must be >= 0 and < 1"),
    (dict(perc_tol=float("nan")), "perc_tol must be >= 0 and < 1"),
    (dict(plot=2), "plot must be False or True"),
    (dict(verbose=2), "verbose must be False or True"),
    (dict(type="roc"), "type must be auc-roc or auc-prerec"),
    # The first failing check wins; the journey table comes before the options.
    (dict(Data=[1], max_order=0), "Data must be a DataFrame or a string containing a valid "
                                  "file address"),
    (dict(max_order=0, perc_test=5), "max_order must be >= 1"),
    # The separators come before the journey table.
    (dict(Data=[1], cha_sep=">>"), "cha_sep must have length 1"),
    (dict(var_path="p", row_sep=";;"), "row_sep must have length 1"),
])
def test_argument_checks(kw, message):
    args = dict(Data=JOURNEYS, var_path="path", var_conv="conv", var_null="nulls", plot=0,
                verbose=0)
    args.update(kw)
    with pytest.raises(NameError) as e:
        T.choose_order(**args)
    assert e.value.args == (message,)


@pytest.mark.parametrize("kw", [dict(perc_tol=0), dict(seed=0), dict(plot=False, verbose=True),
                                dict(max_order=2.9, nfold=2.0)])
def test_accepted_edge_values(kw, capsys):
    args = dict(plot=0, verbose=0, max_order=2, nfold=2)
    args.update(kw)
    res = T.choose_order(JOURNEYS, "path", "conv", "nulls", **args)
    assert len(res["auc"]) == 2


def test_typed_conversions():
    with pytest.raises(TypeError):
        run(roc_npt=None)
    with pytest.raises(OverflowError):
        run(JOURNEYS.assign(nulls=-1))
    with pytest.raises(ValueError):
        run(JOURNEYS.assign(nulls=np.nan))


# ---- refusals of the native side ------------------------------------------------

def typed(**kw):
    args = dict(flg_file=0, file=b"", var_path=b"", var_conv=b"", var_null=b"", row_sep=b",",
                vy=[b"a>b", b"b"], vc=[1, 0], vn=[1, 2], max_order=2, cha_sep=b">",
                roc_npt=100, nfold=2, perc_test=0.3, seed=1, perc_tol=0.01, type=b"auc-roc",
                verbose=0)
    args.update(kw)
    return T.__choose_order_py(**args)


@pytest.mark.parametrize("kw", [
    dict(vc=[1]), dict(vn=[1, 2, 3]), dict(vn=[]), dict(max_order=0), dict(nfold=0),
    dict(type=b"auc"), dict(roc_npt=0), dict(perc_test=float("nan")),
    dict(perc_tol=float("nan")),
])
def test_typed_function_refuses_bad_values(kw):
    with pytest.raises(ValueError):
        typed(**kw)


@pytest.mark.parametrize("vc, vn", [
    ([2**63, 2**63], [0, 0]),        # conversions beyond 64 bits
    ([1, 0], [2**64 - 1, 0]),        # conversions and nulls together
])
def test_counts_beyond_64_bit_sums(vc, vn):
    with pytest.raises(OverflowError):
        typed(vc=vc, vn=vn)


@pytest.mark.parametrize("kw", [dict(nfold=10**12), dict(max_order=10**15)])
def test_requests_beyond_memory(kw):
    with pytest.raises(MemoryError, match="lower"):
        typed(**kw)


def test_typed_function_result_form():
    res = typed()
    assert len(res) == 3 and res[0] == [1.0, 2.0] and len(res[1]) == 2
    assert res[2] in ([1.0], [-2.0])


@pytest.mark.parametrize("text, exc, words", [
    ("path,conv\na,1\n", ValueError, "nulls"),            # named column missing
    ("path,conv,nulls\na,1,1\nb,1\n", ValueError, "line 3"),  # short line
    ("path,conv,nulls\na,x,1\n", ValueError, "not a number"),
])
def test_journey_file_faults(tmp_path, text, exc, words):
    f = tmp_path / "j.csv"
    f.write_text(text)
    with pytest.raises(exc, match=words):
        typed(flg_file=1, file=str(f).encode(), var_path=b"path", var_conv=b"conv",
              var_null=b"nulls", vy=[], vc=[], vn=[])


def test_unreadable_journey_file(tmp_path):
    with pytest.raises(OSError):
        typed(flg_file=1, file=str(tmp_path / "none.csv").encode(), var_path=b"path",
              var_conv=b"conv", var_null=b"nulls", vy=[], vc=[], vn=[])


def test_plot_on_the_current_figure(monkeypatch):
    import matplotlib
    matplotlib.use("Agg")
    plt = T.plt
    monkeypatch.setattr(plt, "show", lambda: None)
    plt.close("all")
    res = T.choose_order(JOURNEYS, "path", "conv", "nulls", max_order=3, nfold=3, verbose=0,
                         type="auc-prerec")
    ax = plt.gca()
    assert ax.get_title() == "auc-prerec"
    assert ax.get_xlabel() == "order" and ax.get_ylabel() == "auc"
    line = ax.lines[-1]
    assert list(line.get_xdata()) == res["auc"]["order"].tolist()
    assert list(line.get_ydata()) == res["auc"]["auc"].tolist()
    plt.close("all")
