/*
 * Converts Python values to C integers, truth values and pairs, and raises the errors that go with
 * them. Both integer conversions take ints directly, send other objects through int_of, and leave
 * the range check to long_in_range. The result functions take over a reference and give back the
 * same object, a converted one, or nullptr after an error. make_pair builds coordinate tuples and
 * reuses small ones once share_pairs has installed a table.
 */
#include "binding/convert.h"

#include <climits>

namespace cx {

namespace {

// The integer conversion of a non-int: its __int__, which must give an int.
Ref int_of(PyObject* value) {
  // Only the __int__ slot counts, so a type with just __index__ is refused, and so is a str. A
  // float has the slot: 2.9 becomes 2.
  PyNumberMethods* nb = Py_TYPE(value)->tp_as_number;
  if (nb == nullptr || nb->nb_int == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
    return {};
  }
  Ref result = steal(nb->nb_int(value));
  if (!result) return {};
  if (PyLong_CheckExact(result.get())) return result;
  if (PyLong_Check(result.get())) {
    // A negative return means that the warning was turned into an exception, so the conversion
    // fails with it.
    if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                         "__int__ returned non-int (type %.200s).  The ability to return an "
                         "instance of a strict subclass of int is deprecated, and may be "
                         "removed in a future version of Python.",
                         Py_TYPE(result.get())->tp_name) < 0)
      return {};
    return result;
  }
  PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(result.get())->tp_name);
  return {};
}

bool long_in_range(PyObject* value, long long lo, long long hi, long long* out, const char* message) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  // -1 is both a valid value and the error mark, so PyErr_Occurred decides. A value beyond 64 bits
  // also yields -1 but sets only overflow, which the next test turns into the message.
  if (v == -1 && PyErr_Occurred()) return false;
  // For a 32-bit target, 2147483648 fits in v but is one above hi. For a 64-bit target the bounds
  // cannot fail, and overflow alone decides.
  if (overflow != 0 || v < lo || v > hi) {
    PyErr_SetString(PyExc_OverflowError, message);
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

bool to_int32(PyObject* value, int32_t* out) {
  long long v;
  if (PyLong_Check(value)) {
    if (!long_in_range(value, INT_MIN, INT_MAX, &v, "value too large to convert to int")) return false;
  } else {
    Ref number = int_of(value);
    if (!number) return false;
    if (!long_in_range(number.get(), INT_MIN, INT_MAX, &v, "value too large to convert to int")) return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

bool to_int64(PyObject* value, int64_t* out) {
  long long v;
  const char* message = "value too large to convert to int64_t";
  if (PyLong_Check(value)) {
    if (!long_in_range(value, LLONG_MIN, LLONG_MAX, &v, message)) return false;
  } else {
    Ref number = int_of(value);
    if (!number) return false;
    if (!long_in_range(number.get(), LLONG_MIN, LLONG_MAX, &v, message)) return false;
  }
  *out = v;
  return true;
}

// Only the last step can fail, since an object's __bool__ or __len__ may raise.
int to_truth(PyObject* value) {
  if (value == Py_True) return 1;
  if (value == Py_False || value == Py_None) return 0;
  return PyObject_IsTrue(value);
}

void raise_expected(const char* type_name, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type_name, Py_TYPE(got)->tp_name);
}

void raise_cannot_convert(PyObject* got, PyTypeObject* to) {
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(got)->tp_name, to->tp_name);
}

void raise_arg_type(const char* arg, const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", arg, expected,
               Py_TYPE(got)->tp_name);
}

void raise_arg_none(const char* arg) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' must not be None", arg);
}

void raise_del() { PyErr_SetString(PyExc_NotImplementedError, "__del__"); }

// A null r means that an error is already set, and it passes through. The message reads r's type,
// so it must be made before the reference is dropped.
PyObject* result_exact(PyObject* r, PyTypeObject* type, const char* name) {
  if (r == nullptr || Py_IS_TYPE(r, type) || r == Py_None) return r;
  raise_expected(name, r);
  Py_DECREF(r);
  return nullptr;
}

// Unlike result_exact, this accepts instances of subclasses too.
PyObject* result_class(PyObject* r, PyTypeObject* type) {
  if (r == nullptr || r == Py_None || PyObject_TypeCheck(r, type)) return r;
  raise_cannot_convert(r, type);
  Py_DECREF(r);
  return nullptr;
}

PyObject* result_int(PyObject* r) {
  if (r == nullptr || PyLong_Check(r) || r == Py_None) return r;
  // From here owned drops the caller's reference on both exits, after r was last used. A float
  // such as 2.5 comes back as the int 2.
  Ref owned = steal(r);
  if (PyNumber_Check(r)) return PyNumber_Long(r);
  raise_expected("int", r);
  return nullptr;
}

namespace {

void raise_need_more(Py_ssize_t found) {
  PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
}

void raise_too_many() { PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2); }

}  // namespace

// Exact tuples and lists are read in place; everything else, their subclasses included, goes
// through its iterator, so an overridden __iter__ is honoured. On failure a may already hold the
// first number.
bool unpack_pair(PyObject* item, int32_t* a, int32_t* b) {
  if (PyTuple_CheckExact(item) || PyList_CheckExact(item)) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(item);
    if (n != 2) {
      if (n > 2)
        raise_too_many();
      else
        raise_need_more(n);
      return false;
    }
    // Hold both items: the first conversion may run Python code that
    // shrinks a list.
    Ref first = borrow(PySequence_Fast_GET_ITEM(item, 0));
    Ref second = borrow(PySequence_Fast_GET_ITEM(item, 1));
    return to_int32(first.get(), a) && to_int32(second.get(), b);
  }
  Ref it = steal(PyObject_GetIter(item));
  if (!it) return false;
  Ref values[2];
  for (Py_ssize_t i = 0; i < 2; ++i) {
    values[i] = steal(PyIter_Next(it.get()));
    if (!values[i]) {
      // No exception means that the iterator simply ended. After one item i is 1, and the message
      // reads "need more than 1 value to unpack".
      if (!PyErr_Occurred()) raise_need_more(i);
      return false;
    }
  }
  // One item past the pair is enough to prove that there are too many, so even an endless iterator
  // stops here.
  Ref extra = steal(PyIter_Next(it.get()));
  if (extra) {
    raise_too_many();
    return false;
  }
  // A null extra is either the normal end or an error raised by the iterator; only the error fails
  // the call.
  if (PyErr_Occurred()) return false;
  return to_int32(values[0].get(), a) && to_int32(values[1].get(), b);
}

namespace {

// Each Ref frees its int on an early return. PyTuple_SET_ITEM steals references, so release()
// hands both over once the tuple exists.
PyObject* new_pair(long x, long y) {
  Ref px = steal(PyLong_FromLong(x));
  if (!px) return nullptr;
  Ref py = steal(PyLong_FromLong(y));
  if (!py) return nullptr;
  PyObject* pair = PyTuple_New(2);
  if (pair == nullptr) return nullptr;
  PyTuple_SET_ITEM(pair, 0, px.release());
  PyTuple_SET_ITEM(pair, 1, py.release());
  return pair;
}

}  // namespace

namespace {
SharedPairs* shared_pairs = nullptr;  // the engine module's, from its exec on
}  // namespace

// The table is used in place, not copied, so it must stay alive while it is installed. Passing
// nullptr turns sharing off.
void share_pairs(SharedPairs* table) { shared_pairs = table; }

PyObject* make_pair(long x, long y) {
  // Pairs of small non-negative coordinates are made once and shared: a
  // tuple of two ints cannot change, and the same cells are asked for again
  // and again. Untracked, as the collector itself leaves tuples of ints.
  constexpr long kShared = SharedPairs::kSize;
  // With kSize at 64, (63, 0) has a slot, while (64, 0) and (-1, 0) have none and get a new tuple
  // on each call.
  PyObject** slot = shared_pairs != nullptr && x >= 0 && y >= 0 && x < kShared && y < kShared
                        ? &shared_pairs->items[x][y]
                        : nullptr;
  if (slot != nullptr && *slot != nullptr) return Py_NewRef(*slot);
  PyObject* pair = new_pair(x, y);
  // The table keeps one reference and the caller gets the other. After a failed creation the slot
  // stays null, so a later call tries again.
  if (slot != nullptr && pair != nullptr) {
    PyObject_GC_UnTrack(pair);
    *slot = Py_NewRef(pair);
  }
  return pair;
}

// PyErr_SetObject spreads a tuple value over the exception's arguments, so a bare key (1, 2) would
// become KeyError(1, 2). Wrapped in a tuple of one, it stays a single argument.
void raise_key_error(PyObject* key) {
  PyObject* args = PyTuple_Pack(1, key);
  if (args == nullptr) return;
  PyErr_SetObject(PyExc_KeyError, args);
  Py_DECREF(args);
}

}  // namespace cx
