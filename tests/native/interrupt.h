// A Ctrl-C pending at every look, for the native test programs.
#ifndef TESSIVAR_TEST_INTERRUPT_H
#define TESSIVAR_TEST_INTERRUPT_H

#include <functional>

#include "functions.h"

#include "check.h"

// True when f() stops with Interrupted while the installed check reports a
// pending signal at every look; the check in place before is put back.
template <class F>
bool answers_pending_signal(F f) {
  const interrupt_check_fn before = set_interrupt_check([] { return 1; });
  const bool stopped = throws<Interrupted>(f);
  set_interrupt_check(before);
  return stopped;
}

// The same with a signal that arrives once arrived() holds, as the installed
// check asks it at a look: a later step of f() must then look for it too.
template <class F, class A>
bool answers_signal_arriving(F f, A arrived) {
  static std::function<bool()> now;
  now = arrived;
  const interrupt_check_fn before = set_interrupt_check([] { return now() ? 1 : 0; });
  const bool stopped = throws<Interrupted>(f);
  set_interrupt_check(before);
  now = nullptr;
  return stopped;
}

#endif
