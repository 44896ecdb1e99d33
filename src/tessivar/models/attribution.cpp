// Weighted path attribution engine, uidx and new_paths_attribution.
#include "attribution.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "../functions.h"
#include "text_index.h"

namespace {

// Splits each journey's conversions, and its value if there is one, over its channel occurrences
// in proportion to per-channel weights. Journeys come from vectors or from a file; either entry
// first checks that the weights and totals cover the channel map, then builds a hash index, opens
// the result file if one is named and hands the journeys one by one to attribution_line. That step
// works out the credits, adds them to the per-channel totals and passes each row to emit, which
// writes to the file or else to the output vectors. The Python entry builds map and weights from
// one table whose last row is the default weight.
constexpr unsigned long kUnmapped = static_cast<unsigned long>(-1);

// Buffers of the per-journey step, reused so the loop allocates nothing once
// they have grown to the longest journey.
struct AttrWork {
  // Views own no text, so they hold only while the journey text behind them does.
  std::vector<std::string_view> pieces;
  CleanedNames clean;
  // Per position: the channel's index into the weights, or kUnmapped.
  std::vector<unsigned long> idx;
  // Positions sorted by channel index, which brings the occurrences of one channel together.
  std::vector<unsigned> order;
  // Per position: how often that position's channel occurs in the whole journey.
  std::vector<unsigned long> k;
  // The position of the first occurrence of each distinct channel.
  std::vector<unsigned> firsts;
  InterruptTicker tick;  // its sort and rows, for a journey of millions of touches
};

// Where the rows go. All pointers are borrowed; a null file means the row vectors are filled,
// while totals is updated in either case.
struct Sink {
  std::vector<double>* path_ids;
  std::vector<std::string>* paths;
  std::vector<std::string>* channel_names;
  std::vector<double>* positions;
  std::vector<double>* conv_credits;
  std::vector<double>* value_credits;
  std::vector<double>* totals;
  OutFile* file;
  char sep;
};

// Settings that stay the same for all journeys of a call. The pointers refer to objects of the
// entry function or its caller, which must outlive the loop.
struct Setup {
  const TextIndex* channels;  // hash index of the caller's channel map
  // Indexed by channel; it may be longer than the map needs, as when the default weight sits in
  // its last element.
  const std::vector<double>* weights;
  double default_weight;
  char cha_sep;
  bool with_values, write_nulls, write_paths;
};

// Writes one row, to the file or to the vectors but not both. The optional path and value columns
// must follow the same flags and order as the header in open_result.
void emit(const Setup& s, Sink& out, unsigned long path_id, std::string_view path,
          std::string_view name, std::size_t pos, bool converting, double conv_credit,
          double value_credit) {
  if (out.file) {
    OutFile& f = *out.file;
    f.write_uint(path_id);
    f.put(out.sep);
    if (s.write_paths) {
      f.write(path);
      f.put(out.sep);
    }
    f.write(name);
    f.put(out.sep);
    f.write_uint(pos);
    f.put(out.sep);
    // A journey without conversions gets a bare 0 here, not a number with six decimals.
    if (converting) f.write_fixed6(conv_credit); else f.put('0');
    if (s.with_values) {
      f.put(out.sep);
      if (converting) f.write_fixed6(value_credit); else f.put('0');
    }
    f.put('\n');
    return;
  }
  out.path_ids->push_back(static_cast<double>(path_id));
  // Builds a string of its own from the view, since the row outlives the journey text.
  if (s.write_paths) out.paths->emplace_back(path);
  out.channel_names->emplace_back(name);
  out.positions->push_back(static_cast<double>(pos));
  out.conv_credits->push_back(conv_credit);
  // Without values this vector gets no entries, so it is not parallel to the other row vectors
  // then.
  if (s.with_values) out.value_credits->push_back(value_credit);
}

// Credits one journey. Occurrences of mapped channels are grouped by channel
// index; all unmapped occurrences of a journey form one further channel with
// the default weight (the default weight enters the weight sum once and k is
// the number of unmapped occurrences), as for a journey of unmapped channels
// only.
void attribution_line(unsigned long path_id, std::string_view path, unsigned long conv,
                      double value, const Setup& s, Sink& out, AttrWork& w) {
  split_view(path, s.cha_sep, w.pieces);
  const std::size_t n = w.pieces.size();
  if (n == 0) return;
  w.clean.fill(w.pieces);
  const std::vector<std::string_view>& names = w.clean.names;
  // Null journeys leave here, before any weight is looked up, so they never touch the totals.
  // Their rows carry zero credits and appear only when asked for.
  if (conv == 0) {
    if (!s.write_nulls) return;
    for (std::size_t j = 0; j < n; ++j) {
      w.tick(64);
      emit(s, out, path_id, path, names[j], j, false, 0.0, 0.0);
    }
    return;
  }

  w.idx.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    unsigned long id;
    w.idx[j] = s.channels->find(names[j], id) ? id : kUnmapped;
  }
  // Reads the weights without a bounds check and relies on check_map having run. An index that
  // passed that check is below the vector's size, so it cannot equal kUnmapped.
  auto weight = [&s](unsigned long i) {
    return i == kUnmapped ? s.default_weight : (*s.weights)[i];
  };

  // Group occurrences by channel; the weight sum S adds each channel's weight
  // once, in order of first occurrence.
  w.k.resize(n);
  double S = 0.0;
  // Shortcut for a single touch: the same k and S as the grouping below would give, without
  // sorting.
  if (n == 1) {
    w.k[0] = 1;
    S += weight(w.idx[0]);
  } else {
    w.order.resize(n);
    std::iota(w.order.begin(), w.order.end(), 0u);
    // The tie on position matters because std::sort is not stable: it puts the earliest occurrence
    // at the head of each group, where firsts picks it up.
    const auto by_index = [&w](unsigned a, unsigned b) {
      return w.idx[a] < w.idx[b] || (w.idx[a] == w.idx[b] && a < b);
    };
    std::sort(w.order.begin(), w.order.end(), TickingLess(w.tick, by_index));
    w.firsts.clear();
    // Walks the runs of equal index. For A, B, A with indexes 0, 1, 0 the order is 0, 2, 1; the
    // first run has length 2 and the second 1, so k becomes 2, 1, 2 and firsts holds 0 and 1.
    for (std::size_t i = 0; i < n;) {
      std::size_t e = i + 1;
      while (e < n && w.idx[w.order[e]] == w.idx[w.order[i]]) ++e;
      for (std::size_t t = i; t < e; ++t) w.k[w.order[t]] = e - i;
      w.firsts.push_back(w.order[i]);
      i = e;
    }
    // Back to journey order, because the rounding of a floating-point sum depends on the order of
    // its terms.
    std::sort(w.firsts.begin(), w.firsts.end(), TickingLess(w.tick, std::less<>()));
    for (unsigned f : w.firsts) S += weight(w.idx[f]);
  }

  const double c = static_cast<double>(conv);
  for (std::size_t j = 0; j < n; ++j) {
    w.tick(64);
    const double wj = weight(w.idx[j]);
    const double k = static_cast<double>(w.k[j]);
    // The channel's share of the conversions, divided evenly over its k occurrences. With weights
    // 3 for A and 1 for B and 8 conversions, A, B, A gives S = 4 and credits 3, 2, 3, which add up
    // to 8. Regrouping the operations could change the last digits.
    const double conv_credit = ((wj * c) / S) / k;
    const double value_credit = s.with_values ? ((value * wj) / S) / k : 0.0;
    // Unmapped channels have no slot in the totals, so their credit shows up only in the rows and
    // the totals can add up to less than the conversions.
    if (w.idx[j] != kUnmapped) (*out.totals)[w.idx[j]] += conv_credit;
    emit(s, out, path_id, path, names[j], j, true, conv_credit, value_credit);
  }
}

// The weights and totals must cover every index the map hands out; reading
// past them would be undefined, so this is refused up front.
void check_map(const std::map<std::string, unsigned long>& channels,
               const std::vector<double>& weights, const std::vector<double>& totals) {
  // Only the upper end is checked. Gaps in the indexes pass, and so do two names with the same
  // index, which attribution_line then treats as one channel.
  for (const auto& kv : channels)
    if (kv.second >= weights.size() || kv.second >= totals.size())
      throw std::invalid_argument("weighted path attribution: channel '" + kv.first +
                                  "' has index " + std::to_string(kv.second) +
                                  " beyond the weights or credit totals");
}

// One lookup per channel occurrence: through a hash index rather than the
// ordered map itself.
TextIndex index_of(const std::map<std::string, unsigned long>& channels) {
  TextIndex ix;
  for (const auto& kv : channels) ix.insert(kv.first, kv.second);
  return ix;
}

std::unique_ptr<OutFile> open_result(const std::string& file_output, const std::string& row_sep,
                                     bool write_paths, bool with_values) {
  // The null result is what later tells emit to fill the vectors.
  if (file_output.empty()) return nullptr;
  auto f = std::make_unique<OutFile>(file_output);
  f->write("path_id");
  if (write_paths) { f->write(row_sep); f->write("path_name"); }
  f->write(row_sep); f->write("channel");
  f->write(row_sep); f->write("channel_position");
  f->write(row_sep); f->write("total_conversions");
  if (with_values) { f->write(row_sep); f->write("total_conversion_value"); }
  f->put('\n');
  return f;
}

}  // namespace

void attribution_from_vec(std::vector<std::string>* vy, std::vector<unsigned long>* vc,
                          std::vector<double>* vv, std::map<std::string, unsigned long>* channels,
                          std::string* cha_sep, int* flg_write_nulls, int* flg_write_paths,
                          std::string* file_output, std::string* row_sep,
                          std::vector<double>* weights, double* default_weight,
                          std::vector<double>* path_ids, std::vector<std::string>* paths,
                          std::vector<std::string>* channel_names, std::vector<double>* positions,
                          std::vector<double>* conv_credits, std::vector<double>* value_credits,
                          std::vector<double>* totals) {
  check_map(*channels, *weights, *totals);
  // Here a non-empty value vector is what switches the value column on.
  const bool with_values = !vv->empty();
  // Longer columns are accepted; the loop below stops at the number of paths.
  if (vc->size() < vy->size() || (with_values && vv->size() < vy->size()))
    throw std::invalid_argument("weighted path attribution: the conversion and value columns must be as long as the paths");
  const TextIndex index = index_of(*channels);
  Setup s{&index, weights, *default_weight, sep_char(*cha_sep), with_values,
          *flg_write_nulls == 1, *flg_write_paths == 1};
  std::unique_ptr<OutFile> f = open_result(*file_output, *row_sep, s.write_paths, with_values);
  Sink out{path_ids, paths, channel_names, positions, conv_credits, value_credits, totals,
           f.get(), sep_char(*row_sep)};
  AttrWork w;
  InterruptTicker tick;
  const std::size_t n = vy->size();
  if (!f) {
    // An upper bound on the rows, reserved on top of what the vectors already hold, because emit
    // appends. With a result file the row vectors stay unused.
    const std::size_t rows = path_rows_bound(*vy, *vc, s.cha_sep, s.write_nulls);
    for (std::vector<double>* v : {path_ids, positions, conv_credits})
      v->reserve(v->size() + rows);
    if (with_values) value_credits->reserve(value_credits->size() + rows);
    channel_names->reserve(channel_names->size() + rows);
    if (s.write_paths) paths->reserve(paths->size() + rows);
  }
  // The path id is the zero-based position in the input, so skipped null journeys leave gaps in
  // the ids.
  for (std::size_t i = 0; i < n; ++i) {
    tick((*vy)[i].size() + 16);
    attribution_line(i, (*vy)[i], (*vc)[i], with_values ? (*vv)[i] : 0.0, s, out, w);
  }
  if (f) f->close();
}

void attribution_from_file(std::string* file, std::string* var_path, std::string* var_conv,
                           std::string* var_value, std::string* row_sep, std::string* cha_sep,
                           int* flg_write_nulls, int* flg_write_paths, std::string* file_output,
                           std::map<std::string, unsigned long>* channels,
                           std::vector<double>* weights, double* default_weight,
                           std::vector<double>* path_ids, std::vector<std::string>* paths,
                           std::vector<std::string>* channel_names, std::vector<double>* positions,
                           std::vector<double>* conv_credits, std::vector<double>* value_credits,
                           std::vector<double>* totals, int flg_value) {
  check_map(*channels, *weights, *totals);
  // Has to come before open_result, which would otherwise open for writing the file that is about
  // to be read.
  refuse_same_file(*file, *file_output);
  const bool with_values = optional_column(*var_value, flg_value).used;
  const TextIndex index = index_of(*channels);
  Setup s{&index, weights, *default_weight, sep_char(*cha_sep), with_values,
          *flg_write_nulls == 1, *flg_write_paths == 1};
  JourneyReader reader(*file, sep_char(*row_sep));
  // The columns are found before the result file is opened, so a call that
  // names a missing column leaves an existing result file as it was.
  const std::vector<std::size_t> cols = reader.columns({{*var_path}, {*var_conv}, {*var_value, with_values}});
  std::unique_ptr<OutFile> f = open_result(*file_output, *row_sep, s.write_paths, with_values);
  Sink out{path_ids, paths, channel_names, positions, conv_credits, value_credits, totals,
           f.get(), sep_char(*row_sep)};
  AttrWork w;
  // The number of rows is not known ahead, so nothing is reserved here. Each journey is fully
  // credited before the reader moves on.
  while (reader.next()) {
    const std::string_view path = reader.field(cols[0]);
    const unsigned long conv = parse_count(reader.field(cols[1]));
    // cols follows the order of the request above; the third entry is read only when values are in
    // use.
    const double value = with_values ? parse_value(reader.field(cols[2])) : 0.0;
    attribution_line(reader.journey(), path, conv, value, s, out, w);
  }
  if (f) f->close();
}

std::map<std::string, unsigned long> engine_channel_map(const std::map<std::string, unsigned long>& m) {
  std::map<std::string, unsigned long> out;
  for (const auto& kv : m) {
    // The map is walked in key order, not row order, so the larger index decides which channel is
    // later. If " a" has 5 and "a" has 2, " a" comes first and its 5 stays.
    auto r = out.emplace(clean_channel_name(kv.first), kv.second);
    // Two names that clean alike: the later channel wins, as a later row of a
    // parameters table does when the table is read back.
    if (!r.second && kv.second > r.first->second) r.first->second = kv.second;
  }
  return out;
}

std::vector<double> uidx_py(std::vector<double>& vindex) {
  use_c_numeric_locale();
  // Works in place, so the caller's vector changes too; the return value is a copy of it.
  unhide_index(&vindex);
  return vindex;
}

result_pair new_paths_attribution_py(int flg_file, std::string file, std::string var_path,
                                     std::string var_conv, std::string var_value,
                                     std::vector<std::string>& vy, std::vector<unsigned long>& vc,
                                     std::vector<double>& vv, std::vector<std::string>& vchannels,
                                     std::vector<double>& vindex, std::string row_sep,
                                     std::string cha_sep, int flg_write_nulls, int flg_write_paths,
                                     std::string file_output, int /*verbose*/, int flg_value) {
  use_c_numeric_locale();
  if (vindex.empty())
    throw std::invalid_argument("Dparams has no rows: its last row must hold the default weight");
  if (vchannels.size() != vindex.size())
    throw std::invalid_argument("Dparams: the channel and parameter columns differ in length");
  // Must run before the default weight is read from the last element.
  unhide_index(&vindex);
  // The empty check above keeps this unsigned subtraction from wrapping around.
  const std::size_t n = vindex.size() - 1;
  double default_weight = vindex[n];
  // Keys in the engine's cleaned form, so a channel written with extra blanks
  // in the table still matches the journeys; a later row overwrites.
  std::map<std::string, unsigned long> channels;
  // The row number is the channel index, so vindex serves directly as the weights. With rows A, B
  // and the default row, n is 2 and A and B get 0 and 1; the name in the last row is never mapped.
  // A repeated name keeps its last row, and the total of the earlier row stays 0.
  for (std::size_t i = 0; i < n; ++i) channels[clean_channel_name(vchannels[i])] = i;
  std::vector<double> totals(n, 0.0);
  std::vector<double> path_ids, positions, conv_credits, value_credits;
  std::vector<std::string> paths, names;
  if (flg_file != 0)
    attribution_from_file(&file, &var_path, &var_conv, &var_value, &row_sep, &cha_sep,
                          &flg_write_nulls, &flg_write_paths, &file_output, &channels, &vindex,
                          &default_weight, &path_ids, &paths, &names, &positions, &conv_credits,
                          &value_credits, &totals, flg_value);
  else
    attribution_from_vec(&vy, &vc, &vv, &channels, &cha_sep, &flg_write_nulls, &flg_write_paths,
                         &file_output, &row_sep, &vindex, &default_weight, &path_ids, &paths,
                         &names, &positions, &conv_credits, &value_credits, &totals);
  result_pair res;
  res.first.push_back(std::move(vchannels));
  res.first.push_back(std::move(paths));
  res.first.push_back(std::move(names));
  // Results are told apart by position alone, so outputs that were not filled are still returned,
  // as empty vectors. vindex, like vchannels, is a reference, so the move empties the caller's
  // vector.
  for (std::vector<double>* v : {&vindex, &path_ids, &positions, &conv_credits, &value_credits, &totals})
    res.second.push_back(std::move(*v));
  return res;
}
