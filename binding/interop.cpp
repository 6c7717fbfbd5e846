// Private module functions behind zentra's meshio and PyVista converters: a mesh taken apart into
// its arrays (families and groups included) and a mesh put together from such arrays, every index
// checked.
#include "interop.hpp"

#include <string>

#include "args.hpp"
#include "block_tuple.hpp"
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

// (coords, [(type name, connectivity, families, {field: array}, {group: families}), ...] in
// type order, [(field name, values per element), ...] as VTK cell data carries them).
constexpr Params<1> mesh_parts_params{"_mesh_parts", {"mesh"}, 1};
PyObject* mesh_parts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [obj] = mesh_parts_params.parse(args, nargs, kwnames);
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
            check_py(PyList_Append(blocks.get(), block_to_tuple(t, blk).get()) == 0);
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

constexpr Params<2> mesh_from_parts_params{"_mesh_from_parts", {"coords", "blocks"}, 2};
PyObject* mesh_from_parts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [coords, blocks] = mesh_from_parts_params.parse(args, nargs, kwnames);
        zentrel::UMeshBase mesh(to_array_f64(coords, "coords", 2));
        if (!PyList_Check(blocks)) raise_argument("blocks", "expected a list of blocks");
        Ref items(PySequence_Tuple(blocks));  // held while converting
        check_py(items.get());
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            zentrel::ElementBlockBase b = block_from_tuple(PyTuple_GET_ITEM(items.get(), i), "blocks");
            const ElementType t = b.cell_type;
            check_nodes(t, b.connectivity, mesh.num_nodes());
            if (!mesh.element_blocks.emplace(t, std::move(b)).second)
                throw Error("there are two " + type_name(t) + " blocks");
        }
        return wrap_mesh(std::move(mesh)).release();
    });
}

// The cell table for the Python package: a list with one tuple per element type in code order,
// (name, dimension, node count or None, VTK code or None, VTK node order, meshio name or None,
// meshio node order, Gmsh element type or None, Gmsh node order), and the other VTK codes read as one of them, (VTK
// code, name, node order). A node order is empty where the peer's is ours, else the peer's node i is our node order[i].
constexpr Params<0> cell_table_params{"_cell_table", {}, 0};
PyObject* cell_table(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        cell_table_params.parse(nullptr, nargs, kwnames);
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
            Ref gmsh(r.gmsh ? check_py(PyLong_FromLong(r.gmsh)) : Py_NewRef(Py_None));
            Ref row(
                check_py(PyTuple_Pack(9, name.get(), dim.get(), nodes.get(), vtk.get(), order(r.vtk_order).get(),
                                      meshio.get(), order(meshio_order).get(), gmsh.get(), order(r.gmsh_order).get())));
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
        function<mesh_parts>(mesh_parts_params),
        function<mesh_from_parts>(mesh_from_parts_params),
        function<cell_table>(cell_table_params),
        {nullptr, nullptr, 0, nullptr},
    };
    return PyModule_AddFunctions(module, defs) == 0;
}

}  // namespace zentra
