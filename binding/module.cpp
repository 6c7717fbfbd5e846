#define ZENTRA_IMPORT_NUMPY
#include "numpy_api.hpp"

#include "dist.hpp"
#include "errors.hpp"
#include "grid.hpp"
#include "interop.hpp"
#include "io.hpp"
#include "pyfield.hpp"
#include "pyumesh.hpp"
#include "select.hpp"
#include "threads.hpp"

namespace {

PyModuleDef zentra_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "zentra",
    .m_doc = "Unstructured meshes: element blocks, fields, topology, geometry and mesh files.",
    .m_size = -1,
};

bool import_numpy() {
    // import_array() is a macro that returns from the calling function on failure.
    auto run = []() -> void* {
        import_array();
        return reinterpret_cast<void*>(1);
    };
    return run() != nullptr;
}

// Steals `value`, also on failure (as 3.13's PyModule_Add, which 3.11 and 3.12 lack); false on failure.
bool add(PyObject* module, const char* name, PyObject* value) {
    if (!value) return false;
    const int rc = PyModule_AddObjectRef(module, name, value);
    Py_DECREF(value);
    return rc == 0;
}

PyObject* create_zentra_module() {
    if (!import_numpy()) return nullptr;
    zentra::Ref module(PyModule_Create(&zentra_def));
    if (!module) return nullptr;

    zentra::Ref sel(zentra::create_sel_module());
    if (!sel) return nullptr;
    PyObject* sel_name = PyModule_GetNameObject(sel.get());
    if (!sel_name) return nullptr;
    int rc = PyObject_SetAttr(module.get(), sel_name, sel.get());
    Py_DECREF(sel_name);
    if (rc < 0) return nullptr;
    // So that `import zentra.sel` finds the submodule too.
    if (PyDict_SetItemString(PyImport_GetModuleDict(), "zentra.sel", sel.get()) < 0) return nullptr;

    if (!zentra::init_umesh_type()) return nullptr;
    Py_INCREF(&zentra::PyUMeshType);
    if (!add(module.get(), "UMesh", reinterpret_cast<PyObject*>(&zentra::PyUMeshType))) return nullptr;

    if (!zentra::init_field_type()) return nullptr;
    Py_INCREF(&zentra::PyFieldType);
    if (!add(module.get(), "Field", reinterpret_cast<PyObject*>(&zentra::PyFieldType))) return nullptr;

    // The function's __module__ is the module's name (a module object there breaks pickle and inspect).
    zentra::Ref module_name(PyModule_GetNameObject(module.get()));
    if (!module_name) return nullptr;
    PyObject* fn = PyCFunction_NewEx(&zentra::build_cmesh_def, nullptr, module_name.get());
    if (!add(module.get(), "build_cmesh", fn)) return nullptr;

    PyObject* internal = zentra::internal_error_type();
    if (!internal) return nullptr;
    Py_INCREF(internal);
    if (!add(module.get(), "InternalError", internal)) return nullptr;
    if (!zentra::add_thread_functions(module.get()) || !zentra::add_read_limit_functions(module.get())) return nullptr;
    return module.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_zentra() { return create_zentra_module(); }

// The package zentra loads the module as zentra._zentra; it keeps the name "zentra", so its
// classes and functions report the module they always did.
PyMODINIT_FUNC PyInit__zentra() {
    zentra::Ref module(create_zentra_module());
    if (!module || !zentra::add_interop_functions(module.get()) || !zentra::add_dist_functions(module.get()) ||
        !zentra::add_file_helpers(module.get()))
        return nullptr;
    return module.release();
}

PyMODINIT_FUNC PyInit_sel() {
    if (!import_numpy()) return nullptr;
    return zentra::create_sel_module();
}
