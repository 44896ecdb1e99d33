"""Builds and runs the native checks of the logistic objective, the optimiser
and the logistic-regression core."""
from native_build import build_and_run


def test_native_logistic(tmp_path):
    build_and_run(tmp_path, "logistic_test.cpp",
                  ["functions.cpp", "models/attribution.cpp", "models/logistic.cpp",
                   "models/optim.cpp"])
