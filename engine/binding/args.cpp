/*
 * Matches a call's positional and keyword values to a parameter table and fills an output array,
 * one slot per parameter. Calls with a tuple and a dict are first rewritten as one flat array plus
 * a tuple of names, so that bind_args is the one place that does the matching. Leftover keywords
 * are examined only when the matching did not use them all, so a correct call never pays for that
 * check.
 */
#include "binding/args.h"

#include <cstring>

namespace cx {

void raise_argtuple_invalid(const char* func, bool exact, Py_ssize_t num_min, Py_ssize_t num_max,
                            Py_ssize_t found) {
  Py_ssize_t expected;
  const char* more_or_less;
  // With one required parameter out of three, 0 found gives "at least 1" and 4 found gives "at
  // most 3". When exact, both bounds are equal and only the wording changes.
  if (found < num_min) {
    expected = num_min;
    more_or_less = "at least";
  } else {
    expected = num_max;
    more_or_less = "at most";
  }
  if (exact) more_or_less = "exactly";
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func, more_or_less,
               expected, expected == 1 ? "" : "s", found);
}

namespace {

// Index of the parameter called `key`, or -1.
Py_ssize_t param_index(const Params& p, PyObject* key) {
  for (Py_ssize_t i = 0; i < p.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, p.names[i]) == 0) return i;
  }
  return -1;
}

bool raise_keyword(const Params& p, PyObject* key, Py_ssize_t nargs) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", p.func);
    return false;
  }
  Py_ssize_t i = param_index(p, key);
  if (i < 0) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", p.func, key);
    return false;
  }
  // An index below nargs means that a positional value already filled this parameter.
  if (i < nargs) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", p.func, key);
    return false;
  }
  return true;
}

}  // namespace

bool bind_args(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  const bool exact = p.required == p.count;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  // Too few positional values are final only without keywords; otherwise a keyword may still
  // supply the missing ones, which the loop below finds out.
  if (nargs > p.count || (nkw == 0 && nargs < p.required)) {
    raise_argtuple_invalid(p.func, exact, p.required, p.count, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < p.count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  if (nkw == 0) return true;

  // In a vectorcall the keyword values follow the positional ones directly, in the order of
  // kwnames.
  PyObject* const* kwvalues = args + nargs;
  Py_ssize_t unused = nkw;
  // Parameters after the positional ones are looked up by name, in order; a
  // required one that is missing is reported with its position as the count.
  for (Py_ssize_t i = nargs; i < p.count; ++i) {
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, p.names[i]) == 0) {
        out[i] = kwvalues[k];
        --unused;
        break;
      }
    }
    if (out[i] == nullptr && i < p.required) {
      raise_argtuple_invalid(p.func, exact, p.required, p.count, i);
      return false;
    }
  }
  // For parameters a and b, the call f(1, a=2, b=3) matches b by name, while a stays unused
  // because its slot is positional. raise_keyword then reports multiple values for a.
  if (unused > 0) {
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (!raise_keyword(p, PyTuple_GET_ITEM(kwnames, k), nargs)) return false;
    }
  }
  return true;
}

bool bind_tuple(const Params& p, PyObject* args, PyObject* kwds, PyObject** out) {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
  if (nkw == 0) return bind_args(p, &PyTuple_GET_ITEM(args, 0), nargs, nullptr, out);
  // Lay the call out as a vectorcall: positional values, then keyword values,
  // with the keyword names in call order.
  PyObject* stack[kMaxParams * 2 + 16];
  PyObject** all = stack;
  Ref buffer;
  // With kMaxParams at 8 the stack array has 32 slots, so the list is needed only for larger
  // calls.
  if (nargs + nkw > (Py_ssize_t)(sizeof(stack) / sizeof(stack[0]))) {
    // More arguments than any signature has: the count is wrong anyway.
    if (nargs > p.count) {
      raise_argtuple_invalid(p.func, p.required == p.count, p.required, p.count, nargs);
      return false;
    }
    buffer = steal(PyList_New(nargs + nkw));
    if (!buffer) return false;
    all = &PyList_GET_ITEM(buffer.get(), 0);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) all[i] = PyTuple_GET_ITEM(args, i);
  Ref names = steal(PyTuple_New(nkw));
  if (!names) return false;
  Py_ssize_t pos = 0, k = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwds, &pos, &key, &value)) {
    // PyTuple_SET_ITEM steals a reference and PyDict_Next only lends one, hence the extra count.
    // The values stay borrowed from the dict.
    Py_INCREF(key);
    PyTuple_SET_ITEM(names.get(), k, key);
    all[nargs + k] = value;
    ++k;
  }
  // out receives the object pointers themselves, so it stays usable after the buffer is gone, as
  // long as args and kwds keep the values alive.
  bool ok = bind_args(p, all, nargs, names.get(), out);
  if (buffer) {
    // The list did not own these slots.
    for (Py_ssize_t i = 0; i < nargs + nkw; ++i) PyList_SET_ITEM(buffer.get(), i, nullptr);
  }
  return ok;
}

}  // namespace cx
