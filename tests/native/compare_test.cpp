// Checks of the channel encoders, the traffic apportionment and the journey
// resamplers, which Python cannot reach directly. Built and run by
// tests/test_compare_native.py.
#include <Python.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "functions.h"
#include "models/compare.h"
#include "models/complexity.h"

#include "check.h"
#include "interrupt.h"

typedef std::vector<std::string> S;
typedef std::vector<double> D;
typedef std::vector<unsigned long> U;
typedef std::map<std::string, unsigned long> M;

struct First {
  S paths, names;
  M channels;
  unsigned long nnames = 99, longest = 99;
  First(S p, std::string sep) : paths(std::move(p)) {
    encoding_channels_cpp(&paths, sep, &channels, &names, &nnames, &longest);
  }
};

struct High {
  S paths, names;
  M states;
  std::map<unsigned long, std::vector<long>> items;
  std::map<unsigned long, unsigned long> group_of, sizes;
  unsigned long nstates = 99;
  High(S p, unsigned long order) : paths(std::move(p)) {
    encoding_channels_high_order_cpp(&paths, order, nullptr, nullptr, &states, &items, &names,
                                     &nstates, &group_of, nullptr, &sizes);
  }
};

typedef std::map<unsigned long, unsigned long> G;

static void first_order_checks() {
  First a({"a > b", "b>c", ""}, ">");
  CHECK(a.paths == S({"1 2", "2 3", ""}));
  CHECK(a.names == S({"(start)", "a", "b", "c", "(conversion)", "(null)"}));
  CHECK(a.nnames == 6 && a.longest == 2);
  CHECK(a.channels == M({{"(start)", 0}, {"a", 1}, {"b", 2}, {"c", 3}, {"(conversion)", 4},
                         {"(null)", 5}}));

  // Empty and blank pieces are skipped; inner blanks and tabs stay.
  First b({"a>>b", "a>   >b", " x  y >x y", "\tq > q"}, ">");
  CHECK(b.paths == S({"1 2", "1 2", "3 4", "5 6"}));
  CHECK(b.names[3] == "x  y" && b.names[4] == "x y" && b.names[5] == "\tq" && b.names[6] == "q");
  CHECK(b.longest == 2);

  // Empty separator: one channel per journey; a longer one splits at its
  // first byte only.
  First c({" a>b ", "a>b"}, "");
  CHECK(c.paths == S({"1", "1"}) && c.names[1] == "a>b");
  First d({"a->b", "b->a"}, "->");
  CHECK(d.paths == S({"1 2", "3 4"}) && d.names[2] == ">b" && d.names[3] == "b");

  // "(start)" is id 0 and never a name of its own; "(conversion)" is an
  // ordinary channel until the reserved entries are set at the end.
  First e({"(start)>a", "(conversion)>a"}, ">");
  CHECK(e.paths == S({"0 1", "2 1"}));
  CHECK(e.names == S({"(start)", "a", "(conversion)", "(conversion)", "(null)"}));
  CHECK(e.channels.at("(conversion)") == 3 && e.nnames == 5);
}

static void high_order_checks() {
  High a({"1 1 2"}, 1);
  CHECK(a.paths == S({"0 1 2 e"}));
  High b({"1 2 1 2"}, 2);
  CHECK(b.paths == S({"0 1 2 1 e"}));
  CHECK(b.names == S({"(start)", "1 2", "2 1", "(conversion)", "(null)"}) && b.nstates == 5);
  CHECK(b.states.at("(conversion)") == 3 && b.states.at("(null)") == 4);

  // Order 1 on first-order output: state ids equal the channel ids.
  First f({"a>b", "c>a"}, ">");
  High c(f.paths, 1);
  CHECK(c.paths == S({"0 1 2 e", "0 3 1 e"}));
  CHECK(c.states.at("1") == 1 && c.states.at("2") == 2 && c.states.at("3") == 3);

  // An empty path adds no state and no group.
  High d({"", "5"}, 3);
  CHECK(d.paths == S({"0 e", "0 1 e"}) && d.sizes == G({{0, 1}}));

  // Short journeys: the window ids then one -1, whatever the order.
  High e({"1 2", "2 3", "4"}, 2);
  CHECK(e.items.at(1) == std::vector<long>({1, 2}) && e.items.at(2) == std::vector<long>({2, 3}));
  CHECK(e.items.at(3) == std::vector<long>({4, -1}));
  CHECK(e.sizes == G({{0, 1}, {1, 1}, {2, 1}}));
  High big({"7 8 9"}, 1000000000000UL);
  CHECK(big.items.at(1) == std::vector<long>({7, 8, 9, -1}) && big.paths == S({"0 1 e"}));

  // Groups: the third journey joins groups 0 and 1 and a new state.
  High g({"1 2", "3", "3 2 4"}, 1);
  CHECK(g.sizes == G({{0, 4}, {1, 0}}));
  CHECK(g.group_of == G({{1, 0}, {2, 0}, {3, 0}, {4, 0}}));

  // Merges of merges keep the lowest number: groups 0..3, then 2 with 3,
  // then 1 with 3 (through the merged 2), then 0 with 2.
  High m({"1", "2", "3", "4", "3 4", "2 4", "1 3"}, 1);
  CHECK(m.sizes == G({{0, 4}, {1, 0}, {2, 0}, {3, 0}}));
  CHECK(m.group_of == G({{1, 0}, {2, 0}, {3, 0}, {4, 0}}));

  CHECK(throws<std::invalid_argument>([] { High z({"1"}, 0); }));
  CHECK(throws<std::invalid_argument>([] { High z({"1 x"}, 2); }));
}

static bool same(const D& a, const D& b) { return a == b; }

static void apportionment_checks() {
  D e;
  int_attr_trf(&e);
  CHECK(e.empty());
  D w = {3, 0, 7};
  int_attr_trf(&w);
  CHECK(same(w, {3, 0, 7}));
  D a = {1.5, 2.5};
  int_attr_trf(&a);
  CHECK(same(a, {2, 2}));
  D b = {0.5, 0.7};
  int_attr_trf(&b);
  CHECK(same(b, {1, 1}));
  D c = {3.0, -0.5, 0.5};
  int_attr_trf(&c);
  CHECK(same(c, {3, -1, 1}));
  // A whole total carried by rounding noise stays whole.
  D n = {25.6, 18.3, 1.1};  // sums to 45.00000000000001 in doubles
  CHECK(n[0] + n[1] + n[2] > 45.0);
  int_attr_trf(&n);
  CHECK(same(n, {26, 18, 1}));
  D h = {1e300, 0.5};
  int_attr_trf(&h);  // ends although adding 1 no longer changes the sum
  CHECK(h[0] == 1e300);
  // Thousands of channels, a pass over all of them per unit handed out: a
  // pending Ctrl-C stops the rounding.
  D many(4000, 0.5);
  CHECK(answers_pending_signal([&] { int_attr_trf(&many); }));
}

// A Ctrl-C that arrives once the journeys are encoded stops the pass over
// the states' groups (one state and one group per journey here).
static void group_pass_interrupt_checks() {
  S paths(100000);
  for (std::size_t i = 0; i < paths.size(); ++i) paths[i] = std::to_string(i + 1);
  M states;
  std::map<unsigned long, std::vector<long>> items;
  std::map<unsigned long, unsigned long> group_of, sizes;
  S names;
  unsigned long nstates = 0;
  CHECK(answers_signal_arriving(
      [&] {
        encoding_channels_high_order_cpp(&paths, 1, nullptr, nullptr, &states, &items, &names,
                                         &nstates, &group_of, nullptr, &sizes);
      },
      [&] { return states.count("(conversion)") > 0; }));
}

// The resamplers as literally described: a linear scan from the first row
// per draw, removal by a cumulative weight of 0, every path split again.
struct Ref {
  S drawn;
  U first, conv, null;
  std::vector<D> touch, ctr;
  D dconv;
  std::map<std::string, unsigned long> pos;
  void add(unsigned long i, const std::string& p, bool c) {
    auto it = pos.find(p);
    if (it == pos.end()) {
      pos[p] = drawn.size();
      first.push_back(i);
      drawn.push_back(p);
      conv.push_back(c);
      null.push_back(!c);
    } else {
      ++(c ? conv : null)[it->second];
    }
  }
};

static double word_draw(std::mt19937& e) {
  const double a = static_cast<double>(e()), b = static_cast<double>(e());
  return (a + b * 4294967296.0) / 18446744073709551616.0;
}

// Selection of one pass; returns the row or -1 and charges the budget.
static long ref_select(std::mt19937& e, const S& paths, D& cum, D& budget, unsigned long C,
                       unsigned long& removed) {
  const double u = word_draw(e);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!(cum[i] > u)) continue;
    if (budget.empty()) return static_cast<long>(i);
    D t(C, 0.0);
    for (unsigned long id : split2(paths[i], ' ')) t[id - 1] += 1;
    bool fit = true;
    for (unsigned long c = 0; c < C; ++c)
      if (t[c] > 0 && t[c] > budget[c]) fit = false;
    if (!fit) {
      cum[i] = 0;
      ++removed;
      continue;
    }
    for (unsigned long c = 0; c < C; ++c) budget[c] -= t[c];
    return static_cast<long>(i);
  }
  return -1;
}

static Ref ref_generator(unsigned seed, const S& paths, const std::vector<bool>& conv, D cum,
                         unsigned long C, D budget, unsigned long target) {
  std::mt19937 e(seed);
  Ref r;
  unsigned long accepted = 0, removed = 0;
  const bool bm = !budget.empty();
  while (bm ? removed < paths.size() : accepted < target) {
    const long i = ref_select(e, paths, cum, budget, C, removed);
    if (i < 0) continue;
    r.add(i, paths[i], conv[i]);
    ++accepted;
  }
  return r;
}

struct Pop {
  S paths;
  std::vector<bool> conv;
  D cum;
};

static Pop random_pop(std::mt19937& e, unsigned long n, unsigned long C) {
  Pop p;
  double total = 0;
  D w;
  for (unsigned long i = 0; i < n; ++i) {
    std::string s;
    const unsigned long len = 1 + e() % 4;
    for (unsigned long k = 0; k < len; ++k) {
      if (k) s += ' ';
      s += std::to_string(1 + e() % C);
    }
    p.paths.push_back(s);
    p.conv.push_back(e() % 3 == 0);
    w.push_back(1 + e() % 20);
    total += w.back();
  }
  double run = 0;
  for (double x : w) p.cum.push_back((run += x) / total);
  return p;
}

static void resampler_checks() {
  // Sample mode: a draw above the last cumulative weight is lost and a path
  // drawn from both rows counts both.
  {
    S paths = {"1 2", "1 2", "3"};
    std::vector<bool> conv = {true, false, false};
    D cum = {0.3, 0.6, 0.9};
    U counts = {1, 1, 1}, first, dc, dn;
    S drawn;
    unsigned long C = 3, target = 50;
    gb::engine.seed(11);
    path_generator(&paths, &conv, counts, cum, &C, {}, &target, &first, &drawn, &dc, &dn);
    Ref r = ref_generator(11, paths, conv, cum, C, {}, target);
    CHECK(drawn == r.drawn && first == r.first && dc == r.conv && dn == r.null);
    CHECK(dc[0] + dn[0] + (drawn.size() > 1 ? dn[1] : 0) == 50 && drawn.size() == 2);
    CHECK(cum == D({0.3, 0.6, 0.9}));
  }
  // Budget mode on the journey 2 2 5.
  {
    S paths = {"2 2 5"};
    std::vector<bool> conv = {true};
    D cum = {1.0};
    U counts, first, dc, dn;
    S drawn;
    unsigned long C = 5, target = 0;
    gb::engine.seed(3);
    path_generator(&paths, &conv, counts, cum, &C, {9, 1, 9, 9, 9}, &target, &first, &drawn, &dc,
                   &dn);
    CHECK(drawn.empty());
    gb::engine.seed(3);
    path_generator(&paths, &conv, counts, cum, &C, {0, 2, 0, 0, 1}, &target, &first, &drawn, &dc,
                   &dn);
    CHECK(drawn == S({"2 2 5"}) && dc == U({1}) && dn == U({0}));
  }
  // Random populations against the literal resampler, both modes.
  std::mt19937 e(5);
  for (int rep = 0; rep < 30; ++rep) {
    const unsigned long C = 1 + e() % 5;
    Pop p = random_pop(e, 1 + e() % 40, C);
    D budget(C);
    for (double& b : budget) b = static_cast<double>(e() % 30) - (rep % 7 == 0 ? 1.5 : 0.0);
    const bool bm = rep % 2 == 1;
    const unsigned long seed = 100 + rep, target = 1 + e() % 60;
    unsigned long c = C, t = target;
    U first, dc, dn;
    S drawn;
    gb::engine.seed(seed);
    path_generator(&p.paths, &p.conv, U(), p.cum, &c, bm ? budget : D(), &t, &first, &drawn, &dc,
                   &dn);
    Ref r = ref_generator(seed, p.paths, p.conv, p.cum, C, bm ? budget : D(), target);
    CHECK(drawn == r.drawn && first == r.first && dc == r.conv && dn == r.null);
  }
  // Refusals instead of loops that never end or reads out of range.
  auto call = [](S paths, D cum, D budget, unsigned long target, unsigned long C = 3) {
    std::vector<bool> conv(paths.size(), true);
    U first, dc, dn;
    S drawn;
    path_generator(&paths, &conv, U(), cum, &C, budget, &target, &first, &drawn, &dc, &dn);
    return drawn.size();
  };
  CHECK(call({}, {}, {}, 0) == 0);
  CHECK(call({"1"}, {1.0}, {}, 0) == 0);
  CHECK(throws<std::invalid_argument>([&] { call({}, {}, {}, 5); }));
  CHECK(throws<std::invalid_argument>([&] { call({"1", ""}, {0.5, 1.0}, {3, 3, 3}, 0); }));
  CHECK(throws<std::invalid_argument>([&] { call({"1 4"}, {1.0}, {3, 3, 3}, 0); }));
  CHECK(throws<std::invalid_argument>([&] { call({"0"}, {1.0}, {3, 3, 3}, 0); }));
  CHECK(throws<std::invalid_argument>([&] { call({"1"}, {1.0}, {NAN, 3, 3}, 0); }));
  CHECK(throws<std::invalid_argument>([&] { call({"1"}, {1.0}, {HUGE_VAL, 3, 3}, 0); }));
  CHECK(throws<std::invalid_argument>([&] { call({"1"}, {1.0}, {3, 3}, 0); }));
  CHECK(throws<std::invalid_argument>([&] { call({"1", "2"}, {1.0}, {}, 1); }));
  CHECK(throws<std::invalid_argument>([&] { call({"1", "2"}, {0.7, 0.6}, {}, 1); }));
  CHECK(throws<std::invalid_argument>([&] { call({"1"}, {NAN}, {}, 1); }));
  CHECK(throws<std::invalid_argument>([&] { call({"1"}, {0.0}, {}, 1); }));
  // A leading row of weight 0 can never be drawn; budget mode still ends.
  CHECK(call({"1", "2"}, {0.0, 1.0}, {5, 5, 5}, 0) == 1);
}

// Event rows of the literal generator: every timestamp parsed per replay,
// the day found through the CTR map.
static void ref_events(unsigned seed, const Pop& p, const std::vector<std::vector<unsigned long>>& groups,
                       const U& group_of, const U& first_row, const U& last_row, const S& ts,
                       const S& ch, const std::map<std::string, D>& ctr, const M& cmap,
                       double f, const std::string& marker, unsigned long C, D budget,
                       unsigned long target, Ref& r) {
  std::mt19937 e(seed);
  std::set<std::string> dates;
  for (const std::string& t : ts) dates.insert(t.substr(0, 10));
  const unsigned long H = static_cast<unsigned long>(std::floor(dates.size() * f));
  r.touch.assign(H, D(C, 0.0));
  r.ctr.assign(H, D(C, 0.0));
  r.dconv.assign(H, 0.0);
  D cum = p.cum;
  unsigned long accepted = 0, removed = 0;
  const bool bm = !budget.empty();
  while (bm ? removed < p.paths.size() : accepted < target) {
    const long i = ref_select(e, p.paths, cum, budget, C, removed);
    if (i < 0) continue;
    r.add(i, p.paths[i], p.conv[i]);
    const auto& g = groups[group_of[i]];
    const unsigned long j = g[static_cast<unsigned long>(g.size() * word_draw(e))];
    const unsigned long off = static_cast<unsigned long>(std::floor(word_draw(e) * (H * 86400.0)));
    const unsigned long t0 = date_conv_time_int(ts[first_row[j]], "%Y-%m-%d %T");
    for (unsigned long row = first_row[j]; row <= last_row[j]; ++row) {
      const unsigned long day = (date_conv_time_int(ts[row], "%Y-%m-%d %T") + off - t0) / 86400;
      if (day >= H) continue;
      if (ch[row] == marker) {
        r.dconv[day] += 1;
        continue;
      }
      const unsigned long c = cmap.at(ch[row]);
      r.touch[day][c] += 1;
      r.ctr[day][c] += ctr.at(ts[row].substr(0, 10))[c];
    }
    ++accepted;
  }
  for (unsigned long d = 0; d < H; ++d)
    for (unsigned long c = 0; c < C; ++c) r.ctr[d][c] /= r.touch[d][c];
}

static bool same_daily(const std::vector<D>& a, const std::vector<D>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t d = 0; d < a.size(); ++d)
    for (std::size_t c = 0; c < a[d].size(); ++c)
      if (!(a[d][c] == b[d][c] || (std::isnan(a[d][c]) && std::isnan(b[d][c])))) return false;
  return true;
}

static void event_generator_checks() {
  // Three journeys over four dates: 0 = a b conv, 1 = b, 2 = a b.
  S ts = {"2024-01-01 10:00:00", "2024-01-02 09:00:00", "2024-01-02 12:00:00",
          "2024-01-03 08:00:00", "2024-01-03 23:00:00", "2024-01-04 01:00:00"};
  S ch = {"a", "b", "conv", "b", "a", "b"};
  M cmap = {{"a", 0}, {"b", 1}};
  std::map<std::string, D> ctr = {{"2024-01-01", {0.1, 0.2}}, {"2024-01-02", {0.3, 0.4}},
                                  {"2024-01-03", {0.5, 0.6}}, {"2024-01-04", {0.7, 0.8}}};
  U first_row = {0, 3, 4}, last_row = {2, 3, 5};
  Pop p;
  p.paths = {"1 2", "2", "1 2"};
  p.conv = {true, false, false};
  p.cum = {0.5, 0.75, 1.0};
  std::vector<std::vector<unsigned long>> groups = {{0, 2}, {1}};
  U group_of = {0, 1, 0};
  std::string marker = "conv";
  for (int rep = 0; rep < 6; ++rep) {
    const bool bm = rep >= 3;
    const double f = rep % 3 == 0 ? 0.9 : 0.5;  // horizons of 3 and 2 days
    D budget = bm ? D({4, 5}) : D();
    unsigned long C = 2, target = 40;
    U first, dc, dn, unused;
    S drawn;
    std::vector<D> touch, mean;
    D dconv;
    gb::engine.seed(70 + rep);
    path_generator_new(&p.paths, &p.conv, U(), p.cum, &C, budget, &target, &first, &groups,
                       &group_of, &unused, &first_row, &last_row, &unused, &ts, &ch, &ctr, &cmap,
                       const_cast<double*>(&f), &marker, &drawn, &dc, &dn, &touch, &dconv, &mean);
    Ref r;
    ref_events(70 + rep, p, groups, group_of, first_row, last_row, ts, ch, ctr, cmap, f, marker, C,
               budget, target, r);
    CHECK(drawn == r.drawn && first == r.first && dc == r.conv && dn == r.null);
    CHECK(touch == r.touch && dconv == r.dconv && same_daily(mean, r.ctr));
    double sum = 0;
    for (const D& d : touch)
      for (double x : d) sum += x;
    CHECK(sum > 0);
  }
  // A counted touch on a day without rates is refused, not read out of range.
  std::map<std::string, D> gap = ctr;
  gap.erase("2024-01-02");
  CHECK(throws<std::invalid_argument>([&] {
    unsigned long C = 2, target = 200;
    double f = 0.9;
    U first, dc, dn, unused;
    S drawn;
    std::vector<D> touch, mean;
    D dconv;
    path_generator_new(&p.paths, &p.conv, U(), p.cum, &C, {}, &target, &first, &groups,
                       &group_of, &unused, &first_row, &last_row, &unused, &ts, &ch, &gap, &cmap,
                       &f, &marker, &drawn, &dc, &dn, &touch, &dconv, &mean);
  }));
  // An empty path group is refused.
  CHECK(throws<std::invalid_argument>([&] {
    unsigned long C = 2, target = 5;
    double f = 0.9;
    std::vector<std::vector<unsigned long>> empty_groups = {{0, 2}, {}};
    U first, dc, dn, unused;
    S drawn;
    std::vector<D> touch, mean;
    D dconv;
    path_generator_new(&p.paths, &p.conv, U(), p.cum, &C, {}, &target, &first, &empty_groups,
                       &group_of, &unused, &first_row, &last_row, &unused, &ts, &ch, &ctr, &cmap,
                       &f, &marker, &drawn, &dc, &dn, &touch, &dconv, &mean);
  }));
}

int main() {
  Py_Initialize();
  first_order_checks();
  high_order_checks();
  apportionment_checks();
  resampler_checks();
  event_generator_checks();
  group_pass_interrupt_checks();
  Py_Finalize();
  if (failures) std::printf("%d failed\n", failures);
  return failures ? 1 : 0;
}
