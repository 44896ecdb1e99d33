// Checks of the journey rebuilding and the reward model, which Python does
// not reach directly. With TESSIVAR_EVENTS_IN set, the program instead
// rebuilds the journeys of that file ("id<TAB>channel" per line) and writes
// them to TESSIVAR_EVENTS_OUT for comparison with an independent version.
// Built and run by tests/test_uam_native.py.
#include <Python.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "functions.h"
#include "models/uam.h"

#include "check.h"
#include "interrupt.h"

typedef std::vector<std::string> S;
typedef std::vector<double> D;
typedef std::vector<unsigned long> U;

struct Rebuilt {
  S names, paths;
  U conv, nulls;
  unsigned long count = 99;
  std::map<std::string, unsigned long> map;
  std::vector<U> numbers;

  Rebuilt(U ids, S channels, std::string marker = "((CONV))", std::string sep = " ") {
    unsigned long n = ids.size();
    transpose_paths(&n, &channels, &ids, &marker, &sep, &names, &count, &paths, &conv, &nulls,
                    &map, &numbers);
  }
};

static void transpose_checks() {
  // Millions of events, rebuilt into journeys and put in journey order,
  // answer a pending Ctrl-C.
  {
    const std::size_t n = 2000000;
    std::vector<unsigned long> ids(n);
    S channels(n);
    std::vector<std::uint64_t> keys(n);
    std::vector<const char*> times(n, "2024-01-01 00:00:00");
    std::vector<std::size_t> lens(n, 19);
    for (std::size_t i = 0; i < n; ++i) {
      ids[i] = i / 3;
      channels[i] = i % 7 ? "A" : "((CONV))";
      keys[i] = (n - i) * 2654435761u;
    }
    CHECK(answers_pending_signal([&] { Rebuilt r(ids, channels); }));
    CHECK(answers_pending_signal([&] { event_order(keys.data(), times.data(), lens.data(), n); }));
  }
  {
    Rebuilt r({1, 1, 1, 2, 3, 3, 3, 4}, {"A", "B", "((CONV))", "B", "A", "B", "((CONV))", "C"});
    CHECK((r.names == S{"A", "B", "C"}) && r.count == 3);
    CHECK(r.map.size() == 3 && r.map["A"] == 0 && r.map["B"] == 1 && r.map["C"] == 2);
    CHECK((r.paths == S{"1 2", "2", "3"}));
    CHECK((r.conv == U{2, 0, 0}) && (r.nulls == U{0, 1, 1}));
    CHECK((r.numbers == std::vector<U>{{0, 2}, {1}, {3}}));
  }
  {
    Rebuilt r({}, {});
    CHECK(r.names.empty() && r.count == 0 && r.paths.empty() && r.numbers.empty());
  }
  {
    Rebuilt r({7}, {"A"});
    CHECK((r.paths == S{"1"}) && (r.nulls == U{1}) && (r.conv == U{0}) && r.count == 1);
  }
  {
    // Only conversions: a converting journey with an empty text.
    Rebuilt r({4, 4}, {"((CONV))", "((CONV))"});
    CHECK((r.paths == S{""}) && (r.conv == U{1}) && (r.nulls == U{0}) && r.count == 0);
  }
  {
    // A conversion followed by touches counts for nothing; no leading separator.
    Rebuilt r({5, 5, 5, 6, 6, 6}, {"A", "((CONV))", "B", "((CONV))", "B", "B"});
    CHECK((r.paths == S{"1 2", "2 2"}) && (r.conv == U{0, 0}) && (r.nulls == U{1, 1}));
  }
  {
    // Ids 1, 2, 1: a smaller next id continues the journey.
    Rebuilt r({1, 2, 1}, {"A", "B", "C"});
    CHECK((r.paths == S{"1", "2 3"}) && (r.numbers == std::vector<U>{{0}, {1}}));
  }
  {
    // The marker with a trailing blank is a channel; ids with two digits;
    // a separator of several characters goes whole between ids.
    U ids;
    S ch;
    for (int i = 0; i < 10; ++i) {
      ids.push_back(1);
      ch.push_back("c" + std::to_string(i));
    }
    ids.push_back(1);
    ch.push_back("((CONV)) ");
    Rebuilt r(ids, ch, "((CONV))", "->");
    CHECK(r.count == 11 && r.names.back() == "((CONV)) ");
    CHECK((r.paths == S{"1->2->3->4->5->6->7->8->9->10->11"}) && (r.nulls == U{1}));
  }
  {
    // Fewer entries than the event count: refused, nothing read past the end.
    U ids{1, 2};
    S ch{"A"};
    unsigned long n = 2, count = 0;
    std::string marker = "x", sep = " ";
    S names, paths;
    U conv, nulls;
    std::map<std::string, unsigned long> map;
    std::vector<U> numbers;
    CHECK(throws<std::invalid_argument>([&] {
      transpose_paths(&n, &ch, &ids, &marker, &sep, &names, &count, &paths, &conv, &nulls, &map,
                      &numbers);
    }));
  }
}

static std::map<std::string, double> reward(D conv, std::vector<D> touches, S names,
                                            double scale) {
  std::map<std::string, double> shares;
  int verbose = 0;
  reward_model(&conv, &touches, &verbose, names.size(), &names, scale, conv.size(), &shares);
  return shares;
}

static bool near(double a, double b) { return std::fabs(a - b) < 1e-12; }

static void reward_checks() {
  {
    // Rewards 4 and 5 for the only channel.
    auto s = reward({10, 20, 15}, {{5}, {9}, {3}}, {"A"}, 1.0);
    CHECK(s.size() == 1 && near(s["A"], 1.0));
  }
  {
    // A rise of 0.2 earns the floor of 1; a fall earns nothing.
    auto s = reward({10, 11}, {{1.0, 5}, {1.2, 4}}, {"up", "down"}, 1.0);
    CHECK(near(s["up"], 1.0) && s["down"] == 0.0);
  }
  {
    // Rewards: A min(6, 10) = 6 and B min(2, 10) = 2 in the first pair; no
    // conversion change in the second; A falls with the conversions in the
    // third, min(3, 4) = 3. The scale multiplies only the touch changes.
    auto s = reward({0, 10, 10, 6}, {{0, 0}, {3, 1}, {9, 9}, {7.5, 9}}, {"A", "B"}, 2.0);
    CHECK(near(s["A"], 9.0 / 11.0) && near(s["B"], 2.0 / 11.0));
  }
  {
    // Values are added to what the map holds.
    std::map<std::string, double> shares{{"A", 1.0}};
    D conv{10, 20};
    std::vector<D> t{{0, 0}, {4, 4}};
    S names{"A", "B"};
    int verbose = 0;
    reward_model(&conv, &t, &verbose, 2, &names, 1.0, 2, &shares);
    CHECK(near(shares["A"], 5.0 / 8.0) && near(shares["B"], 4.0 / 8.0));
  }
  {
    // One window: nothing earned, every share NaN.
    auto s = reward({10}, {{1, 2}}, {"A", "B"}, 1.0);
    CHECK(std::isnan(s["A"]) && std::isnan(s["B"]));
  }
  D conv{1, 2};
  std::vector<D> t{{1}, {2}};
  S names{"A"};
  int verbose = 0;
  std::map<std::string, double> shares;
  CHECK(throws<std::invalid_argument>(
      [&] { reward_model(&conv, &t, &verbose, 1, &names, 1.0, 0, &shares); }));
  CHECK(throws<std::invalid_argument>(
      [&] { reward_model(&conv, &t, &verbose, 1, &names, 1.0, 3, &shares); }));
  CHECK(throws<std::invalid_argument>(
      [&] { reward_model(&conv, &t, &verbose, 2, &names, 1.0, 2, &shares); }));
  std::vector<D> short_row{{1}, {}};
  CHECK(throws<std::invalid_argument>(
      [&] { reward_model(&conv, &short_row, &verbose, 1, &names, 1.0, 2, &shares); }));
  CHECK(shares.empty());
}

static int rebuild_file(const char* in, const char* out) {
  std::ifstream f(in);
  U ids;
  S ch;
  std::string line;
  while (std::getline(f, line)) {
    const auto tab = line.find('\t');
    ids.push_back(std::stoul(line.substr(0, tab)));
    ch.push_back(line.substr(tab + 1));
  }
  Rebuilt r(ids, ch);
  std::ofstream o(out);
  o << r.count << "\n";
  for (const auto& n : r.names) o << n << "\n";
  for (std::size_t i = 0; i < r.paths.size(); ++i) {
    o << r.paths[i] << "\t" << r.conv[i] << "\t" << r.nulls[i] << "\t";
    for (std::size_t k = 0; k < r.numbers[i].size(); ++k)
      o << (k ? " " : "") << r.numbers[i][k];
    o << "\n";
  }
  return 0;
}

int main() {
  if (const char* in = std::getenv("TESSIVAR_EVENTS_IN"))
    return rebuild_file(in, std::getenv("TESSIVAR_EVENTS_OUT"));
  transpose_checks();
  reward_checks();
  std::printf("%d checks, %d failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
