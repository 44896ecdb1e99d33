"""Synthetic customer journeys with a fixed seed, for the example and the
benchmarks.

    /usr/bin/python3 bench/generate.py --rows 3000 --out examples/journeys.csv
"""
import argparse

import numpy as np
import pandas as pd

CHANNEL_NAMES = [
    "search", "display", "email", "social", "video", "affiliate", "direct", "referral",
    "push", "sms", "tv", "radio", "print", "podcast", "influencer", "retargeting",
    "shopping", "app", "partner", "newsletter", "webinar", "event", "coupon", "banner",
    "native", "outdoor", "call", "chat", "review", "blog",
]


def make_journeys(rows, n_channels=30, mean_touches=4.0, seed=20240101):
    """A DataFrame of `rows` journeys: "path" (channels joined by ">"),
    "total_conversions", "total_conversion_value" and "total_null"."""
    if n_channels > len(CHANNEL_NAMES):
        names = ["channel_%d" % i for i in range(n_channels)]
    else:
        names = CHANNEL_NAMES[:n_channels]
    rng = np.random.RandomState(seed)
    # Popular channels are touched more often (a Zipf-like mix).
    pop = 1.0 / np.arange(1, n_channels + 1) ** 0.8
    pop /= pop.sum()
    lengths = np.minimum(rng.geometric(1.0 / mean_touches, size=rows), 25)
    touches = rng.choice(n_channels, size=int(lengths.sum()), p=pop)
    lift = rng.uniform(0.2, 1.5, size=n_channels)
    ends = np.cumsum(lengths)
    starts = ends - lengths
    strength = np.add.reduceat(lift[touches], starts) / lengths
    conv = rng.poisson(strength * 0.8)
    nulls = rng.poisson(1.0 + 3.0 * rng.uniform(size=rows))
    value = np.round(conv * rng.uniform(5.0, 120.0, size=rows), 2)
    arr = np.array(names, dtype=object)[touches]
    paths = [">".join(arr[s:e]) for s, e in zip(starts, ends)]
    return pd.DataFrame({
        "path": paths,
        "total_conversions": conv.astype(np.int64),
        "total_conversion_value": value,
        "total_null": nulls.astype(np.int64),
    })


def path_rows(rows, seed=7):
    """A path attribution table of `rows` rows (path_id, channel,
    attribution): journeys of geometric lengths (at most 25 touches) over the
    30 channels, the first ones the most frequent."""
    rng = np.random.RandomState(seed)
    lengths = np.minimum(rng.geometric(0.25, size=rows), 25)
    ends = np.cumsum(lengths)
    npaths = int(np.searchsorted(ends, rows)) + 1
    lengths = lengths[:npaths]
    lengths[-1] -= int(lengths.sum()) - rows
    pop = 1.0 / np.arange(1, 31) ** 0.8
    pop /= pop.sum()
    ch = rng.choice(30, size=rows, p=pop)
    names = np.array(CHANNEL_NAMES, dtype=object)
    return pd.DataFrame({
        "path_id": np.repeat(np.arange(npaths, dtype=np.int64), lengths),
        "channel": names[ch],
        "attribution": rng.uniform(0.05, 1.0, size=rows)})


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--rows", type=int, default=3000)
    ap.add_argument("--channels", type=int, default=30)
    ap.add_argument("--seed", type=int, default=20240101)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    make_journeys(a.rows, a.channels, seed=a.seed).to_csv(a.out, index=False)


if __name__ == "__main__":
    main()
