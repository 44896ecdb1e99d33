// Checks of the channel encoders, the traffic apportionment and the journey
// resamplers, which Python cannot reach directly. Built and run by
// tests/test_compare_native.py.
#include <Python.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "functions.h"
#include "models/complexity.h"

#include "check.h"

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

int main() {
  Py_Initialize();
  first_order_checks();
  high_order_checks();
  Py_Finalize();
  if (failures) std::printf("%d failed\n", failures);
  return failures ? 1 : 0;
}
