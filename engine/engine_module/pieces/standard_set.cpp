/*
 * Builds piece sets for the unmodified catalogue without generating their orientations each time.
 * The first request runs the generator once and keeps the result as plain cells in a process-wide
 * prototype. Each set then gets its names and id map at once, while a null orientations slot marks
 * its records as pending. Native code can read the shared shapes through pending_shapes, and the
 * first request for the lists turns the prototype into Python objects owned by that set. If the
 * catalogue has been altered, the ordinary constructor is used instead.
 */
#include "pieces/standard_set.h"

#include "binding/fields.h"
#include "binding/registry.h"
#include "pieces/shapes.h"
#include "pieces/piece_types.h"

namespace cx {

// PieceSet's construction steps up to the orientations (piece_set.cpp).
bool piece_set_name_pieces(PyObject* self, PyObject* pieces);

namespace {

// The catalogue's records as generated once: per piece, per record, its
// rotation number and shapes.
struct Prototype {
  bool ready = false;
  std::vector<kernel::PieceShapes> shapes;
  // Runs parallel to shapes: rotations[p][k] is the rotation number of shapes[p][k].
  std::vector<std::vector<int32_t>> rotations;
  int32_t num_orientations = 0;
};

Prototype& prototype() {
  static Prototype* p = new Prototype();  // never destroyed: piece sets may outlive exit
  return *p;
}

bool read_cells(PyObject* list, std::vector<kernel::Cell>* out) {
  if (!PyList_CheckExact(list)) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* t = PyList_GET_ITEM(list, i);
    if (!PyTuple_CheckExact(t) || PyTuple_GET_SIZE(t) != 2) return false;
    // PyLong_AsLong returns -1 on error, but -1 is also an ordinary corner coordinate, so the
    // error indicator decides.
    long x = PyLong_AsLong(PyTuple_GET_ITEM(t, 0)), y = PyLong_AsLong(PyTuple_GET_ITEM(t, 1));
    if (PyErr_Occurred()) return false;
    out->push_back({int32_t(x), int32_t(y)});
  }
  return true;
}

// Generates the catalogue's records once, while it is unchanged.
bool build_prototype() {
  Prototype& pr = prototype();
  if (pr.ready) return true;
  Prototype built;
  PyObject* list = standard_pieces();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Ref records = steal(generate_orientations(PyList_GET_ITEM(list, i)));
    if (!records) return false;
    kernel::PieceShapes piece;
    std::vector<int32_t> rotations;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(records.get()); ++k) {
      PieceOrientationObject* o = as_orientation(PyList_GET_ITEM(records.get(), k));
      kernel::OrientationShape shape;
      if (!read_cells(o->squares, &shape.squares) || !read_cells(o->corners, &shape.corners)) {
        // read_cells can fail without setting an error, and new_standard_piece_set would take that
        // as a cue to call the constructor.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "unexpected orientation record");
        return false;
      }
      piece.push_back(std::move(shape));
      rotations.push_back(o->orientation_id);
    }
    // I1 adds 1 and the other twenty pieces 4 each, 81 in all.
    built.num_orientations += int32_t(piece.size());
    built.shapes.push_back(std::move(piece));
    built.rotations.push_back(std::move(rotations));
  }
  built.ready = true;
  // Published once complete, so a failure midway leaves ready false and the next call starts over.
  pr = std::move(built);
  return true;
}

Ref cell_list(const std::vector<kernel::Cell>& cells) {
  Ref list = steal(PyList_New(Py_ssize_t(cells.size())));
  if (!list) return {};
  for (size_t i = 0; i < cells.size(); ++i) {
    PyObject* t = Py_BuildValue("(ii)", cells[i].x, cells[i].y);
    if (t == nullptr) return {};
    // Takes over the reference to t, so t is not released here.
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), t);
  }
  return list;
}

// The records PieceSet(STANDARD_PIECES) would have built: new objects of the
// same values, numbered as the constructor numbers them.
Ref build_records(const Prototype& pr) {
  Ref outer = steal(PyList_New(0));
  if (!outer) return {};
  for (size_t p = 0; p < pr.shapes.size(); ++p) {
    Ref inner = steal(PyList_New(0));
    if (!inner) return {};
    for (size_t k = 0; k < pr.shapes[p].size(); ++k) {
      Ref squares = cell_list(pr.shapes[p][k].squares);
      Ref corners = squares ? cell_list(pr.shapes[p][k].corners) : Ref();
      Ref record = corners ? steal(new_orientation(int32_t(p), pr.rotations[p][k], squares.get(), corners.get())) : Ref();
      if (!record || PyList_Append(inner.get(), record.get()) < 0) return {};
    }
    if (PyList_Append(outer.get(), inner.get()) < 0) return {};
  }
  return outer;
}

}  // namespace

PyObject* new_standard_piece_set() {
  PyObject* pieces = standard_pieces();
  // The catalogue is checked on every call, even with the prototype ready, because the prototype
  // describes the unaltered pieces.
  if (!catalogue_unchanged() || !build_prototype()) {
    if (PyErr_Occurred()) return nullptr;
    return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PieceSetType), pieces);
  }
  Ref self = steal(PieceSetType.tp_new(&PieceSetType, nullptr, nullptr));
  if (!self || !piece_set_name_pieces(self.get(), pieces)) return nullptr;
  PieceSetObject* ps = as_piece_set(self.get());
  Py_CLEAR(ps->orientations);  // pending
  ps->num_orientations = prototype().num_orientations;
  return self.release();
}

// Null means the caller must use the set's own lists. The returned vector belongs to the
// prototype.
const std::vector<kernel::PieceShapes>* pending_shapes(PyObject* piece_set) {
  if (!PyObject_TypeCheck(piece_set, &PieceSetType) || as_piece_set(piece_set)->orientations != nullptr) return nullptr;
  return &prototype().shapes;
}

PyObject* piece_set_orientation_lists(PyObject* piece_set) {
  PieceSetObject* ps = as_piece_set(piece_set);
  if (ps->orientations == nullptr) {
    Ref records = build_records(prototype());
    if (!records) return nullptr;
    // Allocation can trigger garbage collection and so Python code that fills the slot first; that
    // list is kept, as someone may already hold it.
    if (ps->orientations == nullptr) ps->orientations = records.release();
  }
  // Borrowed from the set; callers that keep it take their own reference.
  return ps->orientations;
}

}  // namespace cx
