// The native answers of the legality operations, once admitted: the mask of
// a player's valid actions and the move search of has_valid_moves (with its
// memo of the last inputs), and the square-set fetch both may need.
#include <algorithm>
#include <climits>
#include <type_traits>

#include "game/calls.h"
#include "game/fast_shared.h"
#include "kernel/legality.h"

namespace cx {

namespace {

// has_valid_moves calls, and their searches: computed (natively or on the
// object path), or given by the game's memo of the same inputs.
struct SearchCounts {
  uint64_t calls = 0;
  uint64_t computed = 0;
  uint64_t remembered = 0;
} search_counts;

// f(position) on the view's position, whichever kind of rows it has.
template <class V, class F>
decltype(auto) with_position(V& v, F f) {
  return v.wide ? f(*v.wide) : f(v.pos);
}

// The player's square set from the board; the board fills its cache here
// (Python code may run: the cache's keys compare themselves).
Ref occupied_set(PyObject* board, int32_t player) {
  if (player == INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return {};
  }
  return steal(result_exact(board_get_player_occupied(as_board(board), player + 1), &PySet_Type, "set"));
}

// Whether fetching the player's square set runs Python code. It runs none
// when every key of the board's cache is a plain int (so lookups and inserts
// compare natively) and the player's key holds a set (Cached) or is absent
// (Fills: the exact board lists its squares natively into a new set, and
// only a collection triggered by those allocations could run Python code).
enum class Fetch : uint8_t { Cached, Fills, Unsure };

Fetch fetch_kind(BoardObject* b, int32_t player) {
  PyObject* cache = b->occupied_cache;
  if (!PyDict_CheckExact(cache) || player == INT_MAX) return Fetch::Unsure;
  Py_ssize_t i = 0;
  PyObject *key, *value;
  Fetch kind = Fetch::Fills;
  while (PyDict_Next(cache, &i, &key, &value)) {
    if (!PyLong_CheckExact(key)) return Fetch::Unsure;
    int overflow = 0;
    if (PyLong_AsLongLongAndOverflow(key, &overflow) == int64_t(player) + 1 && !overflow)
      kind = PySet_CheckExact(value) ? Fetch::Cached : Fetch::Unsure;
  }
  return kind;
}

// Holds the cyclic collector off while it lives (it may run finalizers,
// which are Python code), and puts it back as it was.
class CollectorPause {
 public:
  explicit CollectorPause(bool pause) : was_enabled_(pause && PyGC_Disable()) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

// The on-board members of the player's square set as contact rows; false
// when a member is not a plain (int, int) tuple, whose equality could differ.
template <class Position>
bool read_contact(PyObject* set, int32_t size, Position* pos) {
  using RowOf = std::remove_reference_t<decltype(pos->contact[0])>;
  if (!PyAnySet_CheckExact(set)) return false;
  return all_members(set, [&](PyObject* item) {
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
    PyObject* a = PyTuple_GET_ITEM(item, 0);
    PyObject* b = PyTuple_GET_ITEM(item, 1);
    if (!plain_int(a) || !plain_int(b)) return false;
    int of1 = 0, of2 = 0;
    long long x = PyLong_AsLongLongAndOverflow(a, &of1);
    long long y = PyLong_AsLongLongAndOverflow(b, &of2);
    if (!of1 && !of2 && x >= 0 && y >= 0 && x < size && y < size) pos->contact[y] |= kernel::row_bit<RowOf>(int(x));
    return true;
  });
}

// Everything a move search's answer depends on, as words: whether the player
// has started, the opening corner, the rows of the position (contact rows
// included) and the available pieces in order.
template <class Position>
std::vector<uint64_t> search_key(const View& v, const Position& pos, bool started) {
  const size_t rows = size_t(v.b->size);
  std::vector<uint64_t> key;
  key.reserve(4 + 3 * rows * sizeof(pos.occupied[0]) / sizeof(uint64_t) + v.available.size());
  key.push_back(started);
  key.push_back(v.has_start ? (uint64_t(uint32_t(v.start.x)) << 32 | uint32_t(v.start.y)) : ~uint64_t(0));
  for (const auto* plane : {pos.occupied, pos.own, pos.contact}) {
    static_assert(sizeof(plane[0]) % sizeof(uint64_t) == 0, "rows are whole words");
    const auto* words = reinterpret_cast<const uint64_t*>(plane);
    key.insert(key.end(), words, words + rows * sizeof(plane[0]) / sizeof(uint64_t));
  }
  key.push_back(v.available.size());
  key.insert(key.end(), v.available.begin(), v.available.end());
  return key;
}

// Whether any available candidate passes the rules before the diagonal
// contact, which is when valid_move fetches a started player's square set.
bool any_reaches_contact(const View& v) {
  return with_position(v, [&](const auto& pos) {
    const kernel::BasicQuery pre(*v.geometry, pos, false, nullptr);
    return std::any_of(v.available.begin(), v.available.end(), [&](size_t p) { return pre.any_legal(p); });
  });
}

// The candidates as valid_move would judge them: finish(view, position,
// started) computes the answer on the inputs the object path's judgements
// would read. `reached(view)` is any_reaches_contact or a remembered answer
// of it; `readmit(view)` admits anew after Python code ran.
template <class Readmit, class Reached, class Finish>
int general_path(int32_t player, PlayerStateObject* state, const View& v, Readmit readmit, Reached reached,
                 Finish finish) {
  if (!state->has_started) {
    return with_position(v, [&](const auto& pos) {
      finish(v, pos, false);
      return 1;
    });
  }
  // A started player's square set is fetched by valid_move only for a move
  // that passes every other rule: whether the board fills its cache, and
  // whether an odd cache entry or key raises, must not change.
  if (!PyDict_CheckExact(v.b->occupied_cache)) return miss(Miss::OccupiedCache);
  if (!reached(v)) return 1;
  // A fill that runs no Python code keeps the collector off until the
  // answer is computed, so that no finalizer runs before it.
  Fetch kind = fetch_kind(v.b, player);
  const bool quiet = kind != Fetch::Unsure;
  CollectorPause pause(kind == Fetch::Fills);
  Ref own = occupied_set(v.board.get(), player);
  if (!own) return kFastError;
  // The candidates before the one that fetched it were judged on what the
  // first admission read; the rest are judged on what the fetch left.
  View after;
  if (!quiet) {
    int r = readmit(&after);
    if (r != 1) return r;
    if (!same_inputs(v, after)) return miss(Miss::ChangedDuringCall);
  }
  const View& now = quiet ? v : after;
  return with_position(now, [&](const auto& read) {
    auto pos = read;
    if (!read_contact(own.get(), now.b->size, &pos)) return miss(Miss::SquareSet);
    finish(now, pos, true);
    return 1;
  });
}

}  // namespace

PyObject* move_search_counts() {
  return Py_BuildValue("{sKsKsK}", "calls", (unsigned long long)search_counts.calls, "computed",
                       (unsigned long long)search_counts.computed, "remembered",
                       (unsigned long long)search_counts.remembered);
}

void reset_move_search_counts() { search_counts = SearchCounts(); }

void count_move_search_call() { ++search_counts.calls; }
void count_object_path_search() { ++search_counts.computed; }

int fast_fill_mask(PyObject* self, int32_t player, PlayerStateObject* state, const std::vector<Candidate>& candidates,
                   PyObject* board, PyObject* own, PyObject* mask) {
  View v;
  if (own != nullptr) {
    int r = admit(self, player, state, candidates, board, mask, &v);
    if (r != 1) return r;
    return with_position(v, [&](auto& pos) {
      if (!read_contact(own, v.b->size, &pos)) return miss(Miss::SquareSet);
      const kernel::BasicQuery q(*v.geometry, pos, true, nullptr);
      for (size_t p : v.pieces) q.fill_piece_mask(p, v.mask);
      return 1;
    });
  }
  auto admit_into = [&](View* v) { return admit(self, player, state, candidates, nullptr, mask, v); };
  int r = admit_general(self, &v, admit_into);
  if (r != 1) return r;
  uint8_t* data = v.mask;
  return general_path(player, state, v, admit_into, any_reaches_contact,
                      [&](const View& now, const auto& pos, bool started) {
                        const kernel::BasicQuery q(*now.geometry, pos, started, now.has_start ? &now.start : nullptr);
                        for (size_t p : now.available) q.fill_piece_mask(p, data);
                      });
}

// More than any constructed game seats (its cells record at most 127 players).
constexpr size_t kRememberedSeats = 128;

int fast_has_valid_moves(PyObject* self, int32_t player, PlayerStateObject* state,
                         const std::vector<Candidate>& candidates) {
  auto admit_into = [&](View* v) { return admit(self, player, state, candidates, nullptr, nullptr, v); };
  View v;
  int r = admit_general(self, &v, admit_into);
  if (r != 1) return r;
  // Remembered for the seats a game can have (a longer players list, set
  // by hand, searches its further entries every time).
  SearchMemo unremembered;
  std::vector<SearchMemo>& memos = as_game(self)->fast->searches;
  if (size_t(player) < kRememberedSeats && memos.size() <= size_t(player)) memos.resize(size_t(player) + 1);
  SearchMemo& memo = size_t(player) < kRememberedSeats ? memos[player] : unremembered;
  bool found = false, computed = false;
  auto reached = [&](const View& now) {
    std::vector<uint64_t> key = with_position(now, [&](const auto& pos) { return search_key(now, pos, true); });
    if (memo.reached < 0 || key != memo.reached_key) {
      computed = true;
      memo.reached_key = std::move(key);
      memo.reached = any_reaches_contact(now);
    }
    found = false;  // the answer when no candidate reaches the contact
    return memo.reached == 1;
  };
  r = general_path(player, state, v, admit_into, reached,
                   [&](const View& now, const auto& pos, bool started) {
                     std::vector<uint64_t> key = search_key(now, pos, started);
                     if (memo.found >= 0 && key == memo.found_key) {
                       found = memo.found == 1;
                       return;
                     }
                     computed = true;
                     const kernel::BasicQuery q(*now.geometry, pos, started, now.has_start ? &now.start : nullptr);
                     found = false;
                     for (size_t p : now.available)
                       if ((found = q.any_legal(p))) break;
                     memo.found_key = std::move(key);
                     memo.found = found;
                   });
  if (r == 1) ++(computed ? search_counts.computed : search_counts.remembered);
  if (r != 1) return r;
  return found;
}

}  // namespace cx
