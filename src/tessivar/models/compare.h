// Model comparison by simulated re-allocation of traffic: the traffic
// apportionment, the journey resamplers of the journey-table and the
// touch-event comparison, and the two comparison engines.
#ifndef TESSIVAR_COMPARE_H
#define TESSIVAR_COMPARE_H

#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Rounds to whole numbers in place keeping the total: every element to its
// floor, then one unit each to the largest fractional remainders (ties to the
// lowest index; negative elements never receive one) until the total is the
// smallest whole number not below the input total. A total within 1e-9
// (relative) of a whole number counts as that number.
void int_attr_trf(std::vector<double>* v);

// Journey resampler of the journey-table comparison. Draws population rows
// (encoded paths "1 2 ...", converted flags, cumulative weights) from
// gb::engine. Sample mode (empty budget): `target` accepted draws, a draw
// above the last cumulative weight is lost. Budget mode (one budget per
// channel id 1..nchannels): the first row from the draw on that fits the
// remaining budget is accepted and charged, a row that does not fit is
// removed for the rest of the call; the call ends when every row is removed.
// Outputs (passed empty) have one element per distinct drawn path, in order
// of first draw. The caller's vectors are never changed. Refused with
// std::invalid_argument: vectors of unequal length, cumulative weights that
// are not finite, fall or end outside [0.5, 1]; an empty population with a
// positive target; in budget mode a budget of the wrong size or not finite,
// a row without channels and a channel id outside 1..nchannels.
void path_generator(std::vector<std::string>* paths, std::vector<bool>* converted,
                    const std::vector<unsigned long>& counts, const std::vector<double>& cum,
                    unsigned long* nchannels, const std::vector<double>& budget,
                    unsigned long* target, std::vector<unsigned long>* first_index,
                    std::vector<std::string>* drawn, std::vector<unsigned long>* drawn_conv,
                    std::vector<unsigned long>* drawn_null);

// The touch events of a run in the form the event-level resampler replays
// them: per row its time in seconds, its channel index (or the conversion
// marker) and the click-through rate of the row's own day.
struct EventRows {
  std::vector<unsigned long> seconds;
  std::vector<unsigned long> channel;  // kConversionRow for the marker
  std::vector<double> rate;
  std::vector<unsigned char> has_rate;  // 0: the CTR table has no rate for the row's day
  const std::vector<std::string>* timestamps = nullptr;  // for the messages
  std::vector<unsigned long> first_row, last_row;        // per journey number
  unsigned long ndates = 0;                              // distinct day keys of all rows
  static constexpr unsigned long kConversionRow = ~0UL;
};

// Day key: the first ten characters of a day text or timestamp.
std::string day_key(const std::string& s);

// Builds the replay form; a touch whose channel is not in `channels`, rows
// out of order in the journey bounds or bounds outside the rows are
// std::invalid_argument. A missing day in `ctr` is reported only when a
// replay counts such a touch.
void prepare_event_rows(const std::vector<std::string>& timestamps,
                        const std::vector<std::string>& channels,
                        const std::map<std::string, std::vector<double>>& ctr,
                        const std::map<std::string, unsigned long>& channel_map,
                        const std::string& conv_marker, const std::vector<unsigned long>& first_row,
                        const std::vector<unsigned long>& last_row, EventRows* ev);

// Event-level resampler on prepared rows: draws population entries as
// path_generator does and replays the events of one journey of the entry's
// path group over a horizon of floor(ndates * horizon) days with a random
// offset, adding touches, conversions and click-through rates per day.
// Daily outputs are passed empty; the daily mean CTR of a day and channel
// without touches is NaN. Refusals as path_generator, and an empty path
// group, a group or journey number out of range, or a counted touch whose
// day has no click-through rate.
void path_generator_events(const std::vector<std::string>& paths,
                           const std::vector<bool>& converted, const std::vector<double>& cum,
                           unsigned long nchannels, const std::vector<double>& budget,
                           unsigned long target, std::vector<unsigned long>* first_index,
                           const std::vector<std::vector<unsigned long>>& groups,
                           const std::vector<unsigned long>& group_of, const EventRows& ev,
                           double horizon, std::vector<std::string>* drawn,
                           std::vector<unsigned long>* drawn_conv,
                           std::vector<unsigned long>* drawn_null,
                           std::vector<std::vector<double>>* daily_touch,
                           std::vector<double>* daily_conv,
                           std::vector<std::vector<double>>* daily_ctr);

// The same with the argument list of the event-level comparison; arguments
// 3, 11 and 14 are not read.
void path_generator_new(
    std::vector<std::string>* paths, std::vector<bool>* converted,
    const std::vector<unsigned long>& counts, const std::vector<double>& cum,
    unsigned long* nchannels, const std::vector<double>& budget, unsigned long* target,
    std::vector<unsigned long>* first_index, std::vector<std::vector<unsigned long>>* groups,
    std::vector<unsigned long>* group_of, std::vector<unsigned long>* unused11,
    std::vector<unsigned long>* first_row, std::vector<unsigned long>* last_row,
    std::vector<unsigned long>* unused14, std::vector<std::string>* timestamps,
    std::vector<std::string>* channels, std::map<std::string, std::vector<double>>* ctr,
    std::map<std::string, unsigned long>* channel_map, double* horizon,
    std::string* conv_marker, std::vector<std::string>* drawn,
    std::vector<unsigned long>* drawn_conv, std::vector<unsigned long>* drawn_null,
    std::vector<std::vector<double>>* daily_touch, std::vector<double>* daily_conv,
    std::vector<std::vector<double>>* daily_ctr);

// n non-negative parts summing to 1 from n - 1 draws of gb::engine.
std::vector<double> random_split(unsigned long n);

typedef std::pair<std::vector<std::string>, std::list<std::vector<std::vector<double>>>>
    compare_result;

void compare_models_mta_cpp(std::vector<std::string>* vy, std::vector<unsigned long>* vc,
                            std::vector<unsigned long>* vn, std::string var_path,
                            std::string var_conv, std::string var_null, std::string cha_sep,
                            double perc_reall, double perc_sample, unsigned long max_nsim,
                            double min_perc_traffic, unsigned long niter,
                            unsigned long flg_extra_path, unsigned long max_markov_order,
                            unsigned long seed, int flg_print, int verbose,
                            std::vector<std::vector<double>>* performance,
                            std::vector<std::vector<double>>* allocation,
                            std::vector<std::string>* names);

compare_result compare_models_mta_py(std::vector<std::string>& vy, std::vector<unsigned long>& vc,
                                     std::vector<unsigned long>& vn, std::string var_path,
                                     std::string var_conv, std::string var_null,
                                     std::string cha_sep, double perc_reall, double perc_sample,
                                     unsigned long max_nsim, double min_perc_traffic,
                                     unsigned long niter, unsigned long flg_extra_path,
                                     unsigned long max_markov_order, unsigned long seed,
                                     int verbose);

void compare_models_mta_mmm_cpp(
    std::vector<unsigned long>* tab_paths_id_path, std::vector<std::string>* tab_paths_time_str,
    std::vector<std::string>* tab_paths_channel, std::vector<std::string>* tab_ctr_day_str,
    std::vector<std::vector<double>>* tab_ctr_ctr, std::string* channel_conv_name,
    double perc_reall, double perc_sample, unsigned long max_nsim, double min_perc_traffic,
    unsigned long niter, unsigned long flg_extra_path, unsigned long max_markov_order,
    unsigned long seed, int flg_print, int verbose, std::vector<std::vector<double>>* performance,
    std::vector<std::vector<double>>* allocation, std::vector<std::string>* names);

compare_result compare_models_mta_mmm_py(
    std::vector<unsigned long>& tab_paths_id_path, std::vector<std::string>& tab_paths_time_str,
    std::vector<std::string>& tab_paths_channel, std::vector<std::string>& tab_ctr_day_str,
    std::vector<std::vector<double>>& tab_ctr_ctr, std::string channel_conv_name,
    double perc_reall, double perc_sample, unsigned long max_nsim, double min_perc_traffic,
    unsigned long niter, unsigned long flg_extra_path, unsigned long max_markov_order,
    unsigned long seed, int verbose);

#endif
