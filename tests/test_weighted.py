"""Weighted path attribution: new_paths_attribution, uidx and the index hiding."""
import math
import os

import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

import Tessivar
from test_heuristic import clean, pieces


def offsets(n):
    """The hiding offsets of positions 0 .. n-1, through the module's own
    restoring step (restoring zeros gives minus the offsets)."""
    zeros = pd.DataFrame({"channel": ["c"] * n, "parameter": [0.0] * n})
    return -Tessivar.uidx(zeros)["parameter"].to_numpy()


def hidden(channels, weights, default):
    plain = np.array(list(weights) + [default], dtype=float)
    return pd.DataFrame({"channel": list(channels) + ["*mean*"],
                         "parameter": plain + offsets(len(plain))})


def reference(paths, convs, values, weights, default, sep=">", write_nulls=1):
    """Credits by hand: mapped channels by name, every unmapped occurrence of
    a journey in one group with the default weight."""
    rows = []
    for i, path in enumerate(paths):
        names = [clean(x) for x in pieces(path, sep)]
        if not names or (convs[i] == 0 and not write_nulls):
            continue
        keys = [n if n in weights else None for n in names]
        firsts = []
        for key in keys:
            if key not in firsts:
                firsts.append(key)
        S = 0.0
        for key in firsts:
            S += weights[key] if key is not None else default
        for j, (name, key) in enumerate(zip(names, keys)):
            if convs[i] == 0:
                rows.append((i, name, j, 0.0, 0.0))
                continue
            w = weights[key] if key is not None else default
            k = keys.count(key)
            rows.append((i, name, j, ((w * float(convs[i])) / S) / k,
                         ((values[i] * w) / S) / k))
    return rows


def test_worked_example_rows_and_totals():
    df = pd.DataFrame({"path": ["a>b>a"], "conv": [3], "value": [6.0]})
    res = Tessivar.new_paths_attribution(df, "path", "conv", hidden("ab", [1, 2], 0.5),
                                         var_value="value")
    att = res["attribution"]
    assert list(att.columns) == ["path_id", "channel", "channel_position", "total_conversions",
                                 "total_conversion_value"]
    assert att.values.tolist() == [[0, "a", 0, 0.5, 1.0], [0, "b", 1, 2.0, 4.0],
                                   [0, "a", 2, 0.5, 1.0]]
    texts, numbers = Tessivar.__new_paths_attribution_py(
        flg_file=0, file=b"", var_path=b"path", var_conv=b"conv", var_value=b"",
        vy=[b"a>b>a"], vc=[3], vv=[6.0], vchannels=[b"a", b"b", b"*mean*"],
        vindex=hidden("ab", [1, 2], 0.5)["parameter"].tolist(), row_sep=b",", cha_sep=b">",
        flg_write_nulls=1, flg_write_paths=0, file_output=b"", verbose=0)
    assert numbers[5] == [1.0, 2.0]  # credit totals per channel
    assert texts[0] == [b"a", b"b", b"*mean*"]
    assert all(type(x) is float for x in numbers[1])


def test_result_file_line_and_paths(tmp_path):
    src = tmp_path / "j.csv"
    src.write_text("path,conv,value\n" + "z,0,0\n" * 7 + "a>b>a,3,6\n")
    out = tmp_path / "out.csv"
    out.write_text("old content\n")
    params = hidden("ab", [1, 2], 0.5)
    res = Tessivar.new_paths_attribution(str(src), "path", "conv", params, var_value="value",
                                         flg_write_nulls=0, file_output=str(out))
    assert res["attribution"] == str(out)
    assert out.read_text().splitlines() == [
        "path_id,channel,channel_position,total_conversions,total_conversion_value",
        "7,a,0,0.500000,1.000000", "7,b,1,2.000000,4.000000", "7,a,2,0.500000,1.000000"]
    Tessivar.new_paths_attribution(str(src), "path", "conv", params, flg_write_paths=1,
                                   flg_write_nulls=1, file_output=str(out), row_sep=",")
    lines = out.read_text().splitlines()
    assert lines[0] == "path_id,path_name,channel,channel_position,total_conversions"
    assert lines[1] == "0,z,z,0,0"
    assert lines[8] == "7,a>b>a,a,0,0.500000"


JOURNEYS = pd.DataFrame({
    "path": ["a>b>a", "x>y>x", "a>x>y>x", "b", "", "a>>b", " a  b >c", "d>d", "b>a>e>a"],
    "conv": [3, 3, 9, 2, 4, 1, 5, 0, 7],
    "value": [6.0, 3.0, 4.5, 1.0, 2.0, 8.0, 2.5, 0.0, 1.25],
})
WEIGHTS = {"a": 1.0, "b": 2.0, "a b": 0.5, "": 4.0}


@pytest.mark.parametrize("default", [2.0, 0.25])
def test_rows_match_reference_from_frame_and_file(tmp_path, default):
    names = list(WEIGHTS)
    params = hidden(names, [WEIGHTS[n] for n in names], default)
    want = reference(JOURNEYS["path"], JOURNEYS["conv"], JOURNEYS["value"], WEIGHTS, default)
    res = Tessivar.new_paths_attribution(JOURNEYS, "path", "conv", params, var_value="value")
    att = res["attribution"]
    assert [tuple(r) for r in att.itertuples(index=False)] == want
    src = tmp_path / "j.csv"
    JOURNEYS.to_csv(src, index=False)
    from_file = Tessivar.new_paths_attribution(str(src), "path", "conv", params,
                                               var_value="value")["attribution"]
    pdt.assert_frame_equal(from_file, att)


def test_mixed_journey_groups_unmapped_channels():
    df = pd.DataFrame({"path": ["a>x>y>x"], "conv": [9]})
    att = Tessivar.new_paths_attribution(df, "path", "conv",
                                         hidden("a", [1.0], 2.0))["attribution"]
    # S = 1 (a) + 2 (all unmapped together); the unmapped share 6 splits over 3
    assert att["total_conversions"].tolist() == [3.0, 2.0, 2.0, 2.0]


def test_equal_weights_give_linear_touch():
    import generate
    df = generate.make_journeys(2000, n_channels=8, seed=5)
    names = sorted({c for p in df["path"] for c in p.split(">")})
    att = Tessivar.new_paths_attribution(df, "path", "total_conversions",
                                         hidden(names, [0.7] * len(names), 0.7),
                                         var_value="total_conversion_value",
                                         flg_write_nulls=0)["attribution"]
    lin = Tessivar.heuristic_models(df, "path", "total_conversions", "total_conversion_value",
                                    verbose=0)
    assert att["path_id"].tolist() == lin["path_id"].tolist()
    np.testing.assert_allclose(att["total_conversions"], lin["linear_touch_conversions"],
                               rtol=1e-12)
    np.testing.assert_allclose(att["total_conversion_value"], lin["linear_touch_value"],
                               rtol=1e-12)


@pytest.mark.parametrize("weights, default, want", [
    ([0.0, 0.0], 1.0, [math.nan, math.nan]),
    ([1.0, -1.0], 1.0, [math.inf, -math.inf]),
    ([], 0.0, [math.nan, math.nan]),
])
def test_degenerate_weight_sums(weights, default, want):
    df = pd.DataFrame({"path": ["a>b"], "conv": [1]})
    att = Tessivar.new_paths_attribution(df, "path", "conv",
                                         hidden("ab"[:len(weights)], weights, default))
    np.testing.assert_array_equal(att["attribution"]["total_conversions"], want)


def test_parameters_table_forms():
    df = pd.DataFrame({"path": ["a>b", "a b"], "conv": [4, 1]})
    # a channel on two rows: the later row's weight counts; both rows come back
    params = hidden(["a", "b", "a"], [1.0, 3.0, 5.0], 1.0)
    res = Tessivar.new_paths_attribution(df, "path", "conv", params)
    assert res["attribution"]["total_conversions"].tolist()[:2] == [2.5, 1.5]
    np.testing.assert_allclose(res["parameters"]["parameter"], [1.0, 3.0, 5.0, 1.0],
                               atol=1e-12)
    assert res["parameters"]["channel"].tolist() == ["a", "b", "a", "*mean*"]
    # names in the table are matched in their cleaned form
    res = Tessivar.new_paths_attribution(df, "path", "conv",
                                         hidden([" a  b ", "a"], [9.0, 1.0], 0.0))
    assert res["attribution"]["total_conversions"].tolist() == [4.0, 0.0, 1.0]
    # a table of one row: everything unmapped, weighted by the default
    res = Tessivar.new_paths_attribution(df, "path", "conv", hidden([], [], 3.0))
    assert res["attribution"]["total_conversions"].tolist() == [2.0, 2.0, 1.0]
    assert len(res["parameters"]) == 1


def test_empty_parameters_table_is_refused():
    df = pd.DataFrame({"path": ["a"], "conv": [1]})
    empty = pd.DataFrame({"channel": pd.Series([], dtype=object),
                          "parameter": pd.Series([], dtype=float)})
    with pytest.raises(ValueError, match="default weight"):
        Tessivar.new_paths_attribution(df, "path", "conv", empty)


def test_result_file_failures(tmp_path):
    df = pd.DataFrame({"path": ["a"], "conv": [1]})
    params = hidden("a", [1.0], 1.0)
    with pytest.raises(OSError, match="nodir"):
        Tessivar.new_paths_attribution(df, "path", "conv", params,
                                       file_output=str(tmp_path / "nodir" / "x.csv"))
    src = tmp_path / "j.csv"
    src.write_text("path,conv\na,1\n")
    with pytest.raises(ValueError, match="journey file"):
        Tessivar.new_paths_attribution(str(src), "path", "conv", params, file_output=str(src))
    assert src.read_text() == "path,conv\na,1\n"


def test_uidx_restores_hidden_tables():
    plain = [0.25, 1.5, -3.0, 1e-6, 123.456]
    params = hidden(["a", "b", "c", "d"], plain[:-1], plain[-1])
    assert (params["parameter"].to_numpy() >= np.array(plain)).all()
    params.index = [10, 11, 12, 13, 14]
    params["extra"] = 1
    got = Tessivar.uidx(params)
    assert list(got.columns) == ["channel", "parameter"]
    assert got.index.tolist() == [10, 11, 12, 13, 14]
    np.testing.assert_allclose(got["parameter"], plain, rtol=0, atol=1e-12)
    assert got["parameter"].dtype == np.float64
    # restoring twice lowers again; restoring keeps NaN
    twice = Tessivar.uidx(got)["parameter"].to_numpy()
    np.testing.assert_allclose(twice, np.array(plain) - offsets(5), atol=1e-12)
    nan = Tessivar.uidx(pd.DataFrame({"channel": ["a"], "parameter": [np.nan]}))
    assert np.isnan(nan["parameter"][0])
    empty = Tessivar.uidx(pd.DataFrame({"channel": [], "parameter": []}))
    assert list(empty.columns) == ["channel", "parameter"] and len(empty) == 0


def test_offsets_depend_on_position_only():
    a, b = offsets(3), offsets(40)
    np.testing.assert_array_equal(a, b[:3])
    assert ((b >= 0) & (b == np.floor(b))).all() and b.max() < 1024
    assert len(set(b)) > 1


def test_new_paths_parameters_equal_uidx():
    params = hidden(["a", "b"], [0.3, 0.6], 0.9)
    df = pd.DataFrame({"path": ["a>b"], "conv": [1]})
    res = Tessivar.new_paths_attribution(df, "path", "conv", params)
    pdt.assert_frame_equal(res["parameters"], Tessivar.uidx(params))


class StrSub(str):
    pass


def bad_cases(tmp_path):
    src = tmp_path / "j.csv"
    src.write_text("path,conv\na,1\n")
    P = hidden("a", [1.0], 1.0)
    return [
        (dict(var_path=StrSub("path")), "var_path must be a string"),
        (dict(var_conv=1), "var_conv must be a string"),
        (dict(var_value=1.0), "var_value must be a string"),
        (dict(Data="/no/such.csv"),
         "Data must be a pd.DataFrame or a string containing a valid file address"),
        (dict(Data=str(src), file_output=str(tmp_path / "missing.csv")),
         "file_output must be a string containing a file address"),
        (dict(Data=pd.DataFrame({"path": ["a"], "conv": [0]})),
         "Data must have at least one converting path."),
        (dict(Data=(1, 2)), "Data must be a DataFrame or a string containing a valid file address"),
        (dict(var_path="x"), "var_path must be a column name of Data"),
        (dict(Data=str(src), var_conv="x"), "var_conv must be a column name of Data"),
        (dict(var_value="x"), "var_value must be a column name of Data"),
        (dict(Dparams={"channel": ["a"]}), "Dparams must be a DataFrame"),
        (dict(row_sep="ab"), "row_sep must have length 1"),
        (dict(cha_sep="ab"), "cha_sep must have length 1"),
        (dict(flg_write_nulls=3), "flg_write_nulls must be False or True"),
        (dict(flg_write_paths=-1), "flg_write_paths must be False or True"),
        (dict(Dparams=P.assign(extra=1)), "Dparams not correct"),
        # order: the separators are checked before the journey table is read
        (dict(var_path="x", row_sep="ab"), "row_sep must have length 1"),
        (dict(Data="/no/such.csv", cha_sep="ab"), "cha_sep must have length 1"),
        (dict(Dparams=None, cha_sep="ab"), "cha_sep must have length 1"),
    ]


@pytest.mark.parametrize("case", range(19))
def test_checks(tmp_path, case):
    kwargs, message = bad_cases(tmp_path)[case]
    args = dict(Data=pd.DataFrame({"path": ["a"], "conv": [1]}), var_path="path",
                var_conv="conv", Dparams=hidden("a", [1.0], 1.0))
    args.update(kwargs)
    with pytest.raises(NameError) as e:
        Tessivar.new_paths_attribution(**args)
    assert e.value.args == (message,)


def test_missing_parameters_column():
    df = pd.DataFrame({"path": ["a"], "conv": [1]})
    with pytest.raises(KeyError):
        Tessivar.new_paths_attribution(df, "path", "conv", pd.DataFrame({"channel": ["a"]}))


def test_empty_row_sep_in_path_attribution_file(tmp_path):
    out = tmp_path / "r.csv"
    df = pd.DataFrame({"path": ["a"], "conv": [1]})
    Tessivar.new_paths_attribution(df, "path", "conv", hidden("a", [1.0], 1.0), row_sep="",
                                   file_output=str(out))
    assert out.read_bytes() == b"path_idchannelchannel_positiontotal_conversions\n" \
                               b"0\x00a\x000\x001.000000\n"


@pytest.mark.parametrize("first, later", [("A  B", "A B"), ("A B", "A  B")])
def test_markov_names_that_clean_alike_take_the_later_weight(first, later):
    # The Markov encoder keeps the blanks of a name, so `first` and `later`
    # are two channels with weights of their own; the path rows look both up
    # by one cleaned name, which takes the weight of the later channel, as
    # the later of two such rows of a parameters table does.
    df = pd.DataFrame({"path": [first + ">C", later + ">C", "C", later, first],
                       "conv": [1, 6, 1, 5, 0], "nulls": [6, 1, 4, 1, 5]})
    res = Tessivar.markov_model(df, "path", "conv", var_null="nulls", nfold=2, verbose=0)
    p = Tessivar.uidx(res["parameters"])
    assert p["channel"].tolist() == [first, "C", later, "*mean*"]
    w = dict(zip(p["channel"], p["parameter"]))
    assert abs(w[later] - w[first]) > 0.5
    att = res["attribution"]
    for pid in (0, 1):
        rows = att[att["path_id"] == pid]
        assert rows["channel"].tolist() == ["A B", "C"]
        conv = df["conv"][pid]
        want = [conv * w[later] / (w[later] + w["C"]), conv * w["C"] / (w[later] + w["C"])]
        np.testing.assert_allclose(rows["total_conversions"], want, rtol=1e-12)
    # a table read back gives the same rows
    again = Tessivar.new_paths_attribution(df, "path", "conv", res["parameters"])
    pdt.assert_frame_equal(again["attribution"], att)
