// Next-best action: rules learned by Markov simulation (after a history of
// channels, the conversion rate reached through each next channel) and the
// scoring of one journey with them.
#ifndef TESSIVAR_NEXT_BEST_ACTION_H
#define TESSIVAR_NEXT_BEST_ACTION_H

#include <string>
#include <vector>

#include "attribution.h"
#include "markov.h"

// ---- rule training ---------------------------------------------------------
// flg_null, the last argument of the training entries: 1 the null column is
// read (an empty header field's empty name included), 0 there is none, -1 an
// empty var_null means none.

// Batch rule of the training, applied after every batch: the planned total P
// becomes P' = P * rate (truncated, saturating at the largest count) and the
// next batch is b = P' - P. Returns false, leaving both unchanged, when P'
// does not exceed P (the total would not grow).
bool next_training_batch(unsigned long* total, unsigned long* batch, double rate);

// One order: builds the order-k chain, simulates it in batches until the
// folds agree, and gives every state (item j = state j + 3) its rate.
// nsim_start is read, and on return holds the size of the batch that would
// have come next.
void next_best_action_train_k_index_cpp(
    int* flg_file, std::string* file, std::string* var_path, std::string* var_conv,
    std::string* var_null, std::vector<std::string>* vy, std::vector<unsigned long>* vc,
    std::vector<unsigned long>* vn, std::string* row_sep, std::string* cha_sep,
    unsigned long* order, unsigned long* nsim_start, unsigned long* max_step,
    unsigned long* ncore, unsigned long* nfold, unsigned long* seed, double* conv_par,
    double* rate_step_sim, int* verbose, double* min_sample_index, state_items_map* state_channels,
    std::vector<std::string>* channel_names, std::vector<double>* rates, double* overall_rate,
    int flg_null = -1);

// Orders 1 .. max_order; the rules of every order from 2 on are appended to
// path_from, channel_to and conversion_rate. channel_names ends as the last
// order's.
void next_best_action_train_cpp(
    int* flg_file, std::string* file, std::string* var_path, std::string* var_conv,
    std::string* var_null, std::vector<std::string>* vy, std::vector<unsigned long>* vc,
    std::vector<unsigned long>* vn, std::string* row_sep, std::string* cha_sep,
    unsigned long* max_order, unsigned long* nsim_start, unsigned long* max_step,
    unsigned long* ncore, unsigned long* nfold, unsigned long* seed, double* conv_par,
    double* rate_step_sim, int* verbose, double* min_sample_index, double* overall_rate,
    std::vector<std::string>* channel_names, std::vector<std::string>* path_from,
    std::vector<unsigned long>* channel_to, std::vector<double>* conversion_rate,
    int flg_null = -1);

// first: [channel names, path_from]; second: [channel_to, conversion rates].
result_pair next_best_action_train_py(
    int flg_file, std::string file, std::string var_path, std::string var_conv,
    std::string var_null, std::vector<std::string>& vy, std::vector<unsigned long>& vc,
    std::vector<unsigned long>& vn, std::string row_sep, std::string cha_sep,
    unsigned long max_order, unsigned long nsim_start, unsigned long max_step,
    unsigned long ncore, unsigned long nfold, unsigned long seed, double conv_par,
    double rate_step_sim, double min_sample_index, int verbose, int flg_null = -1);

// ---- scoring -----------------------------------------------------------------

// Best next channel of one journey. The three rule vectors are emptied once
// the rules are read; rates is resized to the channel count. A NaN rule never
// wins, and a channel that only NaN rules reach gets 0; a journey whose every
// candidate is NaN has no suggestion and throws std::invalid_argument.
void next_best_action_cpp(std::string* new_path, std::string* sep,
                          std::vector<std::string>* path_from,
                          std::vector<unsigned long>* channel_to,
                          std::vector<double>* conversion_rate,
                          std::vector<std::string>* channels, std::string* best_channel,
                          double* best_rate, std::vector<double>* rates);

// first: [channels, [suggested channel]]; second: [[its rate], rate per channel].
// A channel_to that names no channel (negative, NaN, infinite, 2^64 or more)
// drops its rule; others are truncated toward zero.
result_pair next_best_action_py(std::string new_path, std::string sep,
                                std::vector<std::string>& v_index_from,
                                std::vector<double>& v_index_to,
                                std::vector<double>& v_index_value,
                                std::vector<std::string>& vchannels);

#endif
