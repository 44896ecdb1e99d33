"""Module start-up: banner, names, signatures."""
import os
import subprocess
import sys

import pytest

import Tessivar

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BANNER = ["Visit https://example.org/tessivar for more information about Tessivar",
          "Version: 3.9.1"]


def run_py(code):
    env = dict(os.environ, PYTHONPATH=ROOT)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, timeout=120)


def test_banner_once_per_process_and_same_module():
    r = run_py("import sys, Tessivar\n"
               "a = Tessivar\n"
               "del sys.modules['Tessivar']\n"
               "import Tessivar\n"
               "print(a is Tessivar)\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == BANNER + ["True"]
    assert "RuntimeWarning" not in r.stderr


def test_banner_goes_to_redirected_stdout():
    r = run_py("import io, sys\n"
               "buf = io.StringIO(); sys.stdout = buf\n"
               "import Tessivar\n"
               "sys.stdout = sys.__stdout__\n"
               "print(repr(buf.getvalue()))\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == repr("\n".join(BANNER) + "\n")


def test_missing_pandas_fails_before_banner():
    r = run_py("import sys\n"
               "sys.modules['pandas'] = None\n"
               "try:\n"
               "    import Tessivar\n"
               "except ImportError:\n"
               "    print('refused')\n")
    assert r.stdout.splitlines() == ["refused"]


def test_module_names():
    assert Tessivar.__version == "3.9.1"
    assert Tessivar.ftype is type
    import pandas, numpy, os as os_, re
    assert Tessivar.pd is pandas and Tessivar.np is numpy
    assert Tessivar.os is os_ and Tessivar.re is re
    assert Tessivar.plt.__name__ == "matplotlib.pyplot"


# The public functions in the order the module body defines them.
PUBLIC = ["encrypt", "decrypt", "heuristic_models", "markov_model", "choose_order",
          "new_paths_attribution", "shapley", "logistic_regression", "combine_mta_mmm",
          "hta_model", "uam", "uidx", "markov_budget_allocation", "budget_allocation",
          "next_best_action_train", "next_best_action", "compare_models",
          "describe_complexity"]
# What this build defines; the README's table lists the same functions.
DEFINED = ["encrypt", "decrypt", "heuristic_models", "markov_model", "choose_order",
           "new_paths_attribution", "shapley", "logistic_regression", "combine_mta_mmm",
           "hta_model", "uam", "uidx", "markov_budget_allocation", "budget_allocation",
           "next_best_action_train", "next_best_action", "compare_models",
           "describe_complexity"]


def test_public_functions_in_order_with_their_layers():
    names = list(vars(Tessivar))
    layers = {"compare_models": ["__compare_models_mta_py", "__compare_models_mta",
                                 "__compare_models_mta_mmm_py", "__compare_models_mta_mmm",
                                 "compare_models"]}
    expected = []
    for name in PUBLIC:
        if name in DEFINED:
            expected += layers.get(name, ["__" + name + "_py", "__" + name, name])
    for layer in expected:
        assert callable(getattr(Tessivar, layer)), layer
    assert [n for n in names if n in expected] == expected
    for name in set(PUBLIC) - set(DEFINED):
        assert not hasattr(Tessivar, name), name


def test_signatures_as_documentation():
    assert Tessivar.heuristic_models.__doc__.startswith(
        "heuristic_models(Data, var_path, var_conv, var_value=None, row_sep=u',', "
        "cha_sep=u'>', verbose=1, file_output=None, flg_write_nulls=0, flg_write_paths=0)")
    assert Tessivar.__heuristic_models.__doc__.startswith(
        "__heuristic_models(Data, var_path, var_conv, var_value, row_sep, cha_sep, verbose, "
        "file_output, flg_write_nulls, flg_write_paths)")
    doc = Tessivar.__heuristic_models_py.__doc__
    assert doc.startswith("__heuristic_models_py(int flg_file, string file,")
    assert "vector[unsigned long] vc" in doc and "vector[string] vy" in doc
    assert Tessivar.new_paths_attribution.__doc__.startswith(
        "new_paths_attribution(Data, var_path, var_conv, Dparams, var_value=None, row_sep=u',', "
        "cha_sep=u'>', flg_write_nulls=1, flg_write_paths=0, file_output=None)")
    assert Tessivar.uidx.__doc__.startswith("uidx(Dparams)")


# Typed functions that convert some vectors themselves write their signature
# out; it must still give every parameter its native type.
@pytest.mark.parametrize("name, prefix", [
    ("__shapley_py", "__shapley_py(int flg_file, string file, string var_path, string var_conv, "
     "string var_value, string var_null, vector[string] vy, vector[unsigned long] vc, "
     "vector[double] vv, vector[unsigned long] vn, string row_sep,"),
    ("__compare_models_mta_py", "__compare_models_mta_py(vector[string] vy, "
     "vector[unsigned long] vc, vector[unsigned long] vn, string var_path,"),
    ("__compare_models_mta_mmm_py", "__compare_models_mta_mmm_py(vector[unsigned long] "
     "tab_paths_id_path, vector[string] tab_paths_time_str, vector[string] tab_paths_channel, "
     "vector[string] tab_ctr_day_str, vector[vector[double]] tab_ctr_ctr, "
     "string channel_conv_name,"),
    ("__describe_complexity_py",
     "__describe_complexity_py(vector[string] vy, unsigned long order, string sep)"),
    ("__combine_mta_mmm_py", "__combine_mta_mmm_py(vector[unsigned long] mta_attr_path, "
     "vector[string] mta_attr_channel, vector[double] mta_attr_attr,"),
    ("__budget_allocation_py", "__budget_allocation_py(vector[string] vattr_channels, "
     "vector[double] vattr_conversions,"),
    ("__markov_budget_allocation_py", "__markov_budget_allocation_py(vector[string] "
     "vattr_channels, vector[double] vattr_conversions,"),
])
def test_written_out_signatures(name, prefix):
    assert getattr(Tessivar, name).__doc__.startswith(prefix)
