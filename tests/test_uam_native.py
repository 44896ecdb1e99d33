"""Builds and runs the native checks of the journey rebuilding and the reward
model, then rebuilds random events against a pandas version."""
import os
import subprocess

import numpy as np
import pandas as pd

from native_build import build_and_run, clean_env

MARKER = "((CONV))"


def rebuild_pandas(ids, channels):
    """Journeys of sorted events by groupby: channel ids in order of first
    appearance, a journey converts when its last event is the marker, equal
    texts merged in order of first completion."""
    ev = pd.DataFrame({"id": ids, "ch": channels})
    touches = ev[ev["ch"] != MARKER]
    codes = {c: i + 1 for i, c in enumerate(pd.unique(touches["ch"]))}
    rows = []
    for _, g in ev.groupby("id", sort=True):
        t = g[g["ch"] != MARKER]["ch"]
        rows.append((" ".join(str(codes[c]) for c in t), g["ch"].iloc[-1] == MARKER))
    j = pd.DataFrame(rows, columns=["text", "conv"]).reset_index()
    out = j.groupby("text", sort=False).agg(conv=("conv", "sum"), n=("conv", "size"),
                                            numbers=("index", list))
    return list(codes), [(t, int(r.conv), int(r.n - r.conv), list(r.numbers))
                         for t, r in out.iterrows()]


def test_native_uam(tmp_path):
    sources = ["functions.cpp", "models/attribution.cpp", "models/markov.cpp",
               "models/markov_chain.cpp", "models/markov_sim.cpp", "models/uam.cpp"]
    build_and_run(tmp_path, "uam_test.cpp", sources)

    rng = np.random.default_rng(5)
    ids = np.sort(rng.integers(0, 300, 2000))
    channels = rng.choice(["a", "b", "c d", "e", MARKER], size=ids.size,
                          p=[0.3, 0.25, 0.15, 0.1, 0.2])
    src, dst = tmp_path / "events.tsv", tmp_path / "journeys.tsv"
    src.write_text("".join(f"{i}\t{c}\n" for i, c in zip(ids, channels)))
    env = dict(clean_env(), TESSIVAR_EVENTS_IN=str(src), TESSIVAR_EVENTS_OUT=str(dst))
    r = subprocess.run([str(tmp_path / "native_test")], env=env, capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    lines = dst.read_text().split("\n")[:-1]
    n = int(lines[0])
    names = lines[1:1 + n]
    journeys = []
    for line in lines[1 + n:]:
        text, conv, nulls, numbers = line.split("\t")
        journeys.append((text, int(conv), int(nulls), [int(x) for x in numbers.split()]))
    exp_names, exp_journeys = rebuild_pandas(ids, channels)
    assert names == exp_names
    assert journeys == exp_journeys
