/*
 * Converts an element block to and from the 5-tuple (type name, connectivity, families, fields,
 * groups). block_to_tuple creates new dicts and a new tuple and copies every array into NumPy.
 * block_from_tuple first checks the tuple's shape and resolves the type name. It then builds a
 * poly or a regular block from the connectivity and checks the families and fields against the
 * block's length. Python type mismatches raise TypeError naming the argument, while mismatched
 * contents throw the library's Error.
 */
#include "block_tuple.hpp"

#include <algorithm>
#include <string>

#include "convert.hpp"
#include "errors.hpp"
#include "pyumesh.hpp"
#include "zentrel/mesh/error.hpp"

namespace zentra {

using zentrel::ArrayU64;
using zentrel::ElementType;
using zentrel::Error;

ArrayU64 family_array(const std::set<std::uint64_t>& families) {
    // A std::set iterates in ascending order, so the array comes out sorted and free of
    // duplicates.
    ArrayU64 a = ArrayU64::uninit({families.size()});
    std::copy(families.begin(), families.end(), a.data_mut());
    return a;
}

Ref block_to_tuple(ElementType t, const zentrel::ElementBlockBase& b) {
    Ref fields(check_py(PyDict_New()));
    for (const auto& [name, a] : b.fields)
        check_py(PyDict_SetItem(fields.get(), to_pystr(name).get(), to_numpy(a).get()) == 0);
    Ref groups(check_py(PyDict_New()));
    for (const auto& [name, fams] : b.groups)
        check_py(PyDict_SetItem(groups.get(), to_pystr(name).get(), to_numpy(family_array(fams)).get()) == 0);
    // PyTuple_SET_ITEM steals a reference, hence each release() below. Every one of the five slots
    // is set before the tuple is returned.
    Ref out(check_py(PyTuple_New(5)));
    PyTuple_SET_ITEM(out.get(), 0, to_pystr(zentrel::name_of(t)).release());
    PyTuple_SET_ITEM(out.get(), 1, connectivity_to_python(b.connectivity).release());
    PyTuple_SET_ITEM(out.get(), 2, to_numpy(b.families).release());
    PyTuple_SET_ITEM(out.get(), 3, fields.release());
    PyTuple_SET_ITEM(out.get(), 4, groups.release());
    return out;
}

namespace {

zentrel::GroupMap to_groups(PyObject* obj, const char* arg) {
    zentrel::GroupMap groups;
    // None yields an empty map rather than an error.
    if (obj == Py_None) return groups;
    if (!PyDict_Check(obj)) raise_argument(arg, "groups must be a dict");
    // A copy of the items, so that no conversion sees the dict change under it.
    Ref items(check_py(PyDict_Items(obj)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* kv = PyList_GET_ITEM(items.get(), i);
        std::string name = to_str(PyTuple_GET_ITEM(kv, 0), arg);
        ArrayU64 fams = to_array_u64(PyTuple_GET_ITEM(kv, 1), arg, 1);
        // Repeated family numbers in the array collapse into one entry of the set.
        groups[name] = std::set<std::uint64_t>(fams.values().begin(), fams.values().end());
    }
    return groups;
}

}  // namespace

zentrel::ElementBlockBase block_from_tuple(PyObject* item, const char* arg) {
    // This check must come before any PyTuple_GET_ITEM, which does no bounds checking.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 5)
        raise_argument(arg, "each block must be a tuple (type, connectivity, families, fields, groups)");
    std::string name = to_str(PyTuple_GET_ITEM(item, 0), arg);
    auto found = zentrel::try_element_type_from_name(name);
    // An unknown type name throws the library Error, not a TypeError.
    if (!found) throw Error("Unsupported element type: " + name);
    const ElementType t = *found;
    PyObject* conn = PyTuple_GET_ITEM(item, 1);
    zentrel::ElementBlockBase b;
    if (zentrel::is_poly(t)) {
        if (!PyTuple_Check(conn) || PyTuple_GET_SIZE(conn) != 2)
            raise_argument(arg, "a " + name + " connectivity must be a tuple (data, offsets)");
        b = zentrel::ElementBlockBase::new_poly(t, to_array_u64(PyTuple_GET_ITEM(conn, 0), arg, 1),
                                                to_array_u64(PyTuple_GET_ITEM(conn, 1), arg, 1));
        // The connectivity is validated here, before b.len() below reads the block's length from
        // it.
        b.connectivity.indirect().validate();
    } else {
        ArrayU64 a = to_array_u64(conn, arg, 2);
        // For a type with 3 nodes, a connectivity of shape (10, 3) passes and one of shape (10, 4)
        // throws.
        if (a.extent(1) != *zentrel::num_nodes(t))
            throw Error("Connectivity length does not match the number of nodes for element type " + name);
        b = zentrel::ElementBlockBase::new_regular(t, std::move(a));
    }
    // The families and fields are checked against this count of elements.
    const std::size_t len = b.len();
    // None leaves the block's own default families in place.
    if (PyObject* fams = PyTuple_GET_ITEM(item, 2); fams != Py_None) {
        b.families = to_array_u64(fams, arg, 1);
        if (b.families.size() != len)
            throw Error("the " + name + " block has " + std::to_string(b.families.size()) + " families for " +
                        std::to_string(len) + " elements");
    }
    // to_field_map returns nothing for None, which leaves the block without fields.
    if (auto fields = to_field_map(PyTuple_GET_ITEM(item, 3), arg)) {
        check_block_fields(t, len, *fields);
        b.fields = std::move(*fields);
    }
    b.groups = to_groups(PyTuple_GET_ITEM(item, 4), arg);
    return b;
}

}  // namespace zentra
