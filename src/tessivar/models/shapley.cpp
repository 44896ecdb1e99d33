// Shapley-value attribution: coalition building, worth, simplified or exact
// Shapley values, channel totals or weighted path-level rows.
#include "shapley.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string_view>

#include "../functions.h"
#include "channel_results.h"
#include "channel_text.h"
#include "text_index.h"

namespace {

using channel_text::append_decimal;

// The coalitions of a run: every distinct set of channels that a journey
// touched, in order of first occurrence, with the sums of its journeys.
struct Coalitions {
  struct Sums {
    double conv = 0, value = 0, nulls = 0;
  };
  std::map<std::string, unsigned long> channels;  // cleaned name -> index
  std::vector<std::string>* names = nullptr;      // index -> name
  std::vector<Sums> sums;                         // per coalition
  std::vector<unsigned long> members;             // indices of all coalitions, one after another
  std::vector<std::size_t> member_end;            // end of each coalition's indices in `members`
  double conv_total = 0, null_total = 0;
  // Hash indexes in front of the channel map and of the coalition keys (the
  // channel indices in byte order of the names, joined by blanks), so a
  // journey costs no ordered-map search.
  TextIndex channel_ix, key_ix;

  unsigned long n() const { return names->size(); }
  std::size_t count() const { return sums.size(); }
  std::size_t size(std::size_t k) const { return member_end[k] - (k ? member_end[k - 1] : 0); }
  const unsigned long* begin(std::size_t k) const {
    return members.data() + (k ? member_end[k - 1] : 0);
  }
};

// One journey on its way into the coalitions: its key and its numbers.
struct PendingJourney {
  std::string key;
  std::uint64_t hash = 0;
  std::vector<unsigned long> idx;
  unsigned long conv = 0, nulls = 0;
  double value = 0;
};

// Buffers of the one-journey step, reused so the loop allocates nothing once
// they have grown to the longest journey. Journeys pass in two steps, one
// behind the other: while the key of a journey is formed, the slot that the
// previous journey's key will be looked up in is already loading.
struct CoalitionWork {
  std::vector<std::string_view> pieces;
  CleanedNames clean;
  std::vector<std::string_view> sorted;
  InterruptTicker sort_tick;  // the sort of a journey of millions of touches
  PendingJourney a, b;
  PendingJourney* next = &a;
  PendingJourney* ready = nullptr;
};

// The journey's distinct cleaned channel names in byte order (new ones
// numbered in that order) and its coalition key.
void coalition_key(Coalitions& co, std::string_view path, char cha_sep, CoalitionWork& w,
                   PendingJourney& j) {
  split_view(path, cha_sep, w.pieces);
  w.clean.fill(w.pieces);
  w.sorted.assign(w.clean.names.begin(), w.clean.names.end());
  std::sort(w.sorted.begin(), w.sorted.end(), TickingLess(w.sort_tick, std::less<>()));
  w.sorted.erase(std::unique(w.sorted.begin(), w.sorted.end()), w.sorted.end());

  j.key.clear();
  j.idx.clear();
  for (std::string_view name : w.sorted) {
    unsigned long id;
    if (!co.channel_ix.find(name, id)) {
      id = co.n();
      co.channels.emplace(std::string(name), id);
      co.channel_ix.insert(name, id);
      co.names->emplace_back(name);
    }
    if (!j.idx.empty()) j.key.push_back(' ');
    append_decimal(j.key, id);
    j.idx.push_back(id);
  }
  j.hash = TextIndex::hash(j.key);
  co.key_ix.prefetch(j.hash);
}

// Adds a journey's numbers to its coalition, which is new when its key is.
void coalition_add(Coalitions& co, const PendingJourney& j, bool with_value, bool with_null) {
  unsigned long k;
  if (!co.key_ix.find(j.key, j.hash, k)) {
    k = co.count();
    co.key_ix.insert(j.key, j.hash, k);
    co.sums.emplace_back();
    co.members.insert(co.members.end(), j.idx.begin(), j.idx.end());
    co.member_end.push_back(co.members.size());
  }
  Coalitions::Sums& s = co.sums[k];
  s.conv += static_cast<double>(j.conv);
  if (with_value) s.value += j.value;
  if (with_null) {
    s.nulls += static_cast<double>(j.nulls);
    co.conv_total += static_cast<double>(j.conv);
    co.null_total += static_cast<double>(j.nulls);
  }
}

// One journey: its key now, its sums once the next journey's key is formed
// (or at flush).
void coalition_line(Coalitions& co, std::string_view path, unsigned long conv,
                    unsigned long nulls, double value, char cha_sep, bool with_value,
                    bool with_null, CoalitionWork& w) {
  PendingJourney& j = *w.next;
  coalition_key(co, path, cha_sep, w, j);
  j.conv = conv;
  j.nulls = nulls;
  j.value = value;
  if (w.ready) coalition_add(co, *w.ready, with_value, with_null);
  w.next = w.ready ? w.ready : &w.b;
  w.ready = &j;
}

void coalition_flush(Coalitions& co, bool with_value, bool with_null, CoalitionWork& w) {
  if (w.ready) coalition_add(co, *w.ready, with_value, with_null);
  w.ready = nullptr;
}

void coalition_from_vec(Coalitions& co, const std::vector<std::string>& vy,
                        const std::vector<unsigned long>& vc, const std::vector<unsigned long>& vn,
                        const std::vector<double>& vv, char cha_sep, bool with_null) {
  co.conv_total = co.null_total = 0;
  const bool with_value = !vv.empty();
  CoalitionWork w;
  InterruptTicker tick;
  const std::size_t n = vy.size();
  for (std::size_t i = 0; i < n; ++i) {
    tick(vy[i].size() + 16);
    coalition_line(co, vy[i], vc[i], vn.empty() ? 0 : vn[i], with_value ? vv[i] : 0.0, cha_sep,
                   with_value, with_null, w);
  }
  coalition_flush(co, with_value, with_null, w);
}

void coalition_from_file(Coalitions& co, const std::string& file, const std::string& var_path,
                         const std::string& var_conv, const JourneyColumn& value_col,
                         const JourneyColumn& null_col, char row_sep, char cha_sep,
                         bool with_null) {
  co.conv_total = co.null_total = 0;
  JourneyReader reader(file, row_sep);
  const std::vector<std::size_t> cols =
      reader.columns({{var_path}, {var_conv}, value_col, null_col});
  const bool with_value = value_col.used, read_null = null_col.used;
  CoalitionWork w;
  double conversions = 0;
  while (reader.next()) {
    const std::string_view path = reader.field(cols[0]);
    const unsigned long conv = parse_count(reader.field(cols[1]));
    const double value = with_value ? parse_value(reader.field(cols[2])) : 0.0;
    const unsigned long nulls = read_null ? parse_count(reader.field(cols[3])) : 0;
    conversions += static_cast<double>(conv);
    coalition_line(co, path, conv, nulls, value, cha_sep, with_value, with_null, w);
  }
  coalition_flush(co, with_value, with_null, w);
  // A table without a converting journey is refused before the call.
  require_converting_journey(file, conversions);
}

double worth(int type, double C, double N) {
  switch (type) {
    case kWorthCr: return C / (C + N);
    case kWorthOdds: return N > 0 ? C / N : -HUGE_VAL;
    case kWorthDiffOdds: return (C - N + 1) * 0.5;
    case kWorthExpOdds: return 1 - std::exp(-C / N);
  }
  return 0;
}

// Shapley values of the game v(S) = sum of q_k over the observed coalitions
// k contained in S (v of the empty set 0). It is a sum of unanimity games,
// so each non-empty coalition gives q_k / |k| to each of its channels. The
// empty coalition is contained in every non-empty S: exact values split its
// quantity over all n channels; simplified values leave it out.
void distribute(const Coalitions& co, const std::vector<double>& q, bool exact,
                std::vector<double>& target) {
  const std::size_t m = co.count();
  const unsigned long n = co.n();
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t K = co.size(k);
    if (K == 0) {
      if (exact && n > 0) {
        const double share = q[k] / static_cast<double>(n);
        for (double& t : target) t += share;
      }
      continue;
    }
    const double share = q[k] / static_cast<double>(K);
    const unsigned long* ix = co.begin(k);
    for (std::size_t j = 0; j < K; ++j) target[ix[j]] += share;
  }
}

void check_inputs(int flg_file, bool has_value, bool has_null,
                  const std::vector<std::string>& vy, const std::vector<unsigned long>& vc,
                  const std::vector<double>& vv, const std::vector<unsigned long>& vn,
                  int type_worth) {
  if (type_worth < kWorthSum || type_worth > kWorthExpOdds)
    throw std::invalid_argument("type_worth must be a worth code from 0 to 4 (got " +
                                std::to_string(type_worth) + ")");
  if (flg_file != 0) return;
  const std::size_t n = vy.size();
  if (vc.size() < n)
    throw std::invalid_argument("shapley: " + std::to_string(vc.size()) +
                                " conversion counts for " + std::to_string(n) + " paths");
  // An empty vector means no such column unless the column is named.
  if ((!vv.empty() || has_value) && vv.size() < n)
    throw std::invalid_argument("shapley: " + std::to_string(vv.size()) + " values for " +
                                std::to_string(n) + " paths");
  if ((!vn.empty() || has_null) && vn.size() < n)
    throw std::invalid_argument("shapley: " + std::to_string(vn.size()) + " null counts for " +
                                std::to_string(n) + " paths");
}

// The core; `refuse_unbounded_odds` turns worth "odds" over null counts that
// sum to 0 (every weight infinite) into an error instead of NaN credits.
// flg_value, flg_null: 1 the column is named (an empty name included), 0 it
// is not, -1 an empty name means no column.
void shapley_run(int* flg_file, std::string* file, std::string* var_path, std::string* var_conv,
                 std::string* var_value, std::string* var_null, std::vector<std::string>* vy,
                 std::vector<unsigned long>* vc, std::vector<double>* vv,
                 std::vector<unsigned long>* vn, std::string* row_sep, std::string* cha_sep,
                 int* flg_simplified, int* type_worth, int* flg_write_nulls, int* flg_write_paths,
                 std::string* file_output, std::vector<std::string>* channel_names,
                 std::vector<double>* params, std::vector<double>* path_ids,
                 std::vector<std::string>* paths, std::vector<std::string>* row_channels,
                 std::vector<double>* positions, std::vector<double>* conv_credits,
                 std::vector<double>* value_credits, std::vector<double>* credit_totals,
                 std::vector<double>* channel_conv, std::vector<double>* channel_value,
                 bool refuse_unbounded_odds, int flg_value, int flg_null) {
  const int type = *type_worth;
  const JourneyColumn value_col = optional_column(*var_value, flg_value);
  const JourneyColumn null_col = optional_column(*var_null, flg_null);
  const bool has_value = value_col.used;
  const bool has_null = null_col.used;
  check_inputs(*flg_file, has_value, has_null, *vy, *vc, *vv, *vn, type);
  // Before anything is opened: a result file that is the journey file would
  // be truncated before the journeys are read.
  if (*flg_file != 0) refuse_same_file(*file, *file_output);

  const bool with_null = type != kWorthSum;

  // Channel indices start at 0, so the names must start empty too.
  channel_names->clear();
  Coalitions co;
  co.names = channel_names;
  if (*flg_file != 0)
    coalition_from_file(co, *file, *var_path, *var_conv, value_col, null_col,
                        sep_char(*row_sep), sep_char(*cha_sep), with_null);
  else
    coalition_from_vec(co, *vy, *vc, *vn, *vv, sep_char(*cha_sep), with_null);
  const unsigned long n = co.n();
  const std::size_t m = co.count();

  const bool by_worth = type != kWorthSum && has_null;
  if (by_worth && type == kWorthOdds && refuse_unbounded_odds && co.null_total == 0)
    throw std::invalid_argument("var_null: the null counts of column '" + *var_null +
                                "' sum to 0, so worth \"odds\" (conversions / nulls) is "
                                "infinite for every channel; use another type_worth or give "
                                "null counts");

  // Quantities to distribute: worths, or the conversions (and for "sum" the
  // values) of the coalitions with any journey activity.
  std::vector<double> q(m, 0.0), qv;
  const bool sum_values = type == kWorthSum && has_value;
  if (sum_values) qv.assign(m, 0.0);
  if (by_worth) {
    double top = -HUGE_VAL;
    for (std::size_t k = 0; k < m; ++k) {
      const double C = co.sums[k].conv, N = co.sums[k].nulls;
      if (C + N > 0) {
        q[k] = worth(type, C, N);
        if (type == kWorthOdds) top = std::max(top, q[k]);
      }
    }
    // Coalitions without nulls take the largest odds seen.
    if (type == kWorthOdds)
      for (double& x : q)
        if (x == -HUGE_VAL) x = top;
  } else {
    for (std::size_t k = 0; k < m; ++k)
      if (co.sums[k].conv + co.sums[k].nulls > 0) {
        q[k] = co.sums[k].conv;
        if (sum_values) qv[k] = co.sums[k].value;
      }
  }

  params->assign(n, 0.0);
  const bool exact = *flg_simplified == 0;
  if (by_worth) {
    distribute(co, q, exact, *params);
  } else {
    channel_conv->assign(n, 0.0);
    distribute(co, q, exact, *channel_conv);
    if (sum_values) {
      channel_value->assign(n, 0.0);
      distribute(co, qv, exact, *channel_value);
    }
  }

  if (type == kWorthSum) {
    if (!file_output->empty())
      write_channel_file(*file_output, *row_sep, *channel_names, *channel_conv,
                         has_value ? channel_value : nullptr);
    return;
  }

  double default_weight = by_worth ? type_default_weight(type, co.conv_total, co.null_total) : 1;
  auto path_pass = [&](double dw) {
    credit_totals->assign(n, 0.0);
    if (*flg_file != 0)
      attribution_from_file(file, var_path, var_conv, var_value, row_sep, cha_sep,
                            flg_write_nulls, flg_write_paths, file_output, &co.channels, params,
                            &dw, path_ids, paths, row_channels, positions, conv_credits,
                            value_credits, credit_totals, has_value ? 1 : 0);
    else
      attribution_from_vec(vy, vc, vv, &co.channels, cha_sep, flg_write_nulls, flg_write_paths,
                           file_output, row_sep, params, &dw, path_ids, paths, row_channels,
                           positions, conv_credits, value_credits, credit_totals);
  };
  if (by_worth)
    path_pass(default_weight);
  else
    refine_without_nulls(*channel_conv, params, *credit_totals,
                         {path_ids, paths, row_channels, positions, conv_credits, value_credits},
                         [&] { path_pass(1.0); });

  params->push_back(default_weight);
  hide_index(params);
}

}  // namespace

void shapley_cpp(int* flg_file, std::string* file, std::string* var_path, std::string* var_conv,
                 std::string* var_value, std::string* var_null, std::vector<std::string>* vy,
                 std::vector<unsigned long>* vc, std::vector<double>* vv,
                 std::vector<unsigned long>* vn, std::string* row_sep, std::string* cha_sep,
                 int* flg_simplified, int* type_worth, int* flg_write_nulls, int* flg_write_paths,
                 std::string* file_output, std::vector<std::string>* channel_names,
                 std::vector<double>* params, std::vector<double>* path_ids,
                 std::vector<std::string>* paths, std::vector<std::string>* row_channels,
                 std::vector<double>* positions, std::vector<double>* conv_credits,
                 std::vector<double>* value_credits, std::vector<double>* credit_totals,
                 std::vector<double>* channel_conv, std::vector<double>* channel_value) {
  shapley_run(flg_file, file, var_path, var_conv, var_value, var_null, vy, vc, vv, vn, row_sep,
              cha_sep, flg_simplified, type_worth, flg_write_nulls, flg_write_paths, file_output,
              channel_names, params, path_ids, paths, row_channels, positions, conv_credits,
              value_credits, credit_totals, channel_conv, channel_value, false, -1, -1);
}

result_pair shapley_py(int flg_file, std::string file, std::string var_path, std::string var_conv,
                       std::string var_value, std::string var_null, std::vector<std::string>& vy,
                       std::vector<unsigned long>& vc, std::vector<double>& vv,
                       std::vector<unsigned long>& vn, std::string row_sep, std::string cha_sep,
                       int flg_simplified, int type_worth, int flg_write_nulls,
                       int flg_write_paths, std::string file_output, int /*verbose*/,
                       int flg_value, int flg_null) {
  use_c_numeric_locale();
  std::vector<std::string> channel_names, paths, row_channels;
  std::vector<double> params, path_ids, positions, conv_credits, value_credits, credit_totals,
      channel_conv, channel_value;
  shapley_run(&flg_file, &file, &var_path, &var_conv, &var_value, &var_null, &vy, &vc, &vv, &vn,
              &row_sep, &cha_sep, &flg_simplified, &type_worth, &flg_write_nulls,
              &flg_write_paths, &file_output, &channel_names, &params, &path_ids, &paths,
              &row_channels, &positions, &conv_credits, &value_credits, &credit_totals,
              &channel_conv, &channel_value, true, flg_value, flg_null);
  result_pair res;
  res.first.push_back(std::move(channel_names));
  res.first.push_back(std::move(paths));
  res.first.push_back(std::move(row_channels));
  for (std::vector<double>* v : {&params, &path_ids, &positions, &conv_credits, &value_credits,
                                 &credit_totals, &channel_conv, &channel_value})
    res.second.push_back(std::move(*v));
  return res;
}

// ---- log-factorials and power sets ------------------------------------------

double log_factorial(std::uint64_t n) {
  if (n > kLogFactorialSumMax) return std::lgamma(static_cast<double>(n) + 1.0);
  double s = 0;
  for (std::uint64_t k = n; k > 1; --k) s += std::log(static_cast<double>(k));
  return s;
}

std::vector<std::vector<std::uint64_t>> getAllSubsets(std::vector<std::uint64_t> v) {
  const std::size_t n = v.size();
  if (n > kMaxSubsetElements)
    throw std::length_error("getAllSubsets: " + std::to_string(n) + " elements have 2^" +
                            std::to_string(n) + " subsets, more than 2^" +
                            std::to_string(kMaxSubsetElements) + " can be held");
  const std::size_t count = std::size_t(1) << n;
  // Each subset: its vector, its elements (n / 2 on average) and the
  // allocator's overhead.
  refuse_beyond_memory(
      count * (sizeof(std::vector<std::uint64_t>) + 16 + (n / 2 + 1) * sizeof(std::uint64_t)),
      "the power set of " + std::to_string(n) + " elements");
  std::vector<std::vector<std::uint64_t>> out;
  out.reserve(count);
  out.emplace_back();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t have = out.size();
    for (std::size_t t = 0; t < have; ++t) {
      std::vector<std::uint64_t> s;
      s.reserve(out[t].size() + 1);
      s.assign(out[t].begin(), out[t].end());
      s.push_back(v[i]);
      out.push_back(std::move(s));
      if ((out.size() & 0xFFFF) == 0) check_interrupt();
    }
  }
  return out;
}
