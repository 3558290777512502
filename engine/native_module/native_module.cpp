// Initialisation of cornex_gym.core.cornex_native: multi-phase, once per
// process. It needs the engine module (its games are read and built here,
// through the engine's C API).
#define CX_NUMPY_INIT
#include "binding/numpy.h"

#include <algorithm>
#include <vector>

#include "binding/args.h"
#include "native_module/game_io.h"
#include "native_module/random.h"
#include "native_module/native_module.h"

namespace cx::native {

namespace {

// The module's types, in registration order.
const NativeType kTypes[] = {
    {"VectorGame", ready_vector_game},
    {"SearchState", ready_search_state},
    {"SearchTreeBatch", ready_search_trees},
};

// seed_state(seed, game): the generator state of game `game` of a run seeded with `seed`.
PyObject* seed_state_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"seed", "game"};
  static const Params params = {"seed_state", names, 2, 2};
  PyObject* argv[2];
  if (!bind_args(params, args, nargs, kwnames, argv)) return nullptr;
  std::vector<uint32_t> entropy;
  // None is refused before read_entropy, which would take it as a request for fresh system entropy
  // and make the result unrepeatable. The message below is set only when read_entropy has not
  // already raised its own.
  if (argv[0] == Py_None || !read_entropy(argv[0], &entropy)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "seed must be an integer");
    return nullptr;
  }
  const unsigned long long game = PyLong_AsUnsignedLongLong(argv[1]);
  // The all-ones value is both the error return and the valid index 2**64 - 1, so only a pending
  // exception marks failure.
  if (game == (unsigned long long)-1 && PyErr_Occurred()) return nullptr;
  uint64_t state[4];
  seed_state(entropy, game, state);
  npy_intp dims[1] = {4};
  PyObject* out = PyArray_SimpleNew(1, dims, NPY_UINT64);
  // PyArray_SimpleNew leaves the memory uninitialised; the copy fills all four words. When
  // allocation fails, the null result is returned with its error set.
  if (out) std::copy(state, state + 4, static_cast<uint64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out))));
  return out;
}

PyMethodDef module_functions[] = {
    {"seed_state", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(seed_state_fn)),
     METH_FASTCALL | METH_KEYWORDS,
     "seed_state(seed, game)\n--\n\nThe generator state of game `game` of a run seeded with `seed`:\n"
     "SeedSequence(seed, spawn_key=(game,)).generate_state(4, numpy.uint64)."},
    {"action_table", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(action_table)),
     METH_FASTCALL | METH_KEYWORDS,
     "action_table(board_size, shapes)\n--\n\nThe action numbering of a configuration as a new int32 array "
     "(num_actions, 4):\nthe (piece, orientation, x, y) of every action id. `shapes` holds, per piece, the\n"
     "(x, y) squares of each of its orientations in the piece set's order."},
    {nullptr, nullptr, 0, nullptr},
};

int module_exec(PyObject* module) {
  // The checks stop at the first failure, whose exception then fails the import. NumPy's function
  // table has to be loaded before any function here creates or inspects an array, and the engine's
  // table before any game is read.
  if (!single_interpreter_exec("cornex_native") || PyArray_ImportNumPyAPI() < 0 || !import_engine_api()) return -1;
  // These functions live in a table of their own, apart from the module_functions named in
  // module_def, so they are added by hand.
  if (PyModule_AddFunctions(module, plane_functions) < 0) return -1;
  for (const NativeType& t : kTypes) {
    PyTypeObject* type = t.ready();
    // PyModule_AddObjectRef takes a reference of its own instead of stealing the caller's.
    if (type == nullptr || PyModule_AddObjectRef(module, t.name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    CX_SINGLE_INTERPRETER_SLOT
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "cornex_native", "Many games per call, on native threads.", 0, module_functions, module_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace cx::native

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_cornex_native() {
  // Returns the definition, not a finished module: the import machinery creates the module object
  // and then runs module_exec through its slot.
  return PyModuleDef_Init(&cx::native::module_def);
}
