// A game's configuration as the kernel plays it: the board size, the number
// of players, the rule flags and the piece set (shapes, names, sizes). It is
// validated in one place (problem()) and passed whole to GameRules::make;
// the engine module fills one from a CornexGame and builds games from one.
//
// Adding a boolean rule flag:
//   1. here, one line in CX_RULE_FLAGS (see there for what follows from it);
//   2. the kernel's rule that reads rules().flags().<name>: kernel/legality.*
//      (the query) or kernel/game_state.cpp (turn flow);
//   3. the object path's rule on the game's field (engine_module/game/rules.cpp),
//      and where the fast path answers legality, the flag handed to the
//      kernel's query there (engine_module/game/fast.cpp);
//   4. the Python GameConfig's field (src/cornex_gym/game_config.py) and the
//      two stubs (core/cornex_engine.pyi, core/cornex_native.pyi);
//   5. the tests: kernel/test_game_state.cpp (configurations) and the Python
//      tests of the rule.
#pragma once
#include <cstdint>
#include <vector>

#include "kernel/bits.h"
#include "kernel/geometry.h"

namespace cx::kernel {

// X(name, default, doc): every boolean rule flag of a game, in a fixed order
// (bit i of bits()).
//   name     the RuleFlags member, and in Python CornexGame's attribute and
//            constructor keyword, VectorGame's keyword and the attribute of
//            VectorGame and SearchState;
//   default  true or false: the flag of a game made without it (True or False
//            in the signatures);
//   doc      the docstring of VectorGame's and SearchState's attribute.
// From a line follow: RuleFlags and their comparison (GameRules::same_play),
// bits() (the search rules' fingerprint, so state bytes of another flag are
// refused, and the header of a search state's bytes, which holds seven flags
// at most); CornexGame's member (game/game.h), field, constructor keyword and
// signature, pickle state and copy(); the C API's reading of a game's flags
// and building of games; VectorGame's keyword and signature, and the
// attributes of VectorGame and SearchState (native_module/).
#define CX_RULE_FLAGS(X) \
  X(corner_rule, true, "Whether openings are bound to the starting corners.")  // a first piece covers its corner

// A flag's default as Python writes it, for the signatures.
#define CX_PY_BOOL_true "True"
#define CX_PY_BOOL_false "False"
// ", name=True" for every flag, in order: the flags' part of a signature.
#define CX_RULE_FLAG_PARAM(name, value, doc) ", " #name "=" CX_PY_BOOL_##value
#define CX_RULE_FLAG_SIGNATURE CX_RULE_FLAGS(CX_RULE_FLAG_PARAM)

struct RuleFlags {
#define CX_RULE_FLAG_MEMBER(name, value, doc) bool name = value;
  CX_RULE_FLAGS(CX_RULE_FLAG_MEMBER)
#undef CX_RULE_FLAG_MEMBER
  friend bool operator==(const RuleFlags&, const RuleFlags&) = default;
  // Flag i as bit i.
  uint64_t bits() const {
    uint64_t out = 0;
    int i = 0;
#define CX_RULE_FLAG_BIT(name, value, doc) out |= uint64_t(name) << i++;
    CX_RULE_FLAGS(CX_RULE_FLAG_BIT)
#undef CX_RULE_FLAG_BIT
    return out;
  }
};

// The flags as a table, in CX_RULE_FLAGS order, for code that walks them.
struct RuleFlag {
  const char* name;
  bool RuleFlags::*member;
  const char* doc;
};
inline constexpr RuleFlag kRuleFlags[] = {
#define CX_RULE_FLAG_ENTRY(name, value, doc) {#name, &RuleFlags::name, doc},
    CX_RULE_FLAGS(CX_RULE_FLAG_ENTRY)
#undef CX_RULE_FLAG_ENTRY
};
inline constexpr size_t kRuleFlagCount = sizeof kRuleFlags / sizeof kRuleFlags[0];

// The piece set as the kernel knows it, one entry per piece in order.
struct PieceTable {
  std::vector<PieceShapes> shapes;  // its orientations
  // The name index (0 .. number of names - 1) of each piece: pieces sharing
  // a name share one availability, and the piece a name stands for in masks
  // and move searches is the last piece of that name (as a name-to-id map
  // built in piece order resolves it).
  std::vector<int32_t> names;
  std::vector<int32_t> sizes;  // the score each piece adds
};

// What makes a configuration one the kernel cannot play (the first, in field order).
enum class ConfigProblem { kNone, kBoardSize, kPlayers };

struct GameConfig {
  // A board of rows that fit one word.
  static constexpr int32_t kMinBoard = 1, kMaxBoard = kernel::kMaxBoard;
  // A cell stores player index + 1 as a signed 8-bit value.
  static constexpr int32_t kMinPlayers = 0, kMaxPlayers = INT8_MAX;

  int32_t board_size = 20;
  int32_t num_players = 4;
  RuleFlags flags;
  PieceTable pieces;

  static constexpr bool board_fits(int32_t n) { return n >= kMinBoard && n <= kMaxBoard; }
  static constexpr bool players_fit(int32_t p) { return p >= kMinPlayers && p <= kMaxPlayers; }
  ConfigProblem problem() const {
    if (!board_fits(board_size)) return ConfigProblem::kBoardSize;
    if (!players_fit(num_players)) return ConfigProblem::kPlayers;
    return ConfigProblem::kNone;
  }
};

}  // namespace cx::kernel
