// The native steps of zentra.dist: each rank's heavy work is one core call, MPI stays in Python.
#include "dist.hpp"

#include "args.hpp"
#include "block_tuple.hpp"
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
#include "zentrel/tools/id_routes.hpp"
#include "zentrel/tools/mesh_shares.hpp"

namespace zentra {

namespace {

using zentrel::ArrayU64;
using zentrel::ElementType;
using zentrel::Error;

// Element type name as an owned string, the key type SortedDictBuilder::add takes; every
// type-keyed dict below is built through it.
std::string name_str(ElementType t) { return std::string(zentrel::name_of(t)); }

// NumPy uint64 array of a core vector; to_numpy gives a new array owning its own copy.
Ref u64_list(const std::vector<std::uint64_t>& v) { return to_numpy(ArrayU64::vector(v)); }

// The mesh and the two dimensions the face and graph helpers take, checked in argument order.
struct MeshDims {
    // Each field is left empty when its argument is None or absent.
    std::optional<zentrel::Dimension> src, link;
};
// Checks the mesh type first, then converts both values to integers, and only then turns them into
// Dimensions, so every argument error comes before a dimension failure. For example, src_dim=5
// with link "x" raises the TypeError for the link argument, not the "higher than 3" error.
MeshDims mesh_dims(PyObject* mesh, PyObject* src, PyObject* link, const char* link_name) {
    as_umesh(mesh, "mesh");
    auto s = to_opt_uint(src, "src_dim");
    auto l = to_opt_uint(link, link_name);
    return {to_opt_dimension(s), to_opt_dimension(l)};
}

// {name: uint64 array} -> map; None -> empty.
std::map<std::string, ArrayU64> to_named_arrays(PyObject* obj, const char* name) {
    std::map<std::string, ArrayU64> out;
    // None is checked before the dict test, so it is accepted and yields an empty map.
    if (obj == Py_None) return out;
    if (!PyDict_Check(obj)) raise_argument(name, "expected a dict of arrays keyed by names");
    // Snapshot of the items, so the loop never reads the dict itself while it converts each value.
    Ref items(check_py(PyDict_Items(obj)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* kv = PyList_GET_ITEM(items.get(), i);
        // Items of PyDict_Items are (key, value) pairs, so slots 0 and 1 are always present.
        out.emplace(to_str(PyTuple_GET_ITEM(kv, 0), name), to_array_u64(PyTuple_GET_ITEM(kv, 1), name, 1));
    }
    return out;
}

// {type name: uint64 array} -> map; None -> empty.
std::map<ElementType, ArrayU64> to_type_arrays(PyObject* obj, const char* name) {
    std::map<ElementType, ArrayU64> out;
    for (auto& [type, a] : to_named_arrays(obj, name)) {
        auto t = zentrel::try_element_type_from_name(type);
        if (!t) throw Error("Unsupported element type: " + type);
        out.emplace(*t, std::move(a));
    }
    return out;
}

// _merge_pieces([(mesh, node_ids, node_ghosts, {type: cell ids}, {type: ghost marks}), ...]):
// the pieces as one mesh, merged as the .pvtu reader merges its pieces.
constexpr Params<1> merge_pieces_params{"_merge_pieces", {"pieces"}, 1};
// Converts every piece to core values first, then merges them with the GIL released. Items must be
// exactly 5-tuples; any other shape raises an argument error on "pieces".
PyObject* merge_pieces(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [list] = merge_pieces_params.parse(args, nargs, kwnames);
        if (!PyList_Check(list)) raise_argument("pieces", "expected a list");
        // Tuple snapshot of the list, so changes to the list during conversion do not change what
        // is iterated.
        Ref items(PySequence_Tuple(list));
        check_py(items.get());
        std::vector<zentrel::io::MeshPiece> pieces;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            PyObject* item = PyTuple_GET_ITEM(items.get(), i);
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 5) raise_argument("pieces", "expected 5-tuples");
            zentrel::io::MeshPiece piece;
            PyObject* m = PyTuple_GET_ITEM(item, 0);
            // Checks the type before the borrow; SharedBorrow assumes a mesh object.
            as_umesh(m, "pieces");
            {
                // The borrow is scoped to end once piece.mesh has been assigned, before the
                // remaining items are converted.
                SharedBorrow b(m);
                piece.mesh = b.mesh();
            }
            // None leaves node_ids unset; any other value must be a one-dimensional uint64 array.
            if (PyTuple_GET_ITEM(item, 1) != Py_None)
                piece.node_ids = to_array_u64(PyTuple_GET_ITEM(item, 1), "pieces", 1);
            if (PyTuple_GET_ITEM(item, 2) != Py_None)
                piece.node_ghosts = to_array_u64(PyTuple_GET_ITEM(item, 2), "pieces", 1);
            // Cell ids and ghosts accept None as an empty map, unlike the node arrays, which stay
            // unset.
            piece.cell_ids = to_type_arrays(PyTuple_GET_ITEM(item, 3), "pieces");
            piece.cell_ghosts = to_type_arrays(PyTuple_GET_ITEM(item, 4), "pieces");
            pieces.push_back(std::move(piece));
        }
        // Only core values are touched inside the lambda, which is what lets it run without the
        // GIL.
        zentrel::UMeshBase out = without_gil([&] { return zentrel::io::merge_pieces(pieces); });
        // wrap_mesh takes the merged mesh by move; release hands the new reference to the
        // interpreter.
        return wrap_mesh(std::move(out)).release();
    });
}

// _boundary_owners(mesh, src_dim, target_dim, shared=None): (faces, {face type: (owner type codes,
// owner indices, local holder counts)}); `shared` marks the nodes other ranks hold too.
constexpr Params<4> boundary_owners_params{"_boundary_owners", {"mesh", "src_dim", "target_dim", "shared"}, 1};
// `shared` is turned into one byte per node, each 1 when nonzero, and left empty when absent or
// None. The owner maps of the result become a dict keyed by face type name, holding one 3-tuple of
// arrays per type.
PyObject* boundary_owners(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [m, src, target, marks] = boundary_owners_params.parse(args, nargs, kwnames);
        const MeshDims dims = mesh_dims(m, src, target, "target_dim");
        SharedBorrow b(m);
        std::vector<std::uint8_t> shared;
        // marks is null when the argument was omitted, so both the null and the None case leave
        // `shared` empty.
        if (marks && marks != Py_None) {
            // Named: a range-for over a member of a temporary would outlive the array it views.
            const ArrayU64 given = to_array_u64(marks, "shared", 1);
            // For example, [0, 3, 1] becomes bytes 0, 1, 1.
            for (std::uint64_t v : given.values()) shared.push_back(v != 0);
        }
        zentrel::BoundaryWithOwners r =
            without_gil([&] { return zentrel::boundary_with_owners(b.mesh(), dims.src, dims.link, shared); });
        SortedDictBuilder owners;
        for (auto& [t, types] : r.owner_type) {
            // A face type with no owner entries is left out of the dict.
            if (types.empty()) continue;
            // Each "N" steals the reference that release handed over, so the three arrays belong
            // to the tuple.
            Ref item(check_py(Py_BuildValue("(NNN)", u64_list(types).release(), u64_list(r.owner_index[t]).release(),
                                            u64_list(r.count[t]).release())));
            owners.add(name_str(t), std::move(item));
        }
        Ref dict = owners.build();
        // The faces become a new Python mesh by move; the tuple takes both references.
        return Py_BuildValue("(NN)", wrap_mesh(std::move(r.faces)).release(), dict.release());
    });
}

// _component_labels(mesh, src_dim, link_dim): ({type: component of each element}, number of components).
constexpr Params<3> component_labels_params{"_component_labels", {"mesh", "src_dim", "link_dim"}, 1};
// The core returns one ElementIds per component; this converts them to a label per element.
// Element i of type t in component c gets label c. For example, comps[0] = {tri: [0, 2]} and
// comps[1] = {tri: [1]} give tri labels [0, 1, 0] and a count of 2.
PyObject* component_labels(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [m, src, link] = component_labels_params.parse(args, nargs, kwnames);
        const MeshDims dims = mesh_dims(m, src, link, "link_dim");
        SharedBorrow b(m);
        std::map<ElementType, ArrayU64> labels;
        // The labels are filled inside the GIL-free lambda, which touches only core values, and
        // are converted to NumPy afterwards.
        std::size_t count = without_gil([&] {
            std::vector<zentrel::ElementIds> comps =
                zentrel::compute_connected_components(b.mesh(), dims.src, dims.link);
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
        // "n" gives the component count as a Python int.
        return Py_BuildValue("(Nn)", dict.release(), static_cast<Py_ssize_t>(count));
    });
}

// _hilbert_keys(points, lo=None, hi=None): keys of the points, or of the element centroids of a mesh.
constexpr Params<3> hilbert_keys_params{"_hilbert_keys", {"points", "lo", "hi"}, 1};
// The box is used only when lo and hi are both given and not None; if only one is given, both are
// ignored and the boxless overload runs. A mesh object (a PyUMeshType instance, subclasses
// included) is keyed by its element centroids; anything else must be a two-dimensional float64
// array.
PyObject* hilbert_keys(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [pts, lo, hi] = hilbert_keys_params.parse(args, nargs, kwnames);
        std::optional<zentrel::ArrayF64> l, h;
        // The comma operator assigns both bounds in one statement.
        if (lo && lo != Py_None && hi && hi != Py_None) l = to_array_f64(lo, "lo", 1), h = to_array_f64(hi, "hi", 1);
        auto keys = [&](const zentrel::ArrayF64& points) {
            return l ? zentrel::hilbert_keys(points, l->values(), h->values()) : zentrel::hilbert_keys(points);
        };
        ArrayU64 out;
        // PyObject_TypeCheck also accepts subclasses of the mesh type.
        if (PyObject_TypeCheck(pts, &PyUMeshType)) {
            SharedBorrow b(pts);
            out = without_gil([&] {
                zentrel::ArrayF64 centroids = zentrel::element_centroids(b.mesh());
                // Keys of no point need no box of the points' dimension.
                return centroids.extent(0) ? keys(centroids) : ArrayU64::uninit({0});
            });
        } else {
            zentrel::ArrayF64 points = to_array_f64(pts, "points", 2);
            out = without_gil([&] { return keys(points); });
        }
        return to_numpy(out).release();
    });
}

// Dict of new NumPy copies keyed by element type name; an empty map gives an empty dict.
Ref type_arrays_to_python(const std::map<ElementType, ArrayU64>& m) {
    SortedDictBuilder out;
    for (const auto& [t, a] : m) out.add(name_str(t), to_numpy(a));
    return out.build();
}

// _read_vtu_piece(path): (mesh, node ids or None, node ghost marks or None, {type: cell ids},
// {type: ghost marks}) of one piece of a collection.
constexpr Params<1> read_vtu_piece_params{"_read_vtu_piece", {"path"}, 1};
// Reads one .vtu file with the side arrays a .pvtu piece carries. All the file work runs without
// the GIL, and the result becomes the same 5-tuple shape that _merge_pieces accepts.
PyObject* read_vtu_piece(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [obj] = read_vtu_piece_params.parse(args, nargs, kwnames);
        // to_path gives the bytes the file system is given, as os.fsencode would encode them.
        std::string path = to_path(obj, "path");
        zentrel::io::MeshPiece piece = without_gil([&] {
            // Checked before the file is opened, because a C file-system path ends at its first
            // NUL.
            if (path.find('\0') != std::string::npos) throw Error("the path contains a NUL character");
            zentrel::io::VtuSideArrays side = zentrel::io::pvtu_side_request();
            zentrel::io::FileSource f(path);
            zentrel::UMeshBase mesh = zentrel::io::read_vtu(f, side);
            // Runs after read_vtu has returned, so it comes after the whole mesh has been read.
            f.check_unchanged();
            return zentrel::io::piece_from_vtu(std::move(mesh), side);
        });
        // A missing optional array becomes None; otherwise the result is a new NumPy copy.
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
constexpr Params<2> eps_clusters_params{"_eps_clusters", {"points", "eps"}, 2};
// eps falls back to 1e-12 when the argument is absent. points must be a two-dimensional float64
// array; the result is one uint64 label per row.
PyObject* eps_clusters(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [pts, eps] = eps_clusters_params.parse(args, nargs, kwnames);
        zentrel::ArrayF64 points = to_array_f64(pts, "points", 2);
        double e = to_double(eps, "eps", 1e-12);
        ArrayU64 labels = without_gil([&] { return zentrel::eps_clusters(points, e); });
        return to_numpy(labels).release();
    });
}

// _dual_graph(mesh, src_dim, link_dim): (offsets, adjacent) of the elements of dimension src.
constexpr Params<3> dual_graph_params{"_dual_graph", {"mesh", "src_dim", "link_dim"}, 1};
// Converts the mesh and both dimensions in argument order, then builds the graph without the GIL
// and returns both arrays as new NumPy copies.
PyObject* dual_graph(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [m, src, link] = dual_graph_params.parse(args, nargs, kwnames);
        const MeshDims dims = mesh_dims(m, src, link, "link_dim");
        SharedBorrow b(m);
        zentrel::DualGraph g = without_gil([&] { return zentrel::dual_graph(b.mesh(), dims.src, dims.link); });
        return Py_BuildValue("(NN)", to_numpy(g.offsets).release(), to_numpy(g.adjacent).release());
    });
}

// _dest_order(dest, nparts): (rows grouped by destination, rows per destination).
constexpr Params<2> dest_order_params{"_dest_order", {"dest", "nparts"}, 2};
// A None nparts becomes 0 through value_or.
PyObject* dest_order(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [d, n] = dest_order_params.parse(args, nargs, kwnames);
        ArrayU64 dest = to_array_u64(d, "dest", 1);
        const std::uint64_t parts = to_opt_uint(n, "nparts").value_or(0);
        zentrel::DestOrder r =
            without_gil([&] { return zentrel::dest_order(dest.values(), static_cast<std::size_t>(parts)); });
        return Py_BuildValue("(NN)", to_numpy(r.order).release(), u64_list(r.counts).release());
    });
}

// _repeated_ids(ids): 1 for each id occurring more than once, else 0.
constexpr Params<1> repeated_ids_params{"_repeated_ids", {"ids"}, 1};
// The result is a new NumPy array with one mark per input id.
PyObject* repeated_ids(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [i] = repeated_ids_params.parse(args, nargs, kwnames);
        ArrayU64 ids = to_array_u64(i, "ids", 1);
        return to_numpy(without_gil([&] { return zentrel::repeated_ids(ids.values()); })).release();
    });
}

// _id_buckets(ids, lo, shift, buckets): with buckets an int, which buckets the ids hit (0/1 each);
// with buckets an array of totals per bucket, the rows of the ids whose bucket total is 2 or more.
constexpr Params<4> id_buckets_params{"_id_buckets", {"ids", "lo", "shift", "buckets"}, 4};
// lo and shift treat None as 0. Only a Python int, or a subclass of int such as bool, selects the
// count path; any other value is converted as a one-dimensional uint64 array of totals per bucket.
PyObject* id_buckets(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [i, l, s, b] = id_buckets_params.parse(args, nargs, kwnames);
        ArrayU64 ids = to_array_u64(i, "ids", 1);
        const std::uint64_t lo = to_opt_uint(l, "lo").value_or(0);
        // The shift is clamped to 64 before the narrowing cast; for example, 100 becomes 64.
        const auto shift = static_cast<unsigned>(std::min<std::uint64_t>(to_opt_uint(s, "shift").value_or(0), 64));
        ArrayU64 out;
        if (PyLong_Check(b)) {
            const auto n = static_cast<std::size_t>(to_opt_uint(b, "buckets").value_or(0));
            out = without_gil([&] { return zentrel::bucket_hits(ids.values(), lo, shift, n); });
        } else {
            ArrayU64 totals = to_array_u64(b, "buckets", 1);
            out = without_gil([&] { return zentrel::ids_in_shared_buckets(ids.values(), lo, shift, totals.values()); });
        }
        return to_numpy(out).release();
    });
}

// _lowest_of_classes(ends): (vertices ascending, lowest vertex of each one's class) of the graph
// of edges (ends[2k], ends[2k + 1]).
constexpr Params<1> lowest_of_classes_params{"_lowest_of_classes", {"ends"}, 1};
// Edge k joins ends[2k] and ends[2k + 1]; both result arrays are new NumPy copies.
PyObject* lowest_of_classes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [e] = lowest_of_classes_params.parse(args, nargs, kwnames);
        ArrayU64 ends = to_array_u64(e, "ends", 1);
        zentrel::VertexClasses c = without_gil([&] { return zentrel::lowest_of_classes(ends.values()); });
        return Py_BuildValue("(NN)", to_numpy(c.vertices).release(), to_numpy(c.lowest).release());
    });
}

// _joins_unchanged(mesh, node_ids): whether a split and a join would give the piece back as it is.
constexpr Params<2> joins_unchanged_params{"_joins_unchanged", {"mesh", "node_ids"}, 2};
// PyBool_FromLong returns a new reference to True or False.
PyObject* joins_unchanged(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [m, i] = joins_unchanged_params.parse(args, nargs, kwnames);
        as_umesh(m, "mesh");
        ArrayU64 ids = to_array_u64(i, "node_ids", 1);
        SharedBorrow b(m);
        return PyBool_FromLong(without_gil([&] { return zentrel::joins_unchanged(b.mesh(), ids.values()); }));
    });
}

// _mesh_shape(mesh): (nodes, space dimension, {type: elements}), read without copying any array:
// what a distributed call checks on every rank before the ranks exchange anything.
constexpr Params<1> mesh_shape_params{"_mesh_shape", {"mesh"}, 1};
// Reads only counts through the borrow: each block's len(), the node count and the space
// dimension. Block names key the dict of element counts.
PyObject* mesh_shape(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [m] = mesh_shape_params.parse(args, nargs, kwnames);
        as_umesh(m, "mesh");
        SharedBorrow b(m);
        const zentrel::UMeshBase& mesh = b.mesh();
        SortedDictBuilder counts;
        for (const auto& [t, block] : mesh.element_blocks)
            counts.add(name_str(t), Ref(check_py(PyLong_FromSize_t(block.len()))));
        Ref sizes = counts.build();
        return Py_BuildValue("(nnN)", static_cast<Py_ssize_t>(mesh.num_nodes()),
                             static_cast<Py_ssize_t>(mesh.space_dimension()), sizes.release());
    });
}

// Like dict_by_type, but for maps that are already keyed by a string name; `convert` turns each
// value into a Python object.
template <class Map, class Convert>
Ref named_arrays(const Map& m, Convert convert) {
    SortedDictBuilder out;
    for (const auto& [name, value] : m) out.add(name, convert(value));
    return out.build();
}

// _split_mesh(mesh, node_ids, part, nparts): the shares of the mesh, each array grouped by
// destination: (nodes per share, node ids, coords, [(type, elements per share, entries per share,
// rows, connectivity, sizes or None, families, {field: values}, {group: families}), ...]).
constexpr Params<4> split_mesh_params{"_split_mesh", {"mesh", "node_ids", "part", "nparts"}, 4};
// Splits the mesh into nparts shares, with a None nparts becoming 0. For each block share it
// builds a 9-tuple; the group lists come from the source block's groups, not from the share.
PyObject* split_mesh(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [m, ids, part, nparts] = split_mesh_params.parse(args, nargs, kwnames);
        as_umesh(m, "mesh");
        SharedBorrow b(m);
        ArrayU64 node_ids = to_array_u64(ids, "node_ids", 1), parts = to_array_u64(part, "part", 1);
        std::uint64_t n = to_opt_uint(nparts, "nparts").value_or(0);
        zentrel::MeshShares sh = without_gil([&] {
            return zentrel::split_mesh(b.mesh(), node_ids.values(), parts.values(), static_cast<std::size_t>(n));
        });
        Ref blocks(check_py(PyList_New(0)));
        for (const zentrel::BlockShares& s : sh.blocks) {
            const zentrel::ElementBlockBase& src = b.mesh().block(s.type);
            // A regular block whose share has no sizes gives None; a poly block always gives an
            // array, even an empty one.
            Ref sizes = s.sizes.empty() && !zentrel::is_poly(s.type) ? Ref(Py_NewRef(Py_None)) : to_numpy(s.sizes);
            Ref item(check_py(
                Py_BuildValue("(NNNNNNNNN)", to_pystr(name_str(s.type)).release(), u64_list(s.counts).release(),
                              u64_list(s.node_counts).release(), to_numpy(s.rows).release(),
                              to_numpy(s.nodes).release(), sizes.release(), to_numpy(s.families).release(),
                              named_arrays(s.fields, [](const zentrel::ArrayF64& a) { return to_numpy(a); }).release(),
                              named_arrays(src.groups, [](const std::set<std::uint64_t>& g) {
                                  // A std::set iterates in ascending order, so each group's
                                  // families come out sorted.
                                  return to_numpy(ArrayU64::vector(std::vector<std::uint64_t>(g.begin(), g.end())));
                              }).release())));
            // PyList_Append does not steal the reference, so item still releases its own reference
            // when it goes out of scope.
            check_py(PyList_Append(blocks.get(), item.get()) == 0);
        }
        return Py_BuildValue("(NNNN)", u64_list(sh.node_counts).release(), to_numpy(sh.node_ids).release(),
                             to_numpy(sh.coords).release(), blocks.release());
    });
}

// _permute_nodes(mesh, perm): the mesh with new node k the old node perm[k].
constexpr Params<2> permute_nodes_params{"_permute_nodes", {"mesh", "perm"}, 2};
// perm is a one-dimensional uint64 array; permuting the nodes runs without the GIL and yields a
// new Python mesh.
PyObject* permute_nodes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [m, p] = permute_nodes_params.parse(args, nargs, kwnames);
        as_umesh(m, "mesh");
        SharedBorrow b(m);
        ArrayU64 perm = to_array_u64(p, "perm", 1);
        zentrel::UMeshBase out = without_gil([&] { return zentrel::permute_nodes(b.mesh(), perm.values()); });
        return wrap_mesh(std::move(out)).release();
    });
}

// _append_elements(mesh, coords, [(type, connectivity, families, fields, groups), ...]): the mesh
// with those nodes and elements after its own.
constexpr Params<3> append_elements_params{"_append_elements", {"mesh", "coords", "blocks"}, 3};
// coords must be a two-dimensional float64 array. Every block tuple goes through block_from_tuple
// before the core call, and the blocks are moved into that call.
PyObject* append_elements(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [m, xyz, list] = append_elements_params.parse(args, nargs, kwnames);
        as_umesh(m, "mesh");
        SharedBorrow b(m);
        zentrel::ArrayF64 coords = to_array_f64(xyz, "coords", 2);
        if (!PyList_Check(list)) raise_argument("blocks", "expected a list of blocks");
        Ref items(check_py(PySequence_Tuple(list)));
        std::vector<zentrel::ElementBlockBase> blocks;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i)
            blocks.push_back(block_from_tuple(PyTuple_GET_ITEM(items.get(), i), "blocks"));
        zentrel::UMeshBase out =
            without_gil([&] { return zentrel::append_elements(b.mesh(), coords, std::move(blocks)); });
        return wrap_mesh(std::move(out)).release();
    });
}

// _used_nodes(mesh, {type: rows to leave out}): one mark (0/1) per node, whether an element uses it.
constexpr Params<2> used_nodes_params{"_used_nodes", {"mesh", "skip"}, 2};
// A None skip becomes an empty map through to_type_arrays, so every element counts; an unknown
// type name raises Error.
PyObject* used_nodes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [m, s] = used_nodes_params.parse(args, nargs, kwnames);
        as_umesh(m, "mesh");
        SharedBorrow b(m);
        std::map<ElementType, ArrayU64> skip = to_type_arrays(s, "skip");
        ArrayU64 out = without_gil([&] { return zentrel::used_nodes(b.mesh(), skip); });
        return to_numpy(out).release();
    });
}

// _join_shares(node_ids, node_counts, coords, [(type, elements per source, connectivity, sizes or
// None, families, {field: values}, {group: families}), ...]): (mesh, node ids).
constexpr Params<4> join_shares_params{"_join_shares", {"node_ids", "node_counts", "coords", "blocks"}, 4};
// Each block must be a 7-tuple. All of them are converted into BlockInput values before the join
// runs without the GIL. The joined mesh and its node ids are returned as a 2-tuple.
PyObject* join_shares(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [ids, counts, xyz, list] = join_shares_params.parse(args, nargs, kwnames);
        ArrayU64 node_ids = to_array_u64(ids, "node_ids", 1), node_counts = to_array_u64(counts, "node_counts", 1);
        zentrel::ArrayF64 coords = to_array_f64(xyz, "coords", 2);
        if (!PyList_Check(list)) raise_argument("blocks", "expected a list");
        Ref items(check_py(PySequence_Tuple(list)));
        std::vector<zentrel::BlockInput> blocks;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            PyObject* it = PyTuple_GET_ITEM(items.get(), i);
            if (!PyTuple_Check(it) || PyTuple_GET_SIZE(it) != 7) raise_argument("blocks", "expected 7-tuples");
            zentrel::BlockInput in;
            std::string type = to_str(PyTuple_GET_ITEM(it, 0), "blocks");
            auto t = zentrel::try_element_type_from_name(type);
            // An unknown type name raises Error "Unsupported element type: NAME", the same as in
            // to_type_arrays.
            if (!t) throw Error("Unsupported element type: " + type);
            in.type = *t;
            ArrayU64 c = to_array_u64(PyTuple_GET_ITEM(it, 1), "blocks", 1);
            in.counts.assign(c.values().begin(), c.values().end());
            in.nodes = to_array_u64(PyTuple_GET_ITEM(it, 2), "blocks", 1);
            // A None sizes slot leaves in.sizes at its default.
            if (PyTuple_GET_ITEM(it, 3) != Py_None) in.sizes = to_array_u64(PyTuple_GET_ITEM(it, 3), "blocks", 1);
            in.families = to_array_u64(PyTuple_GET_ITEM(it, 4), "blocks", 1);
            // A None fields slot gives an empty FieldMap.
            in.fields = to_field_map(PyTuple_GET_ITEM(it, 5), "blocks").value_or(zentrel::FieldMap{});
            for (const auto& [name, fams] : to_named_arrays(PyTuple_GET_ITEM(it, 6), "blocks"))
                in.groups[name] = std::set<std::uint64_t>(fams.values().begin(), fams.values().end());
            blocks.push_back(std::move(in));
        }
        zentrel::JoinedShares j = without_gil(
            [&] { return zentrel::join_shares(node_ids, node_counts.values(), coords, std::move(blocks)); });
        // The ids are converted before wrap_mesh moves j.mesh out of the result.
        Ref out_ids = to_numpy(j.node_ids);
        return Py_BuildValue("(NN)", wrap_mesh(std::move(j.mesh)).release(), out_ids.release());
    });
}

}  // namespace

// The table is static because the interpreter keeps pointers into it for as long as the functions
// exist. The null entry ends the table.
bool add_dist_functions(PyObject* module) {
    static PyMethodDef defs[] = {
        function<merge_pieces>(merge_pieces_params),
        function<boundary_owners>(boundary_owners_params),
        function<component_labels>(component_labels_params),
        function<hilbert_keys>(hilbert_keys_params),
        function<read_vtu_piece>(read_vtu_piece_params),
        function<eps_clusters>(eps_clusters_params),
        function<dual_graph>(dual_graph_params),
        function<split_mesh>(split_mesh_params),
        function<join_shares>(join_shares_params),
        function<permute_nodes>(permute_nodes_params),
        function<append_elements>(append_elements_params),
        function<used_nodes>(used_nodes_params),
        function<dest_order>(dest_order_params),
        function<repeated_ids>(repeated_ids_params),
        function<id_buckets>(id_buckets_params),
        function<lowest_of_classes>(lowest_of_classes_params),
        function<joins_unchanged>(joins_unchanged_params),
        function<mesh_shape>(mesh_shape_params),
        {nullptr, nullptr, 0, nullptr},
    };
    // PyModule_AddFunctions returns 0 on success and -1 with an exception set on failure.
    return PyModule_AddFunctions(module, defs) == 0;
}

}  // namespace zentra
