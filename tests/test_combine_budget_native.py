"""Builds and runs the native checks of the MTA/MMM combination."""
from native_build import build_and_run


def test_native_combine_budget(tmp_path):
    build_and_run(tmp_path, "combine_budget_test.cpp",
                  ["functions.cpp", "models/combine_budget.cpp"])
