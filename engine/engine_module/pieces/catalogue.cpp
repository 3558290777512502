// The standard catalogue: 21 pieces of one to five squares, built once at
// import and shared by every game made without a piece set of its own. The
// values are internal: Python reaches them only through the objects holding them.
#include <cstddef>

#include "binding/registry.h"
#include "module_state.h"
#include "pieces/piece_types.h"

namespace cx {

namespace {

struct Entry {
  const char* name;
  int count;
  int squares[5][2];  // as written; the square set has no order of its own
};

constexpr Entry kCatalogue[] = {
    {"I1", 1, {{0, 0}}},
    {"I2", 2, {{0, 0}, {0, 1}}},
    {"I3", 3, {{0, 0}, {0, 1}, {0, 2}}},
    {"V3", 3, {{0, 0}, {1, 0}, {0, 1}}},
    {"I4", 4, {{0, 0}, {0, 1}, {0, 2}, {0, 3}}},
    {"L4", 4, {{0, 0}, {0, 1}, {0, 2}, {1, 0}}},
    {"T4", 4, {{0, 0}, {1, 0}, {2, 0}, {1, 1}}},
    {"S4", 4, {{0, 0}, {1, 0}, {1, 1}, {2, 1}}},
    {"O4", 4, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
    {"I5", 5, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}}},
    {"L5", 5, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}}},
    {"Y5", 5, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 1}}},
    {"N5", 5, {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {3, 1}}},
    {"T5", 5, {{0, 0}, {1, 0}, {2, 0}, {1, 1}, {1, 2}}},
    {"U5", 5, {{0, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}},
    {"V5", 5, {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {2, 0}}},
    {"W5", 5, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}}},
    {"Z5", 5, {{0, 0}, {1, 0}, {1, 1}, {1, 2}, {2, 2}}},
    {"F5", 5, {{0, 0}, {1, 0}, {1, 1}, {2, 1}, {1, 2}}},
    {"X5", 5, {{0, 0}, {1, 0}, {2, 0}, {1, 1}, {1, -1}}},
    {"P5", 5, {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}}},
};

constexpr size_t kPieces = sizeof(kCatalogue) / sizeof(kCatalogue[0]);
static_assert(kPieces == kCataloguePieces, "the module state holds every catalogue piece");

Ref square_set(const Entry& e) {
  Ref written = steal(PyList_New(0));
  if (!written) return {};
  for (int i = 0; i < e.count; ++i) {
    Ref sq = steal(Py_BuildValue("(ii)", e.squares[i][0], e.squares[i][1]));
    if (!sq || PyList_Append(written.get(), sq.get()) < 0) return {};
  }
  return steal(PyFrozenSet_New(written.get()));
}

}  // namespace

// The catalogue lives in the module's state, as long as the module.
bool build_catalogue() {
  ModuleState& st = module_state;
  if (st.standard_pieces != nullptr) return true;
  Ref sets[kPieces], made[kPieces];
  for (size_t i = 0; i < kPieces; ++i) {
    sets[i] = square_set(kCatalogue[i]);
    if (!sets[i]) return false;
  }
  for (size_t i = 0; i < kPieces; ++i) {
    Ref name = steal(PyUnicode_InternFromString(kCatalogue[i].name));
    if (!name) return false;
    made[i] = steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PieceType), name.get(),
                                                 sets[i].get(), nullptr));
    if (!made[i]) return false;
  }
  Ref list = steal(PyList_New(0));
  if (!list) return false;
  for (const Ref& piece : made)
    if (PyList_Append(list.get(), piece.get()) < 0) return false;
  for (size_t i = 0; i < kPieces; ++i) {
    st.catalogue_squares[i] = sets[i].release();
    st.catalogue_pieces[i] = made[i].release();
  }
  st.standard_pieces = list.release();
  return true;
}

PyObject* standard_pieces() { return module_state.standard_pieces; }

bool catalogue_unchanged() {
  const ModuleState& st = module_state;
  PyObject* list = st.standard_pieces;
  if (list == nullptr || !PyList_CheckExact(list) || PyList_GET_SIZE(list) != Py_ssize_t(kPieces)) return false;
  for (size_t i = 0; i < kPieces; ++i)
    if (PyList_GET_ITEM(list, i) != st.catalogue_pieces[i] ||
        as_piece(st.catalogue_pieces[i])->squares != st.catalogue_squares[i])
      return false;
  return true;
}

}  // namespace cx
