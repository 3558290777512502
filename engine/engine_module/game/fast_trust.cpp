// The trust records of the fast path: the piece set's orientation data and
// the action space's Python form as they were when last verified (see
// PieceSnapshot and SharedSpace in fast_shared.h), and what a game's record
// tells the collector.
#include "game/fast_shared.h"
#include "pieces/piece_types.h"
#include "pieces/standard_set.h"

namespace cx {

// The piece set's orientation data as last verified.

PieceSnapshot::PieceSnapshot(PyObject* piece_set, const Counts& counts) : counts_(counts) {
  PyObject* outer = as_piece_set(piece_set)->orientations;
  add_list(outer, counts.size());
  for (size_t p = 0; p < counts.size(); ++p) add_list(PyList_GET_ITEM(outer, p), counts[p]);
  for (size_t p = 0; p < counts.size(); ++p) {
    for (size_t k = 0; k < counts[p]; ++k) {
      PyObject* o = PyList_GET_ITEM(PyList_GET_ITEM(outer, p), k);
      orientations_.push_back({o, as_orientation(o)->squares, as_orientation(o)->corners});
      add_list(as_orientation(o)->squares, PyList_GET_SIZE(as_orientation(o)->squares));
      add_list(as_orientation(o)->corners, PyList_GET_SIZE(as_orientation(o)->corners));
    }
  }
  for (const Named& o : orientations_) held_.push_back(Py_NewRef(o.orientation));
}

PieceSnapshot::PieceSnapshot(const PieceSnapshot& other)
    : counts_(other.counts_), lists_(other.lists_), items_(other.items_), orientations_(other.orientations_),
      held_(other.held_) {
  for (PyObject* o : held_) Py_INCREF(o);
}

PieceSnapshot::~PieceSnapshot() {
  for (PyObject* o : held_) Py_DECREF(o);
}

int PieceSnapshot::traverse(visitproc visit, void* arg) const {
  for (PyObject* o : held_) Py_VISIT(o);
  return 0;
}

bool PieceSnapshot::matches(PyObject* piece_set) const {
  if (!Py_IS_TYPE(piece_set, &PieceSetType) || as_piece_set(piece_set)->orientations != lists_[0].list) return false;
  // Every object compared below is one this snapshot holds.
  for (const ListItems& l : lists_) {
    auto* list = reinterpret_cast<PyListObject*>(l.list);
    if (Py_SIZE(list) != l.size) return false;
    PyObject* const* want = items_.data() + l.begin;
    for (Py_ssize_t i = 0; i < l.checked; ++i)
      if (list->ob_item[i] != want[i]) return false;
  }
  for (const Named& o : orientations_)
    if (as_orientation(o.orientation)->squares != o.squares || as_orientation(o.orientation)->corners != o.corners)
      return false;
  return true;
}

void PieceSnapshot::add_list(PyObject* list, size_t checked) {
  lists_.push_back({list, PyList_GET_SIZE(list), Py_ssize_t(checked), items_.size()});
  held_.push_back(Py_NewRef(list));
  for (size_t i = 0; i < checked; ++i) {
    items_.push_back(PyList_GET_ITEM(list, i));
    held_.push_back(Py_NewRef(PyList_GET_ITEM(list, i)));
  }
}

// None for a pending set: its records do not exist yet.
std::shared_ptr<const PieceSnapshot> snapshot(PyObject* piece_set, const Counts& counts) {
  if (pending_shapes(piece_set)) return nullptr;
  return std::make_shared<const PieceSnapshot>(piece_set, counts);
}

// The action space's Python form as last verified.

namespace {

void set_tracked(PyObject* list, bool tracked) {
  if (list == nullptr) return;
  if (tracked && !PyObject_GC_IsTracked(list)) PyObject_GC_Track(list);
  if (!tracked && PyObject_GC_IsTracked(list)) PyObject_GC_UnTrack(list);
}

// The lists and, for _actions_by_piece, its entries.
void set_space_tracked(PyObject* moves, PyObject* by_piece, bool tracked) {
  set_tracked(moves, tracked);
  if (by_piece == nullptr) return;
  for (Py_ssize_t p = 0; p < PyList_GET_SIZE(by_piece); ++p) set_tracked(PyList_GET_ITEM(by_piece, p), tracked);
  set_tracked(by_piece, tracked);
}

}  // namespace

SharedSpace::SharedSpace(PyObject* moves, PyObject* by_piece)
    : moves_(moves), by_piece_(by_piece), token_(hold_token(new_token())) {
  registry()[key()] = this;
}

SharedSpace::~SharedSpace() {
  dissolve();
  release_token(token_);
  for (auto& [token, seen] : foreign_) release_token(token);
}

std::shared_ptr<SharedSpace> SharedSpace::find(PyObject* moves, PyObject* by_piece) {
  auto it = registry().find(moves != nullptr ? moves : by_piece);
  if (it == registry().end() || it->second->by_piece_ != by_piece || it->second->moves_ != moves) return nullptr;
  return it->second->weak_from_this().lock();
}

void SharedSpace::watch_move(PyObject* move) {
  WatchToken* t = watch(move, token_);
  if (t == token_ || t == last_foreign_) return;
  last_foreign_ = t;
  for (auto& [token, seen] : foreign_)
    if (token == t) return;
  foreign_.emplace_back(hold_token(t), t->changes);
}

void SharedSpace::hide() {
  set_space_tracked(moves_, by_piece_, false);
  hidden_ = true;
  seen_ = token_->changes;
  for (auto& [token, seen] : foreign_) seen = token->changes;
}

void SharedSpace::dissolve() {
  if (dissolved_) return;
  dissolved_ = true;
  if (hidden_) set_space_tracked(moves_, by_piece_, true);
  hidden_ = false;
  auto it = registry().find(key());
  if (it != registry().end() && it->second == this) registry().erase(it);
  moves_ = by_piece_ = nullptr;
}

std::unordered_map<PyObject*, SharedSpace*>& SharedSpace::registry() {
  static auto* r = new std::unordered_map<PyObject*, SharedSpace*>();  // never destroyed: games may outlive exit
  return *r;
}

// Inner lists held by the outer list alone, and exact Moves: nothing in
// them can be part of a reference cycle.
bool hideable(PyObject* moves, PyObject* by_piece) {
  if (moves != nullptr)
    for (Py_ssize_t a = 0; a < PyList_GET_SIZE(moves); ++a)
      if (!Py_IS_TYPE(PyList_GET_ITEM(moves, a), &MoveType)) return false;
  if (by_piece != nullptr)
    for (Py_ssize_t p = 0; p < PyList_GET_SIZE(by_piece); ++p)
      if (Py_REFCNT(PyList_GET_ITEM(by_piece, p)) != 1) return false;
  return true;
}

// The game's record ----------------------------------------------------------

FastCache::FastCache() = default;
FastCache::~FastCache() {
  if (space) space->leave();
}

void expose_action_space(PyObject* self) {
  FastCache* fc = as_game(self)->fast;
  if (fc != nullptr && fc->space) fc->space->dissolve();
}

int traverse_fast_cache(PyObject* self, visitproc visit, void* arg) {
  const FastCache* fc = as_game(self)->fast;
  return fc != nullptr && fc->pieces ? fc->pieces->traverse(visit, arg) : 0;
}

bool hidden_from_collector(PyObject* self, PyObject* value) {
  const FastCache* fc = as_game(self)->fast;
  return fc != nullptr && fc->space && fc->space->hides(value);
}

}  // namespace cx
