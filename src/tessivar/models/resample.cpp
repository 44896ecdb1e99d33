// Traffic apportionment and the journey resamplers of the model comparison.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "../functions.h"
#include "compare.h"

// Turns fractional credits into whole numbers by largest remainder, and redraws journeys at random
// from a weighted population. path_generator and path_generator_events share one loop: Selector
// turns a random number into a row, Tally books it, and the budget is charged before the next
// draw. The loop ends at a target number of journeys or, given a touch budget, once no row is left
// that fits. The event version also spreads the journeys over a calendar of days, from the table
// prepare_event_rows builds. The draws come from gb::engine, so their number and order shape the
// result.
void int_attr_trf(std::vector<double>* v) {
  std::vector<double>& x = *v;
  if (x.empty()) return;
  double total = 0;
  for (double e : x) total += e;
  // A total that is whole up to the noise of the sum is met exactly, not
  // rounded up to the next unit.
  const double whole = std::round(total);
  // Without this, a sum of 3.0000000000000004 would lie above 3 and the loop below would hand out
  // one unit too many.
  if (std::fabs(total - whole) <= 1e-9 * std::max(1.0, std::fabs(total))) total = whole;
  std::vector<double> rest(x.size());
  double sum = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double f = std::floor(x[i]);
    // A negative value is floored as well, but a remainder of 0 keeps it from competing for a
    // unit.
    rest[i] = x[i] < 0 ? 0.0 : x[i] - f;
    x[i] = f;
    sum += f;
  }
  // Each step adds one unit; the floors lie less than one unit per element
  // below the total, so x.size() + 1 steps always suffice (the bound also
  // ends the loop where adding 1 no longer changes a huge sum). Each step
  // passes over every channel, so many channels answer Ctrl-C here.
  InterruptTicker tick;
  // {1.5, 2.3, 0.2} totals 4 and its floors 3, so the missing unit goes to the largest remainder:
  // {2, 2, 0}. A total that is not whole is rounded up: {1.6, 2.8} totals 4.4 and becomes {2, 3}.
  for (std::size_t step = 0; sum < total && step <= x.size(); ++step) {
    tick(2 * x.size());
    // Stays at the first element when no remainder is left. Among equal remainders the earlier
    // element wins, as the comparison is strict.
    std::size_t best = 0;
    double top = 0;
    for (std::size_t i = 0; i < rest.size(); ++i)
      if (rest[i] > 0 && rest[i] > top) {
        top = rest[i];
        best = i;
      }
    x[best] += 1;
    rest[best] = 0;
    sum = 0;
    for (double e : x) sum += e;
  }
}

namespace {

std::string row_text(std::size_t i) { return "row " + std::to_string(i) + " of the population"; }

// Draw selection shared by both resamplers. Sample mode: the first row whose
// cumulative weight exceeds the draw (a sorted search). Budget mode: from
// there, the first row still in the draw that fits the budget; rows that do
// not fit are removed and skipped through a bit set of the rows still in,
// the same rows a scan from the first row would reach.
class Selector {
 public:
  // Refuses input that would break the search or keep the draw loop from ending, then sets up the
  // bit sets that budget mode needs.
  Selector(const std::vector<std::string>& paths, const std::vector<bool>& converted,
           const std::vector<double>& cum, std::size_t ncounts, unsigned long nchannels,
           const std::vector<double>& budget, unsigned long target)
      : paths_(paths), cum_(cum), n_(paths.size()), C_(nchannels), budget_(budget),
        budget_mode_(!budget.empty()) {
    // A count length of 0 means that the caller passes no counts, as path_generator_events does.
    if (converted.size() != n_ || cum.size() != n_ || (ncounts != 0 && ncounts != n_))
      throw std::invalid_argument(
          "the population's paths, converted flags, counts and cumulative weights differ in "
          "length");
    double prev = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      // Written as a negation so that NaN is refused too. The sorted search in select depends on
      // weights that never fall.
      if (!(cum[i] >= prev) || !std::isfinite(cum[i]))
        throw std::invalid_argument("the cumulative weight of " + row_text(i) +
                                    " is not finite or falls below the one before");
      prev = cum[i];
    }
    if (n_ > 0 && !(cum[n_ - 1] >= 0.5 && cum[n_ - 1] <= 1.0 + 1e-9))
      throw std::invalid_argument("the cumulative weights must end at 1");
    if (!budget_mode_) {
      // With no rows each draw would select none, and the target would never be reached.
      if (n_ == 0 && target > 0)
        throw std::invalid_argument("no journey to draw from: the population is empty");
      // Sample mode leaves the bit sets and the touch counters empty; select and charge return
      // before they would use them.
      return;
    }
    if (budget.size() != C_)
      throw std::invalid_argument("the touch budget has " + std::to_string(budget.size()) +
                                  " elements for " + std::to_string(C_) + " channels");
    // An infinite budget stays infinite however often it is charged, so its channel would never
    // run out and the redraw might not end.
    for (std::size_t c = 0; c < C_; ++c)
      if (!std::isfinite(budget[c]))
        throw std::invalid_argument("the touch budget of channel id " + std::to_string(c + 1) +
                                    " is not finite");
    for (std::size_t i = 0; i < n_; ++i)
      if (paths[i].empty())
        throw std::invalid_argument(row_text(i) +
                                    " has no channel, so a touch budget never excludes it");
    touch_.assign(C_, 0.0);
    alive_.assign((n_ + 63) / 64, ~0ULL);
    // Clears the bits past the last row, so that next_alive cannot return a row that does not
    // exist. 70 rows take two words, and the second keeps its low 6 bits, the value 63.
    if (n_ % 64) alive_.back() = (1ULL << (n_ % 64)) - 1;
    last_alive_ = n_ - 1;
    words_.assign((alive_.size() + 63) / 64, 0);
    for (std::size_t w = 0; w < alive_.size(); ++w)
      if (alive_[w]) words_[w / 64] |= 1ULL << (w % 64);
    // Rows of weight 0 before the first positive weight are never drawn and
    // never removed by a draw; they leave the draw at once.
    while (removed_ < n_ && !(cum[removed_] > 0)) remove(removed_);
  }

  // Budget mode ignores the target and runs until the last row has been removed.
  bool done(unsigned long accepted, unsigned long target) const {
    return budget_mode_ ? removed_ == n_ : accepted >= target;
  }

  // The selected row, or npos when the draw selects none. A redraw can take
  // millions of draws: every draw and every row it removes counts towards
  // the next look for Ctrl-C.
  std::size_t select(double u) {
    tick_(kDrawWork);
    // A draw at or above the weight of the last row still in would land past it. removed_ is
    // tested first, because last_alive_ has no meaning once no row is left.
    if (budget_mode_ && (removed_ == n_ || !(u < cum_[last_alive_]))) return npos;
    // Finds the first weight strictly above u: with 0.2, 0.5 and 1.0, a draw of 0.3 gives row 1
    // and 0.5 gives row 2. A row of weight 0 repeats the value before it, so the search itself
    // does not stop there.
    std::size_t i = std::upper_bound(cum_.begin(), cum_.end(), u) - cum_.begin();
    if (!budget_mode_) return i < n_ ? i : npos;
    // The share of a removed row passes to the next row still in.
    for (i = next_alive(i); i < n_; i = next_alive(i + 1)) {
      tick_(4 * (paths_[i].size() + 16));
      if (fits(i)) return i;
      // Removal is final because the budget only goes down: a row that does not fit now cannot fit
      // later.
      remove(i);
    }
    return npos;
  }

  // Charges the budget with the touches of the row that select() accepted.
  void charge() {
    if (!budget_mode_) return;
    // ids_ still holds the row parsed last, which is the accepted one, so the charge must come
    // before the next select. A channel that occurs twice is charged twice.
    for (unsigned long id : ids_) budget_[id - 1] -= 1;
  }

  static constexpr std::size_t npos = ~std::size_t(0);

 private:
  // A draw's search over the cumulative weights, and its tally, as work.
  static constexpr unsigned long kDrawWork = 256;

  // Rows still in the draw: one bit per row, and one bit per word of rows
  // that still holds one, so the next row in is found in a few word scans.
  std::size_t next_alive(std::size_t i) const {
    if (i >= n_) return n_;
    std::size_t w = i / 64;
    // Masks out the rows before i. For i = 70 this is word 1 without its low 6 bits.
    const std::uint64_t here = alive_[w] & (~0ULL << (i % 64));
    if (here) return w * 64 + static_cast<std::size_t>(__builtin_ctzll(here));
    ++w;
    std::size_t g = w / 64;
    if (g >= words_.size()) return n_;
    // The search goes on one level up, where one bit stands for 64 rows; words before w are masked
    // out.
    std::uint64_t top = words_[g] & (w % 64 ? ~0ULL << (w % 64) : ~0ULL);
    while (!top) {
      if (++g >= words_.size()) return n_;
      top = words_[g];
    }
    w = g * 64 + static_cast<std::size_t>(__builtin_ctzll(top));
    // The bit in words_ promises that alive_[w] is not 0, for which counting trailing zeros would
    // be undefined.
    return w * 64 + static_cast<std::size_t>(__builtin_ctzll(alive_[w]));
  }
  // The row must still be in the draw: removing it twice would count it twice in removed_ and end
  // a redraw too early.
  void remove(std::size_t i) {
    const std::size_t w = i / 64;
    alive_[w] &= ~(1ULL << (i % 64));
    if (!alive_[w]) words_[w / 64] &= ~(1ULL << (w % 64));
    ++removed_;
    // Late in a redraw most draws land beyond the last row still in: they
    // are answered without a search. The last row only moves down, so the
    // backward scans of one call add up to one pass over the words.
    if (i == last_alive_ && removed_ < n_) {
      // Words above w are empty already, and removed_ < n_ means that a row is left at or below w,
      // so the scan stops before it runs off the front.
      std::size_t v = w;
      while (!alive_[v]) --v;
      // Position of the highest set bit: a word of binary 101 has 61 leading zeros, which gives
      // bit 2.
      last_alive_ = v * 64 + 63 - static_cast<std::size_t>(__builtin_clzll(alive_[v]));
    }
  }

  // Called from fits() alone, so path texts are checked only in budget mode, and only when their
  // row comes up.
  void parse(std::size_t row) {
    ids_.clear();
    const std::string& p = paths_[row];
    unsigned long id = 0;
    bool digit = false;
    // Goes one step past the end and reads a blank there, so the last id is closed by the same
    // branch as the others.
    for (std::size_t k = 0; k <= p.size(); ++k) {
      const char ch = k < p.size() ? p[k] : ' ';
      if (ch >= '0' && ch <= '9') {
        const unsigned long d = static_cast<unsigned long>(ch - '0');
        // Sticks at the largest value instead of wrapping round, so an overlong number cannot turn
        // into a small, valid id.
        if (id > (~0UL - d) / 10) id = ~0UL;
        else id = id * 10 + d;
        digit = true;
      } else if (ch == ' ' && digit) {
        if (id == 0 || id > C_)
          throw std::invalid_argument("channel id " + std::to_string(id) + " of " +
                                      row_text(row) + " lies outside 1.." +
                                      std::to_string(C_));
        ids_.push_back(id);
        id = 0;
        // With the flag down, a second blank in a row falls through to the error below, as a
        // leading or trailing blank does.
        digit = false;
      } else {
        throw std::invalid_argument("the path of " + row_text(row) +
                                    " is not made of channel ids joined by single blanks");
      }
    }
  }

  bool fits(std::size_t row) {
    parse(row);
    // The whole path is counted before comparing, since a channel may occur more than once: the
    // path "2 2" needs two touches of channel 2 and does not fit a budget of 1.
    for (unsigned long id : ids_) touch_[id - 1] += 1;
    bool ok = true;
    for (unsigned long id : ids_)
      if (touch_[id - 1] > 0 && touch_[id - 1] > budget_[id - 1]) ok = false;
    // Resets just the entries in use, so the cost follows the path's length and not the number of
    // channels, and touch_ is zero again for the next row.
    for (unsigned long id : ids_) touch_[id - 1] = 0;
    return ok;
  }

  // Held by reference, like the weights: both vectors must outlive the selector and keep their
  // contents.
  const std::vector<std::string>& paths_;
  const std::vector<double>& cum_;
  const std::size_t n_;
  const unsigned long C_;
  // A copy, because charge() counts it down; the caller's budget keeps its values.
  std::vector<double> budget_;
  const bool budget_mode_;
  std::vector<double> touch_;
  // Bit w of words_ is set exactly while alive_[w] is not 0; remove() keeps the two in step.
  std::vector<std::uint64_t> alive_, words_;
  std::vector<unsigned long> ids_;
  std::size_t removed_ = 0;
  std::size_t last_alive_ = 0;
  InterruptTicker tick_;
};

// Output rows by path text, in order of first draw.
class Tally {
 public:
  // pos_ starts empty, so the outputs must too: a path already in drawn would otherwise get a
  // second entry.
  Tally(std::vector<unsigned long>* first, std::vector<std::string>* drawn,
        std::vector<unsigned long>* conv, std::vector<unsigned long>* null)
      : first_(first), drawn_(drawn), conv_(conv), null_(null) {
    if (!first->empty() || !drawn->empty() || !conv->empty() || !null->empty())
      throw std::invalid_argument("the resampler's outputs must be passed empty");
  }
  void add(std::size_t row, const std::string& path, bool converted) {
    auto it = pos_.find(std::string_view(path));
    if (it == pos_.end()) {
      // The key must view the population's string and not the copy in drawn_, whose strings may
      // move when that vector grows. The index is taken before the push, so it is the new entry's
      // position in the four outputs.
      pos_.emplace(std::string_view(path), drawn_->size());
      first_->push_back(row);
      drawn_->push_back(path);
      conv_->push_back(converted ? 1 : 0);
      null_->push_back(converted ? 0 : 1);
    } else if (converted) {
      ++(*conv_)[it->second];
    } else {
      ++(*null_)[it->second];
    }
  }

 private:
  std::vector<unsigned long>* first_;
  std::vector<std::string>* drawn_;
  std::vector<unsigned long>* conv_;
  std::vector<unsigned long>* null_;
  // Keys view the population's texts, which outlive the call.
  std::unordered_map<std::string_view, std::size_t> pos_;
};

}  // namespace

// Sample mode ends with exactly *target journeys in the tallies; in budget mode the number follows
// from the budget and the draws.
void path_generator(std::vector<std::string>* paths, std::vector<bool>* converted,
                    const std::vector<unsigned long>& counts, const std::vector<double>& cum,
                    unsigned long* nchannels, const std::vector<double>& budget,
                    unsigned long* target, std::vector<unsigned long>* first_index,
                    std::vector<std::string>* drawn, std::vector<unsigned long>* drawn_conv,
                    std::vector<unsigned long>* drawn_null) {
  Selector sel(*paths, *converted, cum, counts.size(), *nchannels, budget, *target);
  Tally tally(first_index, drawn, drawn_conv, drawn_null);
  unsigned long accepted = 0;
  while (!sel.done(accepted, *target)) {
    const std::size_t i = sel.select(unit_draw(gb::engine));
    // A draw that selects no row uses up a random number but does not count as a journey.
    if (i == Selector::npos) continue;
    tally.add(i, (*paths)[i], (*converted)[i]);
    sel.charge();
    ++accepted;
  }
}

// ---- event-level resampler ----------------------------------------------------

std::string day_key(const std::string& s) { return s.substr(0, 10); }

namespace {

// Seconds of "YYYY-MM-DD hh:mm:ss" without a stream; anything else goes
// through the general parser.
bool fast_seconds(const std::string& s, unsigned long& out) {
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
      s[16] != ':')
    return false;
  static const int digits[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  for (int k : digits)
    if (s[k] < '0' || s[k] > '9') return false;
  auto num = [&](int a, int n) {
    long v = 0;
    for (int k = a; k < a + n; ++k) v = v * 10 + (s[k] - '0');
    return v;
  };
  const long y = num(0, 4), m = num(5, 2), d = num(8, 2), hh = num(11, 2), mm = num(14, 2),
             ss = num(17, 2);
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Second 60 is turned down here as well, so a leap second is left to the general parser.
  if (m < 1 || m > 12 || hh > 23 || mm > 59 || ss > 59 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > mdays[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
  // Days from 1970-01-01 of a proleptic Gregorian date.
  const long yy = y - (m <= 2);
  // Integer division cuts towards zero. Subtracting 399 makes it round down for year -1, which the
  // first two months of year 0 give.
  const long era = (yy >= 0 ? yy : yy - 399) / 400;
  const long yoe = yy - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 2000-03-01 has era 5 and doe 0, which gives 730485 - 719468 = 11017 days.
  const long days = era * 146097 + doe - 719468;
  // A date before 1970 wraps round in the unsigned type, but the difference of two such times
  // still comes out right.
  out = static_cast<unsigned long>(days * 86400 + hh * 3600 + mm * 60 + ss);
  return true;
}

}  // namespace

// Parses times and looks up channels and rates once per event row, so that the redraw reads plain
// arrays by row number. The checks on the journeys' rows let it index those arrays directly.
void prepare_event_rows(const std::vector<std::string>& timestamps,
                        const std::vector<std::string>& channels,
                        const std::map<std::string, std::vector<double>>& ctr,
                        const std::map<std::string, unsigned long>& channel_map,
                        const std::string& conv_marker, const std::vector<unsigned long>& first_row,
                        const std::vector<unsigned long>& last_row, EventRows* ev) {
  const std::size_t n = timestamps.size();
  if (channels.size() != n)
    throw std::invalid_argument("the event timestamps and channels differ in length");
  if (first_row.size() != last_row.size())
    throw std::invalid_argument("the first and last rows of the journeys differ in length");
  for (std::size_t j = 0; j < first_row.size(); ++j)
    if (first_row[j] > last_row[j] || last_row[j] >= n)
      throw std::invalid_argument("the rows of journey " + std::to_string(j) +
                                  " lie outside the event table");
  // Stored as a pointer for later error messages, so the timestamps must outlive ev.
  ev->timestamps = &timestamps;
  ev->first_row = first_row;
  ev->last_row = last_row;
  ev->seconds.resize(n);
  ev->channel.resize(n);
  ev->rate.assign(n, 0.0);
  ev->has_rate.assign(n, 0);
  std::unordered_set<std::string_view> dates;
  std::unordered_map<std::string_view, const std::vector<double>*> day_rates;
  // Keyed by views of the dates in ctr, so a row's day is looked up without building a string for
  // it.
  for (const auto& e : ctr) day_rates.emplace(std::string_view(e.first), &e.second);
  InterruptTicker tick;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& ts = timestamps[i];
    tick(ts.size() + channels[i].size() + 64);
    const std::string_view key = std::string_view(ts).substr(0, 10);
    dates.insert(key);
    unsigned long t;
    if (!fast_seconds(ts, t)) t = date_conv_time_int(ts, "%Y-%m-%d %T");
    ev->seconds[i] = t;
    if (channels[i] == conv_marker) {
      // Settled before the channel look-up, because the marker need not be in channel_map. Such a
      // row keeps has_rate at 0.
      ev->channel[i] = EventRows::kConversionRow;
      continue;
    }
    auto c = channel_map.find(channels[i]);
    if (c == channel_map.end())
      throw std::invalid_argument("the channel \"" + channels[i] + "\" of event row " +
                                  std::to_string(i) + " is not among the channels");
    // Used unchanged as a column number counted from 0, unlike the ids in path texts, which start
    // at 1.
    ev->channel[i] = c->second;
    // A missing rate is no error yet; the redraw raises it only if a touch of this row falls
    // inside the horizon.
    auto d = day_rates.find(key);
    if (d != day_rates.end() && c->second < d->second->size()) {
      ev->rate[i] = (*d->second)[c->second];
      ev->has_rate[i] = 1;
    }
  }
  // Distinct days of the event table, those with only conversions included; the redraw derives its
  // calendar length from it.
  ev->ndates = dates.size();
}

void path_generator_events(const std::vector<std::string>& paths,
                           const std::vector<bool>& converted, const std::vector<double>& cum,
                           unsigned long nchannels, const std::vector<double>& budget,
                           unsigned long target, std::vector<unsigned long>* first_index,
                           const std::vector<std::vector<unsigned long>>& groups,
                           const std::vector<unsigned long>& group_of, const EventRows& ev,
                           double horizon, std::vector<std::string>* drawn,
                           std::vector<unsigned long>* drawn_conv,
                           std::vector<unsigned long>* drawn_null,
                           std::vector<std::vector<double>>* daily_touch,
                           std::vector<double>* daily_conv,
                           std::vector<std::vector<double>>* daily_ctr) {
  Selector sel(paths, converted, cum, 0, nchannels, budget, target);
  if (group_of.size() != paths.size())
    throw std::invalid_argument("the population's paths and path groups differ in length");
  InterruptTicker tick;
  // Settles before the first draw that each row leads to journeys that exist, so the draw loop can
  // index groups and journeys without tests of its own.
  for (std::size_t i = 0; i < group_of.size(); ++i) {
    if (group_of[i] >= groups.size())
      throw std::invalid_argument("the path group of " + row_text(i) + " does not exist");
    if (groups[group_of[i]].empty())
      throw std::invalid_argument("the path group of " + row_text(i) + " has no journey");
    tick(groups[group_of[i]].size() + 16);
    for (unsigned long j : groups[group_of[i]])
      if (j >= ev.first_row.size())
        throw std::invalid_argument("journey " + std::to_string(j) + " of the path group of " +
                                    row_text(i) + " does not exist");
  }
  // The negated form also refuses NaN.
  if (!(horizon >= 0 && horizon <= 1))
    throw std::invalid_argument("the horizon factor must lie in [0, 1]");
  if (!daily_touch->empty() || !daily_conv->empty() || !daily_ctr->empty())
    throw std::invalid_argument("the daily outputs must be passed empty");
  Tally tally(first_index, drawn, drawn_conv, drawn_null);

  // 30 days and a factor of 0.5 give 15 days. With H = 0 the daily outputs stay empty and the day
  // test below drops each event, while the journeys are still tallied.
  const unsigned long H =
      static_cast<unsigned long>(std::floor(static_cast<double>(ev.ndates) * horizon));
  daily_touch->assign(H, std::vector<double>(nchannels, 0.0));
  daily_conv->assign(H, 0.0);
  daily_ctr->assign(H, std::vector<double>(nchannels, 0.0));
  const double span = static_cast<double>(H) * 86400.0;

  unsigned long accepted = 0;
  while (!sel.done(accepted, target)) {
    const std::size_t i = sel.select(unit_draw(gb::engine));
    if (i == Selector::npos) continue;
    tally.add(i, paths[i], converted[i]);
    const std::vector<unsigned long>& group = groups[group_of[i]];
    // An accepted journey takes three random numbers in a fixed order: its row, the member of its
    // path group and its time offset. Another order would give other results from the same engine
    // state.
    const double u2 = unit_draw(gb::engine);
    std::size_t pick = static_cast<std::size_t>(std::floor(static_cast<double>(group.size()) * u2));
    // Keeps the index inside the group should the product come out as the group's size.
    if (pick >= group.size()) pick = group.size() - 1;
    const unsigned long journey = group[pick];
    const double u3 = unit_draw(gb::engine);
    const unsigned long offset = static_cast<unsigned long>(std::floor(u3 * span));
    const unsigned long first = ev.first_row[journey], last = ev.last_row[journey];
    const unsigned long t0 = ev.seconds[first];
    tick(last - first + 16);
    for (unsigned long r = first; r <= last; ++r) {
      // Shifts the journey so that its first event falls offset seconds into the calendar. With an
      // offset of 40000, an event 50000 seconds after the first lands at 90000, which is day 1.
      const unsigned long day = (ev.seconds[r] + offset - t0) / 86400;
      // A journey that starts late can run past the end. Those events drop out of the daily
      // figures, but the journey stays in the tally and is charged in full.
      if (day >= H) continue;
      const unsigned long c = ev.channel[r];
      if (c == EventRows::kConversionRow) {
        (*daily_conv)[day] += 1;
        continue;
      }
      if (!ev.has_rate[r])
        throw std::invalid_argument(
            "df_ctr has no click-through rate of the day " + day_key((*ev.timestamps)[r]) +
            " for the touch at " + (*ev.timestamps)[r]);
      (*daily_touch)[day][c] += 1;
      (*daily_ctr)[day][c] += ev.rate[r];
    }
    sel.charge();
    ++accepted;
  }
  // Turns the sums of rates into the mean rate per touch. A day and channel without a touch divide
  // 0 by 0 and come out as NaN.
  for (unsigned long d = 0; d < H; ++d)
    for (unsigned long c = 0; c < nchannels; ++c)
      (*daily_ctr)[d][c] /= (*daily_touch)[d][c];
}

// Prepares the event table and redraws once in a single call. ev points at *timestamps, which
// lives through the call. The unnamed parameters are not read.
void path_generator_new(
    std::vector<std::string>* paths, std::vector<bool>* converted,
    const std::vector<unsigned long>& /*counts*/, const std::vector<double>& cum,
    unsigned long* nchannels, const std::vector<double>& budget, unsigned long* target,
    std::vector<unsigned long>* first_index, std::vector<std::vector<unsigned long>>* groups,
    std::vector<unsigned long>* group_of, std::vector<unsigned long>* /*unused11*/,
    std::vector<unsigned long>* first_row, std::vector<unsigned long>* last_row,
    std::vector<unsigned long>* /*unused14*/, std::vector<std::string>* timestamps,
    std::vector<std::string>* channels, std::map<std::string, std::vector<double>>* ctr,
    std::map<std::string, unsigned long>* channel_map, double* horizon,
    std::string* conv_marker, std::vector<std::string>* drawn,
    std::vector<unsigned long>* drawn_conv, std::vector<unsigned long>* drawn_null,
    std::vector<std::vector<double>>* daily_touch, std::vector<double>* daily_conv,
    std::vector<std::vector<double>>* daily_ctr) {
  EventRows ev;
  prepare_event_rows(*timestamps, *channels, *ctr, *channel_map, *conv_marker, *first_row,
                     *last_row, &ev);
  path_generator_events(*paths, *converted, cum, *nchannels, budget, *target, first_index,
                        *groups, *group_of, ev, *horizon, drawn, drawn_conv, drawn_null,
                        daily_touch, daily_conv, daily_ctr);
}

std::vector<double> random_split(unsigned long n) {
  if (n == 0) return {};
  std::vector<double> cuts;
  cuts.reserve(n + 1);
  cuts.push_back(0.0);
  for (unsigned long k = 0; k + 1 < n; ++k) cuts.push_back(unit_draw(gb::engine));
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(1.0);
  std::vector<double> parts(n);
  for (unsigned long k = 0; k < n; ++k) parts[k] = cuts[k + 1] - cuts[k];
  return parts;
}
