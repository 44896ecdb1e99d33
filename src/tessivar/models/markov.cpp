// Markov-chain attribution driver: builds the chain, simulates it in batches
// until the folds agree, and turns the counts into channel results.
#include "markov.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "../functions.h"
#include "channel_results.h"

namespace {

// These values are compared directly with the caller's integer type, and markov_model_cpp takes
// kRe and kExpOdds as the two ends of its range check, so the numbers must stay contiguous and in
// this order.
enum { kRe = 0, kCr = 1, kOdds = 2, kDiffOdds = 3, kExpOdds = 4 };

// "%g" keeps six significant digits and drops trailing zeros, so 0.05 reads "0.05" in an error
// message where std::to_string would give "0.050000".
std::string number_text(double x) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%g", x);
  return buf;
}

// Holds the counts of the whole run, summed over workers and folds. The vectors count per channel,
// while the two scalars count whole walks, so conv need not add up to conv_walks. Without a null
// column both null and null_walks stay zero.
struct Simulation {
  std::vector<double> conv;  // C[c]
  std::vector<double> null;  // N[c]
  double conv_walks = 0;     // Ct
  double null_walks = 0;     // Nt
};

// Batch loop: walks in batches of growing size until the channel shares of
// every fold lie within conv_par of the shares of all folds together.
Simulation simulate(const Fx& fx, const state_items_map& state_items, unsigned long nchannels,
                    unsigned long longest_path, double total_conv, bool has_null,
                    unsigned long* seed, unsigned long* order, unsigned long* nsim_start,
                    unsigned long max_step_arg, unsigned long ncore, unsigned long* nfold,
                    double conv_par, double rate, int verbose) {
  // Zero asks for an automatic limit of one step more than the longest journey: a longest path of
  // 7 gives 8 steps.
  const unsigned long max_step = max_step_arg == 0 ? longest_path + 1 : max_step_arg;
  // The batch size lives in the caller's variable and is rewritten after each batch. The default
  // has to equal the one in the checks of markov_model_cpp, which run earlier on a local copy.
  if (*nsim_start == 0) *nsim_start = 100000;
  const unsigned long folds = *nfold;

  // The worker counters are created once, outside the loop, because the counts accumulate over the
  // batches. Creating them inside would make each test judge the last batch alone.
  std::vector<unsigned long> conv_walks(ncore, 0), null_walks(ncore, 0), unfinished(ncore, 0),
      started(ncore, 0);
  // Indexed as worker, fold, channel. Each worker has a table of its own, and the tables are added
  // together only after the batch call returns.
  std::vector<std::vector<std::vector<double>>> conv_touch(
      ncore, std::vector<std::vector<double>>(folds, std::vector<double>(nchannels, 0.0)));
  std::vector<std::vector<std::vector<double>>> null_touch = conv_touch;

  Simulation r;
  r.conv.assign(nchannels, 0.0);
  r.null.assign(nchannels, 0.0);
  // The fold tables are flat, with channel c of fold f at f * nchannels + c: with 3 channels,
  // channel 1 of fold 2 sits at 7.
  std::vector<double> fold_conv(folds * nchannels), fold_null(folds * nchannels);
  std::vector<double> fold_sum(folds);

  unsigned long total = *nsim_start;
  // Starting at infinity makes the first batch run whatever conv_par is, even at its upper limit
  // of 1.
  double stat = std::numeric_limits<double>::infinity();
  while (stat > conv_par) {
    const unsigned long batch = *nsim_start;
    // Both integer divisions drop their remainder: 100000 walks over 8 workers and 7 folds give
    // 12500, then 1785 per fold, which is 99960 walks in all. A result of zero would simulate
    // nothing, which markov_model_cpp refuses beforehand for the first batch.
    const unsigned long per_fold = batch / ncore / folds;
    run_markov_batch(seed, ncore, nfold, per_fold, state_items, max_step, 1, 2, order, nchannels,
                     fx, conv_walks, null_walks, conv_touch, null_touch, unfinished, started);

    // Every sum from zero, over the cumulative worker counts.
    std::fill(fold_conv.begin(), fold_conv.end(), 0.0);
    std::fill(fold_null.begin(), fold_null.end(), 0.0);
    for (unsigned long k = 0; k < ncore; ++k)
      for (unsigned long f = 0; f < folds; ++f)
        for (unsigned long c = 0; c < nchannels; ++c) {
          fold_conv[f * nchannels + c] += conv_touch[k][f][c];
          // Null touches are ignored when the input has no null column, which keeps r.null at zero
          // for the formulas that follow.
          if (has_null) fold_null[f * nchannels + c] += null_touch[k][f][c];
        }
    std::fill(r.conv.begin(), r.conv.end(), 0.0);
    std::fill(r.null.begin(), r.null.end(), 0.0);
    double all = 0;
    for (unsigned long f = 0; f < folds; ++f) {
      fold_sum[f] = 0;
      for (unsigned long c = 0; c < nchannels; ++c) {
        r.conv[c] += fold_conv[f * nchannels + c];
        r.null[c] += fold_null[f * nchannels + c];
        fold_sum[f] += fold_conv[f * nchannels + c];
      }
      all += fold_sum[f];
    }
    // Largest fold gap; an undefined gap never replaces the running value.
    stat = 0;
    // The gap of a fold is the sum over channels of the absolute difference between its share and
    // the pooled share. Pooled shares of 0.50 and 0.50 against 0.52 and 0.48 in the fold give 0.02
    // + 0.02 = 0.04, so conv_par 0.05 accepts this fold and 0.03 asks for another batch.
    for (unsigned long f = 0; f < folds; ++f) {
      double gap = 0;
      for (unsigned long c = 0; c < nchannels; ++c) {
        // Scaling by total_conv expresses the share in conversions, and the division after the
        // loop takes it out again. A fold without touches gives 0 / 0, which is NaN, and the
        // comparison with stat is then false.
        const double fv = fold_conv[f * nchannels + c] / fold_sum[f] * total_conv;
        const double ov = r.conv[c] / all * total_conv;
        gap += std::fabs(fv - ov);
      }
      gap /= total_conv;
      if (gap > stat) stat = gap;
    }

    if (verbose == 1) {
      if (stat > conv_par)
        printA("Number of simulations: " + std::to_string(total) +
               " - Reaching convergence (wait...): " + f_print_perc(stat) + "% > " +
               f_print_perc(conv_par) + "%");
      else
        printA("Number of simulations: " + std::to_string(total) +
               " - Convergence reached: " + f_print_perc(stat) + "% < " + f_print_perc(conv_par) +
               "%");
    }
    // Must follow the progress message, since it overwrites total and the batch size. It also runs
    // after the last batch, but raises its errors only while the folds still disagree.
    markov_batch_growth(&total, nsim_start, rate, stat > conv_par, stat, conv_par);
  }

  const WalkTotals totals = sum_walk_counts(conv_walks, null_walks, unfinished, started);
  const unsigned long sum_started = totals.started, sum_unfinished = totals.unfinished,
                      sum_conv = totals.conv, sum_null = totals.null;
  // This test comes after the loop because a run without any touches has only undefined gaps, so
  // stat stays 0 and the loop ends after one batch. The count of started walks then tells the two
  // causes apart: no walk began, or each one hit the step limit.
  if (sum_conv + sum_null == 0) {
    if (sum_started == 0)
      throw std::invalid_argument("no walk was simulated: nsim_start is below ncore x nfold");
    throw std::invalid_argument("no simulated walk ended within max_step (" +
                                std::to_string(max_step) +
                                ") steps; raise max_step or leave it None");
  }
  r.conv_walks = static_cast<double>(sum_conv);
  r.null_walks = has_null ? static_cast<double>(sum_null) : 0.0;
  if (verbose == 1) {
    // With 50 unfinished walks out of 1000 started the share is 0.05, and the message reports the
    // complement, 0.95, as a percentage.
    const double share = static_cast<double>(sum_unfinished) / static_cast<double>(sum_started);
    printA("Percentage of simulated paths that successfully end before maximum number of steps (" +
           std::to_string(max_step) + ") is reached: " + f_print_perc(1 - share) + "%");
  }
  return r;
}

}  // namespace

void next_batch(unsigned long* total, unsigned long* batch, double rate) {
  // The product is formed as a double so that it can be compared with 2^64 before the cast,
  // because converting a double outside the target range is undefined. Larger products are clamped
  // to the maximum, and smaller ones lose their fraction: 3 x 1.5 becomes 4.
  const double x = static_cast<double>(*total) * rate;
  *total = x < 18446744073709551616.0 ? static_cast<unsigned long>(x)
                                      : std::numeric_limits<unsigned long>::max();
  *batch = *total - *batch;
}

void markov_batch_growth(unsigned long* total, unsigned long* batch, double rate, bool more,
                         double gap, double conv_par) {
  // The total before growth is kept for the comparison below and for both messages, since
  // next_batch overwrites it.
  const unsigned long done = *total;
  next_batch(total, batch, rate);
  if (!more) return;
  // A rate above 1 is not enough for small totals: 1 x 1.5 truncates back to 1. Without this
  // refusal the batch loop could go on with a total that never rises.
  if (*total <= done)
    throw std::invalid_argument(
        "the simulated total does not grow: " + std::to_string(done) + " x rate_step_sim (" +
        number_text(rate) + ") rounds down to " + std::to_string(*total) +
        " while the folds still disagree; raise nsim_start or rate_step_sim");
  // The bound is applied to the grown total, so the run stops before the batch that would pass it,
  // while the message names the total reached so far.
  if (*total > kMaxSimulatedWalks)
    throw std::runtime_error(
        "Markov simulation did not converge: after " + std::to_string(done) +
        " simulated walks the largest fold gap (" + number_text(gap) +
        ") is still above conv_par (" + number_text(conv_par) +
        "); raise conv_par or lower nfold");
}

// Works in a fixed order: check the arguments, build the chain from file or vectors, simulate,
// turn counts into params, credit the journeys, then append the default weight and hide params.
// Later steps read what earlier ones stored, so params must hold plain channel weights until the
// path pass is done.
void markov_model_cpp(
    int* flg_file, std::string* file, std::string* var_path, std::string* var_conv,
    std::string* var_value, std::string* var_null, std::vector<std::string>* vy,
    std::vector<unsigned long>* vc, std::vector<double>* vv, std::vector<unsigned long>* vn,
    std::string* row_sep, std::string* cha_sep, int* type, unsigned long* order,
    unsigned long* nsim_start, unsigned long* max_step, unsigned long* ncore,
    unsigned long* nfold, unsigned long* seed, double* conv_par, double* rate_step_sim,
    int* verbose, int* flg_out_tran_mtx, std::string* file_output, int* flg_write_nulls,
    int* flg_write_paths, std::vector<std::string>* channel_names, std::vector<double>* params,
    int* run_path_attribution, std::vector<double>* path_ids, std::vector<std::string>* paths,
    std::vector<std::string>* row_channels, std::vector<double>* positions,
    std::vector<double>* conv_credits, std::vector<double>* value_credits,
    std::vector<double>* credit_totals, std::vector<double>* channel_conv,
    std::vector<double>* channel_value, std::vector<std::string>* tran_from,
    std::vector<std::string>* tran_to, std::vector<double>* tran_prob, double* conv_walks,
    double* null_walks, std::vector<double>* raw_odds, int flg_value, int flg_null) {
  // A flag of 0 means no transition matrix, 1 means the matrix after the full model, and any other
  // value means the matrix alone. In the last case the simulation settings are not used, so their
  // checks are skipped.
  const bool only_matrix = *flg_out_tran_mtx != 0 && *flg_out_tran_mtx != 1;
  if (*order == 0) throw std::invalid_argument("order must be at least 1");
  if (!only_matrix) {
    // Refusals that would otherwise surface only after a long build, or
    // never (a batch loop that cannot end).
    if (*type < kRe || *type > kExpOdds)
      throw std::invalid_argument("unknown attribution type " + std::to_string(*type));
    if (*ncore == 0) throw std::invalid_argument("ncore must be at least 1");
    if (*nfold == 0) throw std::invalid_argument("nfold must be at least 1");
    // The negated form also refuses NaN, for which both comparisons are false. The check of
    // rate_step_sim below is written the same way for the same reason.
    if (!(*conv_par >= 0.0 && *conv_par <= 1.0))
      throw std::invalid_argument("conv_par must be into [0,1] (got " + number_text(*conv_par) +
                                  ")");
    if (!(*rate_step_sim > 1.0))
      throw std::invalid_argument(
          "rate_step_sim must be greater than 1, so that the simulated total grows from batch "
          "to batch (got " + number_text(*rate_step_sim) + ")");
    // Resolves the default on a local copy and leaves *nsim_start as it was; simulate applies the
    // same default again.
    const unsigned long first = *nsim_start == 0 ? 100000 : *nsim_start;
    if (first > kMaxSimulatedWalks)
      throw std::invalid_argument("nsim_start (" + std::to_string(first) +
                                  ") is above the bound of " + std::to_string(kMaxSimulatedWalks) +
                                  " simulated walks of one run");
    // Mirrors the division in simulate: 50 walks with 8 workers and 10 folds give 6, then 0, and
    // are refused here before the chain is built.
    if (first / *ncore / *nfold == 0)
      throw std::invalid_argument("no walk would be simulated: nsim_start (" +
                                  std::to_string(first) + ") is below ncore x nfold (" +
                                  std::to_string(*ncore) + " x " + std::to_string(*nfold) + ")");
    if (*flg_file == 1) refuse_same_file(*file, *file_output);
  }

  if (*verbose == 1) printA("**markov model estimation**");
  // has_null chooses more than a column: without nulls every type takes the share-based branch
  // below and a default weight of 1, apart from kRe, which keeps 0.
  const bool has_value = optional_column(*var_value, flg_value).used;
  const bool has_null = optional_column(*var_null, flg_null).used;

  // The references that follow point into this object, so it has to stay alive for as long as they
  // are used.
  const FreedLater<Chain> chain;
  Fx& fx = chain->fx;
  channel_map& channels = chain->channels;
  channel_map& states = chain->states;
  state_items_map& state_items = chain->state_items;
  std::vector<std::string>& state_names = chain->state_names;
  unsigned long n = 0, longest = 0, nstates = 0;
  double total_conv = 0, total_value = 0;
  // Both builders fill the same outputs, so the rest of the function is shared. Only the file
  // route is told separately which optional columns exist.
  if (*flg_file == 1)
    build_simulation_matrix_from_file_cpp(file, var_path, var_conv, var_null, var_value, row_sep,
                                          cha_sep, order, &fx, &n, &channels, channel_names,
                                          &longest, &states, &state_items, &state_names, &nstates,
                                          &total_conv, &total_value, verbose,
                                          has_null ? 1 : 0, has_value ? 1 : 0);
  else
    build_simulation_matrix_from_vec_cpp(vy, vc, vn, vv, cha_sep, order, &fx, &n, &channels,
                                         channel_names, &longest, &states, &state_items,
                                         &state_names, &nstates, &total_conv, &total_value,
                                         verbose);

  // Returns before params is touched, so this mode adds no default weight and does not hide
  // anything.
  if (only_matrix) {
    fx.tran_matx(&state_names, tran_from, tran_to, tran_prob);
    return;
  }
  // A table without a converting journey is refused before the call.
  if (*flg_file == 1) require_converting_journey(*file, total_conv);
  // Zero transitions leave the simulation nothing to walk, so the input is refused before any
  // batch starts.
  if (fx.n_transitions == 0)
    throw std::invalid_argument(
        "the journeys hold nothing to simulate: no journey has conversions or nulls");

  const Simulation sim = simulate(fx, state_items, n, longest, total_conv, has_null, seed, order,
                                  nsim_start, *max_step, *ncore, nfold, *conv_par,
                                  *rate_step_sim, *verbose);
  *conv_walks = sim.conv_walks;
  *null_walks = sim.null_walks;
  const double Ct = sim.conv_walks, Nt = sim.null_walks;

  params->assign(n, 0.0);
  raw_odds->assign(n, 0.0);
  // The per-type formulas need null counts. For kRe, or when there are none, the parameters come
  // from converting walks alone.
  const bool totals = *type == kRe || !has_null;
  if (!totals) {
    for (unsigned long c = 0; c < n; ++c) {
      const double C = sim.conv[c], N = sim.null[c];
      switch (*type) {
        case kCr: (*params)[c] = C / (C + N); break;
        // A channel with touches but no nulls has no finite ratio, so it gets -HUGE_VAL as a
        // marker to be replaced below. A channel with neither count gets 0.
        case kOdds: (*params)[c] = N > 0 ? C / N : (C > 0 ? -HUGE_VAL : 0.0); break;
        case kDiffOdds: (*params)[c] = (C - N + 1) * 0.5; break;
        // For C = 30 and N = 60 this is 1 - exp(-0.5), about 0.393. With N = 0 and C above 0 the
        // exponent is minus infinity and the result is 1.
        case kExpOdds: (*params)[c] = 1 - std::exp(-C / N); break;
      }
    }
    // raw_odds is copied first and so keeps the markers, while params has each one replaced by the
    // largest ratio found: 0.4, marker, 1.5 becomes 0.4, 1.5, 1.5.
    if (*type == kOdds) {
      *raw_odds = *params;
      double top = -HUGE_VAL;
      for (double p : *params) top = std::max(top, p);
      for (double& p : *params)
        if (p == -HUGE_VAL) p = top;
    }
  } else {
    // S sums touches over channels, so dividing by it splits the real totals without changing
    // their sum. With touches 300 and 100 and 40 conversions, S is 400 and the channels get 30 and
    // 10. The parameters divide by the converting walks Ct instead and need not sum to 1.
    unsigned long S = 0;
    for (double C : sim.conv) S += static_cast<unsigned long>(C);
    channel_conv->assign(n, 0.0);
    if (has_value) channel_value->assign(n, 0.0);
    for (unsigned long c = 0; c < n; ++c) {
      (*channel_conv)[c] = sim.conv[c] * total_conv / static_cast<double>(S);
      // Value is split by the same touch shares as conversions, so each channel gets the same
      // fraction of both totals.
      if (has_value) (*channel_value)[c] = sim.conv[c] * total_value / static_cast<double>(S);
      (*params)[c] = sim.conv[c] / Ct;
    }
  }

  // The engine looks journey channels up in its own cleaned form (inner blank
  // runs collapsed); the encoder keeps them, so the keys are converted once.
  channel_map engine_map;
  // Captures by reference, so each call reads params as they stand at that moment. The credit
  // totals are reset first, which keeps repeated calls from adding up, and the converted channel
  // map is built on the first call and reused.
  auto path_pass = [&](double default_weight) {
    if (engine_map.empty() && !channels.empty()) engine_map = engine_channel_map(channels);
    credit_totals->assign(n, 0.0);
    if (*flg_file == 1)
      attribution_from_file(file, var_path, var_conv, var_value, row_sep, cha_sep,
                            flg_write_nulls, flg_write_paths, file_output, &engine_map, params,
                            &default_weight, path_ids, paths, row_channels, positions,
                            conv_credits, value_credits, credit_totals, has_value ? 1 : 0);
    else
      attribution_from_vec(vy, vc, vv, &engine_map, cha_sep, flg_write_nulls, flg_write_paths,
                           file_output, row_sep, params, &default_weight, path_ids, paths,
                           row_channels, positions, conv_credits, value_credits, credit_totals);
  };

  double default_weight = 0;
  // This type makes no path pass. Its channel results are final already and are written straight
  // to the output file when a name is given.
  if (*type == kRe) {
    if (!file_output->empty())
      write_channel_file(*file_output, *row_sep, *channel_names, *channel_conv,
                         has_value ? channel_value : nullptr);
  } else if (has_null) {
    // The default weight comes from the walk totals of the whole run and must be known before the
    // path pass, which receives it beside the channel weights.
    default_weight = type_default_weight(*type, Ct, Nt);
    if (*run_path_attribution == 1) path_pass(default_weight);
  } else {
    default_weight = 1;
    // The path pass is handed over as a callback, with a fixed default weight of 1, and
    // run_path_attribution is not consulted on this branch.
    refine_without_nulls(*channel_conv, params, *credit_totals,
                         {path_ids, paths, row_channels, positions, conv_credits, value_credits},
                         [&] { path_pass(1.0); });
  }

  // Appended only after the path pass, so that params has exactly one entry per channel while
  // journeys are credited. With 3 channels the default weight ends up at index 3.
  params->push_back(default_weight);
  // Has to follow the append so that the default weight is hidden with the others. From here on
  // params must not be read as plain weights.
  hide_index(params);

  if (*flg_out_tran_mtx == 1) fx.tran_matx(&state_names, tran_from, tran_to, tran_prob);
}

// Scalars and strings arrive by value, so the core's changes through their pointers, such as the
// rewritten batch size, stay in this call. The four journey vectors are references to the caller's
// data.
result_pair markov_model_py(int flg_file, std::string file, std::string var_path,
                            std::string var_conv, std::string var_value, std::string var_null,
                            std::vector<std::string>& vy, std::vector<unsigned long>& vc,
                            std::vector<double>& vv, std::vector<unsigned long>& vn,
                            std::string row_sep, std::string cha_sep, int type, unsigned long order,
                            unsigned long nsim_start, unsigned long max_step, unsigned long ncore,
                            unsigned long nfold, unsigned long seed, double conv_par,
                            double rate_step_sim, int verbose, int flg_out_tran_mtx,
                            std::string file_output, int flg_write_nulls, int flg_write_paths,
                            int flg_value, int flg_null) {
  // Comes first because printf-style number formatting follows the process locale, and a decimal
  // comma would change the numbers written as text.
  use_c_numeric_locale();
  std::vector<std::string> channel_names, paths, row_channels, tran_from, tran_to;
  std::vector<double> params, path_ids, positions, conv_credits, value_credits, credit_totals,
      channel_conv, channel_value, tran_prob, raw_odds;
  double conv_walks = 0, null_walks = 0;
  // The path pass is always requested here, and the walk counts and raw_odds are received but not
  // returned.
  int run_path_attribution = 1;
  markov_model_cpp(&flg_file, &file, &var_path, &var_conv, &var_value, &var_null, &vy, &vc, &vv,
                   &vn, &row_sep, &cha_sep, &type, &order, &nsim_start, &max_step, &ncore, &nfold,
                   &seed, &conv_par, &rate_step_sim, &verbose, &flg_out_tran_mtx, &file_output,
                   &flg_write_nulls, &flg_write_paths, &channel_names, &params,
                   &run_path_attribution, &path_ids, &paths, &row_channels, &positions,
                   &conv_credits, &value_credits, &credit_totals, &channel_conv, &channel_value,
                   &tran_from, &tran_to, &tran_prob, &conv_walks, &null_walks, &raw_odds,
                   flg_value, flg_null);
  // The caller tells the vectors apart by position alone, so the push order is part of the
  // interface. A result that was not computed is still pushed as an empty vector: channel_conv
  // stays at index 6 of the numeric list even when the type leaves it empty.
  result_pair res;
  res.first.push_back(std::move(channel_names));
  res.first.push_back(std::move(paths));
  res.first.push_back(std::move(row_channels));
  res.first.push_back(std::move(tran_from));
  res.first.push_back(std::move(tran_to));
  res.second.push_back(std::move(params));
  res.second.push_back(std::move(path_ids));
  res.second.push_back(std::move(positions));
  res.second.push_back(std::move(conv_credits));
  res.second.push_back(std::move(value_credits));
  res.second.push_back(std::move(credit_totals));
  res.second.push_back(std::move(channel_conv));
  res.second.push_back(std::move(channel_value));
  res.second.push_back(std::move(tran_prob));
  return res;
}
