// Module functions of cornex_native for one game's observation planes and the
// board cells the rules name: what the single-game environments read.
#include "binding/numpy.h"

#include <memory>
#include <vector>

#include "binding/args.h"
#include "binding/convert.h"
#include "kernel/cells.h"
#include "kernel/planes.h"
#include "native_module/game_io.h"
#include "native_module/native_module.h"

namespace cx::native {

namespace {

// The function's parameter as an int, within [lo, hi].
bool int_arg(PyObject* value, const char* name, int64_t lo, int64_t hi, int64_t* out) {
  // bool is a subclass of int and would pass the index check, so True and False are refused by
  // name. Other types with __index__, such as NumPy integers, are accepted.
  if (PyBool_Check(value) || !PyIndex_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be an integer, got %.200s", name, Py_TYPE(value)->tp_name);
    return false;
  }
  int overflow = 0;
  Ref index = steal(PyNumber_Index(value));
  const long long v = index ? PyLong_AsLongLongAndOverflow(index.get(), &overflow) : -1;
  // A result of -1 is ambiguous: it may be the number itself, a conversion error, or an overflow.
  // Only the error leaves an exception pending. For 2**70, v is -1 and overflow is 1 with no
  // exception, so it passes here and is reported as out of range below.
  if (!index || (v == -1 && PyErr_Occurred())) return false;
  if (overflow || v < lo || v > hi) {
    PyErr_Format(PyExc_ValueError, "%s must be between %lld and %lld, got %R", name, (long long)lo, (long long)hi,
                 value);
    return false;
  }
  *out = v;
  return true;
}

// The seats of a sequence of ints, each in [0, players).
bool seats_arg(PyObject* value, int64_t players, std::vector<int32_t>* out) {
  // The tuple fixes the items and their count, so an __index__ that runs during the loop cannot
  // resize what is being read.
  Ref items = steal(PySequence_Tuple(value));
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    int64_t seat;
    // The upper bound is inclusive, hence players - 1: with 4 players, seats 0 to 3 pass. Repeated
    // seats are kept, and their order decides which block of planes each one gets.
    if (!int_arg(PyTuple_GET_ITEM(items.get(), i), "a seat", 0, players - 1, &seat)) return false;
    // push_back may throw when memory runs out, and a C++ exception must not unwind into the
    // interpreter's C frames; no_throw yields false instead.
    if (!no_throw<bool>(false, [&] { return out->push_back(int32_t(seat)), true; })) return false;
  }
  return true;
}

// `out` as the int8 planes of `rows` seats, [rows, n, n, C], C-contiguous, aligned and writeable.
int8_t* planes_arg(PyObject* out, Py_ssize_t rows, npy_intp n, npy_intp channels) {
  if (!PyArray_Check(out)) {
    PyErr_Format(PyExc_TypeError, "out must be a NumPy array, got %.200s", Py_TYPE(out)->tp_name);
    return nullptr;
  }
  auto* a = reinterpret_cast<PyArrayObject*>(out);
  // The kernel writes through a bare pointer at computed offsets, so the shape must match exactly;
  // nothing is broadcast or cast.
  const npy_intp want[4] = {rows, n, n, channels};
  bool shaped = PyArray_NDIM(a) == 4;
  // Dimensions are read only once there are known to be four, and the loop stops at the first
  // mismatch.
  for (int d = 0; shaped && d < 4; ++d) shaped = PyArray_DIM(a, d) == want[d];
  if (PyArray_TYPE(a) != NPY_INT8 || !shaped || !PyArray_ISCARRAY(a)) {
    PyErr_Format(PyExc_ValueError, "out must be a C-contiguous, writeable int8 array of shape (%zd, %zd, %zd, %zd)",
                 rows, Py_ssize_t(n), Py_ssize_t(n), Py_ssize_t(channels));
    return nullptr;
  }
  return static_cast<int8_t*>(PyArray_DATA(a));
}

PyObject* call(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** argv) {
  // Py_None serves only as a non-null mark of success. The callers test it and never hand it to
  // Python, so no reference is taken.
  return bind_args(params, args, nargs, kwnames, argv) ? Py_None : nullptr;
}

// plane_channels(num_players)
PyObject* plane_channels_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"num_players"};
  static const Params params = {"plane_channels", names, 1, 1};
  PyObject* argv[1];
  int64_t players;
  // The upper limit is 536870911, and four times that, 2147483644, still fits in an int32_t.
  if (!call(params, args, nargs, kwnames, argv) || !int_arg(argv[0], "num_players", 0, INT32_MAX / 4, &players))
    return nullptr;
  return PyLong_FromLong(kernel::plane_channels(int32_t(players)));
}

// starting_corners(board_size, num_players)
PyObject* starting_corners_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"board_size", "num_players"};
  static const Params params = {"starting_corners", names, 2, 2};
  PyObject* argv[2];
  int64_t size, players;
  // The lower limit leaves out INT64_MIN, the one 64-bit value whose negation does not fit.
  if (!call(params, args, nargs, kwnames, argv) || !int_arg(argv[0], "board_size", INT64_MIN + 1, INT64_MAX, &size) ||
      !int_arg(argv[1], "num_players", INT32_MIN, INT32_MAX, &players))
    return nullptr;
  const kernel::StartingCorners corners = kernel::starting_corners(size, int32_t(players));
  Ref list = steal(PyList_New(Py_ssize_t(corners.count)));
  // If the list could not be created the loop is skipped, and release() below returns null with
  // the error already set.
  for (size_t k = 0; list && k < corners.count; ++k) {
    PyObject* cell = Py_BuildValue("(LL)", (long long)corners.cells[k].x, (long long)corners.cells[k].y);
    if (!cell) return nullptr;
    // PyList_SET_ITEM takes over the reference to cell, so it is not released here. On an early
    // return, the Ref frees the partly filled list along with the cells stored so far.
    PyList_SET_ITEM(list.get(), Py_ssize_t(k), cell);
  }
  return list.release();
}

// _write_planes(game, seats, out): the planes of each seat of `game`, read
// natively (ValueError for a game that cannot be), into out[i].
PyObject* write_planes_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"game", "seats", "out"};
  static const Params params = {"_write_planes", names, 3, 3};
  PyObject* argv[3];
  if (!call(params, args, nargs, kwnames, argv)) return nullptr;
  EngineConfig config;
  // The configuration comes first because the GameState is constructed from its rules, and the
  // position is then loaded into that state.
  if (read_config(argv[0], 0, &config) < 0) return nullptr;
  auto state = no_throw<std::unique_ptr<kernel::GameState>>(
      nullptr, [&] { return std::make_unique<kernel::GameState>(*config.rules); });
  if (!state || read_state(argv[0], 0, config, state.get()) < 0) return nullptr;
  const int32_t players = config.rules->num_players(), n = config.rules->board_size();
  std::vector<int32_t> seats;
  if (!seats_arg(argv[1], players, &seats)) return nullptr;
  // Checked last: the seats' conversions may run Python code.
  int8_t* out = planes_arg(argv[2], Py_ssize_t(seats.size()), n, kernel::plane_channels(players));
  if (!out) return nullptr;
  // Bytes per seat, as each plane value is one int8. With n = 20 and C channels a block is 400 * C
  // bytes, so the third listed seat starts at offset 800 * C. An empty seat list needs an array
  // whose first dimension is 0, and nothing is written.
  const size_t block = size_t(n) * size_t(n) * size_t(kernel::plane_channels(players));
  for (size_t i = 0; i < seats.size(); ++i) kernel::write_planes(*state, seats[i], out + i * block);
  Py_RETURN_NONE;
}

// _start_planes(board_size, num_players, corner_rule, held, seats, out): the
// planes of each seat at the start of a game whose every seat holds the
// pieces `held` (piece ids), on a board of any size.
PyObject* start_planes_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"board_size", "num_players", "corner_rule", "held", "seats", "out"};
  static const Params params = {"_start_planes", names, 6, 6};
  PyObject* argv[6];
  int64_t size, players;
  if (!call(params, args, nargs, kwnames, argv) || !int_arg(argv[0], "board_size", 1, INT32_MAX, &size) ||
      !int_arg(argv[1], "num_players", 1, 127, &players))
    return nullptr;
  // The truth test may run a __bool__ that raises, which shows as -1.
  const int rule = PyObject_IsTrue(argv[2]);
  if (rule < 0) return nullptr;
  std::vector<int32_t> held, seats;
  Ref pieces = steal(PySequence_Tuple(argv[3]));
  if (!pieces) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pieces.get()); ++i) {
    int64_t piece;
    if (!int_arg(PyTuple_GET_ITEM(pieces.get(), i), "a piece id", 0, INT32_MAX, &piece) ||
        !no_throw<bool>(false, [&] { return held.push_back(int32_t(piece)), true; }))
      return nullptr;
  }
  // The seats are bounded by the num_players argument, as there is no game object to ask.
  if (!seats_arg(argv[4], players, &seats)) return nullptr;
  // Widened before multiplying: the square of the largest accepted size, 2147483647, fits in a
  // 64-bit npy_intp but not in 32 bits.
  const npy_intp cells = npy_intp(size) * npy_intp(size), channels = kernel::plane_channels(int32_t(players));
  // 46340 is the largest side whose square, 2147395600, fits in an int32_t; 46341 gives
  // 2147488281. Dividing the maximum by channels tests the full product without computing one that
  // could overflow.
  if (size > 46340 || cells > NPY_MAX_INTP / channels) return PyErr_NoMemory();  // no array holds these planes
  int8_t* out = planes_arg(argv[5], Py_ssize_t(seats.size()), npy_intp(size), channels);
  if (!out) return nullptr;
  // Decided once for the whole game: when the opening is bound, each seat is passed a pointer to
  // its own corner, and otherwise nullptr.
  const bool bound = kernel::opening_bound(size, int32_t(players), rule != 0);
  const kernel::StartingCorners corners = kernel::starting_corners(size, int32_t(players));
  // Blocks follow the order of the list, not the seat numbers: for seats [3, 0], the planes of
  // seat 3 go into the first block.
  for (size_t i = 0; i < seats.size(); ++i)
    kernel::write_start_planes(int32_t(size), int32_t(players), seats[i],
                               bound ? &corners.cells[size_t(seats[i])] : nullptr, held,
                               out + i * size_t(cells) * size_t(channels));
  Py_RETURN_NONE;
}

// _update_planes(game, planes, seats, mover, action): planes[i], the planes
// of seats[i] before `mover` placed `action` of `game`'s action space,
// become those after it.
PyObject* update_planes_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"game", "planes", "seats", "mover", "action"};
  static const Params params = {"_update_planes", names, 5, 5};
  PyObject* argv[5];
  if (!call(params, args, nargs, kwnames, argv)) return nullptr;
  // The conversions may run Python code; the game's action space is read after them.
  std::vector<int32_t> seats;
  int64_t mover, action;
  // The player count is not known yet, so seats and mover are held only to the widest range, 0 to
  // 126. The exact limits follow once the action space is read: in a game of 4, seat 5 passes here
  // and is refused below.
  if (!seats_arg(argv[2], 127, &seats) || !int_arg(argv[3], "mover", 0, 126, &mover) ||
      !int_arg(argv[4], "action", 0, INT64_MAX, &action))
    return nullptr;
  const kernel::Geometry* geometry;
  int32_t players;
  if (read_action_space(argv[0], &geometry, &players) < 0) return nullptr;
  for (int32_t seat : seats)
    if (seat >= players) return PyErr_Format(PyExc_ValueError, "a seat must be below %d, got %d", players, seat);
  if (mover >= players) return PyErr_Format(PyExc_ValueError, "mover must be below %d, got %lld", players, mover);
  // The action is already known to be non-negative, so the cast keeps its value. Valid ids run
  // from 0 to num_actions() - 1.
  if (uint64_t(action) >= geometry->num_actions())
    return PyErr_Format(PyExc_ValueError, "action must be below %zu, got %lld", geometry->num_actions(), action);
  const npy_intp n = geometry->board_size(), channels = kernel::plane_channels(players);
  int8_t* planes = planes_arg(argv[1], Py_ssize_t(seats.size()), n, channels);
  if (!planes) return nullptr;
  const size_t block = size_t(n) * size_t(n) * size_t(channels);
  // Each block is changed in place, so it must hold the position just before this move, and one
  // move must be applied once. All argument checks come before the first write, so a refused call
  // leaves the planes as they were.
  for (size_t i = 0; i < seats.size(); ++i)
    kernel::update_planes(*geometry, players, seats[i], int32_t(mover), size_t(action), planes + i * block);
  Py_RETURN_NONE;
}

template <auto F>
PyCFunction fastcall() {
  // The function takes more parameters than PyCFunction declares. The METH_FASTCALL and
  // METH_KEYWORDS flags tell the interpreter the real signature, so every entry using this cast
  // needs both. The step through void (*)() avoids the compiler's warning about mismatched
  // function types.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

}  // namespace

// module_exec adds this table to the module, and the all-null row marks its end. The underscored
// functions carry no docstring.
PyMethodDef plane_functions[] = {
    {"plane_channels", fastcall<plane_channels_fn>(), METH_FASTCALL | METH_KEYWORDS,
     "plane_channels(num_players)\n--\n\nThe channel count of the observation planes of a game of num_players."},
    {"starting_corners", fastcall<starting_corners_fn>(), METH_FASTCALL | METH_KEYWORDS,
     "starting_corners(board_size, num_players)\n--\n\n"
     "The starting corners (x, y) in seat order; a seat beyond them has a free opening."},
    {"_write_planes", fastcall<write_planes_fn>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_start_planes", fastcall<start_planes_fn>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_update_planes", fastcall<update_planes_fn>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace cx::native
