// The split of a journey's units into training and test, one fold at a time:
// unit by unit as the uniform draws fall, or as one binomial draw.
// Built and run by tests/test_choose_order_native.py.
#include <Python.h>

#include <cmath>
#include <random>
#include <vector>

#include "functions.h"
#include "models/choose_order.h"

#include "check.h"
#include "interrupt.h"

// Mean and variance of `n` one-draw splits of `units` units.
static void moments(std::mt19937& e, unsigned long units, double perc_test, int n, double& mean,
                    double& var, bool& within) {
  std::vector<double> x(n);
  within = true;
  for (int i = 0; i < n; ++i) {
    const unsigned long k = training_units(e, units, perc_test, true);
    within = within && k <= units;
    x[i] = static_cast<double>(k);
  }
  mean = 0;
  for (double v : x) mean += v;
  mean /= n;
  var = 0;
  for (double v : x) var += (v - mean) * (v - mean);
  var /= n - 1;
}

int main() {
  // Unit by unit: every unit whose draw exceeds perc_test, two engine words
  // per unit, as the draws are counted here.
  for (unsigned long units : {0UL, 1UL, 7UL, 1000UL, kUnitByUnitLimit}) {
    std::mt19937 e(99), copy(99);
    unsigned long expect = 0;
    for (unsigned long i = 0; i < units; ++i) expect += unit_draw(copy) > 0.3;
    CHECK(training_units(e, units, 0.3, false) == expect);
    CHECK(e == copy);
  }
  // One draw: binomial(units, 1 - perc_test). Its mean within four standard
  // errors, its variance within a quarter of units p (1 - p).
  {
    std::mt19937 e(5);
    const double p = 0.7, u = std::ldexp(1.0, 40);
    double mean, var;
    bool within;
    const int n = 2000;
    moments(e, 1UL << 40, 0.3, n, mean, var, within);
    CHECK(within);
    CHECK(std::fabs(mean - u * p) < 4 * std::sqrt(u * p * (1 - p) / n));
    CHECK(std::fabs(var / (u * p * (1 - p)) - 1) < 0.25);
  }
  // A share that few units reach (most go to training) and one that most
  // reach; the largest count (in pieces): never above the units.
  for (double pt : {1e-9, 0.999}) {
    std::mt19937 e(11);
    const double u = std::ldexp(1.0, 40), q = 1 - pt;
    double mean, var;
    bool within;
    const int n = 2000;
    moments(e, 1UL << 40, pt, n, mean, var, within);
    CHECK(within);
    CHECK(std::fabs(mean - u * q) < 4 * std::sqrt(u * q * pt / n) + 1);
  }
  {
    std::mt19937 e(3);
    double mean, var;
    bool within;
    moments(e, ~0UL, 0.3, 20, mean, var, within);
    CHECK(within);
    CHECK(std::fabs(mean / 18446744073709551616.0 - 0.7) < 1e-6);
  }
  // No units, one draw: no training unit.
  {
    std::mt19937 e(1);
    CHECK(training_units(e, 0, 0.3, true) == 0);
  }
  // A few journeys: only the curves of the folds and orders look for a
  // pending Ctrl-C, once each.
  {
    std::vector<std::string> vy = {"a>b", "b", "a>c>b"};
    std::vector<unsigned long> vc = {1, 2, 0}, vn = {1, 0, 3};
    int file = 0, curve = 0, verbose = 0;
    std::string none, sep = ">";
    unsigned long order = 2, npt = 10, nfold = 3, seed = 1;
    double perc_test = 0.5, perc_tol = 0.05;
    std::vector<double> orders, medians, suggested;
    CHECK(answers_pending_signal([&] {
      choose_order_cpp(&file, &none, &none, &none, &none, &none, &vy, &vc, &vn, &order, &sep,
                       &npt, &nfold, &perc_test, &seed, &perc_tol, &curve, &verbose, &orders,
                       &medians, &suggested);
    }));
  }
  std::printf("%d checks, %d failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
