"""heuristic_models: rules, journey input, checks, failures."""
import locale
import os
import re

import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

import Tessivar


def pieces(path, sep):
    # The module's split: an empty text has no piece, a separator at the very
    # end adds no empty piece.
    if path == "":
        return []
    if sep == "":
        return [path]
    p = path.split(sep)
    if p[-1] == "":
        p = p[:-1]
    return p


def clean(piece):
    return re.sub("^ +| +$|( ) +", r"\1", piece)


def reference(paths, convs, values=None, sep=">", write_nulls=0):
    """Rows of the three rules, computed independently of the module."""
    rows = []
    for i, path in enumerate(paths):
        c = convs[i]
        v = values[i] if values is not None else 0.0
        names = [clean(x) for x in pieces(path, sep)]
        n = len(names)
        if n == 0 or (c == 0 and not write_nulls):
            continue
        u = len(set(names))
        for j, name in enumerate(names):
            k = names.count(name)
            row = {"path_id": i, "path": path, "channel": name, "channel_position": j,
                   "first_touch_conversions": float(c) if j == 0 else 0.0,
                   "first_touch_value": float(v) if (j == 0 and c) else 0.0,
                   "last_touch_conversions": float(c) if j == n - 1 else 0.0,
                   "last_touch_value": float(v) if (j == n - 1 and c) else 0.0,
                   "linear_touch_conversions": float(c) / u / k if c else 0.0,
                   "linear_touch_value": float(v) / u / k if c else 0.0}
            rows.append(row)
    return rows


JOURNEYS = pd.DataFrame({
    "path": ["a>b>a", "c", "  x   y > z ", "d>e", "a>>b", ">a", "a>", "", " > ", "p\tq>p\tq>r",
             "caf\u00e9>b", "a>b>c>d>a>b"],
    "conv": [2, 3, 1, 0, 4, 1, 5, 7, 2, 3, 1, 6],
    "value": [10.0, 1.5, 2.0, 0.0, 8.0, 3.0, 2.5, 9.0, 4.0, 6.0, 1.0, 12.0],
})

ALL_COLS = ["path_id", "path", "channel", "channel_position", "first_touch_conversions",
            "first_touch_value", "last_touch_conversions", "last_touch_value",
            "linear_touch_conversions", "linear_touch_value"]


def expected_frame(rows, with_values, with_paths):
    cols = [c for c in ALL_COLS
            if (with_values or not c.endswith("_value")) and (with_paths or c != "path")]
    df = pd.DataFrame(rows, columns=ALL_COLS)[cols]
    df["path_id"] = df["path_id"].astype(np.int64)
    df["channel_position"] = df["channel_position"].astype(np.int64)
    for c in cols[cols.index("channel_position") + 1:]:
        df[c] = df[c].astype(np.float64)
    return df


@pytest.fixture
def journey_file(tmp_path):
    path = tmp_path / "journeys.csv"
    JOURNEYS.to_csv(path, index=False)
    return str(path)


@pytest.mark.parametrize("with_values", [0, 1])
@pytest.mark.parametrize("write_nulls", [0, 1])
@pytest.mark.parametrize("write_paths", [0, 1])
def test_rules_match_reference_from_frame_and_file(journey_file, with_values, write_nulls,
                                                    write_paths):
    values = JOURNEYS["value"].tolist() if with_values else None
    rows = reference(JOURNEYS["path"].tolist(), JOURNEYS["conv"].tolist(), values,
                     write_nulls=write_nulls)
    want = expected_frame(rows, with_values, write_paths)
    kw = dict(var_value="value" if with_values else None, verbose=0,
              flg_write_nulls=write_nulls, flg_write_paths=write_paths)
    got = Tessivar.heuristic_models(JOURNEYS, "path", "conv", **kw)
    pdt.assert_frame_equal(got, want)
    from_file = Tessivar.heuristic_models(journey_file, "path", "conv", **kw)
    pdt.assert_frame_equal(from_file, want)


def test_linear_credits_add_up():
    got = Tessivar.heuristic_models(JOURNEYS, "path", "conv", "value", verbose=0)
    sums = got.groupby("path_id")[["linear_touch_conversions", "linear_touch_value"]].sum()
    has_rows = sorted(sums.index)
    np.testing.assert_allclose(sums["linear_touch_conversions"], JOURNEYS["conv"][has_rows])
    np.testing.assert_allclose(sums["linear_touch_value"], JOURNEYS["value"][has_rows])


def test_result_file_lines(tmp_path):
    out = str(tmp_path / "res.csv")
    df = pd.DataFrame({"path": ["a>b>a"], "conv": [2], "value": [10.0]})
    assert Tessivar.heuristic_models(df, "path", "conv", "value", verbose=0,
                                     file_output=out) == "Attribution saved to: " + out
    assert open(out).read() == (
        "path_id,channel,channel_position,first_touch_conversions,first_touch_value,"
        "last_touch_conversions,last_touch_value,linear_touch_conversions,linear_touch_value\n"
        "0,a,0,2,10.000000,0.000000,0.000000,0.500000,2.500000\n"
        "0,b,1,0.000000,0.000000,0.000000,0.000000,1.000000,5.000000\n"
        "0,a,2,0.000000,0.000000,2,10.000000,0.500000,2.500000\n")


def test_result_file_single_channel_nulls_and_paths(tmp_path):
    out = str(tmp_path / "res.csv")
    df = pd.DataFrame({"path": ["x", " d >e"], "conv": [3, 0]})
    Tessivar.heuristic_models(df, "path", "conv", verbose=0, file_output=out,
                              flg_write_nulls=1, flg_write_paths=1, row_sep=";")
    assert open(out).read() == (
        "path_id;path_name;channel;channel_position;first_touch_conversions;"
        "last_touch_conversions;linear_touch_conversions\n"
        "0;x;x;0;3;3;3.000000\n"
        "1; d >e;d;0;0;0;0\n"
        "1; d >e;e;1;0;0;0\n")


def test_result_file_header_without_journeys(tmp_path):
    src = tmp_path / "j.csv"
    src.write_text("path,conv\n")
    out = str(tmp_path / "res.csv")
    Tessivar.heuristic_models(str(src), "path", "conv", verbose=0, file_output=out)
    assert open(out).read() == ("path_id,channel,channel_position,first_touch_conversions,"
                                "last_touch_conversions,linear_touch_conversions\n")


def test_null_journey_keeps_path_ids():
    df = pd.DataFrame({"path": ["a", "b", "c"], "conv": [1, 0, 1]}, index=[10, 5, 7])
    got = Tessivar.heuristic_models(df, "path", "conv", verbose=0)
    assert got["path_id"].tolist() == [0, 2]
    assert got["path_id"].dtype == np.int64 and got["channel_position"].dtype == np.int64
    assert got["first_touch_conversions"].dtype == np.float64


def test_frame_conversions_are_truncated():
    df = pd.DataFrame({"path": ["a", "b"], "conv": [2.7, 1.0]})
    got = Tessivar.heuristic_models(df, "path", "conv", verbose=0)
    assert got["first_touch_conversions"].tolist() == [2.0, 1.0]


@pytest.mark.parametrize("text, want", [
    # extra columns in any order, a repeated header name (the last one counts)
    ("x,conv,path,conv\n1,9,a>b,2\n", [("a", 1.0), ("b", 1.0)]),
    # counts written with a fraction, values keep theirs
    ("path,conv\na,2.0\n", [("a", 2.0)]),
    # no "\n" after the last line
    ("path,conv\na,1\nb,3", [("a", 1.0), ("b", 3.0)]),
    # carriage returns before the line ends
    ("path,conv\r\na,1\r\nb,3\r\n", [("a", 1.0), ("b", 3.0)]),
])
def test_journey_file_forms(tmp_path, text, want):
    src = tmp_path / "j.csv"
    src.write_bytes(text.encode())
    got = Tessivar.heuristic_models(str(src), "path", "conv", verbose=0)
    assert list(zip(got["channel"], got["linear_touch_conversions"])) == want


def crlf_across_the_read_buffer():
    """A file whose "\r\n" pair is split between two fills of the reader's
    1 MiB buffer, with lone "\r" line ends after it."""
    head = b"path,conv\n"
    filler = b"a>b,1\n"
    n, rest = divmod((1 << 20) - 1 - len(head), len(filler))
    line = b"c>" + b"d" * (rest - 4) + b",1"
    assert len(head + filler * n + line) == (1 << 20) - 1
    return head + filler * n + line + b"\r\ne,3\rf,4"


@pytest.mark.parametrize("data", [
    # a stray carriage return inside the data ends the line
    b"path,conv\na>b,1\rc>d,2\ne,4\n",
    # old-style line ends only, the header's included
    b"path,conv\ra,1\rb,3\r",
    b"path,conv\r\na,1\r\rb,3\r\n",
    crlf_across_the_read_buffer(),
], ids=["stray-cr", "cr-only", "crlf-and-cr", "crlf-across-buffer"])
def test_line_ends_as_read_csv_sees_them(tmp_path, data):
    src = tmp_path / "j.csv"
    src.write_bytes(data)
    from_file = Tessivar.heuristic_models(str(src), "path", "conv", verbose=0)
    frame = pd.read_csv(src)
    from_frame = Tessivar.heuristic_models(frame, "path", "conv", verbose=0)
    pdt.assert_frame_equal(from_file, from_frame)
    assert from_file["path_id"].max() == len(frame) - 1


@pytest.mark.parametrize("text, value, want", [
    # one header field for conversions and value
    ("path,conv\na>b,3\n", "conv", [1.5, 1.5]),
    # an empty header field is a column that can be named, last or inside
    ("path,conv,\na>b,1,5\n", "", [2.5, 2.5]),
    ("path,,conv\na>b,6,1\n", "", [3.0, 3.0]),
])
def test_header_fields_named_as_in_a_frame(tmp_path, text, value, want):
    src = tmp_path / "j.csv"
    src.write_text(text)
    got = Tessivar.heuristic_models(str(src), "path", "conv", value, verbose=0)
    assert got["linear_touch_value"].tolist() == want
    cells = [line.split(",") for line in text.splitlines()]
    frame = pd.DataFrame(cells[1:], columns=cells[0])
    frame = frame.loc[:, ~frame.columns.duplicated()]
    frame["conv"] = frame["conv"].astype(int)
    frame[value] = frame[value].astype(float)
    pdt.assert_frame_equal(got, Tessivar.heuristic_models(frame, "path", "conv", value,
                                                          verbose=0))


def test_blank_lines_are_skipped_like_read_csv(tmp_path):
    src = tmp_path / "j.csv"
    src.write_text("path,conv,value\na>b,1,2.5\n\nc,2,1\n\nd,3,0.5\n")
    from_file = Tessivar.heuristic_models(str(src), "path", "conv", "value", verbose=0)
    from_frame = Tessivar.heuristic_models(pd.read_csv(src), "path", "conv", "value", verbose=0)
    pdt.assert_frame_equal(from_file, from_frame)
    assert from_file["path_id"].tolist() == [0, 0, 1, 2]


@pytest.mark.parametrize("text, exc, words", [
    ("path,conv\na,x\n", ValueError, "not a number"),
    ("path,conv\na,-1\n", ValueError, "negative"),
    ("path,conv\na,99999999999999999999\n", IndexError, "64 bits"),
    ("path,conv,value\na,1,abc\n", ValueError, "not a number"),
    ("path,conv,value\na,1,1e999\n", IndexError, "range"),
    ("path,conv\na,1\nb\n", ValueError, "line 3"),
])
def test_bad_journey_file_fields(tmp_path, text, exc, words):
    src = tmp_path / "j.csv"
    src.write_text(text)
    value = "value" if "value" in text else None
    with pytest.raises(exc, match=words):
        Tessivar.heuristic_models(str(src), "path", "conv", value, verbose=0)


def test_core_refuses_a_column_missing_from_the_header(tmp_path):
    src = tmp_path / "j.csv"
    src.write_text("path,conv\na,1\n")
    with pytest.raises(ValueError, match="'total'"):
        Tessivar.__heuristic_models_py(
            flg_file=1, file=str(src).encode(), var_path=b"path", var_conv=b"total",
            var_value=b"", row_sep=b",", vy=[], vc=[], vv=[], cha_sep=b">", verbose=0,
            file_output=b"", flg_write_nulls=0, flg_write_paths=0)


def test_text_subclass_cells_are_paths():
    plain = pd.DataFrame({"p": ["a>b", "b>c"], "c": [1, 2]})
    numpy_text = plain.assign(p=list(np.array(plain["p"].tolist())))
    assert type(numpy_text["p"][0]) is np.str_
    pdt.assert_frame_equal(Tessivar.heuristic_models(numpy_text, "p", "c", verbose=0),
                           Tessivar.heuristic_models(plain, "p", "c", verbose=0))


def test_frame_cell_failures():
    with pytest.raises(OverflowError):
        Tessivar.heuristic_models(pd.DataFrame({"p": ["a", "b"], "c": [1, -1]}), "p", "c",
                                  verbose=0)
    with pytest.raises(TypeError):
        Tessivar.heuristic_models(pd.DataFrame({"p": ["a", None], "c": [1, 1]}), "p", "c",
                                  verbose=0)


def test_result_file_failures(tmp_path, journey_file):
    sub = tmp_path / "sub"
    sub.mkdir()
    with pytest.raises(OSError, match="sub"):
        Tessivar.heuristic_models(JOURNEYS, "path", "conv", verbose=0, file_output=str(sub))
    if os.path.exists("/dev/full"):
        big = pd.DataFrame({"path": ["a>b>c"] * 50000, "conv": [1] * 50000})
        with pytest.raises(OSError, match="/dev/full"):
            Tessivar.heuristic_models(big, "path", "conv", verbose=0, file_output="/dev/full")
    before = open(journey_file).read()
    link = tmp_path / "link.csv"
    link.symlink_to(journey_file)
    for target in [journey_file, str(link)]:
        with pytest.raises(ValueError, match="journey file"):
            Tessivar.heuristic_models(journey_file, "path", "conv", verbose=0,
                                      file_output=target)
    assert open(journey_file).read() == before


def test_progress_lines(tmp_path, capsys):
    src = tmp_path / "many.csv"
    with open(src, "w") as fh:
        fh.write("path,conv\n")
        fh.write("a,0\n" * 2500000)
    Tessivar.heuristic_models(str(src), "path", "conv", verbose=1)
    assert capsys.readouterr().out.splitlines() == [
        "**heuristic models estimation**",
        "Attribution, number of paths elaborated: 1,000,000",
        "Attribution, number of paths elaborated: 2,000,000",
        "Attribution, number of paths elaborated: 2,500,000"]
    Tessivar.heuristic_models(JOURNEYS, "path", "conv", verbose=0)
    assert capsys.readouterr().out == ""


def test_numeric_locale_is_set_by_a_call_only():
    locale.setlocale(locale.LC_NUMERIC, "C.UTF-8")
    with pytest.raises(NameError):
        Tessivar.heuristic_models(JOURNEYS, "path", "conv", verbose=2)
    assert locale.setlocale(locale.LC_NUMERIC) == "C.UTF-8"
    Tessivar.heuristic_models(JOURNEYS, "path", "conv", verbose=0)
    assert locale.setlocale(locale.LC_NUMERIC) == "C"


class StrSub(str):
    pass


BAD_ARGS = [
    (dict(var_path=1), "var_path must be a string"),
    (dict(var_path=np.str_("path")), "var_path must be a string"),
    (dict(var_path=StrSub("path")), "var_path must be a string"),
    (dict(var_conv=None), "var_conv must be a string"),
    (dict(var_value=3), "var_value must be a string"),
    (dict(row_sep=";;"), "row_sep must have length 1"),
    (dict(cha_sep="->"), "cha_sep must have length 1"),
    (dict(verbose=2), "verbose must be False or True"),
    (dict(verbose="1"), "verbose must be False or True"),
    (dict(file_output=5), "file_output must be a string"),
    (dict(file_output="res.csv"), "file_output must be a string containing a file address"),
    (dict(file_output=""), "file_output must be a string containing a file address"),
    (dict(file_output="/no/such/dir/res.csv"),
     "file_output must be a string containing a file address"),
    (dict(flg_write_nulls=2), "flg_write_nulls must be False or True"),
    (dict(flg_write_paths=2), "flg_write_paths must be False or True"),
    (dict(Data="/no/such/file.csv"),
     "Data must be a pd.DataFrame or a string containing a valid file address"),
    (dict(Data=[1, 2]), "Data must be a DataFrame or a string containing a valid file address"),
    (dict(Data=pd.DataFrame({"path": ["a"], "conv": [0]})),
     "Data must have at least one converting path."),
    (dict(var_path="nope"), "var_path must be a column name of Data"),
    (dict(var_conv="value", var_path="nope"), "var_path must be a column name of Data"),
    (dict(var_value="nope"), "var_value must be a column name of Data"),
    # the order: a bad switch is reported before a bad table
    (dict(Data=[1], flg_write_paths=5), "flg_write_paths must be False or True"),
    (dict(var_path=1, row_sep=";;"), "var_path must be a string"),
]


@pytest.mark.parametrize("kwargs, message", BAD_ARGS)
def test_checks(kwargs, message):
    args = dict(Data=JOURNEYS, var_path="path", var_conv="conv", verbose=0)
    args.update(kwargs)
    with pytest.raises(NameError) as e:
        Tessivar.heuristic_models(**args)
    assert e.value.args == (message,)


def test_checks_on_journey_files(tmp_path):
    src = tmp_path / "j.csv"
    src.write_text("path;conv\na;1\n")
    with pytest.raises(NameError, match="^var_path must be a column name of Data$"):
        Tessivar.heuristic_models(str(src), "path", "conv", verbose=0)
    with pytest.raises(NameError, match="^var_conv must be a column name of Data$"):
        Tessivar.heuristic_models(str(src), "path;conv", "conv", verbose=0)
    zero = tmp_path / "z.csv"
    zero.write_text("path,conv\na,0\n")
    assert len(Tessivar.heuristic_models(str(zero), "path", "conv", verbose=0)) == 0
    with pytest.raises(KeyError):
        Tessivar.heuristic_models(JOURNEYS, "path", "nope", verbose=0)
    with pytest.raises(ValueError):
        Tessivar.heuristic_models(str(zero), "path", "conv", row_sep="", verbose=0)


def test_accepted_edge_values(tmp_path):
    got = Tessivar.heuristic_models(JOURNEYS, "path", "conv", verbose=True, flg_write_nulls=1.0,
                                    file_output=os.path.join(".", str(tmp_path / "r.csv")))
    assert got.startswith("Attribution saved to: ")


def test_empty_separators(tmp_path):
    df = pd.DataFrame({"path": ["a> b", " x  y "], "conv": [2, 1]})
    got = Tessivar.heuristic_models(df, "path", "conv", cha_sep="", verbose=0)
    assert got["channel"].tolist() == ["a> b", "x y"]
    out = tmp_path / "r.csv"
    Tessivar.heuristic_models(df, "path", "conv", row_sep="", verbose=0, file_output=str(out))
    # nothing between the fields, in the header as in the data lines
    assert out.read_text().splitlines()[:2] == [
        "path_idchannelchannel_positionfirst_touch_conversionslast_touch_conversions"
        "linear_touch_conversions", "0a020.0000001.000000"]
