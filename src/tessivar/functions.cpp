#include <Python.h>

#include "functions.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ios>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <date/date.h>

namespace gb {
std::mt19937 engine;
std::uniform_real_distribution<double> uniform(0.0, 1.0);
// Never destroyed: a daemon thread may still draw a seed while the process
// runs its exit-time destructors.
std::random_device& device = *new std::random_device("/dev/urandom");
const unsigned long limsup = static_cast<unsigned long>(-1);

namespace {
std::mutex device_mutex;
}  // namespace

unsigned int device_draw() {
  std::lock_guard<std::mutex> lock(device_mutex);
  return device();
}
}  // namespace gb

// ---- text utilities -------------------------------------------------------

void split_view(std::string_view s, char sep, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t start = 0;
  const std::size_t n = s.size();
  while (start < n) {
    const void* hit = std::memchr(s.data() + start, sep, n - start);
    if (!hit) {
      out.push_back(s.substr(start));
      return;
    }
    const std::size_t pos = static_cast<const char*>(hit) - s.data();
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::size_t path_rows_bound(const std::vector<std::string>& vy,
                            const std::vector<unsigned long>& vc, char sep, bool write_nulls) {
  std::size_t rows = 0;
  const std::size_t n = std::min(vy.size(), vc.size());
  InterruptTicker tick;
  for (std::size_t i = 0; i < n; ++i) {
    tick(vy[i].size() + 16);
    if (!write_nulls && vc[i] == 0) continue;
    const std::string& p = vy[i];
    if (p.empty()) continue;
    rows += 1 + static_cast<std::size_t>(std::count(p.begin(), p.end(), sep));
  }
  return rows;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string_view> views;
  split_view(s, sep, views);
  return std::vector<std::string>(views.begin(), views.end());
}

std::vector<unsigned long> split2(const std::string& s, char sep) {
  std::vector<std::string> pieces = split(s, sep);
  std::vector<unsigned long> out;
  out.reserve(pieces.size());
  for (const std::string& p : pieces) out.push_back(std::stoul(p, nullptr, 10));
  return out;
}

std::vector<long> split_string(const std::string& s, unsigned long n) {
  std::vector<long> out(n, -1);
  std::vector<std::string_view> pieces;
  split_view(s, ' ', pieces);
  // Pieces beyond n places are ignored; nothing is written outside the vector.
  const std::size_t m = pieces.size() < n ? pieces.size() : n;
  for (std::size_t i = 0; i < m; ++i) out[i] = std::stoi(std::string(pieces[i]));
  return out;
}

std::string collapse_vec_to_str(std::vector<long> v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(' ');
    out += std::to_string(v[i]);
  }
  return out;
}

namespace {
// An error that printA left pending on this thread for its caller.
thread_local bool printer_error_kept = false;

// Whether the failed write's error (fetched) is only the stream being closed:
// the line is lost, the call goes on. Anything else (a handler's exception
// above all) is the caller's to see. Looking at `closed` may run Python code:
// an exception that is no Exception (KeyboardInterrupt from a handler that
// ran there) is left pending for the caller; any other (no such attribute)
// means the stream is open.
bool closed_stream_error(PyObject* out, PyObject* type) {
  if (!PyErr_GivenExceptionMatches(type, PyExc_Exception)) return false;
  PyObject* closed = PyObject_GetAttrString(out, "closed");
  const int yes = closed ? PyObject_IsTrue(closed) : 0;
  Py_XDECREF(closed);
  if (PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
  }
  return yes == 1;
}

// Threads and the end of the interpreter. Once finalization has begun, the
// interpreter ends a thread other than its own (pthread_exit) where it takes
// the interpreter's lock: in printA's PyGILState_Ensure, or inside a write
// that let the lock go for its I/O. That forced unwinding must not go on:
// above printA it would meet the catch (...) of the native call's error
// handler, which takes the lock once more, and the process aborts. So printA
// stops such a thread for good where it is, as later interpreters do. Threads
// that come to printA after the teardown hook (interpreter_ending) have
// nothing left to write to: their lines are dropped. Finalization later
// destroys the state that PyGILState_Ensure reads, so the hook waits for the
// threads already on their way to the lock, counted in `taking_lock`.
std::atomic<bool> in_interpreter{false};  // the module was loaded by an interpreter
std::atomic<bool> interpreter_gone{false};
std::atomic<int> taking_lock{0};
std::atomic<unsigned long> main_thread_ident{0};

[[noreturn]] void stop_thread_for_good() {
  for (;;) ::pause();
}

// The line, with the lock held, in one write. Python code must not run with
// an error set, so one pending from before (an earlier line's) is set aside
// for the write and put back after it.
void write_line(const std::string& s) {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  // Held for the whole write: the write may rebind sys.stdout, which would
  // free the stream under a borrowed reference.
  PyObject* out = PySys_GetObject("stdout");
  Py_XINCREF(out);
  if (out && out != Py_None) {
    PyObject* text =
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    PyObject* r = text ? PyObject_CallMethod(out, "write", "O", text) : nullptr;
    Py_XDECREF(text);
    Py_XDECREF(r);
    if (!r) {
      PyObject *wtype, *wvalue, *wtrace;
      PyErr_Fetch(&wtype, &wvalue, &wtrace);
      const bool closed = closed_stream_error(out, wtype);
      if (PyErr_Occurred()) {  // raised while `closed` was looked at: it comes first
        Py_XDECREF(wtype);
        Py_XDECREF(wvalue);
        Py_XDECREF(wtrace);
        PyErr_Fetch(&wtype, &wvalue, &wtrace);
      }
      if (type == nullptr && !closed) {
        type = wtype;
        value = wvalue;
        trace = wtrace;
      } else {  // the earlier error comes first; a closed stream loses the line
        Py_XDECREF(wtype);
        Py_XDECREF(wvalue);
        Py_XDECREF(wtrace);
      }
    }
  }
  Py_XDECREF(out);
  if (type != nullptr) printer_error_kept = true;
  PyErr_Restore(type, value, trace);
}
}  // namespace

void attach_interpreter(unsigned long main_ident) {
  main_thread_ident.store(main_ident);
  in_interpreter.store(true);
}

bool on_main_thread() { return PyThread_get_thread_ident() == main_thread_ident.load(); }

void interpreter_ending() {
#if PY_VERSION_HEX >= 0x030D0000
  if (!Py_IsFinalizing()) return;
#else
  if (!_Py_IsFinalizing()) return;  // the hook was dropped early: the end comes later
#endif
  interpreter_gone.store(true);
#if PY_VERSION_HEX < 0x030E0000
  // A counted thread is stopped at the lock (take_gil ends it at once, or
  // within its wait interval while this thread holds the lock) and leaves
  // the count. Later interpreters park such a thread inside the lock for
  // good: it never leaves the count, and never reads the lock's state again.
  while (taking_lock.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
#endif
}

// The forced unwinding of an ending thread carries no C++ object: the
// handler's reference to it is null by design, which the undefined-behaviour
// sanitizer's null check would report.
__attribute__((no_sanitize("null"))) void printA(std::string s) {
  s.push_back('\n');
  if (!in_interpreter.load() && !Py_IsInitialized()) {  // a native program, no interpreter
    std::fwrite(s.data(), 1, s.size(), stdout);
    return;
  }
  bool counted = false;
  if (!on_main_thread()) {
    taking_lock.fetch_add(1);
    counted = true;
    if (interpreter_gone.load() || !Py_IsInitialized()) {  // nothing left to write to
      taking_lock.fetch_sub(1);
      return;
    }
  }
  try {
    const PyGILState_STATE gil = PyGILState_Ensure();
    if (counted) {
      counted = false;
      taking_lock.fetch_sub(1);
    }
    write_line(s);
    PyGILState_Release(gil);
  } catch (abi::__forced_unwind&) {
    // The ending interpreter ends this thread (see above): it stops here.
    if (counted) taking_lock.fetch_sub(1);
    stop_thread_for_good();
  }
}

void use_c_numeric_locale() {
  const char* now = std::setlocale(LC_NUMERIC, nullptr);
  if (now == nullptr || std::strcmp(now, "C") != 0) std::setlocale(LC_NUMERIC, "C");
}

std::string f_print_perc(double x) {
  const double p = std::floor(x * 10000.0) / 100.0;
  std::string s = std::to_string(p);
  std::size_t keep = 4;
  if (x >= 1)
    keep = 6;
  else if (x >= 0.1)
    keep = 5;
  return s.substr(0, keep);
}

std::string thousandSeparator(unsigned long n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

unsigned long date_conv_time_int(std::string date, std::string format) {
  std::istringstream in(date);
  date::sys_seconds tp;
  in >> date::parse(format, tp);
  if (in.fail()) return 0;
  return static_cast<unsigned long>(tp.time_since_epoch().count());
}

arma::mat std_vec2_to_arma_mat(std::vector<std::vector<double>>* v) {
  if (v->empty()) throw std::invalid_argument("std_vec2_to_arma_mat: empty matrix");
  const std::size_t nr = v->size(), nc = (*v)[0].size();
  arma::mat m(nr, nc);
  for (std::size_t i = 0; i < nr; ++i) {
    if ((*v)[i].size() != nc) throw std::invalid_argument("std_vec2_to_arma_mat: ragged rows");
    for (std::size_t j = 0; j < nc; ++j) m(i, j) = (*v)[i][j];
  }
  return m;
}

void pr_msg(std::string s) {
  std::fputs(s.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string date_conv_int_time(unsigned long t) {
  date::sys_seconds tp{std::chrono::seconds(static_cast<long long>(t))};
  return date::format("%Y-%m-%d-%H-%M-%S", tp);
}

unsigned long get_weekday(unsigned long t) {
  // 1970-01-01 was a Thursday (4).
  return static_cast<unsigned long>((t / 86400 + 4) % 7);
}

bool is_leap_year(unsigned long year) {
  return (year % 400 == 0) || (year % 4 == 0 && year % 100 != 0);
}

void clean_channel_name(std::string_view piece, std::string& out) {
  out.clear();
  append_clean_channel_name(piece, out);
}

void append_clean_channel_name(std::string_view piece, std::string& out) {
  std::size_t b = 0, e = piece.size();
  while (b < e && piece[b] == ' ') ++b;
  while (e > b && piece[e - 1] == ' ') --e;
  bool blank = false;
  for (std::size_t i = b; i < e; ++i) {
    const char c = piece[i];
    if (c == ' ') {
      if (!blank) out.push_back(' ');
      blank = true;
    } else {
      out.push_back(c);
      blank = false;
    }
  }
}

std::string clean_channel_name(std::string_view piece) {
  std::string out;
  clean_channel_name(piece, out);
  return out;
}

void CleanedNames::fill(const std::vector<std::string_view>& pieces) {
  const std::size_t n = pieces.size();
  arena.clear();
  ends.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    append_clean_channel_name(pieces[j], arena);
    ends[j] = arena.size();
  }
  // Views are taken only now: appending may have moved the arena.
  names.resize(n);
  std::size_t start = 0;
  for (std::size_t j = 0; j < n; ++j) {
    names[j] = std::string_view(arena.data() + start, ends[j] - start);
    start = ends[j];
  }
}

// ---- numbers --------------------------------------------------------------

static inline bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static std::string quoted(std::string_view s) {
  std::string q = "'";
  q.append(s.substr(0, 60));
  if (s.size() > 60) q += "...";
  q += "'";
  return q;
}

unsigned long parse_count(std::string_view f) {
  std::size_t i = 0;
  while (i < f.size() && is_c_space(f[i])) ++i;
  if (i < f.size() && f[i] == '+') {
    ++i;
  } else if (i < f.size() && f[i] == '-') {
    throw std::invalid_argument("count " + quoted(f) + " is negative");
  }
  if (i >= f.size() || f[i] < '0' || f[i] > '9')
    throw std::invalid_argument("count " + quoted(f) + " is not a number");
  unsigned long v = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) {
    const unsigned long d = static_cast<unsigned long>(f[i] - '0');
    if (v > (gb::limsup - d) / 10) throw std::out_of_range("count " + quoted(f) + " exceeds 64 bits");
    v = v * 10 + d;
  }
  return v;
}

double parse_value(std::string_view f) {
  std::size_t i = 0;
  while (i < f.size() && is_c_space(f[i])) ++i;
  bool neg = false;
  if (i < f.size() && (f[i] == '+' || f[i] == '-')) {
    neg = f[i] == '-';
    ++i;
  }
  // Another sign after the first is not a number (from_chars would take "-").
  if (i < f.size() && (f[i] == '+' || f[i] == '-'))
    throw std::invalid_argument("value " + quoted(f) + " is not a number");
  double v = 0;
  const char* first = f.data() + i;
  const char* last = f.data() + f.size();
  std::from_chars_result r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ec == std::errc::invalid_argument || r.ptr == first)
    throw std::invalid_argument("value " + quoted(f) + " is not a number");
  if (r.ec == std::errc::result_out_of_range)
    throw std::out_of_range("value " + quoted(f) + " is out of the range of a double");
  return neg ? -v : v;
}

char* format_fixed6(double v, char* buf) {
  if (std::isnan(v)) {
    const char* t = std::signbit(v) ? "-nan" : "nan";
    const std::size_t n = std::strlen(t);
    std::memcpy(buf, t, n);
    return buf + n;
  }
  if (std::isinf(v)) {
    const char* t = v < 0 ? "-inf" : "inf";
    const std::size_t n = std::strlen(t);
    std::memcpy(buf, t, n);
    return buf + n;
  }
  if (v == 0.0 && !std::signbit(v)) {
    std::memcpy(buf, "0.000000", 8);
    return buf + 8;
  }
  std::to_chars_result r = std::to_chars(buf, buf + 329, v, std::chars_format::fixed, 6);
  return r.ptr;
}

std::string fixed6(double v) {
  char buf[336];
  char* e = format_fixed6(v, buf);
  return std::string(buf, e);
}

// ---- journey file ---------------------------------------------------------

static std::ios_base::failure io_error(const std::string& msg) {
  return std::ios_base::failure(msg, std::error_code(errno ? errno : EIO, std::generic_category()));
}

JourneyReader::JourneyReader(const std::string& file, char row_sep)
    : f_(std::fopen(file.c_str(), "rb")), name_(file), sep_(row_sep), buf_(1 << 20) {
  if (!f_) throw io_error("cannot open journey file '" + file + "'");
}

JourneyReader::~JourneyReader() {
  if (f_) std::fclose(f_);
}

std::size_t JourneyReader::find_end(std::size_t from) {
  const char* base = buf_.data();
  constexpr std::size_t unknown = static_cast<std::size_t>(-1);
  if (next_lf_ == unknown || next_lf_ < from) {
    const void* hit = std::memchr(base + from, '\n', end_ - from);
    next_lf_ = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - base) : end_;
  }
  if (next_cr_ == unknown || next_cr_ < from) {
    const void* hit = std::memchr(base + from, '\r', end_ - from);
    next_cr_ = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - base) : end_;
  }
  return next_lf_ < next_cr_ ? next_lf_ : next_cr_;
}

bool JourneyReader::read_line(std::string_view& line) {
  carry_.clear();
  bool carried = false;
  for (;;) {
    if (skip_lf_ && beg_ < end_) {
      // The "\n" of a "\r\n" pair, perhaps at the start of a refilled buffer.
      skip_lf_ = false;
      if (buf_[beg_] == '\n') ++beg_;
    }
    if (beg_ < end_) {
      const char* base = buf_.data();
      const std::size_t pos = find_end(beg_);
      if (pos < end_) {
        if (carried) {
          carry_.append(base + beg_, pos - beg_);
          line = carry_;
        } else {
          line = std::string_view(base + beg_, pos - beg_);
        }
        skip_lf_ = base[pos] == '\r';
        beg_ = pos + 1;
        break;
      }
      // The line goes on past the buffer: keep what we have and refill.
      carry_.append(base + beg_, end_ - beg_);
      carried = true;
      beg_ = end_;
    }
    if (eof_) {
      if (!carried) return false;
      line = carry_;  // a last line without a line end
      break;
    }
    end_ = std::fread(buf_.data(), 1, buf_.size(), f_);
    beg_ = 0;
    next_lf_ = next_cr_ = static_cast<std::size_t>(-1);
    if (end_ < buf_.size()) {
      if (std::ferror(f_)) throw io_error("cannot read journey file '" + name_ + "'");
      eof_ = true;
    }
  }
  ++line_no_;
  return true;
}

std::vector<std::size_t> JourneyReader::columns(const std::vector<JourneyColumn>& cols) {
  std::vector<std::size_t> pos(cols.size(), kNoColumn);
  std::string_view line;
  if (!header_read_) {
    header_read_ = true;
    if (read_line(line)) {
      std::vector<std::string_view> h;
      split_view(line, sep_, h);
      header_.assign(h.begin(), h.end());
      // A separator at the end of the header closes an empty field, as in
      // the interpreter's split that checks the column names: a caller may
      // name it.
      if (!line.empty() && line.back() == sep_) header_.emplace_back();
    }
  }
  // Every used column takes the last header field equal to its name; one
  // field can serve several columns (conversions and value from one field).
  for (std::size_t f = 0; f < header_.size(); ++f)
    for (std::size_t k = 0; k < cols.size(); ++k)
      if (cols[k].used && header_[f] == cols[k].name) pos[k] = f;
  for (std::size_t k = 0; k < cols.size(); ++k)
    if (cols[k].used && pos[k] == kNoColumn)
      throw std::invalid_argument("column '" + cols[k].name +
                                  "' is not in the header of journey file '" + name_ + "'");
  return pos;
}

bool JourneyReader::next() {
  if (!header_read_) columns(std::vector<JourneyColumn>());
  std::string_view line;
  do {
    if (!read_line(line)) return false;
    ticker_(line.size() + 1);
  } while (line.empty());
  split_view(line, sep_, fields_);
  ++journey_;
  return true;
}

std::string_view JourneyReader::field(std::size_t pos) const {
  if (pos >= fields_.size())
    throw std::invalid_argument("journey file '" + name_ + "', line " + std::to_string(line_no_) +
                                ": " + std::to_string(fields_.size()) + " field(s), field " +
                                std::to_string(pos + 1) + " is needed");
  return fields_[pos];
}

void read_journey_file(const std::string& file, const std::string& row_sep,
                       const std::string& var_path, const std::string& var_conv,
                       const JourneyColumn& value_col, const JourneyColumn& null_col,
                       std::vector<std::string>& vy, std::vector<unsigned long>& vc,
                       std::vector<double>& vv, std::vector<unsigned long>& vn) {
  JourneyReader reader(file, sep_char(row_sep));
  const std::vector<std::size_t> cols =
      reader.columns({{var_path}, {var_conv}, value_col, null_col});
  vy.clear();
  vc.clear();
  vv.clear();
  vn.clear();
  bool converts = false;
  while (reader.next()) {
    vy.emplace_back(reader.field(cols[0]));
    const unsigned long c = parse_count(reader.field(cols[1]));
    converts = converts || c > 0;
    vc.push_back(c);
    if (value_col.used) vv.push_back(parse_value(reader.field(cols[2])));
    if (null_col.used) vn.push_back(parse_count(reader.field(cols[3])));
  }
  if (vy.empty())
    throw std::invalid_argument("journey file '" + file + "' holds no journey");
  require_converting_journey(file, converts ? 1.0 : 0.0);
}

void refuse_same_file(const std::string& journeys, const std::string& result) {
  if (result.empty()) return;
  struct stat a, b;
  if (::stat(journeys.c_str(), &a) != 0 || ::stat(result.c_str(), &b) != 0) return;
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    throw std::invalid_argument("result file '" + result + "' is the journey file '" + journeys +
                                "'; writing it would destroy the journeys");
}

void require_converting_journey(const std::string& file, double conversions) {
  if (!(conversions > 0))
    throw std::invalid_argument("journey file '" + file +
                                "' has no converting journey (no journey with conversions "
                                "above 0): there is nothing to learn from");
}

// ---- result file ----------------------------------------------------------

OutFile::OutFile(const std::string& name) : f_(std::fopen(name.c_str(), "wb")), name_(name) {
  if (!f_) throw io_error("cannot open result file '" + name + "' for writing");
}

OutFile::~OutFile() {
  // Reached without close() only when the call failed: keep the rows written
  // so far, as a stream would.
  if (f_) {
    if (len_) std::fwrite(buf_, 1, len_, f_);
    std::fclose(f_);
  }
}

void OutFile::fail(const char* what) {
  const int err = errno;
  std::fclose(f_);
  f_ = nullptr;
  errno = err;
  throw io_error(std::string("cannot ") + what + " result file '" + name_ + "'");
}

void OutFile::flush() {
  if (len_ && std::fwrite(buf_, 1, len_, f_) != len_) fail("write");
  len_ = 0;
}

void OutFile::write(std::string_view s) {
  if (s.size() > sizeof(buf_) - len_) {
    flush();
    if (s.size() > sizeof(buf_)) {
      if (std::fwrite(s.data(), 1, s.size(), f_) != s.size()) fail("write");
      return;
    }
  }
  std::memcpy(buf_ + len_, s.data(), s.size());
  len_ += s.size();
}

void OutFile::write_uint(unsigned long v) {
  if (sizeof(buf_) - len_ < 24) flush();
  std::to_chars_result r = std::to_chars(buf_ + len_, buf_ + sizeof(buf_), v);
  len_ = static_cast<std::size_t>(r.ptr - buf_);
}

void OutFile::write_fixed6(double v) {
  if (sizeof(buf_) - len_ < 336) flush();
  char* e = format_fixed6(v, buf_ + len_);
  len_ = static_cast<std::size_t>(e - buf_);
}

void OutFile::close() {
  if (!f_) return;
  flush();
  if (std::fflush(f_) != 0) fail("write");
  std::FILE* f = f_;
  f_ = nullptr;
  if (std::fclose(f) != 0) throw io_error("cannot close result file '" + name_ + "'");
}

// ---- interruption and worker threads -------------------------------------

namespace {
std::atomic<interrupt_check_fn> interrupt_check{nullptr};
// How long the caller waits for the workers between two signal checks.
constexpr std::chrono::milliseconds kWaitSlice(20);
}  // namespace

interrupt_check_fn set_interrupt_check(interrupt_check_fn check) {
  return interrupt_check.exchange(check);
}

bool take_kept_error() {
  const bool kept = printer_error_kept;
  printer_error_kept = false;
  return kept;
}

bool interrupt_requested() {
  // The check must not run the signal handlers (Python code) with a kept
  // error set, and that error is the caller's answer anyway.
  if (take_kept_error()) return true;
  const interrupt_check_fn check = interrupt_check.load();
  return check != nullptr && check() != 0;
}

void raise_kept_error() {
  if (take_kept_error()) throw Interrupted();
}

namespace {
// A flag under a plain mutex, not a timed mutex: the waits are condition
// waits in slices, like those of run_workers.
std::mutex engine_mutex;
// Never destroyed: daemon threads may wait on it while the process runs its
// exit-time destructors (destroying a condition with waiters is undefined).
std::condition_variable* const engine_free = new std::condition_variable;
bool engine_busy = false;
std::thread::id engine_owner;
const char* engine_holder = "";
}  // namespace

EngineLock::EngineLock(const char* call) {
  std::unique_lock<std::mutex> lock(engine_mutex);
  while (engine_busy) {
    if (engine_owner == std::this_thread::get_id())
      throw std::runtime_error(std::string(call) + " cannot run while " + engine_holder +
                               " holds the random engine on this thread (a call from a "
                               "signal handler?); call it after " + engine_holder + " returns");
    if (engine_free->wait_for(lock, kWaitSlice, [] { return !engine_busy; })) break;
    lock.unlock();
    check_interrupt();
    lock.lock();
  }
  engine_busy = true;
  engine_owner = std::this_thread::get_id();
  engine_holder = call;
}

EngineLock::~EngineLock() {
  {
    std::lock_guard<std::mutex> lock(engine_mutex);
    engine_busy = false;
    engine_owner = std::thread::id();
  }
  engine_free->notify_one();
}

namespace {
std::mutex hide_mutex;
}  // namespace

void hide_step(std::vector<double>& v, double sign) {
  std::lock_guard<std::mutex> lock(hide_mutex);
  std::srand(kHideSeed);
  for (double& x : v) x += sign * static_cast<double>(std::rand() % kHideBound);
}

void run_workers(unsigned long n,
                 const std::function<void(unsigned long, const std::atomic<bool>&)>& work,
                 const std::function<void(unsigned long)>& prepare) {
  check_interrupt();
  std::atomic<bool> stop{false};
  std::mutex m;
  std::condition_variable done_cv;
  unsigned long done = 0;
  std::vector<std::exception_ptr> failures(n);
  std::exception_ptr start_failure;
  std::vector<std::thread> threads;
  try {
    threads.reserve(n);
    for (unsigned long k = 0; k < n; ++k) {
      if (prepare) prepare(k);
      threads.emplace_back([&, k] {
        try {
          work(k, stop);
        } catch (...) {
          failures[k] = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(m);
        ++done;
        done_cv.notify_one();
      });
    }
  } catch (...) {
    start_failure = std::current_exception();
    stop.store(true);
  }
  const unsigned long started = threads.size();
  bool interrupted = false;
  std::exception_ptr check_failure;
  {
    std::unique_lock<std::mutex> lock(m);
    while (!done_cv.wait_for(lock, kWaitSlice, [&] { return done == started; })) {
      if (interrupted || check_failure) continue;  // stopping: wait for the rest
      lock.unlock();
      try {
        interrupted = interrupt_requested();
      } catch (...) {
        check_failure = std::current_exception();
      }
      if (interrupted || check_failure) stop.store(true);
      lock.lock();
    }
  }
  for (std::thread& t : threads) t.join();
  if (start_failure) std::rethrow_exception(start_failure);
  if (check_failure) std::rethrow_exception(check_failure);
  if (interrupted) throw Interrupted();
  for (const std::exception_ptr& e : failures)
    if (e) std::rethrow_exception(e);
}

// ---- memory a request asks for ---------------------------------------------

void refuse_beyond_memory(unsigned long bytes, const std::string& what) {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return;
  const unsigned long phys =
      mul_saturated(static_cast<unsigned long>(pages), static_cast<unsigned long>(page));
  if (bytes > phys)
    throw RequestTooLarge("the request needs about " + std::to_string(bytes >> 20) +
                          " MiB, more than the memory of this machine: " + what);
}

// ---- forked children --------------------------------------------------------
// A child of fork() has only the thread that forked. The module's
// process-wide state must describe the child: no lock held by a thread that
// is not there, no thread counted on its way to the interpreter's lock, and
// the forking thread as the main one (the interpreter makes it its main
// thread too). The locks are taken around the fork, so that none is halfway
// through a change; the engine's condition may have had waiters in the
// parent, so the child gets a fresh one.
namespace {
void before_fork() {
  engine_mutex.lock();
  gb::device_mutex.lock();
  hide_mutex.lock();
}

void after_fork_in_parent() {
  hide_mutex.unlock();
  gb::device_mutex.unlock();
  engine_mutex.unlock();
}

void after_fork_in_child() {
  taking_lock.store(0);
  main_thread_ident.store(PyThread_get_thread_ident());
  if (engine_busy && engine_owner != std::this_thread::get_id()) {
    engine_busy = false;
    engine_owner = std::thread::id();
    engine_holder = "";
  }
  new (engine_free) std::condition_variable;
  hide_mutex.unlock();
  gb::device_mutex.unlock();
  engine_mutex.unlock();
}

const int fork_handlers = ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}  // namespace
