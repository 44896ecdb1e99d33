# uidx: a returned parameters table back in plain weights.

def __uidx_py(vector[double] vindex):
    cdef vector[double] r
    with nogil:
        _take(r, uidx_py(vindex))
    return r


def __uidx(Dparams):
    values = __uidx_py(_number_cells(Dparams["parameter"], "Dparams column 'parameter'")
                       .tolist())
    return pd.DataFrame({"channel": Dparams["channel"], "parameter": values})


def uidx(Dparams):
    return __uidx(Dparams)
