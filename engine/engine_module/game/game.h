// CornexGame: one game in progress. The object layout, the compiled action
// space and the operations the game's source files share.
#pragma once
#include <memory>
#include <vector>

#include "binding/fields.h"
#include "kernel/game_config.h"

namespace cx::kernel {
class Geometry;
}

namespace cx {

struct GameObject {
  EngineObject head;
  int32_t board_size;
  PyObject* piece_set;
  int32_t num_players;
  // The rule flags, one bool member each, named as in CX_RULE_FLAGS.
#define CX_GAME_FLAG(name, value, doc) bool name;
  CX_RULE_FLAGS(CX_GAME_FLAG)
#undef CX_GAME_FLAG
  PyObject* board;
  PyObject* players;
  int32_t current_player;
  int32_t rounds;
  bool game_over;
  // nullptr while the Python form has not been built from the action space.
  PyObject* action_moves;
  PyObject* move_to_action;
  PyObject* actions_by_piece;
  PyObject* starting_corners;
  // Owned: the action space as the constructor enumerated it, and what the
  // fast path verified against it; nullptr for a game not built by the
  // constructor (nor adopted after unpickling).
  struct FastCache* fast;
};

inline GameObject* as_game(PyObject* o) { return reinterpret_cast<GameObject*>(o); }

// Field readers that build a lazy field first (new references).
PyObject* game_action_moves(PyObject* self);
PyObject* game_actions_by_piece(PyObject* self);
PyObject* game_move_to_action(PyObject* self);
// len(_action_moves), without building it when it is still lazy.
Py_ssize_t game_num_actions(PyObject* self);
// Whether _action_moves holds the truth (it was built, assigned or restored);
// false while ids are still answered by the action space.
bool game_action_space_listed(PyObject* self);
// A new Move for the id (Python indexing) from the action space; only while
// the action space is not listed.
PyObject* game_move_of_action(PyObject* self, int64_t action);

// Rules (rules.cpp), callable natively: `player` is already converted.
PyObject* valid_move_impl(PyObject* self, int32_t player, PyObject* move);
PyObject* get_valid_actions_impl(PyObject* self, int32_t player);
PyObject* has_valid_moves_impl(PyObject* self, int32_t player);
// The engine's own calls of the overridable operations: a Python subclass's
// override is used when there is one; the result is a truth value (-1 on error).
int dispatch_valid_move(PyObject* self, int32_t player, PyObject* move);
int dispatch_has_valid_moves(PyObject* self, int32_t player);
// Whether a valid_move override would be found (looking may run Python code;
// an error in the lookup is left set).
bool game_overrides_valid_move(PyObject* self);
// Stores (a new reference to) the engine's method `name` as found in the
// type's dictionary, for the dispatch to compare lookups with.
bool engine_method(PyTypeObject* type, const char* name, PyObject** slot);

// Whether a lookup of `name` on the game would surely find the engine's
// method `builtin` (so it can be called natively); false when unsure.
bool keeps_engine_method(PyObject* self, PyObject* name, PyObject* builtin);

// Turn flow (flow.cpp).
bool attach_flow_methods(PyTypeObject* type);
bool attach_rules_methods(PyTypeObject* type);

// IndexError "list index out of range" for a negative player index.
bool reject_negative_player(int32_t player);

}  // namespace cx
