// Code shared by the models that turn channel results into weights for the
// weighted path attribution (Markov, Shapley): the default weight of each
// type, the two-pass refinement used when no null counts are given, and the
// channel attribution file.
#ifndef TESSIVAR_CHANNEL_RESULTS_H
#define TESSIVAR_CHANNEL_RESULTS_H

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "../functions.h"

// Default weight of types 1-4 ("cr", "odds", "diff_odds", "exp_odds") from
// the conversion total Ct and the null total Nt; 0 for any other code.
double type_default_weight(int type, double Ct, double Nt);

// The six row outputs of the weighted path attribution.
struct PathRows {
  std::vector<double>* path_ids;
  std::vector<std::string>* paths;
  std::vector<std::string>* channels;
  std::vector<double>* positions;
  std::vector<double>* conv_credits;
  std::vector<double>* value_credits;
  void clear() const;
};

// Without null counts there is no rate to weigh channels by, so the
// path-level pass runs twice: first with the channel conversions as weights,
// then with every weight set to (conversions + 10) / (first-pass credits +
// 10), which pulls the credits towards the channel totals. `pass` runs one
// path-level pass with *weights and a default weight of 1, resetting
// `credit_totals` first; only the second pass's rows remain.
void refine_without_nulls(const std::vector<double>& channel_conv, std::vector<double>* weights,
                          const std::vector<double>& credit_totals, const PathRows& rows,
                          const std::function<void()>& pass);

// Channel attribution file: header "channel", "total_conversions" and, with
// values, "total_conversion_value", joined by row_sep; one line per channel,
// numbers with six decimals. Open or write failures are
// std::ios_base::failure.
void write_channel_file(const std::string& name, const std::string& row_sep,
                        const std::vector<std::string>& channels, const std::vector<double>& conv,
                        const std::vector<double>* value);

// ---- definitions ----------------------------------------------------------

inline double type_default_weight(int type, double Ct, double Nt) {
  switch (type) {
    case 1: return Ct / (Ct + Nt);
    case 2: return Ct / Nt;
    case 3: return (Ct - Nt + 1) * 0.5;
    case 4: return 1 - std::exp(-Ct / Nt);
  }
  return 0;
}

inline void PathRows::clear() const {
  path_ids->clear();
  paths->clear();
  channels->clear();
  positions->clear();
  conv_credits->clear();
  value_credits->clear();
}

inline void refine_without_nulls(const std::vector<double>& channel_conv,
                                 std::vector<double>* weights,
                                 const std::vector<double>& credit_totals, const PathRows& rows,
                                 const std::function<void()>& pass) {
  *weights = channel_conv;
  pass();
  for (std::size_t c = 0; c < channel_conv.size(); ++c)
    (*weights)[c] = (channel_conv[c] + 10) / (credit_totals[c] + 10);
  rows.clear();
  pass();
}

inline void write_channel_file(const std::string& name, const std::string& row_sep,
                        const std::vector<std::string>& channels, const std::vector<double>& conv,
                        const std::vector<double>* value) {
  OutFile out(name);
  out.write("channel");
  out.write(row_sep);
  out.write("total_conversions");
  if (value) {
    out.write(row_sep);
    out.write("total_conversion_value");
  }
  out.put('\n');
  for (std::size_t c = 0; c < channels.size(); ++c) {
    out.write(channels[c]);
    out.write(row_sep);
    out.write_fixed6(conv[c]);
    if (value) {
      out.write(row_sep);
      out.write_fixed6((*value)[c]);
    }
    out.put('\n');
  }
  out.close();
}

#endif
