# Shared helpers of the Python-facing layer: argument checks, recognition of
# the journey table, and conversion of native results. They are cdef
# functions, so they add no names to the module.

from cython.operator cimport dereference as deref, preincrement as inc
from cpython.bytes cimport PyBytes_FromStringAndSize, PyBytes_AS_STRING, PyBytes_GET_SIZE
from cpython.bytearray cimport PyByteArray_AS_STRING, PyByteArray_GET_SIZE
from libc.math cimport isfinite, signbit, trunc
from libc.string cimport memcmp, memset
from libc.stdint cimport uint64_t
from cpython.ref cimport PyObject
from libcpp.unordered_map cimport unordered_map
from cpython.exc cimport PyErr_CheckSignals
from cpython.buffer cimport PyObject_GetBuffer, PyBuffer_Release, PyBUF_RECORDS_RO

cdef extern from "Python.h":
    object PyUnicode_DecodeUTF8(const char*, Py_ssize_t, const char*)
    bint PyUnicode_IS_COMPACT_ASCII(object)
    void* PyUnicode_DATA(object)
    Py_ssize_t PyUnicode_GET_LENGTH(object)
    bytes PyUnicode_AsUTF8String(object)
    int PyGC_Enable()
    int PyGC_Disable()
    PyObject* PyList_GET_ITEM(object, Py_ssize_t)
    double PyFloat_AS_DOUBLE(PyObject*)
    bint PyFloat_CheckExact(PyObject*)
    bint PyUnicode_Check(object)

cdef extern from "<string_view>" namespace "std" nogil:
    cppclass string_view:
        string_view()
        string_view(const char*, size_t)


# Long element-wise conversions look for a pending signal (Ctrl-C) once per
# this many elements: a few milliseconds of work between two looks.
cdef enum:
    _SIGNAL_MASK = 0x3FFFF


cdef inline int _look_for_signal(Py_ssize_t i) except -1:
    # Once per _SIGNAL_MASK + 1 elements, the interpreter's signal handlers
    # run: a Ctrl-C raises KeyboardInterrupt here.
    if (i & _SIGNAL_MASK) == _SIGNAL_MASK:
        PyErr_CheckSignals()
    return 0


# ---- native failures --------------------------------------------------------
# The handler of every native call that can run long: the interpreter's
# pending exception (KeyboardInterrupt) for an interruption by a signal,
# otherwise the same table as Cython's standard translation.
cdef extern from *:
    """
    #include <ios>
    #include <new>
    #include <stdexcept>
    #include <typeinfo>
    #include <cxxabi.h>
    #include "functions.h"

    static void tessivar_native_error() {
      // An exception that a progress line of the call kept came first: it is
      // raised in place of the failure that followed it.
      if (take_kept_error() && PyErr_Occurred()) return;
      try {
        throw;
      } catch (abi::__forced_unwind&) {
        throw;  // the interpreter ends this thread: it must unwind
      } catch (const Interrupted&) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
      } catch (const std::bad_alloc& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
      } catch (const std::bad_cast& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
      } catch (const std::bad_typeid& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
      } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
      } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
      } catch (const std::ios_base::failure& e) {
        PyErr_SetString(PyExc_IOError, e.what());
      } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
      } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
      } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
      } catch (const std::underflow_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
      } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
      } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
      }
    }

    // Runs the interpreter's signal handlers; a handler that raised (Ctrl-C:
    // KeyboardInterrupt) leaves its exception set for tessivar_native_error.
    // The core calls this without the interpreter's lock. Only the main
    // thread runs handlers, so other threads never take the lock for it; the
    // main thread takes it at most every 20 ms, which keeps other Python
    // threads running and still answers Ctrl-C well within a second.
    #include <chrono>
    static std::chrono::steady_clock::time_point tessivar_last_signal_check;
    static int tessivar_signal_pending() {
      if (!on_main_thread()) return 0;
      const auto now = std::chrono::steady_clock::now();
      if (now - tessivar_last_signal_check < std::chrono::milliseconds(20)) return 0;
      tessivar_last_signal_check = now;
      const PyGILState_STATE gil = PyGILState_Ensure();
      const int pending = PyErr_CheckSignals() != 0;
      PyGILState_Release(gil);
      return pending;
    }

    // Moves a native result out of the call's temporary into the typed
    // function's variable: assigned, the temporary would be copied (a second
    // full result) and live until the function returns. Then raises an error
    // that a progress line of the call kept for the caller.
    #include <utility>
    template <class T> static void tessivar_take(T& into, T& from) {
      into = std::move(from);
      from = T();
      raise_kept_error();
    }
    // Frees a native input once the call is done with it, so that it is gone
    // before the result tables are built beside the result.
    template <class T> static void tessivar_release(T& v) { T().swap(v); }
    """
    void tessivar_native_error()
    ctypedef int (*interrupt_check_fn)()
    int tessivar_signal_pending()
    void attach_interpreter(unsigned long main_ident)
    interrupt_check_fn set_interrupt_check(interrupt_check_fn check)
    void interpreter_ending()
    void use_c_numeric_locale()
    void _take "tessivar_take"[T](T& into, T& result) nogil except +tessivar_native_error
    void _release "tessivar_release"[T](T& v) nogil


cdef class _InterpreterEnding:
    """Held by the module's namespace alone, which the interpreter clears once
    its finalization has begun: then the core's threads stop taking the
    interpreter's lock (see printA). Exit handlers run before that, with the
    interpreter intact, and get every line."""
    def __dealloc__(self):
        interpreter_ending()


cdef _install_interrupt_check():
    import threading
    attach_interpreter(threading.main_thread().ident)
    set_interrupt_check(tessivar_signal_pending)

_install_interrupt_check()
_interpreter_end = _InterpreterEnding()


cdef extern from "functions.h":
    void _native_line "printA"(string s)
    bint take_kept_error()


cdef int _print(str line) except -1:
    """A line of the Python layer (a banner, a notice), written as the core
    writes its progress lines: a write to a closed sys.stdout only loses the
    line, and the call goes on; any other exception of the write (a Ctrl-C
    that ran there) is raised here."""
    _native_line(line.encode("utf-8", "replace"))
    if take_kept_error():
        return -1  # the write's exception, which the printer left set
    return 0


cdef inline void _c_locale():
    # Numbers are read and written with a point. Set with the interpreter's
    # lock held, before a native call releases it, so that concurrent calls
    # find the locale set and never change it under each other.
    use_c_numeric_locale()


cdef _check_runtime_version():
    import sys
    import warnings
    rt = sys.version_info
    if (rt[0], rt[1]) != (PY_MAJOR_VERSION, PY_MINOR_VERSION):
        warnings.warn(
            "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d"
            % (PY_MAJOR_VERSION, PY_MINOR_VERSION, "Tessivar", "does not match", rt[0], rt[1]),
            RuntimeWarning)


# ---- argument checks --------------------------------------------------------

cdef _check_string(x, str name):
    if ftype(x) != str:
        raise NameError(name + " must be a string")


cdef _check_optional_string(x, str name):
    if x is not None and ftype(x) != str:
        raise NameError(name + " must be a string")


cdef _check_sep(x, str name):
    if not isinstance(x, str):
        raise NameError(name + " must be a string")
    if len(<str>x) > 1:
        raise NameError(name + " must have length 1")
    _check_sep_ascii(x, name)


cdef _check_sep_ascii(x, str name):
    # The core splits at the first byte of the separator's UTF-8 form, which
    # is the whole character only in ASCII.
    if not isinstance(x, str):
        raise NameError(name + " must be a string")
    if len(<str>x) > 0 and not (<str>x)[0].isascii():
        raise NameError(name + " must be an ASCII character")


cdef _check_switch(x, str name):
    if x != 0 and x != 1:
        raise NameError(name + " must be False or True")


cdef _check_file_output(x):
    if x is not None:
        if ftype(x) != str:
            raise NameError("file_output must be a string")
        if not os.path.isdir(os.path.dirname(x)):
            raise NameError("file_output must be a string containing a file address")


cdef _series(table, name, str what):
    """The column `name` of a table. A label shared by several columns is
    refused: which of them is meant cannot be known."""
    col = table[name]
    if "DataFrame" in str(ftype(col)):
        raise ValueError("%s has more than one column named %r" % (what, name))
    return col


cdef _comparable(col):
    """The column, or a copy of an object column whose array is read-only:
    pandas' comparison of object cells asks to write to their array (an
    object array copies its pointers, not its cells)."""
    if col.dtype == object and not col.to_numpy().flags.writeable:
        return col.copy()
    return col


cdef _values(col):
    """A column as the values its cells stand for: a categorical's values,
    which the converters read too, not its codes or the order of its
    categories (an ordered categorical compares and sorts by that order, so
    [5, 0] in the categories [5, 0, 1] holds nothing >= 1). Other columns
    as they are."""
    if isinstance(col.dtype, pd.CategoricalDtype):
        return pd.Series(np.asarray(col), index=col.index, name=col.name, copy=False)
    return col


cdef int _converts(counts, str what, bint any_positive=False) except -1:
    """1 when a count column holds a conversion as the core receives it,
    else 0: counts are truncated toward zero, so a count below 1 converts
    nothing. With any_positive, 1 when any count is above 0. A column that
    cannot be compared with numbers is refused, `what` naming it, with its
    first such row."""
    counts = _comparable(_values(counts))
    try:
        return 1 if ((counts > 0) if any_positive else (counts >= 1)).any() else 0
    except TypeError:
        pass
    # Cell by cell: a column that refuses the comparison as a whole (mixed
    # objects) may still hold counts only, which the typed step reads one by
    # one.
    cdef int found = 0
    for k, x in enumerate(counts.tolist()):
        try:
            if bool((x > 0) if any_positive else (x >= 1)):
                found = 1
        except TypeError:
            raise TypeError("%s must hold counts: row %d holds %r" % (what, k, x)) from None
    return found


cdef _check_converting(Data, var_conv):
    if not _converts(_series(Data, var_conv, "Data"), "Data column %r" % (var_conv,)):
        raise NameError("Data must have at least one converting path.")


cdef tuple _journey_table(Data, var_conv, row_sep):
    """(flg_file, file, columns0) of a journey table given as a DataFrame or
    as the name of a journey file."""
    if ftype(Data) == str:
        if not os.path.isfile(Data):
            raise NameError("Data must be a pd.DataFrame or a string containing a valid file address")
        # The header is split at it here, before the functions check it.
        _check_sep(row_sep, "row_sep")
        with open(Data) as fh:
            first = fh.readline()
        return 1, Data, first.strip("\n").split(row_sep)
    if "DataFrame" not in str(ftype(Data)):
        raise NameError("Data must be a DataFrame or a string containing a valid file address")
    _check_converting(Data, var_conv)
    return 0, "", list(Data.columns)


cdef _check_columns(columns0, list named):
    """named: (argument name, column name or None), in the order of testing."""
    for arg, col in named:
        if col is not None and col not in columns0:
            raise NameError(arg + " must be a column name of Data")


cdef _refuse_cell(values, Py_ssize_t k, str what):
    """The refusal of a text column (a Series or an array, whose dtype
    counts: a float column of NaN only holds no text) whose row k is not a
    text. A column that pandas' text accessor would not take (no text in it:
    numbers, say) fails with the accessor's AttributeError; otherwise a
    TypeError names the row."""
    x = values.iloc[k] if hasattr(values, "iloc") else values[k]
    cells = values
    if isinstance(getattr(values, "dtype", None), pd.CategoricalDtype):
        cells = values.cat.categories
    if pd.api.types.infer_dtype(cells, skipna=True) not in (
            "string", "empty", "bytes", "mixed", "mixed-integer"):
        raise AttributeError("Can only use .str accessor with string values: %s holds no text "
                             "(row %d holds %r)" % (what, k, x))
    raise TypeError("%s must hold texts: row %d holds %r" % (what, k, x))


cdef class _ObjectView:
    """The cells of a one-dimensional object array, read through its memory
    without asking to write: a caller's column may be read-only (a frozen
    array, or one that copy-on-write hands out in pandas 2 and later), and a
    typed memoryview of objects cannot be const. Cells are read with _cell."""
    cdef Py_buffer view
    cdef bint held
    cdef Py_ssize_t n

    def __cinit__(self, cells):
        PyObject_GetBuffer(cells, &self.view, PyBUF_RECORDS_RO)
        self.held = True
        if (self.view.ndim != 1 or self.view.itemsize != sizeof(PyObject*) or
                self.view.format == NULL or self.view.format[0] != b"O" or
                self.view.format[1] != 0):
            raise TypeError("a one-dimensional object array is needed, not %r" % (cells,))
        self.n = self.view.shape[0]

    def __dealloc__(self):
        if self.held:
            PyBuffer_Release(&self.view)


cdef inline object _cell(_ObjectView v, Py_ssize_t i):
    # A NULL slot (an array not yet filled) reads as None, as numpy reads it.
    cdef PyObject* x = (<PyObject**>(<char*>v.view.buf + i * v.view.strides[0]))[0]
    return None if x == NULL else <object>x


cdef _path_cells(Data, var_path, str what, str table):
    """The cells of a path column as an object array, checked to be texts:
    subclasses of str (numpy.str_) are texts like any other; any other cell
    is refused with its row. An object column is its own array, so no list
    holds a reference to every path (letting go of millions of them costs
    more than taking them)."""
    col = _series(Data, var_path, table)
    cells = col.to_numpy(dtype=object)
    cdef _ObjectView mv = _ObjectView(cells)
    cdef Py_ssize_t i, n = mv.n
    for i in range(n):
        _look_for_signal(i)
        if not isinstance(_cell(mv, i), str):
            _refuse_cell(col, i, what)
    return cells


cdef _path_texts(Data, var_path, str table="Data"):
    """The checked cells of a path column (_path_cells) for _fill_texts,
    which copies each one's UTF-8 bytes into the native vector, so no bytes
    object is made per journey."""
    what = "%s column %r" % (table, var_path)
    return _cells(_path_cells(Data, var_path, what, table), what, True)


cdef list _encode_paths(Data, var_path, str table="Data"):
    """The path column as UTF-8 bytes, checked as by _path_texts."""
    what = "%s column %r" % (table, var_path)
    cdef _ObjectView cells = _ObjectView(_path_cells(Data, var_path, what, table))
    cdef Py_ssize_t i = 0, n = cells.n
    cdef list out = [None] * n
    try:
        for i in range(n):
            _look_for_signal(i)
            out[i] = str.encode(_cell(cells, i), "utf-8")
    except UnicodeEncodeError as e:
        _refuse_encoding(e, what, i)
    return out


cdef _refuse_encoding(e, str what, Py_ssize_t k):
    """The encoder's error for a text that UTF-8 cannot encode (a lone
    surrogate), raised again with the column and the row."""
    raise UnicodeEncodeError(e.encoding, e.object, e.start, e.end,
                             "%s must hold texts UTF-8 can encode: row %d holds %r"
                             % (what, k, e.object)) from None


cdef class _Cells:
    """A table column on its way to a typed function: its values, and the
    name that the refusal of one of them gives ("Data column 'conv'"). The
    converters read the values as they would the column itself. `texts`: a
    checked path column, whose str cells _fill_texts takes as their UTF-8
    bytes, so that no bytes object is made per journey."""
    cdef readonly object values
    cdef readonly str what
    cdef readonly bint texts

    def __len__(self):
        return len(self.values)

    def __iter__(self):
        return iter(self.values)

    def __getitem__(self, k):
        return self.values[k]


cdef _Cells _cells(values, str what, bint texts=False):
    cdef _Cells c = _Cells.__new__(_Cells)
    c.values = values
    c.what = what
    c.texts = texts
    return c


cdef _refuse_number(e, str what, str kind, Py_ssize_t k, x):
    """The error of a failed element conversion raised again, of its own
    kind, naming the column (or argument) `what` and the row k."""
    cls = OverflowError if isinstance(e, OverflowError) else \
        ValueError if isinstance(e, ValueError) else TypeError
    raise cls("%s must hold %s: row %d holds %r" % (what, kind, k, x)) from None


cdef _column(Data, name):
    """A number column for a typed function, with its name for a refusal: its
    float64 or int64 array as it stands (_fill_counts and _fill_doubles read
    those directly), any other column as the list of its values, which they
    convert one by one as they would the Series itself, but without pandas'
    per-element iteration."""
    col = _series(Data, name, "Data")
    what = "Data column %r" % (name,)
    if col.dtype == np.float64 or col.dtype == np.int64:
        return _cells(col.to_numpy(), what)
    return _cells(col.tolist(), what)


cdef _number_cells(values, str what, bint missing_ok=False):
    """A column of numbers as a float64 array. A cell that is no real number
    (a text, bytes, a date) is refused with its row by the TypeError the
    typed conversion would raise; a missing cell (None, pd.NA, NaN) becomes
    NaN with missing_ok and is refused otherwise. Columns of a numeric
    dtype are taken as they stand."""
    dtype = getattr(values, "dtype", None)
    if isinstance(dtype, np.dtype) and dtype.kind in "biuf":
        return np.asarray(values, dtype=np.float64)
    cdef list cells = values.tolist() if hasattr(values, "tolist") else list(values)
    cdef Py_ssize_t k, n = len(cells)
    out = np.empty(n, dtype=np.float64)
    cdef double[::1] mv = out
    for k in range(n):
        _look_for_signal(k)
        x = cells[k]
        if missing_ok and (x is None or x is pd.NA):
            mv[k] = np.nan
            continue
        try:
            mv[k] = x
        except (TypeError, ValueError):
            raise TypeError("%s must hold numbers: row %d holds %r" % (what, k, x)) from None
    return out


cdef inline bytes _b(x):
    # A text checked to be ASCII (a separator, an option's name).
    return x.encode("utf-8")


cdef _text_argument(x, str name, bint show=True):
    """UTF-8 bytes of a text argument, by its own encode (anything else fails
    there, as it has none); one that UTF-8 cannot encode (a lone surrogate)
    is refused naming the argument, and showing it unless `show` is 0 (a
    key, a text to encipher)."""
    try:
        return x.encode("utf-8")
    except UnicodeEncodeError as e:
        raise UnicodeEncodeError(e.encoding, e.object, e.start, e.end,
                                 "%s must be a text UTF-8 can encode%s"
                                 % (name, (": it is %r" % (x,)) if show else "")) from None


cdef bytes _file_name(x, str name):
    """The bytes of a file name as Python's own open() encodes it
    (os.fsencode), so the core opens the file that the checks looked at: a
    name that os.listdir gave for bytes that are no UTF-8 names those
    bytes. A name the file system cannot encode is refused naming the
    argument."""
    try:
        return os.fsencode(x)
    except UnicodeEncodeError as e:
        raise UnicodeEncodeError(e.encoding, e.object, e.start, e.end,
                                 "%s must be a file name the file system can encode: it is %r"
                                 % (name, x)) from None


cdef _id_values(ids, str name=None):
    """The journey or path identifiers of a column (a one-dimensional array)
    as their exact values, a uint64 array, in one classification of each
    cell: sorts and groups then compare integers only (numpy compares an
    object cell np.uint64(2**53 + 1) with 2**53 through doubles, and finds
    them equal). The native side takes them as unsigned 64-bit numbers, and
    would truncate a fraction (merging the journeys 1.2 and 1.7), so a cell
    that is no whole number from 0 to 2**64 - 1 gives None when `name` is
    None, and is otherwise refused naming `name` and its row in the caller's
    order, with the error its conversion would raise."""
    cdef Py_ssize_t k
    kind = ids.dtype.kind
    if kind == "u":
        return np.ascontiguousarray(ids, dtype=np.uint64)
    if kind == "b":
        return ids.astype(np.uint64)
    if kind == "f":
        # In the column's own precision: a long double holds integers that a
        # double would round.
        bad = ~(np.isfinite(ids) & (np.floor(ids) == ids))
        if bad.any():
            if name is None:
                return None
            k = int(np.argmax(bad))
            raise ValueError(name + " must hold whole numbers: row %d holds %r" % (k, ids[k]))
        if not _id_range_holds(ids, name):
            return None
        return ids.astype(np.uint64)
    if kind == "i":
        if not _id_range_holds(ids, name):
            return None
        return ids.astype(np.uint64)
    if kind == "O":
        return _id_cell_values(ids, name)
    if not len(ids):
        return np.zeros(0, dtype=np.uint64)
    if name is None:
        return None
    # Texts, dates, complex numbers: every cell is refused, so row 0.
    raise TypeError(name + " must hold whole numbers: row 0 holds %r" % (ids[0],))


cdef bint _id_range_holds(ids, str name) except -1:
    """Whether the whole numbers of a numeric id column lie in 0 .. 2**64 - 1;
    with a `name`, a number outside is refused with its row."""
    cdef Py_ssize_t k
    for bad, limit in ((ids < 0, ">= 0"), (ids >= 18446744073709551616.0, "below 2**64")):
        if bad.any():
            if name is None:
                return False
            k = int(np.argmax(bad))
            raise OverflowError(name + " must hold whole numbers %s: row %d holds %r"
                                % (limit, k, ids[k]))
    return True


cdef object _TWO_TO_64 = 2 ** 64


# What an object id cell is (_id_cell): a key, or the reason it is none.
cdef enum:
    _ID_KEY = 0
    _ID_NOT_WHOLE = 1
    _ID_NO_NUMBER = 2
    _ID_NEGATIVE = 3
    _ID_TOO_LARGE = 4


cdef inline int _id_cell(x, unsigned long long* key) except -1:
    """Classifies one cell of an object id column and, for a whole number
    from 0 to 2**64 - 1, sets its key to that number exactly. A Python
    integer is compared with 2**64 as it stands, so no cell becomes an array
    of its own."""
    cdef double f
    if type(x) is not int:
        if isinstance(x, np.longdouble):
            return _long_double_id_cell(x, key)
        if isinstance(x, (float, np.floating)):
            # Exact: every other float type converts to a double unchanged.
            f = x
            if not (isfinite(f) and f == trunc(f)):
                return _ID_NOT_WHOLE
            if f < 0:
                return _ID_NEGATIVE
            if f >= 18446744073709551616.0:
                return _ID_TOO_LARGE
            key[0] = <unsigned long long>f
            return _ID_KEY
        if not isinstance(x, (int, np.integer)):
            return _ID_NO_NUMBER
        x = int(x)
    if x < 0:
        return _ID_NEGATIVE
    if x >= _TWO_TO_64:
        return _ID_TOO_LARGE
    key[0] = x
    return _ID_KEY


cdef int _long_double_id_cell(x, unsigned long long* key) except -1:
    """_id_cell of a numpy long double, whose whole numbers up to 2**64 - 1
    a double would round: tested in its own precision, converted by int()."""
    if not (np.isfinite(x) and np.floor(x) == x):
        return _ID_NOT_WHOLE
    v = int(x)
    if v < 0:
        return _ID_NEGATIVE
    if v >= _TWO_TO_64:
        return _ID_TOO_LARGE
    key[0] = v
    return _ID_KEY


cdef _id_cell_values(cells, str name):
    """_id_values of an object array: its cells read through its memory (it
    may be read-only) and classified once each."""
    cdef _ObjectView view = _ObjectView(cells)
    cdef Py_ssize_t k, n = view.n
    out = np.empty(n, dtype=np.uint64)
    cdef uint64_t[::1] ov = out
    cdef unsigned long long key = 0
    cdef int kind
    for k in range(n):
        _look_for_signal(k)
        x = _cell(view, k)
        kind = _id_cell(x, &key)
        if kind == _ID_KEY:
            ov[k] = key
            continue
        if name is None:
            return None
        if kind == _ID_NOT_WHOLE:
            raise ValueError(name + " must hold whole numbers: row %d holds %r" % (k, x))
        if kind == _ID_NO_NUMBER:
            raise TypeError(name + " must hold whole numbers: row %d holds %r" % (k, x))
        if kind == _ID_NEGATIVE:
            raise OverflowError(name + " must hold whole numbers >= 0: row %d holds %r" % (k, x))
        raise OverflowError(name + " must hold whole numbers below 2**64: row %d holds %r"
                            % (k, x))
    return out


cdef extern from *:
    """
    // 1 when a text holds a lone surrogate (UTF-8 cannot encode it). Only
    // texts of two- or four-byte characters can hold one, so an ASCII or a
    // Latin-1 text is answered from its header.
    static int tessivar_has_surrogate(PyObject* s) {
      if (PyUnicode_READY(s) < 0) return -1;
      const int kind = PyUnicode_KIND(s);
      if (kind == PyUnicode_1BYTE_KIND) return 0;
      const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
      if (kind == PyUnicode_2BYTE_KIND) {
        const Py_UCS2* d = PyUnicode_2BYTE_DATA(s);
        for (Py_ssize_t i = 0; i < n; ++i)
          if ((d[i] & 0xF800) == 0xD800) return 1;
        return 0;
      }
      const Py_UCS4* d = PyUnicode_4BYTE_DATA(s);
      for (Py_ssize_t i = 0; i < n; ++i)
        if (d[i] >= 0xD800 && d[i] <= 0xDFFF) return 1;
      return 0;
    }
    """
    int tessivar_has_surrogate(object s) except -1


cdef int _refuse_surrogates(cells, values, str what, bint texts=True) except -1:
    """Refuses a column of texts (`cells`, an object array of the cells of
    `values`) that holds a text UTF-8 cannot encode, before pandas hashes it:
    pandas' text hash table reads freed memory on such a text. The error is
    the one _text_codes gives after pd.factorize: a cell that is no text
    first, else the first such text with its row. With `texts` 0 (a column
    only looked up in, whose other cells match no text) only the text is
    refused. An ASCII or Latin-1 text is passed by its header alone."""
    cdef _ObjectView view = _ObjectView(cells)
    cdef Py_ssize_t k
    for k in range(view.n):
        _look_for_signal(k)
        x = _cell(view, k)
        if PyUnicode_Check(x) and tessivar_has_surrogate(x):
            return _refuse_surrogate(cells.tolist(), k, values, what, texts)
    return 0


cdef int _refuse_surrogate(list items, Py_ssize_t k, values, str what,
                           bint texts=True) except -1:
    """The refusal of a column whose row k is its first text that UTF-8
    cannot encode: with `texts`, its first cell that is no text if it has
    one."""
    cdef Py_ssize_t j
    for j in range(len(items) if texts else 0):
        if not isinstance(items[j], str):
            _refuse_cell(values, j, what)
    try:
        str.encode(items[k], "utf-8")
    except UnicodeEncodeError as e:
        _refuse_encoding(e, what, k)
    return 0


cdef tuple _text_codes(values, str what):
    """(codes, uniques, encoded) of a column of texts, `what` naming it: the
    codes and distinct cells of pd.factorize, and the UTF-8 bytes of each
    distinct text as an object array, so each is encoded once. Every str
    instance (numpy.str_ included) is a text; any other cell is refused with
    its row."""
    cells = np.asarray(values, dtype=object)
    _refuse_surrogates(cells, values, what)
    codes, uniques = pd.factorize(cells)
    cdef Py_ssize_t k = 0, m = len(uniques)
    enc = np.empty(m, dtype=object)
    # Missing cells get code -1, which picks the last (bad) entry.
    bad = np.zeros(m + 1, dtype=bool)
    bad[m] = True
    for k in range(m):
        _look_for_signal(k)
        u = uniques[k]
        if isinstance(u, str):
            # UTF-8 encodes it: _refuse_surrogates refused the texts it cannot.
            enc[k] = str.encode(u, "utf-8")
        else:
            bad[k] = True
    if len(codes):
        rows = bad[codes]
        if rows.any():
            _refuse_cell(values, int(np.argmax(rows)), what)
    return codes, uniques, enc


cdef list _encode_cells(values, str what):
    """UTF-8 bytes of a column of texts; equal texts share one bytes object."""
    codes, uniques, enc = _text_codes(values, what)
    return enc[codes].tolist()


cdef class _FileColumn:
    """A column that a journey file gave, in the native vector the typed step
    fills: the fill functions take the vector over as it is, instead of a
    round trip through a Python object per journey. Taken once."""
    cdef vector[string] texts
    cdef vector[unsigned long] counts
    cdef vector[double] numbers


# ---- typed-argument conversions ---------------------------------------------
# Element-wise conversions of typed functions that take long vectors. They convert as the
# typed parameters of a def function would (same errors for the same
# elements), but read lists and float arrays directly and fill the vector in
# place, so a million rows are neither iterated through the generic protocol
# nor copied once more on the way to the native entry.

# A failed element conversion is raised again with the name of the column
# (or of the typed argument, `what`) and its row; the loops themselves stay as
# they are, only a failure does more.

cdef int _fill_doubles(obj, vector[double]& out, str what) except -1:
    cdef const double[:] mv
    cdef const long long[:] iv
    cdef Py_ssize_t i = 0
    if type(obj) is _FileColumn:
        out.swap((<_FileColumn>obj).numbers)
        return 0
    if type(obj) is _Cells:
        what = (<_Cells>obj).what
        obj = (<_Cells>obj).values
    if type(obj) is np.ndarray and obj.dtype == np.float64 and obj.ndim == 1:
        mv = obj
        out.reserve(mv.shape[0])
        for i in range(mv.shape[0]):
            _look_for_signal(i)
            out.push_back(mv[i])
    elif type(obj) is np.ndarray and obj.dtype == np.int64 and obj.ndim == 1:
        # Rounded to the nearest double, as float() of each element would be.
        iv = obj
        out.reserve(iv.shape[0])
        for i in range(iv.shape[0]):
            _look_for_signal(i)
            out.push_back(<double>iv[i])
    else:
        if type(obj) is list:
            out.reserve(len(<list>obj))
        items = iter(obj)
        x = None
        try:
            for x in items:
                _look_for_signal(i)
                out.push_back(x)
                i += 1
        except (TypeError, ValueError, OverflowError) as e:
            _refuse_number(e, what, "numbers", i, x)
    return 0


cdef int _fill_counts(obj, vector[unsigned long]& out, str what) except -1:
    cdef const long long[:] mv
    cdef const uint64_t[:] uv
    cdef const double[:] fv
    cdef double t
    cdef Py_ssize_t i = 0
    if type(obj) is _FileColumn:
        out.swap((<_FileColumn>obj).counts)
        return 0
    if type(obj) is _Cells:
        what = (<_Cells>obj).what
        obj = (<_Cells>obj).values
    x = None
    if type(obj) is np.ndarray and obj.dtype == np.int64 and obj.ndim == 1:
        mv = obj
        out.reserve(mv.shape[0])
        for i in range(mv.shape[0]):
            _look_for_signal(i)
            if mv[i] < 0:
                raise OverflowError("%s must hold counts: row %d holds %d" % (what, i, mv[i]))
            out.push_back(<unsigned long>mv[i])
    elif type(obj) is np.ndarray and obj.dtype == np.uint64 and obj.ndim == 1:
        # Exact ids (_id_values) and uint64 columns, taken as they are.
        uv = obj
        out.reserve(uv.shape[0])
        for i in range(uv.shape[0]):
            _look_for_signal(i)
            out.push_back(<unsigned long>uv[i])
    elif type(obj) is np.ndarray and obj.dtype == np.float64 and obj.ndim == 1:
        # Truncated toward zero, as int() of each element; a value that does
        # not give a count (NaN, infinite, negative, 2^64 and above) goes
        # through the element-wise conversion for its own error.
        fv = obj
        out.reserve(fv.shape[0])
        try:
            for i in range(fv.shape[0]):
                _look_for_signal(i)
                t = trunc(fv[i])
                if t >= 0 and t < 18446744073709551616.0:
                    out.push_back(<unsigned long>t)
                else:
                    x = fv[i]
                    out.push_back(x)
        except (TypeError, ValueError, OverflowError) as e:
            _refuse_number(e, what, "counts", i, x)
    else:
        if type(obj) is list:
            out.reserve(len(<list>obj))
        items = iter(obj)
        try:
            for x in items:
                _look_for_signal(i)
                out.push_back(x)
                i += 1
        except (TypeError, ValueError, OverflowError) as e:
            _refuse_number(e, what, "counts", i, x)
    return 0


cdef void _fill_matrix(rows, vector[vector[double]]& out, str what) except *:
    """A matrix given as an iterable of rows of numbers; a two-dimensional
    numeric array is copied row by row without a Python object per cell."""
    cdef const double[:, ::1] mv
    cdef Py_ssize_t i = 0, n, m
    cdef vector[double] row
    out.clear()
    if ftype(rows) is np.ndarray and rows.ndim == 2 and rows.dtype.kind in "biuf":
        mv = np.ascontiguousarray(rows, dtype=np.float64)
        n = mv.shape[0]
        m = mv.shape[1]
        out.resize(n)
        if m > 0:
            for i in range(n):
                _look_for_signal(i)
                out[i].assign(&mv[i, 0], &mv[i, 0] + m)
        return
    items = iter(rows)
    r = None
    try:
        for r in items:
            _look_for_signal(i)
            row = r
            out.push_back(row)
            i += 1
    except (TypeError, ValueError, OverflowError) as e:
        shown = r.tolist() if type(r) is np.ndarray else r
        _refuse_number(e, what, "rows of numbers", i, shown)


cdef inline int _push_text(x, vector[string]* out, str what, bint texts,
                           Py_ssize_t i) except -1:
    if texts and isinstance(x, str):
        if out is not NULL:
            if PyUnicode_IS_COMPACT_ASCII(x):
                # An ASCII text holds its UTF-8 bytes itself.
                out.push_back(string(<const char*>PyUnicode_DATA(x), PyUnicode_GET_LENGTH(x)))
            else:
                b = PyUnicode_AsUTF8String(x)
                out.push_back(string(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b)))
    elif isinstance(x, bytes):
        if out is not NULL:
            out.push_back(string(PyBytes_AS_STRING(x), PyBytes_GET_SIZE(x)))
    elif isinstance(x, bytearray):
        if out is not NULL:
            out.push_back(string(PyByteArray_AS_STRING(x), PyByteArray_GET_SIZE(x)))
    else:
        raise TypeError("%s must hold %s: row %d holds %r"
                        % (what, "texts" if texts else "bytes", i, x))
    return 0


cdef int _fill_texts(items, vector[string]* out, str what, bint texts=False) except -1:
    """Byte strings into a native vector, each copied once (the generic
    conversion copies every text three times); with `texts`, str items too,
    as their UTF-8 bytes. With out NULL the items are only checked, for a
    vector the core never reads. An object array (a path column) is read
    through its memory, without numpy's element-wise iteration."""
    cdef Py_ssize_t i = 0, n
    cdef _ObjectView cells
    if type(items) is _FileColumn:
        if out is not NULL:
            out.swap((<_FileColumn>items).texts)
        return 0
    if type(items) is _Cells:
        what = (<_Cells>items).what
        texts = texts or (<_Cells>items).texts
        items = (<_Cells>items).values
    try:
        if type(items) is np.ndarray and items.dtype == object and items.ndim == 1:
            cells = _ObjectView(items)
            n = cells.n
            if out is not NULL:
                out.reserve(n)
            for i in range(n):
                _look_for_signal(i)
                _push_text(_cell(cells, i), out, what, texts, i)
            return 0
        if out is not NULL and type(items) is list:
            out.reserve(len(<list>items))
        for x in items:
            _look_for_signal(i)
            _push_text(x, out, what, texts, i)
            i += 1
    except UnicodeEncodeError as e:
        _refuse_encoding(e, what, i)
    return 0


# ---- native results ---------------------------------------------------------

cdef list _texts(vector[string]& v):
    # Equal texts (channel names repeat on every row) share one bytes object,
    # found by content without making a bytes object per row.
    cdef Py_ssize_t i, n = v.size()
    cdef list out = [None] * n
    cdef unordered_map[string_view, PyObject*] memo
    cdef unordered_map[string_view, PyObject*].iterator it
    cdef string_view key
    cdef object b
    for i in range(n):
        _look_for_signal(i)
        if v[i].size() <= 64 and memo.size() < 100000:
            key = string_view(v[i].data(), v[i].size())
            it = memo.find(key)
            if it != memo.end():
                out[i] = <object>deref(it).second
                continue
            b = PyBytes_FromStringAndSize(v[i].data(), v[i].size())
            out[i] = b
            # The key views the native text, which lives until the loop ends.
            memo[key] = <PyObject*>b
        else:
            out[i] = PyBytes_FromStringAndSize(v[i].data(), v[i].size())
    memo.clear()
    v.clear()
    v.shrink_to_fit()
    return out


# The float objects of the whole numbers 0 .. 1023 (positions, counts, ids),
# shared by every result list.
cdef list _SMALL_FLOATS = [float(k) for k in range(1024)]


cdef list _numbers(vector[double]& v):
    # Runs of equal numbers (a journey's path id, zero credits) and small
    # whole numbers share one float object, which keeps the lists small and
    # spares an allocation per row.
    cdef Py_ssize_t i, n = v.size()
    cdef list out = [None] * n
    cdef object prev = None
    cdef double pv = 0.0, d
    cdef int k
    for i in range(n):
        _look_for_signal(i)
        d = v[i]
        if prev is not None and d == pv and (d != 0.0 or signbit(d) == signbit(pv)):
            out[i] = prev
            continue
        k = <int>d if 0.0 <= d < 1024.0 else -1
        if k >= 0 and k == d and not signbit(d):
            prev = <object>PyList_GET_ITEM(_SMALL_FLOATS, k)
        else:
            prev = d
        pv = d
        out[i] = prev
    v.clear()
    v.shrink_to_fit()
    return out


cdef tuple _result_pair(result_pair& r):
    """The native result pair as (list of lists of bytes, list of lists of
    float); each native vector is freed once converted."""
    # The result holds no cycles: collections while it is built would only
    # scan its long lists again and again.
    cdef int gc_was_on = PyGC_Disable()
    try:
        return _result_lists(r)
    finally:
        if gc_was_on:
            PyGC_Enable()


cdef tuple _result_lists(result_pair& r):
    cdef list texts = [], numbers = []
    cdef cpplist[vector[string]].iterator it = r.first.begin()
    while it != r.first.end():
        texts.append(_texts(deref(it)))
        inc(it)
    r.first.clear()
    cdef cpplist[vector[double]].iterator jt = r.second.begin()
    while jt != r.second.end():
        numbers.append(_numbers(deref(jt)))
        inc(jt)
    r.second.clear()
    return (texts, numbers)


cdef _text_array(vector[string]& v):
    """The UTF-8 texts of a native vector as an object array, the vector
    freed. Equal texts (channel names repeat on every row) share one str
    object, found by content."""
    cdef Py_ssize_t i, n = v.size()
    out = np.empty(n, dtype=object)
    cdef object[::1] mv = out
    cdef unordered_map[string_view, PyObject*] memo
    cdef unordered_map[string_view, PyObject*].iterator it
    cdef string_view key
    cdef object s
    cdef list keep = []  # owns the memo's objects while it is used
    # A small direct-mapped cache in front of the memo: a channel column
    # cycles through few names, which it finds without hashing them.
    cdef PyObject* front[256]
    cdef const char* front_text[256]
    cdef size_t front_size[256]
    cdef size_t size, slot
    cdef const char* text
    memset(front, 0, sizeof(front))
    for i in range(n):
        _look_for_signal(i)
        size = v[i].size()
        text = v[i].data()
        slot = (size * 31 + (<unsigned char>text[0] if size else 0) +
                (<unsigned char>text[size - 1] * 7 if size else 0)) & 255
        if (front[slot] != NULL and front_size[slot] == size and
                memcmp(front_text[slot], text, size) == 0):
            mv[i] = <object>front[slot]
            continue
        if size <= 64 and memo.size() < 100000:
            key = string_view(text, size)
            it = memo.find(key)
            if it != memo.end():
                s = <object>deref(it).second
            else:
                s = PyUnicode_DecodeUTF8(text, size, NULL)
                keep.append(s)
                memo[key] = <PyObject*>s
            front[slot] = <PyObject*>s
            front_text[slot] = text
            front_size[slot] = size
        else:
            s = PyUnicode_DecodeUTF8(v[i].data(), v[i].size(), NULL)
        mv[i] = s
    memo.clear()
    v.clear()
    v.shrink_to_fit()
    return out


cdef class _NumberColumn:
    """Owns the native vector of a result column and lends its memory to the
    float64 array of the table: the numbers are neither copied nor touched
    again (a fresh copy of a long column costs more than the model)."""
    cdef vector[double] v
    cdef Py_ssize_t shape[1]
    cdef Py_ssize_t strides[1]

    def __getbuffer__(self, Py_buffer* buffer, int flags):
        self.shape[0] = self.v.size()
        self.strides[0] = sizeof(double)
        buffer.buf = <char*>self.v.data()
        buffer.format = "d"
        buffer.internal = NULL
        buffer.itemsize = sizeof(double)
        buffer.len = self.shape[0] * sizeof(double)
        buffer.ndim = 1
        buffer.obj = self
        buffer.readonly = 0
        buffer.shape = self.shape
        buffer.strides = self.strides
        buffer.suboffsets = NULL

    def __releasebuffer__(self, Py_buffer* buffer):
        pass


cdef _number_array(vector[double]& v):
    """A native vector of numbers as a float64 array that owns its memory,
    the vector left empty."""
    cdef _NumberColumn column = _NumberColumn.__new__(_NumberColumn)
    column.v.swap(v)
    return np.asarray(column)


cdef tuple _result_arrays(result_pair& r):
    """The native result pair as (list of object arrays of str, list of
    float64 arrays), for the validating functions: the columns of their
    tables without a Python object per number. Each native vector is freed
    once converted."""
    cdef list texts = [], numbers = []
    cdef cpplist[vector[string]].iterator it = r.first.begin()
    while it != r.first.end():
        texts.append(_text_array(deref(it)))
        inc(it)
    r.first.clear()
    cdef cpplist[vector[double]].iterator jt = r.second.begin()
    while jt != r.second.end():
        numbers.append(_number_array(deref(jt)))
        inc(jt)
    r.second.clear()
    return (texts, numbers)


cdef list _decode(items):
    """UTF-8 texts of a list of bytes (or the texts of an object array of
    str). Channel names repeat on every row, so each distinct one is decoded
    once."""
    if type(items) is np.ndarray:
        return items.tolist()
    return _decoded(items).tolist()


cdef _decoded(list items):
    """The UTF-8 texts of a list of bytes as an object array. Equal texts
    mostly share one bytes object (see _texts), so a run of the same object
    is decoded once, and each distinct text once."""
    cdef dict memo = {}
    cdef Py_ssize_t i, n = len(items)
    out = np.empty(n, dtype=object)
    cdef object[::1] mv = out
    cdef object b, s = None, prev = None
    for i in range(n):
        _look_for_signal(i)
        b = <object>PyList_GET_ITEM(items, i)
        if b is not prev:
            s = memo.get(b)
            if s is None:
                s = (<bytes>b).decode("utf-8")
                if len(memo) < 100000:
                    memo[b] = s
            prev = b
        mv[i] = s
    return out


cdef int _floats_into(list items, double[::1] mv) except -1:
    """A list of numbers into a float64 buffer of its length in one pass
    (numpy's generic conversion of a list looks at each element's type
    several times)."""
    cdef Py_ssize_t i, n = len(items)
    cdef PyObject* x
    if mv.shape[0] != n:
        raise ValueError("a result column of %d rows beside one of %d" % (n, mv.shape[0]))
    for i in range(n):
        _look_for_signal(i)
        x = PyList_GET_ITEM(items, i)
        if PyFloat_CheckExact(x):
            mv[i] = PyFloat_AS_DOUBLE(x)
        else:
            mv[i] = <object>x
    return 0


cdef _float_array(list items):
    out = np.empty(len(items), dtype=np.float64)
    _floats_into(items, out)
    return out


cdef _int_array(list items):
    """A list of whole numbers (floats) as an int64 array in one pass."""
    cdef Py_ssize_t i, n = len(items)
    out = np.empty(n, dtype=np.int64)
    cdef long long[::1] mv = out
    cdef PyObject* x
    for i in range(n):
        _look_for_signal(i)
        x = PyList_GET_ITEM(items, i)
        if PyFloat_CheckExact(x):
            mv[i] = <long long>PyFloat_AS_DOUBLE(x)
        else:
            mv[i] = <long long><double>(<object>x)
    return out


# The column helpers take a list of the typed function's results, or the
# array of _result_arrays as it stands.

cdef _text_values(items):
    return items if type(items) is np.ndarray else _decoded(items)


cdef _float_values(items):
    return items if type(items) is np.ndarray else _float_array(items)


cdef _int_values(items):
    cdef double[::1] dv
    cdef long long[::1] lv
    cdef Py_ssize_t i
    if type(items) is np.ndarray:
        base = items.base
        if type(base) is memoryview and type(base.obj) is _NumberColumn:
            # A result column of whole numbers, read only for this table:
            # converted where it lies instead of into a fresh array.
            dv = items
            ints = items.view(np.int64)
            lv = ints
            for i in range(dv.shape[0]):
                lv[i] = <long long>dv[i]
            return ints
        return items.astype(np.int64)
    return _int_array(items)


cdef _text_series(items):
    return pd.Series(_text_values(items), dtype=object, copy=False)


cdef _float_series(items):
    return pd.Series(_float_values(items), copy=False)


cdef _int_series(items):
    return pd.Series(_int_values(items), copy=False)


cdef _frame(list cols):
    """A DataFrame of (name, kind, values) columns in this order, kind "int",
    "float" or "text": one array per column, which the frame keeps as it is
    (no copy into a common block)."""
    cdef dict data = {}
    for name, kind, values in cols:
        if kind == "int":
            data[name] = _int_values(values)
        elif kind == "text":
            data[name] = _text_values(values)
        else:
            data[name] = _float_values(values)
    if not data:
        return pd.DataFrame(index=pd.RangeIndex(0))
    return pd.DataFrame(data, copy=False)


# ---- shared result tables ---------------------------------------------------

cdef _path_table(list texts, list numbers, flg_write_paths, flg_value):
    """The path attribution table of a model's result pair: texts 1 path
    texts, 2 row channels; numbers 1 path ids, 2 positions, 3 conversion
    credits, 4 value credits."""
    cols = [("path_id", "int", numbers[1])]
    if flg_write_paths == 1:
        cols.append(("path", "text", texts[1]))
    cols.append(("channel", "text", texts[2]))
    cols.append(("channel_position", "int", numbers[2]))
    cols.append(("total_conversions", "float", numbers[3]))
    if flg_value == 1:
        cols.append(("total_conversion_value", "float", numbers[4]))
    return _frame(cols)


cdef _parameters_table(list vchannels, params):
    """The parameters table: the channels, then "*mean*", beside the hidden
    parameter vector."""
    return pd.DataFrame({
        "channel": pd.Series(vchannels + ["*mean*"], dtype=object),
        "parameter": _float_series(params)})


# ---- journey files ----------------------------------------------------------

cdef extern from "functions.h" nogil:
    cdef cppclass JourneyColumn:
        string name
        bint used
    void read_journey_file(const string& file, const string& row_sep, const string& var_path,
                           const string& var_conv, const JourneyColumn& value_col,
                           const JourneyColumn& null_col, vector[string]& vy,
                           vector[unsigned long]& vc, vector[double]& vv,
                           vector[unsigned long]& vn) except +tessivar_native_error
    void refuse_same_file(const string& journeys,
                          const string& result) except +tessivar_native_error


cdef tuple _read_journey_file(file, row_sep, var_path, var_conv, var_value, var_null,
                              file_output):
    """(vy, vc, vv, vn) of a journey file, for the typed step in place of a
    DataFrame's columns: path texts, counts, values and nulls as the native
    vectors the step fills (_FileColumn). var_value and var_null are None for
    a column not read (vv, vn then empty); an empty name is a column like any
    other. A file_output that is the journey file is refused first. The
    native reader refuses a file without a converting journey."""
    cdef _FileColumn vy = _FileColumn.__new__(_FileColumn)
    cdef _FileColumn vc = _FileColumn.__new__(_FileColumn)
    cdef _FileColumn vv = _FileColumn.__new__(_FileColumn)
    cdef _FileColumn vn = _FileColumn.__new__(_FileColumn)
    cdef JourneyColumn value_col, null_col
    value_col.name = _text_argument("" if var_value is None else var_value, "var_value")
    value_col.used = var_value is not None
    null_col.name = _text_argument("" if var_null is None else var_null, "var_null")
    null_col.used = var_null is not None
    cdef string c_file = _file_name(file, "Data"), c_row_sep = _b(row_sep)
    cdef string c_path = _text_argument(var_path, "var_path")
    cdef string c_conv = _text_argument(var_conv, "var_conv")
    if file_output:
        refuse_same_file(c_file, _file_name(file_output, "file_output"))
    _c_locale()
    with nogil:
        read_journey_file(c_file, c_row_sep, c_path, c_conv, value_col, null_col, vy.texts,
                          vc.counts, vv.numbers, vn.counts)
    return vy, vc, vv, vn
