# cython: language_level=3, embedsignature=True
# distutils: language = c++
"""Multi-touch attribution of marketing journeys."""

from libcpp.string cimport string
from libcpp.vector cimport vector
from libcpp.list cimport list as cpplist
from libcpp.pair cimport pair
from libcpp.map cimport map as cppmap
from cpython.version cimport PY_MAJOR_VERSION, PY_MINOR_VERSION

ctypedef pair[cpplist[vector[string]], cpplist[vector[double]]] result_pair

include "common.pxi"

cdef extern from "models/heuristic.h" nogil:
    result_pair heuristic_models_py(int flg_file, string file, string var_path, string var_conv,
                                    string var_value, string row_sep, vector[string]& vy,
                                    vector[unsigned long]& vc, vector[double]& vv, string cha_sep,
                                    int verbose, string file_output, int flg_write_nulls,
                                    int flg_write_paths, int flg_value) except +tessivar_native_error

cdef extern from "models/attribution.h" nogil:
    vector[double] uidx_py(vector[double]& vindex) except +tessivar_native_error
    result_pair new_paths_attribution_py(int flg_file, string file, string var_path,
                                         string var_conv, string var_value, vector[string]& vy,
                                         vector[unsigned long]& vc, vector[double]& vv,
                                         vector[string]& vchannels, vector[double]& vindex,
                                         string row_sep, string cha_sep, int flg_write_nulls,
                                         int flg_write_paths, string file_output,
                                         int verbose, int flg_value) except +tessivar_native_error


_check_runtime_version()

ftype = type
import pandas as pd
import numpy as np
import os
import re
import matplotlib.pyplot as plt

__version = "3.9.1"

_print("Visit https://example.org/tessivar for more information about Tessivar")
_print("Version: " + str(globals()["__version"]))

# Public function families, in the order the module defines them.
include "cipher.pxi"
include "heuristic.pxi"
include "markov.pxi"
include "choose_order.pxi"
include "new_paths.pxi"
include "shapley.pxi"
include "logistic.pxi"
include "combine.pxi"
include "hta.pxi"
include "uam.pxi"
include "uidx.pxi"
include "budget.pxi"
include "next_best_action.pxi"
include "compare.pxi"
