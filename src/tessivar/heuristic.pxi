# heuristic_models: first-, last- and linear-touch attribution.

cimport cython


cdef tuple _heuristic_models_call(int flg_file, string file, string var_path, string var_conv,
                                  string var_value, string row_sep, vy, vc, vv, string cha_sep,
                                  int verbose, string file_output, int flg_write_nulls,
                                  int flg_write_paths, int flg_value=-1, bint inner=False):
    """The typed step shared by __heuristic_models_py and __heuristic_models: with `inner` (for the
    validating function) the paths may be texts and the results come back as arrays, otherwise as
    lists, as the typed function returns them."""
    cdef vector[string] c_vy
    cdef vector[unsigned long] c_vc
    cdef vector[double] c_vv
    _fill_texts(vy, &c_vy, "vy", inner)
    _fill_counts(vc, c_vc, "vc")
    _fill_doubles(vv, c_vv, "vv")
    # flg_value: 1 a value column is named (an empty name included), 0 it is
    # not, -1 (the default) an empty name means no column.
    cdef result_pair r
    _c_locale()
    with nogil:
        _take(r, heuristic_models_py(flg_file, file, var_path, var_conv, var_value, row_sep,
                                     c_vy, c_vc, c_vv, cha_sep, verbose, file_output,
                                     flg_write_nulls, flg_write_paths, flg_value))
        _release(c_vy)
        _release(c_vc)
        _release(c_vv)
    return _result_arrays(r) if inner else _result_pair(r)


@cython.embedsignature(False)
def __heuristic_models_py(int flg_file, string file, string var_path, string var_conv,
                          string var_value, string row_sep, vy, vc, vv, string cha_sep,
                          int verbose, string file_output, int flg_write_nulls,
                          int flg_write_paths, int flg_value=-1):
    """__heuristic_models_py(int flg_file, string file, string var_path, string var_conv, string var_value, string row_sep, vector[string] vy, vector[unsigned long] vc, vector[double] vv, string cha_sep, int verbose, string file_output, int flg_write_nulls, int flg_write_paths, int flg_value=-1)"""
    return _heuristic_models_call(flg_file, file, var_path, var_conv, var_value, row_sep, vy, vc,
                                  vv, cha_sep, verbose, file_output, flg_write_nulls,
                                  flg_write_paths, flg_value)

def __heuristic_models(Data, var_path, var_conv, var_value, row_sep, cha_sep, verbose,
                       file_output, flg_write_nulls, flg_write_paths):
    _check_string(var_path, "var_path")
    _check_string(var_conv, "var_conv")
    _check_optional_string(var_value, "var_value")
    _check_sep(row_sep, "row_sep")
    _check_sep(cha_sep, "cha_sep")
    _check_switch(verbose, "verbose")
    _check_file_output(file_output)
    _check_switch(flg_write_nulls, "flg_write_nulls")
    _check_switch(flg_write_paths, "flg_write_paths")
    flg_file, file, columns0 = _journey_table(Data, var_conv, row_sep)
    _check_columns(columns0, [("var_path", var_path), ("var_conv", var_conv),
                              ("var_value", var_value)])

    vy = pd.Series([], dtype="str")
    vc = pd.Series([], dtype="float64")
    vv = pd.Series([], dtype="float64")
    if flg_file == 0:
        vy = _path_texts(Data, var_path)
        vc = _column(Data, var_conv)
        if var_value is not None:
            vv = _column(Data, var_value)
    flg_value = 0 if var_value is None else 1
    if var_value is None:
        var_value = ""
    file_output0 = "" if file_output is None else file_output

    res0 = _heuristic_models_call(
        flg_file=flg_file, file=_file_name(file, "Data"),
        var_path=_text_argument(var_path, "var_path"),
        var_conv=_text_argument(var_conv, "var_conv"),
        var_value=_text_argument(var_value, "var_value"), row_sep=_b(row_sep), vy=vy, vc=vc,
        vv=vv, cha_sep=_b(cha_sep), verbose=verbose,
        file_output=_file_name(file_output0, "file_output"),
        flg_write_nulls=flg_write_nulls, flg_write_paths=flg_write_paths, flg_value=flg_value,
        inner=True)

    if file_output0 != "":
        return "Attribution saved to: " + file_output
    texts, numbers = res0
    cols = [("path_id", "int", numbers[0])]
    if flg_write_paths == 1:
        cols.append(("path", "text", texts[0]))
    cols.append(("channel", "text", texts[1]))
    cols.append(("channel_position", "int", numbers[1]))
    for name, k in [("first_touch", 2), ("last_touch", 4), ("linear_touch", 6)]:
        cols.append((name + "_conversions", "float", numbers[k]))
        if flg_value == 1:
            cols.append((name + "_value", "float", numbers[k + 1]))
    return _frame(cols)

def heuristic_models(Data, var_path, var_conv, var_value=None, row_sep=",", cha_sep=">",
                     verbose=1, file_output=None, flg_write_nulls=0, flg_write_paths=0):
    return __heuristic_models(Data, var_path, var_conv, var_value, row_sep, cha_sep, verbose,
                              file_output, flg_write_nulls, flg_write_paths)
