// Checks of the Markov core that Python cannot reach directly: the transition
// matrix, the path encoder, the worker against a plain reference walk, and the
// batch rule. Built and run by tests/test_markov_native.py.
#include <Python.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "functions.h"
#include "models/markov.h"

#include "check.h"
#include "interrupt.h"

typedef std::vector<std::string> S;
typedef std::vector<double> D;
typedef std::vector<unsigned long> U;

static unsigned long at(const arma::SpMat<unsigned long>& m, unsigned long i, unsigned long j) {
  return m(i, j);
}

struct Build {
  Fx fx;
  unsigned long nch = 0, longest = 0, nstates = 0;
  channel_map channels, states;
  state_items_map items;
  S channel_names, state_names;
  double conv = 0, value = 0;

  Build(S paths, U c, U n, unsigned long order, std::string sep = ">") {
    D v;
    int verbose = 0;
    build_simulation_matrix_from_vec_cpp(&paths, &c, &n, &v, &sep, &order, &fx, &nch, &channels,
                                         &channel_names, &longest, &states, &items, &state_names,
                                         &nstates, &conv, &value, &verbose);
  }
  unsigned long count(unsigned long i, unsigned long j) const { return at(fx.counts, i, j); }
};

static void fx_checks() {
  Fx fx;
  fx.init(10);
  fx.nchannels = 10;
  fx.add(5, 9, 2);
  fx.add(5, 7, 1);
  fx.add(5, 9, 4);
  fx.cum();
  CHECK(at(fx.succ, 5, 0) == 9 && at(fx.succ, 5, 1) == 7);
  CHECK(at(fx.counts, 5, 9) == 6 && at(fx.counts, 5, 7) == 1);
  CHECK(fx.n_succ[5] == 2 && fx.n_transitions == 2);
  CHECK(at(fx.cum_counts, 5, 0) == 6 && at(fx.cum_counts, 5, 1) == 7 && fx.row_total[5] == 7);
  CHECK(fx.sim(5, 0.0) == 9 && fx.sim(5, 0.5) == 9 && fx.sim(5, 0.9) == 7);
  CHECK(fx.sim(4, 0.3) == 0 && fx.sim(1, 0.3) == 0 && fx.sim(2, 0.3) == 0);
  CHECK(fx.sim(5, 0x1.fffffffffffffp-1) == 7);
  CHECK(fx.sim(1000, 0.5) == 0);  // beyond the capacity: no read outside
  CHECK(fx.pconv(3, 1, 2) == 0.0);

  S names(10, "?");
  names[5] = "a";
  names[7] = "c";
  names[9] = "b";
  S from = {"x", "y", "z"}, to;
  D prob = {9};
  fx.tran_matx(&names, &from, &to, &prob);
  CHECK(from == S({"a", "a"}) && to == S({"b", "c"}));
  CHECK(prob.size() == 2 && prob[0] == 6.0 / 7 && prob[1] == 1.0 / 7);

  // Copies share nothing; growth keeps content; resize drops it.
  Fx copy(fx);
  copy.add(5, 8, 3);
  CHECK(fx.n_transitions == 2 && at(fx.counts, 5, 8) == 0 && copy.n_transitions == 3);
  fx.init(50);
  CHECK(fx.capacity() == 50 && at(fx.counts, 5, 9) == 6 && at(fx.succ, 5, 1) == 7);
  CHECK(fx.n_succ[5] == 2 && fx.row_total[5] == 7 && at(fx.cum_counts, 5, 1) == 7);
  fx.init(50);
  CHECK(fx.n_transitions == 2 && at(fx.counts, 5, 7) == 1);
  fx.resize(20);
  CHECK(fx.capacity() == 20 && fx.n_transitions == 0 && fx.nchannels == 10);
  CHECK(at(fx.counts, 5, 9) == 0 && fx.n_succ[5] == 0);

  // cum only looks at the states in use.
  Fx part;
  part.init(10);
  part.add(6, 3, 4);
  part.nchannels = 5;
  part.cum();
  CHECK(part.row_total[6] == 0);

  Fx empty;
  S none;
  from = {"x"};
  to = {"y"};
  prob = {1};
  empty.tran_matx(&none, &from, &to, &prob);
  CHECK(from.empty() && to.empty() && prob.empty());
  CHECK(empty.sim(0, 0.5) == 0 && empty.sim(7, 0.5) == 0);
  CHECK(throws<std::out_of_range>([] {
    Fx f;
    f.init(4);
    f.add(1, 4, 1);
  }));
  CHECK(throws<std::overflow_error>([] {
    Fx f;
    f.init(4);
    f.add(0, 3, ~0UL);
    f.add(0, 3, 1);
  }));
}

static void encoder_checks() {
  {
    Build b({" A > B>C "}, {3}, {2}, 2);
    CHECK(b.channel_names == S({"A", "B", "C"}) && b.nch == 3);
    CHECK(b.state_names == S({"(start)", "(conversion)", "(null)", "0 1", "1 2"}));
    CHECK(b.nstates == 5 && b.fx.nchannels == 5 && b.longest == 3 && b.conv == 3);
    CHECK(b.count(0, 3) == 5 && b.count(3, 4) == 5 && b.count(4, 1) == 3 && b.count(4, 2) == 2);
    CHECK(b.fx.n_transitions == 4);
    CHECK(b.items.size() == 2 && b.items[3] == std::vector<long>({0, 1}) &&
          b.items[4] == std::vector<long>({1, 2}));
    CHECK(b.states["1 2"] == 4 && b.states["(null)"] == 2);
  }
  {
    Build b({" A > >  > B  C > "}, {1}, {0}, 1);
    CHECK(b.channel_names == S({"A", "B  C"}));
  }
  {
    Build b({"A>B"}, {1}, {0}, 3);
    CHECK(b.nstates == 4 && b.items[3] == std::vector<long>({0, 1, -1}) && b.longest == 2);
  }
  {
    Build b({"A>A"}, {1}, {0}, 1);
    CHECK(b.nstates == 4 && b.count(3, 3) == 1 && b.count(0, 3) == 1 && b.longest == 3);
  }
  {
    Build b({" > ", "A"}, {2, 0}, {1, 4}, 1);
    CHECK(b.count(0, 1) == 2 && b.count(0, 2) == 1 && b.count(0, 3) == 4 && b.count(3, 2) == 4);
    CHECK(b.count(3, 1) == 0 && b.nch == 1 && b.longest == 2);
  }
  {
    Build b({"A>B"}, {0}, {0}, 1);
    CHECK(b.nch == 2 && b.nstates == 5 && b.fx.n_transitions == 0);
  }
  {
    Build b({"A>B>C", "A>B>C>D>E"}, {1, 1}, {0, 0}, 1);
    CHECK(b.longest == 6);
  }
  {
    Build b({}, {}, {}, 1);
    CHECK(b.nstates == 3 && b.nch == 0 && b.longest == 0 && b.conv == 0);
    CHECK(b.fx.capacity() == 0 && b.fx.nchannels == 0);
  }
  {
    // Every three-channel window of 30 channels once, shuffled: far more
    // states than the first capacity step.
    S paths;
    for (int i = 0; i < 30; ++i)
      for (int j = 0; j < 30; ++j)
        for (int k = 0; k < 30; ++k)
          paths.push_back("c" + std::to_string(i) + ">c" + std::to_string(j) + ">c" +
                          std::to_string(k));
    std::mt19937 g(7);
    std::shuffle(paths.begin(), paths.end(), g);
    U c(paths.size()), n(paths.size());
    unsigned long expected = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      c[i] = i % 3;
      n[i] = i % 2;
      expected += 2 * (c[i] + n[i]);  // walk length 2 at order 3
    }
    Build b(paths, c, n, 3);
    CHECK(b.nstates == 27003 && b.fx.capacity() > b.nstates);
    CHECK(arma::accu(b.fx.counts) == expected);
    unsigned long succ_sum = 0;
    for (unsigned long s = 0; s < b.nstates; ++s) succ_sum += b.fx.n_succ[s];
    CHECK(succ_sum == b.fx.n_transitions);
  }
  {
    // The one-journey step called on its own builds what the driver builds.
    S paths = {"A>B>C", " B > A ", "C>C>A>B", "A", "B>C"};
    U c = {1, 0, 2, 3, 1}, n = {2, 1, 0, 1, 1};
    Build b(paths, c, n, 2);
    Fx fx;
    unsigned long nch = 0, longest = 0, nstates = 3, order = 2;
    channel_map channels, states = {{"(start)", 0}, {"(conversion)", 1}, {"(null)", 2}};
    state_items_map items;
    S names, snames = {"(start)", "(conversion)", "(null)"};
    std::string sep = ">";
    for (std::size_t i = 0; i < paths.size(); ++i) {
      std::string p = paths[i];
      build_simulation_matrix_i_cpp(&p, &c[i], &n[i], &sep, &order, &fx, &nch, &channels, &names,
                                    &longest, &states, &items, &snames, &nstates);
      if (i == 1) CHECK(p == "1 0");
    }
    fx.cum();
    CHECK(names == b.channel_names && snames == b.state_names && states == b.states);
    CHECK(items == b.items && longest == b.longest && nstates == b.nstates);
    CHECK(fx.n_transitions == b.fx.n_transitions);
    CHECK(arma::approx_equal(arma::Mat<unsigned long>(fx.counts),
                             arma::Mat<unsigned long>(b.fx.counts), "absdiff", 0));
    CHECK(arma::approx_equal(arma::Mat<unsigned long>(fx.succ),
                             arma::Mat<unsigned long>(b.fx.succ), "absdiff", 0));
  }
  {
    // A huge order on one short journey reserves room for its states only.
    Build b({"A>B>C"}, {1}, {1}, 1000000000000UL);
    CHECK(b.nstates == 4 && b.fx.capacity() <= 2 * kMinCapacityStep);
    CHECK(b.items[3] == std::vector<long>({0, 1, 2, -1}));
  }
}

// The walk of the worker written plainly on Fx::sim, the slot-by-slot scan.
static void reference_walks(Fx& fx, const state_items_map& items, unsigned long seed,
                            unsigned long nfold, unsigned long per_fold, unsigned long max_step,
                            unsigned long entries, unsigned long nitems, D& conv, D& null,
                            unsigned long& cw, unsigned long& nw, unsigned long& unf) {
  std::mt19937 e(static_cast<std::uint32_t>(seed));
  conv.assign(nfold * nitems, 0);
  null.assign(nfold * nitems, 0);
  cw = nw = unf = 0;
  for (unsigned long f = 0; f < nfold; ++f)
    for (unsigned long w = 0; w < per_fold; ++w) {
      std::vector<bool> bits(nitems);
      unsigned long s = 0;
      for (unsigned long step = 0; step <= max_step; ++step) {
        s = fx.sim(s, unit_draw(e));
        if (s == 1 || s == 2) break;
        auto it = items.find(s);
        if (it != items.end())
          for (unsigned long l = 0; l < entries && l < it->second.size() && it->second[l] >= 0; ++l)
            bits[it->second[l]] = true;
      }
      D* touch = s == 1 ? &conv : s == 2 ? &null : nullptr;
      if (touch)
        for (unsigned long i = 0; i < nitems; ++i)
          if (bits[i]) (*touch)[f * nitems + i] += 1;
      if (s == 1)
        ++cw;
      else if (s == 2)
        ++nw;
      else
        ++unf;
    }
}

static void worker_checks() {
  // Uneven successor counts so that every search depth is exercised.
  S paths;
  U c, n;
  std::mt19937 g(11);
  for (int i = 0; i < 400; ++i) {
    std::string p;
    const int len = 1 + static_cast<int>(g() % 6);
    for (int k = 0; k < len; ++k) p += (k ? ">" : "") + std::string(1, char('a' + g() % 9));
    paths.push_back(p);
    c.push_back(g() % 4);
    n.push_back(1 + g() % 5);
  }
  for (unsigned long order : {1UL, 2UL}) {
    Build b(paths, c, n, order);
    const unsigned long nfold = 3, per_fold = 2000, ncore = 2, max_step = 4;
    U cw(ncore), nw(ncore), unf(ncore), started(ncore);
    std::vector<std::vector<D>> ct(ncore, std::vector<D>(nfold, D(b.nch))), nt = ct;
    unsigned long seed = 99, nf = nfold, entries = order;
    run_markov_batch(&seed, ncore, &nf, per_fold, b.items, max_step, 1, 2, &entries, b.nch, b.fx,
                     cw, nw, ct, nt, unf, started);
    for (unsigned long k = 0; k < ncore; ++k) {
      D rc, rn;
      unsigned long rcw, rnw, runf;
      reference_walks(b.fx, b.items, seed + k, nfold, per_fold, max_step, entries, b.nch, rc, rn,
                      rcw, rnw, runf);
      CHECK(cw[k] == rcw && nw[k] == rnw && unf[k] == runf && started[k] == nfold * per_fold);
      CHECK(runf > 0);  // the step limit is met, so that path is compared too
      bool same = true;
      for (unsigned long f = 0; f < nfold; ++f)
        for (unsigned long i = 0; i < b.nch; ++i)
          same = same && ct[k][f][i] == rc[f * b.nch + i] && nt[k][f][i] == rn[f * b.nch + i];
      CHECK(same);
    }
  }

  // A failing worker is reported on the caller's thread; all threads joined.
  {
    Build b({"A>B"}, {1}, {1}, 1);
    state_items_map bad = b.items;
    bad[4] = {7};  // an item beyond the item count
    U cw(3), nw(3), unf(3), started(3);
    std::vector<std::vector<D>> ct(3, std::vector<D>(1, D(b.nch))), nt = ct;
    unsigned long seed = 1, nf = 1, entries = 1;
    CHECK(throws<std::out_of_range>([&] {
      run_markov_batch(&seed, 3, &nf, 10, bad, 5, 1, 2, &entries, b.nch, b.fx, cw, nw, ct, nt,
                       unf, started);
    }));
    // Accumulators too small for the workers are refused, not overrun.
    U small(1);
    CHECK(throws<std::out_of_range>([&] {
      run_markov_batch(&seed, 3, &nf, 10, b.items, 5, 1, 2, &entries, b.nch, b.fx, small, nw, ct,
                       nt, unf, started);
    }));
  }
  // A chain that was never sized: walks stay in "(start)" and end unfinished.
  {
    Fx fx;
    U cw(1), nw(1), unf(1), started(1);
    std::vector<std::vector<D>> ct(1, std::vector<D>(1, D(0))), nt = ct;
    unsigned long seed = 1, nf = 1, entries = 1;
    run_markov_batch(&seed, 1, &nf, 5, state_items_map(), 3, 1, 2, &entries, 0, fx, cw, nw, ct,
                     nt, unf, started);
    CHECK(unf[0] == 5 && cw[0] == 0 && started[0] == 5);
  }
}

// Interruption: the installed check reports a signal at its n-th call.
static std::atomic<int> calls_left{0};
static int signal_after_calls() { return --calls_left <= 0 ? 1 : 0; }
static int failing_check() { throw std::runtime_error("check failed"); }

static void interrupt_checks() {
  // The commit of millions of transitions answers a pending Ctrl-C.
  {
    Fx fx;
    fx.init(2000);
    for (unsigned long k = 0; k < 2000000; ++k) fx.add(k % 2000, k / 2000 + 3, 1);
    CHECK(answers_pending_signal([&] { fx.commit(); }));
  }
  std::vector<std::string> paths = {"a>b>c", "b>c", "c>a", "a"};
  Build b(paths, {1, 0, 2, 1}, {1, 2, 0, 3}, 1);
  const unsigned long ncore = 3, per_fold = 1UL << 40;  // far beyond any test's time
  auto batch = [&](U& started) {
    U cw(ncore), nw(ncore), unf(ncore);
    started.assign(ncore, 0);
    std::vector<std::vector<D>> ct(ncore, std::vector<D>(1, D(b.nch))), nt = ct;
    unsigned long seed = 5, nf = 1, entries = 1;
    run_markov_batch(&seed, ncore, &nf, per_fold, b.items, 20, 1, 2, &entries, b.nch, b.fx, cw,
                     nw, ct, nt, unf, started);
  };
  // A signal while the workers run: Interrupted, every worker stopped early.
  calls_left = 3;
  interrupt_check_fn before = set_interrupt_check(signal_after_calls);
  CHECK(before == nullptr);
  U started;
  CHECK(throws<Interrupted>([&] { batch(started); }));
  for (unsigned long k = 0; k < ncore; ++k) CHECK(started[k] > 0 && started[k] < per_fold);
  // A signal pending before the batch: no walk at all.
  calls_left = 1;
  CHECK(throws<Interrupted>([&] { batch(started); }));
  CHECK(started == U(ncore, 0));
  // A failing check is rethrown on the caller's thread.
  set_interrupt_check(failing_check);
  CHECK(throws<std::runtime_error>([&] { batch(started); }));
  CHECK(set_interrupt_check(nullptr) == failing_check);
  // Without a check a worker failure still arrives, after all threads joined.
  std::atomic<unsigned long> ran{0};
  CHECK(throws<std::logic_error>([&] {
    run_workers(4, [&](unsigned long k, const std::atomic<bool>&) {
      ++ran;
      if (k == 2) throw std::logic_error("worker 2");
    });
  }));
  CHECK(ran == 4);
}

static void batch_rule_checks() {
  unsigned long total = 100, batch = 100;
  U sizes = {batch}, totals = {total};
  for (int i = 0; i < 3; ++i) {
    next_batch(&total, &batch, 1.5);
    sizes.push_back(batch);
    totals.push_back(total);
  }
  CHECK(sizes == U({100, 50, 175, 162}) && totals == U({100, 150, 225, 337}));
  total = ~0UL - 5;
  batch = 10;
  next_batch(&total, &batch, 1.5);
  CHECK(total == ~0UL && batch == ~0UL - 10);

  // The growth step of the batch loop never leaves the total as it was.
  total = 4;
  batch = 4;
  CHECK(throws<std::invalid_argument>([&] { markov_batch_growth(&total, &batch, 1.1, true, 0.5, 0); }));
  total = 2000;
  batch = 2000;
  CHECK(throws<std::invalid_argument>(
      [&] { markov_batch_growth(&total, &batch, 1.0001, true, 0.5, 0); }));
  // Converged: the plain rule, even when it does not grow.
  total = 4;
  batch = 4;
  markov_batch_growth(&total, &batch, 1.1, false, 0, 0);
  CHECK(total == 4 && batch == 0);
  // Growing past the walk bound without convergence is the non-convergence error.
  total = kMaxSimulatedWalks;
  batch = 1;
  CHECK(throws<std::runtime_error>([&] { markov_batch_growth(&total, &batch, 1.5, true, 0.5, 0); }));
  total = 100;
  batch = 100;
  markov_batch_growth(&total, &batch, 1.5, true, 0.5, 0);
  CHECK(total == 150 && batch == 50);
}

int main() {
  Py_Initialize();
  fx_checks();
  encoder_checks();
  worker_checks();
  batch_rule_checks();
  interrupt_checks();
  Py_Finalize();
  if (failures) std::printf("%d failed\n", failures);
  return failures ? 1 : 0;
}
