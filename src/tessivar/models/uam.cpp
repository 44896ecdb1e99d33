// UAM attribution: journey rebuilding, reward model, the core and its entry.
#include "uam.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "../functions.h"
#include "attribution.h"
#include "markov.h"

// Spreads each time window's conversions over the channels. uam_py fixes the numeric locale and
// hands its arguments to uam_cpp, which checks them, optionally rebuilds journeys with
// transpose_paths, and replaces the touches by adjusted ones in place. reward_model then fills
// `shares`, a map keyed by channel name; with journeys, markov_values reshapes the entries of the
// journey channels, and the final loops turn shares into a reward per touch and into window
// credits. The adjustment has to come first, because the scale S, the rewards and the attribution
// all read the adjusted touches. event_order stands apart: it gives the order by journey and time
// in which transpose_paths expects its events.
void transpose_paths(unsigned long* n, std::vector<std::string>* channels,
                     std::vector<unsigned long>* ids, std::string* conv_marker, std::string* sep,
                     std::vector<std::string>* channel_names, unsigned long* nchannels,
                     std::vector<std::string>* paths, std::vector<unsigned long>* conversions,
                     std::vector<unsigned long>* nulls,
                     std::map<std::string, unsigned long>* channel_map,
                     std::vector<std::vector<unsigned long>>* journey_numbers) {
  const unsigned long count = *n;
  if (channels->size() < count || ids->size() < count)
    throw std::invalid_argument("transpose_paths: " + std::to_string(count) +
                                " events but " + std::to_string(channels->size()) +
                                " channels and " + std::to_string(ids->size()) + " journey ids");
  *nchannels = 0;
  // Distinct journey texts to their position in `paths`; one call only.
  // Hashed: a tree would compare long journey texts that share beginnings.
  std::unordered_map<std::string, unsigned long> known;
  // Counts the places where the id rises, plus one, which is an upper bound on the distinct texts:
  // ids 1, 1, 2, 5 give 3. Reserving that many spares the hash table any rehash during the loop.
  unsigned long journeys = count > 0 ? 1 : 0;
  for (unsigned long i = 1; i < count; ++i) journeys += (*ids)[i] > (*ids)[i - 1];
  known.reserve(journeys);
  // The channels met so far (mirrors `channel_map`, which may hold entries of
  // an earlier call), looked up by hash rather than by the tree.
  std::unordered_map<std::string, unsigned long> seen;
  std::string text;
  // `converting` describes only the latest event of the current journey, so its value at the
  // journey's end decides between conversion and null.
  bool first_touch = true, converting = false;
  unsigned long running = 0;
  // A 64-bit number has at most 20 decimal digits, so to_chars cannot run out of room and its
  // error code needs no check.
  char digits[24];
  const std::string& marker = *conv_marker;
  InterruptTicker tick;
  for (unsigned long i = 0; i < count; ++i) {
    const std::string& ch = (*channels)[i];
    tick(ch.size() + 32);
    if (ch == marker) {
      // A conversion leaves no mark in the text. A later touch in the same journey takes the flag
      // back: channel 1, conversion, channel 2 gives the text "1 2" and counts as a null.
      converting = true;
    } else {
      auto st = seen.find(ch);
      if (st == seen.end()) {
        // The tree is consulted only the first time this call meets a channel. An entry already in
        // the map keeps its number and is neither named nor counted again.
        auto it = channel_map->find(ch);
        if (it == channel_map->end()) {
          it = channel_map->emplace(ch, *nchannels).first;
          channel_names->push_back(ch);
          ++*nchannels;
        }
        st = seen.emplace(ch, it->second).first;
      }
      if (!first_touch) text += *sep;
      const auto r = std::to_chars(digits, digits + sizeof(digits), st->second + 1);
      text.append(digits, r.ptr);
      first_touch = false;
      converting = false;
    }
    // The test for the last event comes first so that ids[i + 1] is not read past the end. An id
    // lower than the current one does not close the journey.
    if (i + 1 == count || (*ids)[i + 1] > (*ids)[i]) {
      tick(text.size() + 64);
      // Example: journeys (A, conversion), (A), (B, A) give "1" with 1 conversion, 1 null and
      // journeys 0 and 1, then "2 1" with 1 null and journey 2. A journey of conversion events
      // alone has the empty text and is merged like any other.
      auto kt = known.find(text);
      if (kt == known.end()) {
        // The position is taken before the push, and one element is appended to each of the four
        // output vectors, so it indexes them all when they start equally long.
        kt = known.emplace(text, paths->size()).first;
        paths->push_back(text);
        conversions->push_back(converting ? 1 : 0);
        nulls->push_back(converting ? 0 : 1);
        journey_numbers->emplace_back();
      } else if (converting) {
        ++(*conversions)[kt->second];
      } else {
        ++(*nulls)[kt->second];
      }
      (*journey_numbers)[kt->second].push_back(running++);
      text.clear();
      first_touch = true;
      converting = false;
    }
  }
}

void reward_model(std::vector<double>* conversions, std::vector<std::vector<double>>* touches,
                  int* verbose, unsigned long C, std::vector<std::string>* channel_names,
                  double scale, unsigned long T, std::map<std::string, double>* shares) {
  if (T == 0) throw std::invalid_argument("reward_model: there is no window");
  if (conversions->size() != T || touches->size() != T)
    throw std::invalid_argument("reward_model: " + std::to_string(T) + " windows but " +
                                std::to_string(conversions->size()) + " conversions and " +
                                std::to_string(touches->size()) + " rows of touches");
  if (channel_names->size() != C)
    throw std::invalid_argument("reward_model: " + std::to_string(C) + " channels but " +
                                std::to_string(channel_names->size()) + " channel names");
  // Row lengths are checked before any reward is computed, so the loops below can index without
  // tests and a rejected call leaves `shares` unchanged.
  for (unsigned long t = 0; t < T; ++t)
    if ((*touches)[t].size() != C)
      throw std::invalid_argument("reward_model: window " + std::to_string(t) + " has " +
                                  std::to_string((*touches)[t].size()) + " touches for " +
                                  std::to_string(C) + " channels");
  if (*verbose == 1) printA("- Calculate reward model on aggregated data");

  // Rewards per channel position first; the map is touched once per channel.
  std::vector<double> earned(C, 0.0);
  double total = 0;
  // Written as t + 1 < T, which gives no step at all for a single window.
  for (unsigned long t = 0; t + 1 < T; ++t) {
    const double dconv = (*conversions)[t + 1] - (*conversions)[t];
    // Both comparisons are false for no change and for NaN, so either kind of step earns nothing.
    if (!(dconv > 0) && !(dconv < 0)) continue;
    const double aconv = std::fabs(dconv);
    const std::vector<double>& now = (*touches)[t];
    const std::vector<double>& next = (*touches)[t + 1];
    for (unsigned long k = 0; k < C; ++k) {
      // The scale turns a change in touches into units of conversions, which makes the minimum
      // below a comparison of like quantities.
      const double dtouch = (next[k] - now[k]) * scale;
      if ((dconv > 0 && dtouch > 0) || (dconv < 0 && dtouch < 0)) {
        // With scale 0.1, touches going from 100 to 140 while conversions go from 10 to 16 earn
        // min(4, 6) = 4. A rise of 3 touches would scale to 0.3 and be lifted to 1. Falls in both
        // earn the same amounts as rises.
        const double reward = std::max(std::min(std::fabs(dtouch), aconv), 1.0);
        earned[k] += reward;
        total += reward;
      }
    }
  }
  std::vector<double*> slot(C);
  for (unsigned long k = 0; k < C; ++k) {
    // Elements of a std::map do not move when others are inserted, so the pointers collected here
    // stay valid for the division below.
    slot[k] = &(*shares)[(*channel_names)[k]];
    *slot[k] += earned[k];
  }
  for (unsigned long k = 0; k < C; ++k) *slot[k] /= total;
}

namespace {

std::string window_cell(unsigned long t, const std::string& channel) {
  return "window " + std::to_string(t) + ", channel " + channel;
}

// Every size the core relies on, and touches it can total up.
void check_inputs(int flg_path, const std::vector<unsigned long>& ids,
                  const std::vector<std::string>& channels,
                  const std::vector<std::string>& channels_aggr, const std::vector<int>& types,
                  unsigned long T, const std::vector<double>& conversions,
                  const std::vector<std::vector<double>>& touches,
                  const std::vector<std::vector<double>>& ctr) {
  const unsigned long C = channels_aggr.size();
  if (T == 0) throw std::invalid_argument("df_aggr has no window");
  if (types.size() != C)
    throw std::invalid_argument(std::to_string(C) + " channels but " +
                                std::to_string(types.size()) + " channel types");
  if (conversions.size() != T)
    throw std::invalid_argument(std::to_string(T) + " windows but " +
                                std::to_string(conversions.size()) + " conversions");
  if (touches.size() != T || ctr.size() != T)
    throw std::invalid_argument(std::to_string(T) + " windows but " +
                                std::to_string(touches.size()) + " rows of touches and " +
                                std::to_string(ctr.size()) + " rows of click-through rates");
  for (unsigned long t = 0; t < T; ++t)
    if (touches[t].size() != C || ctr[t].size() != C)
      throw std::invalid_argument("window " + std::to_string(t) + " has " +
                                  std::to_string(touches[t].size()) + " touches and " +
                                  std::to_string(ctr[t].size()) + " click-through rates for " +
                                  std::to_string(C) + " channels");
  // Journey ids and event channels are compared only when journeys are used; otherwise the core
  // does not read them.
  if (flg_path == 1 && ids.size() != channels.size())
    throw std::invalid_argument(std::to_string(ids.size()) + " journey ids but " +
                                std::to_string(channels.size()) + " event channels");
  for (unsigned long t = 0; t < T; ++t)
    for (unsigned long k = 0; k < C; ++k) {
      const double x = touches[t][k];
      // The negated comparison also rejects NaN. Click-through rates get no such test, because the
      // core turns a rate that is not above 0 into 0 adjusted touches.
      if (!(x >= 0) || std::isinf(x))
        throw std::invalid_argument("df_aggr: touches must be finite and not negative (" +
                                    window_cell(t, channels_aggr[k]) + ")");
    }
}

// Channel position of a journey channel id text ("1" is position 0), or
// `none` for a text that is no id of the n journey channels.
unsigned long id_position(const std::string& s, unsigned long n, unsigned long none) {
  unsigned long id = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), id);
  // The whole text has to be a number from 1 to n. With n = 5, "3" gives position 2, while "",
  // "0", "6", "3x" and a number too large for the type give `none`.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || id == 0 || id > n) return none;
  return id - 1;
}

// Markov values of the journey channels (0 for a channel the model did not
// reach): with `odds`, each channel's share of the conversions credited by
// the path attribution with the model's odds as weights; otherwise the
// model's conversion rate of the channel.
std::vector<double> markov_values(bool odds, std::vector<std::string>& paths,
                                  std::vector<unsigned long>& conv,
                                  std::vector<unsigned long>& nulls, unsigned long nj,
                                  unsigned long* order, unsigned long* nsim_start,
                                  unsigned long* max_step, unsigned long* ncore,
                                  unsigned long* nfold, unsigned long* seed, double* conv_par,
                                  double* rate_step_sim) {
  // Reached when every event is a conversion marker: there are paths then, but no channel.
  if (nj == 0)
    throw std::invalid_argument(
        "df_paths holds no touch of a channel, only conversion events: there is no journey to "
        "learn the Markov model from");
  if (odds) {
    unsigned long null_journeys = 0;
    for (unsigned long x : nulls) null_journeys += x;
    if (null_journeys == 0)
      throw std::invalid_argument(
          "df_paths: every journey ends with a conversion, so the odds of the Markov model "
          "(converting against non-converting walks) are undefined");
  }
  int flg_file = 0, type = odds ? 2 : 1, mverbose = 0, flg_out_tran_mtx = 0, write_nulls = 0,
      write_paths = 0, run_paths = 0;
  std::string file, var_path = "path", var_conv = "total_conversions", var_value,
                    var_null = "total_nulls", sep = " ", file_output;
  std::vector<std::string> names, row_paths, row_channels, tran_from, tran_to;
  std::vector<double> vv, params, path_ids, positions, conv_credits, value_credits,
      credit_totals, channel_conv, channel_value, tran_prob, raw_odds;
  double conv_walks = 0, null_walks = 0;
  markov_model_cpp(&flg_file, &file, &var_path, &var_conv, &var_value, &var_null, &paths, &conv,
                   &vv, &nulls, &sep, &sep, &type, order, nsim_start, max_step, ncore, nfold,
                   seed, conv_par, rate_step_sim, &mverbose, &flg_out_tran_mtx, &file_output,
                   &write_nulls, &write_paths, &names, &params, &run_paths, &path_ids,
                   &row_paths, &row_channels, &positions, &conv_credits, &value_credits,
                   &credit_totals, &channel_conv, &channel_value, &tran_from, &tran_to,
                   &tran_prob, &conv_walks, &null_walks, &raw_odds);

  const unsigned long none = std::numeric_limits<unsigned long>::max();
  std::vector<double> value(nj, 0.0);
  if (!odds) {
    unhide_index(&params);
    // Names come in the model's own order, so each is translated back to a journey channel
    // position before its value is stored. Names that are no channel id and values that are not
    // finite leave the 0 in place.
    for (std::size_t i = 0; i < names.size() && i < params.size(); ++i) {
      const unsigned long j = id_position(names[i], nj, none);
      if (j != none && std::isfinite(params[i])) value[j] = params[i];
    }
    return value;
  }

  if (!(null_walks > 0))
    throw std::invalid_argument(
        "df_paths: no simulated walk ended without a conversion, so the odds of the Markov "
        "model are undefined");
  // A channel seen only on converting walks carries a marker of -inf; it
  // takes the largest finite odds, as the model's own parameters do.
  double top = 0;
  // Lets the first finite value replace the starting 0 even when it is smaller. If there is no
  // finite value, `top` stays 0.
  bool any_finite = false;
  for (double x : raw_odds)
    if (std::isfinite(x) && (!any_finite || x > top)) {
      top = x;
      any_finite = true;
    }
  // Example: odds 0.5, -inf, 2 become 0.5, 2, 2.
  for (double& x : raw_odds)
    if (!std::isfinite(x)) x = top;

  // Ties each name to its index in `names`, so the attribution can find a channel's weight in
  // raw_odds.
  std::map<std::string, unsigned long> positions_of;
  for (std::size_t i = 0; i < names.size(); ++i) positions_of.emplace(names[i], i);
  // The overall odds: 30 converting against 60 non-converting walks give 0.5. The division is
  // defined because null_walks was checked above.
  double default_weight = conv_walks / null_walks;
  std::vector<double> no_values;
  std::string no_file, row_sep = " ";
  // These vectors were also handed to the model call, so they are emptied to keep its rows out of
  // the sums below. credit_totals is set to one zero per name instead.
  path_ids.clear();
  row_paths.clear();
  row_channels.clear();
  positions.clear();
  conv_credits.clear();
  value_credits.clear();
  credit_totals.assign(names.size(), 0.0);
  attribution_from_vec(&paths, &conv, &no_values, &positions_of, &sep, &write_nulls, &write_paths,
                       &no_file, &row_sep, &raw_odds, &default_weight, &path_ids, &row_paths,
                       &row_channels, &positions, &conv_credits, &value_credits,
                       &credit_totals);
  // A journey whose weights are all 0 has undefined shares; it credits
  // nothing rather than poisoning every channel's sum.
  double total = 0;
  for (std::size_t r = 0; r < row_channels.size(); ++r) {
    const double share = conv_credits[r];
    if (!std::isfinite(share)) continue;
    const unsigned long j = id_position(row_channels[r], nj, none);
    if (j == none) continue;
    // A channel can appear in many path rows; its credits add up here, and the same amounts go
    // into `total`, so the shares below sum to 1. Credits of 3 and 1 become 0.75 and 0.25.
    value[j] += share;
    total += share;
  }
  for (const std::string& name : names) {
    const unsigned long j = id_position(name, nj, none);
    if (j != none) value[j] /= total;
  }
  return value;
}

}  // namespace

void uam_cpp(int* flg_path, std::vector<unsigned long>* ids, std::vector<std::string>* channels,
             std::string* conv_marker, unsigned long* order, unsigned long* nsim_start,
             unsigned long* max_step, unsigned long* ncore, unsigned long* nfold,
             unsigned long* seed, double* conv_par, double* rate_step_sim, int* verbose,
             std::vector<std::string>* channels_aggr, std::vector<int>* types_aggr,
             std::vector<std::string>* time_from, std::vector<double>* conversions,
             std::vector<std::vector<double>>* touches, std::vector<std::vector<double>>* ctr,
             std::vector<double>* reward_per_touch,
             std::vector<std::vector<double>>* attribution) {
  const unsigned long T = time_from->size();
  const unsigned long C = channels_aggr->size();
  // Runs before the touches are overwritten, so a call rejected here leaves the caller's matrix as
  // it was.
  check_inputs(*flg_path, *ids, *channels, *channels_aggr, *types_aggr, T, *conversions,
               *touches, *ctr);

  if (*verbose == 1) {
    printA("**UAM estimation**");
    printA("- Data Preparation");
  }

  std::vector<std::string> jnames, paths;
  std::vector<unsigned long> jconv, jnulls;
  unsigned long nj = 0;
  if (*flg_path == 1) {
    unsigned long n = ids->size();
    std::string sep = " ";
    std::map<std::string, unsigned long> cmap;
    std::vector<std::vector<unsigned long>> numbers;
    transpose_paths(&n, channels, ids, conv_marker, &sep, &jnames, &nj, &paths, &jconv, &jnulls,
                    &cmap, &numbers);
  }

  double total_conv = 0;
  for (double c : *conversions) total_conv += c;
  double grand = 0;
  for (unsigned long t = 0; t < T; ++t) {
    std::vector<double>& row = (*touches)[t];
    const std::vector<double>& rate = (*ctr)[t];
    for (unsigned long k = 0; k < C; ++k) {
      // 50 touches at a rate of 0.05 become 1000. A rate of 0, below 0 or NaN gives 0 instead of a
      // division. The result replaces the input, so running the core again on the same matrix
      // would adjust it twice.
      row[k] = rate[k] > 0 ? row[k] / rate[k] : 0.0;
      grand += row[k];
    }
  }
  // Conversions per adjusted touch of an average channel: 100 conversions, 2 channels and 4000
  // adjusted touches give 100 / 2000 = 0.05.
  const double S = total_conv / (grand / static_cast<double>(C));

  std::map<std::string, double> shares;
  reward_model(conversions, touches, verbose, C, channels_aggr, S, T, &shares);

  if (*flg_path == 1) {
    if (*verbose == 1) printA("- Calculate Markov model on customer journeys");
    // Used as a set of the channels with a nonzero type. The map keeps a name once, so count()
    // adds 0 or 1 per journey channel below.
    std::map<std::string, int> typed;
    for (unsigned long k = 0; k < C; ++k)
      if ((*types_aggr)[k] != 0) typed.emplace((*channels_aggr)[k], 1);
    unsigned long with_ctr = 0;
    for (const std::string& name : jnames) with_ctr += typed.count(name);
    // When the journey channels are all typed or all untyped, the Markov values stand alone. In a
    // mixed case they are odds-free conversion rates and are multiplied by the reward shares. A
    // journey channel absent from channels_aggr counts as untyped.
    const bool all_or_none = with_ctr == 0 || with_ctr == nj;

    const std::vector<double> mval =
        markov_values(all_or_none, paths, jconv, jnulls, nj, order, nsim_start, max_step, ncore,
                      nfold, seed, conv_par, rate_step_sim);

    if (*verbose == 1) printA("- Combine reward model and Markov model");
    std::vector<double*> share(nj);
    double R = 0, M = 0;
    std::vector<double> combined(nj);
    for (unsigned long i = 0; i < nj; ++i) {
      share[i] = &shares[jnames[i]];  // a channel without a reward share gets 0
      R += *share[i];
      combined[i] = all_or_none ? mval[i] : *share[i] * mval[i];
      M += combined[i];
    }
    // Redistributes only the share R that the journey channels already held; other channels keep
    // theirs. Shares 0.3 and 0.2 with combined values 0.75 and 0.25 become 0.375 and 0.125, still
    // 0.5 together. It needs its own loop because R and M are complete only after the first.
    for (unsigned long i = 0; i < nj; ++i) *share[i] = combined[i] * R / M;
  }

  if (*verbose == 1) printA("- Perform attribution");
  // Whole parts of the adjusted touches, totalled in a double: a count this
  // large never needs more than a double's exact integers in practice, and
  // an overflow turns into an infinity rather than a wrapped count.
  std::vector<double> tot(C, 0.0);
  // The running total is cut after each window, not once at the end: 2.7 and 2.7 give 2, then
  // trunc(4.7) = 4, not 5.
  for (unsigned long t = 0; t < T; ++t)
    for (unsigned long k = 0; k < C; ++k) tot[k] = std::trunc(tot[k] + (*touches)[t][k]);

  reward_per_touch->assign(C, 0.0);
  for (unsigned long k = 0; k < C; ++k) {
    const auto it = shares.find((*channels_aggr)[k]);
    const double r = it == shares.end() ? 0.0 : it->second;
    (*reward_per_touch)[k] = r / tot[k];
  }

  // Starts at zero, which is what a window keeps when no channel gets a positive weight.
  attribution->assign(T, std::vector<double>(C, 0.0));
  std::vector<double> weight(C);
  for (unsigned long t = 0; t < T; ++t) {
    const double conv = (*conversions)[t];
    const std::vector<double>& adj = (*touches)[t];
    double sum = 0;
    for (unsigned long k = 0; k < C; ++k) {
      // Touches in units of conversions, capped at what the window converted. With S = 0.05, 1000
      // adjusted touches and 30 conversions, x is min(50, 30) = 30.
      const double x = std::min(adj[k] * S, conv);
      // Raises a small positive x to 1, then divides by S to return to touches before applying the
      // reward: x = 30 counts as 600 touches, x = 0.2 as 20.
      weight[k] = x > 0 ? std::max(x, 1.0) / S * (*reward_per_touch)[k] : 0.0;
      sum += weight[k];
    }
    // False for 0 and for NaN, so neither reaches the division.
    if (sum > 0) {
      std::vector<double>& out = (*attribution)[t];
      // The row adds up to the window's conversions: weights 6 and 2 with 40 conversions give 30
      // and 10.
      for (unsigned long k = 0; k < C; ++k) out[k] = weight[k] / sum * conv;
    }
  }
}

uam_result uam_py(int flg_path, std::vector<unsigned long>& ids,
                  std::vector<std::string>& channels, std::string conv_marker,
                  unsigned long order, unsigned long nsim_start, unsigned long max_step,
                  unsigned long ncore, unsigned long nfold, unsigned long seed, double conv_par,
                  double rate_step_sim, int verbose, std::vector<std::string>& channels_aggr,
                  std::vector<int>& types_aggr, std::vector<std::string>& time_from,
                  std::vector<double>& conversions, std::vector<std::vector<double>>& touches,
                  std::vector<std::vector<double>>& ctr) {
  // Set before the core runs, so that everything it calls works under this locale.
  use_c_numeric_locale();
  uam_result res;
  uam_cpp(&flg_path, &ids, &channels, &conv_marker, &order, &nsim_start, &max_step, &ncore,
          &nfold, &seed, &conv_par, &rate_step_sim, &verbose, &channels_aggr, &types_aggr,
          &time_from, &conversions, &touches, &ctr, &res.first, &res.second);
  return res;
}

namespace {

// Holds a pointer to the time text, not a copy, so moving an event is cheap and the caller's texts
// must stay alive during the sort. `row` remembers where the event stood in the input.
struct Event {
  std::uint64_t key;
  const char* time;
  std::size_t len;
  std::size_t row;
};

// Bytewise, a shorter text before any longer one it begins.
bool time_less(const Event& a, const Event& b) {
  // memcmp compares the shared length as unsigned bytes; only when that part is equal does the
  // length decide, so "2024" comes before "2024-01".
  const int c = std::memcmp(a.time, b.time, a.len < b.len ? a.len : b.len);
  return c < 0 || (c == 0 && a.len < b.len);
}

}  // namespace

std::vector<std::size_t> event_order(const std::uint64_t* keys, const char* const* times,
                                     const std::size_t* time_lens, std::size_t n) {
  // Tens of millions of events: every pass answers Ctrl-C.
  InterruptTicker tick;
  std::vector<Event> ev(n);
  for (std::size_t r = 0; r < n; ++r) {
    tick(4);
    ev[r] = Event{keys[r], times[r], time_lens[r], r};
  }
  std::size_t i = 1;
  // Ties do not count as disorder, since they are to keep their row order anyway. Input already in
  // order costs this one scan.
  while (i < n && (ev[i].key > ev[i - 1].key ||
                   (ev[i].key == ev[i - 1].key && !time_less(ev[i], ev[i - 1])))) {
    tick(4);
    ++i;
  }
  // Also taken for 0 or 1 events, so keys[0] below exists. The caller has to read an empty result
  // as "keep the rows as they are".
  if (i >= n) return {};
  // By journey first: a least-significant-digit radix sort, stable by
  // construction, that skips the digits all keys share (usually all but two).
  constexpr int bits = 11, buckets = 1 << bits, digits = (64 + bits - 1) / bits;
  // Six digits of 11 bits cover the 64-bit key. All six histograms are filled in one pass, which
  // works because the counts do not depend on the order of the events.
  std::vector<std::size_t> count(digits * buckets, 0);
  for (std::size_t r = 0; r < n; ++r) {
    tick(digits);
    for (int d = 0; d < digits; ++d)
      ++count[d * buckets + ((keys[r] >> (bits * d)) & (buckets - 1))];
  }
  std::vector<Event> moved(n);
  for (int d = 0; d < digits; ++d) {
    std::size_t* c = &count[d * buckets];
    // If the bucket of one key holds all n events, every key shares this digit and the pass would
    // change nothing. With all keys below 2048 only the first digit can need a pass.
    if (c[(keys[0] >> (bits * d)) & (buckets - 1)] == n) continue;
    // Turns counts into the first output position of each bucket: 2, 0, 3 become 0, 2, 2.
    std::size_t sum = 0;
    for (int b = 0; b < buckets; ++b) {
      const std::size_t k = c[b];
      c[b] = sum;
      sum += k;
    }
    for (std::size_t r = 0; r < n; ++r) {
      tick(16);  // a scattered write
      // Reading forwards and advancing the bucket's position keeps events with equal digits in
      // their current order. Later digits rely on this to preserve the work of earlier ones, and
      // so does the row order of ties.
      moved[c[(ev[r].key >> (bits * d)) & (buckets - 1)]++] = ev[r];
    }
    // `ev` holds the current order after each pass, and a skipped digit needs no swap.
    ev.swap(moved);
  }
  // Then each journey's events by time, stably: insertion for the usual few,
  // a merge sort for long journeys.
  for (std::size_t s = 0; s < n;) {
    // Equal keys are adjacent after the radix sort, so [s, e) is one whole journey.
    std::size_t e = s + 1;
    while (e < n && ev[e].key == ev[s].key) ++e;
    tick(4 * (e - s));
    if (e - s <= 32) {
      for (std::size_t j = s + 1; j < e; ++j) {
        if (!time_less(ev[j], ev[j - 1])) continue;
        const Event x = ev[j];
        std::size_t k = j;
        // Stops at the journey's first event, so nothing crosses into the previous journey, and at
        // an equal time, so ties stay in row order.
        for (; k > s && time_less(x, ev[k - 1]); --k) ev[k] = ev[k - 1];
        ev[k] = x;
      }
    } else {
      std::stable_sort(ev.begin() + s, ev.begin() + e, TickingLess(tick, time_less));
    }
    s = e;
  }
  std::vector<std::size_t> out(n);
  for (std::size_t r = 0; r < n; ++r) {
    tick(4);
    // Position r receives the input row that belongs there, not the rank of row r. Keys 2, 1, 1
    // with times "b", "c", "a" give rows 2, 1, 0.
    out[r] = ev[r].row;
  }
  return out;
}
