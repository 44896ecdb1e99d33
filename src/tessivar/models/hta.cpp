// HTA model core: traffic simulation, journey generation, per-period Shapley
// attribution and validation curves.
#include "models/hta.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "functions.h"
#include "models/shapley.h"

namespace {

// 2^64, which a double holds exactly. A double below it fits unsigned long, whereas the largest
// unsigned long itself would round up to this number.
constexpr double kTwo64 = 18446744073709551616.0;
// The largest unsigned long, used as "no channel yet" in JourneySet, as the ceiling of saturated
// bounds and as the mark of a full counter in lag().
constexpr unsigned long kNone = ~0UL;
// A placed or moved touch (a few draws) as work of the interrupt ticker:
// 2^20 touches between two looks for a pending Ctrl-C.
constexpr unsigned long kTouchWork = kInterruptWork >> 20;

// Integers only; doubles take the overload below, as std::to_string would print them with six
// decimals and show a tiny rate as 0.
template <class I, class = std::enable_if_t<std::is_integral_v<I>>>
std::string num(I v) {
  return std::to_string(v);
}

// 17 significant digits identify a double uniquely, so a refused value appears in the message
// exactly as it was.
std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

[[noreturn]] void refuse(const std::string& msg) { throw std::invalid_argument(msg); }

// Adds two touch counts and throws instead of wrapping. `c` and `t` are counted from 0 and appear
// in the message from 1.
unsigned long add_count(unsigned long a, unsigned long b, const char* what, unsigned long c,
                        unsigned long t) {
  unsigned long r;
  if (__builtin_add_overflow(a, b, &r))
    throw std::overflow_error(std::string(what) + " of channel " + num(c + 1) + " in period " +
                              num(t + 1) + " exceeds 2^64 - 1 touches");
  return r;
}

// Appends the digits without a temporary string. The longest value has 20 digits, so the buffer
// suffices, and to_chars writes no terminator, hence the explicit end.
void append_uint(std::string& s, unsigned long v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}

std::string progress(const char* head, unsigned long s, unsigned long nsim) {
  return std::string(head) + " | Simulation: " + num(s + 1) + "/" + num(nsim);
}

// Differences of successive values, in doubles, without the first one.
arma::vec changes(const arma::vec& x) {
  // n values give n - 2 changes because the step from the first to the second value is left out:
  // 5, 8, 6, 10 becomes -2, 4. Shorter series give an empty vector, for which corr_sprm returns
  // NaN.
  if (x.n_elem < 3) return arma::vec();
  arma::vec d(x.n_elem - 2);
  for (arma::uword i = 0; i + 2 < x.n_elem; ++i) d[i] = x[i + 2] - x[i + 1];
  return d;
}

// Average ranks from 1, where values with the same integer part count as ties. For 3, 1.2, 1.9 the
// last two share places 1 and 2, so the ranks are 3, 1.5, 1.5.
arma::vec ranks(const arma::vec& v) {
  const arma::uword n = v.n_elem;
  const arma::uvec order = arma::stable_sort_index(v);
  arma::vec r(n);
  arma::uword i = 0;
  while (i < n) {
    // Sorting the full values is enough: truncation never reverses an order, so equal integer
    // parts are neighbours.
    const double g = std::trunc(v[order[i]]);
    arma::uword j = i;
    while (j + 1 < n && std::trunc(v[order[j + 1]]) == g) ++j;
    const double mean_place = (static_cast<double>(i + 1) + static_cast<double>(j + 1)) / 2.0;
    for (arma::uword k = i; k <= j; ++k) r[order[k]] = mean_place;
    i = j + 1;
  }
  return r;
}

// Journeys of one kind (converting or null) in one period. Only journeys that
// receive a channel take a slot, so memory follows the placed touches, not a
// conversion count; journeys are found by number through a dense table when
// their count is small next to the period's traffic, else through a hash.
class JourneySet {
 public:
  // Begins a new period with journeys 0 to count - 1. Slots keep their strings and capacity, and
  // open() clears each one when it is taken again.
  void start(unsigned long count, unsigned long bound) {
    // dense_mode_ and used_ still describe the previous period here and must be read before they
    // are overwritten. Clearing only the entries of used slots costs as much as the placed
    // journeys, not the whole table.
    if (dense_mode_)
      for (std::size_t i = 0; i < used_; ++i) dense_[number_[i]] = 0;
    sparse_.clear();
    used_ = 0;
    count_ = count;
    dense_mode_ = count <= bound;
    // The table only grows. Everything outside the used journeys is 0, which lets a later, larger
    // period start without a full clear.
    if (dense_mode_ && dense_.size() < count) dense_.resize(count, 0);
  }

  // Adds channel c to journey j; false when j holds c already. Channels
  // arrive in ascending order, so holding c means c was the last one placed.
  bool place(unsigned long j, unsigned long c) {
    std::size_t slot;
    if (dense_mode_) {
      unsigned long& d = dense_[j];
      // Stored as slot + 1 so that 0 can mean "no slot". The reference survives open(), which does
      // not touch dense_.
      if (d == 0) d = open(j) + 1;
      slot = d - 1;
    } else {
      const auto it = sparse_.find(j);
      if (it == sparse_.end()) {
        slot = open(j);
        sparse_.emplace(j, slot);
      } else {
        slot = it->second;
      }
    }
    // A fresh slot holds kNone, which no channel number reaches, so its first channel is always
    // accepted. A refused channel leaves the text as it is.
    if (last_[slot] == c) return false;
    std::string& s = text_[slot];
    if (!s.empty()) s.push_back(' ');
    append_uint(s, c);
    last_[slot] = c;
    return true;
  }

  // Puts the texts of the journeys that hold a channel into out, in the
  // order of their numbers; buffers are swapped, so both sides keep them.
  // Millions of journeys in a period: the pass and the sort count on `tick`.
  void hand_over(std::vector<std::string>& out, InterruptTicker& tick) {
    out.resize(used_);
    std::size_t i = 0;
    // Walks the whole table only when a good part of it is in use, otherwise sorts the used slots.
    // With 100 used slots up to 464 journeys are walked; with 1000 journeys the sort runs.
    if (dense_mode_ && count_ <= 4 * used_ + 64) {
      for (unsigned long j = 0; j < count_; ++j) {
        tick(1);
        // The slot now holds an old string of `out`, so start() must come before the next place().
        if (dense_[j] != 0) std::swap(out[i++], text_[dense_[j] - 1]);
      }
    } else {
      // Journey numbers are distinct, so this gives exactly the order of the walk above, and the
      // choice of mode doesn't show in the result.
      order_.resize(used_);
      for (std::size_t k = 0; k < used_; ++k) order_[k] = k;
      std::sort(order_.begin(), order_.end(), TickingLess(tick, [&](std::size_t a, std::size_t b) {
                  return number_[a] < number_[b];
                }));
      for (std::size_t slot : order_) std::swap(out[i++], text_[slot]);
    }
  }

  std::size_t used() const { return used_; }

 private:
  // Takes the next slot for journey j, reusing one of an earlier period where possible. Growing
  // all three vectors together keeps text_, last_ and number_ aligned.
  std::size_t open(unsigned long j) {
    if (used_ == text_.size()) {
      text_.emplace_back();
      last_.push_back(kNone);
      number_.push_back(j);
    } else {
      text_[used_].clear();
      last_[used_] = kNone;
      number_[used_] = j;
    }
    return used_++;
  }

  // Indexed by slot, like last_ and number_; entries from used_ on are leftovers of earlier
  // periods.
  std::vector<std::string> text_;
  std::vector<unsigned long> last_, number_;
  std::vector<unsigned long> dense_;  // journey number -> slot + 1, 0 for none
  std::unordered_map<unsigned long, std::size_t> sparse_;
  std::vector<std::size_t> order_;
  std::size_t used_ = 0;
  unsigned long count_ = 0;
  bool dense_mode_ = true;
};

// Count tables of the split of one simulation.
struct SplitTables {
  std::unordered_map<std::string, std::size_t> index;  // key -> place in counts
  std::vector<hta::KeyCounts> counts;
  std::vector<std::size_t> test_keys;  // keys with test conversions, first count first
  // Parallel to counts: 1 once the key stands in test_keys, so that no key is listed twice.
  std::vector<char> listed;
  std::string key;
  // Journeys of the whole simulation by kind. The caller adds to them per period; add() doesn't.
  unsigned long handed_conv = 0, handed_null = 0;

  void clear() {
    index.clear();
    counts.clear();
    test_keys.clear();
    listed.clear();
    handed_conv = handed_null = 0;
  }

  // Counts one journey under its set of channels, in the test or the training part. The text "0 2"
  // is filed under " 0 2", the form that unique_and_sort_path gives the same channels.
  void add(const std::string& text, bool converting, bool test) {
    // Journey texts list distinct channels in ascending order, so the key
    // is the text with a blank before each number.
    key.assign(1, ' ');
    for (char ch : text) key.push_back(ch);
    auto it = index.find(key);
    if (it == index.end()) {
      it = index.emplace(key, counts.size()).first;
      counts.emplace_back();
      listed.push_back(0);
    }
    const std::size_t k = it->second;
    // Taken after the possible emplace_back, which could move the elements and leave an earlier
    // reference dangling.
    hta::KeyCounts& kc = counts[k];
    if (test) {
      if (converting) {
        ++kc.test_conv;
        // Only a test conversion lists a key, so keys seen in test null journeys alone don't enter
        // the curve.
        if (!listed[k]) {
          listed[k] = 1;
          test_keys.push_back(k);
        }
      } else {
        ++kc.test_null;
      }
    } else {
      if (converting)
        ++kc.train_conv;
      else
        ++kc.train_null;
    }
  }
};

// Mostly references to the caller's arguments, so an object must not outlive the call. The model
// works on a copy of `traffic`.
struct Inputs {
  const std::vector<unsigned long>& vc;
  const std::vector<double>& vv;
  const arma::Mat<unsigned long>& traffic;
  double cr;
  const std::vector<double>& vcr;
  const std::vector<double>& vctr;
  double mean_cj_length;
  const std::vector<double>& vadstock;
  unsigned long nsim;
  int type_worth, verbose, flg_roc, flg_type_roc;
  double perc_test;
  unsigned long roc_npt;
};

// Refuses bad input by exception before the engine is seeded or a result is written. Range checks
// are written as a negated "in range" because every comparison with NaN is false, so NaN is
// refused as well.
void validate(const Inputs& in) {
  const arma::uword T = in.traffic.n_rows, C = in.traffic.n_cols;
  if (T < 3)
    refuse("hta_model needs at least three periods to correlate changes of traffic and "
           "conversions, got " + num(static_cast<unsigned long>(T)));
  if (in.vc.size() != T)
    refuse("vc must hold one conversion count per period (" + num(T) + "), got " +
           num(in.vc.size()));
  if (!in.vv.empty() && in.vv.size() != T)
    refuse("vv must be empty or hold one value per period (" + num(T) + "), got " +
           num(in.vv.size()));
  const std::pair<const std::vector<double>*, const char*> per_channel[] = {
      {&in.vcr, "L_conv_rate"}, {&in.vctr, "L_weight"}, {&in.vadstock, "L_ads_rate"}};
  for (const auto& p : per_channel)
    if (p.first->size() != C)
      refuse(std::string(p.second) + " must hold one value per channel (" + num(C) + "), got " +
             num(p.first->size()));
  // 0 passes because it asks for the rate to be estimated from the data.
  if (!(in.cr >= 0 && in.cr < 1))
    refuse("glob_conv_rate must be in (0,1), got " + num(in.cr));
  for (arma::uword c = 0; c < C; ++c) {
    // With an estimated rate the channel rates are not used, so they may hold anything then.
    if (in.cr != 0 && !std::isfinite(in.vcr[c]))
      refuse("L_conv_rate of channel " + num(c + 1) + " must be a number, got " +
             num(in.vcr[c]));
    if (!(in.vctr[c] > 0 && in.vctr[c] <= 1))
      refuse("L_weight of channel " + num(c + 1) + " must be in (0,1], got " + num(in.vctr[c]));
    if (!(in.vadstock[c] >= 0 && std::isfinite(in.vadstock[c])))
      refuse("L_ads_rate of channel " + num(c + 1) + " must be a finite number >= 0, got " +
             num(in.vadstock[c]));
  }
  if (!(in.mean_cj_length >= 1 && std::isfinite(in.mean_cj_length)))
    refuse("mean_cj_length must be a finite number >= 1, got " + num(in.mean_cj_length));
  if (in.nsim < 1) refuse("nsim must be >= 1");
  if (in.type_worth < 0 || in.type_worth > 4)
    refuse("type_worth must be a code from 0 to 4, got " + std::to_string(in.type_worth));
  if (!(in.perc_test > 0 && in.perc_test < 1))
    refuse("perc_test must be in (0,1), got " + num(in.perc_test));
  if (in.flg_roc == 1) {
    if (in.flg_type_roc != 0 && in.flg_type_roc != 1)
      refuse("flg_type_roc must be 0 (roc) or 1 (prc) with a curve, got " +
             std::to_string(in.flg_type_roc));
    // The curve has roc_npt + 1 points, and the largest count would wrap that to 0.
    if (in.roc_npt < 1 || in.roc_npt == kNone)
      refuse("roc_npt must be >= 1 and below 2^64 - 1 with a curve");
  }
}

// Channel conversions of one period's converting journeys by the Shapley
// core. Worth "sum" is passed whatever the model's worth type: without null
// counts every type credits the same simplified Shapley values, and "sum"
// skips the two passes of path attribution that the others run.
class ShapleyCall {
 public:
  // Fills `row`, one entry per channel, with the conversions credited to it. The members serve as
  // reusable buffers of the core and are emptied first, so nothing of the previous period remains.
  void run(std::vector<std::string>& journeys, arma::uword C, std::vector<double>& row) {
    // Each journey counts as one conversion; hta_model_cpp scales the credits to the period's real
    // count afterwards.
    ones_.assign(journeys.size(), 1UL);
    channels_.clear();
    params_.clear();
    path_ids_.clear();
    path_names_.clear();
    path_channels_.clear();
    positions_.clear();
    path_conv_.clear();
    path_value_.clear();
    totals_.clear();
    channel_conv_.clear();
    channel_value_.clear();
    shapley_cpp(&flg_file_, &file_, &var_path_, &var_conv_, &var_value_, &var_null_, &journeys,
                &ones_, &no_values_, &no_nulls_, &row_sep_, &cha_sep_, &flg_simplified_,
                &worth_, &flg_write_nulls_, &flg_write_paths_, &file_output_, &channels_,
                &params_, &path_ids_, &path_names_, &path_channels_, &positions_, &path_conv_,
                &path_value_, &totals_, &channel_conv_, &channel_value_);
    if (channel_conv_.size() != channels_.size())
      throw std::runtime_error("Shapley core returned " + num(channel_conv_.size()) +
                               " credits for " + num(channels_.size()) + " channels");
    // The core names only channels it credits, so the others need their 0 from here.
    std::fill(row.begin(), row.end(), 0.0);
    for (std::size_t i = 0; i < channels_.size(); ++i) {
      const std::string& name = channels_[i];
      unsigned long c = 0;
      // Channel names are the numbers that JourneySet wrote. The whole name must parse and lie
      // below C, as it becomes an index into `row`.
      const auto r = std::from_chars(name.data(), name.data() + name.size(), c);
      if (name.empty() || r.ec != std::errc() || r.ptr != name.data() + name.size() || c >= C)
        throw std::runtime_error("Shapley core returned an unknown channel '" + name + "'");
      row[c] += channel_conv_[i];
    }
  }

 private:
  int flg_file_ = 0, flg_simplified_ = 1, worth_ = 0, flg_write_nulls_ = 0,
      flg_write_paths_ = 0;
  // The channel separator is the blank that JourneySet puts between numbers.
  std::string file_, var_path_, var_conv_, var_value_, var_null_, row_sep_, cha_sep_ = " ",
      file_output_;
  std::vector<double> no_values_;
  std::vector<unsigned long> no_nulls_;
  std::vector<unsigned long> ones_;
  std::vector<std::string> channels_, path_names_, path_channels_;
  std::vector<double> params_, path_ids_, positions_, path_conv_, path_value_, totals_,
      channel_conv_, channel_value_;
};

}  // namespace

namespace hta {

// Maps a draw from 0 to 1 to an index from 0 to n - 1: with n = 10, 0.37 gives 3, and a draw of
// exactly 1 gives 10, which is pulled back to 9. n must be at least 1; both call sites see to
// that.
unsigned long draw_index(double u, unsigned long n) {
  const double x = std::floor(u * static_cast<double>(n));
  // Also catches NaN, which fails every comparison.
  if (!(x >= 0)) return 0;
  if (!(x < static_cast<double>(n))) return n - 1;
  const unsigned long j = static_cast<unsigned long>(x);
  // For counts above 2^53 the double of n may be rounded up, so the integer is compared once more.
  return j < n ? j : n - 1;
}

// The borders are settled without the distribution and without a draw. A probability above 1,
// possible for a carry-over rate, keeps all n; a negative or NaN one keeps none.
unsigned long binomial(unsigned long n, double p) {
  if (n == 0 || !(p > 0)) return 0;
  if (p >= 1) return n;
  std::binomial_distribution<unsigned long> d(n, p);
  return d(gb::engine);
}

// Adds to every period a random share of the touches of the one before, which keeps its own. Going
// forward in place lets carried touches be carried again: with rate 1, traffic 10, 0, 0 becomes
// 10, 10, 10.
void carry_over(arma::Mat<unsigned long>& traffic, const std::vector<double>& vadstock,
                int verbose, unsigned long s, unsigned long nsim) {
  const arma::uword T = traffic.n_rows, C = traffic.n_cols;
  for (arma::uword t = 0; t < T; ++t) {
    if (verbose == 1)
      printA(progress("Move Traffic part 1:", s, nsim) + "; Time: " + num(t + 1) + "/" + num(T));
    for (arma::uword c = 0; c < C; ++c) {
      // The draw is made for the last period too, so the stream of draws
      // does not depend on where the carried touches go.
      const unsigned long d = binomial(traffic(t, c), vadstock[c]);
      if (t + 1 < T) traffic(t + 1, c) = add_count(traffic(t + 1, c), d, "carried traffic", c, t + 1);
    }
  }
}

// Moves each touch to a later or the same period by an exponential delay. Those pushed past the
// last period are dropped, so a channel's total can shrink.
void lag(arma::Mat<unsigned long>& traffic, double lambda, int verbose, unsigned long s,
         unsigned long nsim) {
  const arma::uword T = traffic.n_rows, C = traffic.n_cols;
  const double Td = static_cast<double>(T);
  std::exponential_distribution<double> delay(lambda);
  // Arrivals are collected apart, since writing them into `traffic` at once would lag the same
  // touch again in a later period.
  std::vector<unsigned long> col(T);
  InterruptTicker interrupt;
  for (arma::uword c = 0; c < C; ++c) {
    std::fill(col.begin(), col.end(), 0UL);
    for (arma::uword t = 0; t < T; ++t) {
      if (verbose == 1)
        printA(progress("Move Traffic part 2:", s, nsim) + "; Channel: " + num(c + 1) + "/" +
               num(C) + "; Time: " + num(t + 1) + "/" + num(T));
      const double td = static_cast<double>(t);
      for (unsigned long n = traffic(t, c); n > 0; --n) {
        // u is drawn before e; changing the order would change every result for a given seed.
        const double u = unit_draw(gb::engine);
        const double e = delay(gb::engine);
        const double l = std::trunc(std::floor(e) + u);
        // In doubles: a lag near the largest count must not wrap t + lag.
        if (td + l < Td) {
          // A touch of period index 2 with lag 3 lands at index 5; with only five periods, 2 + 3 <
          // 5 fails and it is gone.
          unsigned long& dst = col[t + static_cast<arma::uword>(l)];
          // At the largest count add_count is certain to overflow, so it throws before the
          // increment could wrap to 0.
          if (dst == kNone) add_count(dst, 1, "lagged traffic", c, t);
          ++dst;
        }
        interrupt(kTouchWork);
      }
    }
    for (arma::uword t = 0; t < T; ++t) traffic(t, c) = col[t];
  }
}

// Counts become doubles before the subtraction, so a decline gives a negative change rather than a
// wrapped one.
arma::vec conversion_changes(const std::vector<unsigned long>& vc) {
  arma::vec x(vc.size());
  for (std::size_t t = 0; t < vc.size(); ++t) x[t] = static_cast<double>(vc[t]);
  return changes(x);
}

// Weights each channel by how closely its traffic changes follow the conversion changes, relative
// to total traffic. Correlations from -1 to 1 are moved to 0 to 1 first: 0.6 for the channel and
// 0.2 in total give 0.8 / 0.6, about 1.33. With three periods there is a single change, the
// correlation is NaN and the factors are 1.
void channel_factors(const arma::vec& dconv, const arma::Mat<unsigned long>& lagged,
                     std::vector<double>& factor) {
  const arma::uword T = lagged.n_rows, C = lagged.n_cols;
  arma::vec series(T, arma::fill::zeros);
  for (arma::uword c = 0; c < C; ++c)
    for (arma::uword t = 0; t < T; ++t) series[t] += static_cast<double>(lagged(t, c));
  // corr_sprm takes pointers to non-const vectors, hence the copy of dconv.
  arma::vec dc = dconv, dseries = changes(series);
  const double base = (corr_sprm(&dc, &dseries) + 1.0) / 2.0;
  factor.assign(C, 1.0);
  for (arma::uword c = 0; c < C; ++c) {
    for (arma::uword t = 0; t < T; ++t) series[t] = static_cast<double>(lagged(t, c));
    dseries = changes(series);
    const double f = (corr_sprm(&dc, &dseries) + 1.0) / 2.0 / base;
    // Constant total traffic (a NaN base) or a base of 0 leave the factor
    // undefined; it then changes nothing.
    factor[c] = std::isfinite(f) ? f : 1.0;
  }
}

// Writes roc_npt + 1 points to `y` and `x`, which must have that room, and returns the area below
// them. Type 0 plots the true positive rate over the false positive rate, other types precision
// over the true positive rate.
double curve(const std::vector<KeyCounts>& keys, double ratio, unsigned long roc_npt, int type,
             double* y, double* x) {
  // Keys ordered by score; the positives at a threshold are then a suffix,
  // found by a binary search, and their counts are suffix sums. A NaN score
  // is never above a threshold, like the lowest score.
  const std::size_t K = keys.size();
  std::vector<std::pair<double, std::size_t>> scored(K);
  for (std::size_t k = 0; k < K; ++k) {
    const double a = static_cast<double>(keys[k].train_conv);
    const double b = static_cast<double>(keys[k].train_null);
    // The training share of conversions scores a key: 3 converting and 1 null journey give 0.75.
    // Keys seen only in the test part take the overall ratio, which is infinite or NaN when there
    // were no null journeys.
    double score = keys[k].train_conv + keys[k].train_null > 0 ? a / (a + b) : ratio;
    // NaN would also break the ordering that the sort and the binary search depend on.
    if (std::isnan(score)) score = -std::numeric_limits<double>::infinity();
    scored[k] = {score, k};
  }
  sort_interruptible(scored.begin(), scored.end());
  // The extra last entry is 0 and serves a threshold with no key above it.
  std::vector<unsigned long> suf_conv(K + 1, 0), suf_null(K + 1, 0);
  for (std::size_t i = K; i-- > 0;) {
    suf_conv[i] = suf_conv[i + 1] + keys[scored[i].second].test_conv;
    suf_null[i] = suf_null[i + 1] + keys[scored[i].second].test_null;
  }
  const unsigned long all_conv = suf_conv[0], all_null = suf_null[0];

  y[0] = type == 0 ? 1.0 : 0.0;
  x[0] = 1.0;
  double area = 0, px = x[0], py = y[0];
  const double npt = static_cast<double>(roc_npt);
  // Thresholds run from 1 / roc_npt to 1; the point for threshold 0, where all is positive, was
  // set above.
  for (unsigned long f = 1; f <= roc_npt; ++f) {
    const double theta = static_cast<double>(f) / npt;
    // First key scored strictly above the threshold; a key exactly on it counts as negative.
    const std::size_t pos = static_cast<std::size_t>(
        std::upper_bound(scored.begin(), scored.end(), theta,
                         [](double th, const std::pair<double, std::size_t>& e) {
                           return th < e.first;
                         }) -
        scored.begin());
    const unsigned long tp = suf_conv[pos], fp = suf_null[pos];
    const unsigned long fn = all_conv - tp, tn = all_null - fp;
    // Empty denominators get fixed values, so the curve never holds NaN: 1 for the true positive
    // rate and precision, 0 for the false positive rate.
    const double tpr = tp + fn > 0 ? static_cast<double>(tp) / static_cast<double>(tp + fn) : 1.0;
    const double fpr = fp + tn > 0 ? static_cast<double>(fp) / static_cast<double>(fp + tn) : 0.0;
    const double ppv = tp + fp > 0 ? static_cast<double>(tp) / static_cast<double>(tp + fp) : 1.0;
    const double cx = type == 0 ? fpr : tpr;
    const double cy = type == 0 ? tpr : ppv;
    y[f] = cy;
    x[f] = cx;
    // Trapezoid between neighbouring points. x falls or stays as the threshold rises, so the width
    // is previous minus current and not negative.
    area += (px - cx) * (py + cy) / 2.0;
    px = cx;
    py = cy;
  }
  return area;
}

// Takes a copy, since it removes NaN and sorts. An even count averages the middle two: 3, 1, NaN,
// 2, 4 gives 2.5. Without any number the result is NaN.
double median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double d) { return std::isnan(d); }), v.end());
  const std::size_t n = v.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  std::sort(v.begin(), v.end());
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace hta

// Spearman correlation: the Pearson formula on the average ranks of ranks(), so differences behind
// the decimal point don't count. Unequal lengths and NaN inputs throw.
double corr_sprm(arma::vec* x, arma::vec* y) {
  if (x->n_elem != y->n_elem)
    throw std::invalid_argument("corr_sprm: the two series differ in length");
  if (x->has_nan() || y->has_nan()) throw std::invalid_argument("corr_sprm: a series holds NaN");
  const arma::uword n = x->n_elem;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (n == 0) return nan;
  const arma::vec rx = ranks(*x), ry = ranks(*y);
  const double mx = arma::mean(rx), my = arma::mean(ry);
  double sxy = 0, sxx = 0, syy = 0;
  for (arma::uword i = 0; i < n; ++i) {
    const double a = rx[i] - mx, b = ry[i] - my;
    sxy += a * b;
    sxx += a * a;
    syy += b * b;
  }
  // A series whose values all tie has no rank spread and would divide by zero; channel_factors
  // expects the NaN.
  if (sxx == 0 || syy == 0) return nan;
  return sxy / std::sqrt(sxx * syy);
}

// Turns a path of channel numbers into its set in ascending order, each number after a blank: "3 1
// 3" gives " 1 3".
std::string unique_and_sort_path(std::string s) {
  std::vector<unsigned long> v = split2(s, ' ');
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  std::string out;
  for (unsigned long c : v) {
    out.push_back(' ');
    append_uint(out, c);
  }
  return out;
}

// Each simulation moves the traffic, derives journey counts and rates, deals touches to journeys
// and credits every period by Shapley values; means and medians over the simulations form the
// result. `values` is written only with a non-empty vv, the curve and auc only when flg_roc is 1.
void hta_model_cpp(std::vector<unsigned long>* vc, std::vector<double>* vv,
                   arma::Mat<unsigned long>* traffic, double* cr, std::vector<double>* vcr,
                   std::vector<double>* vctr, double* mean_cj_length,
                   std::vector<double>* vadstock, unsigned long* nsim, unsigned long* seed,
                   int* type_worth, int* verbose, int* flg_roc, int* flg_type_roc,
                   double* perc_test, unsigned long* roc_npt, arma::mat* conversions,
                   arma::mat* values, std::vector<double>* curve_y, std::vector<double>* curve_x,
                   double* auc) {
  const Inputs in{*vc,      *vv,         *traffic,    *cr,          *vcr,
                  *vctr,    *mean_cj_length, *vadstock, *nsim,     *type_worth,
                  *verbose, *flg_roc,    *flg_type_roc, *perc_test, *roc_npt};
  validate(in);
  const arma::uword T = traffic->n_rows, C = traffic->n_cols;
  const unsigned long NS = in.nsim;
  const bool with_curve = in.flg_roc == 1;
  // Otherwise null journeys are only counted, and touches that would join them are discarded.
  const bool build_nulls = in.type_worth == 1 || with_curve;
  const bool estimate = in.cr == 0;

  const double lambda = 2.0 / in.mean_cj_length;
  // Reseeded once per call, not per simulation, so the simulations differ while the whole run
  // repeats for the same seed.
  seed_engine(gb::engine, *seed);

  // Running sums over the simulations; the mean is taken at the end.
  arma::mat sum(T, C, arma::fill::zeros);
  conversions->set_size(T, C);
  std::vector<double> rate(T, in.cr);
  std::vector<unsigned long> journeys(T, 0);
  std::vector<double> factor(C, 1.0);
  const std::size_t npts = with_curve ? in.roc_npt + 1 : 0;
  std::vector<double> ys, xs, areas, ratios;  // one row of npts per simulation

  // The conversions don't change between simulations, so their changes are computed once.
  const arma::vec dconv = hta::conversion_changes(in.vc);
  double conv_total = 0;
  for (unsigned long v : in.vc) conv_total += static_cast<double>(v);

  arma::Mat<unsigned long> sim;
  std::vector<unsigned long> total(T);
  JourneySet conv_set, null_set;
  std::vector<std::string> conv_texts, null_texts;  // the journeys handed in a period
  std::vector<double> row(C);
  ShapleyCall shapley;
  SplitTables split;
  std::vector<hta::KeyCounts> test_keys;
  InterruptTicker interrupt;

  for (unsigned long s = 0; s < NS; ++s) {
    std::fill(factor.begin(), factor.end(), 1.0);
    // A fresh copy, so that each simulation starts from the given traffic. Carry-over comes first,
    // and the lag then acts on the carried touches too.
    sim = *traffic;
    hta::carry_over(sim, in.vadstock, in.verbose, s, NS);
    hta::lag(sim, lambda, in.verbose, s, NS);

    double journey_total = 0;
    for (arma::uword t = 0; t < T; ++t) {
      unsigned long tot = 0;
      double w = 0;
      for (arma::uword c = 0; c < C; ++c) {
        tot = add_count(tot, sim(t, c), "total traffic", c, t);
        w += static_cast<double>(sim(t, c)) * in.vctr[c];
      }
      total[t] = tot;
      // Half the channel-weighted traffic, also when the rate is given, so
      // that null journeys exist whatever the rate's origin.
      journeys[t] = static_cast<unsigned long>(std::floor(w * 0.5));
      journey_total += static_cast<double>(journeys[t]);
    }

    if (estimate) {
      // Without any journeys this is infinite, which the cap below brings to 0.5, or NaN when
      // conversions are 0 as well; then every period is skipped further down.
      double r = conv_total / journey_total;
      printA("Estimated global conversion rate = " + f_print_perc(r) + "%");
      if (r > 0.5) {
        printA("Conversion rate has been reduced to = " + f_print_perc(0.5) + "%");
        r = 0.5;
      }
      std::fill(rate.begin(), rate.end(), r);

      hta::channel_factors(dconv, sim, factor);
    }

    if (with_curve) split.clear();
    for (arma::uword t = 0; t < T; ++t) {
      if (in.verbose == 1)
        printA(progress("Generate Paths", s, NS) + "; Time: " + num(t + 1) + "/" + num(T));
      const unsigned long nconv = in.vc[t];
      // Such a period takes no draws and adds nothing to the sum, so its conversions stay 0.
      if (total[t] == 0 || nconv == 0) continue;
      const unsigned long nnull = hta::binomial(journeys[t], 1.0 - rate[t]);
      const unsigned long nbuilt = build_nulls ? nnull : 0;
      unsigned long m;
      // The possible number of journeys, saturated instead of wrapped.
      if (__builtin_add_overflow(nconv, nnull, &m)) m = kNone;
      // At most one slot per placed touch: a dense index is used only when
      // the journey count is of the order of the period's traffic.
      unsigned long bound;
      // Twice the traffic plus 1024, saturated: 500 touches allow a dense table of up to 2024
      // journeys.
      if (__builtin_mul_overflow(total[t], 2UL, &bound)) bound = kNone;
      bound = bound > kNone - 1024 ? kNone : bound + 1024;
      conv_set.start(nconv, bound);
      null_set.start(nbuilt, bound);

      // Channels must be dealt in ascending order: JourneySet compares only with the last channel
      // placed, and the split keys rely on sorted texts.
      for (arma::uword c = 0; c < C; ++c) {
        const double keep = in.vctr[c];
        // Used as a threshold for a draw, so a product above 1 is harmless and sends every kept
        // touch to a converting journey.
        const double to_conv = estimate ? rate[t] * factor[c] : in.vcr[c];
        unsigned long placed = 0;
        for (unsigned long n = sim(t, c); n > 0; --n) {
          interrupt(kTouchWork);
          if (unit_draw(gb::engine) > keep) continue;
          if (unit_draw(gb::engine) <= to_conv) {
            const unsigned long j = hta::draw_index(unit_draw(gb::engine), nconv);
            // A touch whose channel the journey already holds vanishes, so a channel counts once
            // per journey.
            if (conv_set.place(j, c)) ++placed;
          } else if (nbuilt > 0) {
            const unsigned long j = hta::draw_index(unit_draw(gb::engine), nbuilt);
            if (null_set.place(j, c)) ++placed;
          }
          // A channel fits once into each journey; when it is in all of them, its remaining
          // touches can't change anything.
          if (placed >= m) break;
        }
      }

      conv_set.hand_over(conv_texts, interrupt);
      // No touch reached a converting journey, so there is nothing to credit, and the period stays
      // out of the curve as well.
      if (conv_texts.empty()) continue;
      null_set.hand_over(null_texts, interrupt);

      // The Shapley core gets the converting journeys only: null journeys
      // carry no conversion and change no credit.
      shapley.run(conv_texts, C, row);
      double row_sum = 0;
      for (double v : row) row_sum += v;
      if (row_sum > 0) {
        // Only journeys that received a touch earn credit, so the row is stretched to the real
        // count: with 80 of 100 conversions reached, each credit is multiplied by 1.25.
        const double scale = static_cast<double>(nconv) / row_sum;
        for (arma::uword c = 0; c < C; ++c) sum(t, c) += row[c] * scale;
      }

      if (with_curve) {
        // One draw per journey sends it to the test part with probability perc_test. Converting
        // journeys draw first, which fixes the stream of draws.
        for (const std::string& j : conv_texts) {
          interrupt(j.size() + 64);
          split.add(j, true, !(unit_draw(gb::engine) > in.perc_test));
        }
        for (const std::string& j : null_texts) {
          interrupt(j.size() + 64);
          split.add(j, false, !(unit_draw(gb::engine) > in.perc_test));
        }
        split.handed_conv += conv_texts.size();
        split.handed_null += null_texts.size();
      }
    }

    if (with_curve) {
      printA("Generate ROC");
      const double ratio =
          static_cast<double>(split.handed_conv) / static_cast<double>(split.handed_null);
      test_keys.clear();
      for (std::size_t k : split.test_keys) test_keys.push_back(split.counts[k]);
      const std::size_t off = ys.size();
      // Both vectors are resized before addresses into them are taken, as growing may move the
      // data.
      ys.resize(off + npts);
      xs.resize(off + npts);
      areas.push_back(hta::curve(test_keys, ratio, in.roc_npt, in.flg_type_roc, &ys[off],
                                 &xs[off]));
      ratios.push_back(ratio);
    }
  }

  if (with_curve)
    printA("ROC Global conversion rate = " + f_print_perc(hta::median(ratios)) + "%");

  *conversions = sum / static_cast<double>(NS);
  // Shares the period's value out in proportion to the conversions: 30 of 120 conversions and a
  // value of 600 give 150. Periods without conversions keep the 0.
  if (!in.vv.empty()) {
    values->zeros(T, C);
    for (arma::uword t = 0; t < T; ++t)
      if (in.vc[t] > 0)
        for (arma::uword c = 0; c < C; ++c)
          (*values)(t, c) = (*conversions)(t, c) / static_cast<double>(in.vc[t]) * in.vv[t];
  }

  if (with_curve) {
    curve_y->assign(npts, 0.0);
    curve_x->assign(npts, 0.0);
    std::vector<double> column(NS);
    // Each curve point is the median of that point over all simulations, with y and x taken
    // separately; point f of simulation s is at s * npts + f.
    for (std::size_t f = 0; f < npts; ++f) {
      for (unsigned long s = 0; s < NS; ++s) column[s] = ys[s * npts + f];
      (*curve_y)[f] = hta::median(column);
      for (unsigned long s = 0; s < NS; ++s) column[s] = xs[s * npts + f];
      (*curve_x)[f] = hta::median(column);
    }
    *auc = hta::median(areas);
  }
}

// Checks and converts the traffic, runs the model and packs the result. The outer list has three
// entries in every case: conversions, values, then curve_y, curve_x and auc.
hta_result hta_model_py(std::vector<unsigned long>& vc, std::vector<double>& vv,
                        std::vector<std::vector<double>>& MT, double cr, std::vector<double>& vcr,
                        std::vector<double>& vctr, double mean_cj_length,
                        std::vector<double>& vadstock, unsigned long nsim, unsigned long seed,
                        int flg_roc, int flg_type_roc, double perc_test, unsigned long roc_npt,
                        int type_worth, int verbose) {
  use_c_numeric_locale();
  // The random engine is shared by the process, so the lock stays held until the function returns.
  const EngineLock engine_lock("hta_model");
  const std::size_t T = MT.size();
  const std::size_t C = T ? MT[0].size() : 0;
  arma::Mat<unsigned long> traffic(T, C, arma::fill::zeros);
  for (std::size_t t = 0; t < T; ++t) {
    if (MT[t].size() != C)
      refuse("traffic of period " + num(t + 1) + " has " + num(MT[t].size()) +
             " channel values, the first period has " + num(C));
    for (std::size_t c = 0; c < C; ++c) {
      const double x = MT[t][c];
      // Refuses NaN, negative and too large numbers, for which the cast to unsigned long would be
      // undefined.
      if (!(x >= 0 && x < kTwo64))
        refuse("traffic of channel " + num(c + 1) + " in period " + num(t + 1) +
               " must be a count from 0 to below 2^64, got " + num(x));
      // Fractions are cut off: 3.7 touches count as 3.
      traffic(t, c) = static_cast<unsigned long>(x);
    }
  }
  arma::mat conversions, values;
  std::vector<double> curve_y, curve_x;
  double auc = 0;
  hta_model_cpp(&vc, &vv, &traffic, &cr, &vcr, &vctr, &mean_cj_length, &vadstock, &nsim, &seed,
                &type_worth, &verbose, &flg_roc, &flg_type_roc, &perc_test, &roc_npt,
                &conversions, &values, &curve_y, &curve_x, &auc);

  auto rows = [](const arma::mat& m, arma::uword nr, arma::uword nc) {
    std::vector<std::vector<double>> out(nr, std::vector<double>(nc, 0.0));
    for (arma::uword i = 0; i < nr; ++i)
      for (arma::uword j = 0; j < nc; ++j) out[i][j] = m(i, j);
    return out;
  };
  hta_result res;
  res.push_back(rows(conversions, conversions.n_rows, conversions.n_cols));
  if (vv.empty())
    res.emplace_back();
  else
    res.push_back(rows(values, conversions.n_rows, conversions.n_cols));
  // Without a curve both vectors are empty and auc is 0.
  res.push_back({std::move(curve_y), std::move(curve_x), {auc}});
  return res;
}
