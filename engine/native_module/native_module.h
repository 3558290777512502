// What the module cornex_gym.core.cornex_native registers: one line per type
// in the table of native_module.cpp, each with the function that makes the
// type for a module object (a new reference, or nullptr with an error set)
// and its slot in the module's state.
#pragma once
#include <cstdint>
#include <vector>

#include "binding/ref.h"
#include "native_module/module_state.h"

namespace cx::native {

struct NativeType {
  const char* name;
  PyTypeObject* (*make)(PyObject* module);
  PyTypeObject* ModuleState::*slot;
};

PyTypeObject* make_vector_game(PyObject* module);
PyTypeObject* make_search_state(PyObject* module);
PyTypeObject* make_search_trees(PyObject* module);

// The module functions of one game's observation planes (plane_functions.cpp).
extern PyMethodDef plane_functions[];

// A seed as numpy's SeedSequence takes it: None (fresh entropy from the
// system) or an int >= 0, as its 32-bit words, lowest first.
bool read_entropy(PyObject* seed, std::vector<uint32_t>* out);

// Whether `count` items of `each` bytes can be had; MemoryError saying how
// much `what` need and how much is available otherwise (vector_game.cpp).
bool room_for(size_t count, size_t each, const char* what);

// Runs work() with the interpreter lock released, or, with `release` false,
// held: for work that writes into a caller's array, which another Python
// thread could otherwise resize or free under the workers.
template <class F>
void run_released(bool release, F&& work) {
  if (!release) {
    work();
    return;
  }
  Py_BEGIN_ALLOW_THREADS
  work();
  Py_END_ALLOW_THREADS
}

// action_table(board_size, shapes): the numbering table (num_actions, 4) of a configuration.
PyObject* action_table(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace cx::native
