# compare_models: the attribution models compared by simulated re-allocation
# of traffic, on a journey table or on touch events with daily click-through
# rates.

cimport cython

cdef extern from "models/compare.h" nogil:
    ctypedef pair[vector[string], cpplist[vector[vector[double]]]] compare_result
    compare_result compare_models_mta_py(vector[string]& vy, vector[unsigned long]& vc,
                                         vector[unsigned long]& vn, string var_path,
                                         string var_conv, string var_null, string cha_sep,
                                         double perc_reall, double perc_sample,
                                         unsigned long max_nsim, double min_perc_traffic,
                                         unsigned long niter, unsigned long flg_extra_path,
                                         unsigned long max_markov_order, unsigned long seed,
                                         int verbose) except +tessivar_native_error
    compare_result compare_models_mta_mmm_py(vector[unsigned long]& tab_paths_id_path,
                                             vector[string]& tab_paths_time_str,
                                             vector[string]& tab_paths_channel,
                                             vector[string]& tab_ctr_day_str,
                                             vector[vector[double]]& tab_ctr_ctr,
                                             string channel_conv_name, double perc_reall,
                                             double perc_sample, unsigned long max_nsim,
                                             double min_perc_traffic, unsigned long niter,
                                             unsigned long flg_extra_path,
                                             unsigned long max_markov_order,
                                             unsigned long seed, int verbose) except +tessivar_native_error


cdef tuple _compare_result(compare_result& r):
    return (list(r.first), [m for m in r.second])


cdef _check_compare_settings(perc_reall, perc_sample, max_nsim, min_perc_traffic, niter,
                             flg_extra_path, max_markov_order, seed, verbose):
    # Every range check is written so that NaN fails it too.
    if not (0 < perc_reall < 1):
        raise NameError("perc_reall must be in (0,1)")
    if not (0 < perc_sample < 1):
        raise NameError("perc_sample must be in (0,1)")
    if not max_nsim >= 10000:
        raise NameError("max_nsim must >= 10000")
    if not (0 < min_perc_traffic < 1):
        raise NameError("min_perc_traffic must be in (0,1)")
    if not niter > 0:
        raise NameError("niter must > 0")
    if flg_extra_path != 0 and flg_extra_path != 1:
        raise NameError("flg_extra_path must be  False or True")
    if not max_markov_order > 0:
        raise NameError("max_markov_order must > 0")
    if seed is not None and not seed >= 0:
        raise NameError("seed must be >= 0")


cdef dict _compare_tables(tuple res0):
    names, (perf, alloc) = res0
    models_name = [x.decode("utf-8") for x in names]
    res_performance = pd.DataFrame(perf)
    if len(perf) == 0:
        res_performance = pd.DataFrame(columns=models_name, dtype=np.float64)
    res_performance.columns = models_name
    del res_performance["original"]
    others = [x for x in models_name if x != "original"]
    res_allocation = pd.DataFrame(alloc, dtype=np.float64)
    if len(alloc) == 0:
        res_allocation = pd.DataFrame(columns=others, dtype=np.float64)
    res_allocation.columns = others
    return {"performance": res_performance, "allocation": res_allocation}


@cython.embedsignature(False)
def __compare_models_mta_py(vy, vc, vn, string var_path, string var_conv, string var_null,
                            string cha_sep, double perc_reall, double perc_sample,
                            unsigned long max_nsim, double min_perc_traffic, unsigned long niter,
                            unsigned long flg_extra_path, unsigned long max_markov_order,
                            unsigned long seed, unsigned long verbose):
    """__compare_models_mta_py(vector[string] vy, vector[unsigned long] vc, vector[unsigned long] vn, string var_path, string var_conv, string var_null, string cha_sep, double perc_reall, double perc_sample, unsigned long max_nsim, double min_perc_traffic, unsigned long niter, unsigned long flg_extra_path, unsigned long max_markov_order, unsigned long seed, unsigned long verbose)"""
    cdef vector[unsigned long] c_vc
    cdef vector[unsigned long] c_vn
    _fill_counts(vc, c_vc, "vc")
    _fill_counts(vn, c_vn, "vn")
    cdef vector[string] c_vy
    _fill_texts(vy, &c_vy, "vy")
    cdef compare_result r
    cdef int c_verbose = <int>verbose
    _c_locale()
    with nogil:
        _take(r, compare_models_mta_py(c_vy, c_vc, c_vn, var_path, var_conv, var_null, cha_sep,
                                       perc_reall, perc_sample, max_nsim, min_perc_traffic, niter,
                                       flg_extra_path, max_markov_order, seed, c_verbose))
    return _compare_result(r)


def __compare_models_mta(Data, var_path, var_conv, var_null, cha_sep, perc_reall, perc_sample,
                         max_nsim, min_perc_traffic, niter, flg_extra_path, max_markov_order,
                         seed, verbose):
    _check_string(var_path, "var_path")
    _check_string(var_conv, "var_conv")
    _check_string(var_null, "var_null")
    _check_sep(cha_sep, "cha_sep")
    _check_compare_settings(perc_reall, perc_sample, max_nsim, min_perc_traffic, niter,
                            flg_extra_path, max_markov_order, seed, verbose)
    if seed is None:
        seed = 18446744073709551615
    _check_switch(verbose, "verbose")
    if "DataFrame" not in str(ftype(Data)):
        raise NameError("Data must be a DataFrame")
    _check_converting(Data, var_conv)
    if var_path not in Data.columns:
        raise NameError("var_path must be a column name of Data")
    if var_null not in Data.columns:
        raise NameError("var_null must be a column name of Data")

    vy = _path_texts(Data, var_path)
    vc = _column(Data, var_conv)
    vn = _column(Data, var_null)
    res0 = __compare_models_mta_py(
        vy=vy, vc=vc, vn=vn, var_path=_text_argument(var_path, "var_path"),
        var_conv=_text_argument(var_conv, "var_conv"),
        var_null=_text_argument(var_null, "var_null"), cha_sep=_b(cha_sep),
        perc_reall=perc_reall, perc_sample=perc_sample, max_nsim=max_nsim,
        min_perc_traffic=min_perc_traffic, niter=niter, flg_extra_path=flg_extra_path,
        max_markov_order=max_markov_order, seed=seed, verbose=verbose)
    return _compare_tables(res0)


@cython.embedsignature(False)
def __compare_models_mta_mmm_py(tab_paths_id_path, tab_paths_time_str, tab_paths_channel,
                                tab_ctr_day_str, tab_ctr_ctr, string channel_conv_name,
                                double perc_reall, double perc_sample, unsigned long max_nsim,
                                double min_perc_traffic, unsigned long niter,
                                unsigned long flg_extra_path, unsigned long max_markov_order,
                                unsigned long seed, int verbose):
    """__compare_models_mta_mmm_py(vector[unsigned long] tab_paths_id_path, vector[string] tab_paths_time_str, vector[string] tab_paths_channel, vector[string] tab_ctr_day_str, vector[vector[double]] tab_ctr_ctr, string channel_conv_name, double perc_reall, double perc_sample, unsigned long max_nsim, double min_perc_traffic, unsigned long niter, unsigned long flg_extra_path, unsigned long max_markov_order, unsigned long seed, int verbose)"""
    cdef vector[unsigned long] c_tab_paths_id_path
    _fill_counts(tab_paths_id_path, c_tab_paths_id_path, "tab_paths_id_path")
    cdef vector[string] c_time, c_channel, c_day
    cdef vector[vector[double]] c_ctr
    _fill_texts(tab_paths_time_str, &c_time, "tab_paths_time_str")
    _fill_texts(tab_paths_channel, &c_channel, "tab_paths_channel")
    _fill_texts(tab_ctr_day_str, &c_day, "tab_ctr_day_str")
    _fill_matrix(tab_ctr_ctr, c_ctr, "tab_ctr_ctr")
    cdef compare_result r
    _c_locale()
    with nogil:
        _take(r, compare_models_mta_mmm_py(c_tab_paths_id_path, c_time, c_channel, c_day, c_ctr,
                                           channel_conv_name, perc_reall, perc_sample, max_nsim,
                                           min_perc_traffic, niter, flg_extra_path,
                                           max_markov_order, seed, verbose))
    return _compare_result(r)


def __compare_models_mta_mmm(df_paths, df_ctr, channel_conv_name, perc_reall, perc_sample,
                             max_nsim, min_perc_traffic, niter, flg_extra_path,
                             max_markov_order, seed, verbose):
    if "DataFrame" not in str(ftype(df_paths)):
        raise NameError("df_paths must be a DataFrame")
    for name in ("id_path", "timestamp", "channel"):
        if df_paths.columns.astype(str).str.contains(name, regex=False).sum() == 0:
            raise NameError(name + " must be a column name of df_paths")
    if np.sum(df_paths.isna().sum()) > 0:
        raise NameError("df_paths cannot include NaN")
    if len(df_paths) == 0:
        raise ValueError("df_paths has no rows: the comparison needs touch events")
    # A fractional id would be truncated on the way in and merge two journeys.
    # The exact ids, whatever the cells: sorted and handed over as integers.
    ids = _id_values(_series(df_paths, "id_path", "df_paths").to_numpy(), "id_path")
    # The text cells are checked before the sort, which could not order
    # other cells, so that a refusal names the row the caller sees.
    times = _series(df_paths, "timestamp", "df_paths")
    t_codes, t_uniq, t_enc = _text_codes(times, "df_paths column 'timestamp'")
    channels = _series(df_paths, "channel", "df_paths")
    c_codes, c_uniq, c_enc = _text_codes(channels, "df_paths column 'channel'")
    # By journey, then time, stably, in the core: a sort of millions of
    # events by pandas would take seconds and not answer Ctrl-C.
    order = _journey_order(ids, t_enc[t_codes].tolist())
    if order is None:
        order = np.arange(len(ids))
    tab_paths_id_path = ids[order]
    tab_paths_time_str = t_enc[t_codes[order]].tolist()
    tab_paths_channel = c_enc[c_codes[order]].tolist()
    ch = channels.iloc[order].drop_duplicates()
    vcolumns = list(ch[ch != channel_conv_name])
    if "DataFrame" not in str(ftype(df_ctr)):
        raise NameError("df_ctr must be a DataFrame")
    if df_ctr.columns.astype(str).str.contains("timestamp", regex=False).sum() == 0:
        raise NameError("timestamp must be a column name of df_ctr")
    tmp = df_ctr.isna().sum()
    nrow = len(df_ctr)
    if any((x > 0) and (x < nrow) for x in tmp):
        raise NameError("df_ctr admits columns completely NaN or completely real-valued")
    dup = df_ctr.columns[df_ctr.columns.duplicated()]
    for name in ["timestamp"] + vcolumns:
        if name in dup:
            raise ValueError("df_ctr has more than one column named " + str(name))
    # The rates as checked numbers: a channel without rates (missing cells of
    # any kind) gets 1.0, whatever the dtype of its column.
    tab_ctr_ctr = np.empty((nrow, len(vcolumns)), dtype=np.float64)
    for j, name in enumerate(vcolumns):
        if name not in df_ctr.columns:
            raise ValueError("df_ctr has no column for the channel %r of df_paths" % (name,))
        tab_ctr_ctr[:, j] = _number_cells(df_ctr[name], "df_ctr column %r" % (name,), True)
    days = df_ctr["timestamp"]
    d_codes, d_uniq, d_enc = _text_codes(days, "df_ctr column 'timestamp'")
    d_order = pd.DataFrame({"timestamp": days.to_numpy()}).sort_values(
        "timestamp", kind="stable").index.to_numpy()
    tab_ctr_day_str = d_enc[d_codes[d_order]].tolist()
    tab_ctr_ctr = tab_ctr_ctr[d_order]
    tab_ctr_ctr[np.isnan(tab_ctr_ctr)] = 1.0
    if ftype(channel_conv_name) != str:
        raise NameError("channel_conv_name must be a string")
    _check_compare_settings(perc_reall, perc_sample, max_nsim, min_perc_traffic, niter,
                            flg_extra_path, max_markov_order, seed, verbose)
    if seed is None:
        seed = 18446744073709551615
    _check_switch(verbose, "verbose")
    res0 = __compare_models_mta_mmm_py(
        tab_paths_id_path=tab_paths_id_path, tab_paths_time_str=tab_paths_time_str,
        tab_paths_channel=tab_paths_channel, tab_ctr_day_str=tab_ctr_day_str,
        tab_ctr_ctr=tab_ctr_ctr,
        channel_conv_name=_text_argument(channel_conv_name, "channel_conv_name"),
        perc_reall=perc_reall, perc_sample=perc_sample, max_nsim=max_nsim,
        min_perc_traffic=min_perc_traffic, niter=niter, flg_extra_path=flg_extra_path,
        max_markov_order=max_markov_order, seed=seed, verbose=verbose)
    return _compare_tables(res0)


def compare_models(df_paths, var_path=None, var_conv=None, var_null=None, cha_sep=">",
                   channel_conv_name=None, df_ctr=None, perc_reall=0.10, perc_sample=0.10,
                   max_nsim=10000, min_perc_traffic=0.005, niter=10, flg_extra_path=1,
                   max_markov_order=3, seed=1234567, verbose=1):
    if channel_conv_name == None:
        return __compare_models_mta(df_paths, var_path, var_conv, var_null, cha_sep, perc_reall,
                                    perc_sample, max_nsim, min_perc_traffic, niter,
                                    flg_extra_path, max_markov_order, seed, verbose)
    # The events carry their journeys' channels one by one, so the separator
    # splits nothing here; it is refused as every separator is.
    _check_sep(cha_sep, "cha_sep")
    return __compare_models_mta_mmm(df_paths, df_ctr, channel_conv_name, perc_reall,
                                    perc_sample, max_nsim, min_perc_traffic, niter,
                                    flg_extra_path, max_markov_order, seed, verbose)


# describe_complexity: journeys, channels, order-k states and the sizes of
# the groups of states that journeys link together.

cdef extern from "models/complexity.h" nogil:
    cpplist[vector[double]] describe_complexity_py(vector[string]& vy, unsigned long order,
                                                    string sep) except +tessivar_native_error


@cython.embedsignature(False)
def __describe_complexity_py(vy, unsigned long order, string sep):
    """__describe_complexity_py(vector[string] vy, unsigned long order, string sep)"""
    cdef vector[string] c_vy
    _fill_texts(vy, &c_vy, "vy")
    cdef cpplist[vector[double]] res
    with nogil:
        _take(res, describe_complexity_py(c_vy, order, sep))
    return [list(v) for v in res]


def __describe_complexity(Data, var_path, order, sep):
    if "DataFrame" not in str(ftype(Data)):
        raise NameError("Data must be a DataFrame")
    if ftype(var_path) != str:
        raise NameError("var_path must be a string")
    if var_path not in Data.columns:
        raise NameError("var_path must be a column of Data")
    if order < 1:
        raise NameError("order must be >= 1")
    _check_sep(sep, "sep")
    res = __describe_complexity_py(_path_texts(Data, var_path), order, sep.encode("utf-8"))
    res_fin = {"npaths": res[0], "nchannels": res[1], "nchannels_sim": res[2],
               "group_len": [x for x in res[3] if x > 0]}
    return res_fin


def describe_complexity(Data, var_path, order=1, sep=">"):
    return __describe_complexity(Data, var_path, order, sep)
