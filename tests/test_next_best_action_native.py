"""Builds and runs the native checks of the next-best-action training."""
from native_build import build_and_run


def test_native_next_best_action(tmp_path):
    build_and_run(tmp_path, "next_best_action_test.cpp",
                  ["functions.cpp", "models/markov_chain.cpp", "models/markov_sim.cpp",
                   "models/next_best_action_train.cpp"])
