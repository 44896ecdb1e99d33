# new_paths_attribution: journeys credited with the weights of a parameters
# table that a model returned.

cimport cython


cdef tuple _new_paths_attribution_call(int flg_file, string file, string var_path, string var_conv,
                                       string var_value, vy, vc, vv, vchannels, vindex,
                                       string row_sep, string cha_sep, int flg_write_nulls,
                                       int flg_write_paths, string file_output, int verbose,
                                       int flg_value=-1, bint inner=False):
    """The typed step shared by __new_paths_attribution_py and __new_paths_attribution: with `inner`
    (for the validating function) the paths may be texts and the results come back as arrays,
    otherwise as lists, as the typed function returns them."""
    cdef vector[string] c_vy
    cdef vector[unsigned long] c_vc
    cdef vector[double] c_vv
    cdef vector[string] c_vchannels
    cdef vector[double] c_vindex
    _fill_texts(vy, &c_vy, "vy", inner)
    _fill_counts(vc, c_vc, "vc")
    _fill_doubles(vv, c_vv, "vv")
    _fill_texts(vchannels, &c_vchannels, "vchannels")
    _fill_doubles(vindex, c_vindex, "vindex")
    # flg_value: 1 a value column is named (an empty name included), 0 it is
    # not, -1 (the default) an empty name means no column.
    cdef result_pair r
    _c_locale()
    with nogil:
        _take(r, new_paths_attribution_py(flg_file, file, var_path, var_conv, var_value, c_vy,
                                          c_vc, c_vv, c_vchannels, c_vindex, row_sep, cha_sep,
                                          flg_write_nulls, flg_write_paths, file_output, verbose,
                                          flg_value))
        _release(c_vy)
        _release(c_vc)
        _release(c_vv)
    return _result_arrays(r) if inner else _result_pair(r)


@cython.embedsignature(False)
def __new_paths_attribution_py(int flg_file, string file, string var_path, string var_conv,
                               string var_value, vy, vc, vv, vchannels, vindex, string row_sep,
                               string cha_sep, int flg_write_nulls, int flg_write_paths,
                               string file_output, int verbose, int flg_value=-1):
    """__new_paths_attribution_py(int flg_file, string file, string var_path, string var_conv, string var_value, vector[string] vy, vector[unsigned long] vc, vector[double] vv, vector[string] vchannels, vector[double] vindex, string row_sep, string cha_sep, int flg_write_nulls, int flg_write_paths, string file_output, int verbose, int flg_value=-1)"""
    return _new_paths_attribution_call(flg_file, file, var_path, var_conv, var_value, vy, vc, vv,
                                       vchannels, vindex, row_sep, cha_sep, flg_write_nulls,
                                       flg_write_paths, file_output, verbose, flg_value)

def __new_paths_attribution(Data, var_path, var_conv, Dparams, var_value, row_sep, cha_sep,
                            flg_write_nulls, flg_write_paths, file_output):
    _check_string(var_path, "var_path")
    _check_string(var_conv, "var_conv")
    _check_optional_string(var_value, "var_value")
    _check_sep(row_sep, "row_sep")
    _check_sep(cha_sep, "cha_sep")
    if ftype(Data) == str:
        if not os.path.isfile(Data):
            raise NameError("Data must be a pd.DataFrame or a string containing a valid file address")
        if file_output is not None and not os.path.isfile(file_output):
            raise NameError("file_output must be a string containing a file address")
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
    if "DataFrame" not in str(ftype(Dparams)):
        raise NameError("Dparams must be a DataFrame")
    _check_switch(flg_write_nulls, "flg_write_nulls")
    _check_switch(flg_write_paths, "flg_write_paths")
    if not set(Dparams.columns).issubset({"channel", "parameter"}):
        raise NameError("Dparams not correct")

    vchannels = _encode_cells(_series(Dparams, "channel", "Dparams"), "Dparams column 'channel'")
    vindex = _cells(_series(Dparams, "parameter", "Dparams").tolist(),
                    "Dparams column 'parameter'")
    flg_value = 0 if var_value is None else 1
    if var_value is None:
        var_value = ""
    file_output0 = "" if file_output is None else file_output

    res0 = _new_paths_attribution_call(
        flg_file=flg_file, file=_file_name(file, "Data"),
        var_path=_text_argument(var_path, "var_path"),
        var_conv=_text_argument(var_conv, "var_conv"),
        var_value=_text_argument(var_value, "var_value"), vy=vy, vc=vc, vv=vv,
        vchannels=vchannels, vindex=vindex, row_sep=_b(row_sep), cha_sep=_b(cha_sep),
        flg_write_nulls=flg_write_nulls, flg_write_paths=flg_write_paths,
        file_output=_file_name(file_output0, "file_output"), verbose=0,
        flg_value=flg_value, inner=True)

    texts, numbers = res0
    parameters = pd.DataFrame({"channel": _text_series(texts[0]),
                               "parameter": _float_series(numbers[0])})
    if file_output0 != "":
        attribution = file_output
    else:
        attribution = _path_table(texts, numbers, flg_write_paths, flg_value)
    return {"attribution": attribution, "parameters": parameters}


def new_paths_attribution(Data, var_path, var_conv, Dparams, var_value=None, row_sep=",",
                          cha_sep=">", flg_write_nulls=1, flg_write_paths=0, file_output=None):
    return __new_paths_attribution(Data, var_path, var_conv, Dparams, var_value, row_sep,
                                   cha_sep, flg_write_nulls, flg_write_paths, file_output)
