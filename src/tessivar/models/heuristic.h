// First-, last- and linear-touch attribution.
#ifndef TESSIVAR_HEURISTIC_H
#define TESSIVAR_HEURISTIC_H

#include <string>
#include <vector>

#include "attribution.h"

// flg_value: 1 a value column is named (for a file: var_value, even when it
// is the empty name of an empty header field), 0 none; -1 reads the absence
// from the data as the argument list has it (an empty var_value for a file,
// an empty vv otherwise).

void heuristic_models_cpp(int* flg_file, std::string* file, std::string* var_path,
                          std::string* var_conv, std::string* var_value,
                          std::vector<std::string>* vy, std::vector<unsigned long>* vc,
                          std::vector<double>* vv, std::string* row_sep, std::string* cha_sep,
                          int* flg_write_nulls, int* flg_write_paths, std::string* file_output,
                          int* verbose, std::vector<double>* path_ids,
                          std::vector<std::string>* paths, std::vector<std::string>* channels,
                          std::vector<double>* positions, std::vector<double>* first_conv,
                          std::vector<double>* first_value, std::vector<double>* last_conv,
                          std::vector<double>* last_value, std::vector<double>* linear_conv,
                          std::vector<double>* linear_value, int flg_value = -1);

result_pair heuristic_models_py(int flg_file, std::string file, std::string var_path,
                                std::string var_conv, std::string var_value, std::string row_sep,
                                std::vector<std::string>& vy, std::vector<unsigned long>& vc,
                                std::vector<double>& vv, std::string cha_sep, int verbose,
                                std::string file_output, int flg_write_nulls,
                                int flg_write_paths, int flg_value = -1);

#endif
