// Checks of the HTA core's steps that Python cannot reach directly. Cases
// with expected values from scipy/numpy/sklearn come from the file named by
// HTA_CASES (written by tests/test_hta.py); the rest use closed forms.
// Built and run by tests/test_hta.py.
#include <Python.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "functions.h"
#include "models/hta.h"

#include "check.h"
#include "interrupt.h"

static bool close(double a, double b, double tol = 1e-12) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (std::isinf(a) || std::isinf(b)) return a == b;
  return std::fabs(a - b) <= tol * (1 + std::fabs(b));
}

static double read_num(std::istream& in) {
  std::string tok;
  in >> tok;
  return std::strtod(tok.c_str(), nullptr);
}

static void file_cases(const char* path) {
  std::ifstream in(path);
  CHECK(in.good());
  std::string kind;
  int n_sprm = 0, n_factors = 0, n_curve = 0;
  while (in >> kind) {
    if (kind == "sprm") {
      std::size_t n;
      in >> n;
      arma::vec x(n), y(n);
      for (std::size_t i = 0; i < n; ++i) x[i] = read_num(in);
      for (std::size_t i = 0; i < n; ++i) y[i] = read_num(in);
      const double expected = read_num(in);
      const arma::vec x0 = x, y0 = y;
      const double got = corr_sprm(&x, &y);
      if (!close(got, expected)) std::printf("sprm case %d: %.17g vs %.17g\n", n_sprm, got, expected);
      CHECK(close(got, expected));
      CHECK(arma::approx_equal(x, x0, "absdiff", 0) && arma::approx_equal(y, y0, "absdiff", 0));
      ++n_sprm;
    } else if (kind == "factors") {
      std::size_t T, C;
      in >> T >> C;
      std::vector<unsigned long> vc(T);
      for (auto& v : vc) in >> v;
      arma::Mat<unsigned long> lagged(T, C);
      for (std::size_t t = 0; t < T; ++t)
        for (std::size_t c = 0; c < C; ++c) in >> lagged(t, c);
      std::vector<double> expected(C), got;
      for (auto& e : expected) e = read_num(in);
      hta::channel_factors(hta::conversion_changes(vc), lagged, got);
      CHECK(got.size() == C);
      for (std::size_t c = 0; c < C && c < got.size(); ++c) {
        if (!close(got[c], expected[c], 1e-10))
          std::printf("factor case %d channel %zu: %.17g vs %.17g\n", n_factors, c, got[c],
                      expected[c]);
        CHECK(close(got[c], expected[c], 1e-10));
      }
      ++n_factors;
    } else if (kind == "curve") {
      int type;
      unsigned long npt;
      std::size_t K;
      in >> type >> npt;
      const double ratio = read_num(in);
      in >> K;
      std::vector<hta::KeyCounts> keys(K);
      for (auto& k : keys) in >> k.train_conv >> k.train_null >> k.test_conv >> k.test_null;
      std::vector<double> ey(npt + 1), ex(npt + 1), y(npt + 1), x(npt + 1);
      for (auto& v : ey) v = read_num(in);
      for (auto& v : ex) v = read_num(in);
      const double earea = read_num(in);
      const double area = hta::curve(keys, ratio, npt, type, y.data(), x.data());
      bool same = close(area, earea, 1e-12);
      for (unsigned long f = 0; f <= npt; ++f) same = same && close(y[f], ey[f]) && close(x[f], ex[f]);
      if (!same) std::printf("curve case %d: area %.17g vs %.17g\n", n_curve, area, earea);
      CHECK(same);
      ++n_curve;
    }
  }
  CHECK(n_sprm > 0 && n_factors > 0 && n_curve > 0);
}

static void rank_correlation_refusals() {
  arma::vec a = {1, 2, std::nan("")}, b = {1, 2, 3}, c = {1, 2};
  CHECK(throws<std::invalid_argument>([&] { corr_sprm(&a, &b); }));
  CHECK(throws<std::invalid_argument>([&] { corr_sprm(&b, &a); }));
  CHECK(throws<std::invalid_argument>([&] { corr_sprm(&b, &c); }));
}

static void carry_over_checks() {
  // Rates 0 and >= 1 are certain outcomes: no draw, everything or nothing
  // carried, carried touches carried on again.
  for (double a : {0.0, 1.0, 2.5}) {
    arma::Mat<unsigned long> tr = {{10, 4}, {0, 0}, {0, 1}};
    gb::engine.seed(99);
    const std::mt19937 before = gb::engine;
    hta::carry_over(tr, {a, a}, 0, 0, 1);
    CHECK(gb::engine == before);
    if (a == 0) {
      CHECK(tr(0, 0) == 10 && tr(1, 0) == 0 && tr(2, 0) == 0 && tr(2, 1) == 1);
    } else {
      CHECK(tr(0, 0) == 10 && tr(1, 0) == 10 && tr(2, 0) == 10);
      CHECK(tr(0, 1) == 4 && tr(1, 1) == 4 && tr(2, 1) == 5);
    }
  }
  // A carried sum beyond 64 bits is refused, not wrapped.
  arma::Mat<unsigned long> big(3, 1, arma::fill::zeros);
  big(0, 0) = 1UL << 63;
  big(1, 0) = 1UL << 63;
  CHECK(throws<std::overflow_error>([&] { hta::carry_over(big, {1.0}, 0, 0, 1); }));
  // Binomial carry: mean n * a within 4 standard errors over periods.
  arma::Mat<unsigned long> tr(2, 1, arma::fill::zeros);
  double sum = 0;
  const int reps = 2000;
  gb::engine.seed(5);
  for (int i = 0; i < reps; ++i) {
    tr(0, 0) = 100;
    tr(1, 0) = 0;
    hta::carry_over(tr, {0.3}, 0, 0, 1);
    sum += static_cast<double>(tr(1, 0));
  }
  const double se = std::sqrt(100 * 0.3 * 0.7 / reps);
  CHECK(std::fabs(sum / reps - 30) < 4 * se);
}

static void lag_checks() {
  // One channel, 10^5 touches in period 0: the share kept in its period is
  // 1 - exp(-lambda) and the mean lag that of a geometric law,
  // 1 / (exp(lambda) - 1); within 3 standard errors.
  for (double mean_length : {1.0, 3.0}) {
    const double lambda = 2.0 / mean_length;
    const unsigned long n = 100000;
    arma::Mat<unsigned long> tr(80, 1, arma::fill::zeros);
    tr(0, 0) = n;
    gb::engine.seed(17);
    hta::lag(tr, lambda, 0, 0, 1);
    double total = 0, lag_sum = 0, lag_sq = 0;
    for (arma::uword t = 0; t < tr.n_rows; ++t) {
      const double k = static_cast<double>(tr(t, 0));
      total += k;
      lag_sum += k * t;
      lag_sq += k * t * t;
    }
    CHECK(total == n);  // nothing reaches past 80 periods
    const double p = 1 - std::exp(-lambda);
    const double kept = static_cast<double>(tr(0, 0)) / n;
    CHECK(std::fabs(kept - p) < 3 * std::sqrt(p * (1 - p) / n));
    const double mean = lag_sum / n, var = lag_sq / n - mean * mean;
    const double expected = 1 / (std::exp(lambda) - 1);
    CHECK(std::fabs(mean - expected) < 3 * std::sqrt(var / n));
  }
  // Touches of the last period stay only with lag 0; the rest is lost.
  arma::Mat<unsigned long> tr(3, 1, arma::fill::zeros);
  tr(2, 0) = 1000;
  hta::lag(tr, 2.0, 0, 0, 1);
  CHECK(tr(0, 0) == 0 && tr(1, 0) == 0 && tr(2, 0) < 1000 && tr(2, 0) > 700);
  // Lags far beyond any period index are lost without wrapping t + lag.
  arma::Mat<unsigned long> far(3, 1);
  far.fill(500);
  hta::lag(far, 1e-300, 0, 0, 1);
  CHECK(arma::accu(far) == 0);
}

static void draw_checks() {
  const double below_one = 0x1.fffffffffffffp-1;
  CHECK(hta::draw_index(below_one, 3) == 2);
  CHECK(hta::draw_index(0.0, 3) == 0);
  CHECK(hta::draw_index(below_one, ~0UL) < ~0UL);
  CHECK(hta::draw_index(below_one, (1UL << 60) + 1) <= (1UL << 60));
  CHECK(hta::draw_index(0.5, 1) == 0);
  gb::engine.seed(3);
  const std::mt19937 before = gb::engine;
  CHECK(hta::binomial(10, -0.2) == 0 && hta::binomial(10, 0.0) == 0);
  CHECK(hta::binomial(10, std::nan("")) == 0);
  CHECK(hta::binomial(10, 1.0) == 10 && hta::binomial(10, 1.7) == 10);
  CHECK(hta::binomial(0, 0.5) == 0);
  CHECK(gb::engine == before);
  CHECK(hta::binomial(10, 0.5) <= 10);
}

static void median_and_key_checks() {
  const double nan = std::nan("");
  CHECK(hta::median({3, 1, 2}) == 2);
  CHECK(hta::median({4, 1, 3, 2}) == 2.5);
  CHECK(hta::median({nan, 5, nan, 1}) == 3);
  CHECK(std::isnan(hta::median({nan, nan})));
  CHECK(std::isnan(hta::median({})));
  CHECK(hta::median({1, INFINITY, INFINITY}) == INFINITY);
  CHECK(unique_and_sort_path("3 1") == " 1 3");
  CHECK(unique_and_sort_path("1 3") == " 1 3");
  CHECK(unique_and_sort_path("3 1 3") == " 1 3");
  CHECK(unique_and_sort_path("5 0 2 0") == " 0 2 5");
  CHECK(unique_and_sort_path("12") == " 12");
}

static void interrupt_checks() {
  // The curve over millions of test keys answers a pending Ctrl-C from its
  // sort of their scores.
  {
    std::vector<hta::KeyCounts> keys(1u << 21);
    for (std::size_t k = 0; k < keys.size(); ++k)
      keys[k] = {k % 7, (k * 2654435761u) % 1000 + 1, k % 3, k % 2};
    std::vector<double> y(11), x(11);
    CHECK(answers_pending_signal([&] { hta::curve(keys, 0.5, 10, 0, y.data(), x.data()); }));
  }
  // Simulations of a few hundred thousand touches each: neither a lag nor a
  // period's paths reach a look on their own, the paths of all simulations
  // together do.
  {
    std::vector<unsigned long> vc = {50, 60, 40};
    std::vector<double> vv, vcr = {0.01, 0.01}, vctr = {1.0, 1.0}, vads = {0.0, 0.0};
    arma::Mat<unsigned long> traffic(3, 2);
    traffic.fill(100000);
    double cr = 0.01, mean_length = 2.0, perc_test = 0.5, auc = 0;
    unsigned long nsim = 8, seed = 1, npt = 10;
    int worth = 0, verbose = 0, roc = 0, type_roc = 0;
    arma::mat conv, values;
    std::vector<double> cy, cx;
    CHECK(answers_pending_signal([&] {
      hta_model_cpp(&vc, &vv, &traffic, &cr, &vcr, &vctr, &mean_length, &vads, &nsim, &seed,
                    &worth, &verbose, &roc, &type_roc, &perc_test, &npt, &conv, &values, &cy,
                    &cx, &auc);
    }));
  }
}

int main() {
  Py_Initialize();
  interrupt_checks();
  const char* cases = std::getenv("HTA_CASES");
  CHECK(cases != nullptr);
  if (cases) file_cases(cases);
  rank_correlation_refusals();
  carry_over_checks();
  lag_checks();
  draw_checks();
  median_and_key_checks();
  std::printf("%d checks, %d failed\n", checks, failures);
  return failures ? 1 : 0;
}
