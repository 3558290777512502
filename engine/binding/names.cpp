/*
 * Interns each name of CX_NAMES into its slot, stopping at the first failure.
 */
#include "binding/names.h"

namespace cx {

bool intern_names(Names* names) {
#define CX_INTERN_NAME(n) \
  if (!(names->n = PyUnicode_InternFromString(#n))) return false;
  CX_NAMES(CX_INTERN_NAME)
#undef CX_INTERN_NAME
  return true;
}

}  // namespace cx
