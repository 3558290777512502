// Argument binding shared by every constructor, method and module function:
// positional or keyword, with the engine's count and keyword messages, or
// with the interpreter's own argument-parsing messages for the signatures
// that have always reported those.
#pragma once
#include <cstdint>

#include "binding/ref.h"

namespace cx {

constexpr Py_ssize_t kMaxParams = 17;

// Which messages a bad call gets.
enum class Messages : uint8_t {
  // "reset() takes at most 2 positional arguments (3 given)", "... got an
  // unexpected keyword argument 'x'", "... got multiple values for ...".
  kEngine,
  // The interpreter's for positional parameters (PyArg_ParseTuple's):
  // "function takes exactly 3 arguments (2 given)". The method is declared
  // without keywords, so the interpreter refuses those itself.
  kPositional,
  // The interpreter's for keyword parameters (PyArg_ParseTupleAndKeywords'):
  // "function takes at most 17 arguments (18 given)", "function missing
  // required argument 'x' (pos 2)", "'x' is an invalid keyword argument for
  // this function" (from 3.13 "this function got an unexpected keyword
  // argument 'x'"), "argument for function given by name ('x') and
  // position (1)".
  kKeywords,
};

struct Params {
  const char* func;          // name used in messages ("__init__" for constructors)
  const char* const* names;  // parameter names
  Py_ssize_t count;
  Py_ssize_t required;       // the first `required` parameters have no default
  Messages messages = Messages::kEngine;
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
