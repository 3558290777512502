/*
 * Answers the game's questions about its board and piece set, either from the C++ data or through
 * Python method calls. BoardAccess picks the route once, at construction, and both routes have to
 * agree on results and errors, which is why the native one checks coordinates for 32 bits first.
 * The int queries return 1, 0 or -1, the last with an exception set.
 */
#include "game/access.h"

#include <climits>

#include "binding/convert.h"
#include "pieces/piece_set.h"

namespace cx {

namespace {

// What the board's integer conversion says about a coordinate outside 32 bits.
bool fits_int32(int64_t v) {
  if (v >= INT_MIN && v <= INT_MAX) return true;
  PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
  return false;
}

// Returns x and stores y through `py`. An empty result means that either conversion failed, so
// callers test only the returned Ref.
Ref pair_args(int64_t x, int64_t y, Ref* py) {
  Ref px = py_int(x);
  if (!px) return {};
  *py = py_int(y);
  if (!*py) return {};
  return px;
}

}  // namespace

int BoardAccess::in_bounds(int64_t x, int64_t y) {
  if (native_) {
    if (!fits_int32(x) || !fits_int32(y)) return -1;
    return on_board(native_, x, y);
  }
  // `py` is declared first because the initialiser of `px` already writes to it.
  Ref py, px = pair_args(x, y, &py);
  if (!px) return -1;
  return call_truth(board_.get(), names().in_bounds, px.get(), py.get());
}

// A cell off the board compares as 0: at (-1, 0) the native answer is 1 for value 0 and 0 for
// value 2. The stored int8 is widened for the comparison, so value 257 does not match a cell
// holding 1.
int BoardAccess::cell_equals(int64_t x, int64_t y, int64_t value) {
  if (native_) {
    if (!fits_int32(x) || !fits_int32(y) || !require_grid(native_)) return -1;
    if (!on_board(native_, x, y)) return value == 0;
    int8_t* cell = cell_ptr(native_, x, y);
    if (cell == nullptr) return -1;
    return *cell == value;
  }
  Ref py, px = pair_args(x, y, &py);
  if (!px) return -1;
  Ref cell = steal(call_method(board_.get(), names().get_cell, px.get(), py.get()));
  if (!cell) return -1;
  Ref v = py_int(value);
  if (!v) return -1;
  return PyObject_RichCompareBool(cell.get(), v.get(), Py_EQ);
}

int BoardAccess::is_empty(int64_t x, int64_t y) {
  if (native_) {
    if (!fits_int32(x) || !fits_int32(y)) return -1;
    return is_cell_empty(native_, int32_t(x), int32_t(y));
  }
  Ref py, px = pair_args(x, y, &py);
  if (!px) return -1;
  return call_truth(board_.get(), names().is_empty, px.get(), py.get());
}

// Leaving the board counts as an overlap. The native loop stops at the first hit, so a coordinate
// beyond 32 bits raises only if no earlier cell has already decided the answer.
int BoardAccess::has_overlap(const Cells& cells, PyObject* list) {
  if (native_) {
    if (!require_grid(native_)) return -1;
    for (auto [x, y] : cells) {
      if (!fits_int32(x) || !fits_int32(y)) return -1;
      if (!on_board(native_, x, y)) return 1;
      int8_t* cell = cell_ptr(native_, x, y);
      if (cell == nullptr) return -1;
      if (*cell != 0) return 1;
    }
    return 0;
  }
  return call_truth(board_.get(), names().has_overlap, list);
}

// Placing goes through the Python method even for an exact Board; its result is dropped and only
// failure is reported.
bool BoardAccess::place(int64_t value, PyObject* list) {
  Ref v = py_int(value);
  if (!v) return false;
  Ref r = steal(call_method(board_.get(), names().place, v.get(), list));
  return bool(r);
}

PyObject* BoardAccess::get_player_occupied(int64_t value) {
  PyObject* r;
  if (native_ && fits_int32(value)) {
    r = board_get_player_occupied(native_, int32_t(value));
  } else {
    // This branch serves two cases: no native board, or a native one whose value failed
    // fits_int32. The pending OverflowError tells them apart, so no exception may be set on entry.
    if (PyErr_Occurred()) return nullptr;
    Ref v = py_int(value);
    if (!v) return nullptr;
    r = call_method(board_.get(), names().get_player_occupied, v.get());
  }
  return result_exact(r, &PySet_Type, "set");
}

Ref cells_to_list(const Cells& cells) {
  Ref list = steal(PyList_New(cells.size()));
  if (!list) return {};
  for (size_t i = 0; i < cells.size(); ++i) {
    PyObject* t = make_pair(cells[i].first, cells[i].second);
    if (t == nullptr) return {};
    // The list takes over the reference to `t`. If a later pair fails, the unfilled slots are
    // still null, which list deallocation accepts.
    PyList_SET_ITEM(list.get(), i, t);
  }
  return list;
}

// Only the exact class is answered directly; a subclass may override get_orientations, so it goes
// through method lookup. An empty Ref means failure.
Ref piece_set_orientations(PyObject* piece_set, int32_t piece) {
  if (Py_IS_TYPE(piece_set, &PieceSetType)) return steal(piece_set_get_orientations(piece_set, piece));
  Ref arg = py_int(piece);
  if (!arg) return {};
  return steal(call_method(piece_set, names().get_orientations, arg.get()));
}

Ref piece_set_piece(PyObject* piece_set, int32_t piece) {
  if (Py_IS_TYPE(piece_set, &PieceSetType)) return steal(piece_set_get_piece(piece_set, piece));
  Ref arg = py_int(piece);
  if (!arg) return {};
  return steal(call_method(piece_set, names().get_piece, arg.get()));
}

Ref piece_set_piece_id(PyObject* piece_set, PyObject* name) {
  if (Py_IS_TYPE(piece_set, &PieceSetType)) {
    // The direct call needs an exact str, checked here; on the other route the name is passed on
    // unchecked for the method to judge.
    if (!check_arg_exact(name, &PyUnicode_Type, "name")) return {};
    return steal(piece_set_get_piece_id(piece_set, name));
  }
  return steal(call_method(piece_set, names().get_piece_id, name));
}

}  // namespace cx
