// The Shapley core called directly, as the models that build on it do:
// journeys of channel indices joined by blanks, no files, no printing.
// Built and run by tests/test_shapley_native.py.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "functions.h"
#include "models/shapley.h"

#include "check.h"

typedef std::vector<std::string> S;
typedef std::vector<double> D;
typedef std::vector<unsigned long> U;

struct Run {
  S names, paths, rows;
  D params, ids, pos, conv, value, totals, ch_conv, ch_value;

  Run(S vy, U vc, U vn, int worth, std::string var_null = "", int simplified = 1) {
    int flg_file = 0, wn = 0, wp = 0;
    std::string empty, blank = " ";
    D vv;
    shapley_cpp(&flg_file, &empty, &empty, &empty, &empty, &var_null, &vy, &vc, &vv, &vn, &empty,
                &blank, &simplified, &worth, &wn, &wp, &empty, &names, &params, &ids, &paths,
                &rows, &pos, &conv, &value, &totals, &ch_conv, &ch_value);
  }
};

static bool near(double a, double b) { return std::fabs(a - b) < 1e-12; }

typedef std::vector<std::uint64_t> Set;

// Exact Shapley values by the subset algorithm itself: every non-empty subset
// S of the n channels, in the order of getAllSubsets, is worth the summed
// quantities of the coalitions inside it (the empty coalition is inside every
// S); its members gain w+ v(S) and the other channels lose w- v(S), with the
// weights formed from log_factorial.
static D subset_algorithm(unsigned long n, const std::map<Set, double>& quantity) {
  Set all;
  for (unsigned long i = 0; i < n; ++i) all.push_back(i);
  std::vector<Set> subsets = getAllSubsets(all);
  subsets.erase(subsets.begin());
  D target(n, 0.0);
  const double L_n = log_factorial(n);
  for (const Set& S : subsets) {
    double v = 0;
    for (const auto& kq : quantity)
      if (std::includes(S.begin(), S.end(), kq.first.begin(), kq.first.end())) v += kq.second;
    const unsigned long s = S.size();
    const double w_in = std::exp(log_factorial(s - 1) + log_factorial(n - s + 1) -
                                 std::log(static_cast<double>(n - s + 1)) - L_n);
    for (std::uint64_t i : S) target[i] += w_in * v;
    if (s == n) continue;
    const double w_out = std::exp(log_factorial(s) + log_factorial(n - s) -
                                  std::log(static_cast<double>(n - s)) - L_n);
    for (unsigned long j = 0; j < n; ++j)
      if (!std::binary_search(S.begin(), S.end(), j)) target[j] -= w_out * v;
  }
  return target;
}

// Random games of up to 12 channels, empty journeys included: exact mode of
// the core against the subset algorithm, for the conversions ("sum") and for
// the worths ("cr" with null counts).
static void exact_mode_against_subsets() {
  std::mt19937 rng(20240917u);
  for (unsigned long want = 1; want <= 12; ++want)
    for (int rep = 0; rep < 3; ++rep) {
      S vy;
      U vc, vn;
      const unsigned long journeys = 2 + rng() % 25;
      for (unsigned long k = 0; k < journeys; ++k) {
        std::string path;
        // About one journey in six is empty; repeats of a channel are kept.
        const unsigned long len = rng() % 6 == 0 ? 0 : 1 + rng() % (want + 1);
        for (unsigned long p = 0; p < len; ++p) {
          if (p) path += " ";
          path += "ch" + std::to_string(rng() % want);
        }
        vy.push_back(path);
        vc.push_back(rng() % 10);
        vn.push_back(rng() % 10);
      }
      for (int worth : {0, 1}) {
        Run r(vy, vc, vn, worth, worth ? "n" : "", 0);
        const unsigned long n = r.names.size();
        std::map<std::string, std::uint64_t> index;
        for (unsigned long i = 0; i < n; ++i) index[r.names[i]] = i;
        // The coalitions' conversions and nulls, keyed by sorted channel sets.
        std::map<Set, std::pair<double, double>> sums;
        for (unsigned long k = 0; k < vy.size(); ++k) {
          Set c;
          std::size_t b = 0;
          while (b < vy[k].size()) {
            std::size_t e = vy[k].find(' ', b);
            if (e == std::string::npos) e = vy[k].size();
            c.push_back(index.at(vy[k].substr(b, e - b)));
            b = e + 1;
          }
          std::sort(c.begin(), c.end());
          c.erase(std::unique(c.begin(), c.end()), c.end());
          sums[c].first += static_cast<double>(vc[k]);
          sums[c].second += static_cast<double>(vn[k]);
        }
        std::map<Set, double> q;
        double scale = 1;
        for (const auto& s : sums) {
          const double C = s.second.first, N = s.second.second;
          q[s.first] = worth == 0 ? C : (C + N > 0 ? C / (C + N) : 0.0);
          scale += std::fabs(q[s.first]);
        }
        const D want_values = subset_algorithm(n, q);
        D got = worth == 0 ? r.ch_conv : r.params;
        if (worth != 0) {
          unhide_index(&got);
          got.pop_back();  // the default weight
        }
        CHECK(got.size() == n);
        if (got.size() != n) continue;
        for (unsigned long i = 0; i < n; ++i)
          CHECK(std::fabs(got[i] - want_values[i]) <= 1e-10 * scale);
      }
    }
}

static void log_factorials_and_subsets() {
  CHECK(log_factorial(0) == 0.0 && log_factorial(1) == 0.0);
  CHECK(near(log_factorial(5), std::log(120.0)));
  for (std::uint64_t n : {2ul, 12ul, 20ul, 170ul, 1000ul})
    CHECK(std::fabs(log_factorial(n) - std::lgamma(n + 1.0)) <= 1e-12 * std::lgamma(n + 1.0));
  // Past the summed range the value still comes back at once, finite.
  for (std::uint64_t n : {kLogFactorialSumMax + 1, std::uint64_t(1) << 62, ~std::uint64_t(0)}) {
    const double l = log_factorial(n);
    CHECK(std::isfinite(l) && std::fabs(l - std::lgamma(static_cast<double>(n) + 1.0)) <= 1e-12 * l);
  }

  CHECK(getAllSubsets({}) == std::vector<Set>{Set{}});
  CHECK((getAllSubsets({0, 1, 2}) ==
         std::vector<Set>{{}, {0}, {1}, {0, 1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}}));
  // Subset t holds the elements whose bits are set in t, in the order of v.
  const Set v = {9, 4, 7, 4, 1};
  const std::vector<Set> p = getAllSubsets(v);
  CHECK(p.size() == 32);
  for (std::size_t t = 0; t < p.size() && t < 32; ++t) {
    Set want;
    for (std::size_t i = 0; i < v.size(); ++i)
      if (t >> i & 1) want.push_back(v[i]);
    CHECK(p[t] == want);
  }
  CHECK(throws<std::length_error>([] { getAllSubsets(Set(kMaxSubsetElements + 1, 0)); }));
  CHECK(throws<std::length_error>([] { getAllSubsets(Set(64, 0)); }));
}

// The installed check reports a signal at its third call, so the build of a
// power set of 2^20 subsets stops part of the way if it looks now and then.
static int calls = 0;
static int signal_at_third_call() { return ++calls >= 3 ? 1 : 0; }

static void subsets_answer_an_interrupt() {
  const interrupt_check_fn before = set_interrupt_check(signal_at_third_call);
  CHECK(before == nullptr);
  Set v(20);
  for (std::uint64_t i = 0; i < v.size(); ++i) v[i] = i;
  CHECK(throws<Interrupted>([&] { getAllSubsets(v); }));
  CHECK(calls == 3);
  set_interrupt_check(nullptr);
}

int main() {
  // Null counts without a null column: for every worth the channel
  // conversions are the simplified values of the conversions.
  for (int worth = 0; worth <= 4; ++worth) {
    Run r({"0 1", "1", "2 0", "1 0"}, {2, 1, 0, 4}, {1, 0, 1, 1}, worth);
    CHECK((r.names == S{"0", "1", "2"}));
    CHECK(r.ch_conv.size() == 3);
    CHECK(near(r.ch_conv[0], 3.0) && near(r.ch_conv[1], 4.0) && near(r.ch_conv[2], 0.0));
    CHECK(r.params.size() == (worth == 0 ? 3u : 4u));
    CHECK(r.ch_value.empty());
  }
  // "odds" with a null column whose counts are all 0 keeps infinite weights
  // for these callers instead of failing.
  {
    Run r({"0", "1"}, {1, 2}, {0, 0}, 2, "n");
    D p = r.params;
    unhide_index(&p);
    CHECK(p.size() == 3 && std::isinf(p[2]));
  }
  // Sizes and codes are checked.
  CHECK(throws<std::invalid_argument>([] { Run r({"0", "1"}, {1}, {}, 0); }));
  CHECK(throws<std::invalid_argument>([] { Run r({"0"}, {1}, {}, 9); }));
  CHECK(throws<std::invalid_argument>([] { Run r({"0", "1"}, {1, 1}, {1}, 2, "n"); }));
  log_factorials_and_subsets();
  exact_mode_against_subsets();
  subsets_answer_an_interrupt();
  std::printf("%d checks, %d failed\n", checks, failures);
  return failures ? 1 : 0;
}
