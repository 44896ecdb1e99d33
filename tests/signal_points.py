"""Signals that meet a module call at a chosen point, whatever the machine's
speed or load: no delay races the call.

- interrupted_call: a watcher thread sends the signal once the call runs
  native code without the interpreter's lock (the core), either from the
  call's start or from a progress line that opens the step under test.
- raised_in_native_code: from the call's start on, SIGALRM comes every half
  millisecond, and its handler raises KeyboardInterrupt only where the call's
  native code looks for signals (a conversion loop, the core), never in the
  Python code (pandas) that the call runs on its way.

Both work in the test process and in a child. A child that expects SIGINT
sets its handling itself first (CHILD_HEAD): the shell that started the
suite may have made it ignore SIGINT."""
import functools
import operator
import os
import signal
import sys
import threading
import time
import traceback
import types

# The first lines of a child that expects Ctrl-C: Python's own handler, so
# that SIGINT raises KeyboardInterrupt whatever the parent ignored.
CHILD_HEAD = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"


class Outcome:
    """What a call under a signal gave: its result or its exception, the
    names of the module's functions the exception passed (innermost last),
    when the signal was sent (raised_in_native_code: when its handler raised)
    and when the call ended."""

    def __init__(self):
        self.result = self.error = self.sent = self.ended = None
        self.where = []

    @property
    def answered(self):
        """Seconds from the signal to the end of the call (None: not sent)."""
        return None if self.sent is None else self.ended - self.sent

    def report(self):
        """A line for a child to print, which chains.reported reads back."""
        return "outcome %r" % ((type(self.error).__name__ if self.error else None,
                                self.answered, self.where),)

    def __repr__(self):
        return "Outcome(error=%r, where=%r, answered=%r)" % (self.error, self.where,
                                                           self.answered)


_CALL = operator.methodcaller("__call__")


def _arm_and_call(arm, call):
    # arm(), then call(). map and methodcaller are native, so no Python code
    # runs between the two: a signal that arm() lets loose meets the call,
    # never the test. While the call runs native code, this frame is the
    # innermost Python frame of the thread.
    return list(map(_CALL, (arm, call)))[1]


_CALLING = _arm_and_call.__code__


def _in_native_code(frame):
    """Whether `frame`, the innermost Python frame of the calling thread, says
    that the thread runs native code of the call (no Python code above it)."""
    return frame is not None and frame.f_code is _CALLING


def _refuse_python_function(f):
    # Its frame would stand above _arm_and_call's: the call's native code
    # would never be seen.
    if isinstance(f, types.FunctionType):
        raise TypeError("pass the module's function itself, not %r" % (f,))


def _run(out, arm, f, args, kw):
    try:
        out.result = _arm_and_call(arm, functools.partial(f, *args, **kw))
        out.ended = time.monotonic()
    except BaseException as e:  # noqa: B902 - handed to the test
        out.ended = time.monotonic()
        out.error = e
        # Names only: no source lines to read on the way to the test.
        names = [f.f_code.co_name for f, _ in traceback.walk_tb(e.__traceback__)]
        inner = names[names.index(_CALLING.co_name) + 1:] if _CALLING.co_name in names else []
        out.where = [n[len("Tessivar."):] if n.startswith("Tessivar.") else n for n in inner]


class _Opening:
    """sys.stdout for a call: lines are dropped, and the first line that
    starts with `text` arms the watcher, after on_arming() when given."""

    def __init__(self, text, armed, on_arming):
        self.text, self.armed, self.on_arming = text, armed, on_arming

    def write(self, s):
        if s.startswith(self.text) and not self.armed.is_set():
            if self.on_arming is not None:
                self.on_arming()
            self.armed.set()
        return len(s)

    def flush(self):
        pass


def _watch(main, armed, done, sig, out, give_up, before_signal):
    while not armed.wait(0.05):
        if done.is_set():
            return
    since = None
    while not done.is_set():
        # This thread holds the interpreter's lock here, so the main thread
        # does not: with no Python frame above the call, it is in native code
        # that released the lock. For a millisecond on end, so that a short
        # release of the Python layer (a file read) does not count.
        if _in_native_code(sys._current_frames().get(main)):
            now = time.monotonic()
            if since is None:
                since = now
            elif now - since >= 0.001 and not done.is_set():
                if before_signal is not None:
                    before_signal()
                out.sent = time.monotonic()
                os.kill(os.getpid(), sig)
                if give_up is not None and not done.wait(give_up):
                    sys.__stderr__.write("no answer %g s after the signal\n" % give_up)
                    sys.__stderr__.flush()
                    os._exit(3)
                return
        else:
            since = None
        time.sleep(0.0002)


def interrupted_call(f, *args, at_line=None, on_arming=None, before_signal=None,
                     sig=signal.SIGINT, give_up=None, **kw):
    """Outcome of f(*args, **kw) (a module function) when another thread sends
    `sig` to the process once the call runs native code without the
    interpreter's lock: from the call's start on, or, with `at_line`, once a
    progress line starting with that text was written (sys.stdout then drops
    the call's lines, and on_arming() runs as that line arrives).
    before_signal() runs on the watcher thread just before it sends. With
    `give_up`, a call that has not ended that many seconds after the signal
    ends the process with status 3 (in a child only), so that a missing
    answer fails at once instead of at a timeout."""
    _refuse_python_function(f)
    out = Outcome()
    armed, done = threading.Event(), threading.Event()
    watcher = threading.Thread(target=_watch, daemon=True,
                               args=(threading.get_ident(), armed, done, sig, out, give_up,
                                     before_signal))
    watcher.start()
    saved = sys.stdout
    if at_line is None:
        arm = armed.set
    else:
        sys.stdout = _Opening(at_line, armed, on_arming)
        arm = int  # armed by the line
    try:
        _run(out, arm, f, args, kw)
    finally:
        done.set()
        sys.stdout = saved
    watcher.join()  # gone when the test looks at the process's threads
    return out


def raised_in_native_code(f, *args, **kw):
    """Outcome of f(*args, **kw) (a module function) when SIGALRM comes every
    half millisecond from its start on, and is answered with KeyboardInterrupt
    the first time it is handled in the call's native code: by the first of
    the call's native loops that looks for signals once it runs (out.where
    names it). The call must run long enough for a few periods."""
    _refuse_python_function(f)
    out = Outcome()

    def handler(signum, frame):
        if _in_native_code(frame) and out.sent is None:
            out.sent = time.monotonic()
            signal.setitimer(signal.ITIMER_REAL, 0)
            raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, handler)
    try:
        _run(out, functools.partial(signal.setitimer, signal.ITIMER_REAL, 5e-4, 5e-4), f, args,
             kw)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    return out
