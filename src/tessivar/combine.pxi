# combine_mta_mmm: a path-level attribution fitted to channel targets blended
# from its own channel shares and those of a marketing-mix model.

cimport cython
from libcpp.utility cimport move

cdef extern from "models/combine_budget.h" nogil:
    pair[vector[string], cpplist[vector[double]]] combine_mta_mmm_py(
        vector[unsigned long] mta_attr_path, vector[string] mta_attr_channel,
        vector[double] mta_attr_attr, vector[string] mmm_attr_channel,
        vector[double] mmm_attr_attr, vector[string] prior_weights_mta_channel,
        vector[double] prior_weights_mta_weight, unsigned long max_steps, double conv_rate,
        int verbose) except +tessivar_native_error


cdef _per_channel(table, str column, list channels, str what):
    """The values of `column` for each of `channels` (NaN where the table has
    none), as a float array; a channel listed twice is refused, whatever its
    values."""
    # The checked numbers, not the cells: a missing cell of any kind (None,
    # pd.NA of a nullable column, NaN) is NaN, a channel without a value.
    values = _number_cells(_series(table, column, what), "%s column %r" % (what, column), True)
    names = _series(table, "channel", what)
    # Before pandas looks the names up. A name that is no text matches no
    # channel of the path rows, and is let be.
    _refuse_surrogates(np.asarray(names, dtype=object), names, "%s column 'channel'" % what,
                       False)
    listed = names.isin(channels).to_numpy()
    names = names[listed]
    dup = names.duplicated()
    if dup.any():
        raise ValueError("%s lists channel %r more than once" % (what, names[dup].iloc[0]))
    lookup = dict(zip(names.tolist(), values[listed].tolist()))
    return np.array([lookup.get(c, np.nan) for c in channels], dtype=np.float64)


@cython.embedsignature(False)
def __combine_mta_mmm_py(mta_attr_path, mta_attr_channel, mta_attr_attr, mmm_attr_channel,
                         mmm_attr_attr, prior_weights_mta_channel, prior_weights_mta_weight,
                         max_steps, conv_rate, verbose):
    """__combine_mta_mmm_py(vector[unsigned long] mta_attr_path, vector[string] mta_attr_channel, vector[double] mta_attr_attr, vector[string] mmm_attr_channel, vector[double] mmm_attr_attr, vector[string] prior_weights_mta_channel, vector[double] prior_weights_mta_weight, unsigned long max_steps, double conv_rate, int verbose)"""
    cdef vector[unsigned long] c_path
    cdef vector[string] c_channel, c_mmm_channel, c_w_channel
    cdef vector[double] c_attr, c_mmm, c_w
    _fill_counts(mta_attr_path, c_path, "mta_attr_path")
    _fill_texts(mta_attr_channel, &c_channel, "mta_attr_channel")
    _fill_doubles(mta_attr_attr, c_attr, "mta_attr_attr")
    _fill_texts(mmm_attr_channel, &c_mmm_channel, "mmm_attr_channel")
    _fill_doubles(mmm_attr_attr, c_mmm, "mmm_attr_attr")
    _fill_texts(prior_weights_mta_channel, &c_w_channel, "prior_weights_mta_channel")
    _fill_doubles(prior_weights_mta_weight, c_w, "prior_weights_mta_weight")
    cdef unsigned long c_max_steps = max_steps
    cdef double c_conv_rate = conv_rate
    cdef int c_verbose = verbose
    cdef pair[vector[string], cpplist[vector[double]]] r
    with nogil:
        _take(r, combine_mta_mmm_py(move(c_path), move(c_channel), move(c_attr),
                                    move(c_mmm_channel), move(c_mmm), move(c_w_channel), move(c_w),
                                    c_max_steps, c_conv_rate, c_verbose))
    cdef list numbers = []
    cdef cpplist[vector[double]].iterator it = r.second.begin()
    while it != r.second.end():
        numbers.append(_numbers(deref(it)))
        inc(it)
    r.second.clear()
    return (_texts(r.first), numbers)


def __combine_mta_mmm(mta_path_attribution, mmm_attribution, prior_weights_mta, max_steps,
                      conv_rate, verbose):
    if "DataFrame" not in str(ftype(mta_path_attribution)):
        raise NameError("mta_path_attribution must be a DataFrame")
    columns0 = list(mta_path_attribution.columns)
    if "path_id" not in columns0 or "channel" not in columns0 or "attribution" not in columns0:
        raise NameError("mta_path_attribution must contain columns path_id, channel and "
                        "attribution")
    if "DataFrame" not in str(ftype(mmm_attribution)):
        raise NameError("mmm_attribution must be a DataFrame")
    if "channel" not in list(mmm_attribution.columns) or \
            "attribution" not in list(mmm_attribution.columns):
        raise NameError("mmm_attribution must contain columns channel and attribution")
    if prior_weights_mta is not None:
        if "DataFrame" not in str(ftype(prior_weights_mta)):
            raise NameError("prior_weights_mta must be a DataFrame or None")
        if "channel" not in list(prior_weights_mta.columns) or \
                "mta_weight" not in list(prior_weights_mta.columns):
            raise NameError("prior_weights_mta must contain columns channel and mta_weight")
    if not max_steps > 0:
        raise NameError("max_steps must be > 0")
    if not (0 <= conv_rate <= 1):
        raise NameError("conv_rate must between 0 and 1")

    flg_path = 1 if "path" in columns0 else 0
    n = len(mta_path_attribution)
    # The exact ids, whatever the cells: sorted, grouped and handed over as
    # integers.
    ids = _id_values(_series(mta_path_attribution, "path_id",
                             "mta_path_attribution").to_numpy(), "path_id")

    # Rows grouped by path, in input order within a path: a stable sort by
    # path_id is the sort by (path_id, channel_position).
    if n < 2 or bool(np.all(ids[1:] >= ids[:-1])):
        order = None
    else:
        order = np.argsort(ids, kind="stable")
    # Channel cells are checked in input order, so a refusal names the row
    # the caller sees.
    codes, uniques, enc_arr = _text_codes(
        _series(mta_path_attribution, "channel", "mta_path_attribution"),
        "mta_path_attribution column 'channel'")
    attr_col = _series(mta_path_attribution, "attribution", "mta_path_attribution")
    # Missing attributions add nothing; any other cell must be a number.
    attr_s = _number_cells(attr_col, "mta_path_attribution column 'attribution'", True)
    vpath = _series(mta_path_attribution, "path", "mta_path_attribution").to_numpy() \
        if flg_path == 1 else None
    if order is not None:
        ids = ids[order]
        codes = codes[order]
        attr_s = attr_s[order]
        if flg_path == 1:
            vpath = vpath[order]
    new_path = np.empty(n, dtype=bool)
    if n:
        new_path[0] = True
        new_path[1:] = ids[1:] != ids[:-1]
    starts = np.flatnonzero(new_path)
    positions = np.arange(n, dtype=np.int64) - starts[np.cumsum(new_path) - 1] if n else \
        np.zeros(0, dtype=np.int64)

    # Channels and their MTA totals.
    attr_f = attr_s
    sums = np.bincount(codes, weights=np.where(np.isnan(attr_f), 0.0, attr_f),
                       minlength=len(uniques)) if n else np.zeros(0)
    uniq = [str(u) for u in uniques]
    by_name = sorted(range(len(uniq)), key=lambda k: uniq[k])
    channels = [uniq[k] for k in by_name]
    mta_attribution = sums[by_name] if n else np.zeros(0)

    # MMM values of the path channels, completed from the MTA shares where the
    # MMM table lacks a channel.
    mmm = _per_channel(mmm_attribution, "attribution", channels, "mmm_attribution")
    missing = np.isnan(mmm)
    sum_mmm_attribution = float(np.nansum(mmm))
    sum_mta_attribution = float(mta_attribution.sum())
    with np.errstate(divide="ignore", invalid="ignore"):
        mta_perc_attribution = mta_attribution / sum_mta_attribution
    reprop = 1.0 - float(mta_perc_attribution[missing].sum())
    mmm[~missing] = mmm[~missing] * reprop
    mmm[missing] = sum_mmm_attribution * mta_perc_attribution[missing]

    if prior_weights_mta is None:
        weights = np.full(len(channels), 0.5)
    else:
        weights = _per_channel(prior_weights_mta, "mta_weight", channels, "prior_weights_mta")
        weights[np.isnan(weights)] = 0.5

    tab_channels = [enc_arr[k] for k in by_name]
    row_channels = enc_arr[codes].tolist()
    del attr_s, codes, new_path, starts, enc_arr
    # The id and attribution arrays are handed over as they are: iterating
    # them costs a little time but no list of a million Python numbers.
    res0 = __combine_mta_mmm_py(
        mta_attr_path=ids, mta_attr_channel=row_channels,
        mta_attr_attr=attr_f, mmm_attr_channel=tab_channels,
        mmm_attr_attr=mmm.tolist(), prior_weights_mta_channel=tab_channels,
        prior_weights_mta_weight=weights.tolist(), max_steps=max_steps, conv_rate=conv_rate,
        verbose=verbose)

    texts, numbers = res0
    res = pd.DataFrame({"path_id": np.array(numbers[0], dtype=np.float64)})
    if flg_path == 1:
        res["path"] = pd.Series(vpath, dtype=object)
    res["channel"] = pd.Series(_decode(texts), dtype=object)
    res["channel_position"] = positions
    res["attribution"] = np.array(numbers[1], dtype=np.float64)
    return res


def combine_mta_mmm(mta_path_attribution, mmm_attribution, prior_weights_mta=None,
                    max_steps=100, conv_rate=0.01, verbose=1):
    return __combine_mta_mmm(mta_path_attribution, mmm_attribution, prior_weights_mta,
                             max_steps, conv_rate, verbose)
