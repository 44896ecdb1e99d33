"""Benchmarks of uam.

    /usr/bin/python3 bench/bench_uam.py                  # both
    /usr/bin/python3 bench/bench_uam.py --only windows --windows 100000

"events": uam with 10^6 touch events (journeys of bench/generate.py) and
nsim_start 4e7, against markov_model on the journeys rebuilt from the same
events with the same settings, so that the simulation is what is measured.
"windows": uam without events on 10^5 windows x 20 channels against a numpy
version of the same computation (sort, adjusted touches, reward shares,
window attribution).
--order picks the row order of the events: by journey and time (as made),
by time across journeys (an event log), or shuffled (uam sorts them fully).
Each figure is the best of --reps interleaved runs.
"""
import argparse
import os
import pickle
import sys
import time

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

import Tessivar  # noqa: E402
from generate import make_journeys  # noqa: E402

MARKER = "((CONV))"


def timed(f, *a, **k):
    t = time.perf_counter()
    r = f(*a, **k)
    return time.perf_counter() - t, r


def make_windows(n, channels, rng, rated):
    tf = pd.date_range("2000-01-01", periods=n + 1, freq="h").strftime("%Y-%m-%d %H:%M")
    aggr = pd.DataFrame({"timestamp_from": tf[:-1], "timestamp_to": tf[1:],
                         "conversions": rng.poisson(40, n).astype(float)})
    ctr = aggr[["timestamp_from", "timestamp_to"]].copy()
    for k, ch in enumerate(channels):
        aggr[ch] = rng.poisson(100 + 20 * k, n).astype(float)
        ctr[ch] = rng.uniform(0.01, 0.2, n) if ch in rated else np.nan
    order = rng.permutation(n)
    return aggr.iloc[order].reset_index(drop=True), ctr.iloc[order].reset_index(drop=True)


def numpy_uam(aggr, ctr, channels):
    a = aggr.sort_values("timestamp_from", kind="stable")
    c = ctr.sort_values("timestamp_from", kind="stable")
    conv = a["conversions"].to_numpy(dtype=float)
    rates = c[channels].to_numpy(dtype=float)
    rates[np.isnan(rates)] = 1.0
    with np.errstate(divide="ignore", invalid="ignore"):
        adj = np.where(rates > 0, a[channels].to_numpy(dtype=float) / rates, 0.0)
        scale = conv.sum() / (adj.sum() / len(channels))
        dconv = np.diff(conv)[:, None]
        dtouch = np.diff(adj, axis=0) * scale
        moved = ((dconv > 0) & (dtouch > 0)) | ((dconv < 0) & (dtouch < 0))
        reward = np.where(moved, np.maximum(np.minimum(np.abs(dtouch), np.abs(dconv)), 1.0), 0)
        earned = reward.sum(axis=0)
        v = earned / earned.sum() / np.trunc(adj).sum(axis=0)
        x = np.minimum(adj * scale, conv[:, None])
        w = np.where(x > 0, np.maximum(x, 1.0) / scale * v, 0.0)
        s = w.sum(axis=1, keepdims=True)
        rows = np.where(s > 0, w / s * conv[:, None], 0.0)
    out = a[["timestamp_from", "timestamp_to", "conversions"]]
    return pd.concat([out, pd.DataFrame(rows, index=out.index, columns=channels)], axis=1)


def bench_windows(n, reps):
    rng = np.random.default_rng(7)
    channels = ["ch%02d" % k for k in range(20)]
    aggr, ctr = make_windows(n, channels, rng, set(channels[::2]))
    best = {}
    for _ in range(reps):
        t, r1 = timed(Tessivar.uam, aggr, ctr, verbose=0)
        best["uam"] = min(best.get("uam", t), t)
        t, r2 = timed(numpy_uam, aggr, ctr, channels)
        best["np"] = min(best.get("np", t), t)
    np.testing.assert_allclose(r1[channels].to_numpy(), r2[channels].to_numpy(), rtol=1e-9)
    print("%d windows x %d channels" % (n, len(channels)))
    print("uam without events                    %7.3f s" % best["uam"])
    print("numpy version                         %7.3f s   ratio %.2f"
          % (best["np"], best["uam"] / best["np"]))


def make_events(n_events):
    df = make_journeys(int(n_events / 4.1), n_channels=20, seed=11)
    paths = df["path"].str.split(">")
    conv = (df["total_conversions"] > 0).to_numpy()
    lengths = paths.str.len().to_numpy() + conv
    ids = np.repeat(np.arange(len(df)), lengths)
    chans = []
    for p, c in zip(paths, conv):
        chans += p
        if c:
            chans.append(MARKER)
    # Journeys start anywhere in one year; touches follow 1 to 120 minutes apart.
    rng = np.random.default_rng(2)
    start = rng.integers(0, 365 * 86400, len(df))[ids]
    gap = rng.integers(60, 7200, len(ids))
    first = np.r_[0, np.cumsum(lengths)[:-1]]
    step = np.cumsum(gap) - np.repeat(np.cumsum(gap)[first] - gap[first], lengths)
    t = pd.to_datetime(start + step, unit="s", origin="2024-01-01")
    return pd.DataFrame({"id_path": ids, "timestamp": t.strftime("%Y-%m-%d %H:%M:%S"),
                         "channel": chans})


def rebuilt(ev):
    ev = ev.sort_values(["id_path", "timestamp"], kind="stable")
    touches = ev[ev["channel"] != MARKER]["channel"]
    codes = {c: str(i + 1) for i, c in enumerate(pd.unique(touches))}
    per = ev.groupby("id_path", sort=True)["channel"].agg(list)
    texts = [" ".join(codes[c] for c in chans if c != MARKER) for chans in per]
    conv = [int(chans[-1] == MARKER) for chans in per]
    j = pd.DataFrame({"path": texts, "total_conversions": conv})
    j["total_nulls"] = 1 - j["total_conversions"]
    return j.groupby("path", sort=False, as_index=False).sum(), codes


def bench_events(n_events, reps, ncore, order):
    t, ev = timed(make_events, n_events)
    if order == "time":
        ev = ev.sort_values("timestamp", kind="stable").reset_index(drop=True)
    elif order == "shuffled":
        ev = ev.sample(frac=1.0, random_state=1).reset_index(drop=True)
    if order != "journey":
        # Fresh text objects in row order, as a table read from a file has.
        ev = pickle.loads(pickle.dumps(ev))
    j, codes = rebuilt(ev)
    channels = list(codes)
    rng = np.random.default_rng(3)
    aggr, ctr = make_windows(365, channels, rng, set())  # no rates: the odds branch
    print("%d events, %d distinct journeys, %d channels (made in %.1f s), ncore %d"
          % (len(ev), len(j), len(channels), t, ncore))
    settings = dict(nsim_start=4e7, ncore=ncore, seed=5, verbose=0)
    best = {}
    for _ in range(reps):
        t, _r = timed(Tessivar.uam, aggr, ctr, ev, **settings)
        best["uam"] = min(best.get("uam", t), t)
        t, _r = timed(Tessivar.markov_model, j, "path", "total_conversions",
                      var_null="total_nulls", cha_sep=" ", type="odds", **settings)
        best["mm"] = min(best.get("mm", t), t)
    print("uam with events, %-8s order         %7.2f s" % (order, best["uam"]))
    print("markov_model, rebuilt journeys        %7.2f s   ratio %.2f"
          % (best["mm"], best["uam"] / best["mm"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--only", choices=["events", "windows"])
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--windows", type=int, default=100_000)
    ap.add_argument("--ncore", type=int, default=2)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--order", choices=["journey", "time", "shuffled"], default="journey",
                    help="row order of the events: by journey and time, by time "
                         "across journeys, or random")
    a = ap.parse_args()
    if a.only in (None, "windows"):
        bench_windows(a.windows, a.reps)
    if a.only in (None, "events"):
        bench_events(a.events, a.reps, a.ncore, a.order)


if __name__ == "__main__":
    main()
