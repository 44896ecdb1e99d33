"""Builds and runs the native checks of the channel encoders and resamplers."""
from native_build import build_and_run


def test_native_compare(tmp_path):
    build_and_run(tmp_path, "compare_test.cpp", ["functions.cpp", "models/complexity.cpp",
                                                  "models/resample.cpp"])
