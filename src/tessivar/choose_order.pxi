# choose_order: the Markov order whose ROC or precision-recall area over random
# splits of the conversions and nulls no longer improves.

cimport cython


cdef extern from "models/choose_order.h" nogil:
    cpplist[vector[double]] choose_order_py(int flg_file, string file, string var_path,
                                            string var_conv, string var_null, string row_sep,
                                            vector[string]& vy, vector[unsigned long]& vc,
                                            vector[unsigned long]& vn, unsigned long max_order,
                                            string cha_sep, unsigned long roc_npt,
                                            unsigned long nfold, double perc_test,
                                            unsigned long seed, double perc_tol, string type,
                                            int verbose
                                            ) except +tessivar_native_error


@cython.embedsignature(False)
def __choose_order_py(int flg_file, string file, string var_path, string var_conv, string var_null,
                      string row_sep, vy, vc, vn, unsigned long max_order, string cha_sep,
                      unsigned long roc_npt, unsigned long nfold, double perc_test,
                      unsigned long seed, double perc_tol, string type, int verbose):
    """__choose_order_py(int flg_file, string file, string var_path, string var_conv, string var_null, string row_sep, vector[string] vy, vector[unsigned long] vc, vector[unsigned long] vn, unsigned long max_order, string cha_sep, unsigned long roc_npt, unsigned long nfold, double perc_test, unsigned long seed, double perc_tol, string type, int verbose)"""
    cdef vector[string] c_vy
    cdef vector[unsigned long] c_vc
    cdef vector[unsigned long] c_vn
    _fill_texts(vy, &c_vy, "vy")
    _fill_counts(vc, c_vc, "vc")
    _fill_counts(vn, c_vn, "vn")
    cdef cpplist[vector[double]] r
    _c_locale()
    with nogil:
        _take(r, choose_order_py(flg_file, file, var_path, var_conv, var_null, row_sep, c_vy,
                                 c_vc, c_vn, max_order, cha_sep, roc_npt, nfold, perc_test, seed,
                                 perc_tol, type, verbose))
    return r


def __choose_order(Data, var_path, var_conv, var_null, row_sep, max_order, cha_sep, roc_npt,
                   nfold, perc_test, seed, perc_tol, plot, type, verbose):
    _check_string(var_path, "var_path")
    _check_string(var_conv, "var_conv")
    _check_string(var_null, "var_null")
    _check_sep(row_sep, "row_sep")
    _check_sep(cha_sep, "cha_sep")
    flg_file, file, columns0 = _journey_table(Data, var_conv, row_sep)
    _check_columns(columns0, [("var_path", var_path), ("var_conv", var_conv),
                              ("var_null", var_null)])
    vy = pd.Series([], dtype="str")
    vc = pd.Series([], dtype="float64")
    vn = pd.Series([], dtype="float64")
    if flg_file == 0:
        vy = _path_texts(Data, var_path)
        vc = _column(Data, var_conv)
        vn = _column(Data, var_null)
    # Every range check is written so that NaN fails it too.
    if not max_order >= 1:
        raise NameError("max_order must be >= 1")
    if roc_npt is not None and not roc_npt >= 10:
        raise NameError("roc_npt must be >= 10")
    if not nfold >= 1:
        raise NameError("nfold must be >= 1")
    if not (0 < perc_test < 1):
        raise NameError("perc_test must be > 0 and < 1")
    if seed is not None and not seed >= 0:
        raise NameError("seed must be >= 0")
    if seed is None:
        seed = 18446744073709551615
    if not (0 <= perc_tol < 1):
        raise NameError("perc_tol must be >= 0 and < 1")
    _check_switch(plot, "plot")
    _check_switch(verbose, "verbose")
    if type != "auc-roc" and type != "auc-prerec":
        raise NameError("type must be auc-roc or auc-prerec")

    res0 = __choose_order_py(
        flg_file=flg_file, file=_file_name(file, "Data"),
        var_path=_text_argument(var_path, "var_path"),
        var_conv=_text_argument(var_conv, "var_conv"),
        var_null=_text_argument(var_null, "var_null"), row_sep=_b(row_sep), vy=vy, vc=vc, vn=vn,
        max_order=max_order, cha_sep=_b(cha_sep), roc_npt=roc_npt, nfold=nfold,
        perc_test=perc_test, seed=seed, perc_tol=perc_tol, type=_b(type), verbose=verbose)

    order = res0[0]
    auc = res0[1]
    best_order = res0[2][0]
    flg_pos_order = best_order > 0
    if not flg_pos_order:
        best_order = -best_order
    if verbose == 1:
        if flg_pos_order:
            _print("Suggested order: " + str(int(best_order)))
        else:
            _print("Suggested order not found. Try increasing max_order.")
    res = {"auc": pd.DataFrame({"order": _float_series(order), "auc": _float_series(auc)}),
           "suggested_order": best_order}
    if plot == 1:
        plt.title(type)
        plt.xlabel("order")
        plt.ylabel("auc")
        plt.plot(order, auc)
        plt.show()
    return res


def choose_order(Data, var_path, var_conv, var_null, row_sep=",", max_order=10, cha_sep=">",
                 roc_npt=100, nfold=10, perc_test=0.3, seed=1234567, perc_tol=0.01, plot=1,
                 type="auc-roc", verbose=1):
    return __choose_order(Data, var_path, var_conv, var_null, row_sep, max_order, cha_sep,
                          roc_npt, nfold, perc_test, seed, perc_tol, plot, type, verbose)
