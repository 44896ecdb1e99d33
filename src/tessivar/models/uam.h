// UAM attribution: journeys rebuilt from touch events, the reward model on
// aggregated time windows and the attribution of each window's conversions.
#ifndef TESSIVAR_UAM_H
#define TESSIVAR_UAM_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Rebuilds journeys from touch events sorted by journey id, then time. An
// event whose channel equals `conv_marker` exactly is a conversion; every
// other event is a touch of a channel, numbered from 0 in order of first
// appearance (`channel_map`, `channel_names`; `nchannels` is set to 0 first
// and raised per new channel). A journey ends where the next id is greater;
// it converts when its last event is a conversion. Journey texts are the
// channel ids (index + 1) joined by `sep`; equal texts are merged, with their
// conversions, nulls and the running numbers of their journeys. Outputs are
// appended to, never cleared. Sizes below `n` are std::invalid_argument.
void transpose_paths(unsigned long* n, std::vector<std::string>* channels,
                     std::vector<unsigned long>* ids, std::string* conv_marker, std::string* sep,
                     std::vector<std::string>* channel_names, unsigned long* nchannels,
                     std::vector<std::string>* paths, std::vector<unsigned long>* conversions,
                     std::vector<unsigned long>* nulls,
                     std::map<std::string, unsigned long>* channel_map,
                     std::vector<std::vector<unsigned long>>* journey_numbers);

// Reward share of each channel: over consecutive windows, a channel whose
// scaled touch change has the sign of the conversion change earns
// max(min(|touch change|, |conversion change|), 1); each channel's sum is
// divided by the sum over all channels (NaN when nothing was earned). Values
// are added to the entries of `shares`. No window, or sizes that do not match
// T and C, is std::invalid_argument.
void reward_model(std::vector<double>* conversions, std::vector<std::vector<double>>* touches,
                  int* verbose, unsigned long C, std::vector<std::string>* channel_names,
                  double scale, unsigned long T, std::map<std::string, double>* shares);

// The UAM core: touches adjusted by click-through rates (in place), reward
// shares, with events the Markov model of the rebuilt journeys folded in,
// and the window attribution. Outputs are resized and written in full.
void uam_cpp(int* flg_path, std::vector<unsigned long>* ids, std::vector<std::string>* channels,
             std::string* conv_marker, unsigned long* order, unsigned long* nsim_start,
             unsigned long* max_step, unsigned long* ncore, unsigned long* nfold,
             unsigned long* seed, double* conv_par, double* rate_step_sim, int* verbose,
             std::vector<std::string>* channels_aggr, std::vector<int>* types_aggr,
             std::vector<std::string>* time_from, std::vector<double>* conversions,
             std::vector<std::vector<double>>* touches, std::vector<std::vector<double>>* ctr,
             std::vector<double>* reward_per_touch,
             std::vector<std::vector<double>>* attribution);

typedef std::pair<std::vector<double>, std::vector<std::vector<double>>> uam_result;

uam_result uam_py(int flg_path, std::vector<unsigned long>& ids,
                  std::vector<std::string>& channels, std::string conv_marker,
                  unsigned long order, unsigned long nsim_start, unsigned long max_step,
                  unsigned long ncore, unsigned long nfold, unsigned long seed, double conv_par,
                  double rate_step_sim, int verbose, std::vector<std::string>& channels_aggr,
                  std::vector<int>& types_aggr, std::vector<std::string>& time_from,
                  std::vector<double>& conversions, std::vector<std::vector<double>>& touches,
                  std::vector<std::vector<double>>& ctr);

// Order of touch events by journey key, then by time text compared bytewise
// (for UTF-8 texts the order of the texts themselves), events that tie in
// both keeping their row order. `keys` must order like the journey ids;
// `times[i]` points to the `time_lens[i]` bytes of event i. Returns the rows
// in that order, or nothing when they already stand so.
std::vector<std::size_t> event_order(const std::uint64_t* keys, const char* const* times,
                                     const std::size_t* time_lens, std::size_t n);

#endif
