// Times one sample-mode draw and one budget-mode redraw of the journey
// resampler on a population of 10^5 rows; best of several runs each.
#include <Python.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "functions.h"
#include "models/compare.h"

int main(int argc, char** argv) {
  Py_Initialize();
  // The first argument replaces the row count; text that std::stoul cannot read throws, which ends
  // the program.
  const unsigned long rows = argc > 1 ? std::stoul(argv[1]) : 100000;
  const unsigned long C = 30, target = 10000;
  // The fixed seed builds the same population on every run with the same row count, so timings can
  // be compared.
  std::mt19937 e(7);
  std::vector<std::string> paths;
  std::vector<bool> conv;
  std::vector<double> w;
  double total = 0;
  for (unsigned long i = 0; i < rows; ++i) {
    std::string s;
    const unsigned long len = 1 + e() % 6;
    for (unsigned long k = 0; k < len; ++k) {
      if (k) s += ' ';
      // Ids run from 1 to 30, so id - 1 is a valid index into the budget of C entries below.
      s += std::to_string(1 + e() % C);
    }
    paths.push_back(s);
    conv.push_back(e() % 5 == 0);
    w.push_back(1 + e() % 10);
    total += w.back();
  }
  std::vector<double> cum(rows);
  double run = 0;
  // Running sum of the normalised weights: weights 2, 3, 5 with total 10 give 0.2, 0.5, 1.0.
  for (unsigned long i = 0; i < rows; ++i) cum[i] = (run += w[i] / total);
  const std::vector<unsigned long> counts(rows, 1);

  double best_sample = 1e9, best_budget = 1e9;
  unsigned long drawn_budget = 0;
  for (int rep = 0; rep < 7; ++rep) {
    std::vector<unsigned long> first, dc, dn;
    std::vector<std::string> drawn;
    unsigned long c = C, t = target;
    // Each repetition starts the shared engine from its own number, so repetitions differ from one
    // another.
    gb::engine.seed(rep);
    auto t0 = std::chrono::steady_clock::now();
    path_generator(&paths, &conv, counts, cum, &c, {}, &t, &first, &drawn, &dc, &dn);
    auto t1 = std::chrono::steady_clock::now();
    // The sample's touches as budget, as the comparison's no-reallocation
    // redraw uses them.
    std::vector<double> budget(C, 0.0);
    // Built between t1 and t2, outside both timed spans. A drawn path "3 7 3" with dc 1 and dn 0
    // adds 2 to budget[2] and 1 to budget[6].
    for (std::size_t j = 0; j < drawn.size(); ++j)
      for (unsigned long id : split2(drawn[j], ' ')) budget[id - 1] += dc[j] + dn[j];
    std::vector<unsigned long> f2, c2, n2;
    std::vector<std::string> d2;
    unsigned long unused = 0;
    auto t2 = std::chrono::steady_clock::now();
    path_generator(&paths, &conv, counts, cum, &c, budget, &unused, &f2, &d2, &c2, &n2);
    auto t3 = std::chrono::steady_clock::now();
    best_sample = std::min(best_sample, std::chrono::duration<double>(t1 - t0).count());
    best_budget = std::min(best_budget, std::chrono::duration<double>(t3 - t2).count());
    // Reset in each repetition: the count printed is that of the last one, while best_budget may
    // come from an earlier one.
    drawn_budget = 0;
    for (std::size_t j = 0; j < d2.size(); ++j) drawn_budget += c2[j] + n2[j];
  }
  std::printf("population %lu rows, %lu channels\n", rows, C);
  std::printf("sample-mode draw (%lu journeys)        %8.2f ms\n", target, best_sample * 1e3);
  std::printf("budget-mode redraw (%lu journeys)      %8.2f ms\n", drawn_budget,
              best_budget * 1e3);
  std::printf("ratio budget / sample                   %8.2f\n", best_budget / best_sample);
  Py_Finalize();
  return 0;
}
