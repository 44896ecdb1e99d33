// Checks of the journey logistic objective, the gradient-descent optimiser and
// the logistic-regression core that Python cannot reach directly. Built and
// run by tests/test_logistic_native.py.
#include <Python.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "functions.h"
#include "models/logistic.h"

#include "check.h"
#include "interrupt.h"

typedef std::vector<std::string> S;
typedef std::vector<double> D;
typedef std::vector<unsigned long> U;

static bool near(double a, double b, double tol) { return std::fabs(a - b) <= tol; }

static ll_data_t_cj block(S keys, U c, U n, unsigned long params) {
  ll_data_t_cj b;
  b.row_keys = keys;
  b.row_conversions = c;
  b.row_nulls = n;
  for (std::size_t k = 0; k < c.size(); ++k) b.n_total += c[k] + n[k];
  b.n_params = params;
  return b;
}

// The closed form of the objective, evaluated directly from the keys.
static double closed_value(const ll_data_t_cj& b, const arma::vec& x, arma::vec& g) {
  g.zeros(b.n_params);
  double f = 0;
  const double N = static_cast<double>(b.n_total);
  for (std::size_t k = 0; k < b.row_keys.size(); ++k) {
    std::vector<unsigned long> idx;
    std::istringstream in(b.row_keys[k]);
    for (unsigned long i; in >> i;) idx.push_back(i);
    double s = 0;
    for (unsigned long i : idx) s += x(i);
    const double p = 1 / (1 + std::exp(-s));
    const double c = static_cast<double>(b.row_conversions[k]);
    const double n = static_cast<double>(b.row_nulls[k]);
    if (c > 0) f -= c * std::log(p) / N;
    if (n > 0) f -= n * std::log(1 - p) / N;
    for (unsigned long i : idx) g(i) += (c * (p - 1) + n * p) / N;
  }
  return f;
}

static void objective_checks() {
  // No rows: value 0 and a gradient of zeros.
  {
    ll_data_t_cj b = block({}, {}, {}, 3);
    arma::vec g;
    CHECK(ll_fn_cj(arma::vec(3, arma::fill::ones), &g, &b) == 0.0);
    CHECK(g.n_elem == 3 && arma::all(g == 0));
  }
  // At x = 0: log 2 and (1/N) sum m_kj (n_k - c_k) / 2; a row without counts
  // adds nothing; "0 1 1" counts channel 1 twice; the empty key has no
  // intercept, so it adds to the value only.
  ll_data_t_cj b = block({"0 1", "0 1 1", "0 2 1", "0 2", ""}, {3, 1, 2, 0, 1},
                         {1, 4, 2, 0, 3}, 3);
  {
    arma::vec g;
    const double f = ll_fn_cj(arma::vec(3, arma::fill::zeros), &g, &b);
    const double N = 17;
    CHECK(near(f, std::log(2.0), 1e-15));
    CHECK(near(g(0), ((1 - 3) + (4 - 1) + (2 - 2)) / 2.0 / N, 1e-15));
    CHECK(near(g(1), ((1 - 3) + 2 * (4 - 1) + (2 - 2)) / 2.0 / N, 1e-15));
    CHECK(near(g(2), 0.0, 1e-15));
    // Without the gradient the value is the same.
    CHECK(ll_fn_cj(arma::vec(3, arma::fill::zeros), nullptr, &b) == f);
  }
  // Against the closed form and central differences away from 0, with the
  // keys parsed at every call and with the design parsed once.
  {
    ll_data_t_cj prepared = b;
    ll_prepare_design(&prepared);
    const arma::vec x = {0.3, -1.2, 0.7};
    arma::vec g, gp, want;
    const double f = ll_fn_cj(x, &g, &b);
    const double fp = ll_fn_cj(x, &gp, &prepared);
    const double fw = closed_value(b, x, want);
    CHECK(near(f, fw, 1e-14) && near(fp, fw, 1e-14));
    CHECK(arma::approx_equal(g, want, "absdiff", 1e-14));
    CHECK(arma::approx_equal(gp, want, "absdiff", 1e-14));
    for (arma::uword j = 0; j < 3; ++j) {
      arma::vec a = x, c = x;
      a(j) += 1e-6;
      c(j) -= 1e-6;
      const double diff = (ll_fn_cj(a, nullptr, &prepared) - ll_fn_cj(c, nullptr, &prepared)) / 2e-6;
      CHECK(near(diff, g(j), 1e-8));
    }
  }
  // A tree whose deeper rows all hang below one node: the sums of a level
  // must reach that node before it passes its own on.
  {
    ll_data_t_cj chain = block({"0 1", "0 1 2", "0 1 3", "0 1 2 2"}, {1, 2, 0, 3}, {2, 1, 4, 1}, 4);
    ll_prepare_design(&chain);
    const arma::vec x = {0.2, -0.4, 0.9, -1.1};
    arma::vec g, want;
    CHECK(near(ll_fn_cj(x, &g, &chain), closed_value(chain, x, want), 1e-14));
    CHECK(arma::approx_equal(g, want, "absdiff", 1e-14));
  }
  // Large coefficients (sums formed instead of products) agree too.
  {
    ll_data_t_cj prepared = b;
    ll_prepare_design(&prepared);
    const arma::vec x = {240.0, -240.0, 0.5};
    arma::vec g, want;
    const double f = ll_fn_cj(x, &g, &prepared);
    const double fw = closed_value(b, x, want);
    CHECK(near(f, fw, 1e-9 * std::fabs(fw)));
    CHECK(arma::approx_equal(g, want, "absdiff", 1e-12));
  }
  // exp(-s) overflows with conversions: +inf; p rounding to 1 with nulls
  // only: +inf; p rounding to 0 with nulls only: a finite value.
  {
    ll_data_t_cj o = block({"0 1"}, {1}, {0}, 2);
    ll_prepare_design(&o);
    CHECK(std::isinf(ll_fn_cj(arma::vec{0.0, -800.0}, nullptr, &o)));
    ll_data_t_cj q = block({"0 1"}, {0}, {2}, 2);
    ll_prepare_design(&q);
    CHECK(std::isinf(ll_fn_cj(arma::vec{0.0, 40.0}, nullptr, &q)));
    const double v = ll_fn_cj(arma::vec{0.0, -800.0}, nullptr, &q);
    CHECK(v == 0.0);
  }
  // Refusals: an index beyond the parameters, a bad piece, ragged vectors, a
  // parameter vector of the wrong length.
  {
    ll_data_t_cj bad = block({"0 3"}, {1}, {1}, 3);
    CHECK(throws<std::out_of_range>([&] { ll_prepare_design(&bad); }));
    CHECK(throws<std::out_of_range>([&] { ll_fn_cj(arma::vec(3, arma::fill::zeros), nullptr, &bad); }));
    ll_data_t_cj word = block({"0 x"}, {1}, {1}, 3);
    CHECK(throws<std::invalid_argument>([&] { ll_prepare_design(&word); }));
    ll_data_t_cj ragged = block({"0 1", "0"}, {1}, {1}, 3);
    CHECK(throws<std::invalid_argument>([&] { ll_prepare_design(&ragged); }));
    CHECK(throws<std::invalid_argument>([&] { ll_fn_cj(arma::vec(2, arma::fill::zeros), nullptr, &b); }));
  }
}

// ---- optimiser ----------------------------------------------------------------

// f(x) = sum_i a_i x_i: a constant gradient a, never converging unless a = 0.
struct Linear {
  arma::vec a;
  int calls = 0;
  int grad_calls = 0;
};
static double linear(const arma::vec& x, arma::vec* g, void* data) {
  Linear& l = *static_cast<Linear*>(data);
  ++l.calls;
  if (g) {
    ++l.grad_calls;
    *g = l.a;
  }
  return arma::dot(l.a, x);
}

// f(x) = |x - t|^2 / 2.
static double quad(const arma::vec& x, arma::vec* g, void* data) {
  const arma::vec& t = *static_cast<arma::vec*>(data);
  if (g) *g = x - t;
  return 0.5 * arma::dot(x - t, x - t);
}

static double nan_after(const arma::vec& x, arma::vec* g, void* data) {
  int& left = *static_cast<int*>(data);
  if (g) {
    *g = arma::vec(x.n_elem, arma::fill::ones);
    if (left-- <= 0) (*g)(0) = std::nan("");
  }
  return 0.0;
}

struct Capture {
  std::stringstream buf;
  std::streambuf* old;
  Capture() : old(std::cout.rdbuf(buf.rdbuf())) {}
  ~Capture() { std::cout.rdbuf(old); }
  std::string text() { return buf.str(); }
};

static optim::algo_settings_t adam() {
  optim::algo_settings_t s;
  s.gd_settings.method = 6;
  return s;
}

static void optimiser_checks() {
  // The first Adam step from zeros with the program's settings.
  {
    Linear l{{1.0, -2.0, 1e-4, 0.0}};
    optim::algo_settings_t s = adam();
    s.iter_max = 1;
    arma::vec x(4, arma::fill::zeros);
    Capture cap;
    const bool ok = optim::internal::gd_basic_impl(x, linear, &l, &s);
    CHECK(!ok && cap.text().empty());
    CHECK(near(x(0), -0.0999684, 1e-7) && near(x(1), 0.0999842, 1e-7));
    CHECK(near(x(2), -0.0240253, 1e-7) && x(3) == 0.0);
    CHECK(s.iterations_done == 1 && near(s.final_error, std::sqrt(5 + 1e-8), 1e-12));
    CHECK(near(s.objective_value, arma::dot(l.a, x), 1e-15));
    // Start, one iteration, verdict without gradient.
    CHECK(l.calls == 3 && l.grad_calls == 2);
  }
  // The table of stopping and verdict rules on the linear objective (which
  // never converges) and on the quadratic one (which does).
  struct Case {
    const char* what;
    int policy;
    unsigned long iter_max;
    double change_tol;
    bool converge;
    bool ok;
    bool moved;      // the caller's vector holds the final point
    unsigned long iters;
    const char* printed;  // a line that must appear, or "" for no output
  };
  const Case cases[] = {
      {"policy 0, runs out", 0, 2000, 1e-14, false, false, true, 2000, ""},
      {"iter_max 0", 0, 0, 1e-14, false, false, true, 0, ""},
      {"change tolerance 1", 0, 2000, 1.0, false, false, true, 0, ""},
      {"policy 0, converges", 0, 2000, 1e-14, true, true, true, 0, ""},
      {"policy 1, runs out", 1, 50, 1e-14, false, false, true, 50,
       "optim failure: iter_max reached before convergence could be achieved.\n"
       "optim failure: returned best guess.\niterations: 50. error: "},
      {"policy 1, stopped early", 1, 50, 1.0, false, false, true, 0,
       "optim failure: iter_max not reached but algorithm stopped."},
      {"policy 2, runs out", 2, 50, 1e-14, false, false, false, 50,
       "optim failure: best guess:"},
      {"policy 2, converges", 2, 2000, 1e-14, true, true, true, 0, ""},
      {"policy 3, converges", 3, 2000, 1e-14, true, false, false, 0,
       "optim failure: unrecognized conv_failure_switch value."},
  };
  for (const Case& c : cases) {
    optim::algo_settings_t s = adam();
    s.conv_failure_switch = c.policy;
    s.iter_max = c.iter_max;
    s.solution_change_tolerance = c.change_tol;
    s.iterations_done = 12345;
    const arma::vec start = {0.5, -0.25};
    arma::vec x = start;
    arma::vec target = {1.0, 2.0};
    Linear l{{1.0, 1.0}};
    bool ok;
    std::string out;
    {
      Capture cap;
      ok = c.converge ? optim::internal::gd_basic_impl(x, quad, &target, &s)
                      : optim::internal::gd_basic_impl(x, linear, &l, &s);
      out = cap.text();
    }
    const bool pass_ok = ok == c.ok;
    const bool pass_moved = c.moved ? !arma::approx_equal(x, start, "absdiff", 0) ||
                                          c.iters == 0
                                    : arma::approx_equal(x, start, "absdiff", 0);
    const bool pass_iters = c.converge ? s.iterations_done > 0 && s.iterations_done < 2000
                                       : s.iterations_done == c.iters;
    const bool pass_out = std::string(c.printed).empty() ? out.empty()
                                                         : out.find(c.printed) != std::string::npos;
    if (!(pass_ok && pass_moved && pass_iters && pass_out))
      std::printf("case '%s': ok %d moved %d iters %lu output '%s'\n", c.what, ok,
                  !arma::approx_equal(x, start, "absdiff", 0), s.iterations_done, out.c_str());
    CHECK(pass_ok && pass_moved && pass_iters && pass_out);
    if (c.converge && c.moved) CHECK(arma::approx_equal(x, target, "absdiff", 1e-8));
  }
  // A start already at the tolerance: true after one call, nothing stored.
  {
    Linear l{{0.0, 0.0}};
    optim::algo_settings_t s = adam();
    s.iterations_done = 777;
    arma::vec x = {3.0, 4.0};
    CHECK(optim::internal::gd_basic_impl(x, linear, &l, &s));
    CHECK(l.calls == 1 && s.iterations_done == 777 && x(0) == 3.0 && x(1) == 4.0);
  }
  // A non-finite start: message, false, the objective never called.
  {
    Linear l{{1.0, 1.0}};
    optim::algo_settings_t s = adam();
    arma::vec x = {1.0, std::numeric_limits<double>::infinity()};
    Capture cap;
    CHECK(!optim::internal::gd_basic_impl(x, linear, &l, &s));
    CHECK(l.calls == 0 && cap.text() == "gd error: non-finite initial value(s).\n");
  }
  // A gradient that turns NaN ends the run: message, false, vector as given.
  {
    int left = 3;
    optim::algo_settings_t s = adam();
    arma::vec x = {1.0, 2.0};
    Capture cap;
    CHECK(!optim::internal::gd_basic_impl(x, nan_after, &left, &s));
    CHECK(cap.text() == "gd error: non-finite gradient.\n" && x(0) == 1.0 && x(1) == 2.0);
  }
  // An unknown method is refused before the objective runs.
  {
    Linear l{{1.0}};
    optim::algo_settings_t s;
    s.gd_settings.method = 8;
    arma::vec x = {0.0};
    CHECK(throws<std::invalid_argument>([&] { optim::internal::gd_basic_impl(x, linear, &l, &s); }));
    CHECK(l.calls == 0);
  }
  // Step decay with method 0 and a unit gradient: 0.1 for iterations 1-9,
  // 0.05 for 10-19, 0.025 for 20-29.
  {
    Linear l{{1.0}};
    for (unsigned long k : {9UL, 19UL, 29UL}) {
      optim::algo_settings_t s;
      s.gd_settings.step_decay = true;
      s.iter_max = k;
      arma::vec x = {0.0};
      optim::internal::gd_basic_impl(x, linear, &l, &s);
      const double want = k == 9 ? -0.9 : k == 19 ? -1.4 : -1.65;
      CHECK(near(x(0), want, 1e-12));
      CHECK(s.gd_settings.step_size == 0.1);  // the caller's record keeps its step
    }
  }
  // Every method finds the minimum of a quadratic (Nesterov needs two calls
  // per iteration).
  for (unsigned m = 0; m <= 7; ++m) {
    for (bool maxv : {false, true}) {
      if (maxv && m < 6) continue;
      optim::algo_settings_t s;
      s.gd_settings.method = m;
      s.gd_settings.max_variant = maxv;
      s.gd_settings.step_size = m == 5 ? 1e-3 : 0.1;
      s.iter_max = 20000;
      s.gradient_tolerance = 1e-6;
      arma::vec t = {1.0, -2.0}, x = {0.0, 0.0};
      optim::internal::gd_basic_impl(x, quad, &t, &s);
      if (!arma::approx_equal(x, t, "absdiff", 1e-3)) std::printf("method %u/%d: %g %g\n", m, maxv, x(0), x(1));
      CHECK(arma::approx_equal(x, t, "absdiff", 1e-3));
    }
  }
  // Bounded search: the minimum of |x - (2, -5)|^2 inside [0, 1] x [-1, inf).
  {
    optim::algo_settings_t s;
    s.use_bounds = true;
    s.lower_limits = {0.0, -1.0};
    s.upper_limits = {1.0, std::numeric_limits<double>::infinity()};
    s.iter_max = 20000;
    s.gd_settings.method = 6;
    arma::vec t = {2.0, -5.0}, x = {0.5, 0.0};
    optim::internal::gd_basic_impl(x, quad, &t, &s);
    CHECK(x(0) > 0.99 && x(0) < 1.0 && x(1) > -1.0 && x(1) < -0.99);
    const arma::Col<int> kind = optim::determine_bounds_type(true, 4, arma::vec{0, -INFINITY, 0, -INFINITY},
                                                             arma::vec{1, 2, INFINITY, INFINITY});
    CHECK(kind(0) == 4 && kind(1) == 3 && kind(2) == 2 && kind(3) == 1);
    const arma::vec lo = {0, -INFINITY, 0, -INFINITY}, up = {1, 2, INFINITY, INFINITY};
    const arma::vec p = {0.25, 1.5, 3.0, -7.0};
    const arma::vec back = optim::inv_transform(optim::transform(p, kind, lo, up), kind, lo, up);
    CHECK(arma::approx_equal(back, p, "absdiff", 1e-12));
    s.lower_limits = {0.0};
    CHECK(throws<std::invalid_argument>([&] { optim::internal::gd_basic_impl(x, quad, &t, &s); }));
  }
  // Clipping: (3, 4) to norm 1 by the Euclidean norm, to 2 by the largest
  // element; norm order 0 is refused.
  {
    optim::gd_settings_t gd;
    gd.clip_threshold = 1.0;
    arma::vec g = {3.0, 4.0};
    optim::internal::gradient_clipping(g, gd);
    CHECK(near(g(0), 0.6, 1e-15) && near(g(1), 0.8, 1e-15));
    gd.clip_by_largest = true;
    gd.clip_threshold = 2.0;
    g = {3.0, -4.0};
    optim::internal::gradient_clipping(g, gd);
    CHECK(near(g(0), 1.5, 1e-15) && near(g(1), -2.0, 1e-15));
    gd.clip_by_largest = false;
    gd.clip_norm_order = 0;
    CHECK(throws<std::invalid_argument>([&] { optim::internal::gradient_clipping(g, gd); }));
  }
}

// ---- core -----------------------------------------------------------------------

struct Fit {
  S names, paths, rows;
  D weights, ids, pos, conv, value, totals;
  void run(S vy, U vc, U vn, D vv = {}) {
    logistic_regression_cpp(&vy, &vc, &vn, &vv, ">", &weights, &names, ",", 0, 0, "", &ids,
                            &paths, &rows, &pos, &conv, &value, &totals);
    unhide_index(&weights);
  }
};

static void core_checks() {
  // No journeys: one weight (the default, 0), nothing else.
  {
    Fit f;
    f.run({}, {}, {});
    CHECK(f.names.empty() && f.weights.size() == 1 && f.weights[0] == 0.0 && f.totals.empty());
    CHECK(f.ids.empty());
  }
  // A channel named like the intercept is an ordinary channel.
  {
    Fit f;
    f.run({"(constant)", "b"}, {3, 1}, {1, 3});
    CHECK(f.names == S({"(constant)", "b"}));
    CHECK(near(f.weights[0], 3.0, 1e-6) && near(f.weights[1], 1.0 / 3, 1e-6));
  }
  // Empty and all-blank paths: the empty one is a row without channels.
  {
    Fit f;
    f.run({"", "a"}, {1, 3}, {1, 1});
    CHECK(f.names == S({"a"}) && near(f.weights[0], 3.0, 1e-6));
    CHECK(near(f.weights[1], 4 * f.weights[0] / 6, 1e-12));
    CHECK(f.ids == D({1.0}) && near(f.totals[0], 3.0, 1e-12));
  }
  // Two calls give the same parameter vector; texts that differ only in
  // blanks share a row.
  {
    Fit a, b;
    a.run({"a>b", "a > b", "b"}, {2, 1, 1}, {1, 2, 3});
    b.run({"a>b", "a > b", "b"}, {2, 1, 1}, {1, 2, 3});
    CHECK(a.weights == b.weights && a.names == S({"a", "b"}));
  }
  // Refusals: short columns, a filled names output, counts beyond 64 bits.
  {
    S vy = {"a", "b"};
    U vc = {1}, vn = {1, 1}, big = {1UL << 63, 1UL << 63};
    D vv;
    S names, paths, rows;
    D w, ids, pos, conv, value, totals;
    auto call = [&](U& c, U& n, D& v) {
      logistic_regression_cpp(&vy, &c, &n, &v, ">", &w, &names, ",", 0, 0, "", &ids, &paths,
                              &rows, &pos, &conv, &value, &totals);
    };
    CHECK(throws<std::invalid_argument>([&] { call(vc, vn, vv); }));
    U ok = {1, 1};
    D short_v = {1.0};
    CHECK(throws<std::invalid_argument>([&] { call(ok, vn, short_v); }));
    CHECK(throws<std::overflow_error>([&] { call(big, vn, vv); }));
    names = {"x"};
    CHECK(throws<std::invalid_argument>([&] { call(ok, vn, vv); }));
  }
  // The design of hundreds of thousands of rows answers a pending Ctrl-C.
  {
    S keys(300000);
    for (std::size_t r = 0; r < keys.size(); ++r)
      keys[r] = "0 " + std::to_string(1 + r % 97) + " " + std::to_string(1 + r % 89);
    ll_data_t_cj b = block(keys, U(keys.size(), 1), U(keys.size(), 2), 98);
    CHECK(answers_pending_signal([&] { ll_prepare_design(&b); }));
  }
  // Millions of journeys answer a pending Ctrl-C inside the loop over them:
  // it stops before the last journeys' channels are known.
  {
    const std::size_t n = 1000000;
    S vy(n);
    for (std::size_t i = 0; i < n; ++i) vy[i] = "c" + std::to_string(i);
    Fit f;
    CHECK(answers_pending_signal([&] { f.run(vy, U(n, 1), U(n, 1)); }));
    CHECK(f.names.size() < n / 2);
  }
}

int main() {
  Py_Initialize();
  objective_checks();
  optimiser_checks();
  core_checks();
  std::printf("%d checks, %d failed\n", checks, failures);
  Py_Finalize();
  return failures == 0 ? 0 : 1;
}
