// Minimal check macros of the native test programs: a failed check prints its
// line and the program exits non-zero at the end.
#ifndef TESSIVAR_TEST_CHECK_H
#define TESSIVAR_TEST_CHECK_H

#include <cstdio>

static int failures = 0;
static int checks = 0;

#define CHECK(cond)                                                 \
  do {                                                              \
    ++checks;                                                       \
    if (!(cond)) {                                                  \
      ++failures;                                                   \
      std::printf("FAILED line %d: %s\n", __LINE__, #cond);         \
    }                                                               \
  } while (0)

template <class E, class F>
static bool throws(F f) {
  try {
    f();
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
  return false;
}

#endif
