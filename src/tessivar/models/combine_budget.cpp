// Combination of a path-level attribution with MMM channel results, and the
// two budget allocations.
#include "models/combine_budget.h"

#include <cstdint>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "functions.h"

namespace {

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// ---- combination helpers --------------------------------------------------

// Channel dictionary and the index of every row in one pass. A hash map of
// views keeps the per-row lookup cheap; the ordered dictionary is built from
// the K distinct names afterwards.
void index_channels(const std::vector<std::string>& names,
                    std::map<std::string, unsigned long>& dict,
                    arma::Col<unsigned long>& index) {
  // The views in this map point into the strings of names, so names must not change while the
  // function runs. Numbers follow first appearance, not the alphabet: rows "b", "a", "b" give the
  // index 0, 1, 0 and a dictionary with a at 1 and b at 0.
  std::unordered_map<std::string_view, unsigned long> seen;
  index.set_size(names.size());
  std::vector<const std::string*> order;
  InterruptTicker tick;
  for (std::size_t i = 0; i < names.size(); ++i) {
    tick(names[i].size() + 32);
    auto it = seen.find(names[i]);
    if (it == seen.end()) {
      it = seen.emplace(std::string_view(names[i]), order.size()).first;
      order.push_back(&names[i]);
    }
    index[i] = it->second;
  }
  // Entries left from an earlier use would break the dense numbering 0..K-1 that the per-channel
  // vectors rely on, so the dictionary starts empty.
  dict.clear();
  for (std::size_t k = 0; k < order.size(); ++k) dict.emplace(*order[k], k);
}

// The values of a per-channel list (MMM values or weights) in channel-index
// order. The list must name every channel of the rows exactly once.
arma::Col<double> align(std::vector<std::string>* names, std::vector<double>* values,
                        std::map<std::string, unsigned long>* dict, const char* what,
                        const char* value_what) {
  // K is both the size of the result and the upper bound of the indices, which holds because the
  // dictionary numbers its channels 0..K-1 without gaps. The caller must have checked that names
  // and values have the same length, since values is read at every position of names.
  const std::size_t K = dict->size();
  // A name that is not in the dictionary throws here, so every idx[i] is a valid position in
  // filled and out.
  arma::Col<unsigned long> idx = conv_vec_string_uli(names, dict, what);
  std::vector<char> filled(K, 0);
  arma::Col<double> out(K, arma::fill::zeros);
  for (std::size_t i = 0; i < names->size(); ++i) {
    const unsigned long k = idx[i];
    // A repeated channel is an error here, unlike in the budget tables, where repeated rows are
    // added up.
    if (filled[k])
      throw std::invalid_argument(std::string(what) + " lists channel " + quoted((*names)[i]) +
                                  " more than once");
    filled[k] = 1;
    const double x = (*values)[i];
    if (!std::isfinite(x))
      throw std::invalid_argument(std::string("the ") + value_what + " of channel " +
                                  quoted((*names)[i]) + " in " + what +
                                  " is not a finite number");
    out[k] = x;
  }
  // Unknown and repeated names have already thrown, so a gap in filled can only mean a missing
  // channel. The dictionary is ordered, so the alphabetically first missing channel is the one
  // reported.
  for (const auto& kv : *dict)
    if (!filled[kv.second])
      throw std::invalid_argument(std::string(what) + " has no value for channel " +
                                  quoted(kv.first));
  return out;
}

// Non-finite ratios become twice the largest finite ratio, zero ratios half
// the smallest (both taken before any replacement).
void ratio_rules(arma::Col<double>& r, unsigned long pass, bool after_pass) {
  // The infinite start values are replaced by the first finite ratio. Both extremes come from a
  // full scan before any entry is changed, otherwise a replaced entry could feed the next
  // replacement.
  double hi = -std::numeric_limits<double>::infinity();
  double lo = std::numeric_limits<double>::infinity();
  bool any = false;
  for (double x : r)
    if (std::isfinite(x)) {
      any = true;
      if (x > hi) hi = x;
      if (x < lo) lo = x;
    }
  // Without one finite ratio there is nothing to derive a replacement from, so the fit cannot go
  // on. The pass number and after_pass serve only the message.
  if (!any) {
    std::string when = after_pass ? "after pass " + std::to_string(pass) : "before the first pass";
    throw std::invalid_argument("combine_mta_mmm: no channel has a finite fitting ratio " + when +
                                " (the fitted channel totals are all 0 or not finite: every "
                                "path whose rescaled rows do not sum to more than 0 is set to 0)");
  }
  for (double& x : r) {
    // A channel whose fitted total is 0 yields an infinite or NaN ratio. For ratios 0.5, 2,
    // infinity and NaN, hi is 2 and the last two both become 4.
    if (!std::isfinite(x)) x = 2.0 * hi;
    if (x == 0.0) x = 0.5 * lo;
  }
}

}  // namespace

// The per-row index is computed and dropped; only the dictionary is returned, numbered by first
// appearance although the map iterates alphabetically.
std::map<std::string, unsigned long> unique_mp(std::vector<std::string>* v) {
  std::map<std::string, unsigned long> dict;
  arma::Col<unsigned long> index;
  index_channels(*v, dict, index);
  return dict;
}

// Translates names through an existing dictionary without ever adding to it. The text in what only
// names the offending table in the error message.
arma::Col<unsigned long> conv_vec_string_uli(std::vector<std::string>* v,
                                             std::map<std::string, unsigned long>* dict,
                                             const char* what) {
  arma::Col<unsigned long> out(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    auto it = dict->find((*v)[i]);
    if (it == dict->end())
      throw std::invalid_argument(std::string(what) + " names channel " + quoted((*v)[i]) +
                                  ", which no path row carries");
    out[i] = it->second;
  }
  return out;
}

arma::Col<double> sum_by(arma::Col<double>* values, arma::Col<unsigned long>* groups) {
  // An empty group vector has no maximum to size the result by.
  if (groups->n_elem == 0) throw std::invalid_argument("sum_by: no groups");
  if (groups->n_elem < values->n_elem)
    throw std::invalid_argument("sum_by: fewer groups than values");
  // The result has one slot for every number up to the largest group, and a group without values
  // stays 0: values 1, 2, 3 with groups 0, 2, 0 give 4, 0, 2. Group numbers should therefore be
  // dense, since one huge number allocates that many slots.
  arma::Col<double> out(groups->max() + 1, arma::fill::zeros);
  for (arma::uword i = 0; i < values->n_elem; ++i) out[(*groups)[i]] += (*values)[i];
  return out;
}

// Each count is converted to the nearest double, which is exact up to 2^53.
std::vector<double> conv_from_vec_double(std::vector<unsigned long>* v) {
  return std::vector<double>(v->begin(), v->end());
}

// Fits the rows by alternating two scalings: each row is multiplied by the ratio of its channel,
// then each path is rescaled to its original total. Repeating this moves the channel totals
// towards targets blended from the MTA and MMM shares while the path totals are kept. The tables
// arrive by value so that they can be moved or released along the way.
str_out_attr_combine_mta_mmm combine_mta_mmm_cpp(
    std::vector<unsigned long> mta_attr_path, std::vector<std::string> mta_attr_channel,
    std::vector<double> mta_attr_attr, std::vector<std::string> mmm_attr_channel,
    std::vector<double> mmm_attr_attr, std::vector<std::string> prior_weights_mta_channel,
    std::vector<double> prior_weights_mta_weight, unsigned long max_steps, double conv_rate,
    bool verbose) {
  const std::size_t n = mta_attr_path.size();
  if (n == 0) throw std::invalid_argument("combine_mta_mmm: the path attribution has no rows");
  if (mta_attr_channel.size() != n || mta_attr_attr.size() != n)
    throw std::invalid_argument("combine_mta_mmm: the path rows differ in length (" +
                                std::to_string(n) + " path ids, " +
                                std::to_string(mta_attr_channel.size()) + " channels, " +
                                std::to_string(mta_attr_attr.size()) + " attributions)");
  if (mmm_attr_channel.size() != mmm_attr_attr.size())
    throw std::invalid_argument(
        "combine_mta_mmm: the MMM channels and attributions differ in length");
  if (prior_weights_mta_channel.size() != prior_weights_mta_weight.size())
    throw std::invalid_argument("combine_mta_mmm: the weight channels and weights differ in length");
  // One NaN or infinity would spread through the channel and path sums to every other row, so it
  // is caught here, where the row can still be named. The row number in the message counts from 0.
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(mta_attr_attr[i]))
      throw std::invalid_argument("combine_mta_mmm: the attribution of row " + std::to_string(i) +
                                  " (path_id " + std::to_string(mta_attr_path[i]) +
                                  ", channel " + quoted(mta_attr_channel[i]) +
                                  ") is not a finite number");

  str_out_attr_combine_mta_mmm res;
  str_path_attr pa;

  // Paths: runs of rows with the same identifier.
  pa.path_index.set_size(n);
  // Only neighbouring rows are compared, so an identifier that returns later opens a new path: ids
  // 7, 7, 9, 7 give path_index 0, 0, 1, 2 and, with the closing entry, starts 0, 2, 3, 4.
  pa.path_index[0] = 0;
  std::vector<std::size_t> starts{0};
  // Tens of millions of rows, up to max_steps passes over them: every pass
  // answers Ctrl-C.
  InterruptTicker tick;
  for (std::size_t i = 1; i < n; ++i) {
    tick(2);
    const bool next = mta_attr_path[i] != mta_attr_path[i - 1];
    pa.path_index[i] = pa.path_index[i - 1] + (next ? 1 : 0);
    if (next) starts.push_back(i);
  }
  // The closing entry n lets path p always span starts[p] to starts[p + 1], the last path
  // included, which is why the loops run while p + 1 < starts.size().
  starts.push_back(n);
  // The identifiers are copied to the result now because the input vector is released further
  // down.
  res.out_path.assign(mta_attr_path.begin(), mta_attr_path.end());

  std::map<std::string, unsigned long> dict;
  index_channels(mta_attr_channel, dict, pa.channel_index);
  const std::size_t K = dict.size();
  pa.attr = arma::Col<double>(mta_attr_attr);
  // Swapping with an empty temporary releases the memory at once, where clear() would keep the
  // capacity. The values live on in pa.attr.
  std::vector<double>().swap(mta_attr_attr);

  arma::Col<double> C = sum_by(&pa.attr, &pa.channel_index);
  arma::Col<double> P = sum_by(&pa.attr, &pa.path_index);
  pa.path_total = std::move(P);
  // Finite rows can still add up to infinity, for example two rows of 1e308. The check has to come
  // before mta_attr_path is released, because the message reads the identifier from it.
  for (std::size_t p = 0; p + 1 < starts.size(); ++p)
    if (!std::isfinite(pa.path_total[p]))
      throw std::invalid_argument("combine_mta_mmm: the attributions of path_id " +
                                  std::to_string(mta_attr_path[starts[p]]) +
                                  " sum beyond the range of doubles");
  std::vector<unsigned long>().swap(mta_attr_path);
  const double S = arma::accu(C);
  if (!std::isfinite(S))
    throw std::invalid_argument(
        "combine_mta_mmm: the attributions of the path rows sum beyond the range of doubles");
  // S divides the channel totals below. Rows of mixed sign can cancel to 0 even when none of them
  // is 0.
  if (S == 0.0)
    throw std::invalid_argument(
        "combine_mta_mmm: the attributions of the path rows sum to 0, so the MTA channel shares "
        "are undefined");

  // Both lists are brought into the numbering of the path channels, so the element-wise formulas
  // below combine the same channel at each position. They must cover exactly the channels of the
  // path rows: an extra, a missing or a repeated one throws.
  arma::Col<double> M = align(&mmm_attr_channel, &mmm_attr_attr, &dict, "mmm_attribution",
                              "MMM attribution");
  arma::Col<double> w = align(&prior_weights_mta_channel, &prior_weights_mta_weight, &dict,
                              "prior_weights_mta", "MTA weight");
  const double sum_m = arma::accu(M);
  if (sum_m == 0.0)
    throw std::invalid_argument(
        "combine_mta_mmm: the MMM attributions of the path channels sum to 0, so the MMM shares "
        "are undefined");
  // Each channel blends its MTA share, weighted w, with its MMM share, weighted 1 - w. With C =
  // 30, 70, equal MMM values and w = 1, 0, the shares 0.3, 0.7 and 0.5, 0.5 blend to B = 0.3, 0.5.
  arma::Col<double> B = w % (C / S) + (1.0 - w) % (M / sum_m);
  const double sum_b = arma::accu(B);
  if (sum_b == 0.0)
    throw std::invalid_argument(
        "combine_mta_mmm: the blended channel shares sum to 0, so the channel targets are "
        "undefined");
  // Weights that differ between channels leave B with a sum other than 1, so it is normalised
  // first. In the example above 0.3 and 0.5 sum to 0.8, and T becomes 37.5 and 62.5. The targets
  // then add up to S like the path totals do; otherwise no set of rows could meet both.
  arma::Col<double> T = (B / sum_b) * S;
  // The example starts with ratios 37.5 / 30 = 1.25 and 62.5 / 70, about 0.893. A channel with a
  // total of 0 divides by 0 here, so ratio_rules has to run before the first pass uses r.
  arma::Col<double> r = T / C;
  ratio_rules(r, 0, false);
  const double sum_abs_t = arma::accu(arma::abs(T));

  // The passes stream over the rows: 32-bit channel indices and one total
  // per path keep the memory traffic per row small. The rows are fitted in
  // place in a copy of the given attributions.
  if (K > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("combine_mta_mmm: more than 2^32 distinct channels");
  std::vector<std::uint32_t> ch(pa.channel_index.begin(), pa.channel_index.end());
  arma::Col<double> X = pa.attr;
  arma::Col<double> E(K);
  const double* pt = pa.path_total.memptr();
  double* x = X.memptr();
  // Infinity keeps the improvement test from ending the loop after the first pass, which has no
  // earlier measure to compare with.
  double prev = std::numeric_limits<double>::infinity();
  // The loop has no condition of its own: it ends at the break below or by an exception.
  for (unsigned long k = 0;; ++k) {
    // E collects the fitted channel totals of this pass alone, so it must restart from 0.
    E.zeros();
    for (std::size_t p = 0; p + 1 < starts.size(); ++p) {
      const std::size_t b = starts[p], e = starts[p + 1];
      tick(e - b + 2);
      const double total = pt[p];
      double s = 0.0;
      // The sum is taken after the channel scaling because the path has to be brought back from
      // this new sum to its total. Rows 10 and 30 with ratios 2 and 1 become 20 and 30, so s is 50
      // against a total of 40.
      for (std::size_t i = b; i < e; ++i) {
        x[i] *= r[ch[i]];
        s += x[i];
      }
      if (s > 0.0) {
        for (std::size_t i = b; i < e; ++i) {
          // Dividing first turns a non-negative row into a share of at most 1, so the product
          // cannot exceed the path total. The example continues with 20 / 50 * 40 = 16 and 30 / 50
          // * 40 = 24, which sum to 40 again.
          x[i] = (x[i] / s) * total;
          E[ch[i]] += x[i];
        }
      } else {
        // This branch also takes a negative or NaN sum, since the comparison is false for both.
        // Such a path adds nothing to E and stays at 0 in every later pass, because its rows are
        // only ever multiplied.
        for (std::size_t i = b; i < e; ++i) x[i] = 0.0;
      }
    }
    // The measure is the summed distance from the targets as a percentage of the target volume: T
    // = 40, 60 and E = 45, 55 give 10. conv_rate is compared with this number, so it is a
    // percentage too.
    const double m = (100.0 * arma::accu(arma::abs(T - E))) / sum_abs_t;
    // Only values that overflowed make the measure non-finite; such a fit can
    // neither improve nor be returned, so it ends here.
    if (!std::isfinite(m))
      throw std::invalid_argument("combine_mta_mmm: the fitted attributions overflowed in pass " +
                                  std::to_string(k) +
                                  " (attributions near the range of doubles cannot be fitted)");
    if (verbose)
      printA("Step: " + std::to_string(k) + " | " + "Convergence: " + f_print_perc(m / 100.0) +
             "%");
    // The rows were changed in place, so the next ratio is a correction relative to the current
    // totals, not to the original ones. It is computed before the stop test, so a pass that leaves
    // every channel at 0 throws instead of being returned.
    r = T / E;
    ratio_rules(r, k, true);
    // Stops when the measure improved by less than 0.001 percentage points or got worse, when it
    // fell below conv_rate, or when the step limit is passed. k starts at 0 and is tested after
    // its pass, so max_steps 0 still allows the passes k = 0 and k = 1. The rows of the last pass
    // are the result.
    if (prev - m < 0.001 || m < conv_rate || k > max_steps) break;
    prev = m;
  }

  // The names can be moved out because the passes used only the numeric indices in ch. All three
  // output columns keep the row order of the input.
  res.out_channel = std::move(mta_attr_channel);
  res.out_attr.assign(X.begin(), X.end());
  return res;
}

std::pair<std::vector<std::string>, std::list<std::vector<double>>> combine_mta_mmm_py(
    std::vector<unsigned long> mta_attr_path, std::vector<std::string> mta_attr_channel,
    std::vector<double> mta_attr_attr, std::vector<std::string> mmm_attr_channel,
    std::vector<double> mmm_attr_attr, std::vector<std::string> prior_weights_mta_channel,
    std::vector<double> prior_weights_mta_weight, unsigned long max_steps, double conv_rate,
    int verbose) {
  str_out_attr_combine_mta_mmm out = combine_mta_mmm_cpp(
      std::move(mta_attr_path), std::move(mta_attr_channel), std::move(mta_attr_attr),
      std::move(mmm_attr_channel), std::move(mmm_attr_attr), std::move(prior_weights_mta_channel),
      std::move(prior_weights_mta_weight), max_steps, conv_rate, verbose != 0);
  // The list is positional: path identifiers first, then the fitted attributions, both as doubles
  // and parallel to the channel names in first.
  std::pair<std::vector<std::string>, std::list<std::vector<double>>> res;
  res.first = std::move(out.out_channel);
  res.second.push_back(std::move(out.out_path));
  res.second.push_back(std::move(out.out_attr));
  return res;
}

// ---- budgets --------------------------------------------------------------

void sum_groupby_channel(std::vector<std::string>* names, std::vector<double>* values,
                         std::vector<double>* second, std::vector<double>* sums,
                         std::vector<double>* second_sums,
                         std::map<std::string, unsigned long>* channel_map,
                         std::map<unsigned long, std::string>* name_map) {
  // With no rows the sums and both maps are left exactly as they came in.
  if (names->empty()) return;
  // An empty second column means second_sums is never touched, so a caller without one may pass
  // the same empty vector for both parameters.
  const bool with_second = !second->empty();
  // Rows are looked up through a hash of views into the names; the ordered
  // maps get each distinct name once.
  std::unordered_map<std::string_view, unsigned long> seen;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    auto it = seen.find(name);
    if (it == seen.end()) {
      // The next free number is the size of the map, and it must also be the next position in
      // sums. Both maps and the sums therefore have to grow together, also when a caller hands in
      // containers that are already filled.
      unsigned long idx = channel_map->size();
      auto known = channel_map->find(name);
      if (known == channel_map->end()) {
        channel_map->emplace(name, idx);
        name_map->emplace(idx, name);
        sums->push_back(0.0);
        if (with_second) second_sums->push_back(0.0);
      } else {
        // The name is new to this call but already in the caller's map, so its rows are added to
        // the existing total.
        idx = known->second;
      }
      it = seen.emplace(std::string_view(name), idx).first;
    }
    (*sums)[it->second] += (*values)[i];
    // Repeated names accumulate: names a, b, a with values 1, 2, 3 give the sums 4, 2.
    if (with_second) (*second_sums)[it->second] += (*second)[i];
  }
}

namespace {

// The grouping loops index every column by the row number of the names, so the lengths must agree
// beforehand. may_be_empty lets an optional column be left out altogether, but not be partly
// filled.
void check_lengths(std::size_t names, std::size_t values, bool may_be_empty, const char* what) {
  if (values != names && !(may_be_empty && values == 0))
    throw std::invalid_argument(std::string(what) + " differ in length (" +
                                std::to_string(names) + " and " + std::to_string(values) + ")");
}

// The common work of both budget cores; with_share_rule false is the older
// function, which scores by the index whenever values and costs are not both
// given.
void allocate(std::vector<std::string>* vattr_channels, std::vector<double>* vattr_conversions,
              std::vector<double>* vattr_value, std::vector<std::string>* vcost_channels,
              std::vector<double>* vcost_value, std::vector<std::string>* vindex_channels,
              std::vector<double>* vindex_value, double p, double q, double r,
              std::vector<std::string>* out_channels, std::vector<double>* out_budgets,
              bool with_share_rule) {
  check_lengths(vattr_channels->size(), vattr_conversions->size(), false,
                "the channel and total_conversions columns of the attribution table");
  check_lengths(vattr_channels->size(), vattr_value->size(), true,
                "the channel and total_conversion_value columns of the attribution table");
  check_lengths(vcost_channels->size(), vcost_value->size(), false,
                "the channel and value columns of tab_costs");
  check_lengths(vindex_channels->size(), vindex_value->size(), false,
                "the channel and value columns of the index table");
  // In this mode the index branch below can be reached without any other condition, and it reads
  // the last row. The check applies even when values and costs are given and the index ends up
  // unused.
  if (!with_share_rule && vindex_value->empty())
    throw std::invalid_argument(
        "the parameters table has no rows: its last row must hold the default weight");

  // The positions in C and V set the channel order for everything that follows: spend, score and
  // both outputs use the same index j.
  std::vector<double> C, V;
  std::map<std::string, unsigned long> attr_map;
  std::map<unsigned long, std::string> attr_names;
  sum_groupby_channel(vattr_channels, vattr_conversions, vattr_value, &C, &V, &attr_map,
                      &attr_names);
  const std::size_t n = C.size();
  out_channels->assign(n, std::string());
  out_budgets->assign(n, 0.0);
  // An attribution table without rows gives two empty outputs and returns before anything is
  // divided by n or by a sum.
  if (n == 0) return;
  for (const auto& kv : attr_names) (*out_channels)[kv.first] = kv.second;

  // The three flags are taken now because the index branch later removes a row from its table,
  // which could leave that table empty.
  const bool values_given = !vattr_value->empty();
  const bool costs_given = !vcost_value->empty();
  const bool index_given = !vindex_value->empty();

  std::vector<double> spend(n);
  if (costs_given) {
    std::vector<double> K, none;
    std::map<std::string, unsigned long> cost_map;
    std::map<unsigned long, std::string> cost_names;
    // Costs are grouped by their own numbering, so they are matched to the attribution channels by
    // name. Cost rows of channels outside the attribution table have no effect, while an
    // attribution channel without a cost row is an error.
    sum_groupby_channel(vcost_channels, vcost_value, &none, &K, &none, &cost_map, &cost_names);
    for (std::size_t j = 0; j < n; ++j) {
      auto it = cost_map.find((*out_channels)[j]);
      if (it == cost_map.end())
        throw std::invalid_argument("channel " + quoted((*out_channels)[j]) +
                                    " of the attribution table has no row in tab_costs");
      spend[j] = K[it->second];
    }
  } else {
    // Without costs the conversions stand in for the spend, so the current spend share of a
    // channel is its conversion share.
    spend = C;
  }

  std::vector<double> score(n);
  if (values_given && costs_given) {
    for (std::size_t j = 0; j < n; ++j) {
      // The score is a return per cost with ten extra conversions of average value added to both
      // sides, which pulls it towards 1, more strongly for a channel with few conversions. V =
      // 200, C = 20 and a spend of 50 give m = 10 and (200 + 100) / (100 + 50) = 2, where the
      // plain ratio is 4.
      const double m = C[j] > 0 ? V[j] / C[j] : 0.0;
      const double denom = 10.0 * m + spend[j];
      // A cost of 0 alone is accepted as long as m is not 0: with V = 200, C = 20 and no spend the
      // score is 300 / 100 = 3.
      if (denom == 0.0)
        throw std::invalid_argument("channel " + quoted((*out_channels)[j]) +
                                    " has a cost of 0 and a value per conversion of 0, so its "
                                    "return per cost is undefined");
      score[j] = (V[j] + 10.0 * m) / denom;
    }
  } else if (index_given || !with_share_rule) {
    // The index table is consulted only when values and costs are not both given. The call
    // receives the whole column, so it has to come before the last row is split off.
    unhide_index(vindex_value);
    const double default_weight = vindex_value->back();
    // The last row is the default weight, not a channel, so it is removed before the grouping. The
    // vectors belong to the caller and come back one row shorter; passing them in again would take
    // the next row as the default.
    vindex_value->pop_back();
    vindex_channels->pop_back();
    std::vector<double> I, none;
    std::map<std::string, unsigned long> index_map;
    std::map<unsigned long, std::string> index_names;
    sum_groupby_channel(vindex_channels, vindex_value, &none, &I, &none, &index_map,
                        &index_names);
    // A channel the index does not know gets its default weight.
    for (std::size_t j = 0; j < n; ++j) {
      auto it = index_map.find((*out_channels)[j]);
      score[j] = it == index_map.end() ? default_weight : I[it->second];
    }
  } else {
    // Reached only with the share rule and no index. If costs are missing as well, score and spend
    // shares are both the conversion shares, and q then no longer changes the result.
    double total = 0.0;
    for (double c : C) total += c;
    if (total == 0.0)
      throw std::invalid_argument(
          "the conversions of the attribution table sum to 0, so the conversion shares are "
          "undefined");
    for (std::size_t j = 0; j < n; ++j) score[j] = C[j] / total;
  }

  // Both sums are divisors in the final formula, hence the two checks that follow. Only an exact 0
  // is rejected.
  double T = 0.0, S = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    T += spend[j];
    S += score[j];
  }
  if (T == 0.0)
    throw std::invalid_argument(costs_given
                                    ? "the costs of the channels sum to 0, so the spend shares "
                                      "are undefined"
                                    : "the conversions of the attribution table sum to 0, so the "
                                      "spend shares are undefined");
  if (S == 0.0)
    throw std::invalid_argument("the channel scores sum to 0, so the scores cannot share the budget");

  const double dn = static_cast<double>(n);
  for (std::size_t j = 0; j < n; ++j) {
    // The budget p is split three ways: q by score, r equally, and the rest by spend share, which
    // needs q + r of at most 1 to stay non-negative. With p = 1000, q = 0.3, r = 0.1 and two
    // channels, a spend share of 0.25 and a score share of 0.6 give 150 + 180 + 50 = 380; the
    // other channel gets 450 + 120 + 50 = 620. The weights sum to 1, so the budgets add up to p,
    // apart from rounding.
    const double a = ((1.0 - r) - q) * (spend[j] / T) * p;
    (*out_budgets)[j] = (score[j] / S) * q * p + ((r / dn) * p + a);
  }
}

}  // namespace

// Allows the index table to be empty: without it, and without both values and costs, channels are
// scored by their conversion share.
void budget_allocation_cpp(std::vector<std::string>* vattr_channels,
                           std::vector<double>* vattr_conversions,
                           std::vector<double>* vattr_value,
                           std::vector<std::string>* vcost_channels,
                           std::vector<double>* vcost_value,
                           std::vector<std::string>* vindex_channels,
                           std::vector<double>* vindex_value, double* total_budget_new,
                           double* perc_reall, double* min_perc_budget,
                           std::vector<std::string>* out_channels,
                           std::vector<double>* out_budgets) {
  allocate(vattr_channels, vattr_conversions, vattr_value, vcost_channels, vcost_value,
           vindex_channels, vindex_value, *total_budget_new, *perc_reall, *min_perc_budget,
           out_channels, out_budgets, true);
}

// Differs from budget_allocation_cpp only in the final flag: there is no fallback to conversion
// shares, so the index table must hold at least its default row.
void markov_budget_allocation_cpp(std::vector<std::string>* vattr_channels,
                                  std::vector<double>* vattr_conversions,
                                  std::vector<double>* vattr_value,
                                  std::vector<std::string>* vcost_channels,
                                  std::vector<double>* vcost_value,
                                  std::vector<std::string>* vindex_channels,
                                  std::vector<double>* vindex_value, double* total_budget_new,
                                  double* perc_reall, double* min_perc_budget,
                                  std::vector<std::string>* out_channels,
                                  std::vector<double>* out_budgets) {
  allocate(vattr_channels, vattr_conversions, vattr_value, vcost_channels, vcost_value,
           vindex_channels, vindex_value, *total_budget_new, *perc_reall, *min_perc_budget,
           out_channels, out_budgets, false);
}

// The tables are references, so the removal of the default row from the index table in allocate
// reaches the vectors passed in here. In the result, first holds the channels and second their
// budgets, position by position.
budget_pair budget_allocation_py(std::vector<std::string>& vattr_channels,
                                 std::vector<double>& vattr_conversions,
                                 std::vector<double>& vattr_value,
                                 std::vector<std::string>& vcost_channels,
                                 std::vector<double>& vcost_value,
                                 std::vector<std::string>& vindex_channels,
                                 std::vector<double>& vindex_value, double total_budget_new,
                                 double perc_reall, double min_perc_budget) {
  use_c_numeric_locale();
  budget_pair res;
  budget_allocation_cpp(&vattr_channels, &vattr_conversions, &vattr_value, &vcost_channels,
                        &vcost_value, &vindex_channels, &vindex_value, &total_budget_new,
                        &perc_reall, &min_perc_budget, &res.first, &res.second);
  return res;
}

// The index vectors are changed in the same way as in budget_allocation_py, and an empty index
// table throws.
budget_pair markov_budget_allocation_py(std::vector<std::string>& vattr_channels,
                                        std::vector<double>& vattr_conversions,
                                        std::vector<double>& vattr_value,
                                        std::vector<std::string>& vcost_channels,
                                        std::vector<double>& vcost_value,
                                        std::vector<std::string>& vindex_channels,
                                        std::vector<double>& vindex_value,
                                        double total_budget_new, double perc_reall,
                                        double min_perc_budget) {
  use_c_numeric_locale();
  budget_pair res;
  markov_budget_allocation_cpp(&vattr_channels, &vattr_conversions, &vattr_value,
                               &vcost_channels, &vcost_value, &vindex_channels, &vindex_value,
                               &total_budget_new, &perc_reall, &min_perc_budget, &res.first,
                               &res.second);
  return res;
}
