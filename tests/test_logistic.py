"""logistic_regression: closed forms, an independent replica of the fit,
sklearn on the stacked design, file input, result forms and refusals."""
import math

import numpy as np
import pandas as pd
import pytest

import Tessivar as T


def run(df, **kw):
    args = dict(verbose=0)
    args.update(kw)
    return T.logistic_regression(df, "path", "conv", "null", **args)


def plain(res):
    p = T.uidx(res["parameters"])
    return dict(zip(p["channel"], p["parameter"]))


def frame(paths, conv, null, **extra):
    return pd.DataFrame(dict(path=paths, conv=conv, null=null, **extra))


# ---- closed forms ------------------------------------------------------------

@pytest.mark.parametrize("paths, conv, null, want", [
    # One journey: the odds c / n.
    (["a"], [3], [1], {"a": 3.0, "*mean*": 3.0}),
    # Saturated: x0 + xa = log 3, x0 + xb = -log 3, x0 + xa + xb = 0, so
    # x0 = 0; the default is (8 * 3 + 8 / 3) / 12.
    (["a", "b", "a>b"], [3, 1, 2], [1, 3, 2], {"a": 3.0, "b": 1 / 3, "*mean*": 20 / 9}),
    # Occurrences count: "a" has s = x0 + xa = 0, "a>a" s = x0 + 2 xa = log 4,
    # so the weight of a is exp(x0 + xa) = 1 (a 0/1 design would pool both
    # rows to 5 / 2).
    (["a", "a>a"], [1, 4], [1, 1], {"a": 1.0, "*mean*": 1.0}),
    # An empty path stays in the fit (s = 0, no gradient) and in N, not in
    # the channel journeys: d = 4 * 3 / 6.
    (["", "a"], [1, 3], [1, 1], {"a": 3.0, "*mean*": 2.0}),
    # A channel named like the intercept is an ordinary channel.
    (["(constant)", "b", "(constant)>b"], [3, 1, 2], [1, 3, 2],
     {"(constant)": 3.0, "b": 1 / 3, "*mean*": 20 / 9}),
])
def test_closed_forms(paths, conv, null, want):
    got = plain(run(frame(paths, conv, null)))
    assert list(got) == list(want)
    for k in want:
        assert got[k] == pytest.approx(want[k], rel=2e-6), k


def test_order_and_blanks_of_paths():
    # "a>b" and "b>a" are two rows (same fit here, since the model only sees
    # counts of channels); "a > b" is "a>b" after cleaning.
    a = plain(run(frame(["a>b", "b>a", "a", "b"], [2, 1, 3, 1], [1, 2, 1, 2])))
    b = plain(run(frame(["a>b", "b > a", "a", " b "], [2, 1, 3, 1], [1, 2, 1, 2])))
    assert a == pytest.approx(b, rel=1e-12)


# ---- an independent replica of the fit -----------------------------------------

def aggregated(df, sep=">"):
    """Channel numbering, distinct key rows and their counts, built here."""
    names, rows = {}, {}
    for p, c, n in zip(df["path"], df["conv"], df["null"]):
        key = tuple(names.setdefault(" ".join(x.split()) if x.strip() else x.strip(), len(names) + 1)
                    for x in (p.split(sep) if p else []))
        r = rows.setdefault(key, [0, 0])
        r[0] += c
        r[1] += n
    X = np.zeros((len(rows), len(names) + 1))
    for k, key in enumerate(rows):
        if key:
            X[k, 0] = 1
        for j in key:
            X[k, j] += 1
    counts = np.array(list(rows.values()), dtype=float)
    return list(names), X, counts[:, 0], counts[:, 1]


def adam_replica(X, c, n):
    """The Adam loop with the optimiser's defaults on the dense design."""
    N = c.sum() + n.sum()

    def grad(x):
        p = 1 / (np.exp(-(X @ x)) + 1)
        return X.T @ ((c * (p - 1) + n * p) / N)

    x = np.zeros(X.shape[1])
    m = np.zeros_like(x)
    v = np.zeros_like(x)
    g = grad(x)
    e, r, k = np.linalg.norm(g), 1.0, 0
    if e <= 1e-8:
        return x, 0
    while e > 1e-8 and r > 1e-14 and k < 2000:
        k += 1
        m = 0.9 * m + 0.1 * g
        v = 0.999 * v + 0.001 * g * g
        d = 0.1 * math.sqrt(1 - 0.999 ** k) / (1 - 0.9 ** k) * m / (np.sqrt(v) + 1e-5)
        xn = x - d
        g = grad(xn)
        e = np.linalg.norm(g)
        r = np.sum(np.abs((xn - x) / (np.abs(x) + 1e-5)))
        x = xn
    return x, k


def replica_weights(df):
    names, X, c, n = aggregated(df)
    x, k = adam_replica(X, c, n)
    w = np.exp(x[0] + x[1:])
    J = np.array([(c + n)[X[:, j] > 0].sum() for j in range(1, X.shape[1])])
    d = float(np.sum(J * w) / (c.sum() + n.sum()))
    return dict(zip(names + ["*mean*"], list(w) + [d])), k


def random_journeys(seed, rows=60, channels=5):
    rng = np.random.RandomState(seed)
    names = ["ch%d" % i for i in range(channels)]
    paths = [">".join(rng.choice(names, size=rng.randint(1, 5))) for _ in range(rows)]
    return frame(paths, rng.poisson(2, rows), rng.poisson(3, rows))


@pytest.mark.parametrize("df, runs_out", [
    (random_journeys(1), False),
    (random_journeys(2, rows=200, channels=8), False),
    # Separable: a always converts, b never; the fit runs all 2000 steps.
    (frame(["a", "b", "a>b"], [4, 0, 1], [0, 3, 2]), True),
    (frame(["a", "b>c", "c"], [3, 0, 2], [0, 4, 3]), True),
])
def test_fit_equals_replica(df, runs_out):
    want, k = replica_weights(df)
    assert (k == 2000) == runs_out
    got = plain(run(df))
    assert list(got) == list(want)
    for ch in want:
        assert got[ch] == pytest.approx(want[ch], rel=1e-6), ch


def test_fit_against_sklearn():
    from sklearn.linear_model import LogisticRegression
    df = random_journeys(3, rows=300, channels=6)
    names, X, c, n = aggregated(df)
    keep = (c + n) > 0
    X, c, n = X[keep], c[keep], n[keep]
    Xs = np.vstack([X, X])
    y = np.r_[np.ones(len(X)), np.zeros(len(X))]
    sw = np.r_[c, n]
    m = LogisticRegression(penalty=None, fit_intercept=False, tol=1e-10, max_iter=10000)
    m.fit(Xs[sw > 0], y[sw > 0], sample_weight=sw[sw > 0])
    beta = m.coef_[0]
    got = plain(run(df))
    for j, ch in enumerate(names, start=1):
        assert got[ch] == pytest.approx(math.exp(beta[0] + beta[j]), rel=1e-3), ch


def test_path_rows_use_the_weights():
    df = frame(["a>b>a", "b", "a"], [4, 1, 2], [2, 3, 1], value=[8.0, 1.0, 4.0])
    res = run(df, var_value="value", flg_write_paths=1)
    w = plain(res)
    S = w["a"] + w["b"]
    att = res["attribution"]
    assert list(att.columns) == ["path_id", "path", "channel", "channel_position",
                                 "total_conversions", "total_conversion_value"]
    first = att[att["path_id"] == 0]
    assert list(first["channel"]) == ["a", "b", "a"]
    assert list(first["path"]) == ["a>b>a"] * 3
    assert first["total_conversions"].tolist() == pytest.approx(
        [4 * w["a"] / S / 2, 4 * w["b"] / S, 4 * w["a"] / S / 2])
    assert first["total_conversion_value"].tolist() == pytest.approx(
        [8 * w["a"] / S / 2, 8 * w["b"] / S, 8 * w["a"] / S / 2])
    assert att["path_id"].dtype == np.int64 and att["channel_position"].dtype == np.int64


# ---- result forms --------------------------------------------------------------

DF = frame(["a>b", "b", "a>c", "c"], [2, 1, 0, 1], [1, 3, 2, 2], value=[5.0, 2.0, 0.0, 1.0])


@pytest.mark.parametrize("kw, cols", [
    ({}, ["path_id", "channel", "channel_position", "total_conversions"]),
    ({"flg_write_paths": 1}, ["path_id", "path", "channel", "channel_position",
                              "total_conversions"]),
    ({"var_value": "value"}, ["path_id", "channel", "channel_position", "total_conversions",
                              "total_conversion_value"]),
])
def test_attribution_columns(kw, cols):
    assert list(run(DF, **kw)["attribution"].columns) == cols


def test_defaults_and_parameters_table(capsys):
    res = T.logistic_regression(DF, "path", "conv", "null")
    assert list(res) == ["attribution", "parameters"]
    assert capsys.readouterr().out == ""
    p = res["parameters"]
    assert list(p["channel"]) == ["a", "b", "c", "*mean*"]
    assert list(p.index) == [0, 1, 2, 3] and p["parameter"].dtype == np.float64
    # Only converting journeys have rows unless nulls are written.
    assert sorted(set(res["attribution"]["path_id"])) == [0, 1, 3]
    nulls = run(DF, flg_write_nulls=1)["attribution"]
    assert sorted(set(nulls["path_id"])) == [0, 1, 2, 3]
    assert nulls[nulls["path_id"] == 2]["total_conversions"].tolist() == [0.0, 0.0]
    # Values play no part in the fit; verbose changes nothing.
    assert plain(run(DF, var_value="value", verbose=1)) == plain(res)


def test_result_file(tmp_path):
    out = str(tmp_path / "rows.csv")
    res = run(DF, file_output=out, row_sep=";")
    assert res["attribution"] == out
    assert list(res["parameters"]["channel"]) == ["a", "b", "c", "*mean*"]
    lines = open(out).read().splitlines()
    assert lines[0] == "path_id;channel;channel_position;total_conversions"
    assert len(lines) == 1 + len(run(DF)["attribution"])


def test_count_conversion():
    a = plain(run(frame(["a", "b"], [2.7, 1.0], [1, 3])))
    b = plain(run(frame(["a", "b"], [2, 1], [1, 3])))
    assert a == b
    with pytest.raises(OverflowError):
        run(frame(["a", "b"], [-1, 1], [1, 1]))
    with pytest.raises(ValueError):
        run(frame(["a", "b"], [1.0, 1.0], [float("nan"), 1.0]))
    with pytest.raises(TypeError):
        run(frame(["a", None], [1, 1], [1, 1]))


def test_counts_beyond_64_bits():
    with pytest.raises(OverflowError):
        run(frame(["a", "a"], [2 ** 63, 2 ** 63], [0, 0]))
    with pytest.raises(OverflowError):
        run(frame(["a", "b"], [2 ** 63, 1], [2 ** 63, 0]))


# ---- journey files -------------------------------------------------------------

@pytest.mark.parametrize("kw", [
    dict(var_value="value", flg_write_nulls=1),
    dict(flg_write_paths=1),
    dict(var_value="value", flg_write_paths=1, cha_sep="|"),
])
def test_file_equals_frame(tmp_path, kw):
    df = random_journeys(4, rows=40)
    df["value"] = np.arange(40) * 1.5
    # A fractional count is truncated in both forms.
    df["conv"] = df["conv"].astype(float) + 0.75
    if kw.get("cha_sep") == "|":
        df["path"] = df["path"].str.replace(">", " | ")
    f = tmp_path / "j.csv"
    # Other column order, CRLF line ends, an extra column, a blank line.
    lines = ["extra;null;value;path;conv"] + [
        "x;%d;%r;%s;%r" % (n, v, p, c) for p, c, n, v in
        zip(df["path"], df["conv"], df["null"], df["value"])]
    lines.insert(5, "")
    f.write_bytes(("\r\n".join(lines) + "\r\n").encode())
    # row_sep is the result file's separator as well.
    a = run(df, row_sep=";", **kw)
    b = run(str(f), row_sep=";", **kw)
    pd.testing.assert_frame_equal(a["attribution"], b["attribution"])
    pd.testing.assert_frame_equal(a["parameters"], b["parameters"])
    # The same through result files.
    fa, fb = str(tmp_path / "a.csv"), str(tmp_path / "b.csv")
    run(df, row_sep=";", file_output=fa, **kw)
    run(str(f), row_sep=";", file_output=fb, **kw)
    assert open(fa).read() == open(fb).read()


def test_typed_function_takes_the_journey_vectors():
    # The typed function takes the journeys as vectors and nothing about files.
    typed = getattr(T, "__logistic_regression_py")
    vy = [p.encode() for p in DF["path"]]
    texts, numbers = typed(vy=vy, vc=DF["conv"].tolist(), vv=DF["value"].tolist(),
                           vn=DF["null"].tolist(), row_sep=b",", cha_sep=b">",
                           flg_write_nulls=0, flg_write_paths=1, file_output=b"", verbose=0)
    res = run(DF, var_value="value", flg_write_paths=1)
    assert [t.decode() for t in texts[0]] == ["a", "b", "c"]
    assert numbers[0] == res["parameters"]["parameter"].tolist()
    assert numbers[3] == res["attribution"]["total_conversions"].tolist()
    assert [t.decode() for t in texts[1]] == res["attribution"]["path"].tolist()
    # By position too, and no file arguments.
    assert typed(vy, [2, 1, 0, 1], [], [1, 3, 2, 2], b",", b">", 0, 0, b"", 0)[1][0] == numbers[0]
    with pytest.raises(TypeError):
        typed(vy=vy, vc=[2, 1, 0, 1], vv=[], vn=[1, 3, 2, 2], row_sep=b",", cha_sep=b">",
              flg_write_nulls=0, flg_write_paths=0, file_output=b"", verbose=0, flg_file=0)


@pytest.mark.parametrize("text, what", [
    ("path,conv,null\n", "holds no journey"),
    ("path,conv,null\r\n\r\n\n", "holds no journey"),
    ("path,conv,null\na>b,0,2\nb,0,1\n", "has no converting journey"),
    # Counts are truncated as in a table: 0.5 and 0.9 are no conversion.
    ("path,conv,null\na>b,0.5,2\nb,0.9,1\n", "has no converting journey"),
])
def test_file_without_converting_journey(tmp_path, text, what):
    f = tmp_path / "j.csv"
    f.write_text(text)
    out = tmp_path / "rows.csv"
    with pytest.raises(ValueError) as e:
        run(str(f), file_output=str(out))
    assert str(f) in str(e.value) and what in str(e.value)
    assert not out.exists()


def test_file_whose_last_journey_does_not_convert(tmp_path):
    # The conversions of every journey count, not those of the last line.
    df = random_journeys(1)
    df.loc[len(df) - 1, "conv"] = 0
    f = tmp_path / "j.csv"
    df.to_csv(f, index=False)
    want, _ = replica_weights(df)
    got = plain(run(str(f)))
    assert list(got) == list(want)
    for ch in want:
        assert got[ch] == pytest.approx(want[ch], rel=1e-6), ch


def test_file_refusals(tmp_path):
    f = tmp_path / "j.csv"
    f.write_text("path,conv,null\na>b,1,2\nb,2,1\n")
    with pytest.raises(ValueError, match="journey file"):
        run(str(f), file_output=str(f))
    assert f.read_text() == "path,conv,null\na>b,1,2\nb,2,1\n"
    with pytest.raises(ValueError, match="nul"):
        T.logistic_regression(str(f), "path", "conv", "nul", verbose=0)
    f.write_text("path,conv,null\na>b,1\n")
    with pytest.raises(ValueError, match="line 2"):
        run(str(f))
    f.write_text("path,conv,null\na>b,x,1\n")
    with pytest.raises(ValueError):
        run(str(f))


# ---- argument checks -----------------------------------------------------------

class Sub(str):
    pass


@pytest.mark.parametrize("kw, msg", [
    ({"var_path": Sub("path")}, "var_path must be a string"),
    ({"var_conv": 1, "verbose": 2}, "var_conv must be a string"),
    ({"var_null": None}, "var_null must be a string"),
    ({"var_value": 3}, "var_value must be a string"),
    ({"row_sep": ",,"}, "row_sep must have length 1"),
    ({"cha_sep": ">>"}, "cha_sep must have length 1"),
    ({"flg_write_nulls": 2}, "flg_write_nulls must be False or True"),
    ({"flg_write_nulls": "1"}, "flg_write_nulls must be False or True"),
    ({"flg_write_paths": 2}, "flg_write_paths must be False or True"),
    ({"file_output": 5}, "file_output must be a string"),
    ({"file_output": "bare.csv"}, "file_output must be a string containing a file address"),
    ({"file_output": ""}, "file_output must be a string containing a file address"),
    ({"verbose": 2}, "verbose must be False or True"),
    ({"Data": "/no/such/file.csv"}, "Data must be a pd.DataFrame or a string containing a valid file address"),
    ({"Data": Sub("x")}, "Data must be a DataFrame or a string containing a valid file address"),
    ({"Data": [1, 2]}, "Data must be a DataFrame or a string containing a valid file address"),
    ({"Data": DF.iloc[:0]}, "Data must have at least one converting path."),
])
def test_checks(kw, msg):
    args = dict(Data=DF, var_path="path", var_conv="conv", var_null="null", verbose=0)
    args.update(kw)
    with pytest.raises(NameError) as e:
        T.logistic_regression(**args)
    assert e.value.args == (msg,)


def test_checks_that_pass_and_lookup_errors():
    for flag in (True, False, 1.0, 0):
        run(DF, flg_write_nulls=flag)
    run(DF, row_sep="", cha_sep="")
    with pytest.raises(KeyError):
        T.logistic_regression(DF, "path", "conv", "nulls", verbose=0)
