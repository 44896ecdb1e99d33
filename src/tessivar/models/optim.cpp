// Gradient-descent optimiser: eight update rules, search inside bounds by a
// change of variables, gradient clipping, step decay, a trace and the verdict
// step. Messages go to the process's standard output.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "../functions.h"
#include "logistic.h"

namespace optim {

// Minimises an objective by repeated gradient steps and says whether it converged. gd_basic_impl
// drives the run: it wraps the objective so that a bounded search works in unbounded variables,
// then loops over gd_update for the step, the objective for the new gradient, optional clipping
// and the stop tests. The step size, the moment vectors and the last step carry over between
// iterations. The point is mapped back before error_reporting sees it, because that calls the
// caller's own objective in the original variables. A non-finite start or gradient ends the run
// with the caller's vector unchanged.
algo_settings_t::algo_settings_t() : random_seed(gb::device_draw()) {}

namespace {

// Keeps the logarithms in transform finite for a value exactly on a limit: with lower limit 0 and
// p = 0 the result is log(2^-52), about -36.04, not minus infinity.
constexpr double kEps = 2.220446049250313e-16;  // 2^-52

double norm2(const arma::vec& g) { return g.n_elem == 0 ? 0.0 : arma::norm(g, 2); }

bool all_finite(const arma::vec& v) {
  for (double a : v)
    if (!std::isfinite(a)) return false;
  return true;
}

void print_row(const arma::vec& v) { arma::trans(v).print(std::cout); }

// Diagonal of jacobian_adjust, without the n-by-n matrix.
arma::vec jacobian_diag(const arma::vec& y, const arma::Col<int>& kind, const arma::vec& lower,
                        const arma::vec& upper) {
  const arma::uword n = y.n_elem;
  arma::vec d(n, arma::fill::ones);
  for (arma::uword i = 0; i < n; ++i) {
    switch (kind(i)) {
      case 2: d(i) = std::exp(y(i)); break;
      case 3: d(i) = std::exp(-y(i)); break;
      // Slope of the S-shaped map in inv_transform; the denominator is (1 + ey)^2. Limits 0 and 1
      // with y = 0 give 1/4, the steepest point, and the slope fades towards either limit.
      case 4: {
        const double ey = std::exp(y(i));
        d(i) = ey * (upper(i) - lower(i) + 2 * kEps) / (1 + 2 * ey + ey * ey);
        break;
      }
      default: break;
    }
  }
  return d;
}

void check_limits(const algo_settings_t& s, arma::uword n) {
  if (s.use_bounds && (s.lower_limits.n_elem < n || s.upper_limits.n_elem < n))
    throw std::invalid_argument(
        "optimiser: with use_bounds, lower_limits and upper_limits need one element per "
        "parameter (" + std::to_string(n) + ")");
}

// gd_update repeats this check because its switch treats whatever is left over as method 7.
void check_method(const gd_settings_t& gd) {
  if (gd.method > 7)
    throw std::invalid_argument("optimiser: unknown gd_settings.method " +
                                std::to_string(gd.method) + " (0 to 7)");
}

void check_gradient(const arma::vec& g, arma::uword n) {
  if (g.n_elem != n)
    throw std::invalid_argument("optimiser: the objective gave a gradient of " +
                                std::to_string(g.n_elem) + " elements for " + std::to_string(n) +
                                " parameters");
}

// Each level adds to the one below. The caller passes -1 for the starting point and k - 1 for
// update k, so the first update shows as iteration 0.
void trace(int level, long iter, double err, double rel, const arma::vec& x, const arma::vec& d,
           const arma::vec& g, const gd_settings_t& gd, const arma::vec& m, const arma::vec& v) {
  if (level < 1) return;
  std::cout << "\n";
  std::cout << "  - Iteration:                   " << iter << "\n";
  std::cout << "    Gradient error:              " << err << "\n";
  std::cout << "    Relative change in solution: " << rel << "\n";
  if (level >= 2) {
    std::cout << "\n    Current values:\n";
    print_row(x);
    std::cout << "\n";
  }
  if (level >= 3) {
    std::cout << "\n    Direction:\n";
    print_row(d);
    std::cout << "\n    Gradient:\n";
    print_row(g);
    std::cout << "\n";
  }
  if (level >= 4) {
    std::cout << "\n";
    if (gd.method == 3 || gd.method == 4) {
      std::cout << "    adam_vec_v:\n";
      print_row(v);
      std::cout << "\n";
    } else if (gd.method >= 5 && gd.method <= 7) {
      std::cout << "    adam_vec_m:\n";
      print_row(m);
      std::cout << "\n    adam_vec_v:\n";
      print_row(v);
      std::cout << "\n";
    }
  }
  std::cout.flush();
}

}  // namespace

// Codes: 1 no limit, 2 lower only, 3 upper only, 4 both. An infinite or NaN limit counts as
// absent, so 0 and +infinity give 2. The transforms and jacobian_diag switch on the same codes.
arma::Col<int> determine_bounds_type(bool use_bounds, unsigned long n, const arma::vec& lower,
                                     const arma::vec& upper) {
  arma::Col<int> kind(n);
  kind.fill(1);
  if (!use_bounds) return kind;
  if (lower.n_elem < n || upper.n_elem < n)
    throw std::invalid_argument("optimiser: lower and upper limits need " + std::to_string(n) +
                                " elements");
  for (unsigned long i = 0; i < n; ++i) {
    const bool lo = std::isfinite(lower(i)), up = std::isfinite(upper(i));
    kind(i) = lo && up ? 4 : lo ? 2 : up ? 3 : 1;
  }
  return kind;
}

// Stretches a limited range over the real line, so that the search can step freely. For limits 0
// and 10, the value 5 maps to 0 and 7.5 maps to log(7.5 / 2.5), about 1.10.
arma::vec transform(const arma::vec& vals, const arma::Col<int>& kind, const arma::vec& lower,
                    const arma::vec& upper) {
  arma::vec y = vals;
  for (arma::uword i = 0; i < vals.n_elem; ++i) {
    const double p = vals(i);
    switch (kind(i)) {
      case 2: y(i) = std::log(p - lower(i) + kEps); break;
      case 3: y(i) = -std::log(upper(i) - p + kEps); break;
      case 4: y(i) = std::log(p - lower(i) + kEps) - std::log(upper(i) - p + kEps); break;
      default: break;
    }
  }
  return y;
}

arma::vec inv_transform(const arma::vec& y, const arma::Col<int>& kind, const arma::vec& lower,
                        const arma::vec& upper) {
  arma::vec p = y;
  for (arma::uword i = 0; i < y.n_elem; ++i) {
    const double v = y(i);
    switch (kind(i)) {
      case 2: p(i) = std::isfinite(v) ? std::exp(v) + lower(i) + kEps : lower(i) + kEps; break;
      case 3: p(i) = std::isfinite(v) ? upper(i) - kEps - std::exp(-v) : upper(i) - kEps; break;
      case 4:
        if (std::isnan(v)) {
          p(i) = v;  // no point to map back to
        } else if (v == -std::numeric_limits<double>::infinity()) {
          p(i) = lower(i) + kEps;
        } else if (v == std::numeric_limits<double>::infinity()) {
          p(i) = upper(i) - kEps;
        } else {
          const double ev = std::exp(v);
          // Solves the two-limit formula of transform for p, kEps included. Limits 0 and 10 with v
          // = 0 give 5.
          const double r = (lower(i) - kEps + (upper(i) + kEps) * ev) / (1 + ev);
          // Above about 709 exp(v) overflows and r becomes infinity over infinity, which is NaN;
          // such a point belongs at the upper limit. A very negative v needs no such case, as
          // exp(v) just goes to 0.
          p(i) = std::isfinite(r) ? r : upper(i) - kEps;
        }
        break;
      default: break;
    }
  }
  return p;
}

// Full-matrix form of the same derivatives; gd_basic_impl multiplies by the diagonal alone, n
// values instead of n * n.
arma::mat jacobian_adjust(const arma::vec& y, const arma::Col<int>& kind, const arma::vec& lower,
                          const arma::vec& upper) {
  return arma::diagmat(jacobian_diag(y, kind, lower, upper));
}

void error_reporting(arma::vec& out_vals, const arma::vec& x_p, const objective_fn& opt_objfn,
                     void* opt_data, bool& success, double err, double err_tol,
                     unsigned long iter, unsigned long iter_max, int conv_failure_switch,
                     algo_settings_t* settings_inp) {
  success = false;
  // Stopping is not converging: a loop that ended because the solution barely moved still has err
  // above err_tol and fails here. Reaching the tolerance on the last permitted iteration succeeds.
  const bool converged = err <= err_tol && iter <= iter_max;
  auto iterations_line = [&]() {
    std::cout << "iterations: " << iter << ". error: " << err << std::endl;
  };
  // Modes 0 and 1 hand back the last point whatever the verdict. Mode 2 leaves out_vals as it was
  // unless the run converged, and so does an unknown mode in any case.
  switch (conv_failure_switch) {
    case 0:
      out_vals = x_p;
      success = converged;
      break;
    case 1:
      out_vals = x_p;
      success = converged;
      if (!converged) {
        if (err > err_tol && iter < iter_max)
          std::cout << "optim failure: iter_max not reached but algorithm stopped.\n";
        else
          std::cout << "optim failure: iter_max reached before convergence could be achieved.\n";
        std::cout << "optim failure: returned best guess.\n";
        iterations_line();
      }
      break;
    case 2:
      if (converged) {
        out_vals = x_p;
        success = true;
      } else {
        std::cout << "optim failure: iter_max reached before convergence could be achieved.\n";
        std::cout << "optim failure: best guess:\n";
        print_row(x_p);
        std::cout << "\n";
        iterations_line();
      }
      break;
    default:
      std::cout << "optim failure: unrecognized conv_failure_switch value." << std::endl;
      break;
  }
  // Without a settings object there is nowhere to put the figures, and the extra objective call is
  // skipped. The null gradient asks for the value alone.
  if (settings_inp) {
    settings_inp->objective_value = opt_objfn(x_p, nullptr, opt_data);
    settings_inp->iterations_done = iter;
    settings_inp->final_error = err;
  }
}

namespace internal {

// Scales the gradient by one factor so that its measure comes down to clip_threshold and its
// direction is kept. With order 2 and threshold 1, (3, 4) has measure 5 and becomes (0.6, 0.8).
// clip_by_largest goes before clip_by_smallest, and both before the norm order.
void gradient_clipping(arma::vec& grad, const gd_settings_t& gd) {
  double measure = 0.0;
  if (grad.n_elem > 0) {
    const arma::vec a = arma::abs(grad);
    if (gd.clip_by_largest) {
      measure = a.max();
    } else if (gd.clip_by_smallest) {
      measure = a.min();
    } else if (gd.clip_norm_order == 0) {
      throw std::invalid_argument("gradient clipping: clip_norm_order 0 is not a norm");
    } else if (gd.clip_norm_order == 1) {
      measure = arma::accu(a);
    } else if (gd.clip_norm_order == 2) {
      measure = arma::norm(grad, 2);
    } else {
      const double p = gd.clip_norm_order;
      measure = std::pow(arma::accu(arma::pow(a, p)), 1.0 / p);
    }
  } else if (!gd.clip_by_largest && !gd.clip_by_smallest && gd.clip_norm_order == 0) {
    throw std::invalid_argument("gradient clipping: clip_norm_order 0 is not a norm");
  }
  // An infinite measure is left alone: dividing by it would turn finite elements into zeros and
  // hide the overflow.
  if (measure > gd.clip_threshold && std::isfinite(measure))
    grad = grad / measure * gd.clip_threshold;
}

// Returns the step that the caller subtracts, and changes gd.step_size, m and v on the way, so it
// must run once per iteration with iter counting from 1. At iter 0 the corrections of methods 6
// and 7 would divide by 1 - beta_1^0 = 0.
arma::vec gd_update(const arma::vec& vals_inp, const arma::vec& grad_p, const arma::vec& direc,
                    const objective_fn& box_objfn, void* opt_data, unsigned long iter,
                    gd_settings_t& gd, arma::vec& m, arma::vec& v) {
  // The reduced size stays in gd, so the decay compounds. With size 0.1, factor 0.5 and period 10,
  // updates 1 to 9 use 0.1, 10 to 19 use 0.05 and 20 to 29 use 0.025.
  if (gd.step_decay && gd.decay_period > 0 && iter % gd.decay_period == 0)
    gd.step_size *= gd.decay_factor;
  check_method(gd);
  const arma::uword n = vals_inp.n_elem;
  if (grad_p.n_elem != n || direc.n_elem != n)
    throw std::invalid_argument("gd_update: the point, gradient and direction differ in length");
  const bool needs_v = gd.method >= 3, needs_m = gd.method >= 5;
  if ((needs_v && v.n_elem != n) || (needs_m && m.n_elem != n))
    throw std::invalid_argument("gd_update: the moment vectors must have one element per parameter");
  const double t = static_cast<double>(iter);
  const arma::vec& g = grad_p;
  switch (gd.method) {
    case 0:
      return gd.step_size * g;
    case 1:
      return gd.step_size * g + gd.momentum * direc;
    // Nesterov momentum: the gradient is taken where momentum alone would carry the point, at the
    // cost of one more objective call. The sign is minus because direc was itself subtracted.
    case 2: {
      arma::vec h(n, arma::fill::zeros);
      box_objfn(vals_inp - gd.momentum * direc, &h, opt_data);
      check_gradient(h, n);
      return gd.step_size * h + gd.momentum * direc;
    }
    // Adagrad: v sums the squared gradients and never shrinks. From v = 0, g = 4 gives v = 16 and
    // a step of about step_size * 4 / 4; norm_term keeps the division defined while v is 0.
    case 3:
      v += arma::square(g);
      return gd.step_size * g / (arma::sqrt(v) + gd.norm_term);
    // RMSProp: old squares fade by rho, so the scale can recover after a spell of large gradients,
    // which it cannot in case 3.
    case 4:
      v = gd.rho * v + (1 - gd.rho) * arma::square(g);
      return gd.step_size * g / (arma::sqrt(v) + gd.norm_term);
    case 5: {
      // The Adadelta formula below has no step size, so step_size serves as the starting value of
      // m. From m = 0 the first step would be scaled up by norm_term alone.
      if (iter == 1) m += gd.step_size;
      v = gd.rho * v + (1 - gd.rho) * arma::square(g);
      arma::vec d = g % (arma::sqrt(m) + gd.norm_term) / (arma::sqrt(v) + gd.norm_term);
      // Updated after d is formed, since d must be scaled by the steps before it.
      m = gd.rho * m + (1 - gd.rho) * arma::square(d);
      return d;
    }
    case 6: {
      m = gd.beta_1 * m + (1 - gd.beta_1) * g;
      if (!gd.max_variant) {
        v = gd.beta_2 * v + (1 - gd.beta_2) * arma::square(g);
        // Undoes the pull of m and v towards their zero start. At t = 1, m is (1 - beta_1) * g and
        // v is (1 - beta_2) * g^2, so the factors cancel and the step is about step_size with the
        // sign of g.
        const double a = gd.step_size * std::sqrt(1 - std::pow(gd.beta_2, t)) /
                         (1 - std::pow(gd.beta_1, t));
        return a * m / (arma::sqrt(v) + gd.norm_term);
      }
      // A fading maximum of |g| needs no correction for its zero start: its first value is already
      // |g|.
      v = arma::max(gd.beta_2 * v, arma::abs(g));
      return (gd.step_size / (1 - std::pow(gd.beta_1, t))) * m / (v + gd.norm_term);
    }
    default: {  // 7: Nadam, the first moment looked ahead by one step
      m = gd.beta_1 * m + (1 - gd.beta_1) * g;
      const double c1 = 1 - std::pow(gd.beta_1, t);
      // At t = 1 this is (1 + beta_1) * g, so with beta_1 = 0.9 the first step is about 1.9 times
      // step_size.
      const arma::vec look = (gd.beta_1 / c1) * m + ((1 - gd.beta_1) / c1) * g;
      if (!gd.max_variant) {
        v = gd.beta_2 * v + (1 - gd.beta_2) * arma::square(g);
        const double c2 = 1 - std::pow(gd.beta_2, t);
        return gd.step_size * look / (arma::sqrt(v / c2) + gd.norm_term);
      }
      v = arma::max(gd.beta_2 * v, arma::abs(g));
      return gd.step_size * look / (v + gd.norm_term);
    }
  }
}

bool gd_basic_impl(arma::vec& init_out_vals, const objective_fn& opt_objfn, void* opt_data,
                   algo_settings_t* settings_inp) {
  algo_settings_t s;
  if (settings_inp) s = *settings_inp;
  // A working copy: step decay shrinks gd.step_size during the run, while the caller's settings
  // keep their value for the next one.
  gd_settings_t gd = s.gd_settings;
  const arma::uword n = init_out_vals.n_elem;
  check_method(gd);
  check_limits(s, n);
  const arma::Col<int> kind = determine_bounds_type(s.use_bounds, n, s.lower_limits,
                                                    s.upper_limits);
  const bool bounded = s.use_bounds;
  const arma::vec lower = s.lower_limits, upper = s.upper_limits;

  // The objective as the search sees it: y is mapped to p, the value passes through, and the
  // gradient is multiplied by dp/dy, the chain rule. The caller's function fills a copy, so *grad
  // changes only after the length check.
  objective_fn box = [&](const arma::vec& y, arma::vec* grad, void* data) -> double {
    if (!bounded) return opt_objfn(y, grad, data);
    const arma::vec p = inv_transform(y, kind, lower, upper);
    if (!grad) return opt_objfn(p, nullptr, data);
    arma::vec g = *grad;
    const double f = opt_objfn(p, &g, data);
    check_gradient(g, n);
    *grad = jacobian_diag(y, kind, lower, upper) % g;
    return f;
  };

  if (!all_finite(init_out_vals)) {
    std::cout << "gd error: non-finite initial value(s)." << std::endl;
    return false;
  }

  arma::vec x = init_out_vals;
  arma::vec d(n, arma::fill::zeros);
  arma::vec m, v;
  if (gd.method >= 3) v.zeros(n);
  if (gd.method >= 5) m.zeros(n);
  // From here until the mapping after the loop, x, d, g and the moments all belong to the
  // transformed variables, and so does the relative change.
  if (bounded) x = transform(x, kind, lower, upper);

  arma::vec g(n, arma::fill::zeros);
  box(x, &g, opt_data);
  check_gradient(g, n);
  double e = norm2(g);
  trace(s.trace_level, -1, e, 0.0, x, d, g, gd, m, v);
  // A gradient that is not a number would end the loop as if converged and
  // hand back a meaningless point: refused like a non-finite start.
  if (!all_finite(g)) {
    std::cout << "gd error: non-finite gradient." << std::endl;
    return false;
  }
  // The start already meets the tolerance, so it is the answer and is returned without a round
  // trip through the transforms, whose rounding could shift it.
  if (e <= s.gradient_tolerance) return true;

  unsigned long k = 0;
  // A placeholder that lets the first iteration run for a tolerance below 1, before a change has
  // been measured.
  double r = 1.0;
  while (e > s.gradient_tolerance && r > s.solution_change_tolerance && k < s.iter_max) {
    ++k;
    const arma::vec dn = gd_update(x, g, d, box, opt_data, k, gd, m, v);
    const arma::vec xn = x - dn;
    box(xn, &g, opt_data);
    check_gradient(g, n);
    // Done before the error is taken, so the stop test, the trace and the next update see the same
    // clipped gradient.
    if (gd.clip_gradient) gradient_clipping(g, gd);
    if (!all_finite(g)) {
      trace(s.trace_level, static_cast<long>(k) - 1, norm2(g), r, xn, dn, g, gd, m, v);
      std::cout << "gd error: non-finite gradient." << std::endl;
      return false;
    }
    e = norm2(g);
    // Sums the relative change over the elements, so it tends to grow with their number. 1e-5
    // avoids a division by zero for an element at 0. One element going from 2 to 1.9 gives 0.1 /
    // 2.00001, about 0.05.
    r = arma::accu(arma::abs((xn - x) / (arma::abs(x) + 1e-5)));
    d = dn;
    x = xn;
    trace(s.trace_level, static_cast<long>(k) - 1, e, r, x, d, g, gd, m, v);
  }
  if (bounded) x = inv_transform(x, kind, lower, upper);
  bool success = false;
  error_reporting(init_out_vals, x, opt_objfn, opt_data, success, e, s.gradient_tolerance, k,
                  s.iter_max, s.conv_failure_switch, settings_inp);
  return success;
}

}  // namespace internal
}  // namespace optim
