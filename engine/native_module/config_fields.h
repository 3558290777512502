// The attributes that VectorGame and SearchState both show of their games'
// configuration, read from its EngineConfig: one getter each, one docstring.
#pragma once
#include <array>
#include <cstddef>
#include <utility>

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
  template <size_t Flag>
  static PyObject* rule_flag(PyObject* self, void*) {
    return read(self, [](const EngineConfig& c) {
      return PyBool_FromLong(c.rules->flags().*kernel::kRuleFlags[Flag].member);
    });
  }
  static PyObject* piece_set(PyObject* self, void*) {
    return read(self, [](const EngineConfig& c) { return Py_NewRef(c.piece_set.get()); });
  }
};

// A type's attribute table: its own attributes, then those of its
// configuration (num_actions, board_size, num_players, every rule flag in
// CX_RULE_FLAGS order, piece_set).
template <ConfigOf Config, size_t N>
constexpr std::array<Field, N + 4 + kernel::kRuleFlagCount> with_config_fields(const Field (&own)[N]) {
  using G = ConfigGetters<Config>;
  std::array<Field, N + 4 + kernel::kRuleFlagCount> all{};
  size_t i = 0;
  for (; i < N; ++i) all[i] = own[i];
  all[i++] = computed("num_actions", G::num_actions, "Size of the action space.");
  all[i++] = computed("board_size", G::board_size, "Side of the board.");
  all[i++] = computed("num_players", G::num_players, "Number of players.");
  [&]<size_t... F>(std::index_sequence<F...>) {
    ((all[i++] = computed(kernel::kRuleFlags[F].name, G::template rule_flag<F>, kernel::kRuleFlags[F].doc)), ...);
  }(std::make_index_sequence<kernel::kRuleFlagCount>());
  all[i++] = computed("piece_set", G::piece_set, "The PieceSet of the games that to_game builds.");
  return all;
}

}  // namespace cx::native
