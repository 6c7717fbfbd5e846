// The native steps of zentra.dist: each rank's heavy work is one core call, MPI stays in Python.
#include "dist.hpp"

#include "args.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "pyumesh.hpp"
#include "zentrel/io/file_access.hpp"
#include "zentrel/io/vtk_io/pvtu_reader.hpp"
#include "zentrel/tools/boundary_owners.hpp"
#include "zentrel/tools/connected_components.hpp"
#include "zentrel/tools/dual_graph.hpp"
#include "zentrel/tools/eps_clusters.hpp"
#include "zentrel/tools/hilbert.hpp"

namespace zentra {

namespace {

using zentrel::ArrayU64;
using zentrel::ElementType;
using zentrel::Error;

std::string name_str(ElementType t) { return std::string(zentrel::name_of(t)); }

// {type name: uint64 array} -> map; None -> empty.
std::map<ElementType, ArrayU64> to_type_arrays(PyObject* obj, const char* name) {
    std::map<ElementType, ArrayU64> out;
    if (obj == Py_None) return out;
    if (!PyDict_Check(obj)) raise_argument(name, "expected a dict keyed by element type names");
    Ref items(PyDict_Items(obj));
    check_py(items.get());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* kv = PyList_GET_ITEM(items.get(), i);
        std::string type = to_str(PyTuple_GET_ITEM(kv, 0), name);
        auto t = zentrel::try_element_type_from_name(type);
        if (!t) throw Error("Unsupported element type: " + type);
        out.emplace(*t, to_array_u64(PyTuple_GET_ITEM(kv, 1), name, 1));
    }
    return out;
}

// _merge_pieces([(mesh, node_ids, node_ghosts, {type: cell ids}, {type: ghost marks}), ...]):
// the pieces as one mesh, merged as the .pvtu reader merges its pieces.
PyObject* merge_pieces(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params<1> p{"_merge_pieces", {"pieces"}, 1};
        auto [list] = p.parse(args, nargs, kwnames);
        if (!PyList_Check(list)) raise_argument("pieces", "expected a list");
        Ref items(PySequence_Tuple(list));
        check_py(items.get());
        std::vector<zentrel::io::MeshPiece> pieces;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            PyObject* item = PyTuple_GET_ITEM(items.get(), i);
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 5) raise_argument("pieces", "expected 5-tuples");
            zentrel::io::MeshPiece piece;
            PyObject* m = PyTuple_GET_ITEM(item, 0);
            as_umesh(m, "pieces");
            {
                SharedBorrow b(m);
                piece.mesh = b.mesh();
            }
            if (PyTuple_GET_ITEM(item, 1) != Py_None)
                piece.node_ids = to_array_u64(PyTuple_GET_ITEM(item, 1), "pieces", 1);
            if (PyTuple_GET_ITEM(item, 2) != Py_None)
                piece.node_ghosts = to_array_u64(PyTuple_GET_ITEM(item, 2), "pieces", 1);
            piece.cell_ids = to_type_arrays(PyTuple_GET_ITEM(item, 3), "pieces");
            piece.cell_ghosts = to_type_arrays(PyTuple_GET_ITEM(item, 4), "pieces");
            pieces.push_back(std::move(piece));
        }
        zentrel::UMeshBase out = without_gil([&] { return zentrel::io::merge_pieces(pieces); });
        return wrap_mesh(std::move(out)).release();
    });
}

// _boundary_owners(mesh, src_dim, target_dim): (boundary mesh, {face type: (owner type codes, owner indices)}).
PyObject* boundary_owners(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params<3> p{"_boundary_owners", {"mesh", "src_dim", "target_dim"}, 1};
        auto [m, src, target] = p.parse(args, nargs, kwnames);
        as_umesh(m, "mesh");
        SharedBorrow b(m);
        auto src_dim = to_opt_dimension(to_opt_uint(src, "src_dim"));
        auto target_dim = to_opt_dimension(to_opt_uint(target, "target_dim"));
        zentrel::BoundaryWithOwners r =
            without_gil([&] { return zentrel::boundary_with_owners(b.mesh(), src_dim, target_dim); });
        SortedDictBuilder owners;
        for (auto& [t, types] : r.owner_type) {
            if (types.empty()) continue;
            Ref pair(Py_BuildValue("(NN)", to_numpy(ArrayU64::vector(types)).release(),
                                   to_numpy(ArrayU64::vector(r.owner_index[t])).release()));
            check_py(pair.get());
            owners.add(name_str(t), std::move(pair));
        }
        Ref dict = owners.build();
        return Py_BuildValue("(NN)", wrap_mesh(std::move(r.faces)).release(), dict.release());
    });
}

// _component_labels(mesh, src_dim, link_dim): ({type: component of each element}, number of components).
PyObject* component_labels(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params<3> p{"_component_labels", {"mesh", "src_dim", "link_dim"}, 1};
        auto [m, src, link] = p.parse(args, nargs, kwnames);
        as_umesh(m, "mesh");
        SharedBorrow b(m);
        auto src_dim = to_opt_dimension(to_opt_uint(src, "src_dim"));
        auto link_dim = to_opt_dimension(to_opt_uint(link, "link_dim"));
        std::map<ElementType, ArrayU64> labels;
        std::size_t count = without_gil([&] {
            std::vector<zentrel::ElementIds> comps = zentrel::compute_connected_components(b.mesh(), src_dim, link_dim);
            for (std::size_t c = 0; c < comps.size(); ++c)
                for (const auto& [t, idx] : comps[c].ids) {
                    auto it = labels.find(t);
                    if (it == labels.end())
                        it = labels.emplace(t, ArrayU64::uninit(zentrel::Shape{b.mesh().block(t).len()})).first;
                    for (std::uint64_t i : idx) it->second.data_mut()[i] = c;
                }
            return comps.size();
        });
        SortedDictBuilder out;
        for (auto& [t, a] : labels) out.add(name_str(t), to_numpy(a));
        Ref dict = out.build();
        return Py_BuildValue("(Nn)", dict.release(), static_cast<Py_ssize_t>(count));
    });
}

// _hilbert_keys(points, lo=None, hi=None)
PyObject* hilbert_keys(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params<3> p{"_hilbert_keys", {"points", "lo", "hi"}, 1};
        auto [pts, lo, hi] = p.parse(args, nargs, kwnames);
        zentrel::ArrayF64 points = to_array_f64(pts, "points", 2);
        ArrayU64 keys;
        if (lo && lo != Py_None && hi && hi != Py_None) {
            zentrel::ArrayF64 l = to_array_f64(lo, "lo", 1), h = to_array_f64(hi, "hi", 1);
            keys = without_gil([&] { return zentrel::hilbert_keys(points, l.values(), h.values()); });
        } else {
            keys = without_gil([&] { return zentrel::hilbert_keys(points); });
        }
        return to_numpy(keys).release();
    });
}

Ref type_arrays_to_python(const std::map<ElementType, ArrayU64>& m) {
    SortedDictBuilder out;
    for (const auto& [t, a] : m) out.add(name_str(t), to_numpy(a));
    return out.build();
}

// _read_vtu_piece(path): (mesh, node ids or None, node ghost marks or None, {type: cell ids},
// {type: ghost marks}) of one piece of a collection.
PyObject* read_vtu_piece(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params<1> p{"_read_vtu_piece", {"path"}, 1};
        auto [obj] = p.parse(args, nargs, kwnames);
        std::string path = to_str(obj, "path");
        zentrel::io::MeshPiece piece = without_gil([&] {
            if (path.find('\0') != std::string::npos) throw Error("the path contains a NUL character");
            zentrel::io::VtuSideArrays side = zentrel::io::pvtu_side_request();
            zentrel::io::FileSource f(path);
            zentrel::UMeshBase mesh = zentrel::io::read_vtu(f, side);
            f.check_unchanged();
            return zentrel::io::piece_from_vtu(std::move(mesh), side);
        });
        auto opt = [](const std::optional<ArrayU64>& a) -> Ref {
            if (!a) return Ref(Py_NewRef(Py_None));
            return to_numpy(*a);
        };
        Ref node_ids = opt(piece.node_ids), node_ghosts = opt(piece.node_ghosts);
        Ref ids = type_arrays_to_python(piece.cell_ids), ghosts = type_arrays_to_python(piece.cell_ghosts);
        return Py_BuildValue("(NNNNN)", wrap_mesh(std::move(piece.mesh)).release(), node_ids.release(),
                             node_ghosts.release(), ids.release(), ghosts.release());
    });
}

// _eps_clusters(points, eps): the first row of each point's piece of points chained within eps.
PyObject* eps_clusters(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params<2> p{"_eps_clusters", {"points", "eps"}, 2};
        auto [pts, eps] = p.parse(args, nargs, kwnames);
        zentrel::ArrayF64 points = to_array_f64(pts, "points", 2);
        double e = to_double(eps, "eps", 1e-12);
        ArrayU64 labels = without_gil([&] { return zentrel::eps_clusters(points, e); });
        return to_numpy(labels).release();
    });
}

// _dual_graph(mesh, src_dim, link_dim): (offsets, adjacent) of the elements of dimension src.
PyObject* dual_graph(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params<3> p{"_dual_graph", {"mesh", "src_dim", "link_dim"}, 1};
        auto [m, src, link] = p.parse(args, nargs, kwnames);
        as_umesh(m, "mesh");
        SharedBorrow b(m);
        auto src_dim = to_opt_dimension(to_opt_uint(src, "src_dim"));
        auto link_dim = to_opt_dimension(to_opt_uint(link, "link_dim"));
        zentrel::DualGraph g = without_gil([&] { return zentrel::dual_graph(b.mesh(), src_dim, link_dim); });
        return Py_BuildValue("(NN)", to_numpy(g.offsets).release(), to_numpy(g.adjacent).release());
    });
}

}  // namespace

bool add_dist_functions(PyObject* module) {
    static PyMethodDef defs[] = {
        fastcall_method<merge_pieces>("_merge_pieces", "_merge_pieces(pieces)\n--\n\n"),
        fastcall_method<boundary_owners>("_boundary_owners",
                                         "_boundary_owners(mesh, src_dim=None, target_dim=None)\n--\n\n"),
        fastcall_method<component_labels>("_component_labels",
                                          "_component_labels(mesh, src_dim=None, link_dim=None)\n--\n\n"),
        fastcall_method<hilbert_keys>("_hilbert_keys", "_hilbert_keys(points, lo=None, hi=None)\n--\n\n"),
        fastcall_method<read_vtu_piece>("_read_vtu_piece", "_read_vtu_piece(path)\n--\n\n"),
        fastcall_method<eps_clusters>("_eps_clusters", "_eps_clusters(points, eps)\n--\n\n"),
        fastcall_method<dual_graph>("_dual_graph", "_dual_graph(mesh, src_dim=None, link_dim=None)\n--\n\n"),
        {nullptr, nullptr, 0, nullptr},
    };
    return PyModule_AddFunctions(module, defs) == 0;
}

}  // namespace zentra
