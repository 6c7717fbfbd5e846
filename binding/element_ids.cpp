/*
 * Converts a dict that maps element type names to one-dimensional uint64 NumPy arrays into
 * ElementIds, after checking each key and value strictly. A non-str key, or a value that is not a
 * one-dimensional array whose dtype is equivalent to uint64, raises an InternalError that names
 * what was received. Each accepted array's values are copied into the map under its element type.
 */
#include "element_ids.hpp"

#include <string>

#include "convert.hpp"
#include "errors.hpp"
#include "numpy_api.hpp"

namespace zentra {

zentrel::ElementIds to_element_ids(PyObject* obj, const char* name) {
    // Only a real dict is accepted; a dict subclass passes PyDict_Check too.
    if (!PyDict_Check(obj)) raise_argument(name, std::string("expected dict, got ") + Py_TYPE(obj)->tp_name);
    // A snapshot of the items, taken atomically, so that nothing below reads the dict itself.
    Ref items(check_py(PyDict_Items(obj)));
    zentrel::ElementIds out;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* item = PyList_GET_ITEM(items.get(), k);
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        PyObject* value = PyTuple_GET_ITEM(item, 1);
        if (!PyUnicode_Check(key))
            raise_internal(std::string("element ids: a key must be a str naming an element type, got ") +
                           Py_TYPE(key)->tp_name);
        zentrel::ElementType t = to_etype(key, name);
        auto* arr = PyArray_Check(value) ? reinterpret_cast<PyArrayObject*>(value) : nullptr;
        // Checks dtype equivalence rather than identity, so, for example, a byte-swapped uint64
        // array passes, and to_array_u64 then handles its layout.
        if (!arr || PyArray_NDIM(arr) != 1 || !PyArray_EquivTypenums(PyArray_DESCR(arr)->type_num, NPY_UINT64))
            raise_internal("element ids of " + std::string(zentrel::name_of(t)) +
                           ": expected a one-dimensional numpy array of dtype uint64, got " +
                           (arr ? "an array of " + std::to_string(PyArray_NDIM(arr)) + " dimension(s) and dtype " +
                                      std::string(PyArray_DESCR(arr)->typeobj->tp_name)
                                : std::string(Py_TYPE(value)->tp_name)));
        zentrel::ArrayU64 values = to_array_u64(value, name, 1);
        // insert_or_assign keeps the last array given for a type.
        out.ids.insert_or_assign(t, std::vector<std::uint64_t>(values.values().begin(), values.values().end()));
    }
    return out;
}

}  // namespace zentra
