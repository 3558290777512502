// A caller's array that observation planes are written into, checked as the
// plane writers need it: int8, uint8 or float32, [>= rows, n, n, C] (or
// [>= rows, C, n, n] channels first), C-contiguous, aligned and writeable.
// `name` is the argument's name in the messages.
#pragma once
#include "binding/numpy.h"
#include "kernel/planes.h"

namespace cx::native {

// The array and its plane type, or nullptr with TypeError where `obj` is no
// array or not of a plane type. `others` is what else the argument may be, for
// the message (", None or False"), or "".
inline PyArrayObject* plane_array(PyObject* obj, const char* name, const char* others, kernel::PlaneType* type) {
  if (!PyArray_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be a NumPy array%s, got %.200s", name, others, Py_TYPE(obj)->tp_name);
    return nullptr;
  }
  auto* a = reinterpret_cast<PyArrayObject*>(obj);
  const int t = PyArray_TYPE(a);
  if (t != NPY_INT8 && t != NPY_UINT8 && t != NPY_FLOAT32) {
    PyErr_Format(PyExc_TypeError, "%s must be int8, uint8 or float32", name);
    return nullptr;
  }
  *type = t == NPY_FLOAT32 ? kernel::PlaneType::kFloat32
          : t == NPY_UINT8 ? kernel::PlaneType::kUint8 : kernel::PlaneType::kInt8;
  return a;
}

// Whether the array takes `rows` observations of n x n cells and C channels;
// false with ValueError where its shape or layout does not.
inline bool planes_fit(PyArrayObject* a, const char* name, Py_ssize_t rows, npy_intp n, npy_intp C,
                       bool channels_first) {
  const npy_intp want[3] = {channels_first ? C : n, n, channels_first ? n : C};
  bool shaped = PyArray_NDIM(a) == 4 && PyArray_DIM(a, 0) >= rows;
  for (int d = 0; shaped && d < 3; ++d) shaped = PyArray_DIM(a, d + 1) == want[d];
  if (!shaped) {
    PyErr_Format(PyExc_ValueError, "%s must have shape (at least %zd, %zd, %zd, %zd)", name, rows,
                 Py_ssize_t(want[0]), Py_ssize_t(want[1]), Py_ssize_t(want[2]));
    return false;
  }
  if (!PyArray_ISCARRAY(a)) {
    PyErr_Format(PyExc_ValueError, "%s must be C-contiguous, aligned and writeable", name);
    return false;
  }
  return true;
}

}  // namespace cx::native
