// Owning reference to a Python object: no function in the engine manages
// reference counts by hand.
#pragma once
#include "binding/compat.h"
#include <exception>
#include <new>
#include <utility>

namespace cx {

class Ref {
 public:
  Ref() = default;
  Ref(const Ref& other) : p_(other.p_) { Py_XINCREF(p_); }
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ~Ref() { Py_XDECREF(p_); }

  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  // Takes over a new reference (nullptr allowed: it marks a failed call).
  static Ref steal(PyObject* p) { return Ref(p); }
  // Adds a reference to a borrowed one.
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

inline Ref steal(PyObject* p) { return Ref::steal(p); }
inline Ref borrow(PyObject* p) { return Ref::borrow(p); }
inline Ref none() { return Ref::borrow(Py_None); }

// Replaces an object slot safely: the old value is released only after the
// slot already holds the new one, so a destructor that runs Python code never
// sees a dangling slot.
inline void assign_slot(PyObject** slot, PyObject* value) {
  PyObject* old = *slot;
  Py_INCREF(value);
  *slot = value;
  Py_XDECREF(old);
}

// Runs native code that may throw (std::bad_alloc from a container) so that
// no C++ exception crosses into the interpreter: it becomes MemoryError or
// RuntimeError, and `failed` is returned.
template <class R, class F>
R no_throw(R failed, F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return failed;
}

}  // namespace cx
