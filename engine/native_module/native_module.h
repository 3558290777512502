// What the module cornex_gym.core.cornex_native registers: one line per type
// in the table of module.cpp, each with a function that readies the type
// (nullptr with an error set on failure).
#pragma once
#include <cstdint>
#include <vector>

#include "binding/ref.h"

namespace cx::native {

struct NativeType {
  const char* name;
  PyTypeObject* (*ready)();
};

PyTypeObject* ready_vector_game();
PyTypeObject* ready_search_state();
PyTypeObject* ready_search_trees();

// The module functions of one game's observation planes (plane_functions.cpp).
extern PyMethodDef plane_functions[];

// A seed as numpy's SeedSequence takes it: None (fresh entropy from the
// system) or an int >= 0, as its 32-bit words, lowest first.
bool read_entropy(PyObject* seed, std::vector<uint32_t>* out);

// action_table(board_size, shapes): the numbering table (num_actions, 4) of a configuration.
PyObject* action_table(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace cx::native
