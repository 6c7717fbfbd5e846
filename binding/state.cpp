// UMesh methods of copying and pickling. A copy shares the arrays copy-on-write, so it costs no
// pass over the data; a pickle carries the coordinates and every block as NumPy arrays, whose
// bytes come back exactly.

#include "pyumesh.hpp"

#include <optional>
#include <string>
#include <vector>

#include "args.hpp"
#include "block_tuple.hpp"
#include "convert.hpp"
#include "errors.hpp"

namespace zentra {

namespace {

// The layout of the pickled state; a state of another version is refused rather than misread.
// Version 1: (1, blocks); version 2 adds the node fields, (2, blocks, {name: values}), and is
// written only for a mesh that has node fields, so other pickles stay readable by older builds.
constexpr long kStateVersion = 1;
constexpr long kNodeFieldStateVersion = 2;

constexpr Params<0> copy_params{"__copy__", {}, 0};
PyObject* umesh_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        copy_params.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        return wrap_mesh(b.mesh()).release();
    });
}

// Nothing in a mesh refers to another Python object, so the memo has nothing to record.
constexpr Params<1> deepcopy_params{"__deepcopy__", {"memo"}, 1};
PyObject* umesh_deepcopy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        deepcopy_params.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        return wrap_mesh(b.mesh()).release();
    });
}

// (UMesh, (coords,), (version, [block tuple, ...][, node fields])): unpickling builds the mesh
// from its coordinates, then __setstate__ puts the blocks and node fields in.
constexpr Params<0> reduce_params{"__reduce__", {}, 0};
PyObject* umesh_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        reduce_params.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        const zentrel::UMeshBase& mesh = b.mesh();
        Ref blocks(check_py(PyList_New(0)));
        for (const auto& [t, block] : mesh.element_blocks)
            check_py(PyList_Append(blocks.get(), block_to_tuple(t, block).get()) == 0);
        Ref coords = to_numpy(mesh.coords);
        if (mesh.node_fields().empty())
            return check_py(Py_BuildValue("(O(N)(lN))", reinterpret_cast<PyObject*>(Py_TYPE(self)), coords.release(),
                                          kStateVersion, blocks.release()));
        SortedDictBuilder fields;
        for (const auto& [name, values] : mesh.node_fields()) fields.add(name, to_numpy(values));
        return check_py(Py_BuildValue("(O(N)(lNN))", reinterpret_cast<PyObject*>(Py_TYPE(self)), coords.release(),
                                      kNodeFieldStateVersion, blocks.release(), fields.build().release()));
    });
}

constexpr Params<1> setstate_params{"__setstate__", {"state"}, 1};
PyObject* umesh_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [state] = setstate_params.parse(args, nargs, kwnames);
        ExclusiveBorrow b(self);
        if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) < 2 || PyTuple_GET_SIZE(state) > 3 ||
            !PyList_Check(PyTuple_GET_ITEM(state, 1)))
            raise_argument("state", "expected a tuple (version, list of blocks[, node fields])");
        const long version = PyLong_AsLong(PyTuple_GET_ITEM(state, 0));
        if (version == -1 && PyErr_Occurred()) throw PyErrorSet{};
        if (version != kStateVersion && version != kNodeFieldStateVersion)
            raise_internal("a UMesh pickled in state version " + std::to_string(version) + ", this zentra reads " +
                           std::to_string(kStateVersion) + " and " + std::to_string(kNodeFieldStateVersion));
        if (PyTuple_GET_SIZE(state) != (version == kStateVersion ? 2 : 3))
            raise_argument("state", "a state of version " + std::to_string(version) + " has " +
                                        (version == kStateVersion ? "2" : "3") + " items");
        if (!b.mesh().element_blocks.empty())
            raise_internal("__setstate__ fills a mesh without blocks, as unpickling makes it");
        zentrel::BlockMap blocks;
        Ref items(check_py(PySequence_Tuple(PyTuple_GET_ITEM(state, 1))));  // held while converting
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            zentrel::ElementBlockBase block = block_from_tuple(PyTuple_GET_ITEM(items.get(), i), "state");
            const zentrel::ElementType t = block.cell_type;
            if (!blocks.emplace(t, std::move(block)).second)
                raise_internal("the state holds two " + std::string(zentrel::name_of(t)) + " blocks");
        }
        zentrel::UMeshBase& mesh = b.mesh();
        std::optional<zentrel::FieldMap> fields;
        if (version == kNodeFieldStateVersion) {
            fields = to_field_map(PyTuple_GET_ITEM(state, 2), "state");
            if (!fields) raise_argument("state", "expected a dict of node fields");
            // Checked on a scratch mesh: a bad state leaves the receiver as it was.
            zentrel::UMeshBase check = mesh.same_nodes();
            for (auto& [name, values] : *fields) check.add_node_field(name, values);
        }
        mesh.element_blocks = std::move(blocks);
        if (fields)
            for (auto& [name, values] : *fields) mesh.add_node_field(name, std::move(values));
        Py_RETURN_NONE;
    });
}

}  // namespace

void add_state_methods(std::vector<PyMethodDef>& m) {
    m.push_back(method<umesh_copy>(copy_params, "A copy of the mesh (copy.copy)."));
    m.push_back(method<umesh_deepcopy>(deepcopy_params, "A copy of the mesh (copy.deepcopy)."));
    m.push_back(method<umesh_reduce>(reduce_params, "Pickling support: the mesh's coordinates and blocks."));
    m.push_back(method<umesh_setstate>(setstate_params, "Pickling support: the blocks of a mesh being unpickled."));
}

}  // namespace zentra
