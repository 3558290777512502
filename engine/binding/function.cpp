/*
 * Turns a Method table entry into a Python callable that remembers the type it belongs to, if it
 * has one. function_type_ready fills in FunctionType and has to succeed before new_method,
 * new_function or attach_methods build an object through make. A call enters function_vectorcall,
 * which splits off and checks the receiver, binds the remaining arguments into an array and runs
 * the entry's impl. Attribute lookup on an instance goes through function_descr_get, and
 * is_builtin_method later looks inside the bound method it made.
 */
#include "binding/function.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "binding/classdef.h"

#include "binding/names.h"

namespace cx {

namespace {

// def and owner are plain pointers without a reference, so the table entry and the type must
// outlive the object; qualname and annotations are owned.
struct EngineFunction {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const Method* def;
  PyTypeObject* owner;  // nullptr for module functions
  Params params;
  PyObject* qualname;
  PyObject* annotations;
};

PyTypeObject FunctionType = static_type();

// For a method, argument 0 is the receiver: Board.is_empty(b, 1, 2) arrives with nargs 3 and
// leaves self = b, args moved on to 1, 2 and nargs 2. A module function keeps self null and all
// its arguments.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* fn = reinterpret_cast<EngineFunction*>(callable);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject* self = nullptr;
  if (fn->owner != nullptr) {
    if (nargs < 1) {
      PyErr_Format(PyExc_TypeError, "unbound method %s.%s() needs an argument", fn->owner->tp_name,
                   fn->def->name);
      return nullptr;
    }
    self = args[0];
    if (!PyObject_TypeCheck(self, fn->owner)) {
      PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%s' object",
                   fn->def->name, fn->owner->tp_name, Py_TYPE(self)->tp_name);
      return nullptr;
    }
    ++args;
    --nargs;
  }
  PyObject* values[kMaxParams];
  if (!bind_args(fn->params, args, nargs, kwnames, values)) return nullptr;
  // Keep the receiver alive for the whole call, whatever the method does.
  Ref hold = borrow(self);
  return no_throw<PyObject*>(nullptr, [&] { return fn->def->impl(self, values); });
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  auto* fn = reinterpret_cast<EngineFunction*>(self);
  // Lookup on the class, or of a module function, gives the object itself; only a method found on
  // an instance is bound.
  if (obj == nullptr || obj == Py_None || fn->owner == nullptr) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

void function_dealloc(PyObject* self) {
  auto* fn = reinterpret_cast<EngineFunction*>(self);
  // Either may be null when make gives up half way.
  Py_XDECREF(fn->qualname);
  Py_XDECREF(fn->annotations);
  Py_TYPE(self)->tp_free(self);
}

PyObject* function_repr(PyObject* self) {
  auto* fn = reinterpret_cast<EngineFunction*>(self);
  if (fn->owner) return PyUnicode_FromFormat("<method '%s' of '%s' objects>", fn->def->name, fn->owner->tp_name);
  return PyUnicode_FromFormat("<built-in function %s>", fn->def->name);
}

EngineFunction* as_fn(PyObject* self) { return reinterpret_cast<EngineFunction*>(self); }

PyObject* get_name(PyObject* self, void*) { return PyUnicode_FromString(as_fn(self)->def->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_fn(self)->qualname); }
PyObject* get_doc(PyObject* self, void*) {
  const char* doc = as_fn(self)->def->doc;
  if (doc == nullptr) Py_RETURN_NONE;
  return PyUnicode_FromString(doc);
}
PyObject* get_module(PyObject*, void*) { return PyUnicode_FromString("cornex_gym.core.cornex_engine"); }
PyObject* get_annotations(PyObject* self, void*) { return Py_NewRef(as_fn(self)->annotations); }
PyObject* get_objclass(PyObject* self, void*) {
  PyTypeObject* owner = as_fn(self)->owner;
  if (owner == nullptr) Py_RETURN_NONE;
  return Py_NewRef(reinterpret_cast<PyObject*>(owner));
}
// A method with parameters x and y gives ($self, x, y), a module function with the same ones (x,
// y).
PyObject* get_text_signature(PyObject* self, void*) {
  EngineFunction* fn = as_fn(self);
  std::string sig = "(";
  bool first = true;
  if (fn->owner) {
    sig += "$self";
    first = false;
  }
  for (Py_ssize_t i = 0; i < fn->params.count; ++i) {
    if (!first) sig += ", ";
    sig += fn->params.names[i];
    first = false;
  }
  sig += ")";
  return PyUnicode_FromString(sig.c_str());
}

// Pickled by reference, like any module-level function.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_fn(self)->qualname); }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__objclass__", get_objclass, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* make(const Method* def, PyTypeObject* owner) {
  auto* fn = PyObject_New(EngineFunction, &FunctionType);
  if (fn == nullptr) return nullptr;
  fn->vectorcall = function_vectorcall;
  fn->def = def;
  fn->owner = owner;
  // PyObject_New leaves these fields unset and the deallocator reads them, so they are cleared
  // before an early return can drop the object.
  fn->qualname = nullptr;
  fn->annotations = nullptr;
  // Unused entries of params are null, so the count ends at the first of them or at kMaxParams.
  Py_ssize_t count = 0;
  while (count < kMaxParams && def->params[count] != nullptr) ++count;
  fn->params = Params{def->name, def->params, count, count};
  Ref self = steal(reinterpret_cast<PyObject*>(fn));
  if (owner) {
    // tp_name may be dotted: for a type a.b.Board and a method copy the result is Board.copy.
    const char* dot = strrchr(owner->tp_name, '.');
    fn->qualname = PyUnicode_FromFormat("%s.%s", dot ? dot + 1 : owner->tp_name, def->name);
  } else {
    fn->qualname = PyUnicode_FromString(def->name);
  }
  fn->annotations = PyDict_New();
  if (!fn->qualname || !fn->annotations) return nullptr;
  if (def->annotation) {
    Ref ann = steal(PyUnicode_FromString(def->annotation));
    if (!ann || PyDict_SetItemString(fn->annotations, "return", ann.get()) < 0) return nullptr;
  }
  return self.release();
}

}  // namespace

bool function_type_ready() {
  FunctionType.tp_name = "cornex_gym.core.cornex_engine.engine_method";
  FunctionType.tp_basicsize = sizeof(EngineFunction);
  // The method descriptor flag lets the interpreter pass the receiver as argument 0 without
  // creating a bound method first, which is how function_vectorcall expects it.
  FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
  FunctionType.tp_vectorcall_offset = offsetof(EngineFunction, vectorcall);
  FunctionType.tp_call = PyVectorcall_Call;
  FunctionType.tp_descr_get = function_descr_get;
  FunctionType.tp_dealloc = function_dealloc;
  FunctionType.tp_repr = function_repr;
  FunctionType.tp_getset = function_getset;
  FunctionType.tp_methods = function_methods;
  return PyType_Ready(&FunctionType) == 0;
}

PyObject* new_method(const Method* def, PyTypeObject* owner) { return make(def, owner); }
PyObject* new_function(const Method* def) { return make(def, nullptr); }

bool attach_methods(PyTypeObject* type, const Method* defs, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    Ref fn = steal(new_method(&defs[i], type));
    if (!fn || PyDict_SetItemString(type->tp_dict, defs[i].name, fn.get()) < 0) return false;
  }
  // Writing to tp_dict directly bypasses the type's attribute cache, which could otherwise keep
  // answering with stale lookups.
  PyType_Modified(type);
  return true;
}

bool is_builtin_method(PyObject* callable, PyObject* builtin) {
  if (callable == builtin) return true;
  // Each lookup on an instance creates a new bound method, so the function inside it is what gets
  // compared.
  return PyMethod_Check(callable) && PyMethod_GET_FUNCTION(callable) == builtin;
}

}  // namespace cx
