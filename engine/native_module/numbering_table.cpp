// action_table(board_size, shapes): the numbering table of a configuration,
// written by the kernel's numbering, for Python to read instead of numbering
// the actions again.
#include "binding/numpy.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "binding/args.h"
#include "kernel/geometry.h"
#include "native_module/native_module.h"

namespace cx::native {

namespace {

using kernel::Cell;
using kernel::Geometry;

// A Python integer as an int64_t, saturated: only the largest coordinate of
// an orientation counts, and any beyond the board numbers no position.
bool saturated_int64(PyObject* value, int64_t* out) {
  Ref index = steal(PyNumber_Index(value));
  if (!index) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  *out = overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : v;
  return true;
}

// The items of a sequence, in a tuple of our own: Python code that runs while
// they are read (an __index__, an __iter__) cannot change them under us.
Ref items_of(PyObject* sequence, const char* what) {
  Ref items = steal(PySequence_Tuple(sequence));
  if (!items && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s must be a sequence, got %.200s", what, Py_TYPE(sequence)->tp_name);
  }
  return items;
}

// The largest square coordinates of one orientation, as the numbering reads
// them; (n, n), which numbers no position, for one without squares.
bool orientation_end(PyObject* squares, int32_t board_size, Cell* out) {
  Ref cells = items_of(squares, "an orientation");
  if (!cells) return false;
  int64_t max_x = INT64_MIN, max_y = INT64_MIN;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cells.get()); ++i) {
    Ref xy = items_of(PyTuple_GET_ITEM(cells.get(), i), "a square");
    if (!xy) return false;
    if (PyTuple_GET_SIZE(xy.get()) != 2) {
      PyErr_Format(PyExc_ValueError, "a square must be an (x, y) pair, got %zd items", PyTuple_GET_SIZE(xy.get()));
      return false;
    }
    int64_t x, y;
    if (!saturated_int64(PyTuple_GET_ITEM(xy.get(), 0), &x) || !saturated_int64(PyTuple_GET_ITEM(xy.get(), 1), &y))
      return false;
    max_x = std::max(max_x, x);
    max_y = std::max(max_y, y);
  }
  if (PyTuple_GET_SIZE(cells.get()) == 0) {
    *out = Cell{board_size, board_size};
    return true;
  }
  // Below INT32_MIN an orientation would have more positions than a Move's 32-bit fields name.
  if (max_x < INT32_MIN || max_y < INT32_MIN) {
    PyErr_SetString(PyExc_OverflowError, "a square coordinate is too far below the board for 32-bit positions");
    return false;
  }
  *out = Cell{int32_t(std::min<int64_t>(max_x, INT32_MAX)), int32_t(std::min<int64_t>(max_y, INT32_MAX))};
  return true;
}

}  // namespace

PyObject* action_table(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"board_size", "shapes"};
  static const Params params = {"action_table", names, 2, 2};
  PyObject* argv[2];
  if (!bind_args(params, args, nargs, kwnames, argv)) return nullptr;
  int64_t size;
  if (!saturated_int64(argv[0], &size)) return nullptr;
  if (size < INT32_MIN || size > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "board_size must fit in 32 bits");
    return nullptr;
  }
  const int32_t board_size = int32_t(size);
  Ref pieces = items_of(argv[1], "shapes");
  if (!pieces) return nullptr;
  std::vector<std::vector<Cell>> ends(size_t(PyTuple_GET_SIZE(pieces.get())));
  for (size_t p = 0; p < ends.size(); ++p) {
    Ref orientations = items_of(PyTuple_GET_ITEM(pieces.get(), Py_ssize_t(p)), "a piece's orientations");
    if (!orientations) return nullptr;
    ends[p].resize(size_t(PyTuple_GET_SIZE(orientations.get())));
    for (size_t k = 0; k < ends[p].size(); ++k)
      if (!orientation_end(PyTuple_GET_ITEM(orientations.get(), Py_ssize_t(k)), board_size, &ends[p][k]))
        return nullptr;
  }
  const std::shared_ptr<const Geometry> numbering = Geometry::numbering(board_size, ends);
  if (!numbering) {
    PyErr_SetString(PyExc_OverflowError, "these shapes number positions beyond 32 bits or ids beyond 64");
    return nullptr;
  }
  if (numbering->num_actions() > size_t(NPY_MAX_INTP) / (4 * sizeof(int32_t))) return PyErr_NoMemory();
  if (!room_for(numbering->num_actions(), 4 * sizeof(int32_t), "actions")) return nullptr;
  npy_intp dims[2] = {npy_intp(numbering->num_actions()), 4};
  PyObject* table = PyArray_SimpleNew(2, dims, NPY_INT32);
  if (table == nullptr) return nullptr;
  numbering->write_table(static_cast<int32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(table))));
  return table;
}

}  // namespace cx::native
