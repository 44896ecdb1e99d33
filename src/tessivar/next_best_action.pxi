# next_best_action: the best next channel of one journey under the rules that
# next_best_action_train learned.

cdef extern from "models/next_best_action.h":
    result_pair next_best_action_py(string new_path, string sep, vector[string]& v_index_from,
                                    vector[double]& v_index_to, vector[double]& v_index_value,
                                    vector[string]& vchannels) except +


def __next_best_action_py(string new_path, string sep, vector[string] v_index_from,
                          vector[double] v_index_to, vector[double] v_index_value,
                          vector[string] vchannels):
    return _result_pair(next_best_action_py(new_path, sep, v_index_from, v_index_to,
                                            v_index_value, vchannels))


def __next_best_action(new_path, sep, Params):
    if ftype(new_path) != str:
        raise NameError("new_path must be a string")
    if "dict" in str(ftype(Params)):
        if re.sub("conversion_rates|channels", "", "".join(Params.keys())) != "":
            raise NameError("Params must be a dict including channels and conversion_rates")
    else:
        raise NameError("Params must be a dict including channels and conversion_rates")
    rules = Params["conversion_rates"]
    res0 = __next_best_action_py(
        _b(new_path), _b(sep),
        v_index_from=_encode_paths(rules, "path_from"),
        v_index_to=_column(rules, "channel_to"),
        v_index_value=_column(rules, "conversion_rate"),
        vchannels=_encode_paths(Params["channels"], "channel"))
    texts, numbers = res0
    return {"suggested_action": texts[1][0].decode("utf-8"),
            "suggested_action_conversion_rate": numbers[0][0],
            "actions": pd.DataFrame({"channel": _text_series(texts[0]),
                                     "conversion_rate": _float_series(numbers[1])})}


def next_best_action(new_path, Params, sep=">"):
    return __next_best_action(new_path, sep, Params)
