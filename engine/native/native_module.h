// What the module cornex_gym.core.cornex_native registers: one line per type
// in the table of module.cpp, each with a function that readies the type
// (nullptr with an error set on failure).
#pragma once
#include "module/ref.h"

namespace cx::native {

struct NativeType {
  const char* name;
  PyTypeObject* (*ready)();
};

PyTypeObject* ready_vector_game();

}  // namespace cx::native
