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

// A seed as numpy's SeedSequence takes it: None (fresh entropy from the
// system) or an int >= 0, as its 32-bit words, lowest first.
bool read_entropy(PyObject* seed, std::vector<uint32_t>* out);

}  // namespace cx::native
