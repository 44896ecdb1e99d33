// Markov order selection by ROC or precision-recall areas over random splits.
#include "choose_order.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "../functions.h"

namespace {

constexpr unsigned long kRoot = ~0UL;  // the "previous state" of order 1
constexpr unsigned long kEnd = ~0UL;   // no channel left: the key stays as it was

// State numbering of one order. The key of order k is the key of order k-1
// plus (maybe) one channel, so a state is identified by the pair (state of
// order k-1, channel or kEnd): equal pairs are exactly equal suffix keys.
class PairIds {
 public:
  // The id of (a, b); a new pair gets `next`, and `fresh` is set.
  unsigned long find_or_add(unsigned long a, unsigned long b, unsigned long next, bool& fresh) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    std::size_t i = hash(a, b) & mask_;
    for (;;) {
      Slot& s = slots_[i];
      if (s.id == kFree) {
        s = Slot{a, b, next};
        ++used_;
        fresh = true;
        return next;
      }
      if (s.a == a && s.b == b) {
        fresh = false;
        return s.id;
      }
      i = (i + 1) & mask_;
    }
  }

 private:
  struct Slot {
    unsigned long a, b, id;
  };
  static constexpr unsigned long kFree = ~0UL;
  static std::size_t hash(unsigned long a, unsigned long b) {
    unsigned long x = a * 0x9E3779B97F4A7C15UL ^ (b + 0x632BE59BD9B4E019UL);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9UL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBUL;
    x ^= x >> 31;
    return static_cast<std::size_t>(x);
  }
  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    const std::size_t n = old.empty() ? 64 : old.size() * 2;
    slots_.assign(n, Slot{0, 0, kFree});
    mask_ = n - 1;
    for (const Slot& s : old) {
      if (s.id == kFree) continue;
      std::size_t i = hash(s.a, s.b) & mask_;
      while (slots_[i].id != kFree) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  std::size_t used_ = 0, mask_ = 0;
};

// One order: its states and their counts, sized by the states seen (the
// vectors grow geometrically). Test counts are the totals minus the training
// counts of the fold.
struct Order {
  PairIds ids;
  unsigned long nstates = 0;
  std::vector<unsigned long> total;  // per state: nulls, conversions
  std::vector<unsigned long> train;  // per state and fold: nulls, conversions
};

struct Selection {
  unsigned long nfold;
  double perc_test;
  char cha_sep;
  unsigned long max_order;
  std::vector<std::unique_ptr<Order>> orders;  // orders 1 .. active
  unsigned long active = 0;  // orders beyond it equal order `active`
  std::unordered_map<std::string, unsigned long> channels;
  std::vector<unsigned long> jtc, jtn;  // this journey's training units per fold
  std::vector<unsigned long> ftc, ftn;  // training units per fold, all journeys
  unsigned long total_conv = 0, total_null = 0;
  // Per-journey buffers, reused.
  std::vector<std::string_view> pieces;
  std::string name;
  std::vector<unsigned long> idx;
  InterruptTicker tick;

  Selection(unsigned long nf, double pt, char sep, unsigned long k)
      : nfold(nf), perc_test(pt), cha_sep(sep), max_order(k), jtc(nf), jtn(nf), ftc(nf, 0),
        ftn(nf, 0) {
    add_order();
  }

  // The training counts of one order are about to double: refuse what could
  // never fit instead of letting the zero-filling exhaust the machine.
  void before_growth(const Order& o) const {
    unsigned long words = std::max<unsigned long>(o.train.capacity(), 2 * nfold);
    for (const auto& p : orders) words += p->train.capacity() + p->total.capacity();
    refuse_beyond_memory(mul_saturated(words, sizeof(unsigned long)),
                         "counts of nfold " + std::to_string(nfold) + " splits for " +
                             std::to_string(o.nstates) + " states; lower nfold or max_order");
  }

  void add_order() {
    orders.push_back(std::make_unique<Order>());
    ++active;
  }

  // Orders up to `len` when the journeys get longer: an order above every
  // journey's length has the states of the order below it, in the same
  // numbering and with the same counts, so the new order starts as a copy.
  void extend_to(unsigned long len) {
    while (active < len && active < max_order) {
      const Order& below = *orders[active - 1];
      before_growth(below);
      auto o = std::make_unique<Order>();
      bool fresh = false;
      for (unsigned long s = 0; s < below.nstates; ++s) {
        tick(16 + nfold);
        o->ids.find_or_add(s, kEnd, s, fresh);
      }
      o->nstates = below.nstates;
      o->total = below.total;
      o->train = below.train;
      orders.push_back(std::move(o));
      ++active;
    }
  }
};

// Splits one journey's units into training and test for every fold, encodes
// its channels and adds its counts to the state of every order.
void choose_order_line_cpp(Selection& w, std::string_view path, unsigned long conv,
                           unsigned long nulls) {
  const unsigned long nfold = w.nfold;
  const double pt = w.perc_test;
  // The caller has checked that the journey's units add up within 64 bits.
  const bool one_draw = conv + nulls > kUnitByUnitLimit;
  const unsigned long work = one_draw ? 64 * (2 + ((conv + nulls) >> 52)) : conv + nulls + 1;
  for (unsigned long f = 0; f < nfold; ++f) {
    w.jtc[f] = training_units(gb::engine, conv, pt, one_draw);
    w.jtn[f] = training_units(gb::engine, nulls, pt, one_draw);
    w.tick(work);
  }
  w.tick(path.size() + mul_saturated(nfold, w.active) / 2);

  split_view(path, w.cha_sep, w.pieces);
  w.idx.clear();
  for (std::string_view p : w.pieces) {
    clean_channel_name(p, w.name);
    std::replace(w.name.begin(), w.name.end(), ',', '|');
    auto it = w.channels.find(w.name);
    if (it == w.channels.end()) it = w.channels.emplace(w.name, w.channels.size()).first;
    w.idx.push_back(it->second);
  }
  const unsigned long len = w.idx.size();
  if (len > w.active) w.extend_to(len);

  unsigned long prev = kRoot;
  for (unsigned long k = 1; k <= w.active; ++k) {
    Order& o = *w.orders[k - 1];
    const unsigned long ch = len >= k ? w.idx[len - k] : kEnd;
    bool fresh = false;
    const unsigned long s = o.ids.find_or_add(prev, ch, o.nstates, fresh);
    if (fresh) {
      ++o.nstates;
      if (o.train.size() + 2 * nfold > o.train.capacity()) w.before_growth(o);
      o.total.resize(o.total.size() + 2, 0);
      o.train.resize(o.train.size() + 2 * nfold, 0);
    }
    o.total[2 * s] += nulls;
    o.total[2 * s + 1] += conv;
    unsigned long* t = o.train.data() + 2 * nfold * s;
    for (unsigned long f = 0; f < nfold; ++f) {
      t[2 * f] += w.jtn[f];
      t[2 * f + 1] += w.jtc[f];
    }
    prev = s;
  }
  for (unsigned long f = 0; f < nfold; ++f) {
    w.ftc[f] += w.jtc[f];
    w.ftn[f] += w.jtn[f];
  }
}

// Number of thresholds a / npt (a = 1 .. npt) that lie below the rate r, so
// that the state is predicted converting exactly at a = 1 .. m.
unsigned long thresholds_below(double r, unsigned long npt) {
  if (!(r > 0)) return 0;  // NaN too
  const double dn = static_cast<double>(npt);
  double x = std::floor(r * dn);
  unsigned long a = x >= dn ? npt : static_cast<unsigned long>(x);
  while (a < npt && static_cast<double>(a + 1) / dn < r) ++a;
  while (a > 0 && !(static_cast<double>(a) / dn < r)) --a;
  return a;
}

struct Level {
  unsigned long m, tc, tn;
};

// Area of one fold and order. The points of the thresholds only change where
// a group of states stops being predicted converting, and the trapezoid of
// two equal points is exactly 0, so summing over those changes in threshold
// order gives the same area as visiting every threshold.
class Curve {
 public:
  Curve(unsigned long npt, int flag) : npt_(npt), pr_(flag == 1) {}

  double area(const Order& o, unsigned long f, unsigned long nfold, unsigned long fold_tc,
              unsigned long fold_tn) {
    const unsigned long S = o.nstates;
    const bool dense = npt_ <= 4 * S + 65536;
    if (dense) {
      buckets_.assign(npt_ + 1, {0, 0});
    } else {
      levels_.clear();
    }
    unsigned long TC = 0, TN = 0, TP = 0, FP = 0;
    for (unsigned long s = 0; s < S; ++s) {
      tick_(4);
      const unsigned long* t = o.train.data() + 2 * nfold * s + 2 * f;
      unsigned long trn = t[0], trc = t[1];
      if (trn == 0 && trc == 0) {
        trn = fold_tn;
        trc = fold_tc;
      }
      const double r = static_cast<double>(trc) / (static_cast<double>(trn) + static_cast<double>(trc));
      const unsigned long tn = o.total[2 * s] - t[0], tc = o.total[2 * s + 1] - t[1];
      TC += tc;
      TN += tn;
      const unsigned long m = thresholds_below(r, npt_);
      if (m == 0) continue;
      TP += tc;
      FP += tn;
      if (dense) {
        buckets_[m].first += tc;
        buckets_[m].second += tn;
      } else {
        levels_.push_back(Level{m, tc, tn});
      }
    }
    TC_ = TC;
    TN_ = TN;

    double px = 1.0, py = pr_ ? 0.0 : 1.0, x = 0, y = 0, a = 0;
    point(TP, FP, x, y);
    a += (px - x) * (py + y) / 2;
    px = x;
    py = y;
    auto drop = [&](unsigned long tc, unsigned long tn) {
      TP -= tc;
      FP -= tn;
      point(TP, FP, x, y);
      a += (px - x) * (py + y) / 2;
      px = x;
      py = y;
    };
    // A state with m is predicted up to threshold m; from m + 1 on it is not.
    if (dense) {
      for (unsigned long m = 1; m < npt_; ++m) {
        tick_(1);
        if (buckets_[m].first || buckets_[m].second) drop(buckets_[m].first, buckets_[m].second);
      }
    } else {
      std::sort(levels_.begin(), levels_.end(),
                TickingLess(tick_, [](const Level& p, const Level& q) { return p.m < q.m; }));
      for (std::size_t i = 0; i < levels_.size();) {
        const unsigned long m = levels_[i].m;
        unsigned long tc = 0, tn = 0;
        for (; i < levels_.size() && levels_[i].m == m; ++i) {
          tc += levels_[i].tc;
          tn += levels_[i].tn;
        }
        if (m >= npt_) break;
        drop(tc, tn);
      }
    }
    return a;
  }

 private:
  void point(unsigned long TP, unsigned long FP, double& x, double& y) const {
    const double recall = TC_ == 0 ? 1.0 : static_cast<double>(TP) / static_cast<double>(TC_);
    if (pr_) {
      x = recall;
      y = TP + FP == 0 ? 1.0 : static_cast<double>(TP) / static_cast<double>(TP + FP);
    } else {
      x = TN_ == 0 ? 0.0 : static_cast<double>(FP) / static_cast<double>(TN_);
      y = recall;
    }
  }
  unsigned long npt_;
  bool pr_;
  unsigned long TC_ = 0, TN_ = 0;
  std::vector<std::pair<unsigned long, unsigned long>> buckets_;
  std::vector<Level> levels_;
  // Millions of states, or of thresholds: the passes answer Ctrl-C.
  InterruptTicker tick_;
};

// Sample quantile at 0.5 (Hyndman and Fan, definition 5).
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  const double lo = v[n / 2 - 1], hi = v[n / 2];
  return lo + 0.5 * (hi - lo);
}

void add_total(unsigned long& total, unsigned long x) {
  if (__builtin_add_overflow(total, x, &total))
    throw std::overflow_error("the conversions or nulls of the journeys add up beyond 64 bits");
}

}  // namespace

unsigned long training_units(std::mt19937& engine, unsigned long units, double perc_test,
                             bool one_draw) {
  if (one_draw) {
    unsigned long trained = 0;
    for (unsigned long left = units; left > 0;) {
      const unsigned long t = std::min(left, kBinomialPiece);
      std::binomial_distribution<unsigned long> share(t, 1.0 - perc_test);
      trained += std::min(share(engine), t);
      left -= t;
    }
    return trained;
  }
  unsigned long c = 0;
  for (unsigned long i = 0; i < units; ++i) c += unit_draw(engine) > perc_test;
  return c;
}

void choose_order_cpp(int* flg_file, std::string* file, std::string* var_path,
                      std::string* var_conv, std::string* var_null, std::string* row_sep,
                      std::vector<std::string>* vy, std::vector<unsigned long>* vc,
                      std::vector<unsigned long>* vn, unsigned long* max_order,
                      std::string* cha_sep, unsigned long* roc_npt, unsigned long* nfold,
                      double* perc_test, unsigned long* seed, double* perc_tol, int* curve,
                      int* verbose, std::vector<double>* orders, std::vector<double>* medians,
                      std::vector<double>* suggested) {
  const bool from_file = *flg_file == 1;
  if (*max_order == 0) throw std::invalid_argument("max_order must be at least 1");
  if (*nfold == 0) throw std::invalid_argument("nfold must be at least 1");
  if (*roc_npt == 0) throw std::invalid_argument("roc_npt must be at least 1");
  if (!(*perc_test > 0 && *perc_test < 1))
    throw std::invalid_argument("perc_test must be between 0 and 1");
  if (!(*perc_tol >= 0 && *perc_tol < 1))
    throw std::invalid_argument("perc_tol must be at least 0 and below 1");
  if (*curve != 0 && *curve != 1)
    throw std::invalid_argument("unknown curve type " + std::to_string(*curve));
  if (!from_file && (vc->size() != vy->size() || vn->size() != vy->size()))
    throw std::invalid_argument("paths, conversions and nulls differ in length");
  const bool progress = *verbose == 1;
  if (progress) printA("**choose order**");

  const unsigned long K = *max_order, nf = *nfold;
  // Per fold four counts and the areas; per order the outputs and their
  // Python table.
  refuse_beyond_memory(mul_saturated(nf, 48) + mul_saturated(K, 128) < mul_saturated(nf, 48)
                           ? ~0UL
                           : mul_saturated(nf, 48) + mul_saturated(K, 128),
                       "nfold " + std::to_string(nf) + " and max_order " + std::to_string(K) +
                           " ask for too much; lower them");
  Selection w(nf, *perc_test, sep_char(*cha_sep), K);
  seed_engine(gb::engine, *seed);

  unsigned long read = 0;
  auto journey = [&](unsigned long j, std::string_view path, unsigned long c, unsigned long n) {
    add_total(w.total_conv, c);
    add_total(w.total_null, n);
    unsigned long both;
    add_total(both = w.total_conv, w.total_null);  // the curve adds the two
    choose_order_line_cpp(w, path, c, n);
    read = j + 1;
    if (progress && j > 0 && j % 1000000 == 0)
      printA("Transition matrices, number of paths elaborated: " + thousandSeparator(j));
  };
  if (from_file) {
    JourneyReader reader(*file, sep_char(*row_sep));
    const std::vector<std::size_t> pos = reader.columns({{*var_path}, {*var_conv}, {*var_null}});
    while (reader.next()) {
      const std::string_view path = reader.field(pos[0]);
      const unsigned long c = parse_count(reader.field(pos[1]));
      const unsigned long n = parse_count(reader.field(pos[2]));
      journey(reader.journey(), path, c, n);
    }
  } else {
    for (std::size_t j = 0; j < vy->size(); ++j) journey(j, (*vy)[j], (*vc)[j], (*vn)[j]);
  }
  // A file is not checked for conversions before the call, as a table is.
  if (from_file) require_converting_journey(*file, static_cast<double>(w.total_conv));
  if (progress) {
    printA("Transition matrices, number of paths elaborated: " + thousandSeparator(read));
    const double c = static_cast<double>(w.total_conv), n = static_cast<double>(w.total_null);
    printA("Conversion rate: " + f_print_perc(c / (c + n)) + "%");
  }

  // Areas of the distinct orders; the orders above them repeat the last one.
  const unsigned long A = w.active;
  std::vector<std::vector<double>> fold_auc(A, std::vector<double>(nf, 0.0));
  Curve cv(*roc_npt, *curve);
  for (unsigned long f = 0; f < nf; ++f)
    for (unsigned long k = 0; k < A; ++k) {
      check_interrupt();
      fold_auc[k][f] = cv.area(*w.orders[k], f, nf, w.ftc[f], w.ftn[f]);
    }

  std::vector<double> med(A);
  for (unsigned long k = 0; k < A; ++k) med[k] = median(fold_auc[k]);
  orders->resize(K);
  medians->resize(K);
  for (unsigned long k = 0; k < K; ++k) {
    (*orders)[k] = static_cast<double>(k + 1);
    (*medians)[k] = med[std::min(k, A - 1)];
  }
  double best = -static_cast<double>(K);
  for (unsigned long k = 0; k + 1 < K; ++k) {
    if ((*medians)[k] * (1 + *perc_tol) > (*medians)[k + 1]) {
      best = static_cast<double>(k + 1);
      break;
    }
  }
  suggested->assign(1, best);
}

std::list<std::vector<double>> choose_order_py(
    int flg_file, std::string file, std::string var_path, std::string var_conv,
    std::string var_null, std::string row_sep, std::vector<std::string>& vy,
    std::vector<unsigned long>& vc, std::vector<unsigned long>& vn, unsigned long max_order,
    std::string cha_sep, unsigned long roc_npt, unsigned long nfold, double perc_test,
    unsigned long seed, double perc_tol, std::string type, int verbose) {
  use_c_numeric_locale();
  const EngineLock engine_lock("choose_order");
  int curve;
  if (type == "auc-roc")
    curve = 0;
  else if (type == "auc-prerec")
    curve = 1;
  else
    throw std::invalid_argument("type must be auc-roc or auc-prerec, not '" + type + "'");
  std::vector<double> orders, medians, suggested;
  choose_order_cpp(&flg_file, &file, &var_path, &var_conv, &var_null, &row_sep, &vy, &vc, &vn,
                   &max_order, &cha_sep, &roc_npt, &nfold, &perc_test, &seed, &perc_tol, &curve,
                   &verbose, &orders, &medians, &suggested);
  std::list<std::vector<double>> res;
  res.push_back(std::move(orders));
  res.push_back(std::move(medians));
  res.push_back(std::move(suggested));
  return res;
}
