# shapley: Shapley-value attribution over the coalitions of distinct channels
# of the journeys.

cimport cython

cdef extern from "models/shapley.h" nogil:
    result_pair shapley_py(int flg_file, string file, string var_path, string var_conv,
                           string var_value, string var_null, vector[string]& vy,
                           vector[unsigned long]& vc, vector[double]& vv,
                           vector[unsigned long]& vn, string row_sep, string cha_sep,
                           int flg_simplified, int type_worth, int flg_write_nulls,
                           int flg_write_paths, string file_output, int verbose, int flg_value,
                           int flg_null) except +tessivar_native_error


cdef tuple _shapley_call(int flg_file, string file, string var_path, string var_conv,
                         string var_value, string var_null, vy, vc, vv, vn, string row_sep,
                         string cha_sep, int flg_simplified, int type_worth, int flg_write_nulls,
                         int flg_write_paths, string file_output, int verbose, int flg_value=-1,
                         int flg_null=-1, bint inner=False):
    """The typed step shared by __shapley_py and __shapley: with `inner` (for the validating function)
    the paths may be texts and the results come back as arrays, otherwise as lists, as the typed
    function returns them."""
    cdef vector[unsigned long] c_vc
    cdef vector[double] c_vv
    cdef vector[unsigned long] c_vn
    _fill_counts(vc, c_vc, "vc")
    _fill_doubles(vv, c_vv, "vv")
    _fill_counts(vn, c_vn, "vn")
    # flg_value, flg_null: 1 the column is named (an empty name included), 0
    # it is not, -1 (the default) an empty name means no column.
    cdef vector[string] paths
    _fill_texts(vy, &paths, "vy", inner)
    cdef result_pair r
    _c_locale()
    with nogil:
        _take(r, shapley_py(flg_file, file, var_path, var_conv, var_value, var_null, paths, c_vc,
                            c_vv, c_vn, row_sep, cha_sep, flg_simplified, type_worth,
                            flg_write_nulls, flg_write_paths, file_output, verbose, flg_value,
                            flg_null))
        _release(paths)
        _release(c_vc)
        _release(c_vv)
        _release(c_vn)
    return _result_arrays(r) if inner else _result_pair(r)


@cython.embedsignature(False)
def __shapley_py(int flg_file, string file, string var_path, string var_conv, string var_value,
                 string var_null, vy, vc, vv, vn, string row_sep, string cha_sep,
                 int flg_simplified, int type_worth, int flg_write_nulls, int flg_write_paths,
                 string file_output, int verbose, int flg_value=-1, int flg_null=-1):
    """__shapley_py(int flg_file, string file, string var_path, string var_conv, string var_value, string var_null, vector[string] vy, vector[unsigned long] vc, vector[double] vv, vector[unsigned long] vn, string row_sep, string cha_sep, int flg_simplified, int type_worth, int flg_write_nulls, int flg_write_paths, string file_output, int verbose, int flg_value=-1, int flg_null=-1)"""
    return _shapley_call(flg_file, file, var_path, var_conv, var_value, var_null, vy, vc, vv, vn,
                         row_sep, cha_sep, flg_simplified, type_worth, flg_write_nulls,
                         flg_write_paths, file_output, verbose, flg_value, flg_null)

def __shapley(Data, var_path, var_conv, var_value, var_null, row_sep, cha_sep, flg_simplified,
              type_worth, flg_write_nulls, flg_write_paths, file_output, verbose):
    _check_string(var_path, "var_path")
    _check_string(var_conv, "var_conv")
    _check_optional_string(var_value, "var_value")
    _check_optional_string(var_null, "var_null")
    _check_sep(row_sep, "row_sep")
    _check_sep(cha_sep, "cha_sep")
    _check_switch(flg_simplified, "flg_simplified")
    if type_worth not in ("sum", "cr", "odds", "diff_odds", "exp_odds"):
        raise NameError("type_worth must be sum or cr or odds or diff_odds or exp_odds")
    _check_switch(flg_write_nulls, "flg_write_nulls")
    _check_switch(flg_write_paths, "flg_write_paths")
    _check_file_output(file_output)
    _check_switch(verbose, "verbose")
    flg_file, file, columns0 = _journey_table(Data, var_conv, row_sep)
    _check_columns(columns0, [("var_path", var_path), ("var_conv", var_conv),
                              ("var_value", var_value), ("var_null", var_null)])

    vy = pd.Series([], dtype="str")
    vc = pd.Series([], dtype="float64")
    vv = pd.Series([], dtype="float64")
    vn = pd.Series([], dtype="float64")
    if flg_file == 0:
        vy = _path_texts(Data, var_path)
        vc = _column(Data, var_conv)
        if var_value is not None:
            vv = _column(Data, var_value)
        if var_null is not None:
            vn = _column(Data, var_null)
    flg_value = 0 if var_value is None else 1
    flg_null = 0 if var_null is None else 1
    if var_value is None:
        var_value = ""
    if var_null is None:
        var_null = ""
    if file_output is None:
        file_output = ""
    worth_code = {"sum": 0, "cr": 1, "odds": 2, "diff_odds": 3, "exp_odds": 4}[type_worth]

    res0 = _shapley_call(
        flg_file=flg_file, file=_file_name(file, "Data"),
        var_path=_text_argument(var_path, "var_path"),
        var_conv=_text_argument(var_conv, "var_conv"),
        var_value=_text_argument(var_value, "var_value"),
        var_null=_text_argument(var_null, "var_null"), vy=vy, vc=vc, vv=vv, vn=vn,
        row_sep=_b(row_sep), cha_sep=_b(cha_sep), flg_simplified=flg_simplified,
        type_worth=worth_code, flg_write_nulls=flg_write_nulls, flg_write_paths=flg_write_paths,
        file_output=_file_name(file_output, "file_output"), verbose=verbose,
        flg_value=flg_value, flg_null=flg_null, inner=True)

    texts, numbers = res0
    vchannels = _decode(texts[0])
    if worth_code == 0:
        if file_output != "":
            return "Attribution written to: " + file_output
        cols = {"channel": pd.Series(vchannels, dtype=object),
                "total_conversions": _float_series(numbers[6])}
        if flg_value == 1:
            cols["total_conversion_value"] = _float_series(numbers[7])
        return pd.DataFrame(cols)

    res = {}
    if file_output != "":
        res["attribution"] = file_output
    else:
        res["attribution"] = _path_table(texts, numbers, flg_write_paths, flg_value)
    res["parameters"] = _parameters_table(vchannels, numbers[0])
    return res


def shapley(Data, var_path, var_conv, var_value=None, var_null=None, row_sep=",", cha_sep=">",
            flg_simplified=1, type_worth="odds", flg_write_nulls=0, flg_write_paths=0,
            file_output=None, verbose=1):
    return __shapley(Data, var_path, var_conv, var_value, var_null, row_sep, cha_sep,
                     flg_simplified, type_worth, flg_write_nulls, flg_write_paths, file_output,
                     verbose)
