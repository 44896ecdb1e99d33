# markov_budget_allocation and budget_allocation: new channel budgets from an
# attribution result, current costs and a channel index.

cdef extern from "models/combine_budget.h" nogil:
    pair[vector[string], vector[double]] markov_budget_allocation_py(
        vector[string]& vattr_channels, vector[double]& vattr_conversions,
        vector[double]& vattr_value, vector[string]& vcost_channels,
        vector[double]& vcost_value, vector[string]& vindex_channels,
        vector[double]& vindex_value, double total_budget_new, double perc_reall,
        double min_perc_budget) except +tessivar_native_error
    pair[vector[string], vector[double]] budget_allocation_py(
        vector[string]& vattr_channels, vector[double]& vattr_conversions,
        vector[double]& vattr_value, vector[string]& vcost_channels,
        vector[double]& vcost_value, vector[string]& vindex_channels,
        vector[double]& vindex_value, double total_budget_new, double perc_reall,
        double min_perc_budget) except +tessivar_native_error


cdef _float_cells(table, str column, str what, Py_ssize_t skip_last=0):
    """A number column as a float array, which the typed function reads
    directly. One NaN or infinite cell would make every budget non-finite,
    so it is refused with its row; `skip_last` rows at the end are not
    tested (the default weight of an index, which takes no part)."""
    v = _number_cells(_series(table, column, what), "%s column %r" % (what, column), True)
    bad = ~np.isfinite(v[:len(v) - skip_last] if skip_last else v)
    if bad.any():
        k = int(np.argmax(bad))
        raise ValueError("%s column %r must hold finite numbers: row %d holds %r"
                         % (what, column, k, float(v[k])))
    return v


cdef _budget_frame(tuple res0):
    """The result table, largest budget first; ties keep the order of first
    appearance, which the row labels give."""
    res = pd.DataFrame({"channel": pd.Series(_decode(res0[0]), dtype=object),
                        "suggested_budget": pd.Series(res0[1], dtype=np.float64)})
    return res.sort_values(by="suggested_budget", ascending=0, kind="stable")


cdef _empty_table():
    return pd.DataFrame({"channel": pd.Series([], dtype="str"),
                         "value": pd.Series([], dtype="float64")})


@cython.embedsignature(False)
def __markov_budget_allocation_py(vattr_channels, vattr_conversions, vattr_value, vcost_channels, vcost_value,
                                  vindex_channels, vindex_value, total_budget_new, perc_reall, min_perc_budget):
    """__markov_budget_allocation_py(vector[string] vattr_channels, vector[double] vattr_conversions, vector[double] vattr_value, vector[string] vcost_channels, vector[double] vcost_value, vector[string] vindex_channels, vector[double] vindex_value, double total_budget_new, double perc_reall, double min_perc_budget)"""
    cdef vector[string] c_attr_channels, c_cost_channels, c_index_channels
    cdef vector[double] c_conversions, c_value, c_cost, c_index
    _fill_texts(vattr_channels, &c_attr_channels, "vattr_channels")
    _fill_doubles(vattr_conversions, c_conversions, "vattr_conversions")
    _fill_doubles(vattr_value, c_value, "vattr_value")
    _fill_texts(vcost_channels, &c_cost_channels, "vcost_channels")
    _fill_doubles(vcost_value, c_cost, "vcost_value")
    _fill_texts(vindex_channels, &c_index_channels, "vindex_channels")
    _fill_doubles(vindex_value, c_index, "vindex_value")
    cdef double c_total = total_budget_new
    cdef double c_perc_reall = perc_reall
    cdef double c_min_perc = min_perc_budget
    cdef pair[vector[string], vector[double]] r
    _c_locale()
    with nogil:
        _take(r, markov_budget_allocation_py(c_attr_channels, c_conversions, c_value,
                                             c_cost_channels, c_cost, c_index_channels, c_index,
                                             c_total, c_perc_reall, c_min_perc))
    return (_texts(r.first), list(r.second))


def __markov_budget_allocation(res_markov, total_budget_new, tab_costs, perc_reall,
                               min_perc_budget):
    _print("markov_budget_allocation is deprecated and it will be removed in future versions. "
           "Please use budget_allocation instead.")
    if ftype(res_markov) != dict:
        raise NameError("res_markov must be the result of markov_model function")
    if list(res_markov.keys()) != ["attribution", "parameters"]:
        raise NameError("res_markov must be the result of markov_model function")
    if ftype(total_budget_new) != float and ftype(total_budget_new) != int:
        raise NameError("total_budget_new must be a numeric value > 0")
    if not 0 < total_budget_new < float("inf"):
        raise NameError("total_budget_new must a numeric value > 0")
    if tab_costs is not None and "NoneType" not in str(ftype(tab_costs)):
        if "DataFrame" not in str(ftype(tab_costs)):
            raise NameError("tab_costs must a DataFrame containing columns channel and value")
        if sorted(list(tab_costs.columns)) != ["channel", "value"]:
            raise NameError("tab_costs must a DataFrame containing columns channel and value")
    if ftype(perc_reall) != float:
        raise NameError("perc_reall must a numeric value in (0,1]")
    if not (0 < perc_reall <= 1):
        raise NameError("perc_reall must a numeric value in (0,1]")
    if ftype(min_perc_budget) != float:
        raise NameError("min_perc_budget must a numeric value in (0,1]")
    if not (0 < min_perc_budget <= 1):
        raise NameError("min_perc_budget must a numeric value in (0,1]")

    attribution = res_markov["attribution"]
    parameters = res_markov["parameters"]
    if "total_conversion_value" in list(attribution.columns):
        vattr_value = _float_cells(attribution, "total_conversion_value", "res_markov['attribution']")
    else:
        vattr_value = np.zeros(0)
    if tab_costs is None or "NoneType" in str(ftype(tab_costs)):
        tab_costs = _empty_table()

    res0 = __markov_budget_allocation_py(
        vattr_channels=_encode_cells(_series(attribution, "channel", "res_markov['attribution']"),
                                     "res_markov['attribution'] column 'channel'"),
        vattr_conversions=_float_cells(attribution, "total_conversions",
                                       "res_markov['attribution']"),
        vattr_value=vattr_value,
        vcost_channels=_encode_cells(_series(tab_costs, "channel", "tab_costs"),
                                     "tab_costs column 'channel'"),
        vcost_value=_float_cells(tab_costs, "value", "tab_costs"),
        vindex_channels=_encode_cells(_series(parameters, "channel", "res_markov['parameters']"),
                                      "res_markov['parameters'] column 'channel'"),
        vindex_value=_float_cells(parameters, "parameter", "res_markov['parameters']", 1),
        total_budget_new=total_budget_new, perc_reall=perc_reall,
        min_perc_budget=min_perc_budget)
    return _budget_frame(res0)


def markov_budget_allocation(res_markov, total_budget_new, tab_costs=None, perc_reall=0.1,
                             min_perc_budget=0.01):
    return __markov_budget_allocation(res_markov, total_budget_new, tab_costs, perc_reall,
                                      min_perc_budget)


@cython.embedsignature(False)
def __budget_allocation_py(vattr_channels, vattr_conversions, vattr_value, vcost_channels, vcost_value,
                           vindex_channels, vindex_value, total_budget_new, perc_reall, min_perc_budget):
    """__budget_allocation_py(vector[string] vattr_channels, vector[double] vattr_conversions, vector[double] vattr_value, vector[string] vcost_channels, vector[double] vcost_value, vector[string] vindex_channels, vector[double] vindex_value, double total_budget_new, double perc_reall, double min_perc_budget)"""
    cdef vector[string] c_attr_channels, c_cost_channels, c_index_channels
    cdef vector[double] c_conversions, c_value, c_cost, c_index
    _fill_texts(vattr_channels, &c_attr_channels, "vattr_channels")
    _fill_doubles(vattr_conversions, c_conversions, "vattr_conversions")
    _fill_doubles(vattr_value, c_value, "vattr_value")
    _fill_texts(vcost_channels, &c_cost_channels, "vcost_channels")
    _fill_doubles(vcost_value, c_cost, "vcost_value")
    _fill_texts(vindex_channels, &c_index_channels, "vindex_channels")
    _fill_doubles(vindex_value, c_index, "vindex_value")
    cdef double c_total = total_budget_new
    cdef double c_perc_reall = perc_reall
    cdef double c_min_perc = min_perc_budget
    cdef pair[vector[string], vector[double]] r
    _c_locale()
    with nogil:
        _take(r, budget_allocation_py(c_attr_channels, c_conversions, c_value, c_cost_channels,
                                      c_cost, c_index_channels, c_index, c_total, c_perc_reall,
                                      c_min_perc))
    return (_texts(r.first), list(r.second))


def __budget_allocation(tab_attribution, tab_costs, tab_index, total_budget_new, perc_reall,
                        min_perc_budget):
    if "DataFrame" not in str(ftype(tab_attribution)):
        raise NameError("tab_attribution must be a Data.Frame")
    if sum(1 for c in tab_attribution.columns
           if isinstance(c, str) and c in ("channel", "total_conversions")) != 2:
        raise NameError("tab_attribution must contains columns: channel and total_conversions")
    if "NoneType" not in str(ftype(tab_costs)):
        if "DataFrame" not in str(ftype(tab_costs)) or \
                sorted(list(tab_costs.columns)) != ["channel", "value"]:
            raise NameError("tab_costs must a DataFrame containing columns channel and value")
    if "DataFrame" in str(ftype(tab_index)) and \
            sorted(list(tab_index.columns)) != ["channel", "value"]:
        raise NameError("tab_index must a DataFrame containing columns channel and value")
    if ftype(total_budget_new) != float and ftype(total_budget_new) != int:
        raise NameError("total_budget_new must be a numeric value > 0")
    if not 0 < total_budget_new < float("inf"):
        raise NameError("total_budget_new must a numeric value > 0")
    if ftype(perc_reall) != float:
        raise NameError("perc_reall must a numeric value in (0,1]")
    if not (0 < perc_reall <= 1):
        raise NameError("perc_reall must a numeric value in (0,1]")
    if ftype(min_perc_budget) != float:
        raise NameError("min_perc_budget must a numeric value in (0,1]")
    if not (0 < min_perc_budget <= 1):
        raise NameError("min_perc_budget must a numeric value in (0,1]")

    if "total_conversion_value" in list(tab_attribution.columns):
        vattr_value = _float_cells(tab_attribution, "total_conversion_value", "tab_attribution")
    else:
        vattr_value = np.zeros(0)
    if "NoneType" in str(ftype(tab_costs)):
        tab_costs = _empty_table()
    if "NoneType" in str(ftype(tab_index)):
        tab_index = _empty_table()

    res0 = __budget_allocation_py(
        vattr_channels=_encode_cells(_series(tab_attribution, "channel", "tab_attribution"),
                                     "tab_attribution column 'channel'"),
        vattr_conversions=_float_cells(tab_attribution, "total_conversions", "tab_attribution"),
        vattr_value=vattr_value,
        vcost_channels=_encode_cells(_series(tab_costs, "channel", "tab_costs"),
                                     "tab_costs column 'channel'"),
        vcost_value=_float_cells(tab_costs, "value", "tab_costs"),
        vindex_channels=_encode_cells(_series(tab_index, "channel", "tab_index"),
                                      "tab_index column 'channel'"),
        vindex_value=_float_cells(tab_index, "value", "tab_index", 1),
        total_budget_new=total_budget_new, perc_reall=perc_reall,
        min_perc_budget=min_perc_budget)
    return _budget_frame(res0)


def budget_allocation(tab_attribution, tab_costs=None, tab_index=None, total_budget_new=1,
                      perc_reall=0.1, min_perc_budget=0.01):
    return __budget_allocation(tab_attribution, tab_costs, tab_index, total_budget_new,
                               perc_reall, min_perc_budget)
