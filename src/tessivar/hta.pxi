# hta_model: attribution of per-period traffic and conversions to channels by
# simulated journeys and per-period Shapley values.

cimport cython


cdef extern from "models/hta.h" nogil:
    cpplist[vector[vector[double]]] hta_model_py(
        vector[unsigned long]& vc, vector[double]& vv, vector[vector[double]]& MT, double cr,
        vector[double]& vcr, vector[double]& vctr, double mean_cj_length,
        vector[double]& vadstock, unsigned long nsim, unsigned long seed, int flg_roc,
        int flg_type_roc, double perc_test, unsigned long roc_npt, int type_worth,
        int verbose) except +tessivar_native_error


@cython.embedsignature(False)
def __hta_model_py(vc, vv, vector[vector[double]] MT, double cr, vector[double] vcr,
                   vector[double] vctr, double mean_cj_length, vector[double] vadstock,
                   unsigned long nsim, unsigned long seed, int flg_roc, int flg_type_roc,
                   double perc_test, unsigned long roc_npt, int type_worth, int verbose):
    """__hta_model_py(vector[unsigned long] vc, vector[double] vv, vector[vector[double]] MT, double cr, vector[double] vcr, vector[double] vctr, double mean_cj_length, vector[double] vadstock, unsigned long nsim, unsigned long seed, int flg_roc, int flg_type_roc, double perc_test, unsigned long roc_npt, int type_worth, int verbose)"""
    cdef vector[unsigned long] c_vc
    cdef vector[double] c_vv
    _fill_counts(vc, c_vc, "vc")
    _fill_doubles(vv, c_vv, "vv")
    cdef cpplist[vector[vector[double]]] r
    _c_locale()
    with nogil:
        _take(r, hta_model_py(c_vc, c_vv, MT, cr, vcr, vctr, mean_cj_length, vadstock, nsim, seed,
                              flg_roc, flg_type_roc, perc_test, roc_npt, type_worth, verbose))
    return r


cdef list _hta_per_channel(x, str name, list channels):
    """One value per channel, in channel order, from a number (or None) or a
    dict by channel name."""
    if isinstance(x, dict):
        position = {ch: i for i, ch in enumerate(channels)}
        items = sorted(x.items(), key=lambda kv: position[kv[0]])
        if len(items) < len(channels):
            for ch in channels:
                if ch not in x:
                    raise ValueError(name + " has no value for the channel " + repr(ch))
        return [v for k, v in items]
    return [x] * len(channels)


cdef _hta_table(list rows, channels, labels, var_time):
    block = np.array(rows, dtype=np.float64).reshape(len(rows), len(channels))
    df = pd.DataFrame(block, columns=list(channels))
    df.insert(0, var_time, labels, allow_duplicates=True)
    return df


def __hta_model(Data, var_time, var_conv, channels, var_value, glob_conv_rate, L_conv_rate,
                L_weight, mean_cj_length, L_ads_rate, nsim, seed, type_curve, perc_test, roc_npt,
                type_worth, verbose):
    if "DataFrame" not in str(ftype(Data)):
        raise NameError("Data must be a DataFrame")
    _check_string(var_time, "var_time")
    _check_string(var_conv, "var_conv")
    if "list" not in str(ftype(channels)):
        raise NameError("channels must be a list of strings")
    _check_optional_string(var_value, "var_value")
    columns0 = list(Data.columns)
    _check_columns(columns0, [("var_time", var_time), ("var_conv", var_conv),
                              ("var_value", var_value)])
    for ch in channels:
        if ch not in columns0:
            raise NameError("channels must be a list of columns name of Data")
    if glob_conv_rate is not None and (glob_conv_rate <= 0 or glob_conv_rate >= 1):
        raise NameError("glob_conv_rate must be in (0,1)")
    if L_conv_rate is not None:
        if isinstance(L_conv_rate, dict):
            if min(L_conv_rate.values()) <= 0 or max(L_conv_rate.values()) >= 1:
                raise NameError("L_conv_rate must be in (0,1)")
        elif ftype(L_conv_rate) == float:
            if L_conv_rate <= 0 or L_conv_rate >= 1:
                raise NameError("L_conv_rate must be in (0,1)")
        else:
            raise NameError("L_conv_rate must be float or list")
    if type_curve is not None and type_curve != "roc" and type_curve != "prc":
        raise NameError("type_curve must be None, roc or auc-prc")
    if perc_test <= 0 or perc_test >= 1:
        raise NameError("perc_test must be in (0,1)")
    if roc_npt < 10:
        raise NameError("roc_npt must be >= 10")
    if glob_conv_rate is None and L_conv_rate is not None:
        raise NameError("If glob_conv_rate is NULL then L_conv_rate must be NULL too")
    if L_weight is not None:
        if isinstance(L_weight, dict):
            if min(L_weight.values()) <= 0 or max(L_weight.values()) > 1:
                raise NameError("L_weight must be in (0,1]")
        elif ftype(L_weight) == int or ftype(L_weight) == float:
            if L_weight <= 0 or L_weight > 1:
                raise NameError("L_weight must be in (0,1]")
        else:
            raise NameError("L_weight must be float or list")
    if L_ads_rate is not None:
        if isinstance(L_ads_rate, dict):
            if min(L_ads_rate.values()) < 0:
                raise NameError("L_ads_rate must be >= 0")
        elif ftype(L_ads_rate) == int or ftype(L_ads_rate) == float:
            if L_ads_rate < 0:
                raise NameError("L_ads_rate must be >=0")
        else:
            raise NameError("L_ads_rate must be float or list")
    if mean_cj_length < 1:
        raise NameError("mean_cj_length must be >= 1")
    if nsim < 1:
        raise NameError("nsim must be >= 1")
    if seed is not None and seed < 0:
        raise NameError("seed must be >= 0")
    if type_worth not in ("sum", "cr", "odds", "diff_odds", "exp_odds"):
        raise NameError("type_worth must be sum or cr or odds or diff_odds or exp_odds")
    _check_switch(verbose, "verbose")

    if glob_conv_rate is None:
        glob_conv_rate = 0
    if L_conv_rate is None:
        L_conv_rate = glob_conv_rate
    flg_roc = 0 if type_curve is None else 1
    flg_type_roc = {None: 999, "roc": 0, "prc": 1}[type_curve]
    if seed is None:
        seed = 18446744073709551615
    # A repeated name would give the channel two traffic columns but one
    # value of a per-channel dict.
    channels = list(channels)
    seen = set()
    for ch in channels:
        if ch in seen:
            raise ValueError("channels names the channel " + repr(ch) + " more than once")
        seen.add(ch)
    # A label shared by two columns would hand the core more traffic columns
    # than channels.
    dup = Data.columns[Data.columns.duplicated()]
    for name in [var_time, var_conv] + ([] if var_value is None else [var_value]) + channels:
        if name in dup:
            raise ValueError("Data has more than one column named %r" % (name,))
    # Conversions reach the core truncated toward zero: periods whose
    # conversions are all below 1 would be attributed as if none converted.
    conv = Data[var_conv]
    what = "Data column %r" % (var_conv,)
    if _converts(conv, what, True) and not _converts(conv, what):
        raise NameError("Data must have at least one converting path.")
    vcr = _hta_per_channel(L_conv_rate, "L_conv_rate", channels)
    vctr = _hta_per_channel(L_weight, "L_weight", channels)
    vadstock = _hta_per_channel(L_ads_rate, "L_ads_rate", channels)
    vc = _column(Data, var_conv)
    vv = pd.Series([], dtype="float64") if var_value is None else _column(Data, var_value)
    # The traffic matrix reaches the typed function as one array, whose
    # conversion would not say which cell is no number.
    for ch in channels:
        _number_cells(Data[ch], "Data column %r" % (ch,))
    MT = Data[channels].to_numpy()
    type_code = {"sum": 0, "cr": 1, "odds": 2, "diff_odds": 3, "exp_odds": 4}[type_worth]

    R = __hta_model_py(vc=vc, vv=vv, MT=MT, cr=glob_conv_rate, vcr=vcr, vctr=vctr,
                       mean_cj_length=mean_cj_length, vadstock=vadstock, nsim=nsim, seed=seed,
                       flg_roc=flg_roc, flg_type_roc=flg_type_roc, perc_test=perc_test,
                       roc_npt=roc_npt, type_worth=type_code, verbose=verbose)

    labels = Data[var_time].tolist()
    conversions = _hta_table(R[0], channels, labels, var_time)
    if flg_roc == 0 and var_value is None:
        return conversions
    res = {"conversions": conversions}
    if var_value is not None:
        res["conversion_value"] = _hta_table(R[1], channels, labels, var_time)
    if type_curve == "roc":
        res["roc"] = pd.DataFrame({"tpr": _float_series(R[2][0]), "fpr": _float_series(R[2][1])})
    elif type_curve == "prc":
        res["prc"] = pd.DataFrame({"ppv": _float_series(R[2][0]), "tpr": _float_series(R[2][1])})
    if flg_roc == 1:
        res["auc"] = R[2][2][0]
    return res


def hta_model(Data, var_time, var_conv, channels, var_value=None, glob_conv_rate=None,
              L_conv_rate=None, L_weight=1, mean_cj_length=1, L_ads_rate=0, nsim=10,
              seed=1234567, type_curve=None, perc_test=0.3, roc_npt=100, type_worth="sum",
              verbose=1):
    return __hta_model(Data, var_time, var_conv, channels, var_value, glob_conv_rate,
                       L_conv_rate, L_weight, mean_cj_length, L_ads_rate, nsim, seed, type_curve,
                       perc_test, roc_npt, type_worth, verbose)
