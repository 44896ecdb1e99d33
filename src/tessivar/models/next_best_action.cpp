// Next-best-action scoring: the best next channel of one journey under the
// rules of a training.
#include "next_best_action.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "../functions.h"

void next_best_action_cpp(std::string* new_path, std::string* sep,
                          std::vector<std::string>* path_from,
                          std::vector<unsigned long>* channel_to,
                          std::vector<double>* conversion_rate,
                          std::vector<std::string>* channels, std::string* best_channel,
                          double* best_rate, std::vector<double>* rates) {
  const std::size_t R = path_from->size();
  if (channel_to->size() != R || conversion_rate->size() != R)
    throw std::invalid_argument("path_from, channel_to and conversion_rate differ in length");
  const std::size_t nch = channels->size();
  if (nch == 0) throw std::invalid_argument("the channel list is empty: no channel to suggest");

  // A piece names the first channel of the list with its name.
  std::unordered_map<std::string_view, unsigned long> position;
  position.reserve(nch);
  // Millions of rules, channels or touches of the journey: the loops over
  // them answer Ctrl-C.
  InterruptTicker tick;
  for (std::size_t i = 0; i < nch; ++i) {
    tick((*channels)[i].size() + 32);
    position.emplace((*channels)[i], i);
  }

  std::vector<std::string_view> pieces;
  split_view(*new_path, sep_char(*sep), pieces);
  std::vector<unsigned long> idx;
  std::string name;
  for (std::string_view p : pieces) {
    tick(p.size() + 32);
    clean_channel_name(p, name);
    auto it = position.find(name);
    if (it != position.end()) idx.push_back(it->second);
  }

  // Rules by history; a later rule of the same pair replaces the earlier one.
  // A key of h indices can only meet a history of h indices.
  std::unordered_map<std::string, std::unordered_map<unsigned long, double>> rules;
  std::size_t longest = 0;
  for (std::size_t r = 0; r < R; ++r) {
    const std::string& from = (*path_from)[r];
    tick(from.size() + 64);
    std::size_t h = 1;
    for (char ch : from) h += ch == ' ';
    if (h > longest) longest = h;
    rules[from][(*channel_to)[r]] = (*conversion_rate)[r];
  }
  path_from->clear();
  channel_to->clear();
  conversion_rate->clear();

  double best = -std::numeric_limits<double>::infinity();
  bool found = false;
  unsigned long best_i = 0;
  rates->assign(nch, -std::numeric_limits<double>::infinity());
  // A NaN rate compares with nothing, so it never wins; a channel that only
  // NaN rules reach has no rule that applies and gets 0, not the -inf start.
  std::vector<char> reached(nch, 0);
  auto consider = [&](unsigned long i, double r) {
    if (r >= best) {
      best = r;
      best_i = i;
      found = true;
    }
    if (r >= (*rates)[i]) {
      (*rates)[i] = r;
      reached[i] = 1;
    }
  };
  // A key without rules offers 0 for every channel; two such keys in a row
  // change nothing more than one.
  auto no_rule = [&]() {
    tick(nch + 1);
    for (unsigned long i = 0; i < nch; ++i) consider(i, 0.0);
  };

  // Candidate keys, longest first: the whole journey, then its trailing parts.
  const std::size_t m = idx.size();
  std::string key;
  if (m == 0) {
    auto it = rules.find(key);
    if (it == rules.end()) {
      no_rule();
    } else {
      for (unsigned long i = 0; i < nch; ++i) {
        auto jt = it->second.find(i);
        consider(i, jt == it->second.end() ? 0.0 : jt->second);
      }
    }
  } else {
    std::size_t j = 0;
    if (m > longest) {
      no_rule();
      j = m - longest;
    }
    for (; j < m; ++j) {
      key.clear();
      for (std::size_t q = j; q < m; ++q) {
        if (q > j) key.push_back(' ');
        key += std::to_string(idx[q]);
      }
      tick(key.size() + 64);
      auto it = rules.find(key);
      if (it == rules.end()) {
        no_rule();
        continue;
      }
      tick(16 * nch);
      for (unsigned long i = 0; i < nch; ++i) {
        auto jt = it->second.find(i);
        consider(i, jt == it->second.end() ? 0.0 : jt->second);
      }
    }
  }
  if (!found)
    throw std::invalid_argument(
        "no candidate rate can be compared: every rule of the journey's histories is NaN");
  for (std::size_t i = 0; i < nch; ++i)
    if (!reached[i]) (*rates)[i] = 0.0;
  *best_channel = (*channels)[best_i];
  *best_rate = best;
}

result_pair next_best_action_py(std::string new_path, std::string sep,
                                std::vector<std::string>& v_index_from,
                                std::vector<double>& v_index_to,
                                std::vector<double>& v_index_value,
                                std::vector<std::string>& vchannels) {
  use_c_numeric_locale();
  const std::size_t R = v_index_from.size();
  if (v_index_to.size() != R || v_index_value.size() != R)
    throw std::invalid_argument("path_from, channel_to and conversion_rate differ in length");
  std::vector<std::string> from;
  std::vector<unsigned long> to;
  std::vector<double> value;
  from.reserve(R);
  to.reserve(R);
  value.reserve(R);
  for (std::size_t r = 0; r < R; ++r) {
    const double x = v_index_to[r];
    if (!(x >= 0 && x < 18446744073709551616.0)) continue;  // names no channel
    from.push_back(std::move(v_index_from[r]));
    to.push_back(static_cast<unsigned long>(x));
    value.push_back(v_index_value[r]);
  }
  std::string best_channel;
  double best_rate = 0;
  std::vector<double> rates;
  next_best_action_cpp(&new_path, &sep, &from, &to, &value, &vchannels, &best_channel,
                       &best_rate, &rates);
  result_pair res;
  res.first.push_back(vchannels);
  res.first.push_back(std::vector<std::string>{best_channel});
  res.second.push_back(std::vector<double>{best_rate});
  res.second.push_back(std::move(rates));
  return res;
}
