// HTA model: attribution of aggregated time series of per-channel traffic and
// conversions. Each simulation carries traffic over to later periods, delays
// every touch by a random lag, builds one journey per conversion (and null
// journeys where needed) from the lagged touches and credits each period's
// conversions by simplified Shapley values; optionally a ROC or
// precision-recall curve checks how well the simulated channel sets predict
// conversion.
#ifndef TESSIVAR_HTA_H
#define TESSIVAR_HTA_H

#include <armadillo>

#include <list>
#include <string>
#include <vector>

void hta_model_cpp(std::vector<unsigned long>* vc, std::vector<double>* vv,
                   arma::Mat<unsigned long>* traffic, double* cr, std::vector<double>* vcr,
                   std::vector<double>* vctr, double* mean_cj_length,
                   std::vector<double>* vadstock, unsigned long* nsim, unsigned long* seed,
                   int* type_worth, int* verbose, int* flg_roc, int* flg_type_roc,
                   double* perc_test, unsigned long* roc_npt, arma::mat* conversions,
                   arma::mat* values, std::vector<double>* curve_y, std::vector<double>* curve_x,
                   double* auc);

// Three elements: the conversion matrix by rows, the value matrix by rows
// (empty without values), and [first curve vector, second curve vector,
// [area]].
typedef std::list<std::vector<std::vector<double>>> hta_result;

hta_result hta_model_py(std::vector<unsigned long>& vc, std::vector<double>& vv,
                        std::vector<std::vector<double>>& MT, double cr, std::vector<double>& vcr,
                        std::vector<double>& vctr, double mean_cj_length,
                        std::vector<double>& vadstock, unsigned long nsim, unsigned long seed,
                        int flg_roc, int flg_type_roc, double perc_test, unsigned long roc_npt,
                        int type_worth, int verbose);

// Spearman rank correlation; values with equal integer parts share their
// mean rank. NaN when either ranking is constant; a NaN input is refused.
double corr_sprm(arma::vec* x, arma::vec* y);

// The channel-set key of a journey text of decimal channel numbers joined by
// single blanks: its distinct numbers in ascending order, each preceded by
// one blank.
std::string unique_and_sort_path(std::string s);

// Steps of a run, declared here so that the native tests reach them.
namespace hta {

// Index of a journey among n from a uniform draw u: floor(u * n), kept below n.
unsigned long draw_index(double u, unsigned long n);

// A binomial draw of n trials from gb::engine; no draw when the outcome is
// certain: 0 for n = 0 or p <= 0 (NaN too), n for p >= 1.
unsigned long binomial(unsigned long n, double p);

// Carry-over of one simulation: part of each period's traffic moves on to the
// next period, periods in order, so that carried touches move on again.
// Progress lines name simulation s of nsim when verbose is 1.
void carry_over(arma::Mat<unsigned long>& traffic, const std::vector<double>& vadstock,
                int verbose, unsigned long s, unsigned long nsim);

// Lag of one simulation: every touch moves ahead by a random number of
// periods (exponential with rate lambda, rounded down); touches pushed past
// the last period are lost.
void lag(arma::Mat<unsigned long>& traffic, double lambda, int verbose, unsigned long s,
         unsigned long nsim);

// Changes of the conversions: successive differences in doubles (a fall
// stays negative), without the first one; T - 2 values.
arma::vec conversion_changes(const std::vector<unsigned long>& vc);

// Channel correlation factors from the conversion changes and the lagged
// traffic: (rho(conversion changes, channel changes) + 1) / 2 over the same of
// the total traffic, 1 where that is not finite.
void channel_factors(const arma::vec& dconv, const arma::Mat<unsigned long>& lagged,
                     std::vector<double>& factor);

// Test-part counts and training-part score of one channel-set key.
struct KeyCounts {
  unsigned long train_conv = 0, train_null = 0, test_conv = 0, test_null = 0;
};

// One simulation's curve from the keys of its test conversions (in their
// order of first count): roc_npt + 1 points written to y and x (ROC: tpr,
// fpr; precision-recall, type 1: precision, tpr); returns the trapezoid area.
// ratio scores the keys that have no training journey.
double curve(const std::vector<KeyCounts>& keys, double ratio, unsigned long roc_npt,
             int type, double* y, double* x);

// Median of the values that are not NaN; NaN when none is left.
double median(std::vector<double> v);

}  // namespace hta

#endif
