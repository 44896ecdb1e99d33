# uidx: a returned parameters table back in plain weights.

def __uidx_py(vector[double] vindex):
    return uidx_py(vindex)


def __uidx(Dparams):
    values = __uidx_py(Dparams["parameter"].tolist())
    return pd.DataFrame({"channel": Dparams["channel"], "parameter": values})


def uidx(Dparams):
    return __uidx(Dparams)
