"""What every function does with the cells of its input tables: counts as the
cores receive them, text columns, repeated column labels, non-finite numbers
and Ctrl-C during the conversion of a big column and the check of object ids."""
import os
import re
import sys

import numpy as np
import pandas as pd
import pytest

import Tessivar as T
from signal_points import raised_in_native_code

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
@pytest.mark.parametrize("cells, shown", [([1, 2, 3], "1"),
                                          # an empty path column as read_csv gives it
                                          ([np.nan] * 3, "nan")], ids=["ints", "all NaN"])
def test_path_column_without_text_fails_at_the_text_accessor(call, cells, shown):
    with pytest.raises(AttributeError, match=r"^Can only use \.str accessor with string values: "
                                             r"Data column 'path' holds no text \(row 0 holds %s\)"
                                             % shown):
        call(JT.assign(path=cells))


def test_describe_complexity_path_cells():
    with pytest.raises(TypeError, match=r"^Data column 'p' must hold texts: row 2 holds None$"):
        T.describe_complexity(pd.DataFrame({"p": ["a", "b", None]}), "p")
    for cells in ([1.5, 2.5], [np.nan, np.nan]):
        with pytest.raises(AttributeError, match="Data column 'p' holds no text"):
            T.describe_complexity(pd.DataFrame({"p": cells}), "p")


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
    pd.testing.assert_frame_equal(res, T.budget_allocation(ATTR, None, INDEX, 100.0))
    pd.testing.assert_frame_equal(T.markov_budget_allocation(markov_result(index=index), 100.0),
                                  T.markov_budget_allocation(markov_result(), 100.0))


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
    # Four million paths: their check and conversion take milliseconds, with
    # a signal pending from the call's start; the first loop that looks for
    # it answers. Without a look there, the call would go on through the
    # conversion into the count.
    table = pd.DataFrame({"p": np.full(4_000_000, "ch", dtype=object)})
    o = raised_in_native_code(T.describe_complexity, table, "p")
    assert type(o.error) is KeyboardInterrupt, o
    assert {"_path_cells", "_fill_texts"} & set(o.where), o


def test_ctrl_c_is_answered_inside_the_check_of_object_ids():
    # Two million ids in an object column, each checked to be a whole number
    # in one pass: a signal pending from the call's start is answered there,
    # before the channels are read.
    n = 2_000_000
    mta = pd.DataFrame({"path_id": np.arange(n).astype(object), "channel": "a",
                        "attribution": 1.0})
    mmm = pd.DataFrame({"channel": ["a"], "attribution": [5.0]})
    o = raised_in_native_code(T.combine_mta_mmm, mta, mmm)
    assert type(o.error) is KeyboardInterrupt, o
    assert "_id_cell_values" in o.where, o


# ---- separators ---------------------------------------------------------------------

# Every function with a separator, called with one separator argument
# replaced (and the journey table, where it takes one); a refusal comes
# before the core reads anything.
SEPARATOR_CALLS = {
    "heuristic_models": lambda d=JT, **s: T.heuristic_models(d, "path", "conv", verbose=0, **s),
    "markov_model": lambda d=JT, **s: T.markov_model(d, "path", "conv", verbose=0, **s),
    "choose_order": lambda d=JT, **s: T.choose_order(d, "path", "conv", "null", plot=0,
                                                     verbose=0, **s),
    "new_paths_attribution": lambda d=JT, **s: T.new_paths_attribution(d, "path", "conv",
                                                                       DPARAMS, **s),
    "shapley": lambda d=JT, **s: T.shapley(d, "path", "conv", verbose=0, **s),
    "logistic_regression": lambda d=JT, **s: T.logistic_regression(d, "path", "conv", "null",
                                                                   verbose=0, **s),
    "next_best_action_train": lambda d=JT, **s: T.next_best_action_train(
        d, "path", "conv", "null", verbose=0, **s),
    "compare_models": lambda d=JT, **s: T.compare_models(d, "path", "conv", "null", verbose=0,
                                                         **s),
    # On touch events the journeys are rebuilt from the events, so cha_sep
    # splits nothing, but it is checked all the same.
    "compare_models events": lambda d=EV, **s: T.compare_models(d, **EV_ARGS, **s),
    "describe_complexity": lambda d=JT, **s: T.describe_complexity(d, "path", **s),
    "next_best_action": lambda **s: T.next_best_action("a>b", {"channels": None,
                                                               "conversion_rates": None}, **s),
}
SEPARATORS = [(f, arg) for f in SEPARATOR_CALLS
              for arg in (["sep"] if f in ("describe_complexity", "next_best_action") else
                          ["cha_sep"] if f.startswith("compare_models") else
                          ["row_sep", "cha_sep"])]


@pytest.mark.parametrize("function, arg", SEPARATORS)
@pytest.mark.parametrize("sep", ["\u2192", "\u00e9"])
def test_separator_outside_ascii_is_refused(function, arg, sep):
    # The core splits at the first byte of the separator's UTF-8 form, which
    # is a whole character only in ASCII.
    with pytest.raises(NameError, match="^%s must be an ASCII character$" % arg):
        SEPARATOR_CALLS[function](**{arg: sep})


@pytest.mark.parametrize("function, arg", SEPARATORS)
@pytest.mark.parametrize("sep", [5, None, b">"], ids=["int", "None", "bytes"])
def test_separator_that_is_no_text_is_refused(function, arg, sep):
    with pytest.raises(NameError, match="^%s must be a string$" % arg):
        SEPARATOR_CALLS[function](**{arg: sep})


# The inputs of SEPARATOR_CALLS with a bad cell, which reading them refuses.
BAD_INPUTS = {f: JT.assign(path=pd.Series(["a>b", 7, "a>c"], dtype=object))
              for f in SEPARATOR_CALLS if f not in ("compare_models events", "next_best_action")}
BAD_INPUTS["compare_models events"] = EV.assign(timestamp=pd.Series(
    ["2024-01-01 00:00:02", 7, "2024-01-01 00:00:01"], dtype=object))


@pytest.mark.parametrize("function, arg", SEPARATORS)
@pytest.mark.parametrize("sep, message", [(5, "must be a string"), (">>", "must have length 1"),
                                          ("\u00e9", "must be an ASCII character")],
                         ids=["int", "two characters", "not ASCII"])
def test_separator_is_refused_before_anything_is_read(function, arg, sep, message):
    call = SEPARATOR_CALLS[function]
    if function == "next_best_action":
        # Its rules (None here) are read after the separator: reading them fails.
        with pytest.raises(TypeError):
            call()
    else:
        with pytest.raises(TypeError, match="must hold texts: row 1 holds 7$"):
            call(BAD_INPUTS[function])
    with pytest.raises(NameError, match="^%s %s$" % (arg, message)):
        if function == "next_best_action":
            call(**{arg: sep})
        else:
            call(BAD_INPUTS[function], **{arg: sep})


@pytest.mark.parametrize("function", [f for f, arg in SEPARATORS if arg == "row_sep"])
def test_row_separator_of_a_journey_file_that_is_no_text_is_refused(tmp_path, function):
    # Some functions split the file's header at it before they check it.
    f = tmp_path / "j.csv"
    f.write_text("path,conv,null\na>b,1,1\n")
    with pytest.raises(NameError, match="^row_sep must be a string$"):
        SEPARATOR_CALLS[function](str(f), row_sep=5)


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


# ---- number cells ------------------------------------------------------------------

VALUE_FUNCTIONS = {
    "heuristic_models": lambda d: T.heuristic_models(d, "path", "conv", var_value="v",
                                                     verbose=0),
    "markov_model": lambda d: T.markov_model(d, "path", "conv", var_value="v", verbose=0,
                                             nsim_start=1000),
    "new_paths_attribution": lambda d: T.new_paths_attribution(d, "path", "conv", DPARAMS,
                                                               var_value="v"),
    "shapley": lambda d: T.shapley(d, "path", "conv", var_value="v", verbose=0),
    "logistic_regression": lambda d: T.logistic_regression(d, "path", "conv", "null",
                                                           var_value="v", verbose=0),
}
NULL_FUNCTIONS = ["markov_model", "shapley", "logistic_regression", "choose_order",
                  "next_best_action_train", "compare_models"]
JTV = JT.assign(v=[10.0, 0.0, 5.0])

# column, cells (row 1 is bad), exception, what the column must hold, row 1 shown
BAD_NUMBERS = [
    ("conv", pd.array([1, None, 2], dtype="Int64"), TypeError, "counts", "<NA>"),
    ("conv", [1, np.nan, 2], ValueError, "counts", "nan"),
    ("conv", [1, -1, 2], OverflowError, "counts", "-1"),
    ("conv", [1, -1.0, 2], OverflowError, "counts", "-1.0"),
    ("conv", pd.Series([1, "1", 2], dtype=object), TypeError, "counts", "'1'"),
    ("conv", [1, 2.0 ** 64, 2], OverflowError, "counts", "1.8446744073709552e+19"),
    ("null", [1, -2, 0], OverflowError, "counts", "-2"),
    ("null", [1.0, np.inf, 0.0], OverflowError, "counts", "inf"),
    ("v", pd.Series([1.0, "x", 2.0], dtype=object), TypeError, "numbers", "'x'"),
    ("v", pd.Series([1.0, None, 2.0], dtype=object), TypeError, "numbers", "None"),
]


# Every function with every bad cell of a column it reads.
BAD_NUMBER_CASES = [(f,) + case for case in BAD_NUMBERS for f in JOURNEY_FUNCTIONS
                    if (case[0] != "v" or f in VALUE_FUNCTIONS) and
                    (case[0] != "null" or f in NULL_FUNCTIONS)]


@pytest.mark.parametrize("function, column, cells, exc, kind, shown", BAD_NUMBER_CASES,
                         ids=["%s-%s-%s" % (c[0], c[1], c[5]) for c in BAD_NUMBER_CASES])
def test_bad_number_cell_names_column_and_row(function, column, cells, exc, kind, shown):
    call = VALUE_FUNCTIONS[function] if column == "v" else JOURNEY_FUNCTIONS[function]
    with pytest.raises(exc) as e:
        call(JTV.assign(**{column: cells}))
    assert str(e.value) == "Data column '%s' must hold %s: row 1 holds %s" % (column, kind, shown)


# The column-name arguments that each function hands to its core, with a
# call that names every column by keyword.
NAME_CALLS = {
    "heuristic_models": ("path conv value", lambda d, **k: T.heuristic_models(d, verbose=0,
                                                                              **k)),
    "markov_model": ("path conv value null",
                     lambda d, **k: T.markov_model(d, verbose=0, nsim_start=1000, **k)),
    "new_paths_attribution": ("path conv value",
                              lambda d, **k: T.new_paths_attribution(d, Dparams=DPARAMS, **k)),
    "shapley": ("path conv value null", lambda d, **k: T.shapley(d, verbose=0, **k)),
    "choose_order": ("path conv null", lambda d, **k: T.choose_order(d, max_order=2, plot=0,
                                                                     verbose=0, **k)),
    "next_best_action_train": ("path conv null", lambda d, **k: T.next_best_action_train(
        d, max_order=2, nsim_start=1000, verbose=0, **k)),
    "compare_models": ("path conv null", lambda d, **k: T.compare_models(d, niter=1, verbose=0,
                                                                         **k)),
}
COLUMN_OF = {"path": "path", "conv": "conv", "value": "v", "null": "null"}
NAME_CASES = [(f, "var_" + a) for f, (args, _) in NAME_CALLS.items() for a in args.split()]


@pytest.mark.parametrize("function, arg", NAME_CASES)
def test_column_name_that_utf8_cannot_encode_names_the_argument(function, arg):
    # The column exists; its name cannot reach the core as UTF-8.
    args, call = NAME_CALLS[function]
    names = {"var_" + a: COLUMN_OF[a] for a in args.split()}
    bad = "c\udc80"
    table = JTV.rename(columns={names[arg]: bad})
    names[arg] = bad
    with pytest.raises(UnicodeEncodeError) as e:
        call(table, **names)
    assert (e.value.object, e.value.start) == (bad, 1)
    assert str(e.value).endswith("%s must be a text UTF-8 can encode: it is 'c\\udc80'" % arg)


def test_logistic_regression_reads_a_table_by_its_labels():
    # It hands no column name to its core, so any label names a column.
    bad = {"path": "p\udc80", "conv": "c\udc80", "null": "n\udc80", "v": "v\udc80"}
    want = T.logistic_regression(JTV, "path", "conv", "null", var_value="v", verbose=0)
    got = T.logistic_regression(JTV.rename(columns=bad), bad["path"], bad["conv"], bad["null"],
                                var_value=bad["v"], verbose=0)
    pd.testing.assert_frame_equal(got["attribution"], want["attribution"])


# The functions that write a result file.
FILE_OUTPUT_CALLS = {
    "heuristic_models": lambda d, out: T.heuristic_models(d, "path", "conv", verbose=0,
                                                          file_output=out),
    "markov_model": lambda d, out: T.markov_model(d, "path", "conv", var_null="null",
                                                  type="re", nsim_start=1000, verbose=0,
                                                  file_output=out),
    "new_paths_attribution": lambda d, out: T.new_paths_attribution(d, "path", "conv", DPARAMS,
                                                                    file_output=out),
    "shapley": lambda d, out: T.shapley(d, "path", "conv", var_null="null", verbose=0,
                                        file_output=out),
    "logistic_regression": lambda d, out: T.logistic_regression(d, "path", "conv", "null",
                                                                verbose=0, file_output=out),
}


@pytest.mark.parametrize("function", list(FILE_OUTPUT_CALLS))
def test_file_output_the_file_system_cannot_encode_names_itself(tmp_path, function):
    bad = str(tmp_path / "r\ud800.csv")
    with pytest.raises(UnicodeEncodeError) as e:
        FILE_OUTPUT_CALLS[function](JT, bad)
    assert e.value.object == bad
    assert str(e.value).endswith("file_output must be a file name the file system can "
                                 "encode: it is %r" % bad)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("function", list(FILE_OUTPUT_CALLS))
def test_file_names_of_bytes_that_are_no_utf8(tmp_path, function):
    # Such names come from os.listdir as texts with escaped bytes, which
    # open() takes: the call reads and writes the files they name.
    results = []
    for tag in (b"plain", b"\x80\xff"):
        journeys = os.path.join(bytes(tmp_path), b"j" + tag + b".csv")
        result = os.path.join(bytes(tmp_path), b"r" + tag + b".csv")
        with open(journeys, "w") as f:
            f.write("path,conv,null\na>b,1,1\nb,0,2\na>c,2,0\n")
        with open(result, "w"):
            pass  # new_paths_attribution with a journey file wants it to exist
        got = FILE_OUTPUT_CALLS[function](os.fsdecode(journeys), os.fsdecode(result))
        with open(result, "rb") as f:
            results.append((repr(got).replace(repr(os.fsdecode(result))[1:-1], "<result>"),
                            f.read()))
    assert results[1] == results[0] and results[0][1]


@journey_functions
def test_path_that_utf8_cannot_encode_names_column_and_row(call):
    with pytest.raises(UnicodeEncodeError) as e:
        call(JT.assign(path=["a>b", "b\ud800", "a>c"]))
    assert (e.value.start, e.value.object) == (1, "b\ud800")
    assert str(e.value).endswith("Data column 'path' must hold texts UTF-8 can encode: row 1 "
                                 "holds 'b\\ud800'")


def test_typed_function_names_its_argument_and_row():
    f = getattr(T, "__heuristic_models_py")

    def call(**over):
        args = dict(flg_file=0, file=b"", var_path=b"", var_conv=b"", var_value=b"",
                    row_sep=b",", vy=[b"a", b"b"], vc=[1, 1], vv=[], cha_sep=b">", verbose=0,
                    file_output=b"", flg_write_nulls=0, flg_write_paths=0)
        args.update(over)
        return f(**args)
    assert call()[1][0] == [0.0, 1.0]  # the path ids
    for over, exc, message in [
            (dict(vc=[1, -3]), OverflowError, "vc must hold counts: row 1 holds -3"),
            (dict(vc=(x for x in [2, None])), TypeError, "vc must hold counts: row 1 holds None"),
            (dict(vc=np.array([1.0, np.nan])), ValueError, "vc must hold counts: row 1 holds nan"),
            (dict(vv=[1.0, "2"]), TypeError, "vv must hold numbers: row 1 holds '2'"),
            (dict(vy=[b"a", "b"]), TypeError, "vy must hold bytes: row 1 holds 'b'")]:
        with pytest.raises(exc) as e:
            call(**over)
        assert str(e.value) == message


def test_uam_typed_matrix_names_its_row():
    f = getattr(T, "__uam_py")
    with pytest.raises(TypeError, match=r"^tab_aggr_touches must hold rows of numbers: row 1 "
                                        r"holds \[2\.0, '4'\]$"):
        f(flg_path=0, tab_paths_id_path=[], tab_paths_time_str=[], tab_paths_channel=[],
          vcosts=[], channel_conv_name=b"c", order=1, nsim_start=1000, max_step=0, ncore=1,
          nfold=2, seed=1, conv_par=0.05, rate_step_sim=1.5, verbose=0,
          vchannels_aggr=[b"A", b"B"], vtype_channels_aggr=[1, 1],
          tab_aggr_time_from_str=[b"1", b"2"], tab_aggr_time_to_str=[b"2", b"3"],
          tab_aggr_conversions=[5.0, 9.0], tab_aggr_touches=[[1.0, 3.0], [2.0, "4"]],
          tab_ctr_time_from_str=[b"1", b"2"], tab_ctr_time_to_str=[b"2", b"3"],
          tab_ctr_ctr=[[1.0, 1.0], [1.0, 1.0]])


def uam_tables():
    aggr = pd.DataFrame({"timestamp_from": ["2024-01-02", "2024-01-01", "2024-01-03"],
                         "timestamp_to": ["2024-01-03", "2024-01-02", "2024-01-04"],
                         "conversions": [5.0, 9.0, 7.0], "A": [1.0, 2.0, 4.0],
                         "B": [3.0, 4.0, 1.0]})
    ctr = aggr[["timestamp_from", "timestamp_to"]].assign(A=0.5, B=np.nan)
    ev = pd.DataFrame({"id_path": [1, 1, 2], "timestamp": ["a", "b", "a"],
                       "channel": ["A", "((CONV))", "B"]})
    return {"df_aggr": aggr, "df_ctr": ctr, "df_paths": ev}


def edit(tables, names, column, row, x):
    for name in names.split("+"):
        t = tables[name].copy()
        t[column] = t[column].astype(object)
        t.iloc[row, list(t.columns).index(column)] = x
        tables[name] = t
    return tables


def combine_tables():
    return {"mta_path_attribution": MTA, "mmm_attribution": MMM,
            "prior_weights_mta": pd.DataFrame({"channel": ["a", "b"], "mta_weight": [0.5, 0.7]})}


# Cells of the other tables: the row counts in the table as the caller gave
# it, also where the function sorts the table first.
OTHER_TABLES = [
    ("uam", "df_aggr", "conversions", 1, np.inf, ValueError,
     "df_aggr column 'conversions' must hold finite numbers >= 0: row 1 holds inf"),
    ("uam", "df_aggr", "conversions", 2, -5.0, ValueError,
     "df_aggr column 'conversions' must hold finite numbers >= 0: row 2 holds -5.0"),
    ("uam", "df_aggr", "conversions", 1, "9", TypeError,
     "df_aggr column 'conversions' must hold numbers: row 1 holds '9'"),
    ("uam", "df_aggr", "B", 2, "1", TypeError,
     "df_aggr column 'B' must hold numbers: row 2 holds '1'"),
    ("uam", "df_aggr+df_ctr", "timestamp_to", 1, 7, TypeError,
     "df_aggr column 'timestamp_to' must hold texts: row 1 holds 7"),
    ("uam", "df_ctr", "A", 1, "0.5", TypeError,
     "df_ctr column 'A' must hold numbers: row 1 holds '0.5'"),
    ("uam", "df_paths", "id_path", 2, -2, OverflowError,
     "id_path must hold whole numbers >= 0: row 2 holds -2"),
    ("uam", "df_paths", "id_path", 0, "1", TypeError,
     "id_path must hold whole numbers: row 0 holds '1'"),
    ("uam", "df_paths", "channel", 2, "\ud800", UnicodeEncodeError,
     "df_paths column 'channel' must hold texts UTF-8 can encode: row 2 holds '\\ud800'"),
    ("uam", "df_paths", "timestamp", 1, 3, TypeError,
     "df_paths column 'timestamp' must hold texts: row 1 holds 3"),
    ("combine_mta_mmm", "mta_path_attribution", "attribution", 2, "x", TypeError,
     "mta_path_attribution column 'attribution' must hold numbers: row 2 holds 'x'"),
    ("combine_mta_mmm", "mta_path_attribution", "path_id", 3, -1, OverflowError,
     "path_id must hold whole numbers >= 0: row 3 holds -1"),
    ("combine_mta_mmm", "mta_path_attribution", "channel", 3, "c\udc80", UnicodeEncodeError,
     "mta_path_attribution column 'channel' must hold texts UTF-8 can encode: row 3 holds "
     "'c\\udc80'"),
    ("combine_mta_mmm", "mmm_attribution", "attribution", 1, "2", TypeError,
     "mmm_attribution column 'attribution' must hold numbers: row 1 holds '2'"),
    ("combine_mta_mmm", "prior_weights_mta", "mta_weight", 1, b"1", TypeError,
     "prior_weights_mta column 'mta_weight' must hold numbers: row 1 holds b'1'"),
    ("budget_allocation", "tab_costs", "value", 1, "20", TypeError,
     "tab_costs column 'value' must hold numbers: row 1 holds '20'"),
    ("budget_allocation", "tab_attribution", "total_conversions", 2, "x", TypeError,
     "tab_attribution column 'total_conversions' must hold numbers: row 2 holds 'x'"),
    ("hta_model", "Data", "conv", 1, np.nan, ValueError,
     "Data column 'conv' must hold counts: row 1 holds nan"),
    ("hta_model", "Data", "a", 2, "5", TypeError, "Data column 'a' must hold numbers: row 2 "
     "holds '5'"),
    ("uidx", "Dparams", "parameter", 1, "1", TypeError,
     "Dparams column 'parameter' must hold numbers: row 1 holds '1'"),
    ("new_paths_attribution", "Dparams", "parameter", 2, None, TypeError,
     "Dparams column 'parameter' must hold numbers: row 2 holds None"),
    ("compare_models", "df_ctr", "a", 0, "0.1", TypeError,
     "df_ctr column 'a' must hold numbers: row 0 holds '0.1'"),
    ("compare_models", "df_paths", "id_path", 1, -1, OverflowError,
     "id_path must hold whole numbers >= 0: row 1 holds -1"),
    # A missing number where every cell counts is refused, not taken as NaN
    # (uidx would give NaN weights).
    ("uidx", "Dparams", "parameter", 2, None, TypeError,
     "Dparams column 'parameter' must hold numbers: row 2 holds None"),
    ("uidx", "Dparams", "parameter", 1, pd.NA, TypeError,
     "Dparams column 'parameter' must hold numbers: row 1 holds <NA>"),
    ("hta_model", "Data", "b", 3, None, TypeError,
     "Data column 'b' must hold numbers: row 3 holds None"),
    # Ids in an object column: each cell as the numeric columns are checked.
    ("combine_mta_mmm", "mta_path_attribution", "path_id", 1, 2**64, OverflowError,
     "path_id must hold whole numbers below 2**64: row 1 holds 18446744073709551616"),
    ("combine_mta_mmm", "mta_path_attribution", "path_id", 2, np.nan, ValueError,
     "path_id must hold whole numbers: row 2 holds nan"),
    ("combine_mta_mmm", "mta_path_attribution", "path_id", 2, None, TypeError,
     "path_id must hold whole numbers: row 2 holds None"),
    ("combine_mta_mmm", "mta_path_attribution", "path_id", 3, np.int64(-4), OverflowError,
     "path_id must hold whole numbers >= 0: row 3 holds -4"),
    ("uam", "df_paths", "id_path", 1, 2.0**64, OverflowError,
     "id_path must hold whole numbers below 2**64: row 1 holds 1.8446744073709552e+19"),
    ("uam", "df_paths", "id_path", 2, np.float32(0.5), ValueError,
     "id_path must hold whole numbers: row 2 holds 0.5"),
    ("uam", "df_paths", "id_path", 1, -1.0, OverflowError,
     "id_path must hold whole numbers >= 0: row 1 holds -1.0"),
    ("compare_models", "df_paths", "id_path", 2, 1j, TypeError,
     "id_path must hold whole numbers: row 2 holds 1j"),
    # infinite ids are no whole numbers, not numbers too large
    ("combine_mta_mmm", "mta_path_attribution", "path_id", 1, float("inf"), ValueError,
     "path_id must hold whole numbers: row 1 holds inf"),
    ("uam", "df_paths", "id_path", 1, -np.inf, ValueError,
     "id_path must hold whole numbers: row 1 holds -inf"),
    ("compare_models", "df_paths", "id_path", 1, np.float32("inf"), ValueError,
     "id_path must hold whole numbers: row 1 holds inf"),
    # long doubles, in their own precision
    ("combine_mta_mmm", "mta_path_attribution", "path_id", 1, np.longdouble("inf"), ValueError,
     "path_id must hold whole numbers: row 1 holds inf"),
    ("uam", "df_paths", "id_path", 1, np.longdouble(2**40) + 0.5, ValueError,
     "id_path must hold whole numbers: row 1 holds 1099511627776.5"),
    ("compare_models", "df_paths", "id_path", 2, np.longdouble(2**64), OverflowError,
     "id_path must hold whole numbers below 2**64: row 2 holds 1.8446744073709551616e+19"),
    ("combine_mta_mmm", "mta_path_attribution", "path_id", 2, np.longdouble(-1), OverflowError,
     "path_id must hold whole numbers >= 0: row 2 holds -1.0"),
]

OTHER_CALLS = {
    "uam": (uam_tables, lambda t: T.uam(**t, nsim_start=1000, nfold=2, verbose=0)),
    "combine_mta_mmm": (combine_tables, lambda t: T.combine_mta_mmm(**t, verbose=0)),
    "budget_allocation": (lambda: {"tab_attribution": ATTR, "tab_costs": COSTS,
                                   "tab_index": INDEX},
                          lambda t: T.budget_allocation(**t, total_budget_new=100.0)),
    "hta_model": (lambda: {"Data": hta_table([1, 2, 0, 3])},
                  lambda t: T.hta_model(t["Data"], "week", "conv", ["a", "b"], nsim=2,
                                        verbose=0)),
    "uidx": (lambda: {"Dparams": DPARAMS}, lambda t: T.uidx(t["Dparams"])),
    "new_paths_attribution": (lambda: {"Dparams": DPARAMS},
                              lambda t: T.new_paths_attribution(JT, "path", "conv",
                                                                t["Dparams"])),
    "compare_models": (lambda: {"df_paths": EV, "df_ctr": CTR},
                       lambda t: T.compare_models(t["df_paths"], **dict(EV_ARGS,
                                                                        df_ctr=t["df_ctr"]))),
}


@pytest.mark.parametrize("function, table, column, row, x, exc, message", OTHER_TABLES,
                         ids=["%s-%s-%s" % c[:3] for c in OTHER_TABLES])
def test_bad_cell_of_other_tables_names_column_and_row(function, table, column, row, x, exc,
                                                       message):
    tables, call = OTHER_CALLS[function]
    try:
        call(tables())
    except ValueError as e:  # the events are too few for the comparison itself
        assert function == "compare_models" and message not in str(e)
    with pytest.raises(exc) as e:
        call(edit(tables(), table, column, row, x))
    assert str(e.value).endswith(message) if exc is UnicodeEncodeError else \
        str(e.value) == message


def has_surrogate(x):
    return isinstance(x, str) and any(0xD800 <= ord(c) <= 0xDFFF for c in x)


def surrogates_in(x):
    """The texts with a lone surrogate among the cells of x (a table, a
    column, an array, a list, a label)."""
    if isinstance(x, pd.DataFrame):
        return [c for col in x.columns for c in surrogates_in(x[col])]
    if isinstance(x, (pd.Series, pd.Index, pd.Categorical, np.ndarray)):
        return [c for c in np.asarray(x, dtype=object).ravel() if has_surrogate(c)]
    if isinstance(x, (list, tuple, set)):
        return [c for v in x for c in surrogates_in(v)]
    return [x] if has_surrogate(x) else []


def frame_keys(frame, keys):
    """The columns of a table that an operation keys on: labels, a list of
    them, or arrays of keys; all columns for None."""
    if keys is None:
        return frame
    out = []
    for k in keys if isinstance(keys, list) else [keys]:
        if isinstance(k, (pd.Series, pd.Index, np.ndarray, list)):
            out.append(k)
        elif k in frame.columns:
            out.append(frame[k])
    return out


def spy_on_pandas(monkeypatch):
    """Every text with a lone surrogate that reaches one of pandas' steps that
    hash or order cells (pd.factorize and unique read freed memory on such a
    text), in a list that the caller checks. Each step records the cells it
    keys on, not the rest of its table."""
    seen = []

    def wrap(owner, name, keys):
        orig = getattr(owner, name)

        def spy(*a, **k):
            seen.extend(surrogates_in(keys(*a, **k)))
            return orig(*a, **k)
        monkeypatch.setattr(owner, name, spy)

    def first(x, *a, **k):
        return x
    for name in ("factorize", "unique", "value_counts"):
        wrap(pd, name, first)
    for name in ("unique", "duplicated", "drop_duplicates", "value_counts", "sort_values",
                 "factorize", "rank", "argsort"):
        wrap(pd.Series, name, first)
    wrap(pd.Series, "isin", lambda s, values, *a, **k: [s, values])
    wrap(pd.Series, "groupby", lambda s, by=None, *a, **k: [s, by])
    wrap(pd.DataFrame, "groupby", lambda f, by=None, *a, **k: frame_keys(f, by))
    wrap(pd.DataFrame, "sort_values", lambda f, by, *a, **k: frame_keys(f, by))
    for name in ("duplicated", "drop_duplicates"):
        wrap(pd.DataFrame, name, lambda f, subset=None, *a, **k: frame_keys(f, subset))

    def merge_keys(left, right, how="inner", on=None, left_on=None, right_on=None, **k):
        if on is None and left_on is None and right_on is None:
            on = [c for c in left.columns if c in right.columns]
        return [frame_keys(left, on if left_on is None else left_on),
                frame_keys(right, on if right_on is None else right_on)]
    wrap(pd, "merge", merge_keys)
    wrap(pd.DataFrame, "merge", merge_keys)
    return seen


# A text that UTF-8 cannot encode, at row 1 of each text column that the
# functions hand to pandas' factorization (whose text hash table reads freed
# memory on a lone surrogate) or another step that hashes or orders cells:
# (function, table, column, error).
SURROGATE_CELLS = [
    ("combine_mta_mmm", "mta_path_attribution", "channel", UnicodeEncodeError),
    ("budget_allocation", "tab_attribution", "channel", UnicodeEncodeError),
    ("budget_allocation", "tab_costs", "channel", UnicodeEncodeError),
    ("budget_allocation", "tab_index", "channel", UnicodeEncodeError),
    ("markov_budget_allocation", "attribution", "channel", UnicodeEncodeError),
    ("markov_budget_allocation", "parameters", "channel", UnicodeEncodeError),
    ("new_paths_attribution", "Dparams", "channel", UnicodeEncodeError),
    ("compare_models", "df_paths", "channel", UnicodeEncodeError),
    ("compare_models", "df_paths", "timestamp", UnicodeEncodeError),
    ("compare_models", "df_ctr", "timestamp", UnicodeEncodeError),
    # texts as ids: refused as ids (row 0), after the events' order was taken
    ("uam", "df_paths", "id_path", TypeError),
]
SURROGATE_CALLS = {
    **OTHER_CALLS,
    "markov_budget_allocation": (lambda: markov_result(),
                                 lambda t: T.markov_budget_allocation(t, 100.0)),
    "compare_models": (lambda: {"df_paths": EV, "df_ctr": pd.DataFrame(
        {"timestamp": ["2024-01-01", "2024-01-02", "2024-01-03"], "a": 0.1, "b": 0.2})},
        OTHER_CALLS["compare_models"][1]),
}


# Texts of two-byte and of four-byte characters, as the interpreter stores
# them, each with a lone surrogate.
@pytest.mark.parametrize("bad", ["b\udc80", "b\U0001F600\udc80"], ids=["2-byte", "4-byte"])
@pytest.mark.parametrize("function, table, column, exc", SURROGATE_CELLS,
                         ids=["%s-%s-%s" % c[:3] for c in SURROGATE_CELLS])
def test_text_utf8_cannot_encode_is_refused_before_pandas_hashes_it(monkeypatch, function,
                                                                    table, column, exc, bad):
    seen = spy_on_pandas(monkeypatch)
    tables, call = SURROGATE_CALLS[function]
    t = tables()
    cells = [x if isinstance(x, str) else "t%s" % x for x in t[table][column]]
    assert len(cells) >= 3

    def with_cells(*over):
        return dict(t, **{table: t[table].assign(**{column: pd.Series(
            cells[:1] + list(over) + cells[1 + len(over):], dtype=object,
            index=t[table].index)})})
    with pytest.raises(exc) as e:
        call(with_cells(bad))
    shown = "res_markov[%r]" % table if function == "markov_budget_allocation" else table
    if exc is UnicodeEncodeError:
        assert (e.value.object, e.value.start) == (bad, len(bad) - 1)
        assert str(e.value).endswith("%s column '%s' must hold texts UTF-8 can encode: row 1 "
                                     "holds %r" % (shown, column, bad))
    else:
        assert str(e.value) == "id_path must hold whole numbers: row 0 holds 't1'"
    assert seen == []
    # A cell that is no text, anywhere in the column, is refused first, as
    # when a text is refused for its encoding after pandas' factorization.
    if exc is UnicodeEncodeError:
        with pytest.raises(TypeError, match=r"^%s column '%s' must hold texts: row 2 holds 7$"
                                            % (re.escape(shown), column)):
            call(with_cells(bad, 7))
        assert seen == []


@pytest.mark.parametrize("table", ["mmm_attribution", "prior_weights_mta"])
def test_combine_channel_that_utf8_cannot_encode_is_refused_before_pandas_looks_it_up(
        monkeypatch, table):
    # The MMM and weight channels are looked up among the path channels: a
    # text UTF-8 cannot encode is refused first, with its row; a cell that is
    # no text matches no channel and is let be, as a row of a channel that
    # no path row carries.
    seen = spy_on_pandas(monkeypatch)
    t = combine_tables()
    value = {"mmm_attribution": "attribution", "prior_weights_mta": "mta_weight"}[table]
    rows = pd.DataFrame({"channel": ["a", "b\udc80", "c"], value: [0.3, 0.4, 0.5]})
    with pytest.raises(UnicodeEncodeError) as e:
        T.combine_mta_mmm(**dict(t, **{table: rows}), verbose=0)
    assert (e.value.object, e.value.start) == ("b\udc80", 1)
    assert str(e.value).endswith("%s column 'channel' must hold texts UTF-8 can encode: row 1 "
                                 "holds 'b\\udc80'" % table)
    assert seen == []
    no_text = rows.assign(channel=pd.Series(["a", 7, "c"], dtype=object))
    pd.testing.assert_frame_equal(T.combine_mta_mmm(**dict(t, **{table: no_text}), verbose=0),
                                  T.combine_mta_mmm(**dict(t, **{table: rows.drop(index=1)}),
                                                    verbose=0))


SAME_WINDOWS = "df_aggr and df_ctr must have the same timestamp_from and timestamp_to"


@pytest.mark.parametrize("table, x, exc, message", [
    ("df_aggr", "2024-01-01\udc80", UnicodeEncodeError, "df_aggr column 'timestamp_from' must "
     "hold texts UTF-8 can encode: row 1 holds '2024-01-01\\udc80'"),
    ("df_ctr", "2024-01-01\udc80", UnicodeEncodeError, "df_ctr column 'timestamp_from' must "
     "hold texts UTF-8 can encode: row 1 holds '2024-01-01\\udc80'"),
    ("df_aggr", 7, TypeError, "df_aggr column 'timestamp_from' must hold texts: row 1 holds 7"),
    # the windows of df_aggr are texts, which these cannot be
    ("df_ctr", 7, NameError, SAME_WINDOWS),
], ids=["surrogate-df_aggr", "surrogate-df_ctr", "number-df_aggr", "number-df_ctr"])
def test_uam_window_starts_are_checked_before_they_are_sorted(monkeypatch, table, x, exc,
                                                              message):
    # pandas could not order a number among texts, and must not be handed a
    # text UTF-8 cannot encode: the cell is refused with the caller's row.
    seen = spy_on_pandas(monkeypatch)
    with pytest.raises(exc) as e:
        T.uam(**edit(uam_tables(), table, "timestamp_from", 1, x), nsim_start=1000, nfold=2,
              verbose=0)
    assert str(e.value).endswith(message) if exc is UnicodeEncodeError else \
        str(e.value) == message
    assert seen == []


@pytest.mark.parametrize("cells", [pd.array([1.0, None, 3.0], dtype="Float64"),
                                   pd.Series([1.0, pd.NA, 3.0], dtype=object),
                                   pd.Series([1.0, None, 3.0], dtype=object)],
                         ids=["Float64", "object NA", "object None"])
def test_combine_missing_mmm_and_weight_cells_of_any_kind_are_missing(cells):
    # A missing MMM attribution or MTA weight is a channel without one, as NaN
    # is: the MMM value comes from the MTA shares, the weight is 0.5.
    weights = pd.DataFrame({"channel": ["a", "b", "c"], "mta_weight": [0.2, 0.3, 0.9]})
    nan = [1.0, np.nan, 3.0]
    mmm = MMM.assign(attribution=[1.0, 2.0, 3.0])
    expected = T.combine_mta_mmm(MTA, mmm.assign(attribution=nan), weights, verbose=0)
    got = T.combine_mta_mmm(MTA, mmm.assign(attribution=cells), weights, verbose=0)
    pd.testing.assert_frame_equal(got, expected)
    expected = T.combine_mta_mmm(MTA, mmm, weights.assign(mta_weight=nan), verbose=0)
    got = T.combine_mta_mmm(MTA, mmm, weights.assign(mta_weight=cells), verbose=0)
    pd.testing.assert_frame_equal(got, expected)
    # and differs from the complete tables
    assert not got["attribution"].equals(T.combine_mta_mmm(MTA, mmm, weights,
                                                           verbose=0)["attribution"])


def test_combine_object_ids_are_the_numbers_they_hold():
    ints = MTA.assign(path_id=[5, 2, 2, 5])
    mixed = ints.assign(path_id=pd.Series([5, 2.0, np.int64(2), np.uint64(5)], dtype=object))
    big = ints.assign(path_id=pd.Series([2**64 - 1, 2, 2, 2**64 - 1], dtype=object))
    expected = T.combine_mta_mmm(ints, MMM, verbose=0)
    pd.testing.assert_frame_equal(T.combine_mta_mmm(mixed, MMM, verbose=0), expected)
    got = T.combine_mta_mmm(big, MMM, verbose=0)
    assert got["path_id"].tolist() == [2.0, 2.0, 2.0**64, 2.0**64]
    pd.testing.assert_frame_equal(got.drop(columns="path_id"), expected.drop(columns="path_id"))
    # Two paths each, as 5 and 2 are, where numpy finds np.uint64(2**53 + 1)
    # equal to 2**53 and a double rounds np.longdouble(2**63) + 1 to 2**63.
    # The path ids come back as doubles, so only the other columns tell.
    for large, small in [(np.uint64(2**53 + 1), 2**53), (np.longdouble(2**63) + 1, 2**63),
                         (np.longdouble(2**64 - 1), np.longdouble(2**64 - 2)),
                         (2**64 - 1, np.longdouble(2**64 - 2))]:
        for ids in (pd.Series([large, small, small, large], dtype=object),
                    np.array([large, small, small, large], dtype=np.longdouble),
                    np.array([int(large), int(small), int(small), int(large)], dtype=np.uint64)):
            got = T.combine_mta_mmm(ints.assign(path_id=ids), MMM, verbose=0)
            pd.testing.assert_frame_equal(got.drop(columns="path_id"),
                                          expected.drop(columns="path_id"))


def test_next_best_action_rule_numbers_name_their_row():
    params = {"channels": pd.DataFrame({"id": [0, 1], "channel": ["a", "b"]}),
              "conversion_rates": pd.DataFrame({"path_from": ["a", "b"], "channel_to": [1, "0"],
                                                "conversion_rate": [0.5, 0.25]})}
    with pytest.raises(TypeError, match=r"^Params\['conversion_rates'\] column 'channel_to' must "
                                        r"hold numbers: row 1 holds '0'$"):
        T.next_best_action("a", params)


# ---- odd column types --------------------------------------------------------------

ODD_KINDS = {
    "text numbers": lambda n: pd.Series(["1"] + [2] * (n - 1), dtype=object),
    "datetimes": lambda n: pd.Series(pd.date_range("2024-01-01", periods=n)),
    "timedeltas": lambda n: pd.Series(pd.to_timedelta(np.arange(n), unit="D")),
    "complex": lambda n: pd.Series(np.arange(n) + 1j),
    "Int64 with NA": lambda n: pd.Series([1] + [None] * (n - 1), dtype="Int64"),
    "categories": lambda n: pd.Series(["1"] * n, dtype="category"),
    "booleans": lambda n: pd.Series([True] * n),
    "all NaN": lambda n: pd.Series([np.nan] * n),
    "bytes": lambda n: pd.Series([b"1"] * n, dtype=object),
}

# function: (its tables, the call, the columns to replace as (table, column))
TABLE_FUNCTIONS = {
    **{f: (lambda: {"Data": JTV}, lambda t, c=c: c(t["Data"]),
           [("Data", "path"), ("Data", "conv"), ("Data", "null"), ("Data", "v")])
       for f, c in {**JOURNEY_FUNCTIONS, **VALUE_FUNCTIONS}.items()},
    "describe_complexity": (lambda: {"Data": JT}, lambda t: T.describe_complexity(t["Data"],
                                                                                 "path"),
                            [("Data", "path")]),
    "next_best_action": (lambda: {"conversion_rates": pd.DataFrame(
        {"path_from": ["a", "b"], "channel_to": [1, 0], "conversion_rate": [0.5, 0.25]}),
        "channels": pd.DataFrame({"id": [0, 1], "channel": ["a", "b"]})},
        lambda t: T.next_best_action("a", t),
        [("conversion_rates", "path_from"), ("conversion_rates", "channel_to"),
         ("conversion_rates", "conversion_rate"), ("channels", "channel")]),
    "uam": (uam_tables, OTHER_CALLS["uam"][1],
            [("df_aggr", c) for c in ("timestamp_from", "timestamp_to", "conversions", "A")] +
            [("df_ctr", "A")] + [("df_paths", c) for c in ("id_path", "timestamp", "channel")]),
    "compare_models events": (lambda: {"df_paths": EV, "df_ctr": CTR},
                              OTHER_CALLS["compare_models"][1],
                              [("df_paths", c) for c in ("id_path", "timestamp", "channel")] +
                              [("df_ctr", c) for c in ("timestamp", "a")]),
    "combine_mta_mmm": (combine_tables, OTHER_CALLS["combine_mta_mmm"][1],
                        [("mta_path_attribution", c) for c in ("path_id", "channel",
                                                               "attribution")] +
                        [("mmm_attribution", c) for c in ("channel", "attribution")] +
                        [("prior_weights_mta", "mta_weight")]),
    "budget_allocation": (OTHER_CALLS["budget_allocation"][0],
                          OTHER_CALLS["budget_allocation"][1],
                          [("tab_attribution", c) for c in ("channel", "total_conversions",
                                                            "total_conversion_value")] +
                          [("tab_costs", "value"), ("tab_index", "value")]),
    "markov_budget_allocation": (lambda: {"attribution": ATTR,
                                          "parameters": INDEX.rename(
                                              columns={"value": "parameter"})},
                                 lambda t: T.markov_budget_allocation(t, 100.0),
                                 [("attribution", "total_conversions"),
                                  ("parameters", "parameter")]),
    "hta_model": (OTHER_CALLS["hta_model"][0], OTHER_CALLS["hta_model"][1],
                  [("Data", "conv"), ("Data", "a")]),
    "uidx": (OTHER_CALLS["uidx"][0], OTHER_CALLS["uidx"][1], [("Dparams", "parameter")]),
}
ODD_CASES = [(f, tab, col) for f, (_, _, cols) in TABLE_FUNCTIONS.items() for tab, col in cols]


@pytest.mark.parametrize("kind", list(ODD_KINDS))
@pytest.mark.parametrize("function, table, column", ODD_CASES,
                         ids=["%s-%s-%s" % c for c in ODD_CASES])
def test_odd_column_types_reach_the_caller(monkeypatch, capfd, function, table, column, kind):
    # Whatever the call makes of the column, an error on the way is the
    # caller's, never printed and dropped.
    tables, call, _ = TABLE_FUNCTIONS[function]
    t = dict(tables())
    t[table] = t[table].assign(**{column: ODD_KINDS[kind](len(t[table])).to_numpy()})
    dropped = []
    monkeypatch.setattr(sys, "unraisablehook", dropped.append)
    try:
        call(t)
    except (TypeError, ValueError, OverflowError, AttributeError, NameError, KeyError):
        pass
    assert dropped == [] and "Exception ignored" not in capfd.readouterr().err


# The journey functions, and hta_model on four periods whose conversions are
# those of the journeys and of the first journey again.
CONV_CALLS = {**JOURNEY_FUNCTIONS,
              "hta_model": lambda d: T.hta_model(
                  hta_table(pd.concat([d["conv"], d["conv"][:1]], ignore_index=True)),
                  "week", "conv", ["a", "b"], nsim=2, verbose=0)}
conv_calls = pytest.mark.parametrize("call", CONV_CALLS.values(), ids=CONV_CALLS.keys())


@pytest.mark.parametrize("cells, exc, shown", [
    (pd.Series(["1", 0, 2], dtype=object), TypeError, "0 holds '1'"),
    (pd.date_range("2024-01-01", periods=3), TypeError, r"0 holds Timestamp\('2024-01-01 00:00:00'"),
    (pd.Categorical(["1", "0", "2"]), TypeError, "0 holds '1'"),
    (pd.Categorical([1, None, 2]), ValueError, "1 holds nan$")],
    ids=["text", "dates", "text categories", "missing category"])
@conv_calls
def test_conversions_that_cannot_be_compared_are_named(call, cells, exc, shown):
    with pytest.raises(exc, match=r"^Data column 'conv' must hold counts: row " + shown):
        call(JT.assign(conv=cells))


def outcome(call, *args):
    try:
        return call(*args)
    except (ValueError, NameError) as e:
        return (type(e), str(e))


def same(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b)
        return True
    return a == b or a != a and b != b


@conv_calls
@pytest.mark.parametrize("cells, categories", [
    ([1, 0, 2], None),
    ([2, 2, 2], None),  # codes 0
    ([5, 0, 0], [5, 0, 1]),  # by the order of the categories nothing is >= 1
    ([0.5, 0, 0], [1, 0.5, 0])],  # by that order 0.5 is >= 1
    ids=["codes are values", "codes 0", "5 first", "0.5 above 1"])
def test_categorical_counts_are_the_counts_they_hold(call, cells, categories):
    # A categorical column, ordered or not, holds the counts of its values:
    # not its codes, nor the order of its categories.
    conv = pd.Categorical(cells, categories=categories, ordered=categories is not None)
    assert same(outcome(call, JT.assign(conv=conv)), outcome(call, JT.assign(conv=cells)))


@pytest.mark.parametrize("ordered", [False, True])
def test_hta_fractional_categorical_conversions_vanish_as_the_numbers_do(ordered):
    # Codes 3, 1, 0, 2 would convert; the values are below 1.
    cells = [0.5, 0.2, 0.0, 0.3]
    conv = pd.Categorical(cells, categories=[0.5, 0.3, 0.2, 0.0] if ordered else None,
                          ordered=ordered)
    for c in (cells, conv):
        with pytest.raises(NameError, match=r"^Data must have at least one converting path\.$"):
            T.hta_model(hta_table(c), "week", "conv", ["a", "b"], verbose=0)


def plain_columns(x):
    """A result with its categorical columns (copied from an input table) as
    the values they hold."""
    if isinstance(x, dict):
        return {k: plain_columns(v) for k, v in x.items()}
    if isinstance(x, pd.DataFrame):
        return x.assign(**{c: np.asarray(x[c]) for c in x.columns
                           if isinstance(x[c].dtype, pd.CategoricalDtype)})
    return x


@pytest.mark.parametrize("function", [f for f in TABLE_FUNCTIONS if f != "describe_complexity"])
def test_ordered_categorical_number_columns_hold_their_values(function):
    # Every number column of the function's tables as an ordered categorical
    # whose categories run from the largest value down: the result of the
    # plain numbers.
    tables, call, columns = TABLE_FUNCTIONS[function]
    t = dict(tables())
    changed = []
    for table, column in columns:
        v = t[table][column]
        if v.dtype.kind in "iuf" and v.notna().all():
            t[table] = t[table].assign(**{column: pd.Categorical(
                v, categories=sorted(set(v), reverse=True), ordered=True)})
            changed.append(column)
    assert changed
    assert same(plain_columns(outcome(call, t)), outcome(call, tables()))
