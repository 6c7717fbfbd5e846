// Private module functions behind zentra's meshio and PyVista converters: a mesh taken apart into
// its arrays (families and groups included, which the public methods do not show) and a mesh put
// together from such arrays, every index checked.
#include "interop.hpp"

#include <string>

#include "args.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "pyumesh.hpp"
#include "zentrel/io/vtk_io/cell_data.hpp"
#include "zentrel/io/vtk_io/vtk_cells.hpp"

namespace zentra {

namespace {

using zentrel::ArrayU64;
using zentrel::ElementType;
using zentrel::Error;

using zentrel::kFaceSeparator;

std::string type_name(ElementType t) { return std::string(zentrel::name_of(t)); }

// Node numbers below `n`; a PHED list is faces closed by separators.
void check_nodes(ElementType t, const zentrel::ConnectivityBase& c, std::size_t n) {
    const ArrayU64& values = c.is_regular() ? c.regular_array() : c.indirect().data;
    const bool phed = t == ElementType::PHED;
    for (std::uint64_t v : values.values())
        if (v >= n && !(phed && v == kFaceSeparator))
            throw Error("the " + type_name(t) + " block refers to node " + std::to_string(v) + " but the mesh has " +
                        std::to_string(n) + " nodes");
    if (!phed) return;
    const auto& idx = c.indirect();
    std::uint64_t start = 0;
    for (std::size_t e = 0; e < idx.offsets.size(); ++e) {
        std::uint64_t end = idx.offsets[e];
        if (end > start && idx.data[end - 1] != kFaceSeparator)
            throw Error("polyhedron " + std::to_string(e) + " of the PHED block does not end with a face separator");
        start = end;
    }
}

Ref block_tuple(ElementType t, const zentrel::ElementBlockBase& b) {
    Ref fields(PyDict_New());
    check_py(fields.get());
    for (const auto& [name, a] : b.fields)
        check_py(PyDict_SetItem(fields.get(), to_pystr(name).get(), to_numpy(a).get()) == 0);
    Ref groups(PyDict_New());
    check_py(groups.get());
    for (const auto& [name, fams] : b.groups) {
        ArrayU64 a = ArrayU64::uninit({fams.size()});
        std::uint64_t* d = a.data_mut();
        for (std::uint64_t f : fams) *d++ = f;
        check_py(PyDict_SetItem(groups.get(), to_pystr(name).get(), to_numpy(a).get()) == 0);
    }
    Ref out(PyTuple_New(5));
    check_py(out.get());
    PyTuple_SET_ITEM(out.get(), 0, to_pystr(type_name(t)).release());
    PyTuple_SET_ITEM(out.get(), 1, connectivity_to_python(b.connectivity).release());
    PyTuple_SET_ITEM(out.get(), 2, to_numpy(b.families).release());
    PyTuple_SET_ITEM(out.get(), 3, fields.release());
    PyTuple_SET_ITEM(out.get(), 4, groups.release());
    return out;
}

// (coords, [(type name, connectivity, families, {field: array}, {group: families}), ...] in
// type order, [(field name, values per element), ...] as VTK cell data carries them).
PyObject* mesh_parts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params<1> p{"_mesh_parts", {"mesh"}, 1};
        auto [obj] = p.parse(args, nargs, kwnames);
        as_umesh(obj, "mesh");
        SharedBorrow b(obj);
        const zentrel::UMeshBase& mesh = b.mesh();
        std::vector<zentrel::io::VtkCellField> cell_fields = without_gil([&] {
            for (const auto& [t, blk] : mesh.element_blocks) {
                if (blk.connectivity.is_poly()) blk.connectivity.indirect().validate();
                check_nodes(t, blk.connectivity, mesh.num_nodes());
            }
            return zentrel::io::vtk_cell_fields(mesh);
        });
        Ref blocks(PyList_New(0));
        check_py(blocks.get());
        for (const auto& [t, blk] : mesh.element_blocks)
            check_py(PyList_Append(blocks.get(), block_tuple(t, blk).get()) == 0);
        Ref fields(PyList_New(0));
        check_py(fields.get());
        for (const auto& f : cell_fields) {
            Ref item(Py_BuildValue("(Nn)", to_pystr(f.name).release(), static_cast<Py_ssize_t>(f.components)));
            check_py(item.get());
            check_py(PyList_Append(fields.get(), item.get()) == 0);
        }
        Ref coords = to_numpy(mesh.coords);
        return Py_BuildValue("(NNN)", coords.release(), blocks.release(), fields.release());
    });
}

zentrel::GroupMap to_groups(PyObject* obj) {
    zentrel::GroupMap groups;
    if (obj == Py_None) return groups;
    if (!PyDict_Check(obj)) raise_argument("blocks", "groups must be a dict");
    // A copy of the items, so that no conversion sees the dict change under it.
    Ref items(PyDict_Items(obj));
    check_py(items.get());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* kv = PyList_GET_ITEM(items.get(), i);
        std::string name = to_str(PyTuple_GET_ITEM(kv, 0), "blocks");
        ArrayU64 fams = to_array_u64(PyTuple_GET_ITEM(kv, 1), "blocks", 1);
        groups[name] = std::set<std::uint64_t>(fams.values().begin(), fams.values().end());
    }
    return groups;
}

zentrel::ElementBlockBase to_block(PyObject* item, std::size_t num_nodes, ElementType& t) {
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 5)
        raise_argument("blocks", "each block must be a tuple (type, connectivity, families, fields, groups)");
    std::string name = to_str(PyTuple_GET_ITEM(item, 0), "blocks");
    auto found = zentrel::try_element_type_from_name(name);
    if (!found) throw Error("Unsupported element type: " + name);
    t = *found;
    PyObject* conn = PyTuple_GET_ITEM(item, 1);
    zentrel::ElementBlockBase b;
    if (zentrel::is_poly(t)) {
        if (!PyTuple_Check(conn) || PyTuple_GET_SIZE(conn) != 2)
            raise_argument("blocks", "a " + name + " connectivity must be a tuple (data, offsets)");
        b = zentrel::ElementBlockBase::new_poly(t, to_array_u64(PyTuple_GET_ITEM(conn, 0), "blocks", 1),
                                                to_array_u64(PyTuple_GET_ITEM(conn, 1), "blocks", 1));
        b.connectivity.indirect().validate();
    } else {
        ArrayU64 a = to_array_u64(conn, "blocks", 2);
        if (a.extent(1) != *zentrel::num_nodes(t))
            throw Error("Connectivity length does not match the number of nodes for element type " + name);
        b = zentrel::ElementBlockBase::new_regular(t, std::move(a));
    }
    check_nodes(t, b.connectivity, num_nodes);
    const std::size_t len = b.len();
    if (PyObject* fams = PyTuple_GET_ITEM(item, 2); fams != Py_None) {
        b.families = to_array_u64(fams, "blocks", 1);
        if (b.families.size() != len)
            throw Error("the " + name + " block has " + std::to_string(b.families.size()) + " families for " +
                        std::to_string(len) + " elements");
    }
    if (auto fields = to_field_map(PyTuple_GET_ITEM(item, 3), "blocks")) {
        for (const auto& [fname, a] : *fields)
            if (a.ndim() == 0 || a.extent(0) != len)
                throw Error("the field \"" + fname + "\" of the " + name + " block has " +
                            (a.ndim() == 0 ? std::string("no axis") : std::to_string(a.extent(0)) + " rows") + " for " +
                            std::to_string(len) + " elements");
        b.fields = std::move(*fields);
    }
    b.groups = to_groups(PyTuple_GET_ITEM(item, 4));
    return b;
}

PyObject* mesh_from_parts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params<2> p{"_mesh_from_parts", {"coords", "blocks"}, 2};
        auto [coords, blocks] = p.parse(args, nargs, kwnames);
        zentrel::UMeshBase mesh(to_array_f64(coords, "coords", 2));
        if (!PyList_Check(blocks)) raise_argument("blocks", "expected a list of blocks");
        Ref items(PySequence_Tuple(blocks));  // held while converting
        check_py(items.get());
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            ElementType t{};
            zentrel::ElementBlockBase b = to_block(PyTuple_GET_ITEM(items.get(), i), mesh.num_nodes(), t);
            if (!mesh.element_blocks.emplace(t, std::move(b)).second)
                throw Error("there are two " + type_name(t) + " blocks");
        }
        return wrap_mesh(std::move(mesh)).release();
    });
}

// The cell table for the Python package: a list with one tuple per element type in code order,
// (name, dimension, node count or None, VTK code or None, VTK node order, meshio name or None,
// meshio node order), and the other VTK codes read as one of them, (VTK code, name, node order).
// A node order is empty where the peer's is ours, else the peer's node i is our node order[i].
PyObject* cell_table(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params<0> p{"_cell_table", {}, 0};
        p.parse(nullptr, nargs, kwnames);
        auto order = [](std::span<const std::uint8_t> o) {
            Ref nodes(check_py(PyTuple_New(static_cast<Py_ssize_t>(o.size()))));
            for (std::size_t i = 0; i < o.size(); ++i)
                PyTuple_SET_ITEM(nodes.get(), static_cast<Py_ssize_t>(i), check_py(PyLong_FromLong(o[i])));
            return nodes;
        };
        Ref out(check_py(PyList_New(0)));
        for (ElementType t : zentrel::kAllElementTypes) {
            const zentrel::CellRow& r = zentrel::cell_row(t);
            std::span<const std::uint8_t> meshio_order = r.meshio_order.empty() ? r.vtk_order : r.meshio_order;
            Ref name(to_pystr(r.name));
            Ref dim(check_py(PyLong_FromUnsignedLongLong(zentrel::to_uint(zentrel::dimension_of(t)))));
            Ref nodes(r.poly() ? Py_NewRef(Py_None) : check_py(PyLong_FromLong(r.nodes)));
            Ref vtk(r.vtk ? check_py(PyLong_FromLong(r.vtk)) : Py_NewRef(Py_None));
            Ref meshio(r.meshio.empty() ? Py_NewRef(Py_None) : to_pystr(r.meshio).release());
            Ref row(check_py(PyTuple_Pack(7, name.get(), dim.get(), nodes.get(), vtk.get(), order(r.vtk_order).get(),
                                          meshio.get(), order(meshio_order).get())));
            check_py(PyList_Append(out.get(), row.get()) == 0);
        }
        Ref aliases(check_py(PyList_New(0)));
        for (const zentrel::VtkAlias& a : zentrel::kVtkAliases) {
            Ref code(check_py(PyLong_FromLong(a.vtk)));
            Ref name(to_pystr(zentrel::name_of(a.type)));
            Ref row(check_py(PyTuple_Pack(3, code.get(), name.get(), order(a.order).get())));
            check_py(PyList_Append(aliases.get(), row.get()) == 0);
        }
        return check_py(PyTuple_Pack(2, out.get(), aliases.get()));
    });
}

}  // namespace

bool add_interop_functions(PyObject* module) {
    static PyMethodDef defs[] = {
        fastcall_method<mesh_parts>("_mesh_parts", "_mesh_parts(mesh)\n--\n\n"),
        fastcall_method<mesh_from_parts>("_mesh_from_parts", "_mesh_from_parts(coords, blocks)\n--\n\n"),
        fastcall_method<cell_table>("_cell_table", "_cell_table()\n--\n\n"),
        {nullptr, nullptr, 0, nullptr},
    };
    return PyModule_AddFunctions(module, defs) == 0;
}

}  // namespace zentra
