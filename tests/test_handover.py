"""The hand-over between pandas and the core: what the validating functions
build from the native results straight into arrays must equal what the typed
functions return as lists, and the conversions keep the errors of the
element-wise ones."""
import contextlib
import gc
import io
import os
import textwrap

import numpy as np
import pandas as pd
import pytest

from chains import measures

with contextlib.redirect_stdout(io.StringIO()):
    import Tessivar

T = Tessivar.__dict__

DF = pd.DataFrame({
    "path": ["café>naïve>café", "b", "a>b>c", "  b >a", "a", "ü>ü", "c>a"],
    "conv": [2, 0, 1, 3, 1, 2, 1],
    "value": [10.5, 0.0, 3.25, 7.0, 1.0, 4.0, 2.0],
    "nulls": [1, 4, 2, 0, 3, 1, 2],
})


def hand_frame(texts, numbers, with_path, with_value):
    """The path table built here from the typed function's lists."""
    cols = {"path_id": np.array(numbers[1], dtype=np.float64).astype(np.int64)}
    if with_path:
        cols["path"] = [b.decode() for b in texts[1]]
    cols["channel"] = [b.decode() for b in texts[2]]
    cols["channel_position"] = np.array(numbers[2], dtype=np.float64).astype(np.int64)
    cols["total_conversions"] = np.array(numbers[3], dtype=np.float64)
    if with_value:
        cols["total_conversion_value"] = np.array(numbers[4], dtype=np.float64)
    return pd.DataFrame(cols)


def typed_lists(texts, numbers):
    assert all(type(t) is list and all(type(x) is bytes for x in t) for t in texts)
    assert all(type(v) is list and all(type(x) is float for x in v) for v in numbers)


@pytest.mark.parametrize("write_paths", [0, 1])
def test_new_paths_table_equals_the_typed_lists(write_paths):
    res = Tessivar.shapley(DF, "path", "conv", var_value="value", var_null="nulls",
                           type_worth="cr", verbose=0)
    params = res["parameters"]
    got = Tessivar.new_paths_attribution(DF, "path", "conv", params, var_value="value",
                                         flg_write_nulls=1, flg_write_paths=write_paths)
    texts, numbers = T["__new_paths_attribution_py"](
        0, b"", b"path", b"conv", b"value", [p.encode() for p in DF["path"]],
        DF["conv"].tolist(), DF["value"].tolist(),
        [c.encode() for c in params["channel"]], params["parameter"].tolist(),
        b",", b">", 1, write_paths, b"", 0, 1)
    typed_lists(texts, numbers)
    pd.testing.assert_frame_equal(got["attribution"],
                                  hand_frame(texts, numbers, write_paths, True))


@pytest.mark.parametrize("call, typed", [
    (lambda: Tessivar.shapley(DF, "path", "conv", var_value="value", var_null="nulls",
                              type_worth="odds", flg_write_nulls=1, verbose=0),
     lambda y: T["__shapley_py"](0, b"", b"path", b"conv", b"value", b"nulls", y,
                                 DF["conv"].tolist(), DF["value"].tolist(),
                                 DF["nulls"].tolist(), b",", b">", 1, 2, 1, 0, b"", 0, 1, 1)),
    (lambda: Tessivar.logistic_regression(DF, "path", "conv", "nulls", var_value="value",
                                          flg_write_nulls=1, verbose=0),
     lambda y: T["__logistic_regression_py"](y, DF["conv"].tolist(), DF["value"].tolist(),
                                             DF["nulls"].tolist(), b",", b">", 1, 0, b"", 0)),
])
def test_model_tables_equal_the_typed_lists(call, typed):
    got = call()
    texts, numbers = typed([p.encode() for p in DF["path"]])
    typed_lists(texts, numbers)
    pd.testing.assert_frame_equal(got["attribution"], hand_frame(texts, numbers, False, True))
    assert got["parameters"]["channel"].tolist() == [b.decode() for b in texts[0]] + ["*mean*"]
    np.testing.assert_array_equal(got["parameters"]["parameter"].to_numpy(), numbers[0])


def test_heuristic_table_equals_the_typed_lists():
    got = Tessivar.heuristic_models(DF, "path", "conv", "value", verbose=0,
                                    flg_write_nulls=1, flg_write_paths=1)
    texts, numbers = T["__heuristic_models_py"](
        0, b"", b"path", b"conv", b"value", b",", [p.encode() for p in DF["path"]],
        DF["conv"].tolist(), DF["value"].tolist(), b">", 0, b"", 1, 1, 1)
    typed_lists(texts, numbers)
    assert got["path"].tolist() == [b.decode() for b in texts[0]]
    assert got["channel"].tolist() == [b.decode() for b in texts[1]]
    assert got["path_id"].dtype == np.int64 and got["channel_position"].dtype == np.int64
    np.testing.assert_array_equal(got["path_id"], numbers[0])
    np.testing.assert_array_equal(got["channel_position"], numbers[1])
    for k, name in enumerate(["first_touch_conversions", "first_touch_value",
                              "last_touch_conversions", "last_touch_value",
                              "linear_touch_conversions", "linear_touch_value"]):
        np.testing.assert_array_equal(got[name].to_numpy(), numbers[2 + k])


def test_result_columns_own_their_memory():
    got = Tessivar.heuristic_models(DF, "path", "conv", "value", verbose=0)
    first = got["first_touch_conversions"].to_numpy()
    ids = got["path_id"].to_numpy()
    want_first, want_ids = first.copy(), ids.copy()
    del got
    gc.collect()
    Tessivar.heuristic_models(DF, "path", "conv", "value", verbose=0)  # reuses freed memory
    np.testing.assert_array_equal(first, want_first)
    np.testing.assert_array_equal(ids, want_ids)
    first[0] = 99.0  # writable like any column
    assert first[0] == 99.0


@pytest.mark.parametrize("conv, exc", [
    ([1.0, 2.7, 0.2], None),
    ([1.0, np.nan, 0.0], ValueError),
    ([1.0, np.inf, 0.0], OverflowError),
    ([1.0, -1.5, 0.0], OverflowError),
    ([1.0, 2.0 ** 64, 0.0], OverflowError),
])
def test_float_counts_convert_like_their_elements(conv, exc):
    # A float64 array takes the direct path, a list the element-wise one:
    # the same counts, or the same error, either way.
    args = lambda vc: T["__heuristic_models_py"](
        0, b"", b"p", b"c", b"", b",", [b"a", b"a>b", b"b"], vc, [], b">", 0, b"", 1, 0, 0)
    if exc is None:
        a, b = args(np.array(conv)), args(conv)
        assert a == b
        # first touch: "a" 1, "a>b" 2.7 counts 2, "b" 0.2 counts 0 (a null row)
        assert b[1][2] == [1.0, 2.0, 0.0, 0.0]
    else:
        with pytest.raises(exc):
            args(np.array(conv))
        with pytest.raises(exc):
            args(conv)


def test_int64_values_convert_element_by_element():
    # An int64 value column is read directly, like a float64 one: each row
    # keeps its own value.
    df = pd.DataFrame({"path": ["a", "b>c", "d"], "conv": [1, 1, 1],
                       "value": np.array([10, 20, 30], dtype=np.int64)})
    got = Tessivar.heuristic_models(df, "path", "conv", "value", verbose=0)
    assert got["first_touch_value"].tolist() == [10.0, 20.0, 0.0, 30.0]
    assert got["linear_touch_value"].tolist() == [10.0, 10.0, 10.0, 30.0]
    for rule in ("first", "last", "linear"):
        assert got[rule + "_touch_value"].sum() == 60.0


def test_names_that_share_a_slot_of_the_text_cache():
    # "zQ" and "z" fall into one slot of the cache in front of the decoding
    # (2 * 31 + 'z' + 7 * 'Q' and 31 + 'z' + 7 * 'z' are both 239 mod 256),
    # and "z" is a prefix of "zQ": only the length tells them apart.
    df = pd.DataFrame({"path": ["zQ>z", "z"], "conv": [1, 1]})
    got = Tessivar.heuristic_models(df, "path", "conv", verbose=0)
    assert got["channel"].tolist() == ["zQ", "z", "z"]


def test_typed_functions_keep_refusing_texts_for_bytes():
    with pytest.raises(TypeError):
        T["__heuristic_models_py"](0, b"", b"p", b"c", b"", b",", ["a"], [1], [], b">", 0, b"",
                                   0, 0, 0)


@measures
def test_a_result_is_moved_and_the_inputs_freed_before_the_tables_are_built():
    # heuristic_models on a million journeys (about 4 million rows, every
    # journey written): a copied result, or inputs kept while the tables are
    # built, would add the result again, resp. the journeys' texts, to the
    # peak. The peak growth of the call stays below 1.6 times the native
    # result (8 bytes a number cell, 32 a text cell); measured as the memory
    # benchmark does, in a fresh interpreter.
    from chains import run_code
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out, err = run_code(textwrap.dedent("""
        import sys
        sys.path[:0] = [%r, %r]
        from bench_boundary import load_module
        from bench_memory import measure
        from generate import make_journeys
        T = load_module()
        df = make_journeys(1000000)
        growth, result, table, seconds = measure(T, "heuristic_models", df)
        print(growth / result, len(table))
    """) % (root, os.path.join(root, "bench")), timeout=120)
    ratio, rows = out.split()
    assert int(rows) > 3000000, out + err
    assert float(ratio) < 1.6, out + err


@measures
@pytest.mark.parametrize("call", ["heuristic_models", "new_paths_attribution"])
def test_the_native_inputs_are_freed_before_the_tables_are_built(call):
    # Long journeys of which few convert: the native copy of the paths is
    # far larger than the result. The bytes malloc has in use when the
    # first result column becomes an array (the tables are being built) are
    # counted against those before the call; with the inputs kept they would
    # hold every path once more.
    from chains import IN_USE, run_code
    out, err = run_code(IN_USE + textwrap.dedent("""
        import contextlib, io, sys
        sys.path.insert(0, %r)
        with contextlib.redirect_stdout(io.StringIO()):
            import Tessivar
        import numpy as np
        import pandas as pd

        n = 200000
        paths = [">".join("channel_%%03d_%%d" %% ((i + k) %% 50, k) for k in range(8))
                 for i in range(n)]
        df = pd.DataFrame({"path": paths, "conv": [1 if i %% 1000 == 0 else 0 for i in range(n)]})
        params = pd.DataFrame({"channel": ["channel_000_0", "*mean*"], "parameter": [1.0, 1.0]})
        path_bytes = sum(len(p) for p in paths)
        seen = []
        asarray = np.asarray
        def spy(a, *args, **kw):
            if not seen and type(a).__name__ == "_NumberColumn":
                seen.append(in_use())
            return asarray(a, *args, **kw)
        np.asarray = spy
        before = in_use()
        if %r == "heuristic_models":
            t = Tessivar.heuristic_models(df, "path", "conv", verbose=0)
        else:
            t = Tessivar.new_paths_attribution(df, "path", "conv", params,
                                               flg_write_nulls=0)["attribution"]
        np.asarray = asarray
        print(len(t), path_bytes, seen[0] - before)
    """) % (os.path.dirname(os.path.dirname(os.path.abspath(__file__))), call), timeout=120)
    rows, path_bytes, growth = map(int, out.split())
    assert rows == 200 * 8, out + err
    assert growth < path_bytes / 4, out + err
