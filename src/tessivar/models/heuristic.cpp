// First-, last- and linear-touch attribution of every journey.
#include "heuristic.h"

#include <algorithm>
#include <memory>
#include <numeric>

#include "../functions.h"

namespace {

// Buffers of the per-journey step, reused from journey to journey so that the
// loop allocates nothing once they have grown to the longest journey.
struct LineWork {
  // Views into the path text of the current journey. They hold only while that text is alive, so
  // nothing read from them may be kept for the next journey.
  std::vector<std::string_view> pieces;
  CleanedNames clean;
  std::vector<unsigned> order;             // occurrences sorted by name
  std::vector<unsigned long> k;            // occurrences of name j
  InterruptTicker tick;                    // its sort and rows, for millions of touches
};

// Borrowed columns of the caller, filled in step: one entry per touch, so the same index describes
// the same touch in all of them. `paths` grows only with write_paths and the three value columns
// only with a value; otherwise they stay as they came.
struct Outputs {
  std::vector<double>* path_ids;
  std::vector<std::string>* paths;
  std::vector<std::string>* channels;
  std::vector<double>* positions;
  std::vector<double>* first_conv;
  std::vector<double>* first_value;
  std::vector<double>* last_conv;
  std::vector<double>* last_value;
  std::vector<double>* linear_conv;
  std::vector<double>* linear_value;
};

}  // namespace

// Cleans the pieces of one journey and counts, for every occurrence, how often
// its name occurs in the journey (k); returns the number of distinct names (u).
static unsigned long count_names(LineWork& w) {
  // The caller has already returned for a journey without pieces, so n is at least 1 here.
  const std::size_t n = w.pieces.size();
  w.clean.fill(w.pieces);
  const std::vector<std::string_view>& names = w.clean.names;
  w.k.assign(n, 1);
  // A single touch is its own only name: k = 1 and u = 1 without a sort.
  if (n == 1) return 1;
  // Sorting keeps long journeys at n log n where pairwise comparison would be
  // quadratic.
  w.order.resize(n);
  // Positions are sorted, not the names themselves, so names[j] and k[j] still belong to touch j
  // afterwards.
  std::iota(w.order.begin(), w.order.end(), 0u);
  const auto by_name = [&names](unsigned a, unsigned b) { return names[a] < names[b]; };
  std::sort(w.order.begin(), w.order.end(), TickingLess(w.tick, by_name));
  unsigned long u = 0;
  // After the sort equal names are neighbours, and each run i..e-1 is one distinct name. For A B A
  // the order is 0, 2, 1 or 2, 0, 1: the run of two sets k[0] = k[2] = 2, the next sets k[1] = 1,
  // and u ends at 2.
  for (std::size_t i = 0; i < n;) {
    std::size_t e = i + 1;
    while (e < n && names[w.order[e]] == names[w.order[i]]) ++e;
    for (std::size_t t = i; t < e; ++t) w.k[w.order[t]] = e - i;
    ++u;
    i = e;
  }
  return u;
}

// Emits one row per touch, to the file or to the columns. First touch credits the whole conversion
// to position 0, last touch to position n - 1, and linear touch gives each distinct name conv / u,
// shared evenly by its k occurrences. For A B A with 3 conversions the rows get 0.75, 1.5 and
// 0.75, which sum to 3 again.
static void heuristic_models_line_cpp(unsigned long path_id, std::string_view path,
                                      unsigned long conv, double value, char cha_sep,
                                      bool with_values, bool write_nulls, bool write_paths,
                                      Outputs& out, OutFile* file, bool has_sep, char sep,
                                      LineWork& w) {
  split_view(path, cha_sep, w.pieces);
  const std::size_t n = w.pieces.size();
  // A journey without channels yields no row, but its number stays used, so path ids follow the
  // input and may have gaps.
  if (n == 0) return;
  // Dropped before the names are cleaned and sorted, as null journeys would otherwise cost as much
  // as converting ones.
  if (conv == 0 && !write_nulls) return;
  const unsigned long u = count_names(w);
  const std::vector<std::string_view>& names = w.clean.names;

  // The file replaces the columns: this branch returns at its end, so with a file no row reaches
  // `out`.
  if (file) {
    OutFile& f = *file;
    for (std::size_t j = 0; j < n; ++j) {
      w.tick(64);
      f.write_uint(path_id);
      if (has_sep) f.put(sep);
      if (write_paths) {
        // The path goes out as it was read, while the channel field holds the cleaned name.
        f.write(path);
        if (has_sep) f.put(sep);
      }
      f.write(names[j]);
      if (has_sep) f.put(sep);
      f.write_uint(j);
      // A null journey has zero in every credit field and its value is ignored. Three models with
      // one field each make 3, with a value 6; the count must match the header.
      if (conv == 0) {
        const int fields = with_values ? 6 : 3;
        for (int t = 0; t < fields; ++t) {
          if (has_sep) f.put(sep);
          f.put('0');
        }
        f.put('\n');
        continue;
      }
      const double dk = static_cast<double>(w.k[j]);
      if (has_sep) f.put(sep);
      // The count is written as an integer, the zeros of the other positions in the fixed format.
      if (j == 0) f.write_uint(conv); else f.write_fixed6(0.0);
      if (with_values) {
        if (has_sep) f.put(sep);
        f.write_fixed6(j == 0 ? value : 0.0);
      }
      if (has_sep) f.put(sep);
      // In a journey of one touch j is 0 and n - 1 at once, so the same row gets the full
      // first-touch and last-touch credit.
      if (j == n - 1) f.write_uint(conv); else f.write_fixed6(0.0);
      if (with_values) {
        if (has_sep) f.put(sep);
        f.write_fixed6(j == n - 1 ? value : 0.0);
      }
      if (has_sep) f.put(sep);
      // Dividing by u and then by k, in this order, matches the in-memory branch, so both compute
      // the same double.
      f.write_fixed6(static_cast<double>(conv) / static_cast<double>(u) / dk);
      if (with_values) {
        if (has_sep) f.put(sep);
        f.write_fixed6(value / static_cast<double>(u) / dk);
      }
      f.put('\n');
    }
    return;
  }

  const double c = static_cast<double>(conv);
  // A value given for a null journey counts as 0, in line with the zeros of the file branch.
  const double v = conv ? value : 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    w.tick(64);
    out.path_ids->push_back(static_cast<double>(path_id));
    if (write_paths) out.paths->emplace_back(path);
    out.channels->emplace_back(names[j]);
    out.positions->push_back(static_cast<double>(j));
    const double dk = static_cast<double>(w.k[j]);
    out.first_conv->push_back(j == 0 ? c : 0.0);
    out.last_conv->push_back(j == n - 1 ? c : 0.0);
    out.linear_conv->push_back(conv ? c / static_cast<double>(u) / dk : 0.0);
    if (with_values) {
      out.first_value->push_back(j == 0 ? v : 0.0);
      out.last_value->push_back(j == n - 1 ? v : 0.0);
      out.linear_value->push_back(conv ? v / static_cast<double>(u) / dk : 0.0);
    }
  }
}

// Runs the same per-journey step over a file or over the three vectors, and sends the rows to
// `file_output` or, when that is empty, to the caller's columns. Arguments are checked before the
// output is opened.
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
                          std::vector<double>* linear_value, int flg_value) {
  if (*verbose == 1) printA("**heuristic models estimation**");
  const bool from_file = *flg_file != 0;
  const bool with_values =
      flg_value >= 0 ? flg_value != 0 : (from_file ? !var_value->empty() : !vv->empty());
  const bool write_nulls = *flg_write_nulls == 1;
  const bool write_paths = *flg_write_paths == 1;
  const char csep = sep_char(*cha_sep);
  // An empty row_sep puts nothing between the fields, as in the header.
  const bool has_sep = !row_sep->empty();
  const char sep = sep_char(*row_sep);

  // Longer columns are accepted and their surplus is not read. The value column is checked only
  // when values are wanted, since it may be empty otherwise.
  if (!from_file && (vc->size() < vy->size() || (with_values && vv->size() < vy->size())))
    throw std::invalid_argument("heuristic_models: the conversion and value columns must be as long as the paths");
  if (from_file) refuse_same_file(*file, *file_output);

  std::unique_ptr<JourneyReader> reader;
  std::vector<std::size_t> cols;
  if (from_file) {
    reader = std::make_unique<JourneyReader>(*file, sep);
    // The order of the request fixes the places in `cols`: path, conversions, value. cols[2] is
    // used only with a value.
    cols = reader->columns({{*var_path}, {*var_conv}, {*var_value, with_values}});
  }

  std::unique_ptr<OutFile> out_file;
  if (!file_output->empty()) {
    // Opened after the reader has looked up its columns, so an exception there comes before the
    // output file is opened.
    out_file = std::make_unique<OutFile>(*file_output);
    OutFile& f = *out_file;
    const std::string_view rs = *row_sep;
    // These names must keep the order in which heuristic_models_line_cpp writes its fields.
    // write_paths and with_values add their columns in both places or in neither.
    f.write("path_id");
    if (write_paths) { f.write(rs); f.write("path_name"); }
    f.write(rs); f.write("channel");
    f.write(rs); f.write("channel_position");
    f.write(rs); f.write("first_touch_conversions");
    if (with_values) { f.write(rs); f.write("first_touch_value"); }
    f.write(rs); f.write("last_touch_conversions");
    if (with_values) { f.write(rs); f.write("last_touch_value"); }
    f.write(rs); f.write("linear_touch_conversions");
    if (with_values) { f.write(rs); f.write("linear_touch_value"); }
    f.put('\n');
  }

  // Filled by position: the pointers must stand in the order of the members of Outputs, as most
  // share one type and a swap would compile.
  Outputs out{path_ids, paths, channels, positions, first_conv,
              first_value, last_conv, last_value, linear_conv, linear_value};
  LineWork w;
  const bool progress = *verbose == 1;
  unsigned long n_read = 0;
  auto report = [&](unsigned long i) {
    if (progress && i != 0 && i % 1000000 == 0)
      printA("Attribution, number of paths elaborated: " + thousandSeparator(i));
  };

  if (from_file) {
    // The reader's journey number becomes the path id. n_read is the last number plus one and
    // stays 0 when there is no journey.
    while (reader->next()) {
      const unsigned long i = reader->journey();
      // The path is a view, and the step below is done with it before the next call of next().
      const std::string_view path = reader->field(cols[0]);
      const unsigned long conv = parse_count(reader->field(cols[1]));
      const double value = with_values ? parse_value(reader->field(cols[2])) : 0.0;
      heuristic_models_line_cpp(i, path, conv, value, csep, with_values, write_nulls, write_paths,
                                out, out_file.get(), has_sep, sep, w);
      report(i);
      n_read = i + 1;
    }
  } else {
    const std::size_t n = vy->size();
    if (!out_file) {
      // Only the in-memory result needs room. Reserving an upper bound on the rows once spares the
      // columns repeated regrowth.
      const std::size_t rows = path_rows_bound(*vy, *vc, csep, write_nulls);
      for (std::vector<double>* v : {path_ids, positions, first_conv, last_conv, linear_conv})
        v->reserve(v->size() + rows);
      if (with_values)
        for (std::vector<double>* v : {first_value, last_value, linear_value})
          v->reserve(v->size() + rows);
      channels->reserve(channels->size() + rows);
      if (write_paths) paths->reserve(paths->size() + rows);
    }
    InterruptTicker tick;
    for (std::size_t i = 0; i < n; ++i) {
      // The constant part makes empty journeys count as work too.
      tick((*vy)[i].size() + 16);
      // `vv` may be empty without a value, so it is indexed only when with_values holds.
      heuristic_models_line_cpp(i, (*vy)[i], (*vc)[i], with_values ? (*vv)[i] : 0.0, csep,
                                with_values, write_nulls, write_paths, out, out_file.get(),
                                has_sep, sep, w);
      report(i);
    }
    n_read = n;
  }
  if (progress) printA("Attribution, number of paths elaborated: " + thousandSeparator(n_read));
  if (out_file) out_file->close();
}

// Owns the columns that heuristic_models_cpp fills and moves them into the result: two text
// columns, then eight numeric ones.
result_pair heuristic_models_py(int flg_file, std::string file, std::string var_path,
                                std::string var_conv, std::string var_value, std::string row_sep,
                                std::vector<std::string>& vy, std::vector<unsigned long>& vc,
                                std::vector<double>& vv, std::string cha_sep, int verbose,
                                std::string file_output, int flg_write_nulls,
                                int flg_write_paths, int flg_value) {
  use_c_numeric_locale();
  result_pair res;
  std::vector<std::string> paths, channels;
  std::vector<double> path_ids, positions, first_conv, first_value, last_conv, last_value,
      linear_conv, linear_value;
  heuristic_models_cpp(&flg_file, &file, &var_path, &var_conv, &var_value, &vy, &vc, &vv,
                       &row_sep, &cha_sep, &flg_write_nulls, &flg_write_paths, &file_output,
                       &verbose, &path_ids, &paths, &channels, &positions, &first_conv,
                       &first_value, &last_conv, &last_value, &linear_conv, &linear_value,
                       flg_value);
  res.first.push_back(std::move(paths));
  res.first.push_back(std::move(channels));
  // The order is what the caller relies on. Unfilled columns are handed over empty instead of
  // being left out, so first_conv is at index 2 and linear_conv at 6 with or without a value.
  for (std::vector<double>* v : {&path_ids, &positions, &first_conv, &first_value, &last_conv,
                                 &last_value, &linear_conv, &linear_value})
    res.second.push_back(std::move(*v));
  return res;
}
