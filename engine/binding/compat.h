// The calls of the C API that the engine uses and that the oldest supported
// interpreter (3.11) does not have, each with the fallback its documentation
// describes. Only public API is used, so one source builds on 3.11 to 3.13.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030B0000
#error "cornex_gym needs Python 3.11 or newer"
#endif

#if PY_VERSION_HEX < 0x030C0000
// New in 3.12, where a static builtin type's namespace may be per interpreter
// and tp_dict empty; before it tp_dict is the namespace itself. A new reference.
static inline PyObject* PyType_GetDict(PyTypeObject* type) { return Py_XNewRef(type->tp_dict); }
#endif

namespace cx {

// The module slot that refuses an import into a subinterpreter, where the
// interpreter has one (3.12 on; it refuses in the subinterpreters that check
// their extensions). Before 3.12 there is no such slot, and a module that
// keeps its types once per process says so from its exec function:
// single_interpreter_exec() fails the import in any interpreter but the main
// one, with the slot's ImportError.
#ifdef Py_mod_multiple_interpreters
#define CX_SINGLE_INTERPRETER_SLOT {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
inline bool single_interpreter_exec(const char*) { return true; }
#else
#define CX_SINGLE_INTERPRETER_SLOT
inline bool single_interpreter_exec(const char* name) {
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
  PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters", name);
  return false;
}
#endif

}  // namespace cx
