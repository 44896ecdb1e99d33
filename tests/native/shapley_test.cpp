// The Shapley core called directly, as the models that build on it do:
// journeys of channel indices joined by blanks, no files, no printing.
// Built and run by tests/test_shapley_native.py.
#include <Python.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "functions.h"
#include "models/shapley.h"

#include "check.h"

typedef std::vector<std::string> S;
typedef std::vector<double> D;
typedef std::vector<unsigned long> U;

struct Run {
  S names, paths, rows;
  D params, ids, pos, conv, value, totals, ch_conv, ch_value;

  Run(S vy, U vc, U vn, int worth, std::string var_null = "", int simplified = 1) {
    int flg_file = 0, wn = 0, wp = 0;
    std::string empty, blank = " ";
    D vv;
    shapley_cpp(&flg_file, &empty, &empty, &empty, &empty, &var_null, &vy, &vc, &vv, &vn, &empty,
                &blank, &simplified, &worth, &wn, &wp, &empty, &names, &params, &ids, &paths,
                &rows, &pos, &conv, &value, &totals, &ch_conv, &ch_value);
  }
};

static bool near(double a, double b) { return std::fabs(a - b) < 1e-12; }

int main() {
  // Null counts without a null column: for every worth the channel
  // conversions are the simplified values of the conversions.
  for (int worth = 0; worth <= 4; ++worth) {
    Run r({"0 1", "1", "2 0", "1 0"}, {2, 1, 0, 4}, {1, 0, 1, 1}, worth);
    CHECK((r.names == S{"0", "1", "2"}));
    CHECK(r.ch_conv.size() == 3);
    CHECK(near(r.ch_conv[0], 3.0) && near(r.ch_conv[1], 4.0) && near(r.ch_conv[2], 0.0));
    CHECK(r.params.size() == (worth == 0 ? 3u : 4u));
    CHECK(r.ch_value.empty());
  }
  // "odds" with a null column whose counts are all 0 keeps infinite weights
  // for these callers instead of failing.
  {
    Run r({"0", "1"}, {1, 2}, {0, 0}, 2, "n");
    D p = r.params;
    unhide_index(&p);
    CHECK(p.size() == 3 && std::isinf(p[2]));
  }
  // Sizes and codes are checked.
  CHECK(throws<std::invalid_argument>([] { Run r({"0", "1"}, {1}, {}, 0); }));
  CHECK(throws<std::invalid_argument>([] { Run r({"0"}, {1}, {}, 9); }));
  CHECK(throws<std::invalid_argument>([] { Run r({"0", "1"}, {1, 1}, {1}, 2, "n"); }));
  std::printf("%d checks, %d failed\n", checks, failures);
  return failures ? 1 : 0;
}
