// Calls from the game to the Python-visible surface of its board, piece set
// and players.
#pragma once
#include "binding/convert.h"
#include "module_state.h"

namespace cx {

// obj.name(args...) by ordinary method lookup.
template <class... A>
inline PyObject* call_method(PyObject* obj, PyObject* name, A... args) {
  PyObject* stack[] = {obj, args...};
  return PyObject_VectorcallMethod(name, stack, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// obj.name(args...) as a truth value (-1 on error).
template <class... A>
inline int call_truth(PyObject* obj, PyObject* name, A... args) {
  Ref r = steal(call_method(obj, name, args...));
  if (!r) return -1;
  return to_truth(r.get());
}

inline Ref py_int(long long v) { return steal(PyLong_FromLongLong(v)); }

// seq[index] with Python indexing (a list fast; anything else generically).
inline Ref get_item(PyObject* seq, long long index) {
  if (PyList_CheckExact(seq)) {
    Py_ssize_t n = PyList_GET_SIZE(seq);
    long long i = index < 0 ? index + n : index;
    if (i < 0 || i >= n) {
      PyErr_SetString(PyExc_IndexError, "list index out of range");
      return {};
    }
    return borrow(PyList_GET_ITEM(seq, i));
  }
  Ref key = py_int(index);
  if (!key) return {};
  return steal(PyObject_GetItem(seq, key.get()));
}

// container[index] where the container may be None (not subscriptable).
inline Ref subscript(PyObject* container, long long index) {
  if (container == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return {};
  }
  return get_item(container, index);
}

// An element that must be an instance of `type` (None rejected too).
inline bool require_instance(PyObject* obj, PyTypeObject* type) {
  if (PyObject_TypeCheck(obj, type)) return true;
  raise_cannot_convert(obj, type);
  return false;
}

inline void raise_none_not_iterable() { PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable"); }

}  // namespace cx
