// The two model-comparison engines: journeys (or touch events) to a weighted
// population, then per iteration a sample, the model refits, the proposed
// traffic of every model and a redraw under each proposal as touch budget.
#include "compare.h"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "../functions.h"
#include "complexity.h"
#include "heuristic.h"
#include "logistic.h"
#include "markov.h"
#include "shapley.h"
#include "uam.h"

namespace {

const char* const kUnbalanced =
    "The data are highly unbalanced and oversampling of converting paths will be adopted.";
const char* const kFewJourneys =
    "Your dataset has to few customer journeys to ensure the validity of the results. Try to "
    "increase your data.";

// The %g format drops trailing zeros, so a message quotes a share as 0.1 where std::to_string
// would give 0.100000. The text is for messages and is not parsed again.
std::string number_text(double x) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%g", x);
  return buf;
}

// The order here is the column order of the performance rows, and allocation column j belongs to
// name j + 1 because the drawn sample has no allocation. The reward entry sits before the Markov
// orders and moves them up by one. With K = 2 there are 9 names without reward and 10 with it, so
// a change here must be matched in the column offsets of both engines.
std::vector<std::string> model_names(bool reward, unsigned long K) {
  std::vector<std::string> n = {"original",     "no_reallocation", "first_touch",
                                "last_touch",   "linear_touch",    "shapley",
                                "logistic_regression"};
  if (reward) n.push_back("reward");
  for (unsigned long k = 1; k <= K; ++k) n.push_back("markov_model_order_" + std::to_string(k));
  return n;
}

// Each test is written as a negated range, so a NaN fails it as well: every comparison with NaN is
// false. The bounds themselves are refused.
void check_settings(double perc_reall, double perc_sample, double min_perc_traffic) {
  if (!(perc_reall > 0 && perc_reall < 1))
    throw std::invalid_argument("perc_reall must lie in (0, 1)");
  if (!(perc_sample > 0 && perc_sample < 1))
    throw std::invalid_argument("perc_sample must lie in (0, 1)");
  if (!(min_perc_traffic > 0 && min_perc_traffic < 1))
    throw std::invalid_argument("min_perc_traffic must lie in (0, 1)");
}

// Population of the comparison: rows, oversampling weight, reference rate,
// cumulative weights and the sample size.
struct Population {
  // A distinct journey gives up to two rows, one converting and one not, so paths, converted,
  // counts, cum and group are parallel vectors that can be longer than the journey list.
  std::vector<std::string> paths;
  std::vector<bool> converted;
  // Raw journey counts, without the oversampling weight; the weight enters through cum and W.
  std::vector<unsigned long> counts;
  std::vector<double> cum;
  std::vector<unsigned long> group;  // index of the row's distinct journey
  // w multiplies converting journeys, reference is the conversion rate the sample is expected to
  // show, and W is the total weight after oversampling.
  double w = 1, reference = 0, W = 0;
  unsigned long sample_size = 0;
};

// Steps shared by both engines once the distinct journeys (texts,
// conversions, nulls) are known: extra nulls, rates, seeding, oversampling,
// population and sample size.
void build_population(const std::vector<std::string>& texts,
                      const std::vector<unsigned long>& conv, std::vector<unsigned long>& nulls,
                      unsigned long flg_extra_path, double perc_sample, unsigned long max_nsim,
                      unsigned long seed, int verbose, Population& pop) {
  // The sums are kept in double, so adding many large 64-bit counts cannot wrap around.
  double sc = 0, sn = 0;
  for (unsigned long c : conv) sc += static_cast<double>(c);
  for (unsigned long n : nulls) sn += static_cast<double>(n);
  // Without a conversion the input rate would be 0, or NaN for empty data, and the division for
  // the extra nulls below would have no usable result.
  if (!(sc > 0))
    throw std::invalid_argument(
        "the journeys hold no conversion: the comparison needs at least one converting journey");
  const double input_rate = sc / (sc + sn);
  if (verbose == 1) printA("Input data conversion rate: " + f_print_perc(input_rate) + "%");
  unsigned long extra = 0;
  // The extra nulls are the whole number of journeys per conversion. With 3 conversions and 7
  // nulls the rate is 0.3, 1 / 0.3 is 3.33, and each distinct journey gets 3 more nulls, including
  // one that had none.
  if (flg_extra_path == 1) extra = static_cast<unsigned long>(std::floor(1.0 / input_rate));
  for (unsigned long& n : nulls) {
    // The room left is tested before the addition, since an unsigned sum would wrap to a small
    // count unnoticed. The caller's vector is changed in place and keeps the extra nulls.
    if (n > ~0UL - extra) throw std::overflow_error("nulls of a journey beyond 64 bits");
    n += extra;
  }
  // The nulls are summed again because the extras lower the rate. Continuing with 3 conversions
  // and 7 nulls over two journeys, 6 extras give 13 nulls and a rate of 3 / 16 = 0.1875, and that
  // rate decides on oversampling.
  sn = 0;
  for (unsigned long n : nulls) sn += static_cast<double>(n);
  const double r = sc / (sc + sn);
  if (verbose == 1) printA("Population conversion rate: " + f_print_perc(r) + "%");
  // The shared engine is seeded once per comparison, after the input checks above and before the
  // first draw. Seeding inside the iteration loop would restart the random stream for each sample.
  seed_engine(gb::engine, seed);
  if (r < 0.01) {
    printA(kUnbalanced);
    printA(std::string("Population conversion rate after oversampling: ") +
           std::to_string(1.0).substr(0, 4) + "%");
    // Converting rows are weighted up towards a rate of one percent: a population rate of 0.002
    // gives w = 5. The score divides by the same w, so results are expressed on the scale of the
    // data before oversampling.
    pop.w = 0.01 / r;
    pop.reference = 0.01;
  } else {
    pop.w = 1;
    pop.reference = r;
  }
  std::vector<double> weight;
  pop.W = 0;
  InterruptTicker tick;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    tick(texts[i].size() + 64);
    // A row is added only for a positive count, so no row has an empty interval in the cumulative
    // weights. The converting and the non-converting row of one journey share the group index i.
    if (conv[i] > 0) {
      pop.paths.push_back(texts[i]);
      pop.converted.push_back(true);
      pop.counts.push_back(conv[i]);
      pop.group.push_back(i);
      weight.push_back(static_cast<double>(conv[i]) * pop.w);
    }
    if (nulls[i] > 0) {
      pop.paths.push_back(texts[i]);
      pop.converted.push_back(false);
      pop.counts.push_back(nulls[i]);
      pop.group.push_back(i);
      weight.push_back(static_cast<double>(nulls[i]));
    }
    pop.W += static_cast<double>(conv[i]) * pop.w + static_cast<double>(nulls[i]);
  }
  // The size is compared with the cap while still a double, so a product too large for the integer
  // type is never cast. A weight of 1000 with perc_sample 0.25 gives 250 journeys, or 100 if
  // max_nsim is 100.
  const double want = std::floor(pop.W * perc_sample);
  pop.sample_size = want < static_cast<double>(max_nsim) ? static_cast<unsigned long>(want)
                                                          : max_nsim;
  // A small population can round down to nothing, and a max_nsim of 0 ends here too. An empty
  // sample would leave the models nothing to fit.
  if (pop.sample_size == 0)
    throw std::invalid_argument(
        "perc_sample (" + number_text(perc_sample) + ") of the population weight (" +
        number_text(pop.W) + ") gives a sample of 0 journeys; raise perc_sample or add journeys");
  pop.cum.resize(weight.size());
  double run = 0;
  // The assignment stores the running sum while advancing it. Weights 2, 3 and 5 become 0.2, 0.5
  // and 1.0; through rounding the last entry may miss 1 by a tiny amount.
  for (std::size_t i = 0; i < weight.size(); ++i) pop.cum[i] = (run += weight[i] / pop.W);
}

// Touches per channel of a drawn set: every id of a path counts its draws.
double observed_traffic(const std::vector<std::string>& paths,
                        const std::vector<unsigned long>& conv,
                        const std::vector<unsigned long>& nulls, unsigned long C,
                        std::vector<double>& traffic) {
  // The output is resized and zeroed first, so the same vector can serve each iteration.
  traffic.assign(C, 0.0);
  InterruptTicker tick;
  for (std::size_t j = 0; j < paths.size(); ++j) {
    tick(paths[j].size() + 16);
    if (paths[j].empty()) continue;
    // Repeated visits count separately. The path "1 2 1" with 2 conversions and 3 nulls adds 10
    // touches to channel 1 and 5 to channel 2.
    const double d = static_cast<double>(conv[j]) + static_cast<double>(nulls[j]);
    for (unsigned long id : split2(paths[j], ' ')) {
      // Zero must be refused before the subtraction below: ids start at 1, and 0 - 1 on an
      // unsigned value would index far outside the vector.
      if (id == 0 || id > C)
        throw std::invalid_argument("channel id " + std::to_string(id) + " lies outside 1.." +
                                    std::to_string(C));
      traffic[id - 1] += d;
    }
  }
  double T = 0;
  // The returned total is the touch budget T that the proposals redistribute, so it is taken from
  // the per-channel sums themselves.
  for (double t : traffic) T += t;
  return T;
}

// Turns an id that a model core returned as text into a number from 1 to C. Callers subtract 1 to
// index their vectors and rely on this range check. Text without a leading number makes std::stoul
// throw.
unsigned long channel_id(const std::string& text, unsigned long C) {
  const unsigned long id = std::stoul(text, nullptr, 10);
  if (id == 0 || id > C)
    throw std::invalid_argument("channel id " + text + " lies outside 1.." + std::to_string(C));
  return id;
}

// The model refits and the traffic each model proposes.
class Refits {
 public:
  Refits(unsigned long C, unsigned long niter, double perc_reall, double min_perc_traffic,
         std::string var_path, std::string var_conv, std::string var_null, unsigned long seed)
      : C_(C), niter_(niter), perc_reall_(perc_reall), min_perc_(min_perc_traffic),
        var_path_(std::move(var_path)), var_conv_(std::move(var_conv)),
        var_null_(std::move(var_null)), seed_(seed) {}

  // Proposed traffic from attribution A: min_perc_traffic spread evenly,
  // perc_reall by attribution share, the rest where the traffic was; then
  // rounded to whole touches.
  void propose(const std::vector<double>& A, const std::vector<double>& traffic, double T,
               const std::string& model, unsigned long iter, std::vector<double>& out) const {
    // The attribution is normalised by its own total here. The rules call the other overload,
    // which takes the total from outside.
    double S = 0;
    for (double a : A) S += a;
    propose(A, S, traffic, T, model, iter, out);
  }
  // S must be the total that A is measured against; if it is not the sum of A, the proposed
  // touches no longer add up to T.
  void propose(const std::vector<double>& A, double S, const std::vector<double>& traffic,
               double T, const std::string& model, unsigned long iter,
               std::vector<double>& out) const {
    out.assign(C_, 0.0);
    for (unsigned long c = 0; c < C_; ++c) {
      // The three parts use shares that sum to one, so the total stays T before rounding. With two
      // channels, T = 100, minimum 0.1, reallocation 0.5, traffic 60 and 40 and credits 3 and 1,
      // channel one gets 5 + 24 + 37.5 = 66.5 and channel two 5 + 16 + 12.5 = 33.5.
      out[c] = T * (min_perc_ / static_cast<double>(C_)) +
               (1 - min_perc_ - perc_reall_) * traffic[c] + T * (perc_reall_ * (A[c] / S));
      // This catches an attribution total of zero, where A[c] / S is NaN or infinite, before the
      // value reaches the rounding step. It equally stops NaN credits coming from a fit.
      if (!std::isfinite(out[c]))
        throw std::invalid_argument(
            "the " + model + " attribution of iteration " + std::to_string(iter) +
            " gives no usable traffic (its channel total is " + number_text(S) +
            "): the sample needs converting and non-converting journeys");
    }
    int_attr_trf(&out);
  }

  // Adds one iteration's share of the budget divided by niter, so a column that starts at zero
  // ends as the mean share over the iterations. With niter = 5, 30 of 120 touches add 0.05. T must
  // be positive, which score_sample checks beforehand.
  void share(std::vector<std::vector<double>>& allocation, std::size_t col,
             const std::vector<double>& v, double T) const {
    for (unsigned long c = 0; c < C_; ++c)
      allocation[c][col] += v[c] / T / static_cast<double>(niter_);
  }

  // First, last and linear touch credits per channel.
  void rules(std::vector<std::string>& paths, std::vector<unsigned long>& conv,
             std::vector<double>& first, std::vector<double>& last,
             std::vector<double>& linear) {
    // The core's result vectors are members reused by later calls. Clearing them keeps rows of the
    // previous sample or model out of the sums below.
    clear_paths();
    h_first_c_.clear();
    h_first_v_.clear();
    h_last_c_.clear();
    h_last_v_.clear();
    h_lin_c_.clear();
    h_lin_v_.clear();
    int flg_file = 0, write_nulls = 1, write_paths = 0, verbose = 0;
    std::string empty, sep = " ";
    std::vector<double> values;
    heuristic_models_cpp(&flg_file, &empty, &var_path_, &var_conv_, &empty, &paths, &conv,
                         &values, &empty, &sep, &write_nulls, &write_paths, &empty, &verbose,
                         &path_ids_, &path_texts_, &row_channels_, &positions_, &h_first_c_,
                         &h_first_v_, &h_last_c_, &h_last_v_, &h_lin_c_, &h_lin_v_);
    first.assign(C_, 0.0);
    last.assign(C_, 0.0);
    linear.assign(C_, 0.0);
    InterruptTicker tick;
    // The core returns its credits as parallel rows with the channel id as text, and a channel can
    // occur in many rows. Adding them by id turns them into one total per channel, and a channel
    // absent from the sample stays at 0.
    for (std::size_t r = 0; r < row_channels_.size(); ++r) {
      tick(row_channels_[r].size() + 16);
      const unsigned long id = channel_id(row_channels_[r], C_);
      first[id - 1] += h_first_c_[r];
      last[id - 1] += h_last_c_[r];
      linear[id - 1] += h_lin_c_[r];
    }
  }

  void shapley(std::vector<std::string>& paths, std::vector<unsigned long>& conv,
               std::vector<unsigned long>& nulls, unsigned long iter, std::vector<double>& A) {
    // Besides the row buffers, the names, parameters and channel totals are emptied, because
    // from_parameters reads names_ and params_ by position and an old entry would shift the
    // pairing.
    clear_paths();
    names_.clear();
    params_.clear();
    totals_.clear();
    ch_conv_.clear();
    ch_value_.clear();
    int flg_file = 0, simplified = 1, worth = 2, write_nulls = 1, write_paths = 0;
    std::string empty, sep = " ";
    std::vector<double> values;
    shapley_cpp(&flg_file, &empty, &var_path_, &var_conv_, &empty, &var_null_, &paths, &conv,
                &values, &nulls, &empty, &sep, &simplified, &worth, &write_nulls, &write_paths,
                &empty, &names_, &params_, &path_ids_, &path_texts_, &row_channels_, &positions_,
                &conv_credits_, &value_credits_, &totals_, &ch_conv_, &ch_value_);
    from_parameters("shapley", iter, A);
  }

  void logistic(std::vector<std::string>& paths, std::vector<unsigned long>& conv,
                std::vector<unsigned long>& nulls, unsigned long iter, std::vector<double>& A) {
    // Same preparation as for Shapley, except that ch_conv_ and ch_value_ are left alone since
    // this core does not receive them.
    clear_paths();
    names_.clear();
    params_.clear();
    totals_.clear();
    std::vector<double> values;
    logistic_regression_cpp(&paths, &conv, &nulls, &values, " ", &params_, &names_, "", 0, 0, "",
                            &path_ids_, &path_texts_, &row_channels_, &positions_,
                            &conv_credits_, &value_credits_, &totals_);
    from_parameters("logistic_regression", iter, A);
  }

  void markov(std::vector<std::string>& paths, std::vector<unsigned long>& conv,
              std::vector<unsigned long>& nulls, unsigned long order, unsigned long iter,
              std::vector<double>& A) {
    // This core also fills the transition tables and raw odds, so those are emptied too. They are
    // not read afterwards; from_parameters needs just names_ and params_.
    clear_paths();
    names_.clear();
    params_.clear();
    totals_.clear();
    ch_conv_.clear();
    ch_value_.clear();
    tran_from_.clear();
    tran_to_.clear();
    tran_prob_.clear();
    raw_odds_.clear();
    // The settings are locals because the core takes them by address. They are set anew on each
    // call, so nothing a fit might write into them carries over to the next order or iteration.
    int flg_file = 0, type = 2, verbose = 0, tran = 0, write_nulls = 0, write_paths = 0,
        run_paths = 0;
    // Every fit starts from the same number of walks.
    unsigned long nsim_start = 100000, max_step = 0, ncore = 1, nfold = 10, seed = seed_,
                  k = order;
    // conv_walks and null_walks are there to receive results of the core and are not used further.
    double conv_par = 0.05, rate = 1.5, conv_walks = 0, null_walks = 0;
    std::string empty, sep = " ";
    std::vector<double> values;
    markov_model_cpp(&flg_file, &empty, &var_path_, &var_conv_, &empty, &var_null_, &paths, &conv,
                     &values, &nulls, &empty, &sep, &type, &k, &nsim_start, &max_step, &ncore,
                     &nfold, &seed, &conv_par, &rate, &verbose, &tran, &empty, &write_nulls,
                     &write_paths, &names_, &params_, &run_paths, &path_ids_, &path_texts_,
                     &row_channels_, &positions_, &conv_credits_, &value_credits_, &totals_,
                     &ch_conv_, &ch_value_, &tran_from_, &tran_to_, &tran_prob_, &conv_walks,
                     &null_walks, &raw_odds_);
    // The order goes into the label, so an error names the exact model and iteration that failed.
    from_parameters("markov_model_order_" + std::to_string(order), iter, A);
  }

 private:
  // Empties the per-path rows that all four refit methods share. Outputs particular to one model
  // are cleared by that model's own method.
  void clear_paths() {
    path_ids_.clear();
    path_texts_.clear();
    row_channels_.clear();
    positions_.clear();
    conv_credits_.clear();
    value_credits_.clear();
  }

  // Attribution of a model that returns a parameter vector: plain form,
  // default weight for the channels the model did not return.
  void from_parameters(const std::string& model, unsigned long iter, std::vector<double>& A) {
    // The vector has to be converted before its last element is taken as the default weight, as
    // the steps below work on plain values.
    unhide_index(&params_);
    if (params_.empty())
      throw std::invalid_argument("the " + model + " fit of iteration " + std::to_string(iter) +
                                  " returned no parameters");
    // The default weight travels as the last parameter. It is removed before the size check, so
    // that the remaining parameters can match the channel names one to one.
    const double default_weight = params_.back();
    params_.pop_back();
    // A mismatch would make the loop below read past the end of names_ or credit the wrong
    // channel.
    if (params_.size() != names_.size())
      throw std::invalid_argument("the " + model + " fit of iteration " + std::to_string(iter) +
                                  " returned " + std::to_string(params_.size()) +
                                  " parameters for " + std::to_string(names_.size()) +
                                  " channels");
    // Filling with the default first and overwriting afterwards covers the channels missing from
    // the sample. With C = 3, names "3" and "1" and parameters 0.5, 0.2, 0.05, the result is 0.2,
    // 0.05, 0.5.
    A.assign(C_, default_weight);
    for (std::size_t k = 0; k < params_.size(); ++k) A[channel_id(names_[k], C_) - 1] = params_[k];
  }

  const unsigned long C_, niter_;
  const double perc_reall_, min_perc_;
  std::string var_path_, var_conv_, var_null_;
  const unsigned long seed_;
  // Outputs of the cores, emptied before every call.
  std::vector<double> path_ids_, positions_, conv_credits_, value_credits_, totals_, params_,
      ch_conv_, ch_value_, tran_prob_, raw_odds_;
  std::vector<double> h_first_c_, h_first_v_, h_last_c_, h_last_v_, h_lin_c_, h_lin_v_;
  std::vector<std::string> path_texts_, row_channels_, names_, tran_from_, tran_to_;
};

void print_matrix(const std::vector<std::vector<double>>& perf,
                  const std::vector<std::string>& names) {
  // With niter = 0 there is no row, and perf[0] below must not be touched.
  if (perf.empty()) return;
  for (const auto& row : perf) {
    for (double v : row) std::cout << std::left << std::setw(10) << v;
    std::cout << '\n';
  }
  // After the raw rows, each model's mean over the iterations is printed. The loop stops at the
  // shorter of the row and the name list.
  for (std::size_t j = 0; j < perf[0].size() && j < names.size(); ++j) {
    double s = 0;
    for (const auto& row : perf) s += row[j];
    std::cout << names[j] << " : " << s / static_cast<double>(perf.size()) << '\n';
  }
  std::cout.flush();
}

// Draw outputs of one resampler call.
struct Draw {
  // conv and nulls run parallel to paths and count how often each drawn journey converted or not.
  std::vector<unsigned long> first, conv, nulls;
  std::vector<std::string> paths;
  // Both tables are indexed by day first and channel second. The event-based engine fills them;
  // the journey-based engine leaves them empty.
  std::vector<std::vector<double>> touch, ctr;
  std::vector<double> dconv;
  // One Draw holds the sample and then each redraw in turn, so it is emptied before every
  // generator call. The models must be refitted before the first redraw, because the sample is
  // gone after that.
  void clear() {
    first.clear();
    conv.clear();
    nulls.clear();
    paths.clear();
    touch.clear();
    ctr.clear();
    dconv.clear();
  }
};

// Score of a drawn set: its conversions per non-converting journey, divided
// by the oversampling weight. A set without non-converting journeys has no
// score (it would be infinite, or NaN without conversions either): refused,
// naming the model whose redraw it is (or the sample) and the iteration.
double score(const Draw& d, double w, const std::string& model, unsigned long it) {
  double c = 0, n = 0;
  for (unsigned long x : d.conv) c += static_cast<double>(x);
  for (unsigned long x : d.nulls) n += static_cast<double>(x);
  // With 20 conversions, 400 nulls and w = 5 the score is 0.05 / 5 = 0.01. It divides by the nulls
  // and not by all journeys, so it can exceed 1.
  const double s = c / n / w;
  if (!std::isfinite(s))
    throw std::invalid_argument(
        "the " + model + " score of iteration " + std::to_string(it) + " is not finite: its " +
        "draw has " + number_text(c) + " conversion(s) and " + number_text(n) +
        " non-converting journey(s); the comparison needs non-converting journeys in every "
        "draw (flg_extra_path=1 adds them)");
  return s;
}

// Scores a drawn sample against the population (row[0]) and counts its
// touches per channel; a sample without a touch leaves nothing to share a
// budget by.
double score_sample(const Draw& d, const Population& pop, unsigned long C, unsigned long it,
                    std::vector<double>& row, std::vector<double>& traffic) {
  // The sample is scored first, so a draw without non-converting journeys is refused before a
  // model is fitted to it.
  row[0] = score(d, pop.w, "sample", it);
  printA("Sample conversion rate: " + f_print_perc(row[0]) + "%");
  // Sample size times reference rate is the expected number of conversions. 5000 journeys at 0.01
  // give 50, which prints the notice; the run goes on regardless.
  if (static_cast<double>(pop.sample_size) * pop.reference < 100) printA(kFewJourneys);
  const double T = observed_traffic(d.paths, d.conv, d.nulls, C, traffic);
  // T is the divisor in Refits::share and the budget of the redraws, so zero cannot be carried
  // further.
  if (!(T > 0))
    throw std::invalid_argument("the sample of iteration " + std::to_string(it) +
                                " has no touch");
  return T;
}

// Refits the models both comparisons share on a sample: the observed
// traffic (allocation column 0), the three rules, Shapley and logistic
// regression (columns 1 to 5, proposals 0 to 4).
void fit_shared_models(Refits& fit, Draw& d, unsigned long it, const std::vector<double>& traffic,
                       double T, std::vector<std::vector<double>>& allocation,
                       std::vector<double>& A, std::vector<double>& first,
                       std::vector<double>& last, std::vector<double>& linear,
                       std::vector<std::vector<double>>& proposed) {
  // The observed traffic fills the column of no_reallocation, giving a baseline against which the
  // models' shares can be read.
  fit.share(allocation, 0, traffic, T);
  fit.rules(d.paths, d.conv, first, last, linear);
  // Every rule credits the sample's conversions in full: the first-touch
  // total stands for all three.
  double S = 0;
  for (double a : first) S += a;
  const std::vector<double>* rule_credit[3] = {&first, &last, &linear};
  const char* rule_name[3] = {"first_touch", "last_touch", "linear_touch"};
  for (int r = 0; r < 3; ++r) {
    // Proposal r lands in allocation column r + 1, as column 0 is taken by the observed traffic.
    // The same shift by one holds for Shapley and logistic regression below.
    fit.propose(*rule_credit[r], S, traffic, T, rule_name[r], it, proposed[r]);
    fit.share(allocation, 1 + r, proposed[r], T);
  }
  // A is scratch space: each fit overwrites it and the proposal must be made before the next fit
  // runs.
  fit.shapley(d.paths, d.conv, d.nulls, it, A);
  fit.propose(A, traffic, T, "shapley", it, proposed[3]);
  fit.share(allocation, 4, proposed[3], T);
  fit.logistic(d.paths, d.conv, d.nulls, it, A);
  fit.propose(A, traffic, T, "logistic_regression", it, proposed[4]);
  fit.share(allocation, 5, proposed[4], T);
}

// Refits the Markov models of orders 1 to K on a sample; order k proposes
// into proposed[offset + k] and shares into allocation column offset + 1 + k.
void fit_markov_orders(Refits& fit, Draw& d, unsigned long it, unsigned long K,
                       const std::vector<double>& traffic, double T,
                       std::vector<std::vector<double>>& allocation, std::vector<double>& A,
                       std::vector<std::vector<double>>& proposed, unsigned long offset) {
  // With offset 4, order 1 uses proposed[5] and column 6; with offset 5, where reward takes a
  // place, it uses proposed[6] and column 7. K = 0 fits no Markov model.
  for (unsigned long k = 1; k <= K; ++k) {
    fit.markov(d.paths, d.conv, d.nulls, k, it, A);
    fit.propose(A, traffic, T, "markov_model_order_" + std::to_string(k), it,
                proposed[offset + k]);
    fit.share(allocation, offset + 1 + k, proposed[offset + k], T);
  }
}

}  // namespace

// Encodes and merges the journeys, builds the population, then repeats sampling, refitting and
// redrawing niter times. The input vectors are working storage: on return vy, vc and vn hold the
// merged, encoded journeys with the extra nulls added. performance gets one row per iteration with
// 7 + K scores, allocation one row per channel with 6 + K mean shares.
void compare_models_mta_cpp(std::vector<std::string>* vy, std::vector<unsigned long>* vc,
                            std::vector<unsigned long>* vn, std::string var_path,
                            std::string var_conv, std::string var_null, std::string cha_sep,
                            double perc_reall, double perc_sample, unsigned long max_nsim,
                            double min_perc_traffic, unsigned long niter,
                            unsigned long flg_extra_path, unsigned long max_markov_order,
                            unsigned long seed, int flg_print, int verbose,
                            std::vector<std::vector<double>>* performance,
                            std::vector<std::vector<double>>* allocation,
                            std::vector<std::string>* names) {
  if (vc->size() != vy->size() || vn->size() != vy->size())
    throw std::invalid_argument("the paths, conversions and nulls differ in length");
  check_settings(perc_reall, perc_sample, min_perc_traffic);
  const unsigned long K = max_markov_order;
  *names = model_names(false, K);

  // Channel ids from 1 in order of first appearance.
  std::map<std::string, unsigned long> channel_map;
  std::vector<std::string> channel_names;
  unsigned long nnames = 0, longest = 0;
  // The paths are rewritten in place as channel ids separated by blanks, and the checks and the
  // merge below depend on that form.
  encoding_channels_cpp(vy, cha_sep, &channel_map, &channel_names, &nnames, &longest);
  // The encoder's count includes three entries beyond the channels, so the valid channel ids run
  // from 1 to C.
  const unsigned long C = nnames - 3;
  // Loops over millions of journeys answer Ctrl-C.
  InterruptTicker tick;
  for (std::size_t i = 0; i < vy->size(); ++i) {
    const std::string& p = (*vy)[i];
    tick(p.size() + 16);
    // Four tests find 0 as a whole id: alone, at the start, in the middle or at the end. An id
    // such as 10 does not match. The length test keeps p.size() - 2 from wrapping on a short path.
    if (p == "0" || p.rfind("0 ", 0) == 0 || p.find(" 0 ") != std::string::npos ||
        (p.size() >= 2 && p.compare(p.size() - 2, 2, " 0") == 0))
      throw std::invalid_argument("journey " + std::to_string(i) +
                                  " has a channel named \"(start)\", a name the comparison "
                                  "reserves for the start of every journey");
  }

  // Journeys merged by encoded path; the extra nulls go once to every path.
  std::vector<std::string> texts;
  // first_row remembers where a merged journey first stood in the input, so a later error can
  // quote the caller's own position.
  std::vector<unsigned long> conv, nulls, first_row;
  {
    // The keys are views into the strings of vy, which must not change while the map lives. Views
    // into texts would not do, since its strings move when the vector grows. The enclosing block
    // ends the map before the swap below.
    std::unordered_map<std::string_view, std::size_t> pos;
    for (std::size_t i = 0; i < vy->size(); ++i) {
      const std::string& p = (*vy)[i];
      tick(p.size() + 64);
      auto it = pos.find(p);
      if (it == pos.end()) {
        // The index is read before the push, so it is the position the new journey is about to
        // take.
        pos.emplace(p, texts.size());
        texts.push_back(p);
        conv.push_back((*vc)[i]);
        nulls.push_back((*vn)[i]);
        first_row.push_back(i);
      } else {
        unsigned long& c = conv[it->second];
        unsigned long& n = nulls[it->second];
        // Both sums are tested before either is changed, so an overflow is reported and never
        // wraps.
        if (c > ~0UL - (*vc)[i] || n > ~0UL - (*vn)[i])
          throw std::overflow_error("conversions or nulls of a path beyond 64 bits");
        c += (*vc)[i];
        n += (*vn)[i];
      }
    }
  }
  // The swap hands the merged journeys to the caller's vectors without copying. From here
  // first_row is the remaining link to the input rows.
  vy->swap(texts);
  vc->swap(conv);
  vn->swap(nulls);

  Population pop;
  build_population(*vy, *vc, *vn, flg_extra_path, perc_sample, max_nsim, seed, verbose, pop);
  // A journey without channels always fits a touch budget, so a redraw
  // could never end.
  for (std::size_t i = 0; i < vy->size(); ++i)
    if ((*vy)[i].empty() && ((*vc)[i] > 0 || (*vn)[i] > 0))
      throw std::invalid_argument("journey " + std::to_string(first_row[i]) +
                                  " has no channel: every journey the comparison draws needs one");

  // The columns must start at zero, because share adds to them over all iterations.
  allocation->assign(C, std::vector<double>(6 + K, 0.0));
  performance->clear();
  Refits fit(C, niter, perc_reall, min_perc_traffic, var_path, var_conv, var_null, seed);
  Draw d;
  std::vector<double> traffic, A, first, last, linear;
  // One proposal for each model that moves budget: three rules, Shapley, logistic regression and
  // the K Markov orders. The original sample and the unchanged traffic need none.
  std::vector<std::vector<double>> proposed(5 + K);
  // An empty budget marks the first draw, which goes by the number of journeys in target; the
  // redraws pass a budget in touches instead.
  const std::vector<double> no_budget;
  for (unsigned long it = 1; it <= niter; ++it) {
    if (verbose == 1) {
      printA("Iter: " + std::to_string(it) + " / " + std::to_string(niter));
      printA("Random sample from population");
    }
    d.clear();
    unsigned long target = pop.sample_size, nch = C;
    path_generator(&pop.paths, &pop.converted, pop.counts, pop.cum, &nch, no_budget, &target,
                   &d.first, &d.paths, &d.conv, &d.nulls);
    // The row is appended before the reference to it is taken. The reference stays valid for the
    // whole iteration, as the next append comes with the next one.
    performance->emplace_back(7 + K, 0.0);
    std::vector<double>& row = performance->back();
    const double T = score_sample(d, pop, C, it, row, traffic);

    if (verbose == 1) printA("Attribution (First/Last/Linear/Shapley/Logistic/Markov)");
    fit_shared_models(fit, d, it, traffic, T, *allocation, A, first, last, linear, proposed);
    fit_markov_orders(fit, d, it, K, traffic, T, *allocation, A, proposed, 4);

    if (verbose == 1) printA("Random sample from population given new traffic");
    for (unsigned long j = 1; j <= 6 + K; ++j) {
      d.clear();
      // Score column 1 redraws under the observed traffic itself, so it shows what a redraw does
      // without any reallocation. Column 2 takes proposed[0], the first-touch proposal, and the
      // last column, 6 + K, takes proposed[4 + K].
      const std::vector<double>& budget = j == 1 ? traffic : proposed[j - 2];
      unsigned long unused = 0;
      path_generator(&pop.paths, &pop.converted, pop.counts, pop.cum, &nch, budget, &unused,
                     &d.first, &d.paths, &d.conv, &d.nulls);
      row[j] = score(d, pop.w, (*names)[j], it);
    }
  }
  if (flg_print == 1) print_matrix(*performance, *names);
}

// Native entry: it runs the engine without the matrix printout and returns the names followed by
// performance and allocation, in that order. The vectors passed by reference are changed by the
// engine.
compare_result compare_models_mta_py(std::vector<std::string>& vy, std::vector<unsigned long>& vc,
                                     std::vector<unsigned long>& vn, std::string var_path,
                                     std::string var_conv, std::string var_null,
                                     std::string cha_sep, double perc_reall, double perc_sample,
                                     unsigned long max_nsim, double min_perc_traffic,
                                     unsigned long niter, unsigned long flg_extra_path,
                                     unsigned long max_markov_order, unsigned long seed,
                                     int verbose) {
  use_c_numeric_locale();
  // The lock is held until the function returns, covering the seeding and all draws from the
  // shared engine. It has to be taken before the engine call.
  const EngineLock engine_lock("compare_models");
  std::vector<std::vector<double>> performance, allocation;
  std::vector<std::string> names;
  compare_models_mta_cpp(&vy, &vc, &vn, var_path, var_conv, var_null, cha_sep, perc_reall,
                         perc_sample, max_nsim, min_perc_traffic, niter, flg_extra_path,
                         max_markov_order, seed, 0, verbose, &performance, &allocation, &names);
  compare_result res;
  res.first = std::move(names);
  // The tables are moved, not copied. Callers tell them apart by position alone, so the order of
  // these two pushes is part of the result format.
  res.second.push_back(std::move(performance));
  res.second.push_back(std::move(allocation));
  return res;
}

// Works as the journey engine does, but starts from single events with timestamps and a table of
// daily rates, and adds a reward model fitted on daily touches. performance gets 8 + K columns and
// allocation 7 + K, one more each than without reward.
void compare_models_mta_mmm_cpp(
    std::vector<unsigned long>* tab_paths_id_path, std::vector<std::string>* tab_paths_time_str,
    std::vector<std::string>* tab_paths_channel, std::vector<std::string>* tab_ctr_day_str,
    std::vector<std::vector<double>>* tab_ctr_ctr, std::string* channel_conv_name,
    double perc_reall, double perc_sample, unsigned long max_nsim, double min_perc_traffic,
    unsigned long niter, unsigned long flg_extra_path, unsigned long max_markov_order,
    unsigned long seed, int flg_print, int verbose, std::vector<std::vector<double>>* performance,
    std::vector<std::vector<double>>* allocation, std::vector<std::string>* names) {
  const std::vector<unsigned long>& ids = *tab_paths_id_path;
  const std::vector<std::string>& times = *tab_paths_time_str;
  const std::vector<std::string>& events = *tab_paths_channel;
  unsigned long nrows = times.size();
  if (ids.size() != nrows || events.size() != nrows)
    throw std::invalid_argument("the event ids, timestamps and channels differ in length");
  if (tab_ctr_ctr->size() != tab_ctr_day_str->size())
    throw std::invalid_argument("the CTR table has " + std::to_string(tab_ctr_ctr->size()) +
                                " rows of rates for " + std::to_string(tab_ctr_day_str->size()) +
                                " days");
  check_settings(perc_reall, perc_sample, min_perc_traffic);
  // An empty table must stop here, because nrows - 1 further down would wrap to a huge row number.
  if (nrows == 0) throw std::invalid_argument("df_paths has no event");
  bool any_conversion = false;
  InterruptTicker tick;
  for (std::size_t i = 0; i < nrows; ++i) {
    tick(events[i].size() + 16);
    // Equal neighbours are fine, a smaller id is not: the journey boundaries below are found where
    // the id rises, so unsorted rows would split or join journeys.
    if (i > 0 && ids[i] < ids[i - 1])
      throw std::invalid_argument("the events must come sorted by id_path");
    if (events[i] == *channel_conv_name) any_conversion = true;
  }
  if (!any_conversion)
    throw std::invalid_argument("df_paths has no conversion: no event has the channel \"" +
                                *channel_conv_name + "\"");
  const unsigned long K = max_markov_order;
  *names = model_names(true, K);

  // Journeys from the events.
  std::vector<std::string> channel_names, texts;
  std::vector<unsigned long> conv, nulls;
  std::map<std::string, unsigned long> channel_map;
  std::vector<std::vector<unsigned long>> groups;
  unsigned long C = 0;
  std::string sep = " ";
  std::string marker = *channel_conv_name;
  // Builds the journey texts, their conversions and nulls, the channel list and the event groups
  // in one pass, replacing the encoding and merging steps of the other engine.
  transpose_paths(&nrows, tab_paths_channel, tab_paths_id_path, &marker, &sep, &channel_names, &C,
                  &texts, &conv, &nulls, &channel_map, &groups);
  // Conversion events alone pass the earlier checks but leave no channel, and C is a divisor in
  // the proposals and in the reward scale.
  if (C == 0) throw std::invalid_argument("df_paths has no touch of a channel");
  // The first journey opens at row 0 and the last one is closed after the loop. Ids 4, 4, 7 give
  // first rows 0 and 2 and last rows 1 and 2.
  std::vector<unsigned long> first_row(1, 0), last_row;
  for (std::size_t i = 1; i < nrows; ++i)
    if (ids[i] > ids[i - 1]) {
      last_row.push_back(i - 1);
      first_row.push_back(i);
    }
  last_row.push_back(nrows - 1);

  for (std::size_t r = 0; r < tab_ctr_ctr->size(); ++r)
    if ((*tab_ctr_ctr)[r].size() != C)
      throw std::invalid_argument("row " + std::to_string(r) + " of the CTR table has " +
                                  std::to_string((*tab_ctr_ctr)[r].size()) + " rates for " +
                                  std::to_string(C) + " channels");
  // The rates are stored by normalised day. If two rows of the table yield the same key, the later
  // row replaces the earlier one.
  std::map<std::string, std::vector<double>> ctr;
  for (std::size_t r = 0; r < tab_ctr_day_str->size(); ++r)
    ctr[day_key((*tab_ctr_day_str)[r])] = (*tab_ctr_ctr)[r];
  EventRows ev;
  prepare_event_rows(times, events, ctr, channel_map, marker, first_row, last_row, &ev);
  // The horizon is the sampled share of the dates, rounded down: 10 dates with perc_sample 0.25
  // give 2 days.
  const unsigned long H =
      static_cast<unsigned long>(std::floor(static_cast<double>(ev.ndates) * perc_sample));
  if (H < 2) {
    // The estimate can be off by one through rounding, so the two loops settle on the smallest
    // count that passes the same floor test as H. For perc_sample 0.3 the start is 7; 7 x 0.3
    // gives 2 whole days and 6 x 0.3 only 1, so 7 stays.
    unsigned long need = static_cast<unsigned long>(std::ceil(2.0 / perc_sample));
    while (need > 1 && std::floor(static_cast<double>(need - 1) * perc_sample) >= 2) --need;
    while (std::floor(static_cast<double>(need) * perc_sample) < 2) ++need;
    throw std::invalid_argument(
        "the event table spans " + std::to_string(ev.ndates) + " dates, so the horizon of " +
        "dates x perc_sample (" + number_text(perc_sample) + ") is " + std::to_string(H) +
        " day(s); the reward model needs at least 2, so the table needs at least " +
        std::to_string(need) + " dates");
  }

  Population pop;
  build_population(texts, conv, nulls, flg_extra_path, perc_sample, max_nsim, seed, verbose, pop);

  allocation->assign(C, std::vector<double>(7 + K, 0.0));
  performance->clear();
  Refits fit(C, niter, perc_reall, min_perc_traffic, "path", "total_conversions", "total_nulls",
             seed);
  Draw d;
  std::vector<double> traffic, A, first, last, linear;
  // Reward takes proposed[5] and the Markov orders follow from proposed[6], hence one slot more
  // than in the journey engine.
  std::vector<std::vector<double>> proposed(6 + K), adjusted;
  std::map<std::string, double> shares;
  const std::vector<double> no_budget;
  for (unsigned long it = 1; it <= niter; ++it) {
    if (verbose == 1) {
      printA("Iter: " + std::to_string(it) + " / " + std::to_string(niter));
      printA("Random sample from population");
    }
    d.clear();
    // Besides the journeys this generator fills the daily touches, conversions and mean rates. The
    // reward step reads H days of C channels from them, so they must cover that range.
    path_generator_events(pop.paths, pop.converted, pop.cum, C, no_budget, pop.sample_size,
                          &d.first, groups, pop.group, ev, perc_sample, &d.paths, &d.conv,
                          &d.nulls, &d.touch, &d.dconv, &d.ctr);
    performance->emplace_back(8 + K, 0.0);
    std::vector<double>& row = performance->back();
    const double T = score_sample(d, pop, C, it, row, traffic);

    if (verbose == 1) printA("Attribution (First/Last/Linear/Shapley/Logistic/Reward/Markov)");
    fit_shared_models(fit, d, it, traffic, T, *allocation, A, first, last, linear, proposed);

    // Reward model on the sample's daily touches, scaled by the mean CTR.
    adjusted = d.touch;
    unsigned long adjusted_total = 0;
    for (unsigned long c = 0; c < C; ++c)
      for (unsigned long day = 0; day < H; ++day) {
        const double m = d.ctr[day][c];
        // Touches are divided by the rate that led to them: 2 touches at a rate of 0.05 become 40.
        // A day without a positive rate counts as 0, which avoids a division by zero.
        adjusted[day][c] = m > 0 ? d.touch[day][c] / m : 0.0;
        const double t = static_cast<double>(adjusted_total) + adjusted[day][c];
        // The running total is cut to a whole number after each addition, so 2.5 added twice gives
        // 4. From 2 to the power of 64 on it stays at the largest value, since casting such a
        // double to the integer type is undefined.
        adjusted_total = t < 18446744073709551616.0 ? static_cast<unsigned long>(t) : ~0UL;
      }
    double conversions = 0;
    for (double x : d.dconv) conversions += x;
    // Conversions per average adjusted volume of a channel: 12 conversions, a total of 600 and 3
    // channels give 12 / 200 = 0.06.
    const double scale =
        conversions / (static_cast<double>(adjusted_total) / static_cast<double>(C));
    // The map outlives the iteration, so shares of the previous sample are dropped before the
    // model writes new ones.
    shares.clear();
    int v = verbose;
    reward_model(&d.dconv, &adjusted, &v, C, &channel_names, scale, H, &shares);
    // A channel for which the reward model returns no share keeps 0, and propose still grants it
    // the minimum and its retained traffic. If no channel has a share, the total is 0 and propose
    // throws.
    A.assign(C, 0.0);
    for (unsigned long c = 0; c < C; ++c) {
      auto e = shares.find(channel_names[c]);
      if (e != shares.end()) A[c] = e->second;
    }
    // Reward sits between logistic regression and the Markov orders, matching its place in
    // model_names.
    fit.propose(A, traffic, T, "reward", it, proposed[5]);
    fit.share(*allocation, 6, proposed[5], T);

    fit_markov_orders(fit, d, it, K, traffic, T, *allocation, A, proposed, 5);

    if (verbose == 1) printA("Random sample from population given new traffic");
    for (unsigned long j = 1; j <= 7 + K; ++j) {
      d.clear();
      // Indexing is as in the journey engine, with the range one longer: j = 7 reaches the reward
      // proposal, proposed[5], and the Markov orders start at j = 8.
      const std::vector<double>& budget = j == 1 ? traffic : proposed[j - 2];
      path_generator_events(pop.paths, pop.converted, pop.cum, C, budget, 0, &d.first, groups,
                            pop.group, ev, perc_sample, &d.paths, &d.conv, &d.nulls, &d.touch,
                            &d.dconv, &d.ctr);
      row[j] = score(d, pop.w, (*names)[j], it);
    }
  }
  if (flg_print == 1) print_matrix(*performance, *names);
}

// Native entry for the event tables, with the same lock, printing choice and result layout as
// compare_models_mta_py. Both use the same lock name.
compare_result compare_models_mta_mmm_py(
    std::vector<unsigned long>& tab_paths_id_path, std::vector<std::string>& tab_paths_time_str,
    std::vector<std::string>& tab_paths_channel, std::vector<std::string>& tab_ctr_day_str,
    std::vector<std::vector<double>>& tab_ctr_ctr, std::string channel_conv_name,
    double perc_reall, double perc_sample, unsigned long max_nsim, double min_perc_traffic,
    unsigned long niter, unsigned long flg_extra_path, unsigned long max_markov_order,
    unsigned long seed, int verbose) {
  use_c_numeric_locale();
  const EngineLock engine_lock("compare_models");
  std::vector<std::vector<double>> performance, allocation;
  std::vector<std::string> names;
  compare_models_mta_mmm_cpp(&tab_paths_id_path, &tab_paths_time_str, &tab_paths_channel,
                             &tab_ctr_day_str, &tab_ctr_ctr, &channel_conv_name, perc_reall,
                             perc_sample, max_nsim, min_perc_traffic, niter, flg_extra_path,
                             max_markov_order, seed, 0, verbose, &performance, &allocation,
                             &names);
  compare_result res;
  res.first = std::move(names);
  res.second.push_back(std::move(performance));
  res.second.push_back(std::move(allocation));
  return res;
}
