// Checks of the core's utilities that Python cannot reach directly. Built and
// run by tests/test_core_utils.py; prints one line per failed check.
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "functions.h"
#include "models/text_index.h"

#include "check.h"
#include "interrupt.h"

// Calls the core's helpers with inputs whose results are known beforehand, one CHECK per
// expectation, and turns any failure into a nonzero exit status. Most checks in main stand alone,
// so they can be moved or extended freely. Those that need state set up first sit together: the
// printA check runs between starting and stopping the interpreter, and its output is read back
// through a Python variable. The deferred-free check comes last and learns what happened from two
// static members that the destructor of its test container writes.
static std::vector<std::string> V(std::initializer_list<const char*> l) {
  return std::vector<std::string>(l.begin(), l.end());
}

// Working containers that note the thread their destructor ran on.
struct Noted {
  static std::atomic<int> freed;
  static std::thread::id where;
  std::size_t n = 0;
  std::vector<std::string> texts;
  std::size_t nodes() const { return n; }
  ~Noted() {
    where = std::this_thread::get_id();
    // Counted after the thread id is stored: the id is not atomic, so a reader may look at it only
    // once it has seen the new count.
    freed.fetch_add(1);
  }
};
std::atomic<int> Noted::freed{0};
std::thread::id Noted::where;

// Frees of FreedLater: at once below the bound, on another thread above it,
// whether the scope ends normally or by an exception.
static void check_freed_later() {
  {
    const FreedLater<Noted> small;
    // Exactly at the bound still counts as small; the case below uses one node more.
    small->n = kFreeLaterNodes;
  }
  // Expects a total of 1, so no other Noted may be destroyed before this function runs, and it can
  // run only once.
  CHECK(Noted::freed.load() == 1 && Noted::where == std::this_thread::get_id());
  for (bool by_exception : {false, true}) {
    const int before = Noted::freed.load();
    try {
      const FreedLater<Noted> large;
      large->n = kFreeLaterNodes + 1;
      large->texts.assign(1000, std::string(100, 'x'));
      if (by_exception) throw Interrupted();
    } catch (const Interrupted&) {
    }
    // Waits in steps of 1 ms, at least five seconds in all, and leaves as soon as the count moves;
    // a free that never comes fails the next check instead of hanging the program.
    for (int k = 0; k < 5000 && Noted::freed.load() == before; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CHECK(Noted::freed.load() == before + 1);
    CHECK(Noted::where != std::this_thread::get_id());
  }
}

int main() {
  // split
  CHECK(split("a>>b", '>') == V({"a", "", "b"}));
  CHECK(split(">a", '>') == V({"", "a"}));
  CHECK(split("a>", '>') == V({"a"}));
  CHECK(split(">", '>') == V({""}));
  CHECK(split("", '>').empty());
  CHECK(split("a>b", '\0') == V({"a>b"}));
  CHECK(split2("3 10 7", ' ') == std::vector<unsigned long>({3, 10, 7}));
  CHECK(throws<std::invalid_argument>([] { split2("3 x", ' '); }));
  CHECK(throws<std::out_of_range>([] { split2("99999999999999999999", ' '); }));

  // split_string
  CHECK(split_string("4 2", 3) == std::vector<long>({4, 2, -1}));
  CHECK(split_string("", 2) == std::vector<long>({-1, -1}));
  CHECK(split_string("1 2 ", 2) == std::vector<long>({1, 2}));
  CHECK(split_string("1 2 3", 2) == std::vector<long>({1, 2}));
  CHECK(throws<std::invalid_argument>([] { split_string("1  2", 3); }));

  CHECK(collapse_vec_to_str({1, -2, 30}) == "1 -2 30");
  CHECK(collapse_vec_to_str({}).empty());

  // f_print_perc
  CHECK(f_print_perc(0.1234) == "12.34");
  // Digits are cut, not rounded: 12.349 would otherwise give 12.35.
  CHECK(f_print_perc(0.12349) == "12.34");
  CHECK(f_print_perc(0.05) == "5.00");
  CHECK(f_print_perc(0.0005) == "0.05");
  CHECK(f_print_perc(1) == "100.00");
  // The text is cut by length, so 1234.56 keeps one decimal, and the minus sign of -5.00 below
  // also costs one.
  CHECK(f_print_perc(12.3456) == "1234.5");
  CHECK(f_print_perc(-0.05) == "-5.0");
  CHECK(f_print_perc(std::nan("")) == "nan" || f_print_perc(std::nan("")) == "-nan");

  // thousandSeparator
  CHECK(thousandSeparator(0) == "0");
  CHECK(thousandSeparator(999) == "999");
  CHECK(thousandSeparator(1000) == "1,000");
  CHECK(thousandSeparator(1234567) == "1,234,567");
  CHECK(thousandSeparator(123456) == "123,456");
  CHECK(thousandSeparator(gb::limsup) == "18,446,744,073,709,551,615");

  // dates
  CHECK(date_conv_time_int("1970-01-02 00:00:00", "%Y-%m-%d %T") == 86400);
  // A day that does not exist and unreadable text both give 0, which is also the value of the
  // epoch itself.
  CHECK(date_conv_time_int("2021-02-30 00:00:00", "%Y-%m-%d %T") == 0);
  CHECK(date_conv_time_int("yesterday", "%Y-%m-%d %T") == 0);
  CHECK(date_conv_int_time(86400 + 3661) == "1970-01-02-01-01-01");
  // 1 January 1970 was a Thursday, which is 4 when Sunday is 0.
  CHECK(get_weekday(0) == 4);
  CHECK(is_leap_year(2000) && is_leap_year(2024) && !is_leap_year(1900) && !is_leap_year(2023));

  // the [0, 1) draw
  CHECK(unit_from_words(0, 0) == 0.0);
  // The second word is the high one: 1 there weighs 2^32 / 2^64.
  CHECK(unit_from_words(0, 1) == 1.0 / 4294967296.0);
  CHECK(unit_from_words(0xFFFFFFFFu, 0xFFFFFFFFu) < 1.0);
  // (2^64 - 1) / 2^64 rounds to 1.0 as a double, so the result must be held at the largest double
  // below 1.
  CHECK(unit_from_words(0xFFFFFFFFu, 0xFFFFFFFFu) == std::nextafter(1.0, 0.0));
  {
    std::mt19937 a(1234567), b(1234567);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    bool same = true;
    for (int i = 0; i < 1000; ++i) same = same && unit_draw(a) == u(b);
    CHECK(same);  // the library's canonical draw gives the same stream
    std::mt19937 c, d;
    seed_engine(c, 1234567UL);
    // Adding 2^32 leaves the low 32 bits of the seed alone, and the first output must not change.
    seed_engine(d, 1234567UL + (1UL << 32));
    CHECK(c() == d());
  }

  // numbers of a journey file
  CHECK(parse_count(" 12") == 12);
  CHECK(parse_count("12.0") == 12);
  CHECK(parse_count("+7x") == 7);
  CHECK(parse_count("18446744073709551615") == gb::limsup);
  CHECK(throws<std::out_of_range>([] { parse_count("18446744073709551616"); }));
  // A minus sign is refused; the C library's strtoul would wrap it to a huge count.
  CHECK(throws<std::invalid_argument>([] { parse_count("-1"); }));
  CHECK(throws<std::invalid_argument>([] { parse_count(""); }));
  CHECK(throws<std::invalid_argument>([] { parse_count("x1"); }));
  CHECK(parse_value(" 2.5e1x") == 25.0);
  CHECK(parse_value("-3.25") == -3.25);
  CHECK(parse_value("+4") == 4.0);
  CHECK(std::isinf(parse_value("inf")));
  CHECK(std::isnan(parse_value("nan")));
  CHECK(throws<std::invalid_argument>([] { parse_value("abc"); }));
  CHECK(throws<std::invalid_argument>([] { parse_value("--1"); }));
  CHECK(throws<std::out_of_range>([] { parse_value("1e400"); }));

  // six decimals as std::to_string writes them
  for (double v : {0.0, -0.0, 1.5, 0.1, 2.0 / 3.0, -1e-7, 123456789.123456789, 1e300, 0.0000005,
                   0.0000015, 2.5e-6, std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()})
    CHECK(fixed6(v) == std::to_string(v));

  // channel-name cleaning
  CHECK(clean_channel_name("  a   b ") == "a b");
  // Only blanks are trimmed and merged; a tab counts as an ordinary character.
  CHECK(clean_channel_name("a\t b") == "a\t b");
  CHECK(clean_channel_name("   ").empty());
  CHECK(clean_channel_name("") == "");

  // index hiding: offsets depend on the position only
  {
    std::vector<double> a{1.5, -2.0, 0.25}, b{1.5, -2.0, 0.25, 7.0, 8.0};
    hide_index(&a);
    hide_index(&b);
    // The second vector is longer, yet its first three entries get the same offsets.
    CHECK(a[0] == b[0] && a[1] == b[1] && a[2] == b[2]);
    CHECK(a[0] >= 1.5 && a[1] >= -2.0 && a[2] >= 0.25);
    unhide_index(&a);
    CHECK(a == std::vector<double>({1.5, -2.0, 0.25}));
    std::vector<double> e;
    hide_index(&e);
    CHECK(e.empty());
  }

  // Sorts of millions answer a pending Ctrl-C from their comparisons, and
  // sort as std::sort does without one.
  {
    std::vector<unsigned> v(1u << 22);
    // The product wraps modulo 2^32, which gives the same scattered order on every run.
    for (unsigned i = 0; i < v.size(); ++i) v[i] = (i * 2654435761u) >> 7;
    std::vector<unsigned> w = v, x = v;
    CHECK(answers_pending_signal([&] { sort_interruptible(w.begin(), w.end()); }));
    InterruptTicker tick;
    // std::sort never looks for signals itself; the comparator does, and its exception ends the
    // sort.
    CHECK(answers_pending_signal(
        [&] { std::sort(w.begin(), w.end(), TickingLess(tick, std::greater<>())); }));
    // The interrupted sorts left w partly ordered, so it starts again from v.
    w = v;
    sort_interruptible(w.begin(), w.end(), std::greater<>());
    std::sort(x.begin(), x.end(), std::greater<>());
    CHECK(w == x);
  }

  // The bound of the rows of millions of journeys, and the rehash of an
  // index of millions of keys, answer a pending Ctrl-C.
  {
    const std::vector<std::string> vy(1u << 20, "a>b>c");
    const std::vector<unsigned long> vc(vy.size(), 1);
    // Three steps in each of the 2^20 journeys give 3145728 rows.
    CHECK(path_rows_bound(vy, vc, '>', false) == 3 * vy.size());
    CHECK(answers_pending_signal([&] { path_rows_bound(vy, vc, '>', false); }));
    TextIndex ix;
    CHECK(answers_pending_signal([&] {
      for (unsigned long i = 0; i < (1u << 20); ++i) ix.insert(std::to_string(i), i);
    }));
  }

  // printA goes through sys.stdout, text unchanged
  Py_Initialize();
  // An in-memory stream stands in for sys.stdout, so the printed text can be read back below.
  PyRun_SimpleString("import io, sys\nsys.stdout = io.StringIO()\n");
  printA("it's a \\ back\\slash and {braces} %s");
  printA("caf\xc3\xa9");
  // This reference is borrowed and must not be released, unlike the one to captured.
  PyObject* main = PyImport_AddModule("__main__");
  PyRun_SimpleString("captured = sys.stdout.getvalue()\nsys.stdout = sys.__stdout__\n");
  PyObject* cap = PyObject_GetAttrString(main, "captured");
  // The text belongs to cap, so it must be compared before cap is released.
  const char* text = cap ? PyUnicode_AsUTF8(cap) : nullptr;
  CHECK(text && std::string(text) == "it's a \\ back\\slash and {braces} %s\ncaf\xc3\xa9\n");
  Py_XDECREF(cap);
  Py_Finalize();

  check_freed_later();

  std::printf("%d checks, %d failed\n", checks, failures);
  return failures ? 1 : 0;
}
