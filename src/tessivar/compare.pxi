# describe_complexity: journeys, channels, order-k states and the sizes of
# the groups of states that journeys link together.

cdef extern from "models/complexity.h":
    cpplist[vector[double]] describe_complexity_py(vector[string]& vy, unsigned long order,
                                                    string sep) except +


def __describe_complexity_py(vector[string] vy, unsigned long order, string sep):
    res = describe_complexity_py(vy, order, sep)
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
    if len(sep) > 1:
        raise NameError("sep must have length 1")
    res = __describe_complexity_py(_encode_paths(Data, var_path), order, sep.encode("utf-8"))
    res_fin = {"npaths": res[0], "nchannels": res[1], "nchannels_sim": res[2],
               "group_len": [x for x in res[3] if x > 0]}
    return res_fin


def describe_complexity(Data, var_path, order=1, sep=">"):
    return __describe_complexity(Data, var_path, order, sep)
