# logistic_regression: channel weights from a logistic model of conversion
# fitted by gradient descent, with path-level credits.

cimport cython

cdef extern from "models/logistic.h" nogil:
    result_pair logistic_regression_py(vector[string]& vy, vector[unsigned long]& vc,
                                       vector[double]& vv, vector[unsigned long]& vn,
                                       string row_sep, string cha_sep, int flg_write_nulls,
                                       int flg_write_paths, string file_output,
                                       int verbose) except +tessivar_native_error


cdef tuple _logistic_regression_call(vy, vc, vv, vn, string row_sep, string cha_sep,
                                     int flg_write_nulls, int flg_write_paths, string file_output,
                                     int verbose, bint inner=False):
    """The typed step shared by __logistic_regression_py and __logistic_regression: with `inner` (for
    the validating function) the paths may be texts and the results come back as arrays, otherwise
    as lists, as the typed function returns them."""
    cdef vector[unsigned long] c_vc
    cdef vector[double] c_vv
    cdef vector[unsigned long] c_vn
    _fill_counts(vc, c_vc, "vc")
    _fill_doubles(vv, c_vv, "vv")
    _fill_counts(vn, c_vn, "vn")
    cdef vector[string] paths
    _fill_texts(vy, &paths, "vy", inner)
    cdef result_pair r
    _c_locale()
    with nogil:
        _take(r, logistic_regression_py(paths, c_vc, c_vv, c_vn, row_sep, cha_sep,
                                        flg_write_nulls, flg_write_paths, file_output, verbose))
        _release(paths)
        _release(c_vc)
        _release(c_vv)
        _release(c_vn)
    return _result_arrays(r) if inner else _result_pair(r)


@cython.embedsignature(False)
def __logistic_regression_py(vy, vc, vv, vn, string row_sep, string cha_sep, int flg_write_nulls,
                             int flg_write_paths, string file_output, int verbose):
    """__logistic_regression_py(vector[string] vy, vector[unsigned long] vc, vector[double] vv, vector[unsigned long] vn, string row_sep, string cha_sep, int flg_write_nulls, int flg_write_paths, string file_output, int verbose)"""
    return _logistic_regression_call(vy, vc, vv, vn, row_sep, cha_sep, flg_write_nulls,
                                     flg_write_paths, file_output, verbose)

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
        vy = _path_texts(Data, var_path)
        vc = _column(Data, var_conv)
        vn = _column(Data, var_null)
        if var_value is not None:
            vv = _column(Data, var_value)
    else:
        # The journeys of the file in the vectors a table would fill.
        vy, vc, vv, vn = _read_journey_file(file, row_sep, var_path, var_conv, var_value,
                                            var_null, file_output)
    flg_value = 0 if var_value is None else 1
    if file_output is None:
        file_output = ""

    res0 = _logistic_regression_call(
        vy=vy, vc=vc, vv=vv, vn=vn, row_sep=_b(row_sep), cha_sep=_b(cha_sep),
        flg_write_nulls=flg_write_nulls, flg_write_paths=flg_write_paths,
        file_output=_file_name(file_output, "file_output"), verbose=verbose, inner=True)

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
