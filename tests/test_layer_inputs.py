"""What every function does with the cells of its input tables: counts as the
cores receive them, text columns, repeated column labels, non-finite numbers
and Ctrl-C during the conversion of a big column."""
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import Tessivar as T

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

JT = pd.DataFrame({"path": ["a>b", "b", "a>c"], "conv": [1, 0, 2], "null": [1, 2, 0]})
DPARAMS = pd.DataFrame({"channel": ["a", "b", "c", "*mean*"], "parameter": [1.0, 1.0, 1.0, 1.0]})

# Every function that takes a journey table as a DataFrame; each call would
# run the model if its table passed.
JOURNEY_FUNCTIONS = {
    "heuristic_models": lambda d: T.heuristic_models(d, "path", "conv", verbose=0),
    "markov_model": lambda d: T.markov_model(d, "path", "conv", var_null="null", verbose=0,
                                             nsim_start=1000),
    "new_paths_attribution": lambda d: T.new_paths_attribution(d, "path", "conv", DPARAMS),
    "shapley": lambda d: T.shapley(d, "path", "conv", var_null="null", verbose=0),
    "logistic_regression": lambda d: T.logistic_regression(d, "path", "conv", "null",
                                                           verbose=0),
    "choose_order": lambda d: T.choose_order(d, "path", "conv", "null", max_order=2, plot=0,
                                             verbose=0),
    "next_best_action_train": lambda d: T.next_best_action_train(d, "path", "conv", "null",
                                                                 max_order=2, nsim_start=1000,
                                                                 verbose=0),
    "compare_models": lambda d: T.compare_models(d, "path", "conv", "null", niter=1,
                                                 verbose=0),
}
journey_functions = pytest.mark.parametrize("call", JOURNEY_FUNCTIONS.values(),
                                            ids=JOURNEY_FUNCTIONS.keys())


# ---- counts as the cores receive them ---------------------------------------

@journey_functions
@pytest.mark.parametrize("conv", [[0.5, 0.6, 0.9], [0, 0.999, -0.5]])
def test_fractions_below_one_are_no_conversion(call, conv):
    # Counts are truncated toward zero on the way in: these convert nothing.
    with pytest.raises(NameError, match=r"^Data must have at least one converting path\.$"):
        call(JT.assign(conv=conv))


def test_a_count_of_one_after_truncation_passes():
    res = T.heuristic_models(JT.assign(conv=[0.5, 1.7, 0.2]), "path", "conv", verbose=0)
    assert res["first_touch_conversions"].sum() == 1.0


def hta_table(conv):
    return pd.DataFrame({"week": ["w1", "w2", "w3", "w4"], "conv": conv,
                         "a": [10.0, 20.0, 5.0, 8.0], "b": [3.0, 1.0, 7.0, 2.0]})


def test_hta_fractional_conversions_that_vanish():
    with pytest.raises(NameError, match=r"^Data must have at least one converting path\.$"):
        T.hta_model(hta_table([0.5, 0.2, 0.9, 0.0]), "week", "conv", ["a", "b"], verbose=0)
    # A table whose periods have no conversions at all is still attributed
    # (to nothing).
    res = T.hta_model(hta_table([0, 0, 0, 0]), "week", "conv", ["a", "b"], verbose=0, nsim=2)
    assert res[["a", "b"]].to_numpy().sum() == 0.0


# ---- text columns ------------------------------------------------------------

@journey_functions
@pytest.mark.parametrize("cell", [None, np.nan, b"b"], ids=["None", "NaN", "bytes"])
def test_non_text_path_cell_names_column_and_row(call, cell):
    d = JT.copy()
    d["path"] = pd.Series(["a>b", cell, "a>c"], dtype=object)
    with pytest.raises(TypeError, match=r"^Data column 'path' must hold texts: row 1 holds "):
        call(d)


@journey_functions
def test_path_column_without_text_fails_at_the_text_accessor(call):
    with pytest.raises(AttributeError, match=r"^Can only use \.str accessor with string values: "
                                             r"Data column 'path' holds no text \(row 0 holds 1\)"):
        call(JT.assign(path=[1, 2, 3]))


def test_describe_complexity_path_cells():
    with pytest.raises(TypeError, match=r"^Data column 'p' must hold texts: row 2 holds None$"):
        T.describe_complexity(pd.DataFrame({"p": ["a", "b", None]}), "p")
    with pytest.raises(AttributeError, match="Data column 'p' holds no text"):
        T.describe_complexity(pd.DataFrame({"p": [1.5, 2.5]}), "p")


def test_next_best_action_rule_cells():
    params = T.next_best_action_train(pd.DataFrame({"path": ["a>b>c", "b>a", "c>a"] * 20,
                                                    "conv": [1, 0, 1] * 20,
                                                    "null": [1, 2, 0] * 20}),
                                      "path", "conv", "null", max_order=2, nsim_start=2000,
                                      verbose=0, seed=1)
    assert len(params["conversion_rates"]) > 1
    params["conversion_rates"].loc[1, "path_from"] = b"0"
    with pytest.raises(TypeError, match=r"^Params\['conversion_rates'\] column 'path_from' must "
                                        r"hold texts: row 1 holds b'0'$"):
        T.next_best_action("a", params)


# ---- repeated column labels -------------------------------------------------

@journey_functions
@pytest.mark.parametrize("column", ["path", "conv", "null"])
def test_repeated_column_label_is_named(call, column):
    d = pd.concat([JT, JT[[column]]], axis=1)
    if column == "null" and call in (JOURNEY_FUNCTIONS["heuristic_models"],
                                     JOURNEY_FUNCTIONS["new_paths_attribution"]):
        call(d)  # a column the function does not read may repeat
        return
    with pytest.raises(ValueError, match=r"^Data has more than one column named '%s'$" % column):
        call(d)


@pytest.mark.parametrize("column", ["week", "conv", "a"])
def test_hta_repeated_column_label_is_named(column):
    d = hta_table([1, 2, 0, 3])
    d = pd.concat([d, d[[column]]], axis=1)
    with pytest.raises(ValueError, match=r"^Data has more than one column named '%s'$" % column):
        T.hta_model(d, "week", "conv", ["a", "b"], verbose=0)


# ---- touch events of compare_models -------------------------------------------

EV = pd.DataFrame({"id_path": [1, 0, 0], "timestamp": ["2024-01-01 00:00:02",
                                                       "2024-01-01 00:00:00",
                                                       "2024-01-01 00:00:01"],
                   "channel": ["b", "a", "conv"]})
CTR = pd.DataFrame({"timestamp": ["2024-01-01"], "a": [0.1], "b": [0.2]})
EV_ARGS = dict(df_ctr=CTR, channel_conv_name="conv", niter=1, max_markov_order=1, seed=1,
               verbose=0)


@pytest.mark.parametrize("column, cells, exc, message", [
    # rows as the caller gave them, before the events are ordered
    ("channel", ["b", b"a", "conv"], TypeError,
     r"^df_paths column 'channel' must hold texts: row 1 holds b'a'$"),
    ("timestamp", ["2024-01-01 00:00:02", "2024-01-01 00:00:00", 7], TypeError,
     r"^df_paths column 'timestamp' must hold texts: row 2 holds 7$"),
    ("timestamp", [1, 2, 3], AttributeError, r"df_paths column 'timestamp' holds no text"),
])
def test_events_text_cells(column, cells, exc, message):
    with pytest.raises(exc, match=message):
        T.compare_models(EV.assign(**{column: pd.Series(cells, dtype=object)}), **EV_ARGS)


def test_events_ctr_day_cells():
    ctr = pd.concat([CTR, CTR.assign(timestamp=b"2024-01-02")], ignore_index=True)
    with pytest.raises(TypeError, match=r"^df_ctr column 'timestamp' must hold texts: row 1 "):
        T.compare_models(EV, **dict(EV_ARGS, df_ctr=ctr))


# ---- channel columns of combine_mta_mmm and the budgets ------------------------

MTA = pd.DataFrame({"path_id": [1, 0, 0, 1], "channel": ["b", "a", "b", "c"],
                    "attribution": [0.5, 0.25, 0.75, 0.5]})
MMM = pd.DataFrame({"channel": ["a", "b", "c"], "attribution": [1.0, 2.0, 1.0]})
ATTR = pd.DataFrame({"channel": ["a", "b", "a", "c"], "total_conversions": [2.0, 1.0, 2.0, 1.0],
                     "total_conversion_value": [20.0, 30.0, 20.0, 5.0]})
COSTS = pd.DataFrame({"channel": ["a", "b", "c"], "value": [6.0, 20.0, 4.0]})
INDEX = pd.DataFrame({"channel": ["a", "b", "c", "*mean*"], "value": [1.0, 2.0, 3.0, 1.0]})


def numpy_texts(col):
    # what np.random.choice over a list of names gives
    return pd.Series([np.str_(x) for x in col], dtype=object)


def markov_result(attr=ATTR, index=INDEX):
    return {"attribution": attr, "parameters": index.rename(columns={"value": "parameter"})}


def test_numpy_text_cells_are_texts():
    mta_np = MTA.assign(channel=numpy_texts(MTA["channel"]))
    assert type(mta_np["channel"][0]) is np.str_
    pd.testing.assert_frame_equal(T.combine_mta_mmm(mta_np, MMM, verbose=0),
                                  T.combine_mta_mmm(MTA, MMM, verbose=0))
    tabs = [t.assign(channel=numpy_texts(t["channel"])) for t in (ATTR, COSTS, INDEX)]
    pd.testing.assert_frame_equal(T.budget_allocation(*tabs, 100.0),
                                  T.budget_allocation(ATTR, COSTS, INDEX, 100.0))
    pd.testing.assert_frame_equal(T.markov_budget_allocation(markov_result(tabs[0], tabs[2]),
                                                             100.0),
                                  T.markov_budget_allocation(markov_result(), 100.0))


@pytest.mark.parametrize("cell", [None, np.nan, b"a", 3], ids=["None", "NaN", "bytes", "int"])
def test_non_text_channel_cell_names_table_column_and_row(cell):
    def bad(t):
        t = t.copy()
        t["channel"] = pd.Series(t["channel"].tolist()[:2] + [cell] + t["channel"].tolist()[3:],
                                 dtype=object)
        return t
    row2 = r" column 'channel' must hold texts: row 2 holds "
    with pytest.raises(TypeError, match=r"^mta_path_attribution" + row2):
        T.combine_mta_mmm(bad(MTA), MMM, verbose=0)
    with pytest.raises(TypeError, match=r"^tab_attribution" + row2):
        T.budget_allocation(bad(ATTR), COSTS, INDEX, 100.0)
    with pytest.raises(TypeError, match=r"^tab_costs" + row2):
        T.budget_allocation(ATTR, bad(COSTS), INDEX, 100.0)
    with pytest.raises(TypeError, match=r"^tab_index" + row2):
        T.budget_allocation(ATTR, COSTS, bad(INDEX), 100.0)
    with pytest.raises(TypeError, match=r"^res_markov\['parameters'\]" + row2):
        T.markov_budget_allocation(markov_result(index=bad(INDEX)), 100.0)
    with pytest.raises(TypeError, match=r"^Dparams" + row2):
        T.new_paths_attribution(JT, "path", "conv", bad(DPARAMS))


# ---- non-finite numbers ---------------------------------------------------------

@pytest.mark.parametrize("table, column, x", [
    ("tab_attribution", "total_conversions", np.nan),
    ("tab_attribution", "total_conversion_value", np.inf),
    ("tab_costs", "value", np.nan),
    ("tab_costs", "value", -np.inf),
    ("tab_index", "value", np.nan),
])
def test_budget_refuses_non_finite_cells(table, column, x):
    tabs = {"tab_attribution": ATTR, "tab_costs": COSTS, "tab_index": INDEX}
    t = tabs[table].copy()
    t.loc[1, column] = x
    tabs[table] = t
    message = r"^%s column '%s' must hold finite numbers: row 1 holds %s$" % (table, column, x)
    with pytest.raises(ValueError, match=message):
        T.budget_allocation(tabs["tab_attribution"], tabs["tab_costs"], tabs["tab_index"], 100.0)
    if table != "tab_costs":
        names = {"tab_attribution": "attribution", "tab_index": "parameters"}
        res = markov_result(tabs["tab_attribution"], tabs["tab_index"])
        with pytest.raises(ValueError, match=r"^res_markov\['%s'\] column '%s' must hold finite"
                                             % (names[table], "parameter"
                                                if table == "tab_index" else column)):
            T.markov_budget_allocation(res, 100.0)


def test_budget_index_default_weight_takes_no_part():
    # The last index row is the default weight; the core drops it.
    index = INDEX.copy()
    index.loc[3, "value"] = np.nan
    res = T.budget_allocation(ATTR, None, index, 100.0)
    assert np.isfinite(res["suggested_budget"]).all()


@pytest.mark.parametrize("total", [np.inf, float("nan"), -np.inf])
def test_budget_refuses_non_finite_total(capsys, total):
    with pytest.raises(NameError, match=r"^total_budget_new must a numeric value > 0$"):
        T.budget_allocation(ATTR, COSTS, INDEX, total)
    with pytest.raises(NameError, match=r"^total_budget_new must a numeric value > 0$"):
        T.markov_budget_allocation(markov_result(), total)


@pytest.mark.parametrize("x", [np.inf, np.nan, 0, -1])
def test_min_sample_index_must_be_finite_and_positive(x):
    with pytest.raises(NameError, match=r"^min_sample_index must > 0$"):
        T.next_best_action_train(JT, "path", "conv", "null", min_sample_index=x, verbose=0)


@pytest.mark.parametrize("over, message", [
    (dict(perc_reall=np.nan), "perc_reall must be in (0,1)"),
    (dict(perc_sample=np.nan), "perc_sample must be in (0,1)"),
    (dict(min_perc_traffic=np.nan), "min_perc_traffic must be in (0,1)"),
    (dict(max_nsim=np.nan), "max_nsim must >= 10000"),
])
def test_compare_settings_refuse_nan(over, message):
    with pytest.raises(NameError, match="^" + re.escape(message) + "$"):
        T.compare_models(JT, "path", "conv", "null", verbose=0, **over)


# ---- Ctrl-C during the conversion of a big column ----------------------------

def test_ctrl_c_is_answered_inside_a_long_conversion():
    # Four million paths: their conversion takes some tenths of a second, and
    # the signal comes while it runs. Without a look for it there, the call
    # would go on through the conversion and the whole count.
    code = textwrap.dedent("""
        import signal, sys, traceback
        import numpy as np, pandas as pd
        import Tessivar as T
        table = pd.DataFrame({"p": np.char.add("ch", np.arange(4_000_000).astype(str))
                              .astype(object)})
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        signal.setitimer(signal.ITIMER_REAL, 0.25)
        try:
            T.describe_complexity(table, "p")
            print("returned")
        except KeyboardInterrupt:
            print("interrupted", " ".join(f.name for f in traceback.extract_tb(sys.exc_info()[2])))
    """)
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                       cwd=ROOT, env=dict(os.environ, PYTHONPATH=ROOT))
    last = p.stdout.strip().split("\n")[-1]
    assert re.match(r"interrupted .*(_encode_paths|_fill_texts)", last), p.stdout + p.stderr


# ---- separators ---------------------------------------------------------------------

# Every function with a separator, called with one separator argument
# replaced; a refusal comes before the core reads anything.
SEPARATOR_CALLS = {
    "heuristic_models": lambda **s: T.heuristic_models(JT, "path", "conv", verbose=0, **s),
    "markov_model": lambda **s: T.markov_model(JT, "path", "conv", verbose=0, **s),
    "choose_order": lambda **s: T.choose_order(JT, "path", "conv", "null", plot=0, verbose=0,
                                               **s),
    "new_paths_attribution": lambda **s: T.new_paths_attribution(JT, "path", "conv", DPARAMS,
                                                                 **s),
    "shapley": lambda **s: T.shapley(JT, "path", "conv", verbose=0, **s),
    "logistic_regression": lambda **s: T.logistic_regression(JT, "path", "conv", "null",
                                                             verbose=0, **s),
    "next_best_action_train": lambda **s: T.next_best_action_train(JT, "path", "conv", "null",
                                                                   verbose=0, **s),
    "compare_models": lambda **s: T.compare_models(JT, "path", "conv", "null", verbose=0, **s),
    "describe_complexity": lambda **s: T.describe_complexity(JT, "path", **s),
    "next_best_action": lambda **s: T.next_best_action("a>b", {"channels": None,
                                                               "conversion_rates": None}, **s),
}
SEPARATORS = [(f, arg) for f in SEPARATOR_CALLS
              for arg in (["sep"] if f in ("describe_complexity", "next_best_action") else
                          ["cha_sep"] if f == "compare_models" else ["row_sep", "cha_sep"])]


@pytest.mark.parametrize("function, arg", SEPARATORS)
@pytest.mark.parametrize("sep", ["\u2192", "\u00e9"])
def test_separator_outside_ascii_is_refused(function, arg, sep):
    # The core splits at the first byte of the separator's UTF-8 form, which
    # is a whole character only in ASCII.
    with pytest.raises(NameError, match="^%s must be an ASCII character$" % arg):
        SEPARATOR_CALLS[function](**{arg: sep})


def test_ascii_and_empty_separators_still_pass(tmp_path):
    res = T.heuristic_models(JT.assign(path=["a;b", "b", "a;c"]), "path", "conv", cha_sep=";",
                             verbose=0)
    assert res["channel"].tolist() == ["a", "b", "a", "c"]
    res = T.heuristic_models(JT, "path", "conv", cha_sep="", verbose=0)
    assert res["channel"].tolist() == ["a>b", "a>c"]
    f = tmp_path / "j.csv"
    f.write_text("path;conv\na>b;1\n")
    res = T.heuristic_models(str(f), "path", "conv", row_sep=";", verbose=0)
    assert res["channel"].tolist() == ["a", "b"]
