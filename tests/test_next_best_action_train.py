"""next_best_action_train: per-state rates against the exact absorbing chain,
the batch rule, rule extraction, the Params form, checks and refusals."""
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import Tessivar as T
from chains import absorbing_chain, reported, signal_child

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

JOURNEYS = pd.DataFrame({
    "path": ["A>B", "B>A>C", "C", "A>A>B>C", "B", "C>B", "A>C>A", "B>C>A"],
    "conv": [3, 2, 4, 1, 1, 2, 0, 2],
    "nulls": [5, 3, 2, 4, 6, 1, 3, 2],
})


def train(df=JOURNEYS, **kw):
    args = dict(verbose=0)
    args.update(kw)
    return T.next_best_action_train(df, "path", "conv", "nulls", **args)


def exact_states(df, order):
    """Order-k chain counted here; per window state the probabilities that a
    walk visits it and converts, resp. ends null; the overall conversion
    probability among finished walks."""
    names, states, q, absorb = absorbing_chain(df, order)
    n = len(states)
    out = {}
    for w, s in states.items():
        if w == "(start)":
            continue
        qs = q.copy()
        qs[:, s] = 0
        hit = np.linalg.solve(np.eye(n) - qs, q[:, s])[0]   # P(reach s from start)
        out[w] = (hit * absorb[s, 0], hit * absorb[s, 1])
    return names, out, absorb[0, 0] / absorb[0].sum()


def test_rates_match_the_absorbing_chain():
    walks = {1: 200_000, 2: 100_000, 3: 50_000}   # one batch per order, carried on
    m = 30.0
    res = train(max_order=3, nfold=1, nsim_start=walks[1], max_step=500, seed=21,
                min_sample_index=m)
    ch = res["channels"]
    rules = res["conversion_rates"]
    names, _, _ = exact_states(JOURNEYS, 1)
    assert ch["channel"].tolist() == list(names)
    seen = set()
    for k in (2, 3):
        _, per, t = exact_states(JOURNEYS, k)
        full = {w: v for w, v in per.items() if len(w) == k}
        got = {}
        for f, to, rate in zip(rules["path_from"], rules["channel_to"], rules["conversion_rate"]):
            w = tuple(int(x) for x in f.split(" ")) + (int(to),)
            if len(w) == k:
                got[w] = rate
        assert set(got) == set(full)
        W = walks[k]
        for w, (pc, pn) in full.items():
            p = pc / (pc + pn)
            se = math.sqrt(p * (1 - p) / (W * (pc + pn))) + 1e-12
            expected = (m * t + W * pc) / (W * (pc + pn) + m)
            se_t = math.sqrt(t * (1 - t) / W)   # the simulated overall rate
            tol = 5 * se + 5 * m * se_t / (W * (pc + pn) + m)
            assert abs(got[w] - expected) <= tol, (w, got[w], expected)
            seen.add(w)
    assert len(rules) == len(seen)


def test_every_walk_converts():
    df = pd.DataFrame({"path": ["a>b>c", "b>a", "c"], "conv": [2, 1, 3], "nulls": [0, 0, 0]})
    res = train(df, nfold=2, nsim_start=2000)
    assert len(res["conversion_rates"]) > 0
    assert (res["conversion_rates"]["conversion_rate"] == 1.0).all()


def test_batch_rule_and_the_size_carried_to_the_next_order(capsys):
    train(max_order=2, nsim_start=100, rate_step_sim=1.5, conv_par=0.03, nfold=2, verbose=1)
    out = capsys.readouterr().out.splitlines()
    assert out[:3] == ["**next best action training**", "Processing order = 1",
                       "Building transition matrix, number of paths elaborated: 8"]
    second = out.index("Processing order = 2")
    totals = [int(ln.split()[3]) for ln in out[:second] if ln.startswith("Number of sim")]
    # Planned totals 100, 150, 225, 337, ...: batches 100, 50, 75, 112, ...
    assert totals[:4] == [100, 150, 225, 337]
    assert all(b == math.floor(a * 1.5) for a, b in zip(totals, totals[1:]))
    assert len(totals) >= 2
    carried = math.floor(totals[-1] * 1.5) - totals[-1]
    later = [int(ln.split()[3]) for ln in out[second:] if ln.startswith("Number of sim")]
    assert later[0] == carried
    assert out[second - 1].startswith("Percentage of simulated paths that successfully end "
                                      "before maximum number of steps (6) is reached: ")
    assert "Convergence reached" in [ln for ln in out[:second] if "simulations" in ln][-1]


def test_a_line_for_every_order_above_the_longest_journey(capsys):
    df = pd.DataFrame({"path": ["a>b", "b", "b>a"], "conv": [2, 1, 1], "nulls": [1, 2, 3]})
    kw = dict(max_order=2, nfold=2, nsim_start=1000, seed=4)
    two = train(df, **kw)
    five = train(df, **dict(kw, max_order=5, verbose=1))
    out = capsys.readouterr().out.splitlines()
    # The journeys have at most 2 channels: orders 3 to 5 are not run (no
    # build, no simulation) and add no rule, but each has its line.
    orders = [ln for ln in out if ln.startswith("Processing order = ")]
    assert orders == ["Processing order = %d" % k for k in range(1, 6)]
    assert out[-3:] == orders[2:]
    assert sum(ln.startswith("Building transition matrix") for ln in out) == 2
    pd.testing.assert_frame_equal(five["conversion_rates"], two["conversion_rates"])
    train(df, **dict(kw, max_order=5))
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("df, rules", [
    # A journey shorter than the order gives no rule.
    (pd.DataFrame({"path": ["a>b", "c"], "conv": [1, 1], "nulls": [1, 1]}), [("0", 1)]),
    (pd.DataFrame({"path": ["a>b>a"], "conv": [1], "nulls": [1]}), [("0", 1), ("1", 0)]),
])
def test_rules_of_full_windows(df, rules):
    res = train(df, max_order=2, nfold=1, nsim_start=1000)
    cr = res["conversion_rates"]
    assert list(zip(cr["path_from"], cr["channel_to"])) == rules


def test_unvisited_window_gets_the_overall_rate():
    df = pd.DataFrame({"path": ["a>b", "c>d", "b"], "conv": [1, 0, 2], "nulls": [1, 0, 1]})
    res = train(df, max_order=2, nfold=1, nsim_start=20_000, seed=3)
    cr = res["conversion_rates"].set_index("path_from")
    ab, cd = cr.loc["0", "conversion_rate"], cr.loc["2", "conversion_rate"]
    # Every walk goes a>b or b; exact share of converting walks is 3/5.
    assert cd == pytest.approx(0.6, abs=0.02)
    assert ab != cd


def test_params_form_and_names():
    df = pd.DataFrame({"path": ["  x  y > z", "z>x  y"], "conv": [1, 2], "nulls": [1, 1]})
    res = train(df, max_order=1, nfold=1, nsim_start=1000)
    assert list(res) == ["channels", "conversion_rates"]
    ch, cr = res["channels"], res["conversion_rates"]
    assert list(ch.columns) == ["id", "channel"]
    assert ch["id"].dtype == np.int64 and ch["id"].tolist() == [0, 1]
    assert ch["channel"].tolist() == ["x  y", "z"]
    assert list(cr.columns) == ["path_from", "channel_to", "conversion_rate"] and len(cr) == 0
    res = train(df, max_order=2.9, nfold=1, nsim_start=1000)
    cr = res["conversion_rates"]
    assert cr["channel_to"].dtype == np.int64 and cr["conversion_rate"].dtype == np.float64
    assert list(zip(cr["path_from"], cr["channel_to"])) == [("0", 1), ("1", 0)]
    # The scoring cleans journeys differently: "x  y" is never recognised.
    assert T.next_best_action("x  y", res)["actions"]["conversion_rate"].tolist() == [0.0, 0.0]


def test_journey_file_and_no_null_column(tmp_path):
    f = tmp_path / "j.csv"
    JOURNEYS.to_csv(f, index=False, lineterminator="\r\n")
    kw = dict(max_order=2, nfold=2, nsim_start=4000, seed=8)
    a = train(str(f), **kw)
    b = train(**kw)
    for key in b:
        pd.testing.assert_frame_equal(a[key], b[key])
    a = T.next_best_action_train(str(f), "path", "conv", None, verbose=0, **kw)
    b = T.next_best_action_train(JOURNEYS, "path", "conv", None, verbose=0, **kw)
    pd.testing.assert_frame_equal(a["conversion_rates"], b["conversion_rates"])
    assert (b["conversion_rates"]["conversion_rate"] == 1.0).all()


def test_fixed_seed_and_ncore_repeat_exactly():
    kw = dict(max_order=2, nfold=4, ncore=3, nsim_start=3000, seed=5)
    a, b = train(**kw), train(**kw)
    pd.testing.assert_frame_equal(a["conversion_rates"], b["conversion_rates"])
    c = train(**dict(kw, seed=6))
    assert not a["conversion_rates"].equals(c["conversion_rates"])


# ---- refusals -------------------------------------------------------------------

LONG = pd.DataFrame({"path": ["a>b>c"], "conv": [1], "nulls": [1]})
MANY = pd.DataFrame({"path": ["c%d" % i for i in range(200)], "conv": 1, "nulls": 1})


@pytest.mark.parametrize("kw, exc, words", [
    (dict(rate_step_sim=1), ValueError, "rate_step_sim must be greater than 1"),
    (dict(rate_step_sim=0.5), ValueError, "rate_step_sim must be greater than 1"),
    (dict(nsim_start=5, nfold=10), ValueError, "nsim_start"),
    # 10 walks, then 10.5 truncates to 10: the total cannot grow.
    (dict(nsim_start=10, nfold=2, rate_step_sim=1.05, conv_par=0), ValueError,
     "(?s)nsim_start.*rate_step_sim|rate_step_sim.*nsim_start"),
    # Order 1 converges at once and carries 5 walks, too few for 10 folds.
    (dict(nsim_start=10, nfold=10, conv_par=1, max_order=2), ValueError, "nsim_start"),
    (dict(conv_par=0, nfold=10, rate_step_sim=1e9), RuntimeError, "conv_par"),
    (dict(df=LONG, max_step=1, max_order=1), ValueError, "max_step"),
    (dict(nsim_start=2**32 + 1), ValueError, "nsim_start"),
    # 200 states x 2^31 folds of counts: terabytes, refused before allocating.
    (dict(df=MANY, nfold=2**31, nsim_start=2**32, max_order=1), MemoryError, "nfold"),
])
def test_refusals(kw, exc, words):
    df = kw.pop("df", JOURNEYS)
    with pytest.raises(exc, match=words):
        train(df, **kw)


def test_refusal_texts_equal_markov_model():
    msgs = []
    for f in (lambda: train(rate_step_sim=1), lambda: train(nsim_start=5, nfold=10)):
        with pytest.raises(ValueError) as e:
            f()
        msgs.append(str(e.value))
    for i, kw in enumerate([dict(rate_step_sim=1), dict(nsim_start=5, nfold=10)]):
        with pytest.raises(ValueError) as e:
            T.markov_model(JOURNEYS, "path", "conv", var_null="nulls", verbose=0, **kw)
        assert str(e.value) == msgs[i]


def test_batch_loop_refusals_never_hang():
    # The cases whose loop would never end without the guards, in a child
    # process that a timeout can stop.
    code = textwrap.dedent("""
        import contextlib, io
        import pandas as pd
        with contextlib.redirect_stdout(io.StringIO()):
            import Tessivar as T
        df = pd.DataFrame({"path": ["A>B", "B>A", "B"], "conv": [3, 2, 1], "nulls": [1, 3, 2]})
        for kw in [dict(nsim_start=10, nfold=2, rate_step_sim=1.0000001, conv_par=0),
                   dict(nsim_start=20, nfold=20, rate_step_sim=1.01, conv_par=0),
                   dict(nsim_start=1, nfold=1, rate_step_sim=1.5, conv_par=0, max_order=1),
                   dict(nsim_start=200, nfold=2, rate_step_sim=1e8, conv_par=0)]:
            try:
                T.next_best_action_train(df, "path", "conv", "nulls", verbose=0, **kw)
                print("returned")
            except (ValueError, RuntimeError) as e:
                print(type(e).__name__)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       timeout=120, env=dict(os.environ, PYTHONPATH=ROOT))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "ValueError" and lines[1] == "ValueError"
    # One fold always agrees with itself: that training ends normally.
    assert lines[2] == "returned"
    assert lines[3] == "RuntimeError"


@pytest.mark.parametrize("text", ["path,conv,nulls\n", "path,conv,nulls\na>b,0,0\n",
                                  "path,conv,nulls\na>b,0,3\nb,0,1\n"])
def test_journey_file_without_a_converting_journey(tmp_path, text):
    f = tmp_path / "j.csv"
    f.write_text(text)
    with pytest.raises(ValueError, match="no converting journey") as e:
        train(str(f))
    assert str(f) in str(e.value)


def typed(**kw):
    args = dict(flg_file=0, file=b"", var_path=b"", var_conv=b"", var_null=b"",
                vy=[b"a>b", b"b"], vc=[1, 0], vn=[1, 2], row_sep=b",", cha_sep=b">",
                max_order=2, nsim_start=1000, max_step=0, ncore=1, nfold=2, seed=1,
                conv_par=0.05, rate_step_sim=1.5, min_sample_index=30.0, verbose=0)
    args.update(kw)
    return T.__next_best_action_train_py(**args)


@pytest.mark.parametrize("kw", [dict(vc=[1]), dict(vn=[1, 2, 3]), dict(max_order=0),
                                dict(nfold=0), dict(ncore=0), dict(conv_par=float("nan")),
                                dict(min_sample_index=float("nan"))])
def test_typed_function_refuses_bad_values(kw):
    with pytest.raises(ValueError):
        typed(**kw)


def test_vectors_with_nothing_to_simulate():
    with pytest.raises(ValueError, match="nothing to simulate"):
        typed(vc=[0, 0], vn=[0, 0])


def test_typed_function_result_form():
    (names, froms), (tos, rates) = typed()
    assert names == [b"a", b"b"] and froms == [b"0"] and tos == [1.0] and len(rates) == 1


# ---- argument checks -----------------------------------------------------------

class Text(str):
    pass


NAN = float("nan")


@pytest.mark.parametrize("kw, message", [
    (dict(var_path=1), "var_path must be a string"),
    (dict(var_conv=Text("conv")), "var_conv must be a string"),
    (dict(var_null=2), "var_null must be a string"),
    (dict(row_sep="||"), "row_sep must have length 1"),
    (dict(cha_sep=">>"), "cha_sep must have length 1"),
    (dict(max_order=0), "max_order must be >= 1"),
    (dict(nsim_start=0.5), "nsim must be >= 1"),
    (dict(max_step=0), "max_step must be >= 1"),
    (dict(ncore=0), "ncore must be >= 1"),
    (dict(nfold=0), "nfold must be >= 1"),
    (dict(seed=-1), "seed must be >= 0"),
    (dict(conv_par=-0.01), "conv_par must be into [0,1]"),
    (dict(conv_par=1.01), "conv_par must be into [0,1]"),
    (dict(conv_par=NAN), "conv_par must be into [0,1]"),
    (dict(rate_step_sim=0), "rate_step_sim must be > 0"),
    (dict(rate_step_sim=NAN), "rate_step_sim must be > 0"),
    (dict(min_sample_index=0), "min_sample_index must > 0"),
    (dict(min_sample_index=NAN), "min_sample_index must > 0"),
    (dict(verbose=2), "verbose must be False or True"),
    (dict(Data="/no/such.csv"),
     "Data must be a pd.DataFrame or a string containing a valid file address"),
    (dict(Data=[1]), "Data must be a DataFrame or a string containing a valid file address"),
    (dict(Data=JOURNEYS.assign(conv=0)), "Data must have at least one converting path."),
    (dict(var_path="p"), "var_path must be a column name of Data"),
    (dict(var_null="n"), "var_null must be a column name of Data"),
    (dict(Data=[1], max_order=0), "max_order must be >= 1"),
])
def test_argument_checks(kw, message):
    args = dict(Data=JOURNEYS, var_path="path", var_conv="conv", var_null="nulls", verbose=0)
    args.update(kw)
    with pytest.raises(NameError) as e:
        T.next_best_action_train(**args)
    assert e.value.args == (message,)


@pytest.mark.parametrize("kw, exc", [
    (dict(nsim_start=None), TypeError),
    (dict(seed=2**64), OverflowError),
    (dict(df=JOURNEYS.assign(nulls=-1)), OverflowError),
])
def test_typed_conversions(kw, exc):
    df = kw.pop("df", JOURNEYS)
    with pytest.raises(exc):
        train(df, **kw)


@pytest.mark.parametrize("kw", [dict(conv_par=0, nfold=1), dict(conv_par=1), dict(seed=None),
                                dict(seed=0), dict(nsim_start=1500.7, verbose=False),
                                dict(row_sep="", cha_sep=">")])
def test_accepted_edge_values(kw):
    res = train(**dict(dict(max_order=2, nfold=2, nsim_start=2000), **kw))
    assert len(res["channels"]) == 3


@pytest.mark.parametrize("call", [
    # About 2^31 walks per batch: minutes of work unless the signal stops it.
    'T.next_best_action_train, df, "path", "conv", "nulls", nsim_start=2**31, ncore=2, nfold=2,'
    ' conv_par=0, verbose=0',
    # 6 x 10^10 random draws for one journey's units, split unit by unit in
    # each of 10^6 folds.
    'T.choose_order, df.assign(nulls=[60000] * 3), "path", "conv", "nulls", max_order=2,'
    ' nfold=10**6, plot=0, verbose=0',
])
def test_ctrl_c_stops_a_long_run(call):
    # SIGINT comes once the core runs; the module takes the next call.
    out, err = signal_child("""
        df = pd.DataFrame({"path": ["A>B", "B>A", "B"], "conv": [3, 2, 1], "nulls": [1, 3, 2]})
        o = interrupted_call(%s, give_up=10)
        print(o.report())
        r = T.next_best_action_train(df, "path", "conv", "nulls", nsim_start=1000, verbose=0)
        print("alive", len(r["channels"]))
    """ % call)
    error, answered, where = reported(out, err)
    assert error == "KeyboardInterrupt" and answered < 1, out + err
    assert out.splitlines()[-1] == "alive 2", out + err


def test_empty_header_field_as_null_column(tmp_path):
    f = tmp_path / "j.csv"
    f.write_text("path,conv,\nA>B,3,1\nB>A,2,3\nB,1,2\n")
    df = pd.DataFrame({"path": ["A>B", "B>A", "B"], "conv": [3, 2, 1], "nulls": [1, 3, 2]})
    kw = dict(max_order=2, nfold=2, nsim_start=2000, seed=3, verbose=0)
    a = T.next_best_action_train(str(f), "path", "conv", "", **kw)
    b = T.next_best_action_train(df, "path", "conv", "nulls", **kw)
    pd.testing.assert_frame_equal(a["conversion_rates"], b["conversion_rates"])
    a = T.choose_order(str(f), "path", "conv", "", max_order=2, nfold=2, plot=0, verbose=0)
    b = T.choose_order(df, "path", "conv", "nulls", max_order=2, nfold=2, plot=0, verbose=0)
    pd.testing.assert_frame_equal(a["auc"], b["auc"])
