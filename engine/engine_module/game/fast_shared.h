// What the files of the fast path share; the rest of the module sees fast.h
// alone. By what they do:
//   fast_admission.cpp   admit: the one decision between the native answer and
//                        the object path, and its miss counters
//   fast_validation.cpp  reading the piece set's shapes, and verifying the piece
//                        set and the action space's Python form against the geometry
//   fast_trust.cpp       the trust records: PieceSnapshot and SharedSpace
//   fast_masks.cpp       the native answers: the mask of valid actions, the move search
//   fast_copy.cpp        the record of a game made from another's data: the
//                        construction memo, a restored or copied game
#pragma once
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binding/fields.h"
#include "binding/ref.h"
#include "binding/registry.h"
#include "board/board.h"
#include "game/fast.h"
#include "game/game.h"
#include "kernel/geometry.h"
#include "kernel/legality.h"

namespace cx {

using Counts = std::vector<size_t>;

// Miss counter (fast_admission.cpp) ------------------------------------------

// Counts a refusal by its reason; returns kFastUnavailable.
int miss(Miss why);

// Reading orientation data (fast_validation.cpp) ------------------------------

// An int whose comparisons are the integer's own: an int subclass may
// define __eq__.
inline bool plain_int(PyObject* o) { return PyLong_CheckExact(o) || PyBool_Check(o); }
// An exact (int, int) tuple within 32 bits.
bool read_cell(PyObject* item, kernel::Cell* out);
// The shapes of the first counts[p] orientations of each piece, read without
// running any Python code.
bool read_shapes(PyObject* piece_set, const Counts& counts, std::vector<kernel::PieceShapes>* shapes);
// The number of orientations of each of its first `pieces` pieces that the
// piece set lists (or will list, while its records are pending).
bool listed_counts(PyObject* piece_set, size_t pieces, Counts* counts);

// Trust records (fast_trust.cpp) ----------------------------------------------

// The identities of the orientation data the geometry was read from: the
// outer list, each piece's list and its orientations, and each orientation's
// squares and corners lists with their items. It holds a reference to every
// object it names, so no address it names can be reused while it lives; the
// items are exact (int, int) tuples, which cannot change. Comparing the live
// objects with it (every list's items and every orientation's two lists, a
// microsecond or so for the standard set) shows that the piece set still
// holds exactly this data, whoever else holds or changed its lists between.
class PieceSnapshot {
 public:
  // Only after read_shapes(piece_set, counts) succeeded.
  PieceSnapshot(PyObject* piece_set, const Counts& counts);
  // A copy holds references of its own.
  PieceSnapshot(const PieceSnapshot& other);
  PieceSnapshot& operator=(const PieceSnapshot&) = delete;
  ~PieceSnapshot();

  int traverse(visitproc visit, void* arg) const;
  bool matches(PyObject* piece_set) const;

 private:
  struct ListItems {
    PyObject* list;
    Py_ssize_t size;     // the list's length
    Py_ssize_t checked;  // its first items the geometry was read from
    size_t begin;        // in items_
  };
  struct Named {
    PyObject* orientation;
    PyObject* squares;
    PyObject* corners;
  };

  void add_list(PyObject* list, size_t checked);

  Counts counts_;
  std::vector<ListItems> lists_;  // the outer list first
  std::vector<PyObject*> items_;
  std::vector<Named> orientations_;
  std::vector<PyObject*> held_;
};

// None for a pending set: its records do not exist yet.
std::shared_ptr<const PieceSnapshot> snapshot(PyObject* piece_set, const Counts& counts);

// The Python form of an action space (either list may be absent) that games
// verified against their spaces, and how many of those games hold it in
// their fields. Every change of such a field leaves or dissolves the record
// first (the field hook, reconstruction, the collector's clear, release), so
// the lists live as long as it does and their addresses name them.
//
// Once verified while nothing but its holders' fields (and this record) held
// the lists, they are hidden: untracked by the collector and not reported by
// any holder's traverse, so that no Python code can reach them (they hold
// only exact Moves and ints, so no reference cycle runs through them). They
// stay hidden until a getter hands one out, which dissolves the record; a
// hidden space needs no verification beyond its identities, its holders'
// count and the change counts of its Moves' watch tokens: its own token, and
// those of Moves another space watched first.
class SharedSpace : public std::enable_shared_from_this<SharedSpace> {
 public:
  SharedSpace(PyObject* moves, PyObject* by_piece);
  ~SharedSpace();
  SharedSpace(const SharedSpace&) = delete;
  SharedSpace& operator=(const SharedSpace&) = delete;

  // The live record of exactly these lists, if any.
  static std::shared_ptr<SharedSpace> find(PyObject* moves, PyObject* by_piece);

  bool holds(PyObject* moves, PyObject* by_piece) const {
    return !dissolved_ && moves == moves_ && by_piece == by_piece_;
  }
  // Nothing but the holders' fields refers to the lists.
  bool held_by_holders_alone() const {
    Py_ssize_t expected = holders_;
    return (moves_ == nullptr || Py_REFCNT(moves_) == expected) &&
           (by_piece_ == nullptr || Py_REFCNT(by_piece_) == expected);
  }
  bool trusted() const { return hidden_ && moves_unchanged() && held_by_holders_alone(); }

  // The Move counts its changes on this space's token, or on the token of
  // the space that watched it first, which this one then checks too.
  void watch_move(PyObject* move);
  bool hides(PyObject* value) const { return hidden_ && value != nullptr && (value == moves_ || value == by_piece_); }

  void join() { ++holders_; }
  void leave() { --holders_; }

  // Right after a verification that watched every Move.
  void hide();

  // Python code may see the lists from now on: nothing trusts them again
  // until verified anew.
  void dissolve();

 private:
  static std::unordered_map<PyObject*, SharedSpace*>& registry();
  PyObject* key() const { return moves_ != nullptr ? moves_ : by_piece_; }

  bool moves_unchanged() const {
    if (token_->changes != seen_) return false;
    for (const auto& [token, seen] : foreign_)
      if (token->changes != seen) return false;
    return true;
  }

  PyObject* moves_;
  PyObject* by_piece_;
  Py_ssize_t holders_ = 0;
  bool hidden_ = false;
  bool dissolved_ = false;
  WatchToken* token_;
  uint64_t seen_ = 0;
  std::vector<std::pair<WatchToken*, uint64_t>> foreign_;  // held, with the count seen
  WatchToken* last_foreign_ = nullptr;
};

// Inner lists held by the outer list alone, and exact Moves: nothing in
// them can be part of a reference cycle.
bool hideable(PyObject* moves, PyObject* by_piece);

// Validation (fast_validation.cpp) --------------------------------------------

// The piece set still gives the geometry: cheaply when it holds the data
// last verified, else by reading every shape again.
bool check_pieces(GameObject* g, FastCache& fc);
// `moves` lists the space's moves; each is watched for `space` when given.
bool verify_moves(PyObject* moves, const kernel::Geometry& geo, SharedSpace* space);
// `by_piece` lists the space's ids piece by piece, for `listed` pieces.
bool verify_by_piece(PyObject* by_piece, const kernel::Geometry& geo, int32_t listed);
// The Python form of the action space, where it was built, says what the
// space says.
bool check_space(GameObject* g, FastCache& fc);

// Admission (fast_admission.cpp) ----------------------------------------------

// Everything a fast answer reads, gathered and checked without running
// Python code. Held references keep what Python code could release.
struct View {
  Ref board;
  BoardObject* b = nullptr;
  std::shared_ptr<const kernel::Geometry> geometry;
  kernel::Position pos;
  std::unique_ptr<kernel::WidePosition> wide;  // the position instead, on a board beyond one Row
  std::vector<size_t> pieces;     // the candidates' piece indices in the space, in order
  std::vector<size_t> available;  // those whose name valid_move finds in the player's set
  bool has_start = false;
  kernel::Cell start{0, 0};
  uint8_t* mask = nullptr;
};

// Whether f(member) holds for every member of an exact set or frozenset.
// The set's own iterator hashes and compares nothing, so no Python code runs
// while it walks the table, and each member is held while f looks at it.
// False too when the iterator fails (its error cleared: the caller takes
// the object path, which meets the same failure again).
template <class F>
bool all_members(PyObject* set, F f) {
  Ref it = steal(PyObject_GetIter(set));
  if (!it) {
    PyErr_Clear();
    return false;
  }
  while (Ref item = steal(PyIter_Next(it.get())))
    if (!f(item.get())) return false;
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// The one decision between the native answer and the object path. Each
// guard names the object-path behaviour that a native answer could not keep.
// Runs no Python code; `mask` is null for the move search.
int admit(PyObject* self, int32_t player, PlayerStateObject* state, const std::vector<Candidate>& candidates,
          PyObject* board, PyObject* mask, View* v);

// Python code ran between two admissions: the answer may rely on the
// second only if nothing the first read changed.
bool same_inputs(const View& a, const View& b);

// Whether the object path judges any candidate: only then does it look up
// a valid_move override.
bool any_candidate(const View& v);

// Admits, and where the object path would look up a valid_move override
// (at its first candidate), looks it up and admits again: the lookup may
// run Python code (a property, __getattribute__).
template <class Admit>
int admit_general(PyObject* self, View* v, Admit admit_into) {
  int r = admit_into(v);
  // The engine's own type has no override to look up.
  if (r != 1 || !any_candidate(*v) || Py_IS_TYPE(self, &CornexGameType)) return r;
  if (game_overrides_valid_move(self)) return PyErr_Occurred() ? kFastError : miss(Miss::Override);
  *v = View();
  return admit_into(v);
}

}  // namespace cx
