"""markov_model: chain, simulation against the exact absorbing chain, result
forms, argument checks and refusals."""
import math
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import Tessivar as T
from chains import absorbing_chain, reported, signal_child

# Loops (A>A, B>A>...) and journeys that end in both ways, so that every
# channel has converting and null-ending walks.
JOURNEYS = pd.DataFrame({
    "path": ["A>B", "B>A>C", "C", "A>A>B>C", "B", "C>B", "A>C>A"],
    "conv": [3, 2, 4, 1, 1, 2, 0],
    "value": [30.0, 10.0, 44.0, 5.0, 2.0, 8.0, 0.0],
    "nulls": [5, 3, 2, 4, 6, 1, 3],
})


def run(df=JOURNEYS, **kw):
    args = dict(var_null="nulls", verbose=0)
    args.update(kw)
    return T.markov_model(df, "path", "conv", **args)


def plain(res):
    """The parameters of a result as {channel: value}, back in plain form."""
    p = T.uidx(res["parameters"])
    return dict(zip(p["channel"], p["parameter"]))


# ---- exact values of the absorbing chain ------------------------------------

def exact_chain(df, order):
    """Order-k chain counted here from the journeys; per channel the
    probabilities that a walk touches the channel and converts (resp. ends
    null), and the overall conversion and null probabilities."""
    names, states, q, absorb = absorbing_chain(df, order)
    n = len(states)
    per_channel = {}
    for ch, ci in names.items():
        hit = [states[w] for w in states if w != "(start)" and ci in w]
        rest = [i for i in range(n) if i not in hit]
        # Distribution of the first state of `hit` reached from "(start)".
        first = np.linalg.solve(np.eye(len(rest)) - q[np.ix_(rest, rest)], q[np.ix_(rest, hit)])
        f = first[rest.index(0)]
        per_channel[ch] = (f @ absorb[hit, 0], f @ absorb[hit, 1])
    return per_channel, absorb[0, 0], absorb[0, 1]


WALKS = 200_000  # one batch (conv_par 1): 20,000 walks in each of 10 folds


@pytest.mark.parametrize("order", [1, 2])
def test_every_type_matches_the_absorbing_chain(order):
    per, p_conv, p_null = exact_chain(JOURNEYS, order)
    sim = dict(order=order, nsim_start=WALKS, conv_par=1, max_step=400, seed=77)
    res = {t: run(type=t, **sim) for t in ("re", "cr", "odds", "diff_odds", "exp_odds")}
    W = WALKS

    def close(est, exp, se):
        assert abs(est - exp) <= 5 * se + 1e-12, (est, exp, se)

    cr, odds, dodds, eodds, re = (plain(res[t]) for t in ("cr", "odds", "diff_odds",
                                                           "exp_odds", "re"))
    total_conv = JOURNEYS["conv"].sum()
    share_sum = sum(pc for pc, _ in per.values())
    re_tab = res["re"]["attribution"].set_index("channel")["total_conversions"]
    for ch, (pc, pn) in per.items():
        n_touch = W * (pc + pn)
        p = pc / (pc + pn)
        close(cr[ch], p, math.sqrt(p * (1 - p) / n_touch))
        o = pc / pn
        se_o = o * math.sqrt(1 / (W * pc) + 1 / (W * pn))
        close(odds[ch], o, se_o)
        close(eodds[ch], 1 - math.exp(-o), math.exp(-o) * se_o)
        close(dodds[ch], (W * (pc - pn) + 1) / 2, 0.5 * math.sqrt(W * (pc + pn - (pc - pn) ** 2)))
        q = pc / p_conv
        close(re[ch], q, math.sqrt(q * (1 - q) / (W * p_conv)))
        share = pc / share_sum
        close(re_tab[ch], total_conv * share, total_conv * math.sqrt(share / (W * share_sum)))
    se_conv = math.sqrt(p_conv * (1 - p_conv) / W)
    close(cr["*mean*"], p_conv, se_conv)
    close(odds["*mean*"], p_conv / p_null, 3 * se_conv)
    close(dodds["*mean*"], (W * (p_conv - p_null) + 1) / 2, math.sqrt(W))
    assert re["*mean*"] == pytest.approx(0, abs=1e-9)

    # One seeded simulation behind every type: the types are exact functions
    # of the same counts.
    for ch in per:
        assert cr[ch] == pytest.approx(odds[ch] / (1 + odds[ch]), rel=1e-9)
        assert eodds[ch] == pytest.approx(1 - math.exp(-odds[ch]), rel=1e-9)


def test_fixed_seed_and_ncore_repeat_exactly():
    a = run(ncore=3, seed=5, type="cr", nfold=4)
    b = run(ncore=3, seed=5, type="cr", nfold=4)
    pd.testing.assert_frame_equal(a["attribution"], b["attribution"])
    pd.testing.assert_frame_equal(a["parameters"], b["parameters"])
    c = run(ncore=3, seed=6, type="cr", nfold=4)
    assert not a["parameters"].equals(c["parameters"])


# ---- transition matrix -------------------------------------------------------

HAND = pd.DataFrame({"path": ["A>B", "A", "B > A"], "conv": [2, 1, 0], "nulls": [1, 0, 3]})


@pytest.mark.parametrize("order, rows", [
    (1, [("(start)", "0", 4 / 7), ("(start)", "1", 3 / 7),
         ("0", "1", 3 / 7), ("0", "(conversion)", 1 / 7), ("0", "(null)", 3 / 7),
         ("1", "(conversion)", 2 / 6), ("1", "(null)", 1 / 6), ("1", "0", 3 / 6)]),
    (2, [("(start)", "0 1", 3 / 7), ("(start)", "0", 1 / 7), ("(start)", "1 0", 3 / 7),
         ("0 1", "(conversion)", 2 / 3), ("0 1", "(null)", 1 / 3),
         ("0", "(conversion)", 1.0), ("1 0", "(null)", 1.0)]),
])
def test_transition_matrix_equals_hand_counts(order, rows):
    res = run(HAND, order=order, flg_out_tran_mtx=2)
    assert list(res) == ["transition_matrix", "channels"]
    tm = res["transition_matrix"]
    assert list(tm.columns) == ["id_channel_from", "id_channel_to", "transition_probability"]
    assert list(zip(tm["id_channel_from"], tm["id_channel_to"], tm["transition_probability"])) \
        == rows
    ch = res["channels"]
    assert list(ch.columns) == ["id_channel", "channel"]
    assert ch["id_channel"].dtype == np.int64
    assert ch["id_channel"].tolist() == [0, 1] and ch["channel"].tolist() == ["A", "B"]


def test_transition_list_after_results_is_the_learned_chain():
    res = run(HAND, flg_out_tran_mtx=1, nfold=1)
    assert list(res) == ["attribution", "parameters", "transition_matrix", "channels"]
    only = run(HAND, flg_out_tran_mtx=2)
    pd.testing.assert_frame_equal(res["transition_matrix"], only["transition_matrix"])


def test_states_beyond_the_first_capacity_step():
    # Every three-channel window of 30 channels, shuffled: 27,000 states at
    # order 3, several times the first capacity step of the encoder.
    rng = np.random.RandomState(3)
    paths = [f"c{i}>c{j}>c{k}" for i in range(30) for j in range(30) for k in range(30)]
    rng.shuffle(paths)
    df = pd.DataFrame({"path": paths, "conv": 1, "nulls": 1})
    tm = run(df, order=3, flg_out_tran_mtx=2)["transition_matrix"]
    states = set(tm["id_channel_from"]) | set(tm["id_channel_to"])
    assert len(states) == 27_003
    assert (tm["id_channel_from"] == "(start)").sum() == 27_000


def test_large_order_on_small_data():
    res = run(HAND, order=10**12, nfold=1, type="cr", flg_out_tran_mtx=1)
    assert set(res["transition_matrix"]["id_channel_to"]) >= {"0 1", "1 0", "0"}
    assert len(res["parameters"]) == 3


# ---- results -------------------------------------------------------------------

@pytest.mark.parametrize("kw, columns", [
    (dict(type="re"), ["channel", "total_conversions"]),
    (dict(type="re", var_value="value"), ["channel", "total_conversions",
                                          "total_conversion_value"]),
    (dict(type="odds"), ["path_id", "channel", "channel_position", "total_conversions"]),
    (dict(type="cr", var_value="value", flg_write_paths=1),
     ["path_id", "path", "channel", "channel_position", "total_conversions",
      "total_conversion_value"]),
])
def test_result_tables(kw, columns):
    res = run(nfold=2, **kw)
    assert list(res) == ["attribution", "parameters"]
    att = res["attribution"]
    assert list(att.columns) == columns
    for col in columns:
        expected = {"path_id": np.int64, "channel_position": np.int64,
                    "channel": object, "path": object}.get(col, np.float64)
        assert att[col].dtype == expected, col
    assert list(att.index) == list(range(len(att)))
    par = res["parameters"]
    assert list(par.columns) == ["channel", "parameter"]
    assert par["channel"].tolist() == ["A", "B", "C", "*mean*"]
    assert par["parameter"].dtype == np.float64
    if kw["type"] == "re":
        assert att["channel"].tolist() == ["A", "B", "C"]
        assert att["total_conversions"].sum() == pytest.approx(JOURNEYS["conv"].sum())
        if "var_value" in kw:
            assert att["total_conversion_value"].sum() == pytest.approx(JOURNEYS["value"].sum())
    else:
        # One row per channel occurrence; a converting journey's credits add
        # up to its conversions.
        assert len(att) == sum(len(p.split(">")) for p in JOURNEYS["path"])
        sums = att.groupby("path_id")["total_conversions"].sum()
        assert sums.tolist() == pytest.approx(JOURNEYS["conv"].tolist())
        if "path" in columns:
            assert att["path"].iloc[0] == "A>B"


def test_types_without_null_column_use_the_two_pass_weights():
    kw = dict(var_null=None, seed=9, nfold=2, var_value="value")
    re = run(type="re", **kw)
    res = run(type="odds", **kw)
    A = dict(zip(re["attribution"]["channel"], re["attribution"]["total_conversions"]))
    # Pass 1 credited with the channel totals as weights (all channels mapped).
    G = dict.fromkeys(A, 0.0)
    for path, c in zip(JOURNEYS["path"], JOURNEYS["conv"]):
        if c == 0:
            continue
        chans = path.split(">")
        s = sum(A[x] for x in dict.fromkeys(chans))
        for x in chans:
            G[x] += A[x] * c / s / chans.count(x)
    par = plain(res)
    for ch in A:
        assert par[ch] == pytest.approx((A[ch] + 10) / (G[ch] + 10), rel=1e-12)
    assert par["*mean*"] == pytest.approx(1.0, abs=1e-9)


@pytest.mark.parametrize("kw", [dict(type="odds"), dict(type="cr", var_null=None),
                                dict(type="exp_odds", var_value="value", flg_write_nulls=0)])
def test_returned_parameters_reproduce_the_path_table(kw):
    res = run(nfold=2, **kw)
    again = T.new_paths_attribution(JOURNEYS, "path", "conv", res["parameters"],
                                    var_value=kw.get("var_value"),
                                    flg_write_nulls=kw.get("flg_write_nulls", 1))
    pd.testing.assert_frame_equal(again["attribution"], res["attribution"])


def test_channel_with_inner_blanks_keeps_its_learned_weight():
    df = pd.DataFrame({"path": ["A  B>C", "C", "A  B"], "conv": [3, 1, 2],
                       "nulls": [1, 4, 1]})
    res = run(df, type="odds", nfold=2)
    par = plain(res)
    assert list(par) == ["A  B", "C", "*mean*"]
    att = res["attribution"]
    row = att[(att["path_id"] == 0) & (att["channel_position"] == 0)].iloc[0]
    assert row["channel"] == "A B"
    w_ab, w_c = par["A  B"], par["C"]
    assert row["total_conversions"] == pytest.approx(3 * w_ab / (w_ab + w_c), rel=1e-12)


def test_result_files(tmp_path):
    out = str(tmp_path / "out.csv")
    res = run(type="re", var_value="value", file_output=out, row_sep=";", nfold=2, seed=4)
    assert res["attribution"] == "Attribution written to: " + out
    assert len(res["parameters"]) == 4
    tab = run(type="re", var_value="value", row_sep=";", nfold=2, seed=4)["attribution"]
    with open(out) as fh:
        lines = fh.read().split("\n")
    assert lines[0] == "channel;total_conversions;total_conversion_value"
    assert lines[1:] == ["%s;%.6f;%.6f" % row for row in tab.itertuples(index=False)] + [""]

    res = run(type="odds", file_output=out, nfold=2)
    assert res["attribution"] == out
    assert list(res) == ["attribution", "parameters"]
    rows = pd.read_csv(out)
    assert len(rows) == len(run(type="odds", nfold=2)["attribution"])


def test_journey_file_gives_the_dataframe_result(tmp_path):
    f = tmp_path / "j.csv"
    # Extra column first, CRLF line ends, no final line end.
    text = JOURNEYS.assign(x=1)[["x", "path", "conv", "value", "nulls"]].to_csv(
        index=False, lineterminator="\r\n").rstrip("\r\n")
    f.write_bytes(text.encode())
    kw = dict(type="cr", var_value="value", nfold=2, flg_out_tran_mtx=1)
    a = run(str(f), **kw)
    b = run(**kw)
    for key in b:
        pd.testing.assert_frame_equal(a[key], b[key])


def test_progress_lines_and_batch_totals(capsys):
    run(type="cr", verbose=1, nsim_start=100, conv_par=0.002, nfold=2)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "**markov model estimation**"
    assert out[1] == "Building transition matrix, number of paths elaborated: 7"
    sims = [ln for ln in out if ln.startswith("Number of simulations: ")]
    assert [int(ln.split()[3]) for ln in sims[:4]] == [100, 150, 225, 337]
    assert " - Reaching convergence (wait...): " in sims[0] and sims[0].endswith("% > 0.20%")
    assert " - Convergence reached: " in sims[-1] and sims[-1].endswith("% < 0.20%")
    assert out[-1].startswith("Percentage of simulated paths that successfully end before "
                              "maximum number of steps (6) is reached: ")


# ---- refusals of the core --------------------------------------------------------

@pytest.mark.parametrize("kw, exc, words", [
    (dict(rate_step_sim=0.5), ValueError, "rate_step_sim"),
    (dict(rate_step_sim=1), ValueError, "rate_step_sim"),
    (dict(nsim_start=5, nfold=10), ValueError, "nsim_start"),
    (dict(nsim_start=20, ncore=3, nfold=7), ValueError, "nsim_start"),
    (dict(max_step=1, order=1, df=pd.DataFrame({"path": ["A>B>C"], "conv": [1], "nulls": [1]})),
     ValueError, "max_step"),
    # conv_par 0 with several folds cannot be met; the bound stops the run
    # after the first batch because of the huge growth factor.
    (dict(conv_par=0, nfold=10, rate_step_sim=1e9), RuntimeError, "conv_par"),
])
def test_core_refusals(kw, exc, words):
    kw = dict(kw)  # the table's own dict stays whole for a second run
    df = kw.pop("df", JOURNEYS)
    with pytest.raises(exc, match=words):
        run(df, **kw)


@pytest.mark.parametrize("lines", [["path,conv,nulls"], ["path,conv,nulls", "A>B,0,0"],
                                   ["path,conv,nulls", "A>B,0,3", "B,0,1"]])
def test_journey_files_without_a_converting_journey(tmp_path, lines):
    f = tmp_path / "j.csv"
    f.write_text("\n".join(lines) + "\n")
    with pytest.raises(ValueError, match="no converting journey") as e:
        run(str(f))
    assert str(f) in str(e.value)
    # The transition matrix alone needs no conversion.
    assert list(run(str(f), flg_out_tran_mtx=2)) == ["transition_matrix", "channels"]


def test_result_file_is_not_the_journey_file(tmp_path):
    f = tmp_path / "j.csv"
    JOURNEYS.to_csv(f, index=False)
    before = f.read_bytes()
    with pytest.raises(ValueError):
        run(str(f), file_output=str(f), type="re")
    assert f.read_bytes() == before


def test_unreadable_count_in_journey_file(tmp_path):
    f = tmp_path / "j.csv"
    f.write_text("path,conv,nulls\nA>B,1,2\nB,x,1\n")
    with pytest.raises(ValueError):
        run(str(f))


# ---- argument checks ------------------------------------------------------------

class Text(str):
    pass


@pytest.mark.parametrize("kw, message", [
    (dict(var_path=1), "var_path must be a string"),
    (dict(var_path=Text("path")), "var_path must be a string"),
    (dict(var_conv=1), "var_conv must be a string"),
    (dict(var_value=1), "var_value must be a string"),
    (dict(var_null=1), "var_null must be a string"),
    (dict(row_sep=",,"), "row_sep must have length 1"),
    (dict(cha_sep=">>"), "cha_sep must have length 1"),
    (dict(type="RE"), "type must be re or cr or odds or diff_odds or exp_odds"),
    (dict(type=" re"), "type must be re or cr or odds or diff_odds or exp_odds"),
    (dict(type=0), "type must be re or cr or odds or diff_odds or exp_odds"),
    (dict(order=0), "order must be >= 1"),
    (dict(nsim_start=0), "nsim must be >= 1"),
    (dict(max_step=0), "max_step must be >= 1"),
    (dict(ncore=0), "ncore must be >= 1"),
    (dict(nfold=0.5), "nfold must be >= 1"),
    (dict(seed=-1), "seed must be >= 0"),
    (dict(conv_par=1.01), "conv_par must be into [0,1]"),
    (dict(conv_par=-0.01), "conv_par must be into [0,1]"),
    (dict(rate_step_sim=0), "rate_step_sim must be > 0"),
    (dict(rate_step_sim=-1), "rate_step_sim must be > 0"),
    # NaN fails every range check with the out-of-range message.
    (dict(conv_par=math.nan), "conv_par must be into [0,1]"),
    (dict(rate_step_sim=math.nan), "rate_step_sim must be > 0"),
    (dict(order=math.nan), "order must be >= 1"),
    (dict(nsim_start=math.nan), "nsim must be >= 1"),
    (dict(max_step=math.nan), "max_step must be >= 1"),
    (dict(ncore=math.nan), "ncore must be >= 1"),
    (dict(nfold=math.nan), "nfold must be >= 1"),
    (dict(seed=math.nan), "seed must be >= 0"),
    (dict(verbose=2), "verbose must be False or True"),
    (dict(flg_out_tran_mtx=3), "flg_out_tran_mtx must be 0, 1 or 2"),
    (dict(file_output=3), "file_output must be a string"),
    (dict(file_output="bare.csv"), "file_output must be a string containing a file address"),
    (dict(flg_write_nulls=2), "flg_write_nulls must be False or True"),
    (dict(flg_write_paths=2), "flg_write_paths must be False or True"),
    # The first failing check wins.
    (dict(var_null=1, order=0, verbose=5), "var_null must be a string"),
    (dict(seed=-1, conv_par=2), "seed must be >= 0"),
    # Journey table and columns come last.
    (dict(Data=[1]), "Data must be a DataFrame or a string containing a valid file address"),
    (dict(Data="/no/such/file.csv"),
     "Data must be a pd.DataFrame or a string containing a valid file address"),
    (dict(Data=JOURNEYS.assign(conv=0)), "Data must have at least one converting path."),
    (dict(var_path="p"), "var_path must be a column name of Data"),
    (dict(var_value="v"), "var_value must be a column name of Data"),
    (dict(var_null="n"), "var_null must be a column name of Data"),
    (dict(Data=[1], order=0), "order must be >= 1"),
])
def test_argument_checks(kw, message):
    args = dict(Data=JOURNEYS, var_path="path", var_conv="conv", verbose=0)
    args.update(kw)
    with pytest.raises(NameError) as e:
        T.markov_model(**args)
    assert e.value.args == (message,)


def test_file_header_checks(tmp_path):
    f = tmp_path / "j.csv"
    f.write_text("path;conv\nA;1\n")
    with pytest.raises(NameError, match="^var_path must be a column name of Data$"):
        T.markov_model(str(f), "path", "conv")
    f.write_text("path,total\nA,1\n")
    with pytest.raises(NameError, match="^var_conv must be a column name of Data$"):
        T.markov_model(str(f), "path", "conv")
    with pytest.raises(NameError, match="^Data must be a pd.DataFrame"):
        T.markov_model(str(tmp_path), "path", "conv")


@pytest.mark.parametrize("kw, exc", [
    (dict(nsim_start=None), TypeError),
    (dict(seed=2**64), OverflowError),
    (dict(order=2**64), OverflowError),
    (dict(df=JOURNEYS.assign(conv=[1.0, np.nan, 1, 1, 1, 1, 1])), ValueError),
    (dict(df=JOURNEYS.assign(conv=[1, -1, 1, 1, 1, 1, 1])), OverflowError),
    (dict(df=JOURNEYS.assign(path=["A", None, "B", "C", "A", "B", "C"])), TypeError),
    (dict(var_value="path"), TypeError),
])
def test_typed_conversions(kw, exc):
    df = kw.pop("df", JOURNEYS)
    with pytest.raises(exc):
        run(df, **kw)


@pytest.mark.parametrize("kw", [
    dict(conv_par=0, nfold=1), dict(conv_par=1), dict(seed=None), dict(seed=0),
    dict(max_step=None), dict(nsim_start=2.5e4, order=2.0, ncore=2.0, nfold=5.0),
    dict(verbose=False, flg_write_nulls=False, flg_out_tran_mtx=True),
    dict(row_sep="", file_output=None), dict(type="diff_odds", seed=2**64 - 1),
])
def test_accepted_edge_values(kw):
    res = run(**kw)
    assert "parameters" in res
    if kw.get("flg_out_tran_mtx") is True:
        assert list(res) == ["attribution", "parameters", "transition_matrix", "channels"]


# ---- journeys as the readers see them -------------------------------------------

def test_empty_named_value_column_and_text_subclass_paths(tmp_path):
    f = tmp_path / "j.csv"
    f.write_bytes(b"path,,conv,nulls\r" + b"".join(
        b"%s,%r,%d,%d\r" % (p.encode(), v, c, n)
        for p, v, c, n in zip(JOURNEYS["path"], JOURNEYS["value"], JOURNEYS["conv"],
                              JOURNEYS["nulls"])))
    want = run(type="re", var_value="value", nfold=2)["attribution"]
    got = run(str(f), type="re", var_value="", nfold=2)["attribution"]
    pd.testing.assert_frame_equal(got, want)
    numpy_text = JOURNEYS.assign(path=list(np.array(JOURNEYS["path"].tolist())))
    pd.testing.assert_frame_equal(run(numpy_text, nfold=2)["attribution"],
                                  run(nfold=2)["attribution"])


# ---- runs that must end: refusals and Ctrl-C, each in a child process ------------

CHILD_DF = {"path": ["A>B", "B>A>C", "C", "A>A>B>C", "B", "C>B", "A>C>A"],
            "conv": [3, 2, 4, 1, 1, 2, 0], "nulls": [5, 3, 2, 4, 6, 1, 3]}
CHILD_SETUP = textwrap.dedent("""
    import contextlib, io, sys, time
    sys.path.insert(0, %r)
    with contextlib.redirect_stdout(io.StringIO()):
        import Tessivar
    import pandas as pd
    df = pd.DataFrame(%r)
    def run(**kw):
        return Tessivar.markov_model(df, "path", "conv", var_null="nulls", verbose=0, **kw)
""") % (os.path.dirname(os.path.dirname(os.path.abspath(__file__))), CHILD_DF)


def child(code, **kw):
    return subprocess.Popen([sys.executable, "-c", CHILD_SETUP + textwrap.dedent(code)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


@pytest.mark.parametrize("kw, words", [
    # the planned total stays at floor(4 x 1.1) = 4 while the folds disagree
    (dict(nsim_start=4, nfold=2, rate_step_sim=1.1, conv_par=0, seed=3),
     "nsim_start.*rate_step_sim"),
    (dict(nsim_start=2000, nfold=2, rate_step_sim=1.0001, conv_par=0, seed=2),
     "nsim_start.*rate_step_sim"),
    # a first batch beyond the walk bound is refused before any walk
    (dict(nsim_start=2**32 + 1), "nsim_start"),
])
def test_runs_that_cannot_end_are_refused(kw, words):
    p = child("""
        try:
            run(**%r)
            print("returned")
        except ValueError as e:
            print("ValueError", e)
    """ % kw)
    try:
        out, err = p.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        pytest.fail("markov_model did not return")
    assert out.startswith("ValueError"), out + err
    assert re.search(words, out), out


@pytest.mark.parametrize("ncore", [1, 3])
def test_ctrl_c_stops_a_long_simulation(ncore):
    # About 2^31 walks per batch: minutes of work unless the signal stops it.
    # SIGINT comes once the chain is built and the workers walk; the module
    # takes the next call.
    out, err = signal_child("""
        df = pd.DataFrame(%r)
        o = interrupted_call(T.markov_model, df, "path", "conv", var_null="nulls",
                             nsim_start=2**31, ncore=%d, nfold=2, conv_par=0, seed=1, verbose=1,
                             at_line="Building transition matrix", give_up=10)
        print(o.report())
        res = T.markov_model(df, "path", "conv", var_null="nulls", nsim_start=1000, nfold=2,
                             type="re", verbose=0)
        print("alive", round(res["attribution"]["total_conversions"].sum()))
    """ % (CHILD_DF, ncore))
    error, answered, where = reported(out, err)
    assert error == "KeyboardInterrupt" and answered < 1, out + err
    assert out.splitlines()[-1] == "alive 13", out + err
