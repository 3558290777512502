// The state of cornex_gym.core.cornex_native: every Python object the module
// keeps beyond a call (its types; games are read and built through the engine
// module's C API, binding/engine_api.h). It is the module object's own memory (multi-phase
// init with m_size), reported by the module's m_traverse and released by its
// m_clear and m_free; a module object imported again has a state and types
// of its own. Native code reaches it from a type of the module
// (state_of_type) or from the module object.
#pragma once
#include "binding/ref.h"

namespace cx::native {

struct ModuleState {
  PyTypeObject* vector_game;
  PyTypeObject* search_state;
  PyTypeObject* search_trees;
};

// The state of the module that made `type` (a type of the module or a
// subclass of one); nullptr with TypeError set otherwise.
ModuleState* state_of_type(PyTypeObject* type);

// f(slot) for every object slot of the state.
template <class F>
void for_each_slot(ModuleState& s, F f) {
  for (PyTypeObject** t : {&s.vector_game, &s.search_state, &s.search_trees}) f(*reinterpret_cast<PyObject**>(t));
}

}  // namespace cx::native
