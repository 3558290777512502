// Initialisation of cornex_gym.core.cornex_engine: multi-phase, once per
// process, into one interpreter only. The module object owns the module's
// state (engine_module/module_state.h): its traverse, clear and free hooks cover it.
#define CX_NUMPY_INIT
#include "binding/numpy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "binding/registry.h"
#include "c_api/c_api.h"
#include "module_state.h"

namespace cx {

namespace {

// Strong reference, never released once initialised: the module, and so
// its state, lives as long as the process.
PyObject* the_module = nullptr;
// The value -1 means that no interpreter has imported the module yet. module_create records the
// first ID here and nothing resets it, not even a failed exec.
int64_t first_interpreter = -1;

// A missing attribute counts as success and leaves the module without `to`; any other lookup error
// returns false with its exception set. With skip_none a None value is not copied either:
// submodule_search_locations is None for a plain module, and a `__path__` attribute would mark it
// as a package.
bool copy_spec_attr(PyObject* spec, PyObject* module, const char* from, const char* to, bool skip_none) {
  Ref value = steal(PyObject_GetAttrString(spec, from));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  if (skip_none && value.get() == Py_None) return true;
  return PyObject_SetAttrString(module, to, value.get()) == 0;
}

// The interpreter check comes before the shortcut through the_module, so a second interpreter gets
// ImportError and never the first one's object. A repeated import in the same interpreter receives
// a new reference to the existing module, which module_exec then accepts without running its steps
// again.
PyObject* module_create(PyObject* spec, PyModuleDef*) {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (first_interpreter == -1) {
    first_interpreter = id;
    // PyInterpreterState_GetID reports failure as -1 with an exception set. first_interpreter then
    // still reads as unset, so a later import can try again.
    if (id == -1) return nullptr;
  } else if (first_interpreter != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return nullptr;
  }
  if (the_module != nullptr) return Py_NewRef(the_module);
  Ref name = steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module = steal(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  if (!copy_spec_attr(spec, module.get(), "loader", "__loader__", false) ||
      !copy_spec_attr(spec, module.get(), "origin", "__file__", false) ||
      !copy_spec_attr(spec, module.get(), "parent", "__package__", false) ||
      !copy_spec_attr(spec, module.get(), "submodule_search_locations", "__path__", true))
    return nullptr;
  return module.release();
}

// Compares major and minor only, so any 3.x patch release matches a build for the same 3.x. A
// version string that cannot be parsed passes. A mismatch merely warns, and the result is false
// only when the warning filters turn that warning into an exception.
bool check_version() {
  const char* rt = Py_GetVersion();
  int major = 0, minor = 0;
  if (std::sscanf(rt, "%d.%d", &major, &minor) != 2) return true;
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
  return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                          "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                          PY_MAJOR_VERSION, PY_MINOR_VERSION, "cornex_gym.core.cornex_engine", "does not match",
                          major, minor) == 0;
}

// The type must be readied before it is published. PyModule_AddObjectRef takes a reference of its
// own, so the spec's pointer is not consumed.
bool add_class(PyObject* module, ClassSpec& spec) {
  if (!ready_class(spec)) return false;
  return PyModule_AddObjectRef(module, spec.name, reinterpret_cast<PyObject*>(spec.type)) == 0;
}

// <package>._engine_debug, in sys.modules only: diagnostics that are no part
// of the engine's surface.
PyObject* debug_misses(PyObject*, PyObject*) { return fast_path_misses(); }
PyObject* debug_reset_misses(PyObject*, PyObject*) {
  reset_fast_path_misses();
  Py_RETURN_NONE;
}

PyObject* debug_searches(PyObject*, PyObject*) { return move_search_counts(); }
PyObject* debug_reset_searches(PyObject*, PyObject*) {
  reset_move_search_counts();
  Py_RETURN_NONE;
}

PyObject* debug_verifications(PyObject*, PyObject*) { return action_space_verifications(); }
PyObject* debug_tokens(PyObject*, PyObject*) { return PyLong_FromSsize_t(live_watch_tokens); }

PyMethodDef debug_methods[] = {
    {"fast_path_misses", debug_misses, METH_NOARGS,
     "fast_path_misses()\n--\n\nCounts of the legality queries the object path answered, by the reason the fast "
     "path declined."},
    {"reset_fast_path_misses", debug_reset_misses, METH_NOARGS, "reset_fast_path_misses()\n--\n\nZero the counts."},
    {"move_search_counts", debug_searches, METH_NOARGS,
     "move_search_counts()\n--\n\nCounts of the has_valid_moves calls, of the searches computed and of those "
     "answered from the game's memo of the same position."},
    {"reset_move_search_counts", debug_reset_searches, METH_NOARGS,
     "reset_move_search_counts()\n--\n\nZero the counts."},
    {"action_space_verifications", debug_verifications, METH_NOARGS,
     "action_space_verifications()\n--\n\nHow often a game verified the Python form of its action space item by "
     "item."},
    {"live_watch_tokens", debug_tokens, METH_NOARGS,
     "live_watch_tokens()\n--\n\nThe change counters that verified Moves and their action spaces share, alive now."},
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 declares that this module keeps its state in globals: the counters it reports belong
// to the process, not to a module object.
PyModuleDef debug_def = {
    PyModuleDef_HEAD_INIT, "_engine_debug", "Diagnostics of the engine's native paths.", -1, debug_methods,
    nullptr, nullptr, nullptr, nullptr,
};

// Puts the diagnostics beside the engine in its package. For `cornex_gym.core.cornex_engine`, `dot
// + 1 - name` keeps `cornex_gym.core.` with its final dot, giving `cornex_gym.core._engine_debug`;
// a name without a dot gives the bare `_engine_debug`.
bool add_debug_module(PyObject* module) {
  const char* name = PyModule_GetName(module);
  if (name == nullptr) return false;
  const char* dot = std::strrchr(name, '.');
  std::string full = dot ? std::string(name, dot + 1 - name) + "_engine_debug" : "_engine_debug";
  Ref debug = steal(PyModule_Create(&debug_def));
  if (!debug) return false;
  Ref qualified = steal(PyUnicode_FromString(full.c_str()));
  // PyModule_Create took the short name from debug_def, so `__name__` is replaced by the qualified
  // one. The sys.modules dict holds its own reference, which keeps the module alive after `debug`
  // is released.
  return qualified && PyObject_SetAttrString(debug.get(), "__name__", qualified.get()) == 0 &&
         PyDict_SetItemString(PyImport_GetModuleDict(), full.c_str(), debug.get()) == 0;
}

// Runs the initialisation in order and stops at the first step that fails. The NumPy C API and the
// interned names come before the classes, and every class is added before methods or pickling
// support are attached to it.
bool exec_steps(PyObject* module) {
  share_pairs(&module_state.pairs);
  if (PyModule_AddObjectRef(module, "__builtins__", PyEval_GetBuiltins()) < 0) return false;
  if (!check_version()) return false;
  if (PyArray_ImportNumPyAPI() < 0) return false;
  if (!intern_names(&module_state.names) || !function_type_ready()) return false;

  ClassSpec* classes[] = {&board_spec,      &move_spec,         &piece_orientation_spec, &piece_spec,
                          &piece_set_spec,  &player_state_spec, &game_spec};
  for (ClassSpec* spec : classes)
    if (!add_class(module, *spec)) return false;

  Ref np = steal(PyImport_ImportModule("numpy"));
  if (!np || PyModule_AddObjectRef(module, "np", np.get()) < 0) return false;
  // Both state members own their references: numpy_zeros the one returned here, numpy the one
  // released from `np` below. The module dict has a separate reference, so rebinding the module's
  // `np` does not affect them.
  module_state.numpy_zeros = PyObject_GetAttrString(np.get(), "zeros");
  if (module_state.numpy_zeros == nullptr) return false;
  module_state.numpy = np.release();

  if (!attach_board_methods()) return false;
  for (ClassSpec* spec : {&board_spec, &move_spec, &piece_orientation_spec, &piece_spec})
    if (!attach_pickling(*spec)) return false;
  if (!attach_piece_set_methods() || !attach_pickling(piece_set_spec)) return false;
  if (!build_catalogue()) return false;
  if (!attach_pickling(player_state_spec) || !attach_game_methods() || !attach_pickling(game_spec)) return false;
  // `_engine_debug` enters sys.modules only here, so a failure in an earlier step leaves no such
  // entry behind.
  if (!bind_reconstruction_functions(module) || !add_debug_module(module) || !add_c_api(module)) return false;

  // doctest looks for extra tests under `__test__`; the empty dict adds none.
  Ref test = steal(PyDict_New());
  return test && PyModule_AddObjectRef(module, "__test__", test.get()) == 0;
}

// Sets the_module before the steps run, because the collector hooks cover the state only for that
// object and a collection may happen midway. On failure it is cleared again, so the next import
// creates a fresh module instead of finding a half-built one. A second, different module object is
// refused.
int module_exec(PyObject* module) {
  if (the_module != nullptr) {
    if (the_module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'cornex_engine' has already been imported. Re-initialisation is not supported.");
    return -1;
  }
  the_module = Py_NewRef(module);
  if (exec_steps(module)) return 0;
  Py_CLEAR(the_module);
  // A failing exec slot must leave an exception set, so one is supplied for a step that returned
  // false without raising.
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init cornex_gym.core.cornex_engine");
  return -1;
}

// The state belongs to the one module object that ran exec.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
  return module == the_module ? traverse_module_state(&module_state, visit, arg) : 0;
}

// An object whose exec failed is no longer the_module, so freeing it late cannot wipe the state
// that a later successful import filled.
int module_clear(PyObject* module) {
  if (module == the_module) clear_module_state(&module_state);
  return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The size is 0 because the state lives in the static module_state, not in memory allocated per
// module. Multi-phase initialisation rejects a negative size.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "cornex_engine", nullptr, 0, nullptr, module_slots, module_traverse, module_clear,
    module_free,
};

}  // namespace

ModuleState module_state;

namespace {

// f(slot) for every object slot of the state.
template <class F>
void for_each_slot(ModuleState& s, F f) {
  // An object member added to ModuleState must be listed here too, or the collector will not see
  // it and clearing will not release it. Slots are passed by reference so that clearing can null
  // the slot itself.
  for_each_name(s.names, f);
  for (PyObject** o : {&s.numpy, &s.numpy_zeros, &s.valid_move, &s.has_valid_moves, &s.apply_move,
                       &s.check_game_over, &s.pickle_error, &s.standard_pieces})
    f(*o);
  for (size_t i = 0; i < kCataloguePieces; ++i) {
    f(s.catalogue_pieces[i]);
    f(s.catalogue_squares[i]);
  }
  for (auto& row : s.pairs.items)
    for (PyObject*& pair : row) f(pair);
}

}  // namespace

// for_each_slot cannot stop early, so `r` makes the remaining calls do nothing once a visit
// returns nonzero, and that first value is handed back to the collector.
int traverse_module_state(ModuleState* s, visitproc visit, void* arg) {
  int r = 0;
  for_each_slot(*s, [&](PyObject*& o) {
    if (r == 0 && o != nullptr) r = visit(o, arg);
  });
  return r;
}

// Py_CLEAR nulls each slot before dropping the reference, so code run by a destructor finds null
// there. Clearing twice is harmless.
void clear_module_state(ModuleState* s) {
  for_each_slot(*s, [](PyObject*& o) { Py_CLEAR(o); });
}

// Borrowed reference; null before exec starts and after it fails.
PyObject* module_object() { return the_module; }

// Resolves a name as Python code in the module would: module dict, then builtins, then NameError.
// Returns a new reference. The lookup happens at each call, so a rebound global takes effect at
// once. Call it only while the_module is set.
PyObject* module_global(const char* name) {
  PyObject* dict = PyModule_GetDict(the_module);
  // The board and the mask look `np` up on every call: that one is interned.
  PyObject* value = std::strcmp(name, "np") == 0 ? PyDict_GetItem(dict, names().np) : PyDict_GetItemString(dict, name);
  if (value == nullptr) value = PyDict_GetItemString(PyEval_GetBuiltins(), name);
  if (value == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    return nullptr;
  }
  return Py_NewRef(value);
}

}  // namespace cx

// Returns the definition, not a module: the import system then runs the create and exec slots
// itself.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_cornex_engine() {
  return PyModuleDef_Init(&cx::module_def);
}
