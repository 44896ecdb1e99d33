// Combination of a path-level attribution with the channel results of a
// marketing-mix model (iterative proportional fitting), and the budget
// allocation from attribution results, costs and channel parameters.
#ifndef TESSIVAR_COMBINE_BUDGET_H
#define TESSIVAR_COMBINE_BUDGET_H

#include <armadillo>

#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

// ---- combination ----------------------------------------------------------

// Working columns of one fit, one element per row (path_total: per path).
struct str_path_attr {
  arma::Col<unsigned long> path_index;     // 0-based run number of the row's path
  arma::Col<unsigned long> channel_index;  // index in the channel dictionary
  arma::Col<double> attr;                  // the row's attribution as given
  arma::Col<double> path_total;            // input total of each path, by path_index
};

// The fitted rows, in the given row order.
struct str_out_attr_combine_mta_mmm {
  std::vector<double> out_path;
  std::vector<std::string> out_channel;
  std::vector<double> out_attr;
};

// Each distinct text gets the index of its first appearance, from 0.
std::map<std::string, unsigned long> unique_mp(std::vector<std::string>* v);

// The dictionary index of every text. A text the dictionary lacks is
// std::invalid_argument naming it and `what` (the list it came from); the
// dictionary is never changed.
arma::Col<unsigned long> conv_vec_string_uli(std::vector<std::string>* v,
                                             std::map<std::string, unsigned long>* dict,
                                             const char* what = "the list");

// Group sums: result[groups[i]] += values[i], length max(groups) + 1. Empty
// groups, or fewer groups than values, are std::invalid_argument.
arma::Col<double> sum_by(arma::Col<double>* values, arma::Col<unsigned long>* groups);

std::vector<double> conv_from_vec_double(std::vector<unsigned long>* v);

str_out_attr_combine_mta_mmm combine_mta_mmm_cpp(
    std::vector<unsigned long> mta_attr_path, std::vector<std::string> mta_attr_channel,
    std::vector<double> mta_attr_attr, std::vector<std::string> mmm_attr_channel,
    std::vector<double> mmm_attr_attr, std::vector<std::string> prior_weights_mta_channel,
    std::vector<double> prior_weights_mta_weight, unsigned long max_steps, double conv_rate,
    bool verbose);

// Native entry: (channels, [path ids as doubles, fitted attributions]).
std::pair<std::vector<std::string>, std::list<std::vector<double>>> combine_mta_mmm_py(
    std::vector<unsigned long> mta_attr_path, std::vector<std::string> mta_attr_channel,
    std::vector<double> mta_attr_attr, std::vector<std::string> mmm_attr_channel,
    std::vector<double> mmm_attr_attr, std::vector<std::string> prior_weights_mta_channel,
    std::vector<double> prior_weights_mta_weight, unsigned long max_steps, double conv_rate,
    int verbose);

// ---- budgets --------------------------------------------------------------

// Sums of the rows of each channel name, names indexed in order of first
// appearance. second may be empty (then second_sums stays untouched; the
// callers pass the same empty vector for both).
void sum_groupby_channel(std::vector<std::string>* names, std::vector<double>* values,
                         std::vector<double>* second, std::vector<double>* sums,
                         std::vector<double>* second_sums,
                         std::map<std::string, unsigned long>* channel_map,
                         std::map<unsigned long, std::string>* name_map);

void budget_allocation_cpp(std::vector<std::string>* vattr_channels,
                           std::vector<double>* vattr_conversions,
                           std::vector<double>* vattr_value,
                           std::vector<std::string>* vcost_channels,
                           std::vector<double>* vcost_value,
                           std::vector<std::string>* vindex_channels,
                           std::vector<double>* vindex_value, double* total_budget_new,
                           double* perc_reall, double* min_perc_budget,
                           std::vector<std::string>* out_channels,
                           std::vector<double>* out_budgets);

void markov_budget_allocation_cpp(std::vector<std::string>* vattr_channels,
                                  std::vector<double>* vattr_conversions,
                                  std::vector<double>* vattr_value,
                                  std::vector<std::string>* vcost_channels,
                                  std::vector<double>* vcost_value,
                                  std::vector<std::string>* vindex_channels,
                                  std::vector<double>* vindex_value, double* total_budget_new,
                                  double* perc_reall, double* min_perc_budget,
                                  std::vector<std::string>* out_channels,
                                  std::vector<double>* out_budgets);

typedef std::pair<std::vector<std::string>, std::vector<double>> budget_pair;

budget_pair budget_allocation_py(std::vector<std::string>& vattr_channels,
                                 std::vector<double>& vattr_conversions,
                                 std::vector<double>& vattr_value,
                                 std::vector<std::string>& vcost_channels,
                                 std::vector<double>& vcost_value,
                                 std::vector<std::string>& vindex_channels,
                                 std::vector<double>& vindex_value, double total_budget_new,
                                 double perc_reall, double min_perc_budget);

budget_pair markov_budget_allocation_py(std::vector<std::string>& vattr_channels,
                                        std::vector<double>& vattr_conversions,
                                        std::vector<double>& vattr_value,
                                        std::vector<std::string>& vcost_channels,
                                        std::vector<double>& vcost_value,
                                        std::vector<std::string>& vindex_channels,
                                        std::vector<double>& vindex_value,
                                        double total_budget_new, double perc_reall,
                                        double min_perc_budget);

#endif
