// Methods and module functions of the engine. They are objects of one small
// callable type that binds like a Python function, carries a docstring, a
// text signature and `__annotations__` (the declared result type), and is
// called through vectorcall with the shared argument binding.
#pragma once
#include "binding/args.h"

namespace cx {

using MethodImpl = PyObject* (*)(PyObject* self, PyObject* const* argv);

struct Method {
  const char* name;
  MethodImpl impl;
  const char* params[kMaxParams] = {};  // all required, in order
  const char* doc = nullptr;
  const char* annotation = nullptr;     // the "return" annotation, if declared
};

// Makes a method of `owner` (argument 0 of a call must be an instance).
PyObject* new_method(const Method* def, PyTypeObject* owner);
// Makes a module-level function (no self).
PyObject* new_function(const Method* def);

// Puts methods into a type's dictionary (after the type is ready).
bool attach_methods(PyTypeObject* type, const Method* defs, size_t count);

template <size_t N>
bool attach_methods(PyTypeObject* type, const Method (&defs)[N]) {
  return attach_methods(type, defs, N);
}

// True when `callable` is the engine method object `builtin` bound to `self`,
// or `builtin` itself: a lookup on the instance found no override.
bool is_builtin_method(PyObject* callable, PyObject* builtin);

bool function_type_ready();

}  // namespace cx
