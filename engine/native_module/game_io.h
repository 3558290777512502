// The engine's own CornexGame objects in and out of the plain game state.
//
// The engine's classes live in the other extension module; their objects are
// read here through the same struct layouts (both modules are built from one
// set of headers), after checking that every object is exactly of the
// engine's type, so that reading a field runs no Python code. A game is
// accepted only when the state can say everything about it that its play
// depends on; otherwise ValueError says why.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "kernel/game_state.h"
#include "binding/ref.h"
#include "native_module/module_state.h"

namespace cx::native {

// The engine's classes and the attribute names used on its objects, looked up
// and interned into a module's state at exec. The functions below read and
// build games with those of the module whose object calls them.
bool import_engine_types(EngineClasses* out);

// What a game's configuration is: the rules and the objects to rebuild games from.
struct GameConfig {
  std::shared_ptr<const kernel::GameRules> rules;
  Ref piece_set;                  // the PieceSet games are built with
  std::vector<Ref> names;         // name index -> str
  bool same_rules(const GameConfig& other) const;
};

// The configuration of `game` (0 on success, -1 with ValueError/TypeError set).
// `index` names the game in messages.
int read_config(const EngineClasses& engine, PyObject* game, Py_ssize_t index, GameConfig* out);
// Loads the position of `game` (whose configuration equals `config`) into
// `state`, from its board's grid; a game whose squares cache says otherwise
// than the grid (which the game would judge its moves by) is refused.
int read_state(const EngineClasses& engine, PyObject* game, Py_ssize_t index, const GameConfig& config,
               kernel::GameState* state);

// A new CornexGame built by the engine's own class with these constructor
// arguments (`pieces`: a PieceSet or None); new reference or nullptr with an
// error set.
PyObject* build_game(const EngineClasses& engine, int32_t board_size, PyObject* pieces, int32_t num_players,
                     bool corner_rule);
// A new CornexGame of this configuration (constructor arguments: board size,
// the config's piece set, player count, corner rule), checked to have the
// same rules; new reference or nullptr with an error set.
PyObject* new_game(const EngineClasses& engine, const GameConfig& config);
// A new CornexGame in the position of `state`.
PyObject* to_game(const EngineClasses& engine, const GameConfig& config, const kernel::GameState& state);

}  // namespace cx::native
