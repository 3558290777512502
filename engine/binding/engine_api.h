// The engine module's C API: what another extension module may do with
// CornexGame objects, as a table of functions that the engine module exports
// in a capsule, cornex_gym.core._engine_api._C_API (a module the engine adds
// to sys.modules at import, so that its own namespace holds only its
// classes). A user imports the engine, takes the table once, checks its
// name, version and size, and calls only through it: the layouts of the
// engine's objects stay private to the engine module.
//
// The table is a C struct of plain function pointers. Its arguments are
// Python objects and the kernel's plain C++ types, which both modules compile
// from the same headers. No function lets a C++ exception out; each returns
// -1 or nullptr with a Python exception set on failure.
//
// Versioning: a change of any signature, or of the meaning of one, raises
// kEngineApiVersion; new functions are appended (size grows) and a user
// accepts any table at least as large as the one it was built with.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "binding/ref.h"
#include "kernel/game_state.h"

namespace cx {

inline constexpr const char* kEngineApiModule = "cornex_gym.core._engine_api";
inline constexpr const char* kEngineApiName = "cornex_gym.core._engine_api._C_API";
inline constexpr uint32_t kEngineApiVersion = 1;

// A configuration as the engine reads it from a game: the kernel's rules and
// the engine's objects that games of it are built from.
struct EngineConfig {
  std::shared_ptr<const kernel::GameRules> rules;
  Ref piece_set;          // the PieceSet games are built with
  std::vector<Ref> names;  // name index -> str
  // Games of both play alike (same rules, names equal as strings).
  bool same_rules(const EngineConfig& other) const {
    if (!rules->same_play(*other.rules) || names.size() != other.names.size()) return false;
    for (size_t k = 0; k < names.size(); ++k)
      if (PyUnicode_Compare(names[k].get(), other.names[k].get()) != 0) return false;
    return true;
  }
};

struct EngineApi {
  uint32_t version;  // kEngineApiVersion
  uint32_t size;     // sizeof(EngineApi) as exported

  // The configuration of `game` (0, or -1 with ValueError/TypeError set):
  // TypeError unless it is a CornexGame; ValueError "game <index> cannot be
  // represented natively: ..." when the kernel cannot play it exactly as the
  // game would. `index` names the game in messages.
  int (*read_config)(PyObject* game, Py_ssize_t index, EngineConfig* out);
  // Loads the position of `game`, whose configuration equals `config`, into
  // `state` (made for config.rules), refusing as read_config does.
  int (*read_state)(PyObject* game, Py_ssize_t index, const EngineConfig* config, kernel::GameState* state);
  // A new CornexGame built by the engine's own class from these constructor
  // arguments: the board size, player count and flags of `fields` (its piece
  // table is not read) and `pieces` (a PieceSet or None). New reference.
  PyObject* (*build_game)(const kernel::GameConfig* fields, PyObject* pieces);
  // A new CornexGame of `config` (checked to have the same rules), in the
  // position of `state`, or fresh when `state` is nullptr. New reference.
  PyObject* (*to_game)(const EngineConfig* config, const kernel::GameState* state);
  // The compiled placements of `game`'s action space (borrowed: valid while
  // the game keeps that action space) and its player count, for reading its
  // moves and board natively. TypeError unless it is a CornexGame; ValueError
  // when its placements cannot be read natively.
  int (*read_action_space)(PyObject* game, const kernel::Geometry** geometry, int32_t* num_players);
};

}  // namespace cx
