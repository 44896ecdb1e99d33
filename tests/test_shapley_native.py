"""Builds and runs the native checks of the Shapley core."""
from native_build import build_and_run


def test_native_shapley(tmp_path):
    build_and_run(tmp_path, "shapley_test.cpp",
                  ["functions.cpp", "models/attribution.cpp", "models/shapley.cpp"])
