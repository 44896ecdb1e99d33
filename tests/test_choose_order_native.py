"""Builds and runs the native checks of the choose_order split."""
from native_build import build_and_run


def test_native_choose_order_split(tmp_path):
    build_and_run(tmp_path, "choose_order_test.cpp", ["functions.cpp", "models/choose_order.cpp"])
