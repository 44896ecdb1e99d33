// Next-best-action rule training: for every order the Markov chain of the
// journeys is simulated in batches until the folds agree, and every state's
// conversion rate becomes a rule "after these k - 1 channels, the k-th".
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "../functions.h"
#include "next_best_action.h"

namespace {

std::string number_text(double x) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%g", x);
  return buf;
}

// Refuses, before anything is allocated, a simulation whose accumulators and
// per-worker copies could never fit in memory.
void refuse_oversized(unsigned long ncore, unsigned long nfold, unsigned long nitems,
                      unsigned long order) {
  // Per worker: two touch counts per fold and item, its copy of the state
  // index map (a tree node with a one-element vector per state) and the
  // worker's own per-item buffers.
  const unsigned long per_item = mul_saturated(2 * sizeof(double), nfold) + 160;
  refuse_beyond_memory(mul_saturated(mul_saturated(ncore, nitems), per_item),
                       "the simulation of order " + std::to_string(order) + " keeps ncore " +
                           std::to_string(ncore) + " x nfold " + std::to_string(nfold) + " x " +
                           std::to_string(nitems) + " state counts; lower ncore or nfold");
}

// Settings that would leave the batch loop without workers, folds or growth.
void refuse_run_settings(unsigned long ncore, unsigned long nfold, double rate_step_sim) {
  if (ncore == 0) throw std::invalid_argument("ncore must be at least 1");
  if (nfold == 0) throw std::invalid_argument("nfold must be at least 1");
  if (!(rate_step_sim > 1.0))
    throw std::invalid_argument(
        "rate_step_sim must be greater than 1, so that the simulated total grows from batch "
        "to batch (got " + number_text(rate_step_sim) + ")");
}

// The first batch of an order: refused when it would simulate no walk (a
// batch loop without walks would count as converged) or lies beyond the
// bound of one run. Order 1 starts with nsim_start, later orders with the size
// carried from the order before.
void refuse_first_batch(unsigned long batch, unsigned long ncore, unsigned long nfold,
                        unsigned long order) {
  const std::string what =
      order == 1 ? "nsim_start (" + std::to_string(batch) + ")"
                 : "the batch size carried to order " + std::to_string(order) + " (" +
                       std::to_string(batch) + ")";
  if (batch > kMaxSimulatedWalks)
    throw std::invalid_argument(what + " is above the bound of " +
                                std::to_string(kMaxSimulatedWalks) +
                                " simulated walks of one run" +
                                (order == 1 ? "" : "; lower rate_step_sim"));
  if (batch / ncore / nfold == 0)
    throw std::invalid_argument("no walk would be simulated: " + what +
                                " is below ncore x nfold (" + std::to_string(ncore) + " x " +
                                std::to_string(nfold) + ")" +
                                (order == 1 ? "" : "; raise nsim_start or rate_step_sim"));
}

// The per-order core; `longest` receives the builder's longest path (the
// largest number of window states of a journey, plus one).
void train_order(int* flg_file, std::string* file, std::string* var_path, std::string* var_conv,
                 std::string* var_null, std::vector<std::string>* vy,
                 std::vector<unsigned long>* vc, std::vector<unsigned long>* vn,
                 std::string* row_sep, std::string* cha_sep, unsigned long* order,
                 unsigned long* nsim_start, unsigned long* max_step, unsigned long* ncore,
                 unsigned long* nfold, unsigned long* seed, double* conv_par,
                 double* rate_step_sim, int* verbose, double* min_sample_index,
                 state_items_map* state_channels, std::vector<std::string>* channel_names,
                 std::vector<double>* rates, double* overall_rate, unsigned long* longest_out,
                 int flg_null) {
  if (*order == 0) throw std::invalid_argument("order must be at least 1");
  refuse_run_settings(*ncore, *nfold, *rate_step_sim);
  if (*nsim_start == 0) *nsim_start = 100000;
  const unsigned long ncores = *ncore, folds = *nfold;
  refuse_first_batch(*nsim_start, ncores, folds, *order);

  const FreedLater<Chain> chain;
  Fx& fx = chain->fx;
  channel_map& channels = chain->channels;
  channel_map& states = chain->states;
  std::vector<std::string>& state_names = chain->state_names;
  unsigned long nch = 0, longest = 0, S = 0;
  double T = 0, value = 0;
  std::string no_value;
  std::vector<double> no_values;
  if (*flg_file == 1)
    build_simulation_matrix_from_file_cpp(file, var_path, var_conv, var_null, &no_value, row_sep,
                                          cha_sep, order, &fx, &nch, &channels, channel_names,
                                          &longest, &states, state_channels, &state_names, &S, &T,
                                          &value, verbose,
                                          optional_column(*var_null, flg_null).used ? 1 : 0, 0);
  else
    build_simulation_matrix_from_vec_cpp(vy, vc, vn, &no_values, cha_sep, order, &fx, &nch,
                                         &channels, channel_names, &longest, &states,
                                         state_channels, &state_names, &S, &T, &value, verbose);
  // A table without a converting journey is refused before the call.
  if (*flg_file == 1) require_converting_journey(*file, T);
  if (fx.n_transitions == 0)
    throw std::invalid_argument(
        "the journeys hold nothing to simulate: no journey has conversions or nulls");
  {  // the walks need neither: freed while they run
    struct Names {
      channel_map states;
      std::vector<std::string> state_names;
      std::size_t nodes() const { return states.size(); }
    };
    const FreedLater<Names> names;
    names->states.swap(states);
    names->state_names.swap(state_names);
  }

  // Every state counted as an item of its own: item j is state j + 3.
  const unsigned long n = S - 3;
  refuse_oversized(ncores, folds, n, *order);
  state_items_map& index = chain->state_items;
  InterruptTicker tick;
  for (unsigned long s = 3; s < S; ++s) {
    tick(64);
    index.emplace_hint(index.end(), s, std::vector<long>{static_cast<long>(s - 3)});
  }
  const unsigned long steps = *max_step != 0 ? *max_step : longest + 1;

  std::vector<unsigned long> conv_walks(ncores, 0), null_walks(ncores, 0), unfinished(ncores, 0),
      started(ncores, 0);
  std::vector<std::vector<std::vector<double>>> conv_touch(
      ncores, std::vector<std::vector<double>>(folds, std::vector<double>(n, 0.0)));
  std::vector<std::vector<std::vector<double>>> null_touch = conv_touch;
  std::vector<double> fold_conv(folds * n), C(n), N(n), fold_sum(folds);
  unsigned long one = 1;

  unsigned long P = *nsim_start, b = *nsim_start, simulated = 0;
  for (;;) {
    const unsigned long w = b / ncores / folds;
    run_markov_batch(seed, ncores, nfold, w, index, steps, 1, 2, &one, n, fx, conv_walks,
                     null_walks, conv_touch, null_touch, unfinished, started);
    simulated += w;

    // Sums from zero over the cumulative worker counts.
    std::fill(fold_conv.begin(), fold_conv.end(), 0.0);
    std::fill(N.begin(), N.end(), 0.0);
    for (unsigned long k = 0; k < ncores; ++k)
      for (unsigned long f = 0; f < folds; ++f) {
        const std::vector<double>& ct = conv_touch[k][f];
        const std::vector<double>& nt = null_touch[k][f];
        double* fc = fold_conv.data() + f * n;
        for (unsigned long j = 0; j < n; ++j) {
          fc[j] += ct[j];
          N[j] += nt[j];
        }
      }
    std::fill(C.begin(), C.end(), 0.0);
    double c = 0;
    for (unsigned long f = 0; f < folds; ++f) {
      const double* fc = fold_conv.data() + f * n;
      fold_sum[f] = 0;
      for (unsigned long j = 0; j < n; ++j) {
        C[j] += fc[j];
        fold_sum[f] += fc[j];
      }
      c += fold_sum[f];
    }
    // Largest fold gap; an undefined one (a fold without conversion touches,
    // or no conversions at all) never raises it.
    double gap = 0;
    for (unsigned long f = 0; f < folds; ++f) {
      const double* fc = fold_conv.data() + f * n;
      double d = 0;
      for (unsigned long j = 0; j < n; ++j) d += std::fabs(fc[j] / fold_sum[f] * T - C[j] / c * T);
      d /= T;
      if (d > gap) gap = d;
    }

    if (*verbose == 1) {
      if (gap > *conv_par)
        printA("Number of simulations: " + std::to_string(P) +
               " - Reaching convergence (wait...): " + f_print_perc(gap) + "% > " +
               f_print_perc(*conv_par) + "%");
      else
        printA("Number of simulations: " + std::to_string(P) + " - Convergence reached: " +
               f_print_perc(gap) + "% < " + f_print_perc(*conv_par) + "%");
    }
    // A batch loop that has simulated nothing has not converged, whatever
    // its (empty) gap says.
    const bool converged = !(gap > *conv_par) && simulated > 0;
    const unsigned long done = P;
    const bool grows = next_training_batch(&P, &b, *rate_step_sim);
    if (converged) {
      *nsim_start = grows ? b : 0;
      break;
    }
    if (!grows)
      throw std::invalid_argument(
          "the simulated total does not grow: " + std::to_string(done) + " x rate_step_sim (" +
          number_text(*rate_step_sim) + ") rounds down to " + std::to_string(P) +
          " while the folds still disagree; raise nsim_start or rate_step_sim");
    if (P > kMaxSimulatedWalks)
      throw std::runtime_error(
          "next-best-action simulation of order " + std::to_string(*order) +
          " did not converge: after " + std::to_string(done) +
          " simulated walks the largest fold gap (" + number_text(gap) +
          ") is still above conv_par (" + number_text(*conv_par) +
          "); raise conv_par or lower nfold");
  }

  const WalkTotals totals = sum_walk_counts(conv_walks, null_walks, unfinished, started);
  const unsigned long A = totals.conv, B = totals.null, U = totals.unfinished, Z = totals.started;
  if (A + B == 0)
    throw std::invalid_argument("no simulated walk ended within max_step (" +
                                std::to_string(steps) + ") steps; raise max_step or leave it None");
  const double t = static_cast<double>(A) / static_cast<double>(A + B);
  if (*verbose == 1)
    printA("Percentage of simulated paths that successfully end before maximum number of steps (" +
           std::to_string(steps) + ") is reached: " +
           f_print_perc(1 - static_cast<double>(U) / static_cast<double>(Z)) + "%");

  const double m = *min_sample_index;
  rates->assign(n, 0.0);
  for (unsigned long j = 0; j < n; ++j)
    (*rates)[j] = (m * t + C[j]) / ((1 - t) * m + (N[j] + (m * t + C[j])));
  *overall_rate = t;
  *longest_out = longest;
}

}  // namespace

bool next_training_batch(unsigned long* total, unsigned long* batch, double rate) {
  const double x = static_cast<double>(*total) * rate;
  const unsigned long next = x < 18446744073709551616.0 ? static_cast<unsigned long>(x)
                                                         : std::numeric_limits<unsigned long>::max();
  if (!(next > *total)) return false;
  *batch = next - *total;
  *total = next;
  return true;
}

void next_best_action_train_k_index_cpp(
    int* flg_file, std::string* file, std::string* var_path, std::string* var_conv,
    std::string* var_null, std::vector<std::string>* vy, std::vector<unsigned long>* vc,
    std::vector<unsigned long>* vn, std::string* row_sep, std::string* cha_sep,
    unsigned long* order, unsigned long* nsim_start, unsigned long* max_step,
    unsigned long* ncore, unsigned long* nfold, unsigned long* seed, double* conv_par,
    double* rate_step_sim, int* verbose, double* min_sample_index, state_items_map* state_channels,
    std::vector<std::string>* channel_names, std::vector<double>* rates, double* overall_rate,
    int flg_null) {
  unsigned long longest = 0;
  train_order(flg_file, file, var_path, var_conv, var_null, vy, vc, vn, row_sep, cha_sep, order,
              nsim_start, max_step, ncore, nfold, seed, conv_par, rate_step_sim, verbose,
              min_sample_index, state_channels, channel_names, rates, overall_rate, &longest,
              flg_null);
}

void next_best_action_train_cpp(
    int* flg_file, std::string* file, std::string* var_path, std::string* var_conv,
    std::string* var_null, std::vector<std::string>* vy, std::vector<unsigned long>* vc,
    std::vector<unsigned long>* vn, std::string* row_sep, std::string* cha_sep,
    unsigned long* max_order, unsigned long* nsim_start, unsigned long* max_step,
    unsigned long* ncore, unsigned long* nfold, unsigned long* seed, double* conv_par,
    double* rate_step_sim, int* verbose, double* min_sample_index, double* overall_rate,
    std::vector<std::string>* channel_names, std::vector<std::string>* path_from,
    std::vector<unsigned long>* channel_to, std::vector<double>* conversion_rate, int flg_null) {
  // Refusals that would otherwise come only after a long build, or never.
  if (*max_order == 0) throw std::invalid_argument("max_order must be at least 1");
  refuse_run_settings(*ncore, *nfold, *rate_step_sim);
  if (!(*conv_par >= 0)) throw std::invalid_argument("conv_par must be at least 0");
  if (!(*min_sample_index > 0)) throw std::invalid_argument("min_sample_index must be above 0");
  if (*flg_file != 1 && (vc->size() != vy->size() || (!vn->empty() && vn->size() != vy->size())))
    throw std::invalid_argument("paths, conversions and nulls differ in length");
  if (*nsim_start == 0) *nsim_start = 100000;
  refuse_first_batch(*nsim_start, *ncore, *nfold, 1);

  if (*verbose == 1) printA("**next best action training**");
  state_items_map state_channels;
  std::vector<double> rates;
  // Orders above the longest journey have no full window, hence no rule, and
  // the same channels: they are not run (order 1 tells the longest journey),
  // but their line is printed as for every order.
  unsigned long last = *max_order;
  for (unsigned long k = 1; k <= *max_order; ++k) {
    if (k > last) {
      if (*verbose != 1) break;
      // A max_order far above the journeys prints many lines: Ctrl-C stops them.
      check_interrupt();
      printA("Processing order = " + std::to_string(k));
      continue;
    }
    // The batch size carried from the order before may be too small (0 when
    // the total could not grow any more).
    if (k > 1) refuse_first_batch(*nsim_start, *ncore, *nfold, k);
    if (*verbose == 1) printA("Processing order = " + std::to_string(k));
    state_channels.clear();
    rates.clear();
    channel_names->clear();
    unsigned long longest = 0;
    train_order(flg_file, file, var_path, var_conv, var_null, vy, vc, vn, row_sep, cha_sep, &k,
                nsim_start, max_step, ncore, nfold, seed, conv_par, rate_step_sim, verbose,
                min_sample_index, &state_channels, channel_names, &rates, overall_rate, &longest,
                flg_null);
    // At order 1 every channel of a journey is a window state.
    if (k == 1) last = std::min(last, std::max(longest, 2UL) - 1);
    if (k < 2) continue;
    std::string from;
    InterruptTicker tick;
    for (const auto& e : state_channels) {
      tick(64 + 16 * k);
      const std::vector<long>& v = e.second;
      if (v.size() < k || e.first < 3 || e.first - 3 >= rates.size()) continue;
      bool full = true;
      for (unsigned long q = 0; q < k; ++q) full = full && v[q] >= 0;
      if (!full) continue;
      from.clear();
      for (unsigned long q = 0; q + 1 < k; ++q) {
        if (q) from.push_back(' ');
        from += std::to_string(v[q]);
      }
      path_from->push_back(from);
      channel_to->push_back(static_cast<unsigned long>(v[k - 1]));
      conversion_rate->push_back(rates[e.first - 3]);
    }
  }
}

result_pair next_best_action_train_py(
    int flg_file, std::string file, std::string var_path, std::string var_conv,
    std::string var_null, std::vector<std::string>& vy, std::vector<unsigned long>& vc,
    std::vector<unsigned long>& vn, std::string row_sep, std::string cha_sep,
    unsigned long max_order, unsigned long nsim_start, unsigned long max_step,
    unsigned long ncore, unsigned long nfold, unsigned long seed, double conv_par,
    double rate_step_sim, double min_sample_index, int verbose, int flg_null) {
  use_c_numeric_locale();
  double overall_rate = 0;
  std::vector<std::string> channel_names, path_from;
  std::vector<unsigned long> channel_to;
  std::vector<double> conversion_rate;
  next_best_action_train_cpp(&flg_file, &file, &var_path, &var_conv, &var_null, &vy, &vc, &vn,
                             &row_sep, &cha_sep, &max_order, &nsim_start, &max_step, &ncore,
                             &nfold, &seed, &conv_par, &rate_step_sim, &verbose,
                             &min_sample_index, &overall_rate, &channel_names, &path_from,
                             &channel_to, &conversion_rate, flg_null);
  result_pair res;
  res.first.push_back(std::move(channel_names));
  res.first.push_back(std::move(path_from));
  std::vector<double> to(channel_to.begin(), channel_to.end());
  res.second.push_back(std::move(to));
  res.second.push_back(std::move(conversion_rate));
  return res;
}
