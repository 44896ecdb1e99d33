// Weighted path attribution: splits each journey's conversions and value over
// its channel occurrences in proportion to per-channel weights.
#ifndef TESSIVAR_ATTRIBUTION_H
#define TESSIVAR_ATTRIBUTION_H

#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Outputs 12-18: path ids, path texts (only with flg_write_paths 1), cleaned
// channel names, positions, conversion credits, value credits (only with
// values), credit totals (sized by the caller, one per channel index).
void attribution_from_vec(std::vector<std::string>* vy, std::vector<unsigned long>* vc,
                          std::vector<double>* vv, std::map<std::string, unsigned long>* channels,
                          std::string* cha_sep, int* flg_write_nulls, int* flg_write_paths,
                          std::string* file_output, std::string* row_sep,
                          std::vector<double>* weights, double* default_weight,
                          std::vector<double>* path_ids, std::vector<std::string>* paths,
                          std::vector<std::string>* channel_names, std::vector<double>* positions,
                          std::vector<double>* conv_credits, std::vector<double>* value_credits,
                          std::vector<double>* totals);

// flg_value: 1 the value column var_value is read (even when its name is the
// empty name of an empty header field), 0 no value column, -1 an empty
// var_value means none.
void attribution_from_file(std::string* file, std::string* var_path, std::string* var_conv,
                           std::string* var_value, std::string* row_sep, std::string* cha_sep,
                           int* flg_write_nulls, int* flg_write_paths, std::string* file_output,
                           std::map<std::string, unsigned long>* channels,
                           std::vector<double>* weights, double* default_weight,
                           std::vector<double>* path_ids, std::vector<std::string>* paths,
                           std::vector<std::string>* channel_names, std::vector<double>* positions,
                           std::vector<double>* conv_credits, std::vector<double>* value_credits,
                           std::vector<double>* totals, int flg_value = -1);

// A channel map whose keys are in the form the engine looks journey channels
// up by (clean_channel_name); a later key that cleans to the same name as an
// earlier one takes its place, as a later row would.
std::map<std::string, unsigned long> engine_channel_map(const std::map<std::string, unsigned long>& m);

typedef std::pair<std::list<std::vector<std::string>>, std::list<std::vector<double>>> result_pair;

// Native entries of uidx and new_paths_attribution.
std::vector<double> uidx_py(std::vector<double>& vindex);
result_pair new_paths_attribution_py(int flg_file, std::string file, std::string var_path,
                                     std::string var_conv, std::string var_value,
                                     std::vector<std::string>& vy, std::vector<unsigned long>& vc,
                                     std::vector<double>& vv, std::vector<std::string>& vchannels,
                                     std::vector<double>& vindex, std::string row_sep,
                                     std::string cha_sep, int flg_write_nulls, int flg_write_paths,
                                     std::string file_output, int verbose, int flg_value = -1);

#endif
