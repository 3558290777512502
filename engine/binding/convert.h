// The shared conversions and error formats of every class: 32-bit integers,
// truth values, the container and class checks, and the checks on results.
#pragma once
#include <cstdint>

#include "binding/ref.h"

namespace cx {

// Integer conversion of fields and parameters: ints within 32 bits, other
// objects through their integer conversion. False with an error set on failure.
bool to_int32(PyObject* value, int32_t* out);
// Signed 64-bit variant (pickle checksums).
bool to_int64(PyObject* value, int64_t* out);
// Truth value: True/False/None directly, anything else by its truth test.
// Returns -1 with an error set.
int to_truth(PyObject* value);

// TypeError "Expected %s, got %.200s".
void raise_expected(const char* type_name, PyObject* got);
// TypeError "Cannot convert %.200s to %.200s".
void raise_cannot_convert(PyObject* got, PyTypeObject* to);
// TypeError "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)".
void raise_arg_type(const char* arg, const char* expected, PyObject* got);
// TypeError "Argument '%.200s' must not be None".
void raise_arg_none(const char* arg);
// NotImplementedError "__del__".
void raise_del();
// KeyError for a missing key, as a dict lookup raises it: the key is the one
// argument, also when it is a tuple.
void raise_key_error(PyObject* key);

// Exact builtin container (or None) checks, raising "Expected %s, got %.200s".
inline bool check_exact(PyObject* v, PyTypeObject* type, const char* name) {
  if (Py_IS_TYPE(v, type) || v == Py_None) return true;
  raise_expected(name, v);
  return false;
}
// Instance of a module class or a subclass (or None), raising "Cannot convert".
inline bool check_class(PyObject* v, PyTypeObject* type) {
  if (v == Py_None || PyObject_TypeCheck(v, type)) return true;
  raise_cannot_convert(v, type);
  return false;
}
// Parameter checks: exact builtin type or None; module class or subclass or None.
inline bool check_arg_exact(PyObject* v, PyTypeObject* type, const char* arg) {
  if (Py_IS_TYPE(v, type) || v == Py_None) return true;
  raise_arg_type(arg, type->tp_name, v);
  return false;
}
inline bool check_arg_class(PyObject* v, PyTypeObject* type, const char* arg, bool none_ok = true) {
  if (v == Py_None) {
    if (none_ok) return true;
    raise_arg_none(arg);
    return false;
  }
  if (PyObject_TypeCheck(v, type)) return true;
  raise_arg_type(arg, type->tp_name, v);
  return false;
}

// Declared results.
PyObject* result_exact(PyObject* r, PyTypeObject* type, const char* name);  // steals r
PyObject* result_class(PyObject* r, PyTypeObject* type);                    // steals r
PyObject* result_int(PyObject* r);                                          // steals r

// Unpacks a pair (tuple, list or any iterable) into two 32-bit integers.
bool unpack_pair(PyObject* item, int32_t* a, int32_t* b);

// An (x, y) tuple of ints (shared for small non-negative coordinates).
PyObject* make_pair(long x, long y);

// The pairs make_pair shares: the cells of boards up to 64 x 64. The table
// belongs to the engine module's state, which hands it over at exec; a
// module that hands over none shares no pairs.
struct SharedPairs {
  static constexpr long kSize = 64;
  PyObject* items[kSize][kSize];
};
void share_pairs(SharedPairs* table);

}  // namespace cx
