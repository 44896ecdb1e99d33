# next_best_action_train: rules "after these channels, the next one leads to
# this conversion rate", learned by Markov simulation; next_best_action: the
# best next channel of one journey under those rules.

cimport cython


cdef extern from "models/next_best_action.h" nogil:
    result_pair next_best_action_train_py(int flg_file, string file, string var_path,
                                          string var_conv, string var_null, vector[string]& vy,
                                          vector[unsigned long]& vc, vector[unsigned long]& vn,
                                          string row_sep, string cha_sep,
                                          unsigned long max_order, unsigned long nsim_start,
                                          unsigned long max_step, unsigned long ncore,
                                          unsigned long nfold, unsigned long seed,
                                          double conv_par, double rate_step_sim,
                                          double min_sample_index, int verbose,
                                          int flg_null) except +tessivar_native_error
    result_pair next_best_action_py(string new_path, string sep, vector[string]& v_index_from,
                                    vector[double]& v_index_to, vector[double]& v_index_value,
                                    vector[string]& vchannels
                                    ) except +tessivar_native_error


@cython.embedsignature(False)
def __next_best_action_train_py(int flg_file, string file, string var_path, string var_conv,
                                string var_null, vy, vc, vn, string row_sep, string cha_sep,
                                unsigned long max_order, unsigned long nsim_start,
                                unsigned long max_step, unsigned long ncore, unsigned long nfold,
                                unsigned long seed, double conv_par, double rate_step_sim,
                                double min_sample_index, int verbose, int flg_null=-1):
    """__next_best_action_train_py(int flg_file, string file, string var_path, string var_conv, string var_null, vector[string] vy, vector[unsigned long] vc, vector[unsigned long] vn, string row_sep, string cha_sep, unsigned long max_order, unsigned long nsim_start, unsigned long max_step, unsigned long ncore, unsigned long nfold, unsigned long seed, double conv_par, double rate_step_sim, double min_sample_index, int verbose, int flg_null=-1)"""
    cdef vector[string] c_vy
    cdef vector[unsigned long] c_vc
    cdef vector[unsigned long] c_vn
    _fill_texts(vy, &c_vy, "vy")
    _fill_counts(vc, c_vc, "vc")
    _fill_counts(vn, c_vn, "vn")
    # flg_null: 1 the null column is named (an empty name included), 0 it is
    # not, -1 (the default) an empty name means no column.
    cdef result_pair r
    _c_locale()
    with nogil:
        _take(r, next_best_action_train_py(flg_file, file, var_path, var_conv, var_null, c_vy, c_vc,
                                           c_vn, row_sep, cha_sep, max_order, nsim_start, max_step,
                                           ncore, nfold, seed, conv_par, rate_step_sim,
                                           min_sample_index, verbose, flg_null))
    return _result_pair(r)


def __next_best_action_train(Data, var_path, var_conv, var_null, row_sep, cha_sep, max_order,
                             nsim_start, max_step, ncore, nfold, seed, conv_par, rate_step_sim,
                             min_sample_index, verbose):
    _check_string(var_path, "var_path")
    _check_string(var_conv, "var_conv")
    _check_optional_string(var_null, "var_null")
    _check_sep(row_sep, "row_sep")
    _check_sep(cha_sep, "cha_sep")
    # Every range check is written so that NaN fails it too.
    if not max_order >= 1:
        raise NameError("max_order must be >= 1")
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
    if not (0 <= conv_par <= 1):
        raise NameError("conv_par must be into [0,1]")
    if not rate_step_sim > 0:
        raise NameError("rate_step_sim must be > 0")
    # An infinite weight would turn every rate into NaN.
    if not 0 < min_sample_index < float("inf"):
        raise NameError("min_sample_index must > 0")
    _check_switch(verbose, "verbose")
    flg_file, file, columns0 = _journey_table(Data, var_conv, row_sep)
    _check_columns(columns0, [("var_path", var_path), ("var_conv", var_conv),
                              ("var_null", var_null)])

    vy = pd.Series([], dtype="str")
    vc = pd.Series([], dtype="float64")
    vn = pd.Series([], dtype="float64")
    if flg_file == 0:
        vy = _path_texts(Data, var_path)
        vc = _column(Data, var_conv)
        if var_null is not None:
            vn = _column(Data, var_null)
    flg_null = 0 if var_null is None else 1
    if var_null is None:
        var_null = ""
    if max_step is None:
        max_step = 0

    res0 = __next_best_action_train_py(
        flg_file=flg_file, file=_file_name(file, "Data"),
        var_path=_text_argument(var_path, "var_path"),
        var_conv=_text_argument(var_conv, "var_conv"),
        var_null=_text_argument(var_null, "var_null"), vy=vy, vc=vc, vn=vn, row_sep=_b(row_sep),
        cha_sep=_b(cha_sep), max_order=max_order, nsim_start=nsim_start, max_step=max_step,
        ncore=ncore, nfold=nfold, seed=seed, conv_par=conv_par, rate_step_sim=rate_step_sim,
        min_sample_index=min_sample_index, verbose=verbose, flg_null=flg_null)

    texts, numbers = res0
    n = len(texts[0])
    channels = pd.DataFrame({"id": pd.Series(np.arange(n, dtype=np.int64)),
                             "channel": _text_series(texts[0])})
    rates = pd.DataFrame({"path_from": _text_series(texts[1]),
                          "channel_to": _int_series(numbers[0]),
                          "conversion_rate": _float_series(numbers[1])})
    return {"channels": channels, "conversion_rates": rates}


def next_best_action_train(Data, var_path, var_conv, var_null, row_sep=",", cha_sep=">",
                           max_order=3, nsim_start=1e5, max_step=None, ncore=1, nfold=10,
                           seed=1234567, conv_par=0.05, rate_step_sim=1.5, min_sample_index=30,
                           verbose=1):
    return __next_best_action_train(Data, var_path, var_conv, var_null, row_sep, cha_sep,
                                    max_order, nsim_start, max_step, ncore, nfold, seed,
                                    conv_par, rate_step_sim, min_sample_index, verbose)


@cython.embedsignature(False)
def __next_best_action_py(string new_path, string sep, v_index_from, v_index_to, v_index_value,
                          vchannels):
    """__next_best_action_py(string new_path, string sep, vector[string] v_index_from, vector[double] v_index_to, vector[double] v_index_value, vector[string] vchannels)"""
    cdef vector[string] c_v_index_from
    cdef vector[double] c_v_index_to
    cdef vector[double] c_v_index_value
    cdef vector[string] c_vchannels
    _fill_texts(v_index_from, &c_v_index_from, "v_index_from")
    _fill_doubles(v_index_to, c_v_index_to, "v_index_to")
    _fill_doubles(v_index_value, c_v_index_value, "v_index_value")
    _fill_texts(vchannels, &c_vchannels, "vchannels")
    cdef result_pair r
    _c_locale()
    with nogil:
        _take(r, next_best_action_py(new_path, sep, c_v_index_from, c_v_index_to, c_v_index_value,
                                     c_vchannels))
    return _result_pair(r)


def __next_best_action(new_path, sep, Params):
    if ftype(new_path) != str:
        raise NameError("new_path must be a string")
    if "dict" in str(ftype(Params)):
        if re.sub("conversion_rates|channels", "", "".join(Params.keys())) != "":
            raise NameError("Params must be a dict including channels and conversion_rates")
    else:
        raise NameError("Params must be a dict including channels and conversion_rates")
    _check_sep(sep, "sep")
    rules = Params["conversion_rates"]
    table = "Params['conversion_rates']"
    res0 = __next_best_action_py(
        _text_argument(new_path, "new_path"), _b(sep),
        v_index_from=_encode_paths(rules, "path_from", table),
        v_index_to=_cells(_series(rules, "channel_to", table).tolist(),
                          table + " column 'channel_to'"),
        v_index_value=_cells(_series(rules, "conversion_rate", table).tolist(),
                             table + " column 'conversion_rate'"),
        vchannels=_encode_paths(Params["channels"], "channel", "Params['channels']"))
    texts, numbers = res0
    return {"suggested_action": texts[1][0].decode("utf-8"),
            "suggested_action_conversion_rate": numbers[0][0],
            "actions": pd.DataFrame({"channel": _text_series(texts[0]),
                                     "conversion_rate": _float_series(numbers[1])})}


def next_best_action(new_path, Params, sep=">"):
    return __next_best_action(new_path, sep, Params)
