/*
 * Implements the Board type: a size by size grid of int8 cells held in a writable buffer, plus a
 * dict caching players' squares as sets. board_init or an assignment to grid installs the buffer
 * through replace_grid; until then require_grid refuses access. Single-cell methods test
 * coordinates with on_board and then reach the cell through cell_ptr, while whole-board methods go
 * through scan. size and the buffer's shape are independent, so a buffer smaller than size can
 * lead to an IndexError. place writes cells and extends a cached set, which
 * board_get_player_occupied builds on first request.
 */
#include "board/board.h"

#include <cstring>

#include "binding/convert.h"
#include "binding/numpy.h"
#include "binding/registry.h"
#include "kernel/cells.h"
#include "module_state.h"

namespace cx {

PyTypeObject BoardType = static_type();

namespace {

// Installs a new grid state, then releases the old buffer. Releasing may run
// Python code (an exporter's release hook, a finaliser), which must already
// find the board consistent.
void replace_grid(BoardObject* b, GridState state, const Py_buffer* view = nullptr, PyObject* owner = nullptr) {
  // The old view and owner are taken into locals before the board changes. The export is released
  // by hand at the end and the old owner drops with its Ref after that, when the new state is
  // complete.
  bool had_buffer = b->grid_state == GridState::Buffer;
  Py_buffer old = b->view;
  Ref old_owner = steal(b->grid_owner);
  if (view != nullptr) b->view = *view;
  b->grid_owner = Py_XNewRef(owner);
  b->grid_state = state;
  if (had_buffer) PyBuffer_Release(&old);
}

bool is_int8_format(const char* format) {
  // A null format stands for unsigned bytes in the buffer protocol, so it is refused. One
  // byte-order mark may come first: b and =b pass, B and bb do not.
  if (format == nullptr) return false;
  if (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!') ++format;
  return std::strcmp(format, "b") == 0;
}

// The grid attribute: a writable view on read; any writable 2-D int8 buffer
// (kept as a view, never copied) or None on assignment.
PyObject* grid_get(PyObject* self, void*) {
  BoardObject* b = as_board(self);
  if (!require_grid(b)) return nullptr;
  if (b->grid_state == GridState::None) Py_RETURN_NONE;
  PyObject* exporter = b->view.obj;
  Ref base;
  const Py_buffer* view = &b->view;
  if (PyArray_Check(exporter)) {
    // An array's buffer is its own data, kept alive by the array itself.
    base = borrow(exporter);
  } else {
    // Any other exporter: the view is built on the export of a new memoryview
    // of the assigned object, which keeps exactly that memory alive for as
    // long as the view lives.
    Ref owner = borrow(b->grid_owner);  // the export request may run Python code
    base = steal(PyMemoryView_FromObject(owner.get()));
    if (!base) return nullptr;
    view = PyMemoryView_GET_BUFFER(base.get());
    // A fresh export may differ from the one checked at assignment, so what the array below relies
    // on is tested again.
    if (view->ndim != 2 || view->itemsize != 1 || view->readonly) {
      PyErr_SetString(PyExc_ValueError, "the grid's buffer changed its layout");
      return nullptr;
    }
  }
  npy_intp shape[2] = {view->shape[0], view->shape[1]};
  npy_intp strides[2] = {view->strides[0], view->strides[1]};
  PyArray_Descr* descr = PyArray_DescrFromType(NPY_INT8);
  // The array wraps view->buf without copying, so writes to it reach the board. The call takes
  // over the descr reference, also when it fails.
  Ref array = steal(PyArray_NewFromDescr(&PyArray_Type, descr, 2, shape, strides, view->buf,
                                         NPY_ARRAY_WRITEABLE, nullptr));
  if (!array) return nullptr;
  // The base keeps the memory alive, and its reference is taken over even on failure, hence
  // release() inside the call.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), base.release()) < 0) return nullptr;
  return array.release();
}

int grid_set(PyObject* self, PyObject* value, void*) {
  BoardObject* b = as_board(self);
  if (value == nullptr) {
    raise_del();
    return -1;
  }
  if (value == Py_None) {
    replace_grid(b, GridState::None);
    return 0;
  }
  Py_buffer view;
  // PyBUF_RECORDS asks for a writable buffer with shape, strides and format, so a read-only object
  // already fails here.
  if (PyObject_GetBuffer(value, &view, PyBUF_RECORDS) < 0) return -1;
  if (view.obj == nullptr || (view.ndim == 2 && (view.shape == nullptr || view.strides == nullptr))) {
    // Nothing would keep that memory alive, or no layout to address it by.
    PyBuffer_Release(&view);
    PyErr_SetString(PyExc_BufferError, "the buffer exporter gave an incomplete buffer");
    return -1;
  }
  if (view.ndim != 2) {
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", 2, view.ndim);
    PyBuffer_Release(&view);
    return -1;
  }
  if (view.itemsize != 1 || !is_int8_format(view.format)) {
    // The format text belongs to the export, so the message is made before the release.
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected 'signed char' but got '%s'",
                 view.format ? view.format : "B");
    PyBuffer_Release(&view);
    return -1;
  }
  // The board now owns the export: view is not released here but by the next replace_grid.
  replace_grid(b, GridState::Buffer, &view, value);
  return 0;
}

void release_board(PyObject* self) { replace_grid(as_board(self), GridState::Unset); }

constexpr Field board_fields[] = {
    {.name = "size", .kind = Kind::Int, .offset = offsetof(BoardObject, size)},
    {.name = "grid", .kind = Kind::Custom, .reported_to_gc = false, .get = grid_get, .set = grid_set},
    {.name = "_occupied_cache", .kind = Kind::Dict, .offset = offsetof(BoardObject, occupied_cache),
     .decides_form = true},
};

constexpr const Field& grid_field = board_fields[field_index(board_fields, "grid")];
constexpr const Field& cache_field = board_fields[field_index(board_fields, "_occupied_cache")];

// A new int8 array of zeros made by the module's `np`, as the board's storage.
Ref new_storage(int32_t size) {
  // np is read from the module's globals on each call, so a replaced np takes effect. For size 20
  // the call made is np.zeros((20, 20), dtype=np.int8).
  Ref np = steal(module_global("np"));
  if (!np) return {};
  Ref zeros = steal(PyObject_GetAttr(np.get(), names().zeros));
  if (!zeros) return {};
  Ref dtype = steal(PyObject_GetAttr(np.get(), names().int8));
  if (!dtype) return {};
  Ref n = steal(PyLong_FromLong(size));
  if (!n) return {};
  Ref shape = steal(PyTuple_Pack(2, n.get(), n.get()));
  if (!shape) return {};
  Ref args = steal(PyTuple_Pack(1, shape.get()));
  Ref kwargs = steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItem(kwargs.get(), names().dtype, dtype.get()) < 0) return {};
  return steal(PyObject_Call(zeros.get(), args.get(), kwargs.get()));
}

const char* const init_names[] = {"size"};
const Params init_params{"__init__", init_names, 1, 1};

int board_init(PyObject* self, PyObject* args, PyObject* kwds) {
  PyObject* argv[1];
  if (!bind_tuple(init_params, args, kwds, argv)) return -1;
  int32_t size;
  if (!to_int32(argv[0], &size)) return -1;
  as_board(self)->size = size;
  Ref storage = new_storage(size);
  if (!storage || field_set(self, grid_field, storage.get()) < 0) return -1;
  // A new dict on each init: sets cached for an earlier grid say nothing about this one.
  Ref cache = steal(PyDict_New());
  if (!cache) return -1;
  return field_set(self, cache_field, cache.get());
}

// Methods ------------------------------------------------------------------

bool int_args(PyObject* const* argv, int32_t* x, int32_t* y) { return to_int32(argv[0], x) && to_int32(argv[1], y); }

PyObject* m_is_empty(PyObject* self, PyObject* const* argv) {
  int32_t x, y;
  if (!int_args(argv, &x, &y)) return nullptr;
  int r = is_cell_empty(as_board(self), x, y);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

PyObject* m_in_bounds(PyObject* self, PyObject* const* argv) {
  int32_t x, y;
  if (!int_args(argv, &x, &y)) return nullptr;
  return PyBool_FromLong(on_board(as_board(self), x, y));
}

PyObject* m_get_cell(PyObject* self, PyObject* const* argv) {
  int32_t x, y;
  if (!int_args(argv, &x, &y)) return nullptr;
  BoardObject* b = as_board(self);
  if (!require_grid(b)) return nullptr;
  // An off-board cell reads as 0, the same as an empty one, although is_empty says False for it.
  if (!on_board(b, x, y)) return PyLong_FromLong(0);
  int8_t* cell = cell_ptr(b, x, y);
  if (cell == nullptr) return nullptr;
  return PyLong_FromLong(*cell);
}

// Visits every cell of the size x size area in scan order; `fn(x, y, value)`
// returns false to stop. False with an error set on a bad grid.
template <class Fn>
bool scan(BoardObject* b, Fn fn) {
  // fn answers with an int: positive goes on, 0 ends the scan early and still counts as success,
  // negative means an exception is set and makes scan return false.
  if (!require_grid(b)) return false;
  if (grid_rows(b) >= b->size && grid_cols(b) >= b->size) {
    // Every cell is in the grid: no bounds to check on the way.
    const char* base = static_cast<const char*>(b->view.buf);
    const Py_ssize_t row_step = b->view.strides[0], cell_step = b->view.strides[1];
    for (int32_t y = 0; y < b->size; ++y) {
      // Steps are in bytes and come from the buffer, so slices and transposed arrays work: with
      // strides 20 and 1, cell (3, 2) lies at 2 * 20 + 3 = 43.
      const char* row = base + y * row_step;
      for (int32_t x = 0; x < b->size; ++x) {
        int r = fn(x, y, static_cast<int8_t>(row[x * cell_step]));
        if (r < 0) return false;
        if (r == 0) return true;
      }
    }
    return true;
  }
  // The grid is smaller than size in some direction. The cells that exist are still visited in
  // order, and the first missing one raises IndexError unless fn stopped the scan before.
  for (int32_t y = 0; y < b->size; ++y) {
    for (int32_t x = 0; x < b->size; ++x) {
      int8_t* cell = cell_ptr(b, x, y);
      if (cell == nullptr) return false;
      int r = fn(x, y, *cell);
      if (r < 0) return false;
      if (r == 0) return true;
    }
  }
  return true;
}

PyObject* m_get_occupied(PyObject* self, PyObject* const*) {
  Ref result = steal(PySet_New(nullptr));
  if (!result) return nullptr;
  bool ok = scan(as_board(self), [&](int32_t x, int32_t y, int8_t v) {
    if (v == 0) return 1;
    Ref sq = steal(make_pair(x, y));
    return sq && PySet_Add(result.get(), sq.get()) == 0 ? 1 : -1;
  });
  return ok ? result.release() : nullptr;
}

PyObject* m_is_full(PyObject* self, PyObject* const*) {
  // Stays true when no cell is visited, so a board of size 0 is full.
  bool full = true;
  bool ok = scan(as_board(self), [&](int32_t, int32_t, int8_t v) {
    if (v != 0) return 1;
    full = false;
    return 0;
  });
  if (!ok) return nullptr;
  return PyBool_FromLong(full);
}

PyObject* m_coverage(PyObject* self, PyObject* const*) {
  BoardObject* b = as_board(self);
  long count = 0;
  bool ok = scan(b, [&](int32_t, int32_t, int8_t v) {
    count += v != 0;
    return 1;
  });
  if (!ok) return nullptr;
  // Multiplied as unsigned so that an overflow wraps instead of being undefined. Size 20 with 100
  // occupied cells gives 100 / 400 = 0.25; size 0 gives the error below.
  int32_t area = static_cast<int32_t>(static_cast<uint32_t>(b->size) * static_cast<uint32_t>(b->size));
  if (area == 0) {
    PyErr_SetString(PyExc_ZeroDivisionError, "float division");
    return nullptr;
  }
  return PyFloat_FromDouble(static_cast<double>(count) / static_cast<double>(area));
}

PyObject* m_clear(PyObject* self, PyObject* const*) {
  BoardObject* b = as_board(self);
  if (!require_grid(b)) return nullptr;
  if (b->grid_state == GridState::Buffer) {
    // Goes by the buffer's shape rather than size, so cells beyond the playing area are zeroed as
    // well. A grid of None has nothing to clear.
    for (Py_ssize_t y = 0; y < b->view.shape[0]; ++y)
      for (Py_ssize_t x = 0; x < b->view.shape[1]; ++x)
        *(static_cast<int8_t*>(b->view.buf) + y * b->view.strides[0] + x * b->view.strides[1]) = 0;
  }
  Py_RETURN_NONE;
}

PyObject* m_copy(PyObject* self, PyObject* const*) { return board_copy(as_board(self)); }

// Keeps the low 8 bits, read as signed: 5 stays 5, 200 becomes -56 and 300 becomes 44.
inline int8_t low_byte(int32_t v) { return static_cast<int8_t>(static_cast<uint8_t>(v & 0xff)); }

// Walks a `squares` argument (already type-checked) on a board whose grid is
// set: fn(x, y) returns 1 to go on, 0 to stop, -1 on error.
template <class Fn>
int walk_squares(BoardObject* b, PyObject* squares, Fn fn) {
  if (!require_grid(b)) return -1;
  if (squares == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    return -1;
  }
  Ref hold = borrow(squares);
  // The size is read again on every round and each item is held, in case unpacking runs Python
  // code that changes the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(squares); ++i) {
    Ref item = borrow(PyList_GET_ITEM(squares, i));
    int32_t x, y;
    if (!unpack_pair(item.get(), &x, &y)) return -1;
    int r = fn(x, y);
    if (r <= 0) return r;
  }
  return 1;
}

// The cache of the players' occupied squares and the player's key into it; false,
// with an exception set, where the cache has been cleared to None (as iterating
// None would say) or the key cannot be made.
bool occupied_cache_entry(BoardObject* b, int32_t player, Ref* cache, Ref* key) {
  *cache = borrow(b->occupied_cache);
  if (cache->get() == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    return false;
  }
  *key = steal(PyLong_FromLong(player));
  return static_cast<bool>(*key);
}

PyObject* m_place(PyObject* self, PyObject* const* argv) {
  int32_t player;
  if (!to_int32(argv[0], &player)) return nullptr;
  PyObject* squares = argv[1];
  if (!check_arg_exact(squares, &PyList_Type, "squares")) return nullptr;
  BoardObject* b = as_board(self);
  // Squares off the board are skipped and occupied cells are overwritten; has_overlap is the test
  // for both. Cells are written as the list is read, so an invalid item raises with the squares
  // before it already placed.
  int walked = walk_squares(b, squares, [&](int32_t x, int32_t y) {
    if (!on_board(b, x, y)) return 1;
    int8_t* cell = cell_ptr(b, x, y);
    if (cell == nullptr) return -1;
    *cell = low_byte(player);
    return 1;
  });
  if (walked < 0) return nullptr;
  Ref cache, key;
  if (!occupied_cache_entry(b, player, &cache, &key)) return nullptr;
  Ref cached = borrow(PyDict_GetItemWithError(cache.get(), key.get()));
  // No set is cached for this player yet: there is nothing to extend, and
  // board_get_player_occupied will build it from the grid when asked.
  if (!cached) {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  }
  Ref r = steal(PyObject_CallMethodOneArg(cached.get(), names().update, squares));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

PyObject* m_has_overlap(PyObject* self, PyObject* const* argv) {
  PyObject* squares = argv[0];
  if (!check_arg_exact(squares, &PyList_Type, "squares")) return nullptr;
  BoardObject* b = as_board(self);
  bool overlap = false;
  int walked = walk_squares(b, squares, [&](int32_t x, int32_t y) {
    // A null cell has two meanings: off the board, which counts as overlap, or missing from a
    // smaller grid, which is an error. The second on_board test tells them apart.
    int8_t* cell = on_board(b, x, y) ? cell_ptr(b, x, y) : nullptr;
    if (on_board(b, x, y) && cell == nullptr) return -1;
    overlap = cell == nullptr || *cell != 0;
    return overlap ? 0 : 1;
  });
  if (walked < 0) return nullptr;
  return PyBool_FromLong(overlap);
}

// The squares holding `player`, in scan order, added to a list or a set.
template <class Add>
PyObject* collect_squares(BoardObject* b, int32_t player, PyObject* result, Add add) {
  // Takes over the new container, so callers can pass PyList_New or PySet_New directly: a failed
  // one is null and ends here.
  Ref hold = steal(result);
  if (!hold) return nullptr;
  bool ok = scan(b, [&](int32_t x, int32_t y, int8_t v) {
    // Player 0 matches the empty cells.
    if (v != player) return 1;
    Ref sq = steal(make_pair(x, y));
    return sq && add(hold.get(), sq.get()) == 0 ? 1 : -1;
  });
  return ok ? hold.release() : nullptr;
}

PyObject* player_squares(BoardObject* b, int32_t player) {
  return collect_squares(b, player, PyList_New(0), PyList_Append);
}

// get_player_squares as the engine reaches it: a subclass's override wins.
PyObject* call_get_player_squares(BoardObject* b, int32_t player) {
  if (Py_IS_TYPE(b, &BoardType)) return player_squares(b, player);
  Ref arg = steal(PyLong_FromLong(player));
  if (!arg) return nullptr;
  return PyObject_CallMethodOneArg(reinterpret_cast<PyObject*>(b), names().get_player_squares, arg.get());
}

PyObject* m_get_player_squares(PyObject* self, PyObject* const* argv) {
  int32_t player;
  if (!to_int32(argv[0], &player)) return nullptr;
  // Calls the native listing, not call_get_player_squares: an override that calls this method
  // through super() would otherwise end up in itself again.
  return player_squares(as_board(self), player);
}

PyObject* m_get_player_occupied(PyObject* self, PyObject* const* argv) {
  int32_t player;
  if (!to_int32(argv[0], &player)) return nullptr;
  return board_get_player_occupied(as_board(self), player);
}

PyObject* m_get_player_corners(PyObject* self, PyObject* const* argv) {
  int32_t player;
  if (!to_int32(argv[0], &player)) return nullptr;
  BoardObject* b = as_board(self);
  Ref result = steal(PySet_New(nullptr));
  if (!result) return nullptr;
  Ref squares = steal(call_get_player_squares(b, player));
  if (!squares) return nullptr;
  // An override can return anything. None passes this check and gets its own message next.
  if (!check_exact(squares.get(), &PyList_Type, "list")) return nullptr;
  if (squares.get() == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(squares.get()); ++i) {
    Ref item = borrow(PyList_GET_ITEM(squares.get(), i));
    int32_t x, y;
    if (!unpack_pair(item.get(), &x, &y)) return nullptr;
    // Collects the empty on-board cells one diagonal step away from a square; the set merges cells
    // reached twice. Cells that also share a side with the player's squares are kept.
    for (kernel::Step d : kernel::kDiagonalSteps) {
      // The sums are 64-bit, as an override may return a coordinate of 2147483647, where adding 1
      // would overflow int32_t.
      int64_t nx = int64_t(x) + d.dx, ny = int64_t(y) + d.dy;
      if (!on_board(b, nx, ny)) continue;
      if (!require_grid(b)) return nullptr;
      int8_t* cell = cell_ptr(b, nx, ny);
      if (cell == nullptr) return nullptr;
      if (*cell != 0) continue;
      Ref sq = steal(make_pair(long(nx), long(ny)));
      if (!sq || PySet_Add(result.get(), sq.get()) < 0) return nullptr;
    }
  }
  return result.release();
}

// The order of the parameter names is the order in argv: for place, argv[0] is player_idx and
// argv[1] is squares.
const Method board_methods[] = {
    {"is_empty", m_is_empty, {"x", "y"}, "Check if a cell is empty (off-board cells are not empty).", "bool"},
    {"in_bounds", m_in_bounds, {"x", "y"}, "Check if a cell lies on the board.", "bool"},
    {"get_cell", m_get_cell, {"x", "y"}, "Get the player index at a cell (0 = empty).", "int"},
    {"get_occupied", m_get_occupied, {}, "Get all occupied cells.", "set"},
    {"is_full", m_is_full, {}, "Check if the board is completely full.", "bool"},
    {"coverage", m_coverage, {}, "Get the fraction of the board that is occupied.", "float"},
    {"clear", m_clear, {}, "Reset the board to empty.", "None"},
    {"copy", m_copy, {}, "Create an independent copy of the board with an empty cache."},
    {"place", m_place, {"player_idx", "squares"}, "Place a player's piece on the board."},
    {"has_overlap", m_has_overlap, {"squares"}, "Check if any square is off the board or already occupied.",
     "bool"},
    {"get_player_squares", m_get_player_squares, {"player_idx"}, "Get all squares occupied by a player.", "list"},
    {"get_player_occupied", m_get_player_occupied, {"player_idx"},
     "Get all squares occupied by a player as a set.", "set"},
    {"get_player_corners", m_get_player_corners, {"player_idx"},
     "Get all corner cells adjacent to a player's pieces.", "set"},
};

}  // namespace

ClassSpec board_spec{
    &BoardType,
    "Board",
    "Board(size)\n--\n\nA square grid of cell values: 0 is empty, any other value names the occupant.",
    sizeof(BoardObject),
    board_fields,
    field_count(board_fields),
    board_init,
    nullptr,
    true,
    release_board,
};

bool require_grid(const BoardObject* b) {
  // None passes too: only a grid never set or already released is refused.
  if (b->grid_state != GridState::Unset) return true;
  PyErr_SetString(PyExc_AttributeError, "Memoryview is not initialized");
  return false;
}

int8_t* cell_ptr(BoardObject* b, int64_t x, int64_t y) {
  // Only the far ends are tested, so the caller must not pass negative coordinates. Axis 0 is y
  // and axis 1 is x: with 10 rows, y = 12 reports axis 0, and when both are too large axis 1 is
  // reported.
  int axis = -1;
  if (y >= grid_rows(b)) axis = 0;
  if (x >= grid_cols(b)) axis = 1;
  if (axis >= 0) {
    PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", axis);
    return nullptr;
  }
  return static_cast<int8_t*>(b->view.buf) + y * b->view.strides[0] + x * b->view.strides[1];
}

// Returns 1 for empty, 0 for occupied or off the board, and -1 with an exception set.
int is_cell_empty(BoardObject* b, int32_t x, int32_t y) {
  if (!require_grid(b)) return -1;
  if (!on_board(b, x, y)) return 0;
  int8_t* cell = cell_ptr(b, x, y);
  if (cell == nullptr) return -1;
  return *cell == 0;
}

PyObject* board_get_player_occupied(BoardObject* b, int32_t player) {
  Ref cache, key;
  if (!occupied_cache_entry(b, player, &cache, &key)) return nullptr;
  int present = PyDict_Contains(cache.get(), key.get());
  if (present < 0) return nullptr;
  if (!present) {
    // A board of our own type lists its squares natively: the set is built
    // from them directly, without the list in between.
    Ref squares = Py_IS_TYPE(b, &BoardType) ? Ref() : steal(call_get_player_squares(b, player));
    // A null list is normal for a plain Board and a failure otherwise, so the pending exception
    // decides.
    if (!squares && PyErr_Occurred()) return nullptr;
    Ref set = steal(squares ? PySet_New(squares.get()) : collect_squares(b, player, PySet_New(nullptr), PySet_Add));
    if (!set || PyDict_SetItem(cache.get(), key.get(), set.get()) < 0) return nullptr;
  }
  // The set is fetched again from the dict, and the caller gets that cached object itself, which a
  // later place extends. The key can be missing here if Python code run in between removed it.
  PyObject* stored = PyDict_GetItemWithError(cache.get(), key.get());
  if (stored == nullptr) {
    if (!PyErr_Occurred()) raise_key_error(key.get());
    return nullptr;
  }
  return result_exact(Py_NewRef(stored), &PySet_Type, "set");
}

PyObject* board_copy(BoardObject* b) {
  if (!require_grid(b)) return nullptr;
  Ref size = steal(PyLong_FromLong(b->size));
  if (!size) return nullptr;
  // Calling BoardType gives a plain Board even for a subclass, with new storage and an empty cache
  // from board_init.
  Ref copy = steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&BoardType), size.get()));
  if (!copy) return nullptr;
  BoardObject* c = as_board(copy.get());
  // Copied cell by cell because the two buffers can have different strides. A source smaller than
  // size fails with IndexError.
  for (int32_t y = 0; y < b->size; ++y) {
    for (int32_t x = 0; x < b->size; ++x) {
      int8_t* src = cell_ptr(b, x, y);
      if (src == nullptr) return nullptr;
      int8_t* dst = cell_ptr(c, x, y);
      if (dst == nullptr) return nullptr;
      *dst = *src;
    }
  }
  return copy.release();
}

// Needs function_type_ready and a ready BoardType first, as the methods are objects of the
// function type and go into BoardType's tp_dict.
bool attach_board_methods() { return attach_methods(&BoardType, board_methods); }

}  // namespace cx
