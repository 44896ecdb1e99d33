// Transition-count matrix and the order-k path encoder of the Markov model.
#include "markov.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <cstdint>
#include <string_view>

#include "../functions.h"
#include "text_index.h"
#include "channel_text.h"

using channel_text::append_decimal;
using channel_text::is_blank_piece;
using channel_text::trim_blanks;

// ---- Fx ---------------------------------------------------------------------

Fx::Fx(const Fx& x)
    : counts(x.counts),
      succ(x.succ),
      cum_counts(x.cum_counts),
      n_succ(x.n_succ),
      row_total(x.row_total),
      n_transitions(x.n_transitions),
      nchannels(x.nchannels),
      last_count(x.last_count),
      succ_slot(x.succ_slot),
      row(x.row),
      col(x.col),
      pos(x.pos),
      threshold(x.threshold),
      row_len(x.row_len),
      pending_(x.pending_),
      pending_succ_(x.pending_succ_) {}

namespace {

// A sparse matrix of the given size from (row, col, value) triples, built in
// one pass instead of one tree insertion per element. The triples are put in
// column-major order here, by a sort that answers Ctrl-C: the matrix then
// finds them sorted and only checks the order, where its own sort of
// millions of locations would not answer.
arma::SpMat<unsigned long> from_triples(const std::vector<unsigned long>& rows,
                                        const std::vector<unsigned long>& cols,
                                        const std::vector<unsigned long>& vals, unsigned long n) {
  // Each triple is keyed by its column-major position, cols[k] * n + rows[k]; with n = 4, row 1 of
  // column 2 gets key 9. The index k travels with the key, so only the small pairs are sorted and
  // the three input vectors stay as they are.
  InterruptTicker tick;
  std::vector<std::pair<unsigned long, std::size_t>> order(rows.size());
  bool sorted = true;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    tick(4);
    order[k] = {cols[k] * n + rows[k], k};
    // The comparison is strict, so two equal locations also count as unsorted. Callers must not
    // pass the same location twice, since the matrix constructor adds no values together.
    if (k > 0 && !(order[k - 1].first < order[k].first)) sorted = false;
  }
  if (!sorted) std::sort(order.begin(), order.end(), TickingLess(tick, std::less<>()));
  arma::umat loc(2, rows.size());
  arma::Col<unsigned long> v(vals.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    tick(4);
    const std::size_t k = order[i].second;
    loc(0, i) = rows[k];
    loc(1, i) = cols[k];
    v[i] = vals[k];
  }
  // The two flags ask for a check of the location order and skip the search for zero values, so a
  // zero passed in here would be stored as an element. commit() therefore leaves out counts of 0.
  return arma::SpMat<unsigned long>(loc, v, n, n, true, false);
}

}  // namespace

// Linear probing from the hash of the pair until either the pair itself or an empty slot turns up.
// The reference stays valid only until the next call, which may move the whole table; the caller
// has to fill in the count of a slot it opened.
Fx::Pending::Slot& Fx::Pending::find_or_open(unsigned long i, unsigned long j, bool& opened) {
  // At most half of the slots are ever in use, which guarantees that each probe below ends at an
  // empty slot. 64 slots take 32 pairs; the 33rd gives 2 * 33 = 66 > 64 and doubles the table to
  // 128. The size starts at 64 and only doubles, so it is a power of two and size - 1 works as a
  // mask. A cleared table has no slots and gets its first 64 here.
  if (2 * (used + 1) > slots.size()) {
    std::vector<Slot> old(std::max<std::size_t>(64, 2 * slots.size()), Slot{kEmpty, 0, 0});
    old.swap(slots);
    const std::size_t mask = slots.size() - 1;
    for (const Slot& e : old) {
      if (e.i == kEmpty) continue;
      // This must be the same hash as the one used for lookups below, or moved pairs would no
      // longer be found. The pairs in the old table are distinct, so the first empty slot will do
      // and no comparison is needed.
      std::size_t h = std::hash<unsigned long>()(e.i * 0x9E3779B97F4A7C15UL ^ e.j) * 0xBF58476D1CE4E5B9UL >> 7;
      while (slots[h & mask].i != kEmpty) ++h;
      slots[h & mask] = e;
    }
  }
  const std::size_t mask = slots.size() - 1;
  std::size_t h = std::hash<unsigned long>()(i * 0x9E3779B97F4A7C15UL ^ j) * 0xBF58476D1CE4E5B9UL >> 7;
  for (;; ++h) {
    Slot& e = slots[h & mask];
    if (e.i == i && e.j == j) {
      opened = false;
      return e;
    }
    // Only `i` marks a slot as empty, so ~0UL can't be used as a state id; the range check in
    // add() keeps it out.
    if (e.i == kEmpty) {
      e = Slot{i, j, 0};
      ++used;
      opened = true;
      return e;
    }
  }
}

// Rebuilds both matrices from their old elements plus the pending ones. A pending count is already
// the full total of its pair, because add() starts from the committed value, so it replaces the
// old element and is not summed with it.
void Fx::commit() {
  // Every reader calls commit(), sim() even once per step of a walk, so the case with nothing
  // pending has to return at once.
  if (pending_.used == 0 && pending_succ_.empty()) return;
  const unsigned long n = counts.n_rows;
  std::vector<unsigned long> r, c, v;
  // Millions of transitions: every pass answers Ctrl-C.
  InterruptTicker tick;
  // Pending pairs sorted, so that an element already in the matrix is found
  // by a binary search and replaced.
  std::vector<Pending::Slot> fresh;
  fresh.reserve(pending_.used);
  for (const Pending::Slot& e : pending_.slots) {
    tick(2);
    // A count of 0 belongs to a new pair that add() opened and then refused; it must not become an
    // element.
    if (e.i != Pending::kEmpty && e.count != 0) fresh.push_back(e);
  }
  std::sort(fresh.begin(), fresh.end(),
            TickingLess(tick, [](const Pending::Slot& a, const Pending::Slot& b) {
              return a.i != b.i ? a.i < b.i : a.j < b.j;
            }));
  // Uses the same (i, j) order as the sort above, which the binary search depends on; the count of
  // 0 in the probe plays no part.
  auto is_fresh = [&](unsigned long i, unsigned long j) {
    auto it = std::lower_bound(fresh.begin(), fresh.end(), Pending::Slot{i, j, 0},
                               [](const Pending::Slot& a, const Pending::Slot& b) {
                                 return a.i != b.i ? a.i < b.i : a.j < b.j;
                               });
    return it != fresh.end() && it->i == i && it->j == j;
  };
  r.reserve(counts.n_nonzero + fresh.size());
  c.reserve(r.capacity());
  v.reserve(r.capacity());
  const arma::SpMat<unsigned long>& cm = counts;
  for (auto it = cm.begin(); it != cm.end(); ++it) {
    tick(32);
    // Skipping the elements that have a pending total keeps each location unique in the triples.
    if (!is_fresh(it.row(), it.col())) {
      r.push_back(it.row());
      c.push_back(it.col());
      v.push_back(*it);
    }
  }
  for (const Pending::Slot& e : fresh) {
    tick(4);
    r.push_back(e.i);
    c.push_back(e.j);
    v.push_back(e.count);
  }
  counts = from_triples(r, c, v, n);

  r.clear();
  c.clear();
  v.clear();
  const arma::SpMat<unsigned long>& sm = succ;
  for (auto it = sm.begin(); it != sm.end(); ++it) {
    tick(4);
    r.push_back(it.row());
    c.push_back(it.col());
    v.push_back(*it);
  }
  // New successor slots are numbered from n_succ, past the ones already filled, so they are
  // appended without a search for replaced elements.
  for (const auto& e : pending_succ_) {
    tick(4);
    r.push_back(e.first.first);
    c.push_back(e.first.second);
    v.push_back(e.second);
  }
  succ = from_triples(r, c, v, n);
  // Cleared only once both matrices are in place. If a pass above is left by an exception, the
  // pending entries survive, and committing them again writes the same totals.
  pending_.clear();
  pending_succ_ = {};
}

void Fx::init(unsigned long n) {
  // Pending pairs lie inside the current size; only shrinking can drop them.
  if (n < counts.n_rows) commit();
  // Nothing is resized when the size already fits. The three matrices share one size, so checking
  // `counts` is enough.
  if (counts.n_rows != n || counts.n_cols != n) {
    counts.resize(n, n);
    succ.resize(n, n);
    cum_counts.resize(n, n);
  }
  n_succ.resize(n, 0);
  row_total.resize(n, 0);
}

// Pending additions are dropped along with the matrices, or the next commit would bring old
// transitions back. nchannels keeps its value; encode_journey sets it after each journey.
void Fx::resize(unsigned long n) {
  pending_.clear();
  pending_succ_ = {};
  counts.zeros(n, n);
  succ.zeros(n, n);
  cum_counts.zeros(n, n);
  n_succ.assign(n, 0);
  row_total.assign(n, 0);
  n_transitions = 0;
}

// Adds w to the total of i -> j and gives a pair seen for the first time the next successor slot
// of i. On an empty matrix, add(3, 5, 2) puts successor 5 in slot 0 of state 3 with count 2; a
// following add(3, 5, 4) finds the pending 2 and makes it 6 without a new slot.
void Fx::add(unsigned long i, unsigned long j, unsigned long w) {
  // Checked before the table is touched, so a pair outside the matrix leaves no trace. The
  // matrices don't grow here; ensure_capacity has to make room first.
  if (i >= counts.n_rows || j >= counts.n_cols)
    throw std::out_of_range("transition " + std::to_string(i) + " -> " + std::to_string(j) +
                            " lies outside the transition matrix");
  bool opened;
  Pending::Slot& e = pending_.find_or_open(i, j, opened);
  // A pair new to the table may still have a committed count, which is read once here. Later
  // additions to the pair stay within the table until the next commit.
  if (opened) {
    const arma::SpMat<unsigned long>& c = counts;
    last_count = c(i, j);
  } else {
    last_count = e.count;
  }
  // A refused pair leaves a pending count equal to the matrix's (0 when
  // new), which the next commit writes back unchanged or drops.
  if (last_count > ~0UL - w) {
    e.count = last_count;
    throw std::overflow_error("transition weight beyond 64 bits");
  }
  // A previous total of 0 means the pair was never recorded, neither in the matrix nor in the
  // table. Without this test a repeated pair would take a second slot and be counted twice in the
  // running sums.
  if (last_count == 0) {
    succ_slot = n_succ[i];
    if (succ_slot >= succ.n_cols)
      throw std::out_of_range("successor slot " + std::to_string(succ_slot) + " of state " +
                              std::to_string(i) + " lies outside the transition matrix");
    pending_succ_.push_back({{i, succ_slot}, j});
    n_succ[i] = succ_slot + 1;
    ++n_transitions;
  }
  e.count = last_count + w;
}

// Prepares the rows for sampling: successors with counts 2, 3 and 5 get running sums 2, 5 and 10,
// and row_total becomes 10. It has to run after the last add() and before sim(), which reads these
// sums and not the counts.
void Fx::cum() {
  commit();
  const arma::SpMat<unsigned long>& c = counts;
  const arma::SpMat<unsigned long>& s = succ;
  const unsigned long n = std::min<unsigned long>(nchannels, n_succ.size());
  // Rows from n on keep what they hold; rows below n are recomputed.
  std::vector<unsigned long> r, k, v;
  const arma::SpMat<unsigned long>& cc = cum_counts;
  InterruptTicker tick;
  for (auto it = cc.begin(); it != cc.end(); ++it) {
    tick(4);
    if (it.row() >= n) {
      r.push_back(it.row());
      k.push_back(it.col());
      v.push_back(*it);
    }
  }
  for (row = 0; row < n; ++row) {
    row_len = n_succ[row];
    // Each successor costs two searches in the sparse matrices.
    tick(64 * row_len + 4);
    if (row_len == 0) continue;
    unsigned long run = 0;
    for (col = 0; col < row_len; ++col) {
      const unsigned long w = c(row, s(row, col));
      // Checked before adding, since a wrapped sum would break the rising order of the row that
      // sim() searches.
      if (run > ~0UL - w) throw std::overflow_error("outgoing weight of a state beyond 64 bits");
      run += w;
      // The triples come out row by row, while the matrix is stored by column, so from_triples
      // usually has to sort them.
      r.push_back(row);
      k.push_back(col);
      v.push_back(run);
    }
    row_total[row] = run;
  }
  cum_counts = from_triples(r, k, v, cum_counts.n_rows);
}

// Draws the next state with probability proportional to its count, for u in [0, 1). With running
// sums 2, 5, 10 and u = 0.35 the threshold is floor(3.5 + 1) = 4, and the first sum to reach it is
// 5, in slot 1. The + 1 makes thresholds run from 1 to the row total, so a count of 2 out of 10
// covers exactly the thresholds 1 and 2.
unsigned long Fx::sim(unsigned long i, double u) {
  commit();
  // A matrix that was never sized (no journey) has no state to leave.
  if (i >= n_succ.size() || i >= row_total.size()) return 0;
  const double t = std::floor(static_cast<double>(row_total[i]) * u + 1.0);
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such a value ends the
  // draw with 0. Written as a negated comparison, the test catches NaN as well.
  if (!(t < 18446744073709551616.0)) return 0;
  threshold = static_cast<unsigned long>(t);
  const arma::SpMat<unsigned long>& cc = cum_counts;
  const arma::SpMat<unsigned long>& s = succ;
  // A state without successors skips the loop, and a threshold above the last sum runs past it;
  // both end in the 0 that stands for no successor.
  for (pos = 0; pos < n_succ[i]; ++pos)
    if (cc(i, pos) >= threshold) return s(i, pos);
  return 0;
}

// Lists the transitions as three parallel columns, by source state and then in first-seen order.
// It sums the weights itself, so it works without a preceding cum().
void Fx::tran_matx(std::vector<std::string>* names, std::vector<std::string>* from,
                   std::vector<std::string>* to, std::vector<double>* prob) {
  commit();
  from->resize(n_transitions);
  to->resize(n_transitions);
  prob->resize(n_transitions);
  const unsigned long n = std::min<unsigned long>(nchannels, n_succ.size());
  if (names->size() < n) throw std::invalid_argument("fewer state names than states");
  // Remembers the source row of each output entry, because the sum to divide by is known only
  // after the whole row has been read.
  std::vector<unsigned long> source(n_transitions);
  std::vector<double> sum(n, 0.0);
  const arma::SpMat<unsigned long>& c = counts;
  const arma::SpMat<unsigned long>& s = succ;
  pos = 0;
  InterruptTicker tick;
  for (row = 0; row < n; ++row) {
    tick(128 * n_succ[row] + 4);
    for (col = 0; col < n_succ[row]; ++col) {
      const unsigned long j = s(row, col);
      const unsigned long w = c(row, j);
      // The bound on pos keeps the writes below within the columns, which were sized by
      // n_transitions.
      if (w == 0 || pos >= n_transitions) continue;
      (*from)[pos] = (*names)[row];
      (*to)[pos] = j < names->size() ? (*names)[j] : std::string();
      (*prob)[pos] = static_cast<double>(w);
      source[pos] = row;
      sum[row] += static_cast<double>(w);
      ++pos;
    }
  }
  // Turns weights into shares of their row: 2, 3 and 5 become 0.2, 0.3 and 0.5.
  for (unsigned long p = 0; p < pos; ++p) (*prob)[p] /= sum[source[p]];
}

// Share of a -> b among the two transitions a -> b and a -> c, other successors of a being
// ignored. Counts of 3 and 1 give 0.75; when neither was seen the result is 0 instead of 0 / 0.
double Fx::pconv(unsigned long a, unsigned long b, unsigned long c) {
  commit();
  const arma::SpMat<unsigned long>& m = counts;
  const double x = static_cast<double>(m(a, b));
  const double y = static_cast<double>(m(a, c));
  return x + y == 0.0 ? 0.0 : x / (x + y);
}

// ---- path encoding ----------------------------------------------------------

namespace {

// These ids are fixed: start_build enters the three names in this order, and the first window of a
// journey gets id 3.
constexpr unsigned long kStart = 0, kConversion = 1, kNull = 2;

// Stops at the largest value instead of wrapping, so that a huge order can't turn the capacity
// step into a small or zero number. The test for a = 0 avoids a division by zero.
unsigned long sat_mul(unsigned long a, unsigned long b) {
  if (a != 0 && b > ~0UL / a) return ~0UL;
  return a * b;
}

// Grows the matrices so that every id below `nstates` (and the next one) fits.
// The real size is compared, so a build that already passed several steps
// never hands out an id equal to the size.
void ensure_capacity(Fx& fx, unsigned long nstates, unsigned long nchannels,
                     unsigned long order) {
  if (nstates < fx.capacity()) return;
  const unsigned long rule = sat_mul(sat_mul(nchannels + 3, order), 100);
  // With 7 channels and order 1 the rule gives 1000; at 1000 states the new size is (1000 / 1000 +
  // 1) * 1000 = 2000. When the rule is very large the step follows the number of states instead,
  // which about doubles the matrix each time. The step can't be 0, because encode_journey refuses
  // an order of 0 before it gets here.
  const unsigned long step = std::min(rule, std::max(kMinCapacityStep, nstates));
  fx.init((nstates / step + 1) * step);
}

void start_build(unsigned long* nchannels, channel_map* states,
                 std::vector<std::string>* state_names, unsigned long* nstates,
                 double* total_conv, double* total_value, unsigned long* longest_path) {
  *nchannels = 0;
  (*states)["(start)"] = kStart;
  (*states)["(conversion)"] = kConversion;
  (*states)["(null)"] = kNull;
  // The position in state_names is the state id, so the vector has to be empty when a build
  // starts.
  state_names->push_back("(start)");
  state_names->push_back("(conversion)");
  state_names->push_back("(null)");
  *nstates = 3;
  *total_conv = 0;
  *total_value = 0;
  *longest_path = 0;
}

const char* const kProgress = "Building transition matrix, number of paths elaborated: ";

}  // namespace

// Scratch of the one-journey step, kept between journeys so that the
// per-journey work allocates nothing once the buffers have grown to the
// longest journey. The drivers also keep hash indexes in front of the two
// ordered maps, which they look up once per channel piece and per window.
struct Encoder {
  std::string encoded;
  // The maps are keyed by std::string with the default ordering and can't be searched by a
  // string_view, hence the reused copy.
  std::string lookup;               // key buffer for the ordered maps
  std::vector<std::size_t> starts;  // offset of each index in `encoded`
  bool indexed = false;
  TextIndex channel_ix, state_ix;
  // Windows and new states of long journeys, beyond the bytes the loops
  // over journeys count.
  InterruptTicker tick;

  // Copies what the maps hold so far. From then on find() no longer looks at the maps, so each new
  // entry must go into both, or a known text would be taken for a new one.
  void index(const channel_map& channels, const channel_map& states) {
    indexed = true;
    for (const auto& e : channels) channel_ix.insert(e.first, e.second);
    for (const auto& e : states) state_ix.insert(e.first, e.second);
  }

  // The id of text k through the index, or through the ordered map when
  // there is none; false when k is new.
  bool find(const TextIndex& ix, const channel_map& m, std::string_view k, unsigned long& id) {
    if (indexed) return ix.find(k, id);
    lookup.assign(k);
    auto it = m.find(lookup);
    if (it == m.end()) return false;
    id = it->second;
    return true;
  }
};

namespace {

// Turns one journey into transitions. With order 2 and separator '>', "a>b>a" becomes "0 1 0" with
// the windows "0 1" and "1 0"; in an empty build these are states 3 and 4, and the journey adds 0
// -> 3, 3 -> 4 and then 4 -> 1 or 4 -> 2 or both. The text in `path` is overwritten, so callers
// pass a copy.
void encode_journey(Encoder& en, std::string* path, unsigned long* conversions,
                    unsigned long* nulls, std::string* cha_sep, unsigned long* order, Fx* fx,
                    unsigned long* nchannels, channel_map* channels,
                    std::vector<std::string>* channel_names, unsigned long* longest_path,
                    channel_map* states, state_items_map* state_channels,
                    std::vector<std::string>* state_names, unsigned long* nstates) {
  if (*order == 0) throw std::invalid_argument("order must be at least 1");
  std::string& encoded = en.encoded;
  std::vector<std::size_t>& starts = en.starts;

  const char sep = sep_char(*cha_sep);
  // The loop below only sees pieces that end in a separator; without this one the last channel
  // would be lost.
  path->push_back(sep);
  encoded.clear();
  starts.clear();
  std::string_view text(*path);
  std::size_t b = 0;
  for (std::size_t e = text.find(sep); e != std::string_view::npos; e = text.find(sep, b)) {
    const std::string_view piece = text.substr(b, e - b);
    b = e + 1;
    if (is_blank_piece(piece)) continue;
    const std::string_view name = trim_blanks(piece);
    // Preset to the next free index, which is what a new channel gets when the lookup fails. The
    // state id further down works the same way.
    unsigned long idx = *nchannels;
    if (!en.find(en.channel_ix, *channels, name, idx)) {
      channels->emplace(std::string(name), idx);
      if (en.indexed) en.channel_ix.insert(name, idx);
      channel_names->emplace_back(name);
      ++*nchannels;
    }
    if (!starts.empty()) encoded.push_back(' ');
    starts.push_back(encoded.size());
    append_decimal(encoded, idx);
  }

  // Needed even when no new state follows: before the first journey the matrix may have size 0,
  // and a journey without channels still adds a transition from state 0.
  ensure_capacity(*fx, *nstates, *nchannels, *order);
  // From here on `text` and the views cut from it are no longer valid; the windows are cut from
  // `encoded` instead.
  path->assign(encoded);

  const unsigned long c = *conversions, m = *nulls;
  if (c > ~0UL - m) throw std::overflow_error("conversions plus nulls of a journey beyond 64 bits");
  // Every conversion and every null counts as one passage along the whole path, so inner
  // transitions weigh c + m, and only the final step splits into c and m.
  const unsigned long w = c + m;
  unsigned long last = kStart, walk = 1;
  const std::size_t n = starts.size();
  if (n > 0) {
    // A journey shorter than the order forms a single window of all its channels. With 4 channels
    // and order 2 there are 4 - 2 + 1 = 3 windows, each shifted by one channel.
    const std::size_t k = *order < n ? static_cast<std::size_t>(*order) : n;
    const std::size_t windows = n - k + 1;
    unsigned long prev = kStart;
    for (std::size_t s = 0; s < windows; ++s) {
      const std::size_t from = starts[s];
      // The window ends just before the space in front of the next index. In "0 12 3" the offsets
      // are 0, 2 and 5, so the first window of two runs from 0 to 5 - 1 = 4 and reads "0 12".
      const std::size_t to = s + k < n ? starts[s + k] - 1 : encoded.size();
      const std::string_view window(encoded.data() + from, to - from);
      en.tick(window.size() + 64);
      unsigned long id = *nstates;
      if (!en.find(en.state_ix, *states, window, id)) {
        en.tick(1024);
        const std::string key(window);
        states->emplace(key, id);
        if (en.indexed) en.state_ix.insert(key, id);
        // The key's indices, then one -1 that ends them (when the key is
        // shorter than the order): readers stop at the first negative entry,
        // and a large order costs no memory per state.
        const unsigned long entries = k < *order ? k + 1 : k;
        state_channels->emplace(id, split_string(key, entries));
        state_names->push_back(key);
        ++*nstates;
        // Growing right after an id is handed out keeps the add() below within the matrix.
        ensure_capacity(*fx, *nstates, *nchannels, *order);
      }
      // A journey with neither conversions nor nulls still registers its channels and states, but
      // leaves no transitions.
      if (w > 0) fx->add(prev, id, w);
      prev = id;
    }
    last = prev;
    walk = windows + 1;
  }
  if (c > 0) fx->add(last, kConversion, c);
  if (m > 0) fx->add(last, kNull, m);
  // The length counts the final step to conversion or null too: windows + 1, or 1 for a journey
  // without channels.
  if (*longest_path < walk) *longest_path = walk;
  fx->nchannels = *nstates;
}

}  // namespace

void build_simulation_matrix_i_cpp(std::string* path, unsigned long* conversions,
                                   unsigned long* nulls, std::string* cha_sep,
                                   unsigned long* order, Fx* fx, unsigned long* nchannels,
                                   channel_map* channels, std::vector<std::string>* channel_names,
                                   unsigned long* longest_path, channel_map* states,
                                   state_items_map* state_channels,
                                   std::vector<std::string>* state_names,
                                   unsigned long* nstates) {
  // The scratch is kept per thread and is never indexed, since each call may bring different maps;
  // lookups go through the caller's ordered maps. The caller sets up the three fixed states
  // beforehand and runs cum() before any sampling.
  thread_local Encoder en;
  encode_journey(en, path, conversions, nulls, cha_sep, order, fx, nchannels, channels,
                 channel_names, longest_path, states, state_channels, state_names, nstates);
}

void build_simulation_matrix_from_vec_cpp(
    std::vector<std::string>* vy, std::vector<unsigned long>* vc, std::vector<unsigned long>* vn,
    std::vector<double>* vv, std::string* cha_sep, unsigned long* order, Fx* fx,
    unsigned long* nchannels, channel_map* channels, std::vector<std::string>* channel_names,
    unsigned long* longest_path, channel_map* states, state_items_map* state_channels,
    std::vector<std::string>* state_names, unsigned long* nstates, double* total_conv,
    double* total_value, int* verbose) {
  const std::size_t n = vy->size();
  if (vc->size() != n) throw std::invalid_argument("paths and conversions differ in length");
  // An empty vector of nulls or values means that the column is absent and counts as zeros.
  if (!vn->empty() && vn->size() != n)
    throw std::invalid_argument("paths and nulls differ in length");
  if (!vv->empty() && vv->size() != n)
    throw std::invalid_argument("paths and values differ in length");
  start_build(nchannels, states, state_names, nstates, total_conv, total_value, longest_path);
  Encoder en;
  // Has to follow start_build, so that the index begins with the same entries as the map.
  en.index(*channels, *states);
  std::string path;
  InterruptTicker tick;
  for (std::size_t i = 0; i < n; ++i) {
    tick((*vy)[i].size() + 16);
    path.assign((*vy)[i]);
    unsigned long conv = (*vc)[i];
    unsigned long nul = vn->empty() ? 0 : (*vn)[i];
    encode_journey(en, &path, &conv, &nul, cha_sep, order, fx, nchannels, channels,
                   channel_names, longest_path, states, state_channels, state_names, nstates);
    *total_conv += static_cast<double>(conv);
    if (!vv->empty()) *total_value += (*vv)[i];
    if (*verbose == 1 && i > 0 && i % 1000000 == 0) printA(kProgress + thousandSeparator(i));
  }
  if (*verbose == 1) printA(kProgress + thousandSeparator(n));
  // Run once after the last journey, as every call recomputes the rows of all states in use.
  fx->cum();
}

void build_simulation_matrix_from_file_cpp(
    std::string* file, std::string* var_path, std::string* var_conv, std::string* var_null,
    std::string* var_value, std::string* row_sep, std::string* cha_sep, unsigned long* order,
    Fx* fx, unsigned long* nchannels, channel_map* channels,
    std::vector<std::string>* channel_names, unsigned long* longest_path, channel_map* states,
    state_items_map* state_channels, std::vector<std::string>* state_names,
    unsigned long* nstates, double* total_conv, double* total_value, int* verbose, int flg_null,
    int flg_value) {
  start_build(nchannels, states, state_names, nstates, total_conv, total_value, longest_path);
  JourneyReader reader(*file, sep_char(*row_sep));
  const JourneyColumn null_col = optional_column(*var_null, flg_null);
  const JourneyColumn value_col = optional_column(*var_value, flg_value);
  const bool has_null = null_col.used, has_value = value_col.used;
  // The positions come in the order of this list, so pos[2] and pos[3] belong to the optional
  // columns and are read only when those are used.
  const std::vector<std::size_t> pos =
      reader.columns({{*var_path}, {*var_conv}, null_col, value_col});
  Encoder en;
  en.index(*channels, *states);
  std::string path;
  unsigned long read = 0;
  while (reader.next()) {
    const unsigned long i = reader.journey();
    path.assign(reader.field(pos[0]));
    unsigned long conv = parse_count(reader.field(pos[1]));
    unsigned long nul = has_null ? parse_count(reader.field(pos[2])) : 0;
    const double value = has_value ? parse_value(reader.field(pos[3])) : 0.0;
    encode_journey(en, &path, &conv, &nul, cha_sep, order, fx, nchannels, channels,
                   channel_names, longest_path, states, state_channels, state_names, nstates);
    *total_conv += static_cast<double>(conv);
    *total_value += value;
    // Journey numbers start at 0, so the count read so far is one more; it stays 0 for a file
    // without journeys.
    read = i + 1;
    if (*verbose == 1 && i > 0 && i % 1000000 == 0) printA(kProgress + thousandSeparator(i));
  }
  if (*verbose == 1) printA(kProgress + thousandSeparator(read));
  fx->cum();
}
