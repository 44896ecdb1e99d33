// Markov-chain attribution: the transition-count matrix, the order-k path
// encoder, the simulation worker and the attribution driver.
#ifndef TESSIVAR_MARKOV_H
#define TESSIVAR_MARKOV_H

#include <armadillo>

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "attribution.h"

// Observed transitions between Markov states. State ids are plain numbers;
// no transition ever leads to state 0, so a 0 in `succ` reads as an empty
// slot and sampling a state without successors yields 0.
//
// Element writes into a sparse matrix cost a tree search each, which would
// dominate the build of millions of journeys; `add` therefore collects its
// writes in a hash table and every other member function (cum at the end of
// a build, at the latest) commits them into the matrices first. Code that
// reads the matrices directly calls commit() when it may have added since.
class Fx {
 public:
  arma::SpMat<unsigned long> counts;      // counts(i, j): weight recorded for i -> j
  arma::SpMat<unsigned long> succ;        // succ(i, k): k-th successor of i, first-seen order
  arma::SpMat<unsigned long> cum_counts;  // running sums of counts along the slots of a row
  std::vector<unsigned long> n_succ;      // distinct successors per state
  std::vector<unsigned long> row_total;   // outgoing weight per state (after cum)
  unsigned long n_transitions = 0;        // distinct (from, to) pairs
  unsigned long nchannels = 0;            // states in use (it counts states, not channels)
  // Working variables; every operation writes them, so one thread at a time.
  unsigned long last_count = 0;
  unsigned long succ_slot = 0;
  unsigned long row = 0;
  unsigned long col = 0;
  unsigned long pos = 0;
  unsigned long threshold = 0;
  unsigned long row_len = 0;

  Fx() = default;
  Fx(const Fx& x);
  Fx(Fx&& x) = default;
  Fx& operator=(const Fx& x) = default;
  Fx& operator=(Fx&& x) = default;
  ~Fx() = default;

  // Capacity n x n keeping every element inside it.
  void init(unsigned long n);
  // Capacity n x n, all content dropped.
  void resize(unsigned long n);
  void add(unsigned long i, unsigned long j, unsigned long w);
  void set_nchannels(unsigned long n) { nchannels = n; }
  void cum();
  unsigned long sim(unsigned long i, double u);
  void tran_matx(std::vector<std::string>* names, std::vector<std::string>* from,
                 std::vector<std::string>* to, std::vector<double>* prob);
  double pconv(unsigned long a, unsigned long b, unsigned long c);

  unsigned long capacity() const { return counts.n_rows; }
  // Writes the pending additions into `counts` and `succ`.
  void commit();

 private:
  // Open-addressing table of the pairs added since the last commit and their
  // current counts: one probe sequence in a flat array per add.
  struct Pending {
    struct Slot {
      unsigned long i, j, count;
    };
    static constexpr unsigned long kEmpty = ~0UL;
    std::vector<Slot> slots;
    std::size_t used = 0;
    // The slot of (i, j), opened with count 0 when the pair is new.
    Slot& find_or_open(unsigned long i, unsigned long j, bool& opened);
    void clear() {
      slots = {};
      used = 0;
    }
  };
  Pending pending_;
  // Successor slots opened since the last commit: (state, slot, successor).
  std::vector<std::pair<std::pair<unsigned long, unsigned long>, unsigned long>> pending_succ_;
};

typedef std::map<std::string, unsigned long> channel_map;
typedef std::map<unsigned long, std::vector<long>> state_items_map;

// What a model builds from its journeys before it simulates: the matrix,
// the channel and state maps and, per state, the items its walks count.
// Held by FreedLater, since its maps may have millions of nodes.
struct Chain {
  Fx fx;
  channel_map channels, states;
  state_items_map state_items;
  std::vector<std::string> state_names;
  std::size_t nodes() const { return channels.size() + states.size() + state_items.size(); }
};

// Encoder capacity: the matrices grow in steps of
// (channels + 3) * order * 100 states, but a step never exceeds the states
// already seen (nor falls below this floor), so a large order on small data
// does not reserve room for states that never come.
constexpr unsigned long kMinCapacityStep = 1024;

void build_simulation_matrix_i_cpp(std::string* path, unsigned long* conversions,
                                   unsigned long* nulls, std::string* cha_sep,
                                   unsigned long* order, Fx* fx, unsigned long* nchannels,
                                   channel_map* channels, std::vector<std::string>* channel_names,
                                   unsigned long* longest_path, channel_map* states,
                                   state_items_map* state_channels,
                                   std::vector<std::string>* state_names,
                                   unsigned long* nstates);

void build_simulation_matrix_from_vec_cpp(
    std::vector<std::string>* vy, std::vector<unsigned long>* vc, std::vector<unsigned long>* vn,
    std::vector<double>* vv, std::string* cha_sep, unsigned long* order, Fx* fx,
    unsigned long* nchannels, channel_map* channels, std::vector<std::string>* channel_names,
    unsigned long* longest_path, channel_map* states, state_items_map* state_channels,
    std::vector<std::string>* state_names, unsigned long* nstates, double* total_conv,
    double* total_value, int* verbose);

// flg_null, flg_value: 1 the column is read (even when its name is the empty
// name of an empty header field), 0 it is absent, -1 an empty name means
// absent (as the argument lists of other cores have it).
void build_simulation_matrix_from_file_cpp(
    std::string* file, std::string* var_path, std::string* var_conv, std::string* var_null,
    std::string* var_value, std::string* row_sep, std::string* cha_sep, unsigned long* order,
    Fx* fx, unsigned long* nchannels, channel_map* channels,
    std::vector<std::string>* channel_names, unsigned long* longest_path, channel_map* states,
    state_items_map* state_channels, std::vector<std::string>* state_names,
    unsigned long* nstates, double* total_conv, double* total_value, int* verbose,
    int flg_null = -1, int flg_value = -1);

// One worker's share of one simulation batch. Counts go to the worker's own
// slots of the accumulators only. With `stop`, the worker looks at it every
// kStopCheckSteps walks and returns at once, its counts incomplete, when it
// is set.
void W_markov_model(unsigned long* seed, unsigned long worker, unsigned long* nfold,
                    unsigned long walks_per_fold, state_items_map state_items,
                    unsigned long max_step, unsigned long conv_state, unsigned long null_state,
                    unsigned long* entries_per_state, unsigned long nitems, Fx fx,
                    std::vector<unsigned long>& conv_walks, std::vector<unsigned long>& null_walks,
                    std::vector<std::vector<std::vector<double>>>& conv_touch,
                    std::vector<std::vector<std::vector<double>>>& null_touch,
                    std::vector<unsigned long>& unfinished_walks,
                    std::vector<unsigned long>& started_walks,
                    const std::atomic<bool>* stop = nullptr);

// Runs one batch: starts `ncore` threads of W_markov_model, each on its own
// copies of `fx` and `state_items`, joins every one of them and rethrows the
// first failure of a worker (or of starting a thread) on the caller's thread.
// It answers Ctrl-C through run_workers: the caller's thread checks for
// signals while it waits, the workers stop within a few thousand walks, and
// the call throws Interrupted with every thread joined (the accumulators then
// hold an incomplete batch). Callers with a batch loop of their own use this
// (or run_workers) instead of bare threads.
void run_markov_batch(unsigned long* seed, unsigned long ncore, unsigned long* nfold,
                      unsigned long walks_per_fold, const state_items_map& state_items,
                      unsigned long max_step, unsigned long conv_state, unsigned long null_state,
                      unsigned long* entries_per_state, unsigned long nitems, const Fx& fx,
                      std::vector<unsigned long>& conv_walks,
                      std::vector<unsigned long>& null_walks,
                      std::vector<std::vector<std::vector<double>>>& conv_touch,
                      std::vector<std::vector<std::vector<double>>>& null_touch,
                      std::vector<unsigned long>& unfinished_walks,
                      std::vector<unsigned long>& started_walks);

// Walk counts of a run summed over its per-core accumulators.
struct WalkTotals {
  unsigned long conv = 0, null = 0, unfinished = 0, started = 0;
};

inline WalkTotals sum_walk_counts(const std::vector<unsigned long>& conv_walks,
                                  const std::vector<unsigned long>& null_walks,
                                  const std::vector<unsigned long>& unfinished_walks,
                                  const std::vector<unsigned long>& started_walks) {
  WalkTotals t;
  for (std::size_t k = 0; k < conv_walks.size(); ++k) {
    t.conv += conv_walks[k];
    t.null += null_walks[k];
    t.unfinished += unfinished_walks[k];
    t.started += started_walks[k];
  }
  return t;
}

// Batch rule of the simulation loops, applied after every batch: the running
// total becomes total * rate (truncated, saturating at the largest count) and
// the batch size becomes the new total minus the batch just run.
void next_batch(unsigned long* total, unsigned long* batch, double rate);

// A run whose folds still disagree once the running total of simulated walks
// exceeds this bound is stopped with an error instead of going on forever; a
// first batch above it is refused before any walk.
constexpr unsigned long kMaxSimulatedWalks = 1UL << 32;

// Growth step of markov_model's batch loop, taken after every batch while
// `more` (the folds still disagree) says another batch is needed: next_batch
// with the run's rate, then
//  - a planned total that did not grow (floor(total x rate) == total, a rate
//    too close to 1 for the total) is std::invalid_argument naming nsim_start
//    and rate_step_sim, since the loop would run the same batch forever;
//  - a planned total past kMaxSimulatedWalks is std::runtime_error (the run
//    does not converge), naming the largest fold gap and conv_par.
// After the last batch (`more` false) it only applies next_batch, so that
// nsim_start holds the next batch size as before. Every simulating loop with a
// growth rule of its own gives it the same two refusals beside this one.
void markov_batch_growth(unsigned long* total, unsigned long* batch, double rate, bool more,
                         double gap, double conv_par);

void markov_model_cpp(
    int* flg_file, std::string* file, std::string* var_path, std::string* var_conv,
    std::string* var_value, std::string* var_null, std::vector<std::string>* vy,
    std::vector<unsigned long>* vc, std::vector<double>* vv, std::vector<unsigned long>* vn,
    std::string* row_sep, std::string* cha_sep, int* type, unsigned long* order,
    unsigned long* nsim_start, unsigned long* max_step, unsigned long* ncore,
    unsigned long* nfold, unsigned long* seed, double* conv_par, double* rate_step_sim,
    int* verbose, int* flg_out_tran_mtx, std::string* file_output, int* flg_write_nulls,
    int* flg_write_paths, std::vector<std::string>* channel_names, std::vector<double>* params,
    int* run_path_attribution, std::vector<double>* path_ids, std::vector<std::string>* paths,
    std::vector<std::string>* row_channels, std::vector<double>* positions,
    std::vector<double>* conv_credits, std::vector<double>* value_credits,
    std::vector<double>* credit_totals, std::vector<double>* channel_conv,
    std::vector<double>* channel_value, std::vector<std::string>* tran_from,
    std::vector<std::string>* tran_to, std::vector<double>* tran_prob, double* conv_walks,
    double* null_walks, std::vector<double>* raw_odds, int flg_value = -1, int flg_null = -1);

result_pair markov_model_py(int flg_file, std::string file, std::string var_path,
                            std::string var_conv, std::string var_value, std::string var_null,
                            std::vector<std::string>& vy, std::vector<unsigned long>& vc,
                            std::vector<double>& vv, std::vector<unsigned long>& vn,
                            std::string row_sep, std::string cha_sep, int type, unsigned long order,
                            unsigned long nsim_start, unsigned long max_step, unsigned long ncore,
                            unsigned long nfold, unsigned long seed, double conv_par,
                            double rate_step_sim, int verbose, int flg_out_tran_mtx,
                            std::string file_output, int flg_write_nulls, int flg_write_paths,
                            int flg_value = -1, int flg_null = -1);

#endif
