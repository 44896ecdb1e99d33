// Checks of the next-best-action training that Python cannot reach directly:
// where it looks for a pending Ctrl-C. Built and run by
// tests/test_next_best_action_native.py.
#include <cstdio>
#include <string>
#include <vector>

#include "functions.h"
#include "models/next_best_action.h"

#include "check.h"
#include "interrupt.h"

typedef std::vector<std::string> S;
typedef std::vector<double> D;
typedef std::vector<unsigned long> U;

// A Ctrl-C that arrives once the rules are being built stops their loop
// over the states. A signal pending from the start would stop the build or
// the simulation first, so it arrives with the first rule. Every pair of
// 256 channels is a journey: 65536 order-2 states, more than one look's work
// for the rules, while a few walks of one batch (conv_par far above any fold
// gap) keep the simulation short.
static void rule_interrupt_checks() {
  const unsigned long nch = 256;
  S vy;
  U vc, vn;
  for (unsigned long i = 0; i < nch; ++i)
    for (unsigned long j = 0; j < nch; ++j) {
      vy.push_back("c" + std::to_string(i) + ">c" + std::to_string(j));
      vc.push_back((i + j) % 2);
      vn.push_back(1 - (i + j) % 2);
    }
  int flg_file = 0, verbose = 0;
  std::string none, sep = ">";
  unsigned long max_order = 2, nsim = 1000, max_step = 0, ncore = 1, nfold = 1, seed = 1;
  double conv_par = 1e300, rate_step_sim = 2, min_sample_index = 1, overall = 0;
  S names, from;
  U to;
  D rates;
  auto train = [&] {
    next_best_action_train_cpp(&flg_file, &none, &none, &none, &none, &vy, &vc, &vn, &none, &sep,
                               &max_order, &nsim, &max_step, &ncore, &nfold, &seed, &conv_par,
                               &rate_step_sim, &verbose, &min_sample_index, &overall, &names,
                               &from, &to, &rates);
  };
  CHECK(answers_signal_arriving(train, [&] { return !from.empty(); }));
  CHECK(from.size() < nch * nch);  // stopped inside the loop, not after it
}

int main() {
  rule_interrupt_checks();
  std::printf("%d checks, %d failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
