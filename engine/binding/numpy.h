// NumPy's native interface, shared by every translation unit; module.cpp
// (which loads it at import) defines CX_NUMPY_INIT first.
#pragma once
#include "binding/ref.h"

#define PY_ARRAY_UNIQUE_SYMBOL cornex_engine_ARRAY_API
#ifndef CX_NUMPY_INIT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/ndarrayobject.h>
