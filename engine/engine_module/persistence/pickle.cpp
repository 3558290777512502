// The pickle state of every class: reduce values in the direct or two-step
// form, state tuples in field-name order, checksums, the reconstruction
// functions and the shared restoring step.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "binding/convert.h"
#include "binding/registry.h"
#include "module_state.h"

namespace cx {

namespace {

// Returns a new tuple of the field values in state_order, the same order restore reads them back
// in. PyTuple_SET_ITEM takes over the reference from field_get, and an early return frees the
// partly filled tuple.
Ref build_state(PyObject* self, const ClassSpec& spec) {
  Ref state = steal(PyTuple_New(spec.nstate));
  if (!state) return {};
  for (size_t i = 0; i < spec.nstate; ++i) {
    PyObject* v = field_get(self, *spec.state_order[i]);
    if (v == nullptr) return {};
    PyTuple_SET_ITEM(state.get(), i, v);
  }
  return state;
}

// True when a field marked decides_form holds something other than None. Such an object might be
// reachable from its own contents, and pickle can only resolve that cycle if the object exists
// before its state is loaded. The slot is read as an object pointer, so the flag belongs on object
// fields only.
bool decides_two_step(PyObject* self, const ClassSpec& spec) {
  for (size_t i = 0; i < spec.nstate; ++i) {
    const Field& f = *spec.state_order[i];
    if (f.decides_form && slot<PyObject*>(self, f) != Py_None) return true;
  }
  return false;
}

// The direct form is (func, (type, checksum, state)). The two-step form is (func, (type, checksum,
// None), state), where pickle hands the state to __setstate__ after creating the object.
PyObject* reduce_impl(PyObject* self, PyObject* const*) {
  ClassSpec& spec = *spec_of(Py_TYPE(self));
  Ref state = build_state(self, spec);
  if (!state) return nullptr;
  Ref dict = steal(PyObject_GetAttr(self, names().__dict__));
  if (!dict) {
    // Having no instance dictionary is normal and counts as None; any other error is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    dict = none();
  }
  bool two_step = false;
  if (dict.get() != Py_None) {
    int truth = PyObject_IsTrue(dict.get());
    if (truth < 0) return nullptr;
    if (truth) {
      // A non-empty instance dictionary goes in one extra slot at the end. With nstate 4 the tuple
      // has 5 items and the dictionary is at index 4, which restore recognises by the length.
      Ref extended = steal(PyTuple_New(spec.nstate + 1));
      if (!extended) return nullptr;
      for (size_t i = 0; i < spec.nstate; ++i)
        PyTuple_SET_ITEM(extended.get(), i, Py_NewRef(PyTuple_GET_ITEM(state.get(), i)));
      PyTuple_SET_ITEM(extended.get(), spec.nstate, dict.release());
      state = extended;
      two_step = true;
    }
  }
  if (!two_step) two_step = decides_two_step(self, spec);
  // For the class "Move" this gives "__unpickle_Move", which must match a name in
  // reconstruction_functions.
  std::string fname = std::string("__unpickle_") + spec.name;
  Ref func = steal(module_global(fname.c_str()));
  if (!func) return nullptr;
  Ref checksum = steal(PyLong_FromLongLong(spec.checksums[0]));
  if (!checksum) return nullptr;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
  if (two_step) {
    Ref args = steal(PyTuple_Pack(3, type, checksum.get(), Py_None));
    if (!args) return nullptr;
    return PyTuple_Pack(3, func.get(), args.get(), state.get());
  }
  Ref args = steal(PyTuple_Pack(3, type, checksum.get(), state.get()));
  if (!args) return nullptr;
  return PyTuple_Pack(2, func.get(), args.get());
}

// The caller must already have checked that state is a tuple, as the size and item macros do not.
// Fields are stored one by one, so a failure leaves the earlier ones changed.
bool restore(PyObject* self, const ClassSpec& spec, PyObject* state) {
  Py_ssize_t len = PyTuple_GET_SIZE(state);
  for (size_t i = 0; i < spec.nstate; ++i) {
    // With nstate 4 and a tuple of 2, two fields are stored before this error is raised at index
    // 2.
    if ((Py_ssize_t)i >= len) {
      PyErr_SetString(PyExc_IndexError, "tuple index out of range");
      return false;
    }
    Ref value = borrow(PyTuple_GET_ITEM(state, i));
    if (field_set(self, *spec.state_order[i], value.get()) < 0) return false;
  }
  if (spec.after_restore) {
    // Only native caches are rebuilt: running out of memory there just leaves them empty.
    if (!no_throw(false, [&] {
          spec.after_restore(self);
          return true;
        }))
      PyErr_Clear();
  }
  // Only the first item past the fields is used. It is merged into the existing dictionary, not
  // put in its place, and an empty one is skipped so that the object needs no __dict__.
  if (len > (Py_ssize_t)spec.nstate) {
    Ref extra = borrow(PyTuple_GET_ITEM(state, spec.nstate));
    int truth = PyObject_IsTrue(extra.get());
    if (truth < 0) return false;
    if (truth) {
      Ref dict = steal(PyObject_GetAttr(self, names().__dict__));
      if (!dict) return false;
      Ref r = steal(PyObject_CallMethodOneArg(dict.get(), names().update, extra.get()));
      if (!r) return false;
    }
  }
  return true;
}

PyObject* setstate_impl(PyObject* self, PyObject* const* argv) {
  PyObject* state = argv[0];
  if (state == Py_None) {
    PyErr_SetString(PyExc_TypeError, "__setstate__() argument '__state' must be a tuple, not None");
    return nullptr;
  }
  // Tuple subclasses are refused too.
  if (!PyTuple_CheckExact(state)) {
    raise_expected("tuple", state);
    return nullptr;
  }
  if (!restore(self, *spec_of(Py_TYPE(self)), state)) return nullptr;
  Py_RETURN_NONE;
}

// Returns a borrowed reference owned by module_state. If the import or lookup fails the slot stays
// null, so the next call tries again.
PyObject* pickle_error() {
  PyObject*& cls = module_state.pickle_error;
  if (cls == nullptr) {
    Ref pickle = steal(PyImport_ImportModule("pickle"));
    if (!pickle) return nullptr;
    cls = PyObject_GetAttrString(pickle.get(), "PickleError");
  }
  return cls;
}

// A checksum in hex as Python's "%x" writes an int: a negative one keeps its
// sign ("-1234").
std::string hex_text(int64_t value) {
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value does
  // not fit the signed type. For -4660 the magnitude is 4660, printed as "-1234".
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char digits[24];
  std::snprintf(digits, sizeof digits, "%s%" PRIx64, value < 0 ? "-" : "", magnitude);
  return digits;
}

PyObject* unpickle(ClassSpec& spec, PyObject* const* argv) {
  PyObject* type = argv[0];
  int64_t checksum;
  if (!to_int64(argv[1], &checksum)) return nullptr;
  PyObject* state = argv[2];
  if (!check_arg_exact(state, &PyTuple_Type, "__state")) return nullptr;
  // Any of the three checksums is accepted, though reduce_impl writes only the first.
  if (checksum != spec.checksums[0] && checksum != spec.checksums[1] && checksum != spec.checksums[2]) {
    PyObject* cls = pickle_error();
    if (cls == nullptr) return nullptr;
    std::string text = "Incompatible checksums (0x" + hex_text(checksum) + " vs (0x" + hex_text(spec.checksums[0]) +
                       ", 0x" + hex_text(spec.checksums[1]) + ", 0x" + hex_text(spec.checksums[2]) + ") = (" +
                       spec.field_list + "))";
    PyErr_SetString(cls, text.c_str());
    return nullptr;
  }
  Ref obj;
  PyTypeObject* base = spec.type;
  if (PyType_Check(type) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type), base)) {
    // The engine class's own __new__, even when a subclass defines another one.
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    // __init__ is not run, so the fields hold what tp_new left until restore fills them.
    Ref empty = steal(PyTuple_New(0));
    if (!empty) return nullptr;
    obj = steal(base->tp_new(t, empty.get(), nullptr));
  } else {
    // Let the class's __new__ report what is wrong with `type`.
    Ref new_fn = steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(base), "__new__"));
    if (!new_fn) return nullptr;
    obj = steal(PyObject_CallOneArg(new_fn.get(), type));
  }
  if (!obj) return nullptr;
  // None comes from the two-step form: the object is returned unfilled and __setstate__ supplies
  // the state later.
  if (state != Py_None && !restore(obj.get(), spec, state)) return nullptr;
  return obj.release();
}

// The handler receives no ClassSpec at call time, so each class gets its own instantiation with
// the spec built in.
template <ClassSpec* S>
PyObject* unpickle_impl(PyObject*, PyObject* const* argv) {
  return unpickle(*S, argv);
}

const Method pickling_methods[] = {
    {"__reduce__", reduce_impl, {}, nullptr, nullptr},
    {"__setstate__", setstate_impl, {"__state"}, nullptr, nullptr},
};

// Pickles refer to these functions by name, so renaming an entry stops existing pickles from
// loading.
const Method reconstruction_functions[] = {
    {"__unpickle_Board", unpickle_impl<&board_spec>, {"__type", "__checksum", "__state"}},
    {"__unpickle_Move", unpickle_impl<&move_spec>, {"__type", "__checksum", "__state"}},
    {"__unpickle_PieceOrientation", unpickle_impl<&piece_orientation_spec>, {"__type", "__checksum", "__state"}},
    {"__unpickle_Piece", unpickle_impl<&piece_spec>, {"__type", "__checksum", "__state"}},
    {"__unpickle_PieceSet", unpickle_impl<&piece_set_spec>, {"__type", "__checksum", "__state"}},
    {"__unpickle_PlayerState", unpickle_impl<&player_state_spec>, {"__type", "__checksum", "__state"}},
    {"__unpickle_CornexGame", unpickle_impl<&game_spec>, {"__type", "__checksum", "__state"}},
};

}  // namespace

bool attach_pickling(ClassSpec& spec) { return attach_methods(spec.type, pickling_methods); }

bool bind_reconstruction_functions(PyObject* module) {
  for (const Method& m : reconstruction_functions) {
    // PyModule_AddObjectRef takes its own reference, so fn still releases the one it holds.
    Ref fn = steal(new_function(&m));
    if (!fn || PyModule_AddObjectRef(module, m.name, fn.get()) < 0) return false;
  }
  return true;
}

}  // namespace cx
