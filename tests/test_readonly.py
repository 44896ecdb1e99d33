"""Every input table of every function: tables whose column arrays are
read-only (a frozen array, or what copy-on-write hands out in later pandas)
give the result of the same tables made writeable, and a text that UTF-8
cannot encode in any text column reaches no step of pandas that hashes or
orders cells."""
import numpy as np
import pandas as pd
import pytest

import Tessivar as T
import test_compare as C
import test_layer_inputs as L


def frozen(table):
    """A copy of the table whose column arrays are all read-only, so every
    array a column hands out (to_numpy, values, views of them) is too."""
    t = table.copy()
    for blk in t._mgr.blocks:
        v = blk.values
        getattr(v, "_ndarray", v).flags.writeable = False
    for c in t.columns:
        assert not t[c].to_numpy().flags.writeable, c
    return t


def freeze(x):
    if isinstance(x, pd.DataFrame):
        return frozen(x)
    if isinstance(x, dict):
        return {k: freeze(v) for k, v in x.items()}
    return x


def as_objects(x):
    if isinstance(x, pd.DataFrame):
        return x.astype(object)
    if isinstance(x, dict):
        return {k: as_objects(v) for k, v in x.items()}
    return x


def assert_same(a, b):
    assert type(a) is type(b)
    if isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b)
    elif isinstance(a, dict):
        assert list(a) == list(b)
        for k in a:
            assert_same(a[k], b[k])
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert_same(x, y)
    else:
        np.testing.assert_equal(a, b)


JOURNEYS = L.JTV.assign(path=["a>b", "b>c>a", "a>c"], conv=[1, 0, 2])
BIG_JOURNEYS = C.journeys(400, 4, 3)
EVENTS, EVENT_CTR = C.events(400, 20, 2)
DPARAMS = L.DPARAMS
NBA_RULES = {"conversion_rates": pd.DataFrame({"path_from": ["a", "b"], "channel_to": [1, 0],
                                               "conversion_rate": [0.5, 0.25]}),
             "channels": pd.DataFrame({"id": [0, 1], "channel": ["a", "b"]})}
MTA = L.MTA.assign(path=["b>c", "a>b", "a>b", "b>c"])
HTA = L.hta_table([1, 2, 0, 3]).assign(value=[10.0, 25.0, 0.0, 31.0])


def one_channel_uam():
    t = L.uam_tables()
    return {"df_aggr": t["df_aggr"].drop(columns="B"), "df_ctr": t["df_ctr"].drop(columns="B"),
            "df_paths": t["df_paths"].assign(channel=["A", "((CONV))", "A"])}


# function: (its tables as the keyword arguments they are given as, the call);
# every table the function reads is among the tables, every column of them
# is frozen.
CALLS = {
    "heuristic_models": (lambda: {"Data": JOURNEYS},
                         lambda t: T.heuristic_models(t["Data"], "path", "conv", var_value="v",
                                                      verbose=0)),
    "markov_model": (lambda: {"Data": JOURNEYS},
                     lambda t: T.markov_model(t["Data"], "path", "conv", var_value="v",
                                              var_null="null", nsim_start=1000, verbose=0)),
    "new_paths_attribution": (lambda: {"Data": JOURNEYS, "Dparams": DPARAMS},
                              lambda t: T.new_paths_attribution(t["Data"], "path", "conv",
                                                                t["Dparams"], var_value="v")),
    "shapley": (lambda: {"Data": JOURNEYS},
                lambda t: T.shapley(t["Data"], "path", "conv", var_value="v", var_null="null",
                                    verbose=0)),
    "logistic_regression": (lambda: {"Data": JOURNEYS},
                            lambda t: T.logistic_regression(t["Data"], "path", "conv", "null",
                                                            var_value="v", verbose=0)),
    "choose_order": (lambda: {"Data": JOURNEYS},
                     lambda t: T.choose_order(t["Data"], "path", "conv", "null", max_order=2,
                                              plot=0, verbose=0)),
    "next_best_action_train": (lambda: {"Data": JOURNEYS},
                               lambda t: T.next_best_action_train(t["Data"], "path", "conv",
                                                                  "null", max_order=2,
                                                                  nsim_start=1000, verbose=0,
                                                                  seed=1)),
    "next_best_action": (lambda: NBA_RULES, lambda t: T.next_best_action("a>b", t)),
    "describe_complexity": (lambda: {"Data": JOURNEYS},
                            lambda t: T.describe_complexity(t["Data"], "path", order=2)),
    "compare_models journeys": (lambda: {"Data": BIG_JOURNEYS},
                                lambda t: T.compare_models(t["Data"], "path", "conv", "nulls",
                                                           niter=1, max_markov_order=1,
                                                           perc_sample=0.3, seed=1, verbose=0)),
    "compare_models events": (lambda: {"df_paths": EVENTS, "df_ctr": EVENT_CTR},
                              lambda t: T.compare_models(t["df_paths"], df_ctr=t["df_ctr"],
                                                         channel_conv_name="conv", niter=1,
                                                         max_markov_order=1, perc_sample=0.3,
                                                         seed=1, verbose=0)),
    "uam": (L.uam_tables, lambda t: T.uam(**t, nsim_start=1000, nfold=2, verbose=0)),
    "uam one channel": (one_channel_uam,
                        lambda t: T.uam(**t, nsim_start=1000, nfold=2, verbose=0)),
    "combine_mta_mmm": (lambda: dict(L.combine_tables(), mta_path_attribution=MTA),
                        lambda t: T.combine_mta_mmm(**t, verbose=0)),
    "budget_allocation": (lambda: {"tab_attribution": L.ATTR, "tab_costs": L.COSTS,
                                   "tab_index": L.INDEX},
                          lambda t: T.budget_allocation(**t, total_budget_new=100.0)),
    "markov_budget_allocation": (lambda: {"res_markov": L.markov_result(),
                                          "tab_costs": L.COSTS},
                                 lambda t: T.markov_budget_allocation(
                                     t["res_markov"], 100.0, tab_costs=t["tab_costs"])),
    "hta_model": (lambda: {"Data": HTA},
                  lambda t: T.hta_model(t["Data"], "week", "conv", ["a", "b"], var_value="value",
                                        nsim=2, verbose=0)),
    "uidx": (lambda: {"Dparams": DPARAMS}, lambda t: T.uidx(t["Dparams"])),
}


@pytest.mark.parametrize("objects", [False, True], ids=["as given", "object columns"])
@pytest.mark.parametrize("function", list(CALLS))
def test_read_only_tables_give_the_writeable_result(capsys, function, objects):
    tables, call = CALLS[function]
    t = as_objects(tables()) if objects else tables()
    expected = call(t)
    assert_same(call(freeze(t)), expected)


@pytest.mark.parametrize("function", list(CALLS))
def test_tables_under_copy_on_write_give_the_same_result(capsys, function):
    # pandas 1.5 still hands out writeable arrays in this mode, later
    # versions read-only ones: the result is the same either way.
    tables, call = CALLS[function]
    expected = call(tables())
    with pd.option_context("mode.copy_on_write", True):
        got = call(tables())
    assert_same(got, expected)


def test_typed_call_reads_read_only_matrices():
    # A C-ordered float matrix is read where it lies, without a copy.
    def call(touches, ctr):
        return getattr(T, "__uam_py")(
            flg_path=0, tab_paths_id_path=[], tab_paths_time_str=[], tab_paths_channel=[],
            vcosts=[], channel_conv_name=b"c", order=1, nsim_start=1000, max_step=0, ncore=1,
            nfold=2, seed=1, conv_par=0.05, rate_step_sim=1.5, verbose=0,
            vchannels_aggr=[b"A", b"B"], vtype_channels_aggr=[1, 1],
            tab_aggr_time_from_str=[b"1", b"2"], tab_aggr_time_to_str=[b"2", b"3"],
            tab_aggr_conversions=[5.0, 9.0], tab_aggr_touches=touches,
            tab_ctr_time_from_str=[b"1", b"2"], tab_ctr_time_to_str=[b"2", b"3"],
            tab_ctr_ctr=ctr)
    touches = np.array([[1.0, 3.0], [2.0, 4.0]])
    ctr = np.array([[0.5, 1.0], [0.25, 1.0]])
    expected = call(touches, ctr)
    touches.flags.writeable = False
    ctr.flags.writeable = False
    assert_same(call(touches, ctr), expected)


def text_columns(tables, where=()):
    """(keys, column) of every column of texts in the tables, nested dicts
    of tables (a model's result, next_best_action's rules) included."""
    for key, t in tables.items():
        if isinstance(t, dict):
            yield from text_columns(t, where + (key,))
        elif isinstance(t, pd.DataFrame):
            for c in t.columns:
                cells = t[c].tolist()
                if len(cells) >= 2 and all(isinstance(x, str) for x in cells):
                    yield where + (key,), c


def with_cell(tables, keys, column, x):
    tables = dict(tables)
    if len(keys) > 1:
        tables[keys[0]] = with_cell(tables[keys[0]], keys[1:], column, x)
        return tables
    t = tables[keys[0]].copy()
    t[column] = t[column].astype(object)
    t.iloc[1, list(t.columns).index(column)] = x
    tables[keys[0]] = t
    return tables


SURROGATE_SWEEP = [(f, keys, c) for f in CALLS for keys, c in text_columns(CALLS[f][0]())]


@pytest.mark.parametrize("function, keys, column", SURROGATE_SWEEP,
                         ids=["%s-%s-%s" % (f, "-".join(k), c) for f, k, c in SURROGATE_SWEEP])
def test_text_utf8_cannot_encode_reaches_no_hashing_of_pandas(capsys, monkeypatch, function,
                                                             keys, column):
    # The call refuses the cell, naming its column and row, before pandas
    # sees the column, or hands it back as it came (a label column); or a
    # check finds that the changed cell no longer matches another table
    # (uam's windows).
    tables, call = CALLS[function]
    bad = "b\udc80"
    seen = L.spy_on_pandas(monkeypatch)
    try:
        call(with_cell(tables(), keys, column, bad))
    except UnicodeEncodeError as e:
        assert e.object == bad
        assert ("column %r must hold texts UTF-8 can encode: row 1 holds 'b\\udc80'"
                % column) in str(e)
    except NameError as e:
        assert function.startswith("uam") and "must have the same" in str(e)
    assert seen == []
