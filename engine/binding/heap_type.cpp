/*
 * Builds a module's heap types from their TypeSpec descriptions and finds the module state again
 * from such a type. make_type turns the spec's fields into an attribute table on first use, then
 * lists the slots and creates the type. The table stays in the spec, so later calls for other
 * module objects share it.
 */
#include "binding/heap_type.h"

#include <vector>

namespace cx {

PyTypeObject* make_type(PyObject* module, const TypeSpec& spec) {
  if (spec.getset == nullptr) {
    // It lives as long as the process: the types keep a pointer to it.
    auto* getset = new PyGetSetDef[spec.fields.size() + 1]();
    // The array has one zeroed entry more than there are fields, which ends the table.
    for (size_t i = 0; i < spec.fields.size(); ++i) {
      const Field& f = spec.fields[i];
      if (f.kind != Kind::Computed) {
        delete[] getset;
        PyErr_Format(PyExc_SystemError, "%s.%s: a module's own type declares computed attributes only", spec.name,
                     f.name);
        return nullptr;
      }
      getset[i] = PyGetSetDef{f.name, f.get, nullptr, f.doc, nullptr};
    }
    spec.getset = getset;
  }
  PyGetSetDef* getset = spec.getset;
  std::vector<PyType_Slot> slots = {
      {Py_tp_new, reinterpret_cast<void*>(spec.new_object)},
      {Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)},
      {Py_tp_getset, getset},
  };
  // An optional slot is listed only when the spec sets it; the zero entry must come last.
  if (spec.doc) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  if (spec.init) slots.push_back({Py_tp_init, reinterpret_cast<void*>(spec.init)});
  if (spec.traverse) slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(spec.traverse)});
  if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
  slots.push_back({0, nullptr});
  PyType_Spec type_spec = {spec.name, int(spec.basicsize), 0,
                           static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | spec.flags),
                           slots.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
}

void* module_state_of(PyTypeObject* type, PyModuleDef* def) {
  PyObject* module = PyType_GetModuleByDef(type, def);
  return module ? PyModule_GetState(module) : nullptr;
}

}  // namespace cx
