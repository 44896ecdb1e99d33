"""Builds and runs the native checks of the core's utilities."""
from native_build import build_and_run


def test_native_utilities(tmp_path):
    build_and_run(tmp_path, "core_test.cpp", ["functions.cpp"])
