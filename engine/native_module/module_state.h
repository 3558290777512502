// The state of cornex_gym.core.cornex_native: every Python object the module
// keeps beyond a call. It is the module object's own memory (multi-phase
// init with m_size), reported by the module's m_traverse and released by its
// m_clear and m_free; a module object imported again has a state and types
// of its own. Native code reaches it from a type of the module
// (state_of_type) or from the module object.
#pragma once
#include "binding/ref.h"

namespace cx::native {

// The engine module's classes that games are read and built with, and the
// attribute names used on its objects, interned at exec. A name made afresh
// for each lookup would be a new string every time, and the interpreter's
// type attribute cache keeps a reference to the name of the last lookup in
// each of its slots (a slot is chosen by the name's address): each call would
// leave another copy there, up to the cache's size, until other lookups
// evicted them.
struct EngineClasses {
  PyTypeObject* game;
  PyTypeObject* board;
  PyTypeObject* piece_set;
  PyTypeObject* piece;
  PyTypeObject* orientation;
  PyTypeObject* player;
  PyTypeObject* move;
  PyObject* orientations_name;
  PyObject* place_name;
};

struct ModuleState {
  PyTypeObject* vector_game;
  PyTypeObject* search_state;
  PyTypeObject* search_trees;
  EngineClasses engine;
};

// The state of the module that made `type` (a type of the module or a
// subclass of one); nullptr with TypeError set otherwise.
ModuleState* state_of_type(PyTypeObject* type);

// f(slot) for every object slot of the state.
template <class F>
void for_each_slot(ModuleState& s, F f) {
  for (PyTypeObject** t : {&s.vector_game, &s.search_state, &s.search_trees, &s.engine.game, &s.engine.board,
                           &s.engine.piece_set, &s.engine.piece, &s.engine.orientation, &s.engine.player,
                           &s.engine.move})
    f(*reinterpret_cast<PyObject**>(t));
  f(s.engine.orientations_name);
  f(s.engine.place_name);
}

}  // namespace cx::native
