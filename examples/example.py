"""Attribution of the example journeys, from a DataFrame and from the file.

    bash run.sh example
"""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import Tessivar  # noqa: E402

JOURNEYS = os.path.join(HERE, "journeys.csv")
df = pd.read_csv(JOURNEYS)
print("%d journeys, %d conversions" % (len(df), df["total_conversions"].sum()))

print("\n== heuristic_models, DataFrame in, DataFrame out ==")
h = Tessivar.heuristic_models(df, "path", "total_conversions", "total_conversion_value",
                              verbose=0)
cols = ["first_touch_conversions", "last_touch_conversions", "linear_touch_conversions",
        "linear_touch_value"]
print(h.groupby("channel")[cols].sum().round(2).to_string())

print("\n== heuristic_models, journey file in, result file out ==")
with tempfile.TemporaryDirectory() as tmp:
    out = os.path.join(tmp, "heuristic.csv")
    print(Tessivar.heuristic_models(JOURNEYS, "path", "total_conversions",
                                    "total_conversion_value", file_output=out))
    hf = pd.read_csv(out)
    print(hf[cols].sum().round(2).to_string())


print("\n== markov_model, removal effects per channel ==")
m = Tessivar.markov_model(df, "path", "total_conversions", "total_conversion_value",
                          var_null="total_null", type="re", verbose=0)
print(m["attribution"].round(2).to_string())

print("\n== markov_model, odds per channel credited to every journey ==")
m = Tessivar.markov_model(df, "path", "total_conversions", var_null="total_null",
                          ncore=2, verbose=0, flg_out_tran_mtx=1)
print(m["attribution"].groupby("channel")["total_conversions"].sum().round(2).to_string())
print(Tessivar.uidx(m["parameters"]).round(4).to_string())
print("%d transitions among the states of %d channels"
      % (len(m["transition_matrix"]), len(m["channels"])))

print("\n== logistic_regression, channel weights from a logistic model of conversion ==")
lr = Tessivar.logistic_regression(df, "path", "total_conversions", "total_null",
                                  var_value="total_conversion_value", verbose=0)
print(Tessivar.uidx(lr["parameters"]).round(4).to_string())
print(lr["attribution"].groupby("channel")[["total_conversions", "total_conversion_value"]]
      .sum().round(2).head().to_string())
# The same journeys read from the journey file give the same weights.
lf = Tessivar.logistic_regression(JOURNEYS, "path", "total_conversions", "total_null",
                                  verbose=0)
print("file and table agree:", lf["parameters"].equals(lr["parameters"]))

print("\n== combine_mta_mmm, path credits fitted towards an MMM result ==")
mta = m["attribution"].rename(columns={"total_conversions": "attribution"})
channels = sorted(mta["channel"].unique())
mmm = pd.DataFrame({"channel": channels[:-1],   # the MMM lacks the last channel
                    "attribution": [10.0 * (i + 1) for i in range(len(channels) - 1)]})
fit = Tessivar.combine_mta_mmm(mta, mmm, max_steps=20, verbose=0)
print(pd.DataFrame({"mta": mta.groupby("channel")["attribution"].sum(),
                    "fitted": fit.groupby("channel")["attribution"].sum()}).round(2).to_string())

print("\n== budget_allocation and the deprecated markov_budget_allocation ==")
removal = Tessivar.markov_model(df, "path", "total_conversions", "total_conversion_value",
                           var_null="total_null", type="re", verbose=0)
costs = pd.DataFrame({"channel": channels, "value": [100.0 + 50 * i for i in range(len(channels))]})
print(Tessivar.budget_allocation(removal["attribution"], costs, None, 10000.0).round(2).to_string())
index = m["parameters"].rename(columns={"parameter": "value"})
print(Tessivar.budget_allocation(m["attribution"], None, index, 10000.0).round(2).to_string())
res_markov = {"attribution": m["attribution"], "parameters": m["parameters"]}
print(Tessivar.markov_budget_allocation(res_markov, 10000.0, costs).round(2).to_string())

print("\n== choose_order: median ROC area per Markov order ==")
co = Tessivar.choose_order(df, "path", "total_conversions", "total_null", max_order=4, nfold=5,
                           plot=0, verbose=0)
print(co["auc"].round(4).to_string(index=False))
print("suggested order: %g" % co["suggested_order"])

print("\n== next-best action ==")
params = Tessivar.next_best_action_train(df, "path", "total_conversions", "total_null",
                                         max_order=2, nfold=5, nsim_start=20000, verbose=0)
print("%d rules over %d channels" % (len(params["conversion_rates"]), len(params["channels"])))
nba = Tessivar.next_best_action("search > email", params)
print("after search > email: %s (conversion rate %.4f)"
      % (nba["suggested_action"], nba["suggested_action_conversion_rate"]))
print(nba["actions"].sort_values("conversion_rate", ascending=False).head(5)
      .round(4).to_string(index=False))
print("\n== shapley, conversions and values of the coalitions per channel ==")
s = Tessivar.shapley(df, "path", "total_conversions", "total_conversion_value",
                     type_worth="sum", verbose=0)
print(s.round(2).to_string())

print("\n== shapley, conversion-rate worth as channel weights for every journey ==")
s = Tessivar.shapley(df, "path", "total_conversions", var_null="total_null",
                     type_worth="cr", verbose=0)
print(s["attribution"].groupby("channel")["total_conversions"].sum().round(2).to_string())
print(Tessivar.uidx(s["parameters"]).round(4).to_string())


print("\n== uam, aggregated daily windows with click-through rates ==")
# Touch events: each journey of the example is one customer, its touches one
# per hour, a conversion marked by "((CONV))" after the last touch.
rows = []
for i, (path, conv) in enumerate(zip(df["path"].head(500), df["total_conversions"])):
    chans = [c.strip() for c in path.split(">")] + (["((CONV))"] if conv > 0 else [])
    rows += [(i, "2024-01-01 %02d:00" % h, c) for h, c in enumerate(chans)]
events = pd.DataFrame(rows, columns=["id_path", "timestamp", "channel"])
channels = sorted(set(events["channel"]) - {"((CONV))"})[:6]
events = events[events["channel"].isin(channels + ["((CONV))"])]
days = pd.date_range("2024-01-01", periods=31, freq="D").strftime("%Y-%m-%d")
rng = np.random.default_rng(1)
aggr = pd.DataFrame({"timestamp_from": days[:-1], "timestamp_to": days[1:],
                     "conversions": rng.poisson(40, 30)})
ctr = aggr[["timestamp_from", "timestamp_to"]].copy()
for k, ch in enumerate(channels):
    aggr[ch] = rng.poisson(50 + 30 * k, 30)
    ctr[ch] = rng.uniform(0.05, 0.3, 30) if k % 2 == 0 else np.nan
u = Tessivar.uam(aggr, ctr, verbose=0)
print("reward model alone:")
print(u[channels].sum().round(2).to_string())
u = Tessivar.uam(aggr, ctr, events, nsim_start=2e4, verbose=0)
print("with the Markov model of %d rebuilt journeys:" % events["id_path"].nunique())
print(u[channels].sum().round(2).to_string())

print("\n== encrypt and decrypt ==")
key = "an example key of 32 bytes or more"
secret = Tessivar.encrypt("search > email > display", key)
print(secret)
print(Tessivar.decrypt(secret, key))

print("\n== hta_model, weekly traffic and conversions ==")
rng = np.random.default_rng(7)
weeks = pd.DataFrame({"week": ["2024-W%02d" % w for w in range(1, 13)],
                      "conversions": rng.integers(5, 30, 12),
                      "revenue": rng.uniform(500, 3000, 12).round(2),
                      "search": rng.integers(200, 600, 12),
                      "social": rng.integers(100, 900, 12),
                      "email": rng.integers(0, 150, 12)})
hres = Tessivar.hta_model(weeks, "week", "conversions", ["search", "social", "email"],
                          var_value="revenue", L_ads_rate={"search": 0.1, "social": 0.3,
                                                           "email": 0.0},
                          mean_cj_length=2, type_curve="roc", nsim=10, verbose=0)
print(hres["conversions"].round(2).head().to_string())
print(hres["conversion_value"][["search", "social", "email"]].sum().round(2).to_string())
print("AUC %.3f" % hres["auc"])




print("\n== describe_complexity, channels and order-2 states ==")
for k in (1, 2):
    c = Tessivar.describe_complexity(df, "path", order=k)
    print("order %d: %d journeys, %d channels, %d states in %d groups (largest %d)"
          % (k, c["npaths"][0], c["nchannels"][0], c["nchannels_sim"][0], len(c["group_len"]),
             max(c["group_len"])))


print("\n== compare_models, two iterations on a sample of the journeys ==")
cmp = Tessivar.compare_models(df, "path", "total_conversions", "total_null", niter=2,
                              max_markov_order=2, verbose=0)
print(cmp["performance"].mean().round(3).to_string())
