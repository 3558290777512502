// The types of a module that owns them (heap types, one set per module
// object): one description per type, turned into the type by make_type.
// Attributes are the binding layer's fields (computed ones), methods take
// their arguments through the shared binder (binding/args.h).
#pragma once
#include <span>

#include "binding/args.h"
#include "binding/fields.h"

namespace cx {

struct TypeSpec {
  const char* name;          // dotted: the module's name, then the type's
  const char* doc = nullptr;  // "Name(signature)\n--\n\n" followed by the docstring
  Py_ssize_t basicsize;
  unsigned long flags = 0;  // beyond Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE
  newfunc new_object;
  initproc init = nullptr;
  destructor dealloc;
  traverseproc traverse = nullptr;  // with Py_TPFLAGS_HAVE_GC; it visits the type too
  std::span<const Field> fields;    // Kind::Computed: read-only attributes
  PyMethodDef* methods;             // ends with an empty entry
  // The attribute table made from `fields`, once: every type made from the
  // spec (one per module object) points to it.
  mutable PyGetSetDef* getset = nullptr;
};

// A new heap type of `module` (new reference), or nullptr with an error set.
PyTypeObject* make_type(PyObject* module, const TypeSpec& spec);

// A read-only attribute: its name, its getter and its docstring.
constexpr Field computed(const char* name, getter get, const char* doc = nullptr) {
  Field f{name, Kind::Computed};
  f.get = get;
  f.doc = doc;
  return f;
}

// Methods whose parameters `P` declares: impl(self, argv) gets the arguments
// bound (parameters not given are nullptr). With keywords (method) it is
// called as METH_FASTCALL | METH_KEYWORDS; without (positional_method), as
// METH_VARARGS, whose keywords the interpreter refuses itself with its own
// message.
using BoundImpl = PyObject* (*)(PyObject* self, PyObject* const* argv);

template <const Params& P, BoundImpl Impl>
PyObject* bound_keywords(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[kMaxParams];
  if (!bind_args(P, args, nargs, kwnames, argv)) return nullptr;
  return no_throw<PyObject*>(nullptr, [&] { return Impl(self, argv); });
}

template <const Params& P, BoundImpl Impl>
PyObject* bound_positional(PyObject* self, PyObject* args) {
  PyObject* argv[kMaxParams];
  if (!bind_args(P, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr, argv)) return nullptr;
  return no_throw<PyObject*>(nullptr, [&] { return Impl(self, argv); });
}

// The method table entry of such a method (`flags`: METH_CLASS or METH_STATIC, or 0).
template <const Params& P, BoundImpl Impl>
constexpr PyMethodDef method(const char* doc, int flags = 0) {
  static_assert(P.count <= kMaxParams);
  return {P.func, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bound_keywords<P, Impl>)),
          METH_FASTCALL | METH_KEYWORDS | flags, doc};
}
template <const Params& P, BoundImpl Impl>
constexpr PyMethodDef positional_method(const char* doc, int flags = 0) {
  static_assert(P.count <= kMaxParams);
  return {P.func, &bound_positional<P, Impl>, METH_VARARGS | flags, doc};
}

// The module state of the module that made `type` (or the type it derives
// from) with `def`; nullptr with TypeError set when there is none.
void* module_state_of(PyTypeObject* type, PyModuleDef* def);

}  // namespace cx
