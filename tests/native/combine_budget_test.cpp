// Checks of the MTA/MMM combination that Python cannot reach directly: where
// it looks for a pending Ctrl-C. Built and run by
// tests/test_combine_budget_native.py.
#include <cstdio>
#include <string>
#include <vector>

#include "functions.h"
#include "models/combine_budget.h"

#include "check.h"
#include "interrupt.h"

typedef std::vector<std::string> S;
typedef std::vector<double> D;
typedef std::vector<unsigned long> U;

// A Ctrl-C that arrives once the channels of the rows are indexed stops the
// fitting passes. A million rows: the indexing looks on its own ticker, the
// run of path ids before it does less than one look's work (two units a
// row), so every look after the indexing's is one of the passes'.
static void pass_interrupt_checks() {
  const std::size_t n = 1000000;
  U path(n);
  S channel(n);
  for (std::size_t i = 0; i < n; ++i) {
    path[i] = i / 2 + 1;
    channel[i] = i % 2 ? "b" : "a";
  }
  const D attr(n, 1.0);
  auto combine = [&] {
    combine_mta_mmm_cpp(path, channel, attr, {"a", "b"}, {1.0, 3.0}, {"a", "b"}, {0.5, 0.5}, 50,
                        0.0, false);
  };
  // The looks of the indexing alone, counted on the same rows.
  unsigned long indexing = 0;
  CHECK(!answers_signal_arriving(
      [&] {
        S names = channel;
        unique_mp(&names);
      },
      [&] { return ++indexing, false; }));
  CHECK(indexing > 0);  // a signal pending from the start would stop the indexing
  unsigned long looks = 0;
  CHECK(answers_signal_arriving(combine, [&] { return ++looks > indexing; }));
}

int main() {
  pass_interrupt_checks();
  std::printf("%d checks, %d failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
