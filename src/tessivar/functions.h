// Shared declarations of the native core: text and number utilities, printing,
// the process-wide random sources, the journey-file reader, the result-file
// writer and the index hiding.
#ifndef TESSIVAR_FUNCTIONS_H
#define TESSIVAR_FUNCTIONS_H

#include <armadillo>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace gb {
extern std::mt19937 engine;
extern std::uniform_real_distribution<double> uniform;
extern std::random_device& device;
extern const unsigned long limsup;
// One draw from `device`. Calls may run on several threads at once (workers,
// concurrent model calls), so the draws are serialised.
unsigned int device_draw();
}  // namespace gb

// One number in [0, 1) from two consecutive 32-bit outputs a, b:
// (a + b * 2^32) / 2^64. The sum can round up to 2^64 for the largest
// outputs; that case is clamped to the largest double below 1 so that the
// result never reaches 1 and the stream is unchanged otherwise.
inline double unit_from_words(std::uint32_t a, std::uint32_t b) {
  const double r = (static_cast<double>(a) + static_cast<double>(b) * 4294967296.0) *
                   (1.0 / 18446744073709551616.0);
  return r < 1.0 ? r : 0x1.fffffffffffffp-1;
}
inline double unit_draw(std::mt19937& e) {
  const std::uint32_t a = static_cast<std::uint32_t>(e());
  const std::uint32_t b = static_cast<std::uint32_t>(e());
  return unit_from_words(a, b);
}

// Seeds an engine by the module's rule: limsup draws a fresh seed from the
// random device, any other value is used through its low 32 bits.
inline void seed_engine(std::mt19937& e, unsigned long seed) {
  if (seed == gb::limsup)
    e.seed(gb::device_draw());
  else
    e.seed(static_cast<std::uint32_t>(seed & 0xFFFFFFFFUL));
}

// ---- text utilities -------------------------------------------------------
std::vector<std::string> split(const std::string& s, char sep);
std::vector<unsigned long> split2(const std::string& s, char sep);
std::vector<long> split_string(const std::string& s, unsigned long n);
std::string collapse_vec_to_str(std::vector<long> v);
// Takes the interpreter's lock for the write: the core runs without it. An
// exception raised inside the write (KeyboardInterrupt, or whatever a signal
// handler that ran there raised) is kept pending for the caller, and the
// next interrupt check, or the end of the native call, raises it; an error
// that was pending before the write stays pending. A write to a closed
// stream only loses its line. Once the interpreter is ending, a thread other
// than its main one is stopped for good where the interpreter would end it,
// and later lines of such threads are dropped: there is nothing left to
// write them to. A native program without an interpreter (none loaded the
// module, none is running) writes the line to the C library's stdout.
void printA(std::string s);
// The module is loaded by an interpreter whose main thread (the one that
// ends it, and the only one that runs signal handlers) has the ident given.
void attach_interpreter(unsigned long main_ident);
// Whether the calling thread is that main thread. In a forked child it is
// the thread that forked.
bool on_main_thread();
// Run on the main thread, with the interpreter's lock held, once the
// interpreter's finalization has begun: from then on the lines of other
// threads are dropped, and the threads already on their way to the lock
// have been stopped when it returns.
void interpreter_ending();
// Sets LC_NUMERIC to "C" unless it is already "C": once it is, concurrent
// calls only read the locale and never change it under each other.
void use_c_numeric_locale();
std::string f_print_perc(double x);
std::string thousandSeparator(unsigned long n);
unsigned long date_conv_time_int(std::string date, std::string format);

// Kept in the shared source for the cores that come later.
arma::mat std_vec2_to_arma_mat(std::vector<std::vector<double>>* v);
void pr_msg(std::string s);
std::string date_conv_int_time(unsigned long t);
unsigned long get_weekday(unsigned long t);
bool is_leap_year(unsigned long year);

// The separator byte a caller passes for a separator text: its first byte,
// or NUL for an empty text (so the whole text stays one piece).
inline char sep_char(const std::string& s) { return s.empty() ? '\0' : s[0]; }

// split() without allocation: the pieces are views into s, written to out
// (cleared first). Same rules as split().
void split_view(std::string_view s, char sep, std::vector<std::string_view>& out);

// At most the rows a path-level table of the journeys holds: the pieces of
// each converting journey, of every journey with write_nulls. Result vectors
// reserved for them are filled without the copies (and fresh pages) of
// growing long vectors step by step.
std::size_t path_rows_bound(const std::vector<std::string>& vy,
                            const std::vector<unsigned long>& vc, char sep, bool write_nulls);

// Channel-name cleaning of the heuristic and weighted engines: leading and
// trailing blanks removed, every inner run of blanks collapsed to one blank.
// Only ' ' counts; tabs and other white space stay. Writes into out.
void clean_channel_name(std::string_view piece, std::string& out);
std::string clean_channel_name(std::string_view piece);
// The same, appended to out.
void append_clean_channel_name(std::string_view piece, std::string& out);

// The cleaned names of one journey's pieces, in buffers that are reused from
// journey to journey (no allocation once they have grown).
struct CleanedNames {
  std::string arena;
  std::vector<std::size_t> ends;
  std::vector<std::string_view> names;
  void fill(const std::vector<std::string_view>& pieces);
};

// Numbers of a journey file. Counts: leading white space skipped, an optional
// '+', then decimal digits; the rest of the field is ignored. A field without
// digits, or with a leading '-', is std::invalid_argument; a count beyond
// 64 bits std::out_of_range.
unsigned long parse_count(std::string_view field);
// Values: leading white space skipped, then the longest decimal (or inf/nan)
// prefix. No number: std::invalid_argument; beyond a double: std::out_of_range.
double parse_value(std::string_view field);

// Fixed-point text with six decimals, as std::to_string(double) writes it.
// buf must hold at least 330 bytes; returns the end of the text.
char* format_fixed6(double v, char* buf);
std::string fixed6(double v);

// Work (bytes of journey text, random draws) between two looks at a pending
// signal in a loop over journeys: a few milliseconds, so that millions of
// journeys, or a few huge ones, answer Ctrl-C well within a second.
constexpr unsigned long kInterruptWork = 1UL << 22;
// Counts the work of a loop on the caller's thread and calls
// check_interrupt() (below) once per kInterruptWork.
class InterruptTicker {
 public:
  inline void operator()(unsigned long work);

 private:
  unsigned long done_ = 0;
};

// ---- journey file ---------------------------------------------------------
// A column a journey reader looks for: its header name and whether the caller
// uses it at all. "No column" is this flag, never the empty name: an empty
// header field is a real column that a caller may name.
struct JourneyColumn {
  std::string name;
  bool used = true;
};
// The optional column of a core argument list in which the empty text stands
// for "no column"; flag -1 keeps that reading, 0 and 1 say it explicitly.
inline JourneyColumn optional_column(const std::string& name, int flag = -1) {
  return {name, flag < 0 ? !name.empty() : flag != 0};
}

// Reads a journey file line by line through one buffer, so memory does not
// grow with the file. A line ends at "\n", at "\r\n" or at a lone "\r", as
// the interpreter's text read and pandas.read_csv end lines; empty lines are
// skipped and take no journey number.
class JourneyReader {
 public:
  // Position of a column that the caller does not use.
  static constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);

  // Opens the file; a file that cannot be opened is std::ios_base::failure.
  JourneyReader(const std::string& file, char row_sep);
  ~JourneyReader();
  JourneyReader(const JourneyReader&) = delete;
  JourneyReader& operator=(const JourneyReader&) = delete;

  // Positions of the columns, matched against the header fields (the last
  // field with a name wins; one field may serve several columns; a separator
  // at the end of the header closes one more, empty field). A column
  // that is not used gets kNoColumn; a used one whose name no header field
  // equals (the empty name included) is std::invalid_argument naming it.
  std::vector<std::size_t> columns(const std::vector<JourneyColumn>& cols);

  // Moves to the next non-empty data line; false at the end of the file.
  // Now and then it asks for a pending signal (Interrupted).
  bool next();
  // Field at a position of the current line. A line with too few fields is
  // std::invalid_argument naming the line.
  std::string_view field(std::size_t pos) const;
  // 0-based number of the current journey among the data lines.
  unsigned long journey() const { return journey_; }

 private:
  bool read_line(std::string_view& line);
  std::size_t find_end(std::size_t from);
  std::FILE* f_;
  std::string name_;
  char sep_;
  std::vector<char> buf_;
  std::size_t beg_ = 0, end_ = 0;
  // Next "\n" and next "\r" at or after beg_ in the buffer (end_: none), so
  // that a file of one kind of line end is scanned once, not once per line.
  std::size_t next_lf_ = 0, next_cr_ = 0;
  bool eof_ = false;
  bool skip_lf_ = false;  // the last line ended with "\r": a "\n" next is part of it
  std::string carry_;
  std::vector<std::string_view> fields_;
  unsigned long line_no_ = 0;   // 1-based line of the file, the header is 1
  InterruptTicker ticker_;      // every loop over a file's journeys answers Ctrl-C
  unsigned long journey_ = static_cast<unsigned long>(-1);
  bool header_read_ = false;
  std::vector<std::string> header_;
};

// The journeys of a journey file in the vectors a journey table gives a
// model: path texts, conversions, values (filled only when value_col is used)
// and nulls (only when null_col is used), one entry per journey, each vector
// cleared first. Every model needs a converting journey, as a table without
// one is refused: a file without any journey, or whose conversions are all 0
// as read, is std::invalid_argument naming the file.
void read_journey_file(const std::string& file, const std::string& row_sep,
                       const std::string& var_path, const std::string& var_conv,
                       const JourneyColumn& value_col, const JourneyColumn& null_col,
                       std::vector<std::string>& vy, std::vector<unsigned long>& vc,
                       std::vector<double>& vv, std::vector<unsigned long>& vn);

// Refuses a result file that is the journey file itself (same file after
// resolving links), before either is opened for writing.
void refuse_same_file(const std::string& journeys, const std::string& result);

// Refuses a journey file in which no journey converts (a file without any
// journey included): a model that learns from conversions would report a
// result of nothing. `conversions` is the sum over the file's journeys.
void require_converting_journey(const std::string& file, double conversions);

// ---- result file ----------------------------------------------------------
// Buffered writer of a result file. Open and write failures are
// std::ios_base::failure naming the file, so rows are never lost silently.
class OutFile {
 public:
  explicit OutFile(const std::string& name);
  ~OutFile();
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  void put(char c) {
    if (len_ == sizeof(buf_)) flush();
    buf_[len_++] = c;
  }
  void write(std::string_view s);
  void write_uint(unsigned long v);
  void write_fixed6(double v);
  void close();

 private:
  void flush();
  void fail(const char* what);
  std::FILE* f_;
  std::string name_;
  std::size_t len_ = 0;
  char buf_[1 << 16];
};

// ---- interruption and worker threads -------------------------------------
// Thrown on the caller's thread when a long native computation stops because
// the interpreter has a signal pending (Ctrl-C). The Python layer raises the
// exception that the signal's handler set (KeyboardInterrupt) in its place.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted by a signal"; }
};

// The check that the Python layer installs at import: non-zero when a signal
// is pending. Called on the caller's thread, which has released the
// interpreter's lock; the check takes it when it looks. Without a check
// installed (the native test programs) nothing is ever interrupted. Returns
// the check it replaces.
typedef int (*interrupt_check_fn)();
interrupt_check_fn set_interrupt_check(interrupt_check_fn check);
// True when an error that printA kept on this thread is pending (it is then
// no longer counted as kept), or when the installed check reports a pending
// signal.
bool interrupt_requested();
// Throws Interrupted when printA kept an error on this thread: the end of a
// native call, so that a line written after the last check loses nothing.
void raise_kept_error();
// Whether printA kept an error on this thread, which it then no longer
// counts as kept: a native call that ends by a failure raises that error in
// place of the failure (it came first), and a later call starts clean.
bool take_kept_error();
// Throws Interrupted when interrupt_requested(); for loops on the caller's
// thread.
inline void check_interrupt() {
  if (interrupt_requested()) throw Interrupted();
}

inline void InterruptTicker::operator()(unsigned long work) {
  if (work < kInterruptWork - done_) {
    done_ += work;
    return;
  }
  done_ = 0;
  check_interrupt();
}

// A comparison that counts itself as one unit of work on a ticker, so that a
// sort of millions of elements answers Ctrl-C from inside. When it throws,
// std::sort and std::stable_sort leave the range in an unspecified state: a
// caller that sorts with it gives up what it sorts on Interrupted.
template <class Less>
class TickingLess {
 public:
  TickingLess(InterruptTicker& tick, Less less) : tick_(&tick), less_(less) {}
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    (*tick_)(1);
    return less_(a, b);
  }

 private:
  InterruptTicker* tick_;
  Less less_;
};

// std::sort that answers Ctrl-C. A sort inside a loop that ticks passes
// TickingLess(tick, less) to std::sort (or std::stable_sort) itself, so that
// the loop and its sorts share one count.
template <class It, class Less = std::less<>>
void sort_interruptible(It first, It last, Less less = Less()) {
  InterruptTicker tick;
  std::sort(first, last, TickingLess<Less>(tick, less));
}

// Holds the process-wide engine (gb::engine) for one model call, so that a
// call sees the stream it would see alone while another call runs in
// another thread. Waiting for it answers Ctrl-C like any long loop. `call`
// names the public function. A call on the thread that holds the engine (a
// signal handler's call, run inside the holder's interrupt check) would wait
// for itself: it is std::runtime_error naming the holder instead.
class EngineLock {
 public:
  explicit EngineLock(const char* call);
  ~EngineLock();
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;
};

// Steps (walks, draws) a worker runs between two looks at its stop flag.
constexpr unsigned long kStopCheckSteps = 4096;

// Runs work(k, stop) for k = 0 .. n - 1, each on a thread of its own, and
// joins every thread before it returns or throws. The calling thread waits in
// short slices and asks interrupt_requested() between them; on a request it
// sets `stop`, which workers read (relaxed) every kStopCheckSteps steps and
// then return early, joins them all and throws Interrupted. Otherwise the
// first failure of starting a thread, or of a worker in worker order, is
// rethrown on the caller's thread. Workers never call into the interpreter.
// `prepare(k)`, when given, runs on the caller's thread just before thread k
// starts (private copies of shared inputs, made while earlier threads work).
void run_workers(unsigned long n,
                 const std::function<void(unsigned long, const std::atomic<bool>&)>& work,
                 const std::function<void(unsigned long)>& prepare = nullptr);

// ---- containers freed after the call ---------------------------------------
// Nodes (map entries, texts) above which FreedLater frees on a thread of its
// own: a few hundred thousand nodes free in milliseconds.
constexpr std::size_t kFreeLaterNodes = 1UL << 18;

// Holds the working containers of a call, T being a struct of them with
// `std::size_t nodes() const`. When it goes out of scope, at the end of the
// call or while an exception (Ctrl-C) passes, containers of more than
// kFreeLaterNodes nodes are freed on a detached thread that touches nothing
// else: millions of map nodes take seconds to free, which neither the caller
// nor a Ctrl-C should wait for. Smaller ones are freed at once.
template <class T>
class FreedLater {
 public:
  FreedLater() : p_(new T()) {}
  ~FreedLater() {
    if (p_->nodes() <= kFreeLaterNodes) return;
    T* parts = p_.release();
    try {
      std::thread([parts] { delete parts; }).detach();
    } catch (...) {
      delete parts;  // no thread to be had: freed here after all
    }
  }
  FreedLater(const FreedLater&) = delete;
  FreedLater& operator=(const FreedLater&) = delete;
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

// ---- index hiding ---------------------------------------------------------
// Parameter vectors leave the module raised by offsets from the C library's
// generator reseeded with a fixed seed; readers subtract the same offsets.
// The bound is small so that restoring is exact to about 1e-13.
constexpr unsigned int kHideSeed = 20240917u;
constexpr int kHideBound = 97;

// sign +1 hides, -1 restores; one draw per element, in element order. The
// C library's generator is process-wide: one call reseeds and draws at a time.
void hide_step(std::vector<double>& v, double sign);
inline void hide_index(std::vector<double>* v) { hide_step(*v, 1.0); }
inline void unhide_index(std::vector<double>* v) { hide_step(*v, -1.0); }

// ---- memory a request asks for ---------------------------------------------
// std::bad_alloc with a message; the module raises MemoryError with it.
class RequestTooLarge : public std::bad_alloc {
 public:
  explicit RequestTooLarge(std::string m) : msg_(std::move(m)) {}
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

// a * b, or the largest count when the product does not fit.
inline unsigned long mul_saturated(unsigned long a, unsigned long b) {
  return a != 0 && b > ~0UL / a ? ~0UL : a * b;
}

// Refuses memory that an argument asks for (bytes, saturated) when it exceeds
// the machine's physical memory, before anything is allocated: zero-filling
// such a block would let the system end the process instead of raising.
// `what` ends the message ("...; lower nfold").
void refuse_beyond_memory(unsigned long bytes, const std::string& what);

#endif
