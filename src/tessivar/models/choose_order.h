// Markov order selection: for every order k the last k channels of a journey
// are its state; the conversion rate of every state is learned from a random
// training part of the conversions and nulls and the test part is scored as a
// classifier (area under the ROC or precision-recall curve), over nfold splits.
#ifndef TESSIVAR_CHOOSE_ORDER_H
#define TESSIVAR_CHOOSE_ORDER_H

#include <list>
#include <random>
#include <string>
#include <vector>

// A journey with more units (conversions plus nulls) than this is split by
// one binomial draw per fold and count instead of one draw per unit, so that
// a call costs journeys x nfold however large the counts are.
constexpr unsigned long kUnitByUnitLimit = 1UL << 16;

// The binomial draw computes in doubles, and beyond about 2^56 trials its
// rejection step can reject for ever: larger counts are drawn in pieces of
// at most this many units, one after the other.
constexpr unsigned long kBinomialPiece = 1UL << 52;

// How many of `units` go to training in one fold: with one_draw false, one
// uniform draw per unit, a unit going to training when its draw exceeds
// perc_test; with one_draw true, one binomial draw (units, 1 - perc_test)
// per piece of kBinomialPiece units. Both continue the stream of `engine`.
unsigned long training_units(std::mt19937& engine, unsigned long units, double perc_test,
                             bool one_draw);

// Outputs: orders 1..max_order, the median area of every order over the
// folds, and the suggested order (or -max_order when none qualifies); all
// three are overwritten. curve: 0 ROC, 1 precision-recall.
void choose_order_cpp(int* flg_file, std::string* file, std::string* var_path,
                      std::string* var_conv, std::string* var_null, std::string* row_sep,
                      std::vector<std::string>* vy, std::vector<unsigned long>* vc,
                      std::vector<unsigned long>* vn, unsigned long* max_order,
                      std::string* cha_sep, unsigned long* roc_npt, unsigned long* nfold,
                      double* perc_test, unsigned long* seed, double* perc_tol, int* curve,
                      int* verbose, std::vector<double>* orders, std::vector<double>* medians,
                      std::vector<double>* suggested);

// type: "auc-roc" or "auc-prerec". Returns [orders, medians, suggested order].
std::list<std::vector<double>> choose_order_py(
    int flg_file, std::string file, std::string var_path, std::string var_conv,
    std::string var_null, std::string row_sep, std::vector<std::string>& vy,
    std::vector<unsigned long>& vc, std::vector<unsigned long>& vn, unsigned long max_order,
    std::string cha_sep, unsigned long roc_npt, unsigned long nfold, double perc_test,
    unsigned long seed, double perc_tol, std::string type, int verbose);

#endif
