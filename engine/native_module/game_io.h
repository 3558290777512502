// The engine's own CornexGame objects in and out of the plain game state,
// through the engine module's C API (binding/engine_api.h): this module never
// reads the layout of the engine's objects itself.
#pragma once
#include "binding/engine_api.h"
#include "kernel/game_state.h"

namespace cx::native {

// Takes the engine module's table of functions, once at import (ImportError
// when it is missing or not the one this module was built for).
bool import_engine_api();

// The configuration of `game` (0 on success, -1 with ValueError/TypeError set).
// `index` names the game in messages.
int read_config(PyObject* game, Py_ssize_t index, EngineConfig* out);
// Loads the position of `game` (whose configuration equals `config`) into
// `state`, from its board's grid; a game whose squares cache says otherwise
// than the grid (which the game would judge its moves by) is refused.
int read_state(PyObject* game, Py_ssize_t index, const EngineConfig& config, kernel::GameState* state);

// The action space `game` (a CornexGame or a subclass) was built with and
// its player count, read without running Python code; -1 with ValueError or
// TypeError set when it has none the placement rules can read.
int read_action_space(PyObject* game, const kernel::Geometry** geometry, int32_t* num_players);

// A new CornexGame built by the engine's own class with these constructor
// arguments: the board size, players and flags of `fields`, and `pieces` (a
// PieceSet or None); new reference or nullptr with an error set.
PyObject* build_game(const kernel::GameConfig& fields, PyObject* pieces);
// A new CornexGame of this configuration in the position of `state`; new
// reference or nullptr with an error set.
PyObject* to_game(const EngineConfig& config, const kernel::GameState& state);

}  // namespace cx::native
