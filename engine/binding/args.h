// Argument binding shared by every constructor, method and module function:
// positional or keyword, with the engine's count and keyword messages.
#pragma once
#include "binding/ref.h"

namespace cx {

constexpr Py_ssize_t kMaxParams = 8;

struct Params {
  const char* func;          // name used in messages ("__init__" for constructors)
  const char* const* names;  // parameter names
  Py_ssize_t count;
  Py_ssize_t required;       // the first `required` parameters have no default
};

// Binds vectorcall arguments (borrowed) into out[0..count); parameters not
// given stay nullptr. False with TypeError set on a bad call.
bool bind_args(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// The same for a tuple and a keyword dict (tp_init). `hold` keeps the
// keyword values alive.
bool bind_tuple(const Params& p, PyObject* args, PyObject* kwds, PyObject** out);

// TypeError "%.200s() takes %.8s %zd positional argument%.1s (%zd given)".
void raise_argtuple_invalid(const char* func, bool exact, Py_ssize_t num_min, Py_ssize_t num_max,
                            Py_ssize_t found);

}  // namespace cx
