// Shapley-value attribution: coalitions of the distinct channels of each
// journey, their worth, simplified or exact Shapley values, and channel
// totals or channel weights for the weighted path attribution.
#ifndef TESSIVAR_SHAPLEY_H
#define TESSIVAR_SHAPLEY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "attribution.h"

// Worth codes of type_worth.
enum ShapleyWorth { kWorthSum = 0, kWorthCr = 1, kWorthOdds = 2, kWorthDiffOdds = 3, kWorthExpOdds = 4 };

// Inputs 1-17 as the typed function of shapley passes them; outputs 18-28
// are passed empty: channel names, parameter vector (n weights and the
// default weight, hidden; n zeros for "sum"), the six path-level row vectors,
// per-channel totals of the path-level pass, Shapley conversions and values
// per channel. Journeys given as vectors: vc at least as long as vy, vv and
// vn empty or at least as long. Called directly by other models with their
// own journeys (channel indices joined by blanks, no files).
void shapley_cpp(int* flg_file, std::string* file, std::string* var_path, std::string* var_conv,
                 std::string* var_value, std::string* var_null, std::vector<std::string>* vy,
                 std::vector<unsigned long>* vc, std::vector<double>* vv,
                 std::vector<unsigned long>* vn, std::string* row_sep, std::string* cha_sep,
                 int* flg_simplified, int* type_worth, int* flg_write_nulls, int* flg_write_paths,
                 std::string* file_output, std::vector<std::string>* channel_names,
                 std::vector<double>* params, std::vector<double>* path_ids,
                 std::vector<std::string>* paths, std::vector<std::string>* row_channels,
                 std::vector<double>* positions, std::vector<double>* conv_credits,
                 std::vector<double>* value_credits, std::vector<double>* credit_totals,
                 std::vector<double>* channel_conv, std::vector<double>* channel_value);

// Native entry of shapley: sets the numeric locale, runs the core and packs
// [channel names, path texts, path channels] and [parameters, path ids,
// positions, conversion credits, value credits, per-channel totals, channel
// conversions, channel values]. flg_value, flg_null: 1 the column is named
// (an empty name included), 0 it is not, -1 an empty name means no column.
result_pair shapley_py(int flg_file, std::string file, std::string var_path, std::string var_conv,
                       std::string var_value, std::string var_null, std::vector<std::string>& vy,
                       std::vector<unsigned long>& vc, std::vector<double>& vv,
                       std::vector<unsigned long>& vn, std::string row_sep, std::string cha_sep,
                       int flg_simplified, int type_worth, int flg_write_nulls,
                       int flg_write_paths, std::string file_output, int verbose,
                       int flg_value = -1, int flg_null = -1);

// ln(n!) as the sum of ln(n), ln(n - 1), ..., ln(1) in that order, 0 for
// n = 0 and 1. Beyond kLogFactorialSumMax terms, where the sum would run for
// minutes or years, ln Gamma(n + 1) gives the same value to rounding.
constexpr std::uint64_t kLogFactorialSumMax = std::uint64_t(1) << 20;
double log_factorial(std::uint64_t n);

// The power set of v in doubling order: the empty set, then for each element
// x of v in turn a copy of every subset so far with x appended. Subset t
// holds the elements whose bits are set in t. A v of more than
// kMaxSubsetElements elements (a power set beyond 2^24 subsets) is
// std::length_error, and one that the machine's memory cannot hold
// RequestTooLarge, before anything is built.
constexpr std::size_t kMaxSubsetElements = 24;
std::vector<std::vector<std::uint64_t>> getAllSubsets(std::vector<std::uint64_t> v);

#endif
