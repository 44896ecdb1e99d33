// Logistic-regression attribution: the journey logistic objective, the
// gradient-descent optimiser (namespace optim) and the model core.
#ifndef TESSIVAR_LOGISTIC_H
#define TESSIVAR_LOGISTIC_H

#include <armadillo>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "attribution.h"

// ---- gradient-descent optimiser -------------------------------------------
namespace optim {

// Objective: value at x; when grad is not null it is overwritten with the
// gradient at x (one element per parameter). opt_data is handed through.
typedef std::function<double(const arma::vec& vals_inp, arma::vec* grad_out, void* opt_data)>
    objective_fn;

struct gd_settings_t {
  unsigned int method = 0;  // 0 GD, 1 momentum, 2 Nesterov, 3 AdaGrad, 4 RMSprop,
                            // 5 AdaDelta, 6 Adam/AdaMax, 7 Nadam/NadaMax
  double step_size = 0.1;
  bool step_decay = false;
  unsigned int decay_period = 10;
  double decay_factor = 0.5;
  double momentum = 0.9;
  double norm_term = 1e-5;
  double rho = 0.9;
  bool max_variant = false;
  double beta_1 = 0.9;
  double beta_2 = 0.999;
  bool clip_gradient = false;
  bool clip_by_largest = false;
  bool clip_by_smallest = false;
  int clip_norm_order = 2;
  double clip_threshold = 5.0;
};

struct algo_settings_t {
  algo_settings_t();  // random_seed: one draw from gb::device

  unsigned long random_seed;
  int trace_level = 0;
  int conv_failure_switch = 0;
  unsigned long iter_max = 2000;
  double gradient_tolerance = 1e-8;
  double solution_change_tolerance = 1e-14;
  double objective_change_tolerance = 1e-8;
  bool use_bounds = false;
  arma::vec lower_limits;
  arma::vec upper_limits;
  // Outputs of the verdict step; meaningful only once a run has stored them.
  double objective_value = 0.0;
  arma::vec zero_values;  // result vector of other methods; unused here
  unsigned long iterations_done = 0;
  double final_error = 0.0;
  gd_settings_t gd_settings;
};

// Bound kinds: 1 none, 2 lower only, 3 upper only, 4 both.
arma::Col<int> determine_bounds_type(bool use_bounds, unsigned long n, const arma::vec& lower,
                                     const arma::vec& upper);
arma::vec transform(const arma::vec& vals, const arma::Col<int>& bounds_type,
                    const arma::vec& lower, const arma::vec& upper);
arma::vec inv_transform(const arma::vec& vals_trans, const arma::Col<int>& bounds_type,
                        const arma::vec& lower, const arma::vec& upper);
arma::mat jacobian_adjust(const arma::vec& vals_trans, const arma::Col<int>& bounds_type,
                          const arma::vec& lower, const arma::vec& upper);

// Verdict step: what the caller's vector receives, the success flag, the
// messages of the failure policy, and the outputs stored in the record.
void error_reporting(arma::vec& out_vals, const arma::vec& x_p, const objective_fn& opt_objfn,
                     void* opt_data, bool& success, double err, double err_tol,
                     unsigned long iter, unsigned long iter_max, int conv_failure_switch,
                     algo_settings_t* settings_inp);

namespace internal {

bool gd_basic_impl(arma::vec& init_out_vals, const objective_fn& opt_objfn, void* opt_data,
                   algo_settings_t* settings_inp);

arma::vec gd_update(const arma::vec& vals_inp, const arma::vec& grad_p, const arma::vec& direc,
                    const objective_fn& box_objfn, void* opt_data, unsigned long iter,
                    gd_settings_t& gd_settings, arma::vec& adam_vec_m, arma::vec& adam_vec_v);

void gradient_clipping(arma::vec& grad, const gd_settings_t& gd_settings);

}  // namespace internal
}  // namespace optim

// ---- journey logistic objective -------------------------------------------

// The keys of a data block parsed once. The sorted indices of every row are
// a path from the root of a prefix tree (node 0, no index); rows with the
// same indices end at the same node and form one group with summed counts.
// Rows with the same indices have the same linear predictor, and shared
// prefixes are multiplied out once.
struct ll_design_t {
  bool ready = false;
  unsigned long n_params = 0;
  std::vector<std::uint32_t> parent, col;  // per node; a parent precedes its children
  std::vector<std::uint32_t> node;         // per group: the node its rows end at
  std::vector<double> conv, nulls;         // per group: summed counts
  std::vector<double> null_cols;           // per column: sum of nulls x occurrences
  unsigned long max_length = 0;            // most indices of one row
  // Working space of an evaluation, kept so that the evaluations of a fit
  // allocate nothing (one block is evaluated by one thread at a time).
  mutable std::vector<double> scratch_node, scratch_up, scratch_factor, scratch_acc;
};

struct ll_data_t_cj {
  std::vector<std::string> row_keys;             // "0 i j ...", one per distinct journey
  std::vector<unsigned long> row_conversions;
  std::vector<unsigned long> row_nulls;
  unsigned long n_total = 0;                     // sum of conversions and nulls
  unsigned long n_params = 0;                    // channels + 1
  ll_design_t design;                            // filled by ll_prepare_design
  // When set, a call that asks for the gradient returns NaN as the value
  // without forming it (for an optimiser that reads only the gradient);
  // a call without a gradient always gets the value.
  bool gradient_only = false;
};

// Parses the keys of a block into its design, checking the block's shape and
// that every key index is below n_params (std::out_of_range otherwise).
void ll_prepare_design(ll_data_t_cj* data);

// Negative mean log-likelihood and its gradient. hess is accepted and never
// written. A block without a prepared design is parsed at every call.
double ll_fn_whess_cj(const arma::vec& x, arma::vec* grad, arma::mat* hess, void* data);
double ll_fn_cj(const arma::vec& x, arma::vec* grad, void* data);

// ---- core and native entry -------------------------------------------------

// Fits the model on the journeys (texts, conversions, nulls, optional values)
// and credits them with the fitted channel weights. weights is replaced by the
// C channel weights and the default weight, in hidden form; channel_names
// must come in empty and receives the C channel names; outputs 12 to 17 are
// appended; totals is replaced by C per-channel credit totals.
void logistic_regression_cpp(std::vector<std::string>* vy, std::vector<unsigned long>* vc,
                             std::vector<unsigned long>* vn, std::vector<double>* vv,
                             std::string cha_sep, std::vector<double>* weights,
                             std::vector<std::string>* channel_names, std::string row_sep,
                             int flg_write_nulls, int flg_write_paths, std::string file_output,
                             std::vector<double>* path_ids, std::vector<std::string>* paths,
                             std::vector<std::string>* row_channels,
                             std::vector<double>* positions, std::vector<double>* conv_credits,
                             std::vector<double>* value_credits, std::vector<double>* totals);

// Native entry: the journeys as vectors (values vv before nulls vn, row_sep
// before cha_sep, unlike the core); verbose is accepted and not used.
result_pair logistic_regression_py(std::vector<std::string>& vy, std::vector<unsigned long>& vc,
                                   std::vector<double>& vv, std::vector<unsigned long>& vn,
                                   std::string row_sep, std::string cha_sep, int flg_write_nulls,
                                   int flg_write_paths, std::string file_output, int verbose);

#endif
