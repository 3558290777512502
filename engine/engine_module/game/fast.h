// Native fast paths of the legality operations. Each answers only when the
// admission (admit in fast_admission.cpp) proves the answer equals the object path's;
// otherwise it returns kFastUnavailable and the caller takes the object path.
//
// An answer is computed in three steps: gather the inputs (this may run
// Python code: the player's square set, the valid_move override lookup),
// admit them (no Python code), compute natively (no Python code). Whatever
// Python code ran after an admission is followed by a new one.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "game/game.h"
#include "game/move_types.h"
#include "kernel/geometry.h"
#include "binding/ref.h"

namespace cx {

class PieceSnapshot;
class SharedSpace;

// A move search's answer as a pure function of its native inputs: the key
// holds all of them, so an equal key gives the same answer whatever happened
// between. `reached` answers the first stage of a started player's search
// (does any candidate pass the rules before the diagonal contact?), `found`
// the whole search; -1 where not computed for the key.
struct SearchMemo {
  std::vector<uint64_t> reached_key;
  int8_t reached = -1;
  std::vector<uint64_t> found_key;
  int8_t found = -1;
};

// One available piece as the availability list names it: the name taken from
// the player's set and what piece_set.get_piece_id said for it.
struct Candidate {
  Ref name;
  Ref id;
};

constexpr int kFastUnavailable = -2;
constexpr int kFastError = -1;

// Per game built by the constructor: its action space, and what the fast
// path has verified against it. Trust belongs to this game and the objects
// it was verified on; nothing another game does moves it.
struct FastCache {
  // The one statement of the action space: ids, moves and counts for every
  // game, and the rules' tables where its shapes compiled. A space whose
  // shapes could not be compiled or read natively (a Python piece set, odd
  // square objects, an orientation without squares) is numbering_only(),
  // and the fast path never answers for it.
  std::shared_ptr<const kernel::Geometry> geometry;
  // Entries of _actions_by_piece: num_pieces as read after the enumeration
  // (a Python piece set may report another count than it enumerated).
  int32_t listed_pieces = 0;
  // The piece set's orientation data as it was when it last matched the
  // geometry, compared on every call; null: verify from scratch. This
  // game's alone: the collector is told of the references it holds.
  std::shared_ptr<const PieceSnapshot> pieces;
  // Whether the geometry is the standard catalogue's (-1: not known yet),
  // for a piece set whose records are still pending.
  int8_t catalogue = -1;
  // The Python form of the action space as last verified, shared with the
  // games (shallow copies) whose fields hold the same lists.
  std::shared_ptr<SharedSpace> space;
  // Each player's last move-search answer with everything it was computed
  // from (see SearchMemo above); by player index, grown on first use.
  std::vector<SearchMemo> searches;

  FastCache();
  ~FastCache();
  FastCache(const FastCache&) = delete;
  FastCache& operator=(const FastCache&) = delete;
};

// The action space the game's constructor enumerated, or nullptr.
inline const kernel::Geometry* game_action_space(const GameObject* g) {
  return g->fast != nullptr ? g->fast->geometry.get() : nullptr;
}

// Why the object path answered instead (see admit in fast_admission.cpp).
enum class Miss : uint8_t {
  NoGeometry,
  BoardSubclass,
  GridShape,
  BoardSize,
  PiecesChanged,
  SpaceChanged,
  PlayersChanged,
  PieceIds,
  Availability,
  StartingCorner,
  MaskArray,
  OccupiedCache,
  SquareSet,
  Override,
  ChangedDuringCall,
  Count,
};

// The record of a freshly enumerated action space (`numbered`, numbering
// only): the compiled geometry of the piece set's shapes where they number
// the same actions, else the numbering itself.
std::unique_ptr<FastCache> make_fast_cache(PyObject* piece_set, std::shared_ptr<const kernel::Geometry> numbered,
                                           int32_t listed_pieces);

// The action space of the previous construction with this board size, when
// the piece set holds exactly the orientation data it read (so enumerating
// again would read the same values and raise nothing); nullptr otherwise.
std::unique_ptr<FastCache> reuse_construction(PyObject* piece_set, int32_t board_size);

// After a game's fields were restored from a pickle: recognises the restored
// action space so the game keeps its fast paths (nothing observable changes).
void adopt_restored_game(PyObject* game);

// A getter handed the game's _action_moves or _actions_by_piece to Python
// code, or a setter replaced one: what was private is visible again.
void expose_action_space(PyObject* game);
// Whether `value`, held by one of the game's fields, is private to its fast
// path (and so not reported to the garbage collector).
bool hidden_from_collector(PyObject* game, PyObject* value);
// Visits the objects the game's fast path holds references to.
int traverse_fast_cache(PyObject* game, visitproc visit, void* arg);

// Fills `mask` for the player's available pieces (piece ids as the object
// path computed them). The diagonal-first branch is given the player's square
// set `own` and the board it was fetched from, which the object path judges
// every candidate on; the general branch (board and own null) asks valid_move.
int fast_fill_mask(PyObject* game, int32_t player, PlayerStateObject* state, const std::vector<Candidate>& candidates,
                   PyObject* board, PyObject* own, PyObject* mask);
// Counts a has_valid_moves call, and a search that the object path made.
void count_move_search_call();
void count_object_path_search();

// has_valid_moves(player) after the availability list and can_move check.
int fast_has_valid_moves(PyObject* game, int32_t player, PlayerStateObject* state,
                         const std::vector<Candidate>& candidates);

}  // namespace cx
