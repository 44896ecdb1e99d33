// Journey logistic objective and the logistic-regression core.
#include "logistic.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string_view>

#include "../functions.h"

namespace {

// 64-bit mix of a sequence of indices (splitmix64 finaliser per element).
inline std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 29);
}

// Open-addressing table from a sequence (held by the caller in flat arrays)
// to its number; the caller compares candidate sequences itself.
class SeqTable {
 public:
  // The slot for hash h: returns the id stored there or kFree, and leaves
  // the probe position for insert().
  template <class Same>
  std::uint64_t find(std::uint64_t h, Same same) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    std::size_t p = h & mask_;
    for (;;) {
      const Slot& s = slots_[p];
      if (s.id == kFree) break;
      if (s.hash == h && same(s.id)) return s.id;
      p = (p + 1) & mask_;
    }
    pos_ = p;
    return kFree;
  }
  void insert(std::uint64_t h, std::uint64_t id) {
    slots_[pos_] = Slot{h, id};
    ++used_;
  }
  static constexpr std::uint64_t kFree = ~0ULL;

 private:
  struct Slot {
    std::uint64_t hash, id;
  };
  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    const std::size_t n = old.empty() ? 1024 : old.size() * 2;
    slots_.assign(n, Slot{0, kFree});
    mask_ = n - 1;
    for (const Slot& s : old) {
      if (s.id == kFree) continue;
      std::size_t p = s.hash & mask_;
      while (slots_[p].id != kFree) p = (p + 1) & mask_;
      slots_[p] = s;
    }
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0, used_ = 0, pos_ = 0;
};

// Design of rows given as flat index lists. Each row's indices, sorted,
// are a path in a prefix tree; rows with the same multiset of indices end at
// the same node and form one group with summed counts. The rows are taken in
// the order of their sorted indices, so the tree is built with a stack of the
// current path and its nodes come in depth-first order (a parent before its
// children), with groups in the order of their nodes.
void design_from_rows(const std::vector<std::size_t>& off, const std::vector<std::uint32_t>& idx,
                      const std::vector<unsigned long>& conv,
                      const std::vector<unsigned long>& nulls, unsigned long n_params,
                      ll_design_t& d) {
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  d = ll_design_t();
  d.n_params = n_params;
  d.parent.push_back(kNone);
  d.col.push_back(kNone);
  // Rows without any count add nothing to the value or the gradient.
  const std::size_t rows = conv.size();
  std::vector<std::uint32_t> sorted(idx);
  // Rows are sorted by their first indices packed into one number (index + 1
  // in `bits` bits each, 0 after the end, so a shorter row comes first), and
  // by all their indices where those agree.
  unsigned bits = 1;
  while (bits < 32 && (n_params >> bits) != 0) ++bits;
  const std::size_t per_key = 64 / bits;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  keyed.reserve(rows);
  // Millions of rows: the keys, the sort and the tree each answer Ctrl-C.
  InterruptTicker tick;
  for (std::size_t r = 0; r < rows; ++r) {
    tick(off[r + 1] - off[r] + 16);
    if (conv[r] == 0 && nulls[r] == 0) continue;
    std::sort(sorted.begin() + off[r], sorted.begin() + off[r + 1],
              TickingLess(tick, std::less<>()));
    std::uint64_t key = 0;
    for (std::size_t t = 0; t < per_key; ++t) {
      const std::size_t at = off[r] + t;
      key = (key << bits) | (at < off[r + 1] ? sorted[at] + 1ULL : 0ULL);
    }
    keyed.emplace_back(key, static_cast<std::uint32_t>(r));
  }
  const std::uint32_t* sv = sorted.data();
  std::sort(keyed.begin(), keyed.end(),
            TickingLess(tick, [&](const std::pair<std::uint64_t, std::uint32_t>& a,
                                  const std::pair<std::uint64_t, std::uint32_t>& b) {
              if (a.first != b.first) return a.first < b.first;
              return std::lexicographical_compare(sv + off[a.second], sv + off[a.second + 1],
                                                  sv + off[b.second], sv + off[b.second + 1]);
            }));
  std::vector<std::uint32_t> order(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
  std::vector<std::pair<std::uint64_t, std::uint32_t>>().swap(keyed);
  std::vector<std::uint32_t> path{0};  // nodes of the previous row's path, root first
  std::vector<unsigned long> gconv, gnull;
  std::size_t prev_b = 0, prev_e = 0;
  bool have_prev = false;
  for (std::uint32_t r : order) {
    const std::size_t b = off[r], e = off[r + 1], len = e - b;
    tick(len + 16);
    std::size_t common = 0;
    if (have_prev) {
      const std::size_t m = std::min(len, prev_e - prev_b);
      while (common < m && sv[b + common] == sv[prev_b + common]) ++common;
    }
    const bool same = have_prev && common == len && common == prev_e - prev_b;
    if (same) {
      if (__builtin_add_overflow(gconv.back(), conv[r], &gconv.back()) ||
          __builtin_add_overflow(gnull.back(), nulls[r], &gnull.back()))
        throw std::overflow_error("journey logistic objective: summed counts exceed 64 bits");
      continue;
    }
    path.resize(common + 1);
    for (std::size_t t = b + common; t < e; ++t) {
      if (d.parent.size() >= kNone) throw std::length_error("journey logistic objective: design too large");
      const std::uint32_t v = static_cast<std::uint32_t>(d.parent.size());
      d.parent.push_back(path.back());
      d.col.push_back(sv[t]);
      path.push_back(v);
    }
    d.max_length = std::max<unsigned long>(d.max_length, len);
    d.node.push_back(path.back());
    gconv.push_back(conv[r]);
    gnull.push_back(nulls[r]);
    prev_b = b;
    prev_e = e;
    have_prev = true;
  }
  d.conv.assign(gconv.begin(), gconv.end());
  d.nulls.assign(gnull.begin(), gnull.end());
  // Nulls per column, each occurrence counted: sum over the rows of n_k m_kj.
  std::vector<double> subtree(d.parent.size(), 0.0);
  for (std::size_t g = 0; g < d.node.size(); ++g) subtree[d.node[g]] = d.nulls[g];
  d.null_cols.assign(n_params, 0.0);
  for (std::size_t v = d.parent.size() - 1; v >= 1; --v) {
    d.null_cols[d.col[v]] += subtree[v];
    subtree[d.parent[v]] += subtree[v];
  }
  d.ready = true;
}

void check_block_shape(const ll_data_t_cj& b) {
  if (b.row_conversions.size() != b.row_keys.size() || b.row_nulls.size() != b.row_keys.size())
    throw std::invalid_argument(
        "journey logistic objective: keys, conversions and nulls differ in length");
  if (b.n_params > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("journey logistic objective: too many parameters");
}

ll_design_t parse_design(const ll_data_t_cj& b) {
  check_block_shape(b);
  std::vector<std::size_t> off{0};
  std::vector<std::uint32_t> idx;
  std::vector<std::string_view> pieces;
  InterruptTicker tick;
  for (const std::string& key : b.row_keys) {
    tick(key.size() + 16);
    split_view(key, ' ', pieces);
    for (std::string_view p : pieces) {
      unsigned long i;
      try {
        i = parse_count(p);
      } catch (const std::invalid_argument&) {
        throw std::invalid_argument("journey key '" + key + "' holds a piece that is not an index");
      }
      if (i >= b.n_params)
        throw std::out_of_range("journey key '" + key + "': index " + std::to_string(i) +
                                " is not below the " + std::to_string(b.n_params) +
                                " parameters");
      idx.push_back(static_cast<std::uint32_t>(i));
    }
    off.push_back(idx.size());
  }
  ll_design_t d;
  design_from_rows(off, idx, b.row_conversions, b.row_nulls, b.n_params, d);
  return d;
}

// Value of one group in the direct form: each log term only when its count is
// positive, so p of exactly 0 or 1 matters only with a matching count.
inline double direct_term(double p, double c, double nn, double N) {
  double v = 0.0;
  if (c > 0) v -= std::log(p) * c / N;
  if (nn > 0) v -= std::log(1.0 - p) * nn / N;
  return v;
}

// With want_value false the value is not formed (NaN is returned): the
// optimiser's steps read only the gradient, and the logarithms of the value
// are about a quarter of an evaluation.
double evaluate(const ll_design_t& d, unsigned long n_total, const arma::vec& x,
                arma::vec* grad, bool want_value) {
  const std::size_t n = d.n_params;
  if (x.n_elem != n)
    throw std::invalid_argument("journey logistic objective: " + std::to_string(x.n_elem) +
                                " parameters given, the data have " + std::to_string(n));
  const double N = static_cast<double>(n_total);
  const double* xv = x.memptr();
  const std::size_t nodes = d.parent.size();
  const std::uint32_t* parent = d.parent.data();
  const std::uint32_t* col = d.col.data();
  const std::size_t groups = d.node.size();
  const std::uint32_t* gnode = d.node.data();
  const double* gconv = d.conv.data();
  const double* gnull = d.nulls.data();

  // exp(-s) of every tree node as the product of the factors exp(-x_j) along
  // its path: one exp per parameter instead of one per row. Safe while no
  // partial product can leave the normal range (every partial |s| below
  // 700); otherwise, and for non-finite x, the sums are formed and each
  // group takes exp(-s) itself.
  double max_abs = 0.0;
  for (std::size_t j = 0; j < n; ++j) max_abs = std::max(max_abs, std::fabs(xv[j]));
  const bool by_product = max_abs * static_cast<double>(d.max_length) < 700.0;
  // Buffers of the design, reused by every evaluation of a fit. The node
  // terms are all 0 between evaluations (the pass up the tree clears each
  // one it reads), so only the nodes of groups are written here.
  std::vector<double>& node_val = d.scratch_node;
  std::vector<double>& up = d.scratch_up;
  std::vector<double>& factor = d.scratch_factor;
  node_val.resize(nodes);
  if (grad) up.resize(nodes, 0.0);
  factor.resize(n);
  double* nv = node_val.data();
  double* upv = grad ? up.data() : nullptr;
  nv[0] = by_product ? 1.0 : 0.0;
  if (by_product) {
    for (std::size_t j = 0; j < n; ++j) factor[j] = std::exp(-xv[j]);
    const double* fv = factor.data();
    // A parent precedes its children, so its value is ready; no branch on
    // the tree's shape.
    for (std::size_t v = 1; v < nodes; ++v) nv[v] = nv[parent[v]] * fv[col[v]];
  } else {
    for (std::size_t v = 1; v < nodes; ++v) nv[v] = nv[parent[v]] + xv[col[v]];
  }

  // Value: -(1/N) sum [c log p + n log(1 - p)], with log(1 - p) = log p - s,
  // so one logarithm per group and the n s terms from the null counts per
  // column. Groups with p of exactly 0 or 1 make the whole value take the
  // direct form, which gives the infinities of a zero probability.
  double logs = 0.0;
  bool degenerate = false;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint32_t v = gnode[g];
    const double ems = by_product ? nv[v] : std::exp(-nv[v]);
    const double p = 1.0 / (ems + 1.0);
    const double c = gconv[g], nn = gnull[g];
    if (want_value) {
      degenerate |= !(p > 0.0 && p < 1.0);
      logs += (c + nn) * std::log(p);
    }
    // A zero count adds an exact 0 here (p is finite unless x is not).
    if (upv) upv[v] = (c * (p - 1.0) + nn * p) / N;
  }
  double value = std::numeric_limits<double>::quiet_NaN();
  if (!want_value) {
  } else if (groups == 0) {
    value = 0.0;
  } else if (!degenerate) {
    double ns = 0.0;
    for (std::size_t j = 0; j < n; ++j) ns += xv[j] * d.null_cols[j];
    value = (ns - logs) / N;
  } else {
    value = 0.0;
    for (std::size_t k = 0; k < groups; ++k) {
      const std::uint32_t v = gnode[k];
      const double ems = by_product ? nv[v] : std::exp(-nv[v]);
      value += direct_term(1.0 / (ems + 1.0), gconv[k], gnull[k], N);
    }
  }

  if (grad) {
    // Every node passes the sum of its subtree's terms to its column and to
    // its parent; four accumulators in turn keep neighbouring nodes of one
    // column from waiting for each other.
    constexpr std::size_t kBanks = 4;
    std::vector<double>& acc = d.scratch_acc;
    acc.assign(kBanks * n, 0.0);
    double* av = acc.data();
    // A node's sum reaches its column and its parent (the root's share, the
    // rows without channels, is dropped: they give no gradient).
    for (std::size_t v = nodes - 1; v >= 1; --v) {
      const double r = upv[v];
      upv[v] = 0.0;
      av[(v % kBanks) * n + col[v]] += r;
      upv[parent[v]] += r;
    }
    upv[0] = 0.0;
    grad->set_size(n);
    for (std::size_t j = 0; j < n; ++j)
      (*grad)(j) = (av[j] + av[n + j]) + (av[2 * n + j] + av[3 * n + j]);
  }
  return value;
}

// Channel names to their numbers (1, 2, ... in order of first appearance),
// looked up by view so that a known name is never copied.
class NameIndex {
 public:
  // The number of name, or 0 when it is not known yet.
  std::uint32_t find(std::string_view name, std::uint64_t h) {
    if ((ids_.size() + 1) * 2 > slots_.size()) grow();
    std::size_t p = h & mask_;
    for (;;) {
      const Slot& s = slots_[p];
      if (s.id == 0) break;
      if (s.hash == h && view(s.id) == name) return s.id;
      p = (p + 1) & mask_;
    }
    pos_ = p;
    return 0;
  }
  // Adds the name that find() just missed; returns its number.
  std::uint32_t add(std::string_view name, std::uint64_t h) {
    ids_.push_back({arena_.size(), name.size()});
    arena_.append(name);
    const std::uint32_t id = static_cast<std::uint32_t>(ids_.size());
    slots_[pos_] = Slot{h, id};
    return id;
  }
  std::size_t size() const { return ids_.size(); }

 private:
  struct Slot {
    std::uint64_t hash;
    std::uint32_t id;  // 0: free
  };
  std::string_view view(std::uint32_t id) const {
    return std::string_view(arena_.data() + ids_[id - 1].first, ids_[id - 1].second);
  }
  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    const std::size_t n = old.empty() ? 256 : old.size() * 2;
    slots_.assign(n, Slot{0, 0});
    mask_ = n - 1;
    for (const Slot& s : old) {
      if (s.id == 0) continue;
      std::size_t p = s.hash & mask_;
      while (slots_[p].id != 0) p = (p + 1) & mask_;
      slots_[p] = s;
    }
  }
  std::string arena_;
  std::vector<std::pair<std::size_t, std::size_t>> ids_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0, pos_ = 0;
};

}  // namespace

void ll_prepare_design(ll_data_t_cj* data) {
  data->design = parse_design(*data);
}

double ll_fn_whess_cj(const arma::vec& x, arma::vec* grad, arma::mat* /*hess*/, void* data) {
  // A fit makes up to 2000 evaluations: each gives Ctrl-C its chance.
  check_interrupt();
  const ll_data_t_cj& b = *static_cast<const ll_data_t_cj*>(data);
  const bool want = !(grad && b.gradient_only);
  if (b.design.ready && b.design.n_params == b.n_params) return evaluate(b.design, b.n_total, x, grad, want);
  return evaluate(parse_design(b), b.n_total, x, grad, want);
}

double ll_fn_cj(const arma::vec& x, arma::vec* grad, void* data) {
  return ll_fn_whess_cj(x, grad, nullptr, data);
}

namespace {

void append_uint(std::string& s, unsigned long v) {
  char buf[24];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), v);
  s.append(buf, r.ptr);
}

}  // namespace

void logistic_regression_cpp(std::vector<std::string>* vy, std::vector<unsigned long>* vc,
                             std::vector<unsigned long>* vn, std::vector<double>* vv,
                             std::string cha_sep, std::vector<double>* weights,
                             std::vector<std::string>* channel_names, std::string row_sep,
                             int flg_write_nulls, int flg_write_paths, std::string file_output,
                             std::vector<double>* path_ids, std::vector<std::string>* paths,
                             std::vector<std::string>* row_channels,
                             std::vector<double>* positions, std::vector<double>* conv_credits,
                             std::vector<double>* value_credits, std::vector<double>* totals) {
  const std::size_t n_journeys = vy->size();
  if (vc->size() < n_journeys || vn->size() < n_journeys)
    throw std::invalid_argument(
        "logistic regression: the conversion and null columns must be as long as the paths");
  if (!vv->empty() && vv->size() < n_journeys)
    throw std::invalid_argument(
        "logistic regression: the value column must be empty or as long as the paths");
  if (!channel_names->empty())
    throw std::invalid_argument("logistic regression: the channel-names output must be empty");

  // Channels are numbered from 1 in order of first appearance; the intercept
  // is index 0 and is no entry of the map, so a channel called "(constant)"
  // is a channel like any other.
  NameIndex index;
  const std::hash<std::string_view> hash_name;
  const char sep = sep_char(cha_sep);
  std::vector<std::string_view> pieces;
  CleanedNames clean;

  // Rows: distinct keys in order of first appearance, as flat index lists
  // (the intercept first, for every journey with a channel).
  std::vector<std::size_t> row_off{0};
  std::vector<std::uint32_t> row_idx;
  std::vector<unsigned long> row_conv, row_null;
  std::vector<std::uint32_t> key;
  SeqTable rows;
  unsigned long n_total = 0;
  InterruptTicker tick;
  for (std::size_t i = 0; i < n_journeys; ++i) {
    tick((*vy)[i].size() + 16);
    split_view((*vy)[i], sep, pieces);
    clean.fill(pieces);
    key.clear();
    if (!pieces.empty()) key.push_back(0);
    std::uint64_t h = pieces.size();
    for (std::string_view nm : clean.names) {
      const std::uint64_t hn = hash_name(nm);
      std::uint32_t j = index.find(nm, hn);
      if (j == 0) {
        if (index.size() + 1 >= std::numeric_limits<std::uint32_t>::max())
          throw std::length_error("logistic regression: too many channels");
        j = index.add(nm, hn);
        channel_names->emplace_back(nm);
      }
      key.push_back(j);
      h = mix(h, j);
    }
    const unsigned long c = (*vc)[i], nl = (*vn)[i];
    const std::uint64_t r = rows.find(h, [&](std::uint64_t id) {
      const std::size_t b = row_off[id], n = row_off[id + 1] - b;
      return n == key.size() && std::equal(key.begin(), key.end(), row_idx.begin() + b);
    });
    bool overflow = false;
    if (r == SeqTable::kFree) {
      rows.insert(h, row_conv.size());
      row_idx.insert(row_idx.end(), key.begin(), key.end());
      row_off.push_back(row_idx.size());
      row_conv.push_back(c);
      row_null.push_back(nl);
    } else {
      overflow = __builtin_add_overflow(row_conv[r], c, &row_conv[r]) ||
                 __builtin_add_overflow(row_null[r], nl, &row_null[r]);
    }
    if (overflow || __builtin_add_overflow(n_total, c, &n_total) ||
        __builtin_add_overflow(n_total, nl, &n_total))
      throw std::overflow_error(
          "logistic regression: the conversions and nulls of the journeys sum beyond 64 bits");
  }
  const std::size_t C = channel_names->size();
  const std::size_t K = row_conv.size();

  // Journeys per channel: every row counts once for each distinct channel of
  // its key; a row without channels counts for none.
  std::vector<unsigned long> J(C + 1, 0);
  std::vector<std::uint32_t> distinct;
  for (std::size_t r = 0; r < K; ++r) {
    tick(row_off[r + 1] - row_off[r] + 16);
    if (row_off[r + 1] == row_off[r]) continue;
    distinct.assign(row_idx.begin() + row_off[r] + 1, row_idx.begin() + row_off[r + 1]);
    std::sort(distinct.begin(), distinct.end(), TickingLess(tick, std::less<>()));
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const unsigned long w = row_conv[r] + row_null[r];  // at most n_total
    for (std::uint32_t j : distinct) J[j] += w;
  }

  // Data block: the keys as texts, the counts, and the design parsed once.
  ll_data_t_cj block;
  block.row_keys.resize(K);
  for (std::size_t r = 0; r < K; ++r) {
    tick(row_off[r + 1] - row_off[r] + 16);
    std::string& k = block.row_keys[r];
    for (std::size_t t = row_off[r]; t < row_off[r + 1]; ++t) {
      if (t > row_off[r]) k.push_back(' ');
      append_uint(k, row_idx[t]);
    }
  }
  design_from_rows(row_off, row_idx, row_conv, row_null, C + 1, block.design);
  { std::vector<std::size_t>().swap(row_off); std::vector<std::uint32_t>().swap(row_idx); }
  block.row_conversions = std::move(row_conv);
  block.row_nulls = std::move(row_null);
  block.n_total = n_total;
  block.n_params = C + 1;

  arma::vec x(C + 1, arma::fill::zeros);
  optim::algo_settings_t settings;
  settings.gd_settings.method = 6;
  settings.gd_settings.step_size = 0.1;
  // The steps read only the gradient; the verdict step, which asks for no
  // gradient, still gets the value.
  block.gradient_only = true;
  // The fit is used whether or not the stopping tests were met.
  optim::internal::gd_basic_impl(x, ll_fn_cj, &block, &settings);
  block = ll_data_t_cj();

  weights->assign(C, 0.0);
  for (std::size_t j = 1; j <= C; ++j) (*weights)[j - 1] = std::exp(x(0) + x(j));
  std::map<std::string, unsigned long> channels;
  for (std::size_t j = 0; j < C; ++j) channels.emplace_hint(channels.end(), (*channel_names)[j], j);
  double d = 0.0;
  const double N = static_cast<double>(n_total);
  for (std::size_t j = 1; j <= C; ++j) d += (static_cast<double>(J[j]) * (*weights)[j - 1]) / N;
  totals->assign(C, 0.0);
  int write_nulls = flg_write_nulls, write_paths = flg_write_paths;
  attribution_from_vec(vy, vc, vv, &channels, &cha_sep, &write_nulls, &write_paths, &file_output,
                       &row_sep, weights, &d, path_ids, paths, row_channels, positions,
                       conv_credits, value_credits, totals);
  weights->push_back(d);
  hide_index(weights);
}

result_pair logistic_regression_py(std::vector<std::string>& vy, std::vector<unsigned long>& vc,
                                   std::vector<double>& vv, std::vector<unsigned long>& vn,
                                   std::string row_sep, std::string cha_sep, int flg_write_nulls,
                                   int flg_write_paths, std::string file_output,
                                   int /*verbose*/) {
  use_c_numeric_locale();
  std::vector<std::string> channel_names, paths, row_channels;
  std::vector<double> weights, path_ids, positions, conv_credits, value_credits, totals;
  logistic_regression_cpp(&vy, &vc, &vn, &vv, cha_sep, &weights, &channel_names, row_sep,
                          flg_write_nulls, flg_write_paths, file_output, &path_ids, &paths,
                          &row_channels, &positions, &conv_credits, &value_credits, &totals);
  result_pair res;
  res.first.push_back(std::move(channel_names));
  res.first.push_back(std::move(paths));
  res.first.push_back(std::move(row_channels));
  for (std::vector<double>* v : {&weights, &path_ids, &positions, &conv_credits, &value_credits, &totals})
    res.second.push_back(std::move(*v));
  return res;
}
