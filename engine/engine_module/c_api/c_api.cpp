// The engine module's C API: building games for another module, and the
// table of functions exported as cornex_gym.core.cornex_engine._C_API.
#include "c_api/c_api.h"

#include <cstring>
#include <span>
#include <string>

#include "binding/registry.h"
#include "game/fast.h"
#include "game/game.h"
#include "module_state.h"

namespace cx::c_api {

using kernel::GameRules;
using kernel::GameState;
using kernel::Row;

// Calls the CornexGame type with keyword arguments only and returns a new reference, or null with
// the Python error set. The dictionary takes its own reference to pieces, so the caller keeps the
// one it holds.
PyObject* build_game(const kernel::GameConfig& fields, PyObject* pieces) {
  Ref kwargs = steal(Py_BuildValue("{s:i,s:O,s:i}", "board_size", int(fields.board_size), "pieces", pieces,
                                   "num_players", int(fields.num_players)));
  if (!kwargs) return nullptr;
#define CX_PASS_FLAG(name, value, doc) \
  if (PyDict_SetItemString(kwargs.get(), #name, fields.flags.name ? Py_True : Py_False) < 0) return nullptr;
  // Expands once per rule flag, using the flag's name both as the field read and as the keyword
  // passed. A flag added to the list is therefore passed on with no edit here, but the constructor
  // must accept a keyword of that name.
  CX_RULE_FLAGS(CX_PASS_FLAG)
#undef CX_PASS_FLAG
  Ref empty = steal(PyTuple_New(0));
  if (!empty) return nullptr;
  return PyObject_Call(reinterpret_cast<PyObject*>(&CornexGameType), empty.get(), kwargs.get());
}

namespace {

// A new CornexGame of this configuration (constructor arguments: its fields
// and its piece set), checked to have the same rules.
PyObject* new_game(const EngineConfig& config) {
  Ref game = steal(build_game(config.rules->config(), config.piece_set.get()));
  if (!game) return nullptr;
  // The piece set is a Python object that may have changed since config was read, so the new game
  // is read back and its rules compared. The 0 is only the game number that error messages show.
  EngineConfig check;
  if (read_config(game.get(), 0, &check) < 0) return nullptr;
  if (!check.same_rules(config)) {
    PyErr_SetString(PyExc_ValueError, "the piece set changed since these games were built from it");
    return nullptr;
  }
  return game.release();
}

// Turns row bitmasks into a new list of (x, y) tuples, where bit x of rows[y] is the cell (x, y):
// rows[2] = 0b101 gives (0, 2) and (2, 2). No set bits give an empty list; a null Ref means
// failure.
Ref cells_of(std::span<const Row> rows) {
  Ref list = steal(PyList_New(0));
  if (!list) return {};
  for (size_t y = 0; y < rows.size(); ++y)
    for (Row r = rows[y]; r;) {
      Ref cell = steal(Py_BuildValue("(ii)", kernel::pop_lsb(r), int(y)));
      if (!cell || PyList_Append(list.get(), cell.get()) < 0) return {};
    }
  return list;
}

// A null value counts as a failure whose Python error is already set, so callers can create an
// object and store it in one expression.
bool set_attr(PyObject* o, const char* name, Ref value) { return value && PyObject_SetAttrString(o, name, value.get()) == 0; }

}  // namespace

// Without a position the result is the newly built game. Otherwise squares are placed first, then
// each player's fields are set, then the turn fields; a failure at any step drops the partly
// filled game.
PyObject* to_game(const EngineConfig& config, const GameState* position) {
  Ref game = steal(new_game(config));
  if (!game || position == nullptr) return game.release();
  const GameState& state = *position;
  const GameRules& r = *config.rules;
  GameObject* g = as_game(game.get());
  for (int32_t p = 0; p < r.num_players(); ++p) {
    Ref cells = cells_of(state.own_rows(p));
    if (!cells) return nullptr;
    if (PyList_GET_SIZE(cells.get()) > 0) {
      // Cell values are one-based because 0 marks an empty cell: player 0 places 1. read_state
      // subtracts the one again.
      Ref who = steal(PyLong_FromLong(p + 1));
      Ref done = who ? steal(PyObject_CallMethodObjArgs(g->board, names().place, who.get(), cells.get(), nullptr)) : Ref();
      if (!done) return nullptr;
    }
    PyObject* player = PyList_GET_ITEM(g->players, p);
    Ref held = steal(PySet_New(nullptr));
    if (!held) return nullptr;
    // Walks names, not pieces, since pieces sharing a name share an index: pieces A, B, A have two
    // names.
    for (size_t k = 0; k < r.num_names(); ++k)
      if (state.holds(p, k) && PySet_Add(held.get(), config.names[k].get()) < 0) return nullptr;
    Ref corners = cells_of(state.corner_rows(p));
    // The test on corners matters: PySet_New(nullptr) makes an empty set, which would hide a
    // failed cells_of.
    if (!set_attr(player, "available_pieces", held) ||
        !set_attr(player, "corners", corners ? steal(PySet_New(corners.get())) : Ref()) ||
        !set_attr(player, "score", steal(PyLong_FromLong(state.score(p)))) ||
        !set_attr(player, "has_started", borrow(state.has_started(p) ? Py_True : Py_False)) ||
        !set_attr(player, "can_move", borrow(state.can_move(p) ? Py_True : Py_False)))
      return nullptr;
  }
  // Unlike cell values, current_player is a zero-based index.
  if (!set_attr(game.get(), "current_player", steal(PyLong_FromLong(state.current_player()))) ||
      !set_attr(game.get(), "rounds", steal(PyLong_FromLong(state.rounds()))) ||
      !set_attr(game.get(), "game_over", borrow(state.game_over() ? Py_True : Py_False)))
    return nullptr;
  return game.release();
}

// Accepts subclasses too, and does not look for overridden methods as read_config does. The
// outputs are written only on success, and the geometry pointer carries no ownership.
int read_action_space(PyObject* game, const kernel::Geometry** geometry, int32_t* num_players) {
  if (!PyObject_TypeCheck(game, &CornexGameType)) {
    PyErr_Format(PyExc_TypeError, "expected a CornexGame, got %.200s", Py_TYPE(game)->tp_name);
    return -1;
  }
  const GameObject* g = as_game(game);
  const kernel::Geometry* space = game_action_space(g);
  if (space == nullptr || !(space->bitboard_capable() || space->wide_capable()) || g->num_players < 1 ||
      g->num_players > kernel::GameConfig::kMaxPlayers) {
    PyErr_SetString(PyExc_ValueError, "the game has no action space whose placements can be read natively");
    return -1;
  }
  *geometry = space;
  *num_players = g->num_players;
  return 0;
}

namespace {

// The entries of the table: no C++ exception leaves the module.
int api_read_config(PyObject* game, Py_ssize_t index, EngineConfig* out) {
  return no_throw(-1, [&] { return read_config(game, index, out); });
}
// read_state casts game without checking its type, so read_config must have accepted the game
// first, and config must not be null.
int api_read_state(PyObject* game, Py_ssize_t index, const EngineConfig* config, GameState* state) {
  return no_throw(-1, [&] { return read_state(game, index, *config, state); });
}
PyObject* api_build_game(const kernel::GameConfig* fields, PyObject* pieces) {
  return no_throw<PyObject*>(nullptr, [&] { return build_game(*fields, pieces); });
}
// A null state is allowed and asks for a new game; config is dereferenced and must not be null.
PyObject* api_to_game(const EngineConfig* config, const GameState* state) {
  return no_throw<PyObject*>(nullptr, [&] { return to_game(*config, state); });
}
int api_read_action_space(PyObject* game, const kernel::Geometry** geometry, int32_t* num_players) {
  return no_throw(-1, [&] { return read_action_space(game, geometry, num_players); });
}

// Needs static storage, because the capsule keeps only its address. The initializers must stay in
// the declaration order of EngineApi's fields.
const EngineApi api = {
    .version = kEngineApiVersion,
    .size = sizeof(EngineApi),
    .read_config = api_read_config,
    .read_state = api_read_state,
    .build_game = api_build_game,
    .to_game = api_to_game,
    .read_action_space = api_read_action_space,
};

}  // namespace

}  // namespace cx::c_api

namespace cx {

bool add_c_api(PyObject* module) {
  // A module of its own, in sys.modules only: the engine's namespace holds
  // exactly its classes. The table is constant data of this module, which is
  // never unloaded.
  const char* name = PyModule_GetName(module);
  if (name == nullptr) return false;
  const char* dot = std::strrchr(name, '.');
  // Keeps the package prefix with its dot and replaces the last part:
  // cornex_gym.core.cornex_engine gives cornex_gym.core._engine_api.
  const std::string full = dot ? std::string(name, dot + 1 - name) + "_engine_api" : "_engine_api";
  Ref api_module = steal(PyModule_New(full.c_str()));
  // No destructor is given, as the capsule owns nothing. It stores the name pointer without
  // copying it, and readers must ask for the same name.
  Ref capsule = steal(PyCapsule_New(const_cast<EngineApi*>(&c_api::api), kEngineApiName, nullptr));
  // The capsule is attached before the module enters sys.modules, so an import cannot find it
  // without _C_API. Both calls take their own references, leaving the Refs to release theirs.
  return api_module && capsule && PyModule_AddObjectRef(api_module.get(), "_C_API", capsule.get()) == 0 &&
         PyDict_SetItemString(PyImport_GetModuleDict(), full.c_str(), api_module.get()) == 0;
}

}  // namespace cx
