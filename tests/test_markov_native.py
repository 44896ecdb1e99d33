"""Builds and runs the native checks of the Markov core."""
from native_build import build_and_run


def test_native_markov(tmp_path):
    build_and_run(tmp_path, "markov_test.cpp",
                  ["functions.cpp", "models/attribution.cpp", "models/markov.cpp",
                   "models/markov_chain.cpp", "models/markov_sim.cpp"])
