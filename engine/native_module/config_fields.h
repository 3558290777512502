// The attributes that VectorGame and SearchState both show of their games'
// configuration, read from its EngineConfig: one getter each, one docstring.
#pragma once
#include <array>
#include <cstddef>

#include "binding/engine_api.h"
#include "binding/heap_type.h"

namespace cx::native {

// A type's way to its objects' configuration: nullptr, with an exception set,
// where the object has none (yet).
using ConfigOf = const EngineConfig* (*)(PyObject* self);

template <ConfigOf Config>
struct ConfigGetters {
  template <class F>
  static PyObject* read(PyObject* self, F&& f) {
    const EngineConfig* c = Config(self);
    return c == nullptr ? nullptr : f(*c);
  }
  static PyObject* num_actions(PyObject* self, void*) {
    return read(self, [](const EngineConfig& c) { return PyLong_FromSize_t(c.rules->num_actions()); });
  }
  static PyObject* board_size(PyObject* self, void*) {
    return read(self, [](const EngineConfig& c) { return PyLong_FromLong(c.rules->board_size()); });
  }
  static PyObject* num_players(PyObject* self, void*) {
    return read(self, [](const EngineConfig& c) { return PyLong_FromLong(c.rules->num_players()); });
  }
  static PyObject* corner_rule(PyObject* self, void*) {
    return read(self, [](const EngineConfig& c) { return PyBool_FromLong(c.rules->corner_rule()); });
  }
  static PyObject* piece_set(PyObject* self, void*) {
    return read(self, [](const EngineConfig& c) { return Py_NewRef(c.piece_set.get()); });
  }
};

// A type's attribute table: its own attributes, then those of its configuration.
template <ConfigOf Config, size_t N>
constexpr std::array<Field, N + 5> with_config_fields(const Field (&own)[N]) {
  using G = ConfigGetters<Config>;
  std::array<Field, N + 5> all{};
  for (size_t i = 0; i < N; ++i) all[i] = own[i];
  all[N] = computed("num_actions", G::num_actions, "Size of the action space.");
  all[N + 1] = computed("board_size", G::board_size, "Side of the board.");
  all[N + 2] = computed("num_players", G::num_players, "Number of players.");
  all[N + 3] = computed("corner_rule", G::corner_rule, "Whether openings are bound to the starting corners.");
  all[N + 4] = computed("piece_set", G::piece_set, "The PieceSet of the games that to_game builds.");
  return all;
}

}  // namespace cx::native
