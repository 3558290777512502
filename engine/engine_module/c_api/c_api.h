// The engine module's side of its C API (binding/engine_api.h): the
// functions of the table, and its export as the module's _C_API capsule.
#pragma once
#include "binding/engine_api.h"

namespace cx::c_api {

// read_game.cpp
int read_config(PyObject* game, Py_ssize_t index, EngineConfig* out);
int read_state(PyObject* game, Py_ssize_t index, const EngineConfig& config, kernel::GameState* state);

// c_api.cpp
PyObject* build_game(const kernel::GameConfig& fields, PyObject* pieces);
PyObject* to_game(const EngineConfig& config, const kernel::GameState* state);
int read_action_space(PyObject* game, const kernel::Geometry** geometry, int32_t* num_players);

}  // namespace cx::c_api

namespace cx {

// Adds the capsule of the table to the module as _C_API.
bool add_c_api(PyObject* module);

}  // namespace cx
