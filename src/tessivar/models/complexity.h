// Channel encoders (journeys to channel ids, encoded paths to order-k states
// and their groups) and the path complexity of a journey table.
#ifndef TESSIVAR_COMPLEXITY_H
#define TESSIVAR_COMPLEXITY_H

#include <list>
#include <map>
#include <string>
#include <vector>

// Rewrites every journey as its encoded path: the ids of its channels joined
// by single blanks. "(start)" is id 0, the n channel names get 1..n in order
// of first appearance, then "(conversion)" n + 1 and "(null)" n + 2. Pieces
// are split at the first byte of `sep` (NUL when empty), lose their leading
// and trailing blanks, and empty or blank pieces are skipped. `nnames` ends
// at n + 3, `longest` at the most channels of one journey.
void encoding_channels_cpp(std::vector<std::string>* vy, std::string sep,
                           std::map<std::string, unsigned long>* channels,
                           std::vector<std::string>* names, unsigned long* nnames,
                           unsigned long* longest);

// Rewrites every encoded path as its state path ("0 ", each order-k state id
// followed by a blank, adjacent repeats once, then "e"), numbers the distinct
// windows of `order` ids from 1 and sorts them into groups: the connected
// components of the states that journeys share. `state_items` holds the ids
// of each window, followed by one -1 when the window is shorter than the
// order. Groups are numbered in order of opening; a merged group keeps its
// number with size 0. Arguments 3, 4 and 10 are not read and may be null.
// An order of 0 is std::invalid_argument.
void encoding_channels_high_order_cpp(std::vector<std::string>* vy, unsigned long order,
                                      std::map<std::string, unsigned long>* unused_channels,
                                      std::vector<std::string>* unused_names,
                                      std::map<std::string, unsigned long>* states,
                                      std::map<unsigned long, std::vector<long>>* state_items,
                                      std::vector<std::string>* state_names,
                                      unsigned long* nstates,
                                      std::map<unsigned long, unsigned long>* state_group,
                                      std::vector<unsigned long>* unused,
                                      std::map<unsigned long, unsigned long>* group_size);

// Both encoders on the journey texts; leaves n + 3 in `nnames`, S + 3 in
// `nstates` and appends the size of every group number (0 for merged ones).
void describe_complexity_cpp(std::vector<std::string>* vy, unsigned long order, std::string sep,
                             unsigned long* nnames, unsigned long* nstates,
                             std::vector<unsigned long>* group_sizes);

// The first-order encoder alone; leaves n + 3 in `nnames`.
void describe_complexity_2_cpp(std::vector<std::string>* vy, std::string sep,
                               unsigned long* nnames);

// {journeys}, {channels}, {states}, group sizes in ascending group number.
std::list<std::vector<double>> describe_complexity_py(std::vector<std::string>& vy,
                                                      unsigned long order, std::string sep);

#endif
