// Simulation worker of the Markov model: random walks on a private copy of
// the chain, counting per item the converting and the null-ending walks that
// touched it.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "../functions.h"
#include "markov.h"

namespace {

// The chain flattened for sampling: the successors and cumulative counts of
// state s are the slots off[s] .. off[s + 1] - 1, in first-seen order, so a
// binary search over the (strictly increasing) cumulative counts finds the
// same slot as a scan from the first one.
struct FlatChain {
  std::vector<unsigned long> off, succ, cum, total;
  std::vector<unsigned long> item_off;
  std::vector<unsigned long> items;
  unsigned long nstates = 0;

  FlatChain(Fx& fx, const state_items_map& state_items, unsigned long entries,
            unsigned long nitems) {
    fx.commit();
    nstates = std::min<unsigned long>(fx.nchannels, fx.n_succ.size());
    off.assign(nstates + 1, 0);
    for (unsigned long s = 0; s < nstates; ++s) off[s + 1] = off[s] + fx.n_succ[s];
    succ.assign(off[nstates], 0);
    cum.assign(off[nstates], 0);
    const arma::SpMat<unsigned long>& sm = fx.succ;
    for (auto it = sm.begin(); it != sm.end(); ++it) {
      const unsigned long r = it.row(), k = it.col();
      if (r < nstates && k < fx.n_succ[r]) succ[off[r] + k] = *it;
    }
    const arma::SpMat<unsigned long>& cm = fx.cum_counts;
    for (auto it = cm.begin(); it != cm.end(); ++it) {
      const unsigned long r = it.row(), k = it.col();
      if (r < nstates && k < fx.n_succ[r]) cum[off[r] + k] = *it;
    }
    total.assign(fx.row_total.begin(), fx.row_total.begin() + nstates);

    item_off.assign(nstates + 1, 0);
    auto it = state_items.begin();
    for (unsigned long s = 0; s < nstates; ++s) {
      while (it != state_items.end() && it->first < s) ++it;
      if (it != state_items.end() && it->first == s) {
        const std::vector<long>& v = it->second;
        const std::size_t m = std::min<std::size_t>(v.size(), entries);
        for (std::size_t l = 0; l < m && v[l] >= 0; ++l) {
          const unsigned long item = static_cast<unsigned long>(v[l]);
          if (item >= nitems)
            throw std::out_of_range("state " + std::to_string(s) + " names item " +
                                    std::to_string(item) + " beyond the item count " +
                                    std::to_string(nitems));
          items.push_back(item);
        }
      }
      item_off[s + 1] = items.size();
    }
  }

  unsigned long next(unsigned long s, double u) const {
    if (s >= nstates) return 0;
    // floor(total * u + 1): the value is at least 1, so truncation is the floor.
    const double t = static_cast<double>(total[s]) * u + 1.0;
    if (!(t < 18446744073709551616.0)) return 0;
    const unsigned long threshold = static_cast<unsigned long>(t);
    const unsigned long b = off[s];
    std::size_t n = off[s + 1] - b;
    if (n == 0) return 0;
    // Branchless lower bound: first slot whose cumulative count reaches the
    // threshold; past the last slot when none does.
    const unsigned long* base = cum.data() + b;
    while (n > 1) {
      const std::size_t half = n >> 1;
      const std::size_t below = static_cast<std::size_t>(base[half - 1] < threshold);
      base += half & (0 - below);
      n -= half;
    }
    if (*base < threshold) return 0;
    return succ[static_cast<std::size_t>(base - cum.data())];
  }
};

// One walk from "(start)": marks the items of every state it passes through
// (each item once) and returns how many it marked; `end` receives the last
// state. Flattened so that the engine's draws are inlined into the loop.
__attribute__((flatten)) unsigned long walk(const FlatChain& chain, std::mt19937& engine,
                                            unsigned long max_step, unsigned long conv_state,
                                            unsigned long null_state, unsigned char* mark,
                                            unsigned long* touched, unsigned long& end) {
  const unsigned long* items = chain.items.data();
  const unsigned long* item_off = chain.item_off.data();
  const unsigned long nstates = chain.nstates;
  unsigned long nt = 0, s = 0;
  for (unsigned long step = 0; step <= max_step; ++step) {
    s = chain.next(s, unit_draw(engine));
    if (s == conv_state || s == null_state) break;
    if (s < nstates) {
      for (unsigned long q = item_off[s]; q < item_off[s + 1]; ++q) {
        const unsigned long it = items[q];
        if (!mark[it]) {
          mark[it] = 1;
          touched[nt++] = it;
        }
      }
    }
    if (step == max_step) break;  // the limit itself may be the largest value
  }
  end = s;
  return nt;
}

}  // namespace

void W_markov_model(unsigned long* seed, unsigned long worker, unsigned long* nfold,
                    unsigned long walks_per_fold, state_items_map state_items,
                    unsigned long max_step, unsigned long conv_state, unsigned long null_state,
                    unsigned long* entries_per_state, unsigned long nitems, Fx fx,
                    std::vector<unsigned long>& conv_walks, std::vector<unsigned long>& null_walks,
                    std::vector<std::vector<std::vector<double>>>& conv_touch,
                    std::vector<std::vector<std::vector<double>>>& null_touch,
                    std::vector<unsigned long>& unfinished_walks,
                    std::vector<unsigned long>& started_walks, const std::atomic<bool>* stop) {
  std::mt19937 engine;
  if (*seed == gb::limsup) {
    engine.seed(gb::device_draw());
  } else {
    engine.seed(static_cast<std::uint32_t>((*seed + worker) & 0xFFFFFFFFUL));
  }
  const unsigned long folds = *nfold;
  if (worker >= conv_walks.size() || worker >= null_walks.size() ||
      worker >= unfinished_walks.size() || worker >= started_walks.size() ||
      worker >= conv_touch.size() || worker >= null_touch.size() ||
      conv_touch[worker].size() < folds || null_touch[worker].size() < folds)
    throw std::out_of_range("simulation accumulators are smaller than the workers and folds");
  for (unsigned long f = 0; f < folds; ++f)
    if (conv_touch[worker][f].size() < nitems || null_touch[worker][f].size() < nitems)
      throw std::out_of_range("simulation accumulators are smaller than the item count");

  const FlatChain chain(fx, state_items, *entries_per_state, nitems);
  fx = Fx();  // the flat copy is all the walks need
  state_items.clear();

  // Per-walk touch marks; only the touched ones are cleared again.
  std::vector<unsigned char> mark(nitems, 0);
  std::vector<unsigned long> touched(nitems);
  std::vector<unsigned long> lconv(nitems), lnull(nitems);
  unsigned long started = 0, converted = 0, nulled = 0, unfinished = 0, s_end = 0;
  bool stopped = false;

  for (unsigned long f = 0; f < folds && !stopped; ++f) {
    if (walks_per_fold == 0) break;
    std::fill(lconv.begin(), lconv.end(), 0UL);
    std::fill(lnull.begin(), lnull.end(), 0UL);
    for (unsigned long w = 0; w < walks_per_fold; ++w) {
      // Asked to stop (Ctrl-C): the counts so far are kept, the caller
      // discards the incomplete batch.
      if (w % kStopCheckSteps == 0 && stop && stop->load(std::memory_order_relaxed)) {
        stopped = true;
        break;
      }
      ++started;
      const unsigned long nt = walk(chain, engine, max_step, conv_state, null_state, mark.data(),
                                    touched.data(), s_end);
      if (s_end == conv_state) {
        ++converted;
        for (unsigned long t = 0; t < nt; ++t) ++lconv[touched[t]];
      } else if (s_end == null_state) {
        ++nulled;
        for (unsigned long t = 0; t < nt; ++t) ++lnull[touched[t]];
      } else {
        ++unfinished;
      }
      for (unsigned long t = 0; t < nt; ++t) mark[touched[t]] = 0;
    }
    std::vector<double>& cf = conv_touch[worker][f];
    std::vector<double>& nf = null_touch[worker][f];
    for (unsigned long i = 0; i < nitems; ++i) {
      cf[i] += static_cast<double>(lconv[i]);
      nf[i] += static_cast<double>(lnull[i]);
    }
  }
  conv_walks[worker] += converted;
  null_walks[worker] += nulled;
  unfinished_walks[worker] += unfinished;
  started_walks[worker] += started;
}

void run_markov_batch(unsigned long* seed, unsigned long ncore, unsigned long* nfold,
                      unsigned long walks_per_fold, const state_items_map& state_items,
                      unsigned long max_step, unsigned long conv_state, unsigned long null_state,
                      unsigned long* entries_per_state, unsigned long nitems, const Fx& fx,
                      std::vector<unsigned long>& conv_walks,
                      std::vector<unsigned long>& null_walks,
                      std::vector<std::vector<std::vector<double>>>& conv_touch,
                      std::vector<std::vector<std::vector<double>>>& null_touch,
                      std::vector<unsigned long>& unfinished_walks,
                      std::vector<unsigned long>& started_walks) {
  // Each worker's copies are made on the caller's thread just before it
  // starts (while the earlier ones walk); a worker never touches the
  // caller's chain.
  std::vector<Fx> chains(ncore);
  std::vector<state_items_map> maps(ncore);
  run_workers(
      ncore,
      [&](unsigned long k, const std::atomic<bool>& stop) {
        W_markov_model(seed, k, nfold, walks_per_fold, std::move(maps[k]), max_step, conv_state,
                       null_state, entries_per_state, nitems, std::move(chains[k]), conv_walks,
                       null_walks, conv_touch, null_touch, unfinished_walks, started_walks,
                       &stop);
      },
      [&](unsigned long k) {
        chains[k] = fx;
        maps[k] = state_items;
      });
}
