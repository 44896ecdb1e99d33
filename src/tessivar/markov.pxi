# markov_model: Markov-chain attribution with removal effects or per-channel
# parameters estimated by simulation.

cimport cython


cdef extern from "models/markov.h" nogil:
    result_pair markov_model_py(int flg_file, string file, string var_path, string var_conv,
                                string var_value, string var_null, vector[string]& vy,
                                vector[unsigned long]& vc, vector[double]& vv,
                                vector[unsigned long]& vn, string row_sep, string cha_sep,
                                int type, unsigned long order, unsigned long nsim_start,
                                unsigned long max_step, unsigned long ncore, unsigned long nfold,
                                unsigned long seed, double conv_par, double rate_step_sim,
                                int verbose, int flg_out_tran_mtx, string file_output,
                                int flg_write_nulls, int flg_write_paths, int flg_value,
                                int flg_null) except +tessivar_native_error


cdef tuple _markov_model_call(int flg_file, string file, string var_path, string var_conv,
                              string var_value, string var_null, vy, vc, vv, vn, string row_sep,
                              string cha_sep, int type, unsigned long order,
                              unsigned long nsim_start, unsigned long max_step,
                              unsigned long ncore, unsigned long nfold, unsigned long seed,
                              double conv_par, double rate_step_sim, int verbose,
                              int flg_out_tran_mtx, string file_output, int flg_write_nulls,
                              int flg_write_paths, int flg_value=-1, int flg_null=-1,
                              bint inner=False):
    """The typed step shared by __markov_model_py and __markov_model: with `inner` (for the validating
    function) the paths may be texts and the results come back as arrays, otherwise as lists, as
    the typed function returns them."""
    cdef vector[string] c_vy
    cdef vector[unsigned long] c_vc
    cdef vector[double] c_vv
    cdef vector[unsigned long] c_vn
    _fill_texts(vy, &c_vy, "vy", inner)
    _fill_counts(vc, c_vc, "vc")
    _fill_doubles(vv, c_vv, "vv")
    _fill_counts(vn, c_vn, "vn")
    # flg_value, flg_null: 1 the column is named (an empty name included), 0
    # it is not, -1 (the default) an empty name means no column.
    cdef result_pair r
    _c_locale()
    with nogil:
        _take(r, markov_model_py(flg_file, file, var_path, var_conv, var_value, var_null, c_vy,
                                 c_vc, c_vv, c_vn, row_sep, cha_sep, type, order, nsim_start,
                                 max_step, ncore, nfold, seed, conv_par, rate_step_sim, verbose,
                                 flg_out_tran_mtx, file_output, flg_write_nulls, flg_write_paths,
                                 flg_value, flg_null))
        _release(c_vy)
        _release(c_vc)
        _release(c_vv)
        _release(c_vn)
    return _result_arrays(r) if inner else _result_pair(r)


@cython.embedsignature(False)
def __markov_model_py(int flg_file, string file, string var_path, string var_conv,
                      string var_value, string var_null, vy, vc, vv, vn, string row_sep,
                      string cha_sep, int type, unsigned long order, unsigned long nsim_start,
                      unsigned long max_step, unsigned long ncore, unsigned long nfold,
                      unsigned long seed, double conv_par, double rate_step_sim, int verbose,
                      int flg_out_tran_mtx, string file_output, int flg_write_nulls,
                      int flg_write_paths, int flg_value=-1, int flg_null=-1):
    """__markov_model_py(int flg_file, string file, string var_path, string var_conv, string var_value, string var_null, vector[string] vy, vector[unsigned long] vc, vector[double] vv, vector[unsigned long] vn, string row_sep, string cha_sep, int type, unsigned long order, unsigned long nsim_start, unsigned long max_step, unsigned long ncore, unsigned long nfold, unsigned long seed, double conv_par, double rate_step_sim, int verbose, int flg_out_tran_mtx, string file_output, int flg_write_nulls, int flg_write_paths, int flg_value=-1, int flg_null=-1)"""
    return _markov_model_call(flg_file, file, var_path, var_conv, var_value, var_null, vy, vc, vv,
                              vn, row_sep, cha_sep, type, order, nsim_start, max_step, ncore,
                              nfold, seed, conv_par, rate_step_sim, verbose, flg_out_tran_mtx,
                              file_output, flg_write_nulls, flg_write_paths, flg_value, flg_null)

def __markov_model(Data, var_path, var_conv, var_value, var_null, row_sep, cha_sep, type,
                   order, nsim_start, max_step, ncore, nfold, seed, conv_par, rate_step_sim,
                   verbose, flg_out_tran_mtx, file_output, flg_write_nulls, flg_write_paths):
    _check_string(var_path, "var_path")
    _check_string(var_conv, "var_conv")
    _check_optional_string(var_value, "var_value")
    _check_optional_string(var_null, "var_null")
    _check_sep(row_sep, "row_sep")
    _check_sep(cha_sep, "cha_sep")
    if type not in ("re", "cr", "odds", "diff_odds", "exp_odds"):
        raise NameError("type must be re or cr or odds or diff_odds or exp_odds")
    # Every range check is written so that NaN fails it too.
    if not order >= 1:
        raise NameError("order must be >= 1")
    if nsim_start is not None and not nsim_start >= 1:
        raise NameError("nsim must be >= 1")
    if max_step is not None and not max_step >= 1:
        raise NameError("max_step must be >= 1")
    if not ncore >= 1:
        raise NameError("ncore must be >= 1")
    if not nfold >= 1:
        raise NameError("nfold must be >= 1")
    if seed is not None and not seed >= 0:
        raise NameError("seed must be >= 0")
    if seed is None:
        seed = 18446744073709551615
    if not 0 <= conv_par <= 1:
        raise NameError("conv_par must be into [0,1]")
    if not rate_step_sim > 0:
        raise NameError("rate_step_sim must be > 0")
    _check_switch(verbose, "verbose")
    if flg_out_tran_mtx != 0 and flg_out_tran_mtx != 1 and flg_out_tran_mtx != 2:
        raise NameError("flg_out_tran_mtx must be 0, 1 or 2")
    _check_file_output(file_output)
    _check_switch(flg_write_nulls, "flg_write_nulls")
    _check_switch(flg_write_paths, "flg_write_paths")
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
    if max_step is None:
        max_step = 0
    if file_output is None:
        file_output = ""
    type_code = {"re": 0, "cr": 1, "odds": 2, "diff_odds": 3, "exp_odds": 4}[type]

    res0 = _markov_model_call(
        flg_file=flg_file, file=_file_name(file, "Data"),
        var_path=_text_argument(var_path, "var_path"),
        var_conv=_text_argument(var_conv, "var_conv"),
        var_value=_text_argument(var_value, "var_value"),
        var_null=_text_argument(var_null, "var_null"), vy=vy, vc=vc, vv=vv, vn=vn,
        row_sep=_b(row_sep), cha_sep=_b(cha_sep), type=type_code, order=order,
        nsim_start=nsim_start, max_step=max_step, ncore=ncore, nfold=nfold, seed=seed,
        conv_par=conv_par, rate_step_sim=rate_step_sim, verbose=verbose,
        flg_out_tran_mtx=flg_out_tran_mtx, file_output=_file_name(file_output, "file_output"),
        flg_write_nulls=flg_write_nulls, flg_write_paths=flg_write_paths, flg_value=flg_value,
        flg_null=flg_null, inner=True)

    texts, numbers = res0
    vchannels = _decode(texts[0])
    res = {}
    if flg_out_tran_mtx == 0 or flg_out_tran_mtx == 1:
        if type == "re":
            if file_output != "":
                res["attribution"] = "Attribution written to: " + file_output
            else:
                cols = {"channel": pd.Series(vchannels, dtype=object),
                        "total_conversions": _float_series(numbers[6])}
                if flg_value == 1:
                    cols["total_conversion_value"] = _float_series(numbers[7])
                res["attribution"] = pd.DataFrame(cols)
        else:
            if file_output != "":
                res["attribution"] = file_output
            else:
                res["attribution"] = _path_table(texts, numbers, flg_write_paths, flg_value)
        res["parameters"] = _parameters_table(vchannels, numbers[0])
    if flg_out_tran_mtx == 1 or flg_out_tran_mtx == 2:
        res["transition_matrix"] = pd.DataFrame({
            "id_channel_from": _text_series(texts[3]),
            "id_channel_to": _text_series(texts[4]),
            "transition_probability": _float_series(numbers[8])})
        res["channels"] = pd.DataFrame({
            "id_channel": pd.Series(np.arange(len(vchannels), dtype=np.int64)),
            "channel": pd.Series(vchannels, dtype=object)})
    return res


def markov_model(Data, var_path, var_conv, var_value=None, var_null=None, row_sep=",",
                 cha_sep=">", type="odds", order=1, nsim_start=1e5, max_step=None, ncore=1,
                 nfold=10, seed=1234567, conv_par=0.05, rate_step_sim=1.5, verbose=1,
                 flg_out_tran_mtx=0, file_output=None, flg_write_nulls=1, flg_write_paths=0):
    return __markov_model(Data, var_path, var_conv, var_value, var_null, row_sep, cha_sep, type,
                          order, nsim_start, max_step, ncore, nfold, seed, conv_par,
                          rate_step_sim, verbose, flg_out_tran_mtx, file_output, flg_write_nulls,
                          flg_write_paths)
