# uam: attribution of aggregated time windows by a reward model scaled by
# click-through rates, optionally combined with the Markov model of journeys
# rebuilt from touch events.

from libc.stdint cimport uint64_t
from cpython.bytes cimport PyBytes_AS_STRING, PyBytes_GET_SIZE

cdef extern from "Python.h":
    # NULL without an error for a text not seen yet; an exception of the
    # text's own hash or comparison (a str subclass) is raised, not dropped.
    PyObject* PyDict_GetItemWithError(object, object) except? NULL
from cpython.ref cimport PyObject

cdef extern from "models/uam.h" nogil:
    pair[vector[double], vector[vector[double]]] uam_py(
        int flg_path, vector[unsigned long]& ids, vector[string]& channels, string conv_marker,
        unsigned long order, unsigned long nsim_start, unsigned long max_step,
        unsigned long ncore, unsigned long nfold, unsigned long seed, double conv_par,
        double rate_step_sim, int verbose, vector[string]& channels_aggr,
        vector[int]& types_aggr, vector[string]& time_from, vector[double]& conversions,
        vector[vector[double]]& touches, vector[vector[double]]& ctr) except +tessivar_native_error
    vector[size_t] event_order(const uint64_t* keys, const char** times,
                               const size_t* time_lens, size_t n) except +tessivar_native_error


cimport cython


@cython.embedsignature(False)
def __uam_py(int flg_path, tab_paths_id_path, tab_paths_time_str, tab_paths_channel, vcosts,
             string channel_conv_name, unsigned long order, unsigned long nsim_start,
             unsigned long max_step, unsigned long ncore, unsigned long nfold, unsigned long seed,
             double conv_par, double rate_step_sim, int verbose, vchannels_aggr,
             vector[int] vtype_channels_aggr, tab_aggr_time_from_str, tab_aggr_time_to_str,
             tab_aggr_conversions, tab_aggr_touches, tab_ctr_time_from_str, tab_ctr_time_to_str,
             tab_ctr_ctr):
    """__uam_py(int flg_path, vector[unsigned long] tab_paths_id_path, vector[string] tab_paths_time_str, vector[string] tab_paths_channel, vector[double] vcosts, string channel_conv_name, unsigned long order, unsigned long nsim_start, unsigned long max_step, unsigned long ncore, unsigned long nfold, unsigned long seed, double conv_par, double rate_step_sim, int verbose, vector[string] vchannels_aggr, vector[int] vtype_channels_aggr, vector[string] tab_aggr_time_from_str, vector[string] tab_aggr_time_to_str, vector[double] tab_aggr_conversions, vector[vector[double]] tab_aggr_touches, vector[string] tab_ctr_time_from_str, vector[string] tab_ctr_time_to_str, vector[vector[double]] tab_ctr_ctr)"""
    cdef vector[unsigned long] c_tab_paths_id_path
    cdef vector[string] c_tab_paths_channel
    cdef vector[double] c_vcosts
    cdef vector[string] c_vchannels_aggr
    cdef vector[string] c_tab_aggr_time_from_str
    cdef vector[double] c_tab_aggr_conversions
    _fill_counts(tab_paths_id_path, c_tab_paths_id_path, "tab_paths_id_path")
    _fill_texts(tab_paths_channel, &c_tab_paths_channel, "tab_paths_channel")
    _fill_doubles(vcosts, c_vcosts, "vcosts")
    _fill_texts(vchannels_aggr, &c_vchannels_aggr, "vchannels_aggr")
    _fill_texts(tab_aggr_time_from_str, &c_tab_aggr_time_from_str, "tab_aggr_time_from_str")
    _fill_doubles(tab_aggr_conversions, c_tab_aggr_conversions, "tab_aggr_conversions")
    cdef vector[vector[double]] touches, ctr
    _fill_texts(tab_paths_time_str, NULL, "tab_paths_time_str")
    _fill_texts(tab_aggr_time_to_str, NULL, "tab_aggr_time_to_str")
    _fill_matrix(tab_aggr_touches, touches, "tab_aggr_touches")
    _fill_texts(tab_ctr_time_from_str, NULL, "tab_ctr_time_from_str")
    _fill_texts(tab_ctr_time_to_str, NULL, "tab_ctr_time_to_str")
    _fill_matrix(tab_ctr_ctr, ctr, "tab_ctr_ctr")
    cdef pair[vector[double], vector[vector[double]]] r
    _c_locale()
    with nogil:
        _take(r, uam_py(flg_path, c_tab_paths_id_path, c_tab_paths_channel, channel_conv_name,
                        order, nsim_start, max_step, ncore, nfold, seed, conv_par, rate_step_sim,
                        verbose, c_vchannels_aggr, vtype_channels_aggr, c_tab_aggr_time_from_str,
                        c_tab_aggr_conversions, touches, ctr))
    # The result is lists of floats only, without cycles: collections while
    # it is built would just scan its rows again and again.
    cdef int gc_was_on = PyGC_Disable()
    try:
        return (r.first, r.second)
    finally:
        if gc_was_on:
            PyGC_Enable()


cdef list _encode_texts(values, str what, rows=None):
    """UTF-8 bytes of a column of texts; a cell that is no text, or a text
    that UTF-8 cannot encode, is refused with its row: its position, or for
    a sorted column rows[position], the row the caller gave."""
    cdef list cells = values.tolist()
    cdef Py_ssize_t i = 0, n = len(cells)
    cdef list out = [None] * n
    try:
        for i in range(n):
            _look_for_signal(i)
            x = cells[i]
            if not isinstance(x, str):
                raise TypeError("%s must hold texts: row %d holds %r"
                                % (what, i if rows is None else rows[i], x))
            out[i] = (<str>x).encode("utf-8")
    except UnicodeEncodeError as e:
        _refuse_encoding(e, what, i if rows is None else rows[i])
    return out


cdef bint _all_texts(list cells) except -1:
    cdef Py_ssize_t i
    for i in range(len(cells)):
        _look_for_signal(i)
        if not isinstance(cells[i], str):
            return False
    return True


cdef bint _has_missing(df) except -1:
    # Column by column: far faster than one missing-value table of mixed
    # columns, and it stops at the first column with a gap. A column of texts
    # only (the usual event table) has none, which is quicker to see.
    cdef Py_ssize_t i
    for i in range(df.shape[1]):
        col = df.iloc[:, i]
        if col.dtype == object and _all_texts(col.tolist()):
            continue
        if col.isna().any():
            return True
    return False


@cython.boundscheck(False)
@cython.wraparound(False)
cdef _journey_order(keys, list ts_bytes):
    """Positions of the events sorted by journey, then time, stably; None
    when they already stand so. `keys`: the exact ids (_id_values), or None
    for ids that the id check refuses, which need no order. `ts_bytes` holds
    the times' UTF-8 forms, whose bytewise order is that of the texts (the
    times are never sorted by pandas: its hashing of texts stops at a
    NUL)."""
    if keys is None or len(keys) < 2:
        return None
    cdef Py_ssize_t i, n = len(keys)
    cdef const uint64_t[::1] kv = keys
    cdef vector[const char*] ptrs
    cdef vector[size_t] lens
    ptrs.resize(n)
    lens.resize(n)
    cdef bytes b
    for i in range(n):
        _look_for_signal(i)
        b = ts_bytes[i]
        ptrs[i] = PyBytes_AS_STRING(b)
        lens[i] = PyBytes_GET_SIZE(b)
    cdef vector[size_t] rows
    with nogil:
        _take(rows, event_order(&kv[0], ptrs.data(), lens.data(), n))
    if rows.empty():
        return None
    perm = np.empty(n, dtype=np.intp)
    cdef Py_ssize_t[::1] pv = perm
    for i in range(n):
        _look_for_signal(i)
        pv[i] = rows[i]
    return perm


@cython.boundscheck(False)
@cython.wraparound(False)
cdef list _taken(list items, perm):
    """items in the order of the positions `perm`."""
    cdef const Py_ssize_t[::1] pv = np.ascontiguousarray(perm, dtype=np.intp)
    cdef Py_ssize_t i, n = pv.shape[0]
    cdef list out = [None] * n
    for i in range(n):
        _look_for_signal(i)
        out[i] = items[pv[i]]
    return out


@cython.boundscheck(False)
@cython.wraparound(False)
cdef list _encode_labels(values, perm, str what):
    """UTF-8 bytes of a column of texts that repeat (channel names), in the
    order of the positions `perm` (None: as they stand). Each distinct text
    is encoded once; the column is read in its own order, which is far
    quicker than reaching its objects in a shuffled one."""
    cdef list cells = values.tolist()
    cdef Py_ssize_t i, n = len(cells)
    cdef dict seen = {}
    cdef list texts = []
    cdef PyObject* known
    codes = np.empty(n, dtype=np.intp)
    cdef Py_ssize_t[::1] cv = codes
    i = 0
    try:
        for i in range(n):
            _look_for_signal(i)
            x = cells[i]
            if not isinstance(x, str):
                raise TypeError("%s must hold texts: row %d holds %r" % (what, i, x))
            known = PyDict_GetItemWithError(seen, x)
            if known is NULL:
                cv[i] = len(texts)
                seen[x] = cv[i]
                texts.append((<str>x).encode("utf-8"))
            else:
                cv[i] = <object>known
    except UnicodeEncodeError as e:
        _refuse_encoding(e, what, i)
    table = np.empty(len(texts), dtype=object)
    table[:] = texts
    return table[codes if perm is None else codes[perm]].tolist()


cdef _refuse_duplicate_columns(df, list names, str table):
    cols = list(df.columns)
    dup = [c for c in names if cols.count(c) > 1]
    if dup:
        raise ValueError(table + " has more than one column named " + repr(dup[0]))


cdef _refuse_negative_or_infinite(values, str what):
    """A column of counts of df_aggr, refused with its first row (counted
    from 0 in the caller's order) that holds a negative, infinite or NaN
    number."""
    cells = _number_cells(values, what)
    bad = ~(np.isfinite(cells) & (cells >= 0))
    if bad.any():
        i = int(np.argmax(bad))
        raise ValueError("%s must hold finite numbers >= 0: row %d holds %r"
                         % (what, i, float(cells[i])))


def __uam(df_aggr, df_ctr, df_paths, channel_conv_name, order, nsim_start, max_step, ncore,
          nfold, seed, conv_par, rate_step_sim, verbose):
    flg_path = 0
    ids = None
    ids0 = None
    ev_time = []
    ev_channel = []
    if df_paths is not None:
        if "DataFrame" not in str(ftype(df_paths)):
            raise NameError("df_paths must be a DataFrame")
        cols = list(df_paths.columns)
        if "id_path" not in cols:
            raise NameError("id_path must be a column name of df_paths")
        if "timestamp" not in cols:
            raise NameError("timestamp must be a column name of df_paths")
        if "channel" not in cols:
            raise NameError("channel must be a column name of df_paths")
        if _has_missing(df_paths):
            raise NameError("df_paths cannot include NaN")
        _refuse_duplicate_columns(df_paths, ["id_path", "timestamp", "channel"], "df_paths")
        ids0 = df_paths["id_path"].to_numpy()
        # The exact ids, in one classification of each cell; None when one
        # is refused, which the id check below does.
        ids = _id_values(ids0)
        ev_time = _encode_texts(df_paths["timestamp"], "df_paths column 'timestamp'")
        perm = _journey_order(ids, ev_time)
        if perm is not None:
            ids = ids[perm]
            ev_time = _taken(ev_time, perm)
        ev_channel = _encode_labels(df_paths["channel"], perm, "df_paths column 'channel'")
        flg_path = 1

    if ftype(channel_conv_name) != str:
        raise NameError("channel_conv_name must be a string")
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

    if "DataFrame" not in str(ftype(df_aggr)):
        raise NameError("df_aggr must be a DataFrame")
    cols_aggr = list(df_aggr.columns)
    if "timestamp_from" not in cols_aggr:
        raise NameError("timestamp_from must be a column name of df_aggr")
    if "timestamp_to" not in cols_aggr:
        raise NameError("timestamp_to must be a column name of df_aggr")
    if "conversions" not in cols_aggr:
        raise NameError("conversions must be a column name of df_aggr")
    if _has_missing(df_aggr):
        raise NameError("df_aggr cannot include NaN")

    if "DataFrame" not in str(ftype(df_ctr)):
        raise NameError("df_ctr must be a DataFrame")
    cols_ctr = list(df_ctr.columns)
    if "timestamp_from" not in cols_ctr:
        raise NameError("timestamp_from must be a column name of df_ctr")
    if "timestamp_to" not in cols_ctr:
        raise NameError("timestamp_to must be a column name of df_ctr")
    n_ctr = len(df_ctr)
    for i in range(df_ctr.shape[1]):
        missing = df_ctr.iloc[:, i].isna().sum()
        if 0 < missing < n_ctr:
            raise NameError("df_ctr admits columns completely NaN or completely real-valued")

    times = ("timestamp_from", "timestamp_to")
    vchannels_aggr = [c for c in cols_aggr if c not in times and c != "conversions"]
    vchannels_aggr_ctr = [c for c in cols_ctr if c not in times]
    _refuse_duplicate_columns(df_aggr, ["timestamp_from", "timestamp_to", "conversions"]
                              + vchannels_aggr, "df_aggr")
    _refuse_duplicate_columns(df_ctr, ["timestamp_from", "timestamp_to"] + vchannels_aggr_ctr,
                              "df_ctr")
    if set(vchannels_aggr) != set(vchannels_aggr_ctr):
        raise NameError("df_aggr and df_ctr must have the same channels")

    # The starts are checked before the sorts, which could not order other
    # cells, so that a refusal names the row the caller gave. Those of
    # df_ctr that are not all texts cannot be the windows of df_aggr.
    aggr_from = _encode_texts(df_aggr["timestamp_from"], "df_aggr column 'timestamp_from'")
    if not _all_texts(df_ctr["timestamp_from"].tolist()):
        raise NameError("df_aggr and df_ctr must have the same timestamp_from and timestamp_to")
    ctr_from = _encode_texts(df_ctr["timestamp_from"], "df_ctr column 'timestamp_from'")
    # Stable sorts, so windows that share a start pair up in their given order.
    # The positions of the sorted windows in df_aggr name a refused cell. The
    # times are sorted as texts, also in a categorical column, whose own sort
    # follows the order of its categories.
    aggr_rows = _values(df_aggr["timestamp_from"]).reset_index(drop=True).sort_values(
        kind="stable").index.to_numpy()
    aggr = df_aggr[["timestamp_from", "timestamp_to", "conversions"] + vchannels_aggr]
    aggr = aggr.iloc[aggr_rows]
    ctr_rows = _values(df_ctr["timestamp_from"]).reset_index(drop=True).sort_values(
        kind="stable").index.to_numpy()
    ctr = df_ctr[["timestamp_from", "timestamp_to"]].iloc[ctr_rows]
    time_from = aggr["timestamp_from"].tolist()
    time_to = aggr["timestamp_to"].tolist()
    if (len(aggr) != len(ctr) or time_from != ctr["timestamp_from"].tolist()
            or time_to != ctr["timestamp_to"].tolist()):
        raise NameError("df_aggr and df_ctr must have the same timestamp_from and timestamp_to")

    # Cells as the caller gave them, so a refusal names the caller's row (the
    # core sees the windows sorted). A negative or an infinite conversion
    # count or touch would shift or void the credits of every other window.
    _refuse_negative_or_infinite(df_aggr["conversions"], "df_aggr column 'conversions'")
    # The rates as checked numbers: a channel without rates (missing cells of
    # any kind) gets 1.0, whatever the dtype of its column.
    rates = np.empty((len(ctr_rows), len(vchannels_aggr)), dtype=np.float64)
    for j, ch in enumerate(vchannels_aggr):
        _refuse_negative_or_infinite(df_aggr[ch], "df_aggr column %r" % (ch,))
        rates[:, j] = _number_cells(df_ctr[ch], "df_ctr column %r" % (ch,), True)[ctr_rows]
    unrated = np.isnan(rates)
    vtype_channels_aggr = [0 if unrated[:, j].any() else 1 for j in range(rates.shape[1])]
    rates[unrated] = 1.0
    if max_step is None:
        max_step = 0

    time_from_b = _taken(aggr_from, aggr_rows)
    time_to_b = _encode_texts(aggr["timestamp_to"], "df_aggr column 'timestamp_to'", aggr_rows)
    if ids0 is not None:
        if ids is None:
            # A fractional id would be truncated on the way in and merge two
            # journeys whose events are no longer in time order.
            _id_values(ids0, "id_path")
            raise AssertionError("id_path: a refused id passed the id check")
    else:
        ids = []
    res0 = __uam_py(
        flg_path=flg_path, tab_paths_id_path=ids, tab_paths_time_str=ev_time,
        tab_paths_channel=ev_channel, vcosts=[],
        channel_conv_name=_text_argument(channel_conv_name, "channel_conv_name"),
        order=order, nsim_start=nsim_start, max_step=max_step, ncore=ncore, nfold=nfold,
        seed=seed, conv_par=conv_par, rate_step_sim=rate_step_sim, verbose=verbose,
        vchannels_aggr=_encode_texts(pd.Series(vchannels_aggr, dtype=object),
                                     "channel name of df_aggr"),
        vtype_channels_aggr=vtype_channels_aggr, tab_aggr_time_from_str=time_from_b,
        tab_aggr_time_to_str=time_to_b, tab_aggr_conversions=aggr["conversions"].tolist(),
        tab_aggr_touches=aggr[vchannels_aggr].to_numpy(),
        tab_ctr_time_from_str=_taken(ctr_from, ctr_rows),
        tab_ctr_time_to_str=time_to_b, tab_ctr_ctr=rates)

    credits = np.array(res0[1], dtype=np.float64).reshape(len(aggr), len(vchannels_aggr))
    res = aggr[["timestamp_from", "timestamp_to", "conversions"]]
    return pd.concat([res, pd.DataFrame(credits, index=res.index, columns=vchannels_aggr)],
                     axis=1)


def uam(df_aggr, df_ctr, df_paths=None, channel_conv_name="((CONV))", order=1, nsim_start=1e5,
        max_step=None, ncore=1, nfold=10, seed=1234567, conv_par=0.05, rate_step_sim=1.5,
        verbose=1):
    return __uam(df_aggr, df_ctr, df_paths, channel_conv_name, order, nsim_start, max_step,
                 ncore, nfold, seed, conv_par, rate_step_sim, verbose)
