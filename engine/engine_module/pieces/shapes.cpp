#include "pieces/shapes.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "binding/convert.h"
#include "kernel/cells.h"
#include "pieces/piece_types.h"

namespace cx {

namespace {

// A new (x, y) tuple of Python ints; the values may lie outside 32 bits.
Ref square(int64_t x, int64_t y) {
  Ref px = steal(PyLong_FromLongLong(x));
  if (!px) return {};
  Ref py = steal(PyLong_FromLongLong(y));
  if (!py) return {};
  return steal(PyTuple_Pack(2, px.get(), py.get()));
}

// Reads each square of a list as two 32-bit integers and hands it to `fn`,
// which returns false (with an error set) to stop. The item is held while it
// is read: unpacking may run Python code.
template <class Fn>
bool for_each_square(PyObject* squares, Fn fn) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(squares); ++i) {
    Ref item = borrow(PyList_GET_ITEM(squares, i));
    int32_t x, y;
    if (!unpack_pair(item.get(), &x, &y) || !fn(int64_t{x}, int64_t{y})) return false;
  }
  return true;
}

bool append(PyObject* list, Ref item) { return item && PyList_Append(list, item.get()) == 0; }

}  // namespace

PyObject* rotate_squares(PyObject* squares, int rotation) {
  Ref result = steal(PyList_New(0));
  if (!result) return nullptr;
  bool ok = for_each_square(squares, [&](int64_t x, int64_t y) {
    switch (rotation) {
      case 0:
        return append(result.get(), square(x, y));
      case 1:
        return append(result.get(), square(-y, x));
      case 2:
        return append(result.get(), square(-x, -y));
      default:
        return append(result.get(), square(y, -x));
    }
  });
  return ok ? result.release() : nullptr;
}

PyObject* normalize_squares(PyObject* squares) {
  std::vector<std::pair<int64_t, int64_t>> read;
  read.reserve(PyList_GET_SIZE(squares));
  bool ok = for_each_square(squares, [&](int64_t x, int64_t y) {
    read.emplace_back(x, y);
    return true;
  });
  if (!ok) return nullptr;
  if (read.empty()) {
    PyErr_SetString(PyExc_ValueError, "min() arg is an empty sequence");
    return nullptr;
  }
  int64_t min_x = read[0].first, min_y = read[0].second;
  for (const auto& [x, y] : read) {
    min_x = std::min(min_x, x);
    min_y = std::min(min_y, y);
  }
  Ref result = steal(PyList_New(0));
  if (!result) return nullptr;
  for (const auto& [x, y] : read)
    if (!append(result.get(), square(x - min_x, y - min_y))) return nullptr;
  return result.release();
}

PyObject* compute_corners(PyObject* squares) {
  Ref cells = steal(PySet_New(nullptr));
  if (!cells) return nullptr;
  bool ok = for_each_square(squares, [&](int64_t x, int64_t y) {
    for (kernel::Step d : kernel::kDiagonalSteps) {
      Ref cell = square(x + d.dx, y + d.dy);
      if (!cell || PySet_Add(cells.get(), cell.get()) < 0) return false;
    }
    return true;
  });
  if (!ok) return nullptr;
  return PySequence_List(cells.get());
}

PyObject* generate_orientations(PyObject* piece) {
  Ref shape = borrow(as_piece(piece)->squares);
  Ref base = steal(PySequence_List(shape.get()));
  if (!base) return nullptr;
  Ref seen = steal(PySet_New(nullptr));
  Ref result = steal(PyList_New(0));
  if (!seen || !result) return nullptr;
  for (int r = 0; r < 4; ++r) {
    Ref rotated = steal(rotate_squares(base.get(), r));
    if (!rotated) return nullptr;
    Ref squares = steal(normalize_squares(rotated.get()));
    if (!squares) return nullptr;
    // Rotations are told apart by their square sequences, not by the cells
    // they cover: only a single square collapses.
    Ref key = steal(PyList_AsTuple(squares.get()));
    if (!key) return nullptr;
    int known = PySet_Contains(seen.get(), key.get());
    if (known < 0) return nullptr;
    if (known) continue;
    if (PySet_Add(seen.get(), key.get()) < 0) return nullptr;
    Ref corners = steal(compute_corners(squares.get()));
    if (!corners) return nullptr;
    if (!append(result.get(), steal(new_orientation(0, r, squares.get(), corners.get())))) return nullptr;
  }
  return result.release();
}

}  // namespace cx
