# logistic_regression: channel weights from a logistic model of conversion
# fitted by gradient descent, with path-level credits.

cdef extern from "models/logistic.h" nogil:
    result_pair logistic_regression_py(int flg_file, string file, string var_path,
                                       string var_conv, string var_value, string var_null,
                                       vector[string]& vy, vector[unsigned long]& vc,
                                       vector[double]& vv, vector[unsigned long]& vn,
                                       string row_sep, string cha_sep, int flg_write_nulls,
                                       int flg_write_paths, string file_output,
                                       int verbose, int flg_value) except +tessivar_native_error


def __logistic_regression_py(int flg_file, string file, string var_path, string var_conv,
                             string var_value, string var_null, vector[string] vy,
                             vector[unsigned long] vc, vector[double] vv,
                             vector[unsigned long] vn, string row_sep, string cha_sep,
                             int flg_write_nulls, int flg_write_paths, string file_output,
                             int verbose, int flg_value=-1):
    # flg_value: 1 a value column is named (an empty name included), 0 it is
    # not, -1 (the default) an empty var_value means none.
    return _result_pair(logistic_regression_py(flg_file, file, var_path, var_conv, var_value,
                                               var_null, vy, vc, vv, vn, row_sep, cha_sep,
                                               flg_write_nulls, flg_write_paths, file_output,
                                               verbose, flg_value))


def __logistic_regression(Data, var_path, var_conv, var_null, var_value, row_sep, cha_sep,
                          flg_write_nulls, flg_write_paths, file_output, verbose):
    _check_string(var_path, "var_path")
    _check_string(var_conv, "var_conv")
    _check_string(var_null, "var_null")
    _check_optional_string(var_value, "var_value")
    _check_sep(row_sep, "row_sep")
    _check_sep(cha_sep, "cha_sep")
    _check_switch(flg_write_nulls, "flg_write_nulls")
    _check_switch(flg_write_paths, "flg_write_paths")
    _check_file_output(file_output)
    _check_switch(verbose, "verbose")
    # The file's columns are looked up by the native reader, which names a
    # missing one.
    flg_file, file, columns0 = _journey_table(Data, var_conv, row_sep)

    vy = pd.Series([], dtype="str")
    vc = pd.Series([], dtype="float64")
    vv = pd.Series([], dtype="float64")
    vn = pd.Series([], dtype="float64")
    if flg_file == 0:
        vy = _encode_paths(Data, var_path)
        vc = _column(Data, var_conv)
        vn = _column(Data, var_null)
        if var_value is not None:
            vv = _column(Data, var_value)
    flg_value = 0 if var_value is None else 1
    if file_output is None:
        file_output = ""

    res0 = __logistic_regression_py(
        flg_file=flg_file, file=_b(file), var_path=_b(var_path), var_conv=_b(var_conv),
        var_value=_b("" if var_value is None else var_value), var_null=_b(var_null),
        vy=vy, vc=vc, vv=vv, vn=vn, row_sep=_b(row_sep), cha_sep=_b(cha_sep),
        flg_write_nulls=flg_write_nulls, flg_write_paths=flg_write_paths,
        file_output=_b(file_output), verbose=verbose, flg_value=flg_value)

    texts, numbers = res0
    vchannels = _decode(texts[0])
    if file_output != "":
        attribution = file_output
    else:
        attribution = _path_table(texts, numbers, flg_write_paths, flg_value)
    return {"attribution": attribution,
            "parameters": _parameters_table(vchannels, numbers[0])}


def logistic_regression(Data, var_path, var_conv, var_null, var_value=None, row_sep=",",
                        cha_sep=">", flg_write_nulls=0, flg_write_paths=0, file_output=None,
                        verbose=1):
    return __logistic_regression(Data, var_path, var_conv, var_null, var_value, row_sep,
                                 cha_sep, flg_write_nulls, flg_write_paths, file_output,
                                 verbose)
