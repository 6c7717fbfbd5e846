/*
 * The Python UMesh type owns one zentrel UMeshBase and an atomic borrow counter, both built in
 * place by umesh_alloc and destroyed by hand in umesh_dealloc. Every method takes a SharedBorrow
 * or an ExclusiveBorrow on that counter for as long as it touches the mesh. Work done with the GIL
 * released therefore never meets a concurrent mutation, and a conflicting borrow raises
 * RuntimeError instead of waiting. The methods here read coordinates, blocks, fields, counts and
 * bounds, or add blocks after checking their shape. init_umesh_type gathers them with the method
 * groups of the other binding files into one static table before readying the type.
 */
#include "pyumesh.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <set>
#include <utility>

#include "args.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "zentrel/mesh/debug_dump.hpp"
#include "zentrel/mesh/error.hpp"
#include "zentrel/mesh/text_escape.hpp"

namespace zentra {

using zentrel::ElementType;
using zentrel::UMeshBase;

template <bool Exclusive>
Borrow<Exclusive>::Borrow(PyObject* self) : obj_(reinterpret_cast<PyUMesh*>(self)) {
    // An exclusive borrow needs the counter to be exactly 0 and swaps in kExclusive. Any reader or
    // writer already present makes the swap fail.
    if constexpr (Exclusive) {
        std::intptr_t expected = 0;
        // Acquire on success pairs with the release in the destructor, so changes made by the
        // previous writer are visible to the new holder.
        if (!obj_->borrow.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                                  std::memory_order_relaxed))
            raise(PyExc_RuntimeError, "Already borrowed");
    } else {
        // For a shared borrow, compare_exchange_weak reloads v when another reader changed the
        // counter in between, so the loop retries with the new count. It only raises if a writer
        // holds the mesh.
        std::intptr_t v = obj_->borrow.load(std::memory_order_relaxed);
        do {
            if (v == kExclusive) raise(PyExc_RuntimeError, "Already mutably borrowed");
        } while (!obj_->borrow.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed));
    }
}

template <bool Exclusive>
Borrow<Exclusive>::~Borrow() {
    // A writer resets the counter to 0, and a reader removes only its own count.
    if constexpr (Exclusive)
        obj_->borrow.store(0, std::memory_order_release);
    else
        obj_->borrow.fetch_sub(1, std::memory_order_release);
}

// The two instantiations are explicit because the constructor and destructor are defined in this
// file only.
template class Borrow<false>;
template class Borrow<true>;

void check_block_fields(ElementType t, std::size_t len, const zentrel::FieldMap& fields) {
    zentrel::check_field_rows(t, len, fields);
}

void check_poly_block(const zentrel::ElementBlockBase& block) {
    const auto& index = block.connectivity.indirect();
    // The index is validated before the PHED check reads its items.
    index.validate();
    if (block.cell_type != ElementType::PHED) return;
    for (std::size_t e = 0; e < index.len(); ++e) {
        std::span<const std::uint64_t> nodes = index.item(e);
        // Each polyhedron's list must end with the separator. For example, one triangular face is
        // 0, 1, 2, separator. An empty list is let through here, and e in the message counts from
        // 0 within the block.
        if (!nodes.empty() && nodes.back() != zentrel::kFaceSeparator)
            throw zentrel::Error("polyhedron " + std::to_string(e) +
                                 " of the PHED block does not end with a face separator (2**64 - 1 closes each face)");
    }
}

namespace {

PyObject* umesh_alloc(PyTypeObject* type, UMeshBase&& mesh) {
    // tp_alloc only gives raw memory. Both C++ members are placement-constructed, and the counter
    // starts at 0, meaning unborrowed.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) throw PyErrorSet{};
    auto* o = reinterpret_cast<PyUMesh*>(self);
    new (&o->borrow) std::atomic<std::intptr_t>(0);
    new (&o->mesh) UMeshBase(std::move(mesh));
    return self;
}

constexpr Params<1> new_params{"UMesh", {"coords"}, 1};
PyObject* umesh_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto [coords] = new_params.parse_tuple(args, kwargs);
        // coords must have two axes. bounds reads it as one row of space_dimension values per
        // node.
        UMeshBase mesh(to_array_f64(coords, "coords", 2));
        return umesh_alloc(type, std::move(mesh));
    });
}

void umesh_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<PyUMesh*>(self);
    // Members are destroyed in the reverse order of construction, before the memory goes back to
    // tp_free.
    o->mesh.~UMeshBase();
    o->borrow.~atomic();
    Py_TYPE(self)->tp_free(self);
}

// The structural dump, long arrays summarised: a mesh of any size prints in a few kilobytes.
PyObject* umesh_str(PyObject* self) {
    return guarded([&]() -> PyObject* {
        SharedBorrow b(self);
        // The dump is built without the GIL, under the shared borrow taken above.
        std::string text = without_gil([&] { return zentrel::debug_dump(b.mesh(), zentrel::kSummaryLimits); });
        return to_pystr(text).release();
    });
}

// A name as the one-line summary writes it: bare when it is a plain word, else quoted with its
// special characters escaped.
void append_name(std::string& out, std::string_view name) {
    // A name is plain only if it is non-empty and made of ASCII letters, digits, _, - and . alone.
    // So temp_1 prints bare, a b prints quoted, and the empty name prints as two quotes.
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
    if (plain) {
        out += name;
        return;
    }
    out += '"';
    zentrel::append_backslash_escaped(out, name);
    out += '"';
}

// ", field a, b" for a sorted collection of names (or of name -> value pairs), at most a dozen
// named; nothing for none.
template <class Names>
void append_names(std::string& s, std::string_view what, const Names& names) {
    if (names.empty()) return;
    constexpr std::size_t kShown = 12;
    s += ", ";
    s += what;
    // The plural s is dropped only for exactly one name.
    s += names.size() == 1 ? "" : "s";
    std::size_t i = 0;
    for (const auto& item : names) {
        if (i == kShown) {
            // For example, with 14 names the first 12 are written, then ", ... (2 more)".
            s += ", ... (" + std::to_string(names.size() - kShown) + " more)";
            break;
        }
        // The first name follows a space after the label, and later ones follow a comma.
        s += i++ ? ", " : " ";
        // This branch serves both a set of names and a map keyed by name.
        if constexpr (std::is_convertible_v<decltype(item), std::string_view>)
            append_name(s, item);
        else
            append_name(s, item.first);
    }
}

// One line: nodes and space dimension, cells per block, node field and field names (at most a
// dozen of each named).
PyObject* umesh_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        SharedBorrow b(self);
        const UMeshBase& mesh = b.mesh();
        std::string s = "<zentra.UMesh: " + std::to_string(mesh.num_nodes()) + " node" +
                        (mesh.num_nodes() == 1 ? "" : "s") + " in " + std::to_string(mesh.space_dimension()) + "-D, ";
        std::size_t cells = 0;
        for (const auto& [t, block] : mesh.element_blocks) cells += block.len();
        s += std::to_string(cells) + " cell" + (cells == 1 ? "" : "s");
        if (!mesh.element_blocks.empty()) {
            s += " (";
            bool first = true;
            for (const auto& [t, block] : mesh.element_blocks) {
                s += first ? "" : ", ";
                first = false;
                s += std::string(zentrel::name_of(t)) + ": " + std::to_string(block.len());
            }
            s += ")";
        }
        append_names(s, "node field", mesh.node_fields());
        // Field names from all blocks are gathered in one set, so a name carried by several blocks
        // is listed once, in sorted order.
        std::set<std::string_view> names;
        for (const auto& [t, block] : mesh.element_blocks)
            for (const auto& [name, _] : block.fields) names.insert(name);
        append_names(s, "field", names);
        s += ">";
        return to_pystr(s).release();
    });
}

constexpr Params<0> coords_params{"coords", {}, 0};
PyObject* coords(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        coords_params.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        return to_numpy(b.mesh().coords).release();
    });
}

constexpr Params<0> block_types_params{"block_types", {}, 0};
PyObject* block_types(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        block_types_params.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        Ref list(PyList_New(0));
        check_py(list.get());
        // PyList_Append does not take over the string, so the temporary Ref drops its own
        // reference after each append. Types come in the block map's order.
        for (const auto& [t, _] : b.mesh().element_blocks)
            check_py(PyList_Append(list.get(), to_pystr(zentrel::name_of(t)).get()) == 0);
        return list.release();
    });
}

constexpr Params<0> blocks_params{"blocks", {}, 0};
PyObject* blocks(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        blocks_params.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        return dict_by_type(
                   b.mesh().element_blocks,
                   [](const zentrel::ElementBlockBase& block) { return connectivity_to_python(block.connectivity); })
            .release();
    });
}

constexpr Params<0> fields_params{"fields", {}, 0};
PyObject* fields(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        fields_params.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        const UMeshBase& mesh = b.mesh();
        // The set holds each (name, dimension) pair once, ordered by name and then by dimension.
        std::set<std::pair<std::string, zentrel::Dimension>> pairs;
        for (const auto& [t, block] : mesh.element_blocks)
            for (const auto& [name, _] : block.fields) pairs.emplace(name, zentrel::dimension_of(t));
        // One entry per field name: a name carried in several dimensions keeps the last one,
        // as a dict keyed by name can only hold one.
        SortedDictBuilder outer;
        for (const auto& [name, dim] : pairs) {
            // An empty result means some block of that dimension lacks the field, which is
            // reported as an internal error rather than a user mistake.
            auto field = mesh.field(name, dim);
            if (!field)
                raise_internal("The field " + name + " is not carried by every block of dimension " +
                               std::to_string(zentrel::to_uint(dim)));
            outer.add(name, dict_by_type(field->map(), [](const zentrel::ArrayF64& array) { return to_numpy(array); }));
        }
        return outer.build().release();
    });
}

constexpr Params<3> add_regular_block_params{"add_regular_block", {"et", "block", "fields"}, 2};
PyObject* add_regular_block(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [et, block, fields] = add_regular_block_params.parse(args, nargs, kwnames);
        ExclusiveBorrow b(self);
        std::string name = to_str(et, "et");
        zentrel::ArrayU64 conn = to_array_u64(block, "block", 2);
        auto field_map = to_field_map(fields, "fields");
        // The text is resolved to an element type only after all four conversions have succeeded.
        const ElementType t = str_to_etype(name);
        // Rows of another width would be read past their ends, or written to files no reader takes.
        if (conn.extent(1) != *zentrel::num_nodes(t))
            raise_internal("Connectivity length does not match the number of nodes for element type " + name +
                           ": the " + name + " block was given rows of " + std::to_string(conn.extent(1)) +
                           " nodes, a " + name + " has " + std::to_string(*zentrel::num_nodes(t)));
        // Fields are optional. When given, their rows are checked against the number of
        // connectivity rows before anything is stored.
        if (field_map) check_block_fields(t, conn.extent(0), *field_map);
        b.mesh().add_regular_block(t, std::move(conn), std::move(field_map));
        Py_RETURN_NONE;
    });
}

constexpr Params<4> add_poly_block_params{"add_poly_block", {"cell_type", "data", "offsets", "fields"}, 3};
PyObject* add_poly_block(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [cell_type, data, offsets, fields] = add_poly_block_params.parse(args, nargs, kwnames);
        ExclusiveBorrow b(self);
        std::string name = to_str(cell_type, "cell_type");
        zentrel::ArrayU64 values = to_array_u64(data, "data", 1);
        zentrel::ArrayU64 ends = to_array_u64(offsets, "offsets", 1);
        auto field_map = to_field_map(fields, "fields");
        const std::optional<ElementType> t = zentrel::try_element_type_from_name(name);
        if (!t || !zentrel::is_poly(*t)) {
            std::string poly;
            // The error message lists every type that is_poly accepts, taken from
            // kAllElementTypes, so it stays in step with that list.
            for (ElementType u : zentrel::kAllElementTypes)
                if (zentrel::is_poly(u)) poly += (poly.empty() ? "" : ", ") + std::string(zentrel::name_of(u));
            raise_internal("Unsupported element type: " + name + " (add_poly_block takes the types of variable node " +
                           "lists, " + poly + "; add_regular_block the others)");
        }
        zentrel::ElementBlockBase block = zentrel::ElementBlockBase::new_poly(*t, std::move(values), std::move(ends));
        // Validating walks every list, so it runs without the GIL. The exclusive borrow has been
        // held since the top of the method.
        without_gil([&] { check_poly_block(block); });
        if (field_map) {
            // Fields are checked against the built block's length, which is the number of lists in
            // offsets, before being moved in.
            check_block_fields(*t, block.len(), *field_map);
            block.fields = std::move(*field_map);
        }
        b.mesh().add_block(std::move(block));
        Py_RETURN_NONE;
    });
}

constexpr Params<0> num_nodes_params{"num_nodes", {}, 0};
PyObject* num_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        num_nodes_params.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        return check_py(PyLong_FromSize_t(b.mesh().num_nodes()));
    });
}

constexpr Params<0> num_cells_params{"num_cells", {}, 0};
PyObject* num_cells(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        num_cells_params.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        return dict_by_type(
                   b.mesh().element_blocks,
                   [](const zentrel::ElementBlockBase& block) { return Ref(check_py(PyLong_FromSize_t(block.len()))); })
            .release();
    });
}

constexpr Params<0> bounds_params{"bounds", {}, 0};
PyObject* bounds(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        bounds_params.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        const zentrel::ArrayF64& coords = b.mesh().coords;
        const std::size_t n = b.mesh().num_nodes(), dim = b.mesh().space_dimension();
        // A mesh with no nodes raises instead of returning empty or infinite bounds.
        if (n == 0) raise_internal("bounds: the mesh has no nodes");
        auto lo = zentrel::ArrayF64::uninit({dim});
        auto hi = zentrel::ArrayF64::uninit({dim});
        without_gil([&] {
            const double* p = coords.data();
            double* mn = lo.data_mut();
            double* mx = hi.data_mut();
            // The first node seeds both bounds, and the loop starts at the second node.
            std::copy(p, p + dim, mn);
            std::copy(p, p + dim, mx);
            // A NaN coordinate makes its bounds NaN, as NumPy's min and max do: the comparisons
            // fail for it, and a bound once NaN stays so.
            for (std::size_t i = 1; i < n; ++i)
                for (std::size_t k = 0; k < dim; ++k) {
                    const double v = p[i * dim + k];
                    // For example, x values 3, NaN, 1 give a minimum of NaN. The NaN fails v >= 3
                    // and is stored, and isnan then freezes the bound.
                    if (!std::isnan(mn[k]) && !(v >= mn[k])) mn[k] = v;
                    if (!std::isnan(mx[k]) && !(v <= mx[k])) mx[k] = v;
                }
        });
        Ref low = to_numpy(lo);
        Ref high = to_numpy(hi);
        return check_py(PyTuple_Pack(2, low.get(), high.get()));
    });
}

// The table is static because tp_methods points into its storage, so it must not grow once the
// type is ready.
std::vector<PyMethodDef>& method_table() {
    static std::vector<PyMethodDef> methods;
    return methods;
}

}  // namespace

PyTypeObject PyUMeshType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "zentra.UMesh",
    .tp_basicsize = sizeof(PyUMesh),
    .tp_itemsize = 0,
    .tp_dealloc = umesh_dealloc,
    .tp_repr = umesh_repr,
    .tp_str = umesh_str,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_new = umesh_new,
};

// The mesh is taken by value and moved into the new object, which gets an unborrowed counter.
Ref wrap_mesh(UMeshBase mesh) { return Ref(umesh_alloc(&PyUMeshType, std::move(mesh))); }

PyUMesh* as_umesh(PyObject* obj, const char* name) {
    if (!PyObject_TypeCheck(obj, &PyUMeshType))
        raise_argument(name, std::string("expected UMesh, got ") + Py_TYPE(obj)->tp_name);
    return reinterpret_cast<PyUMesh*>(obj);
}

bool init_umesh_type() {
    std::vector<PyMethodDef>& m = method_table();
    // The table is filled only on the first call. The groups from the other files are appended
    // after the base methods, in a fixed order.
    if (m.empty()) {
        m.push_back(method<coords>(coords_params, "Returns a copy owned by python of the array coordinates"));
        m.push_back(method<block_types>(block_types_params));
        m.push_back(method<blocks>(blocks_params));
        m.push_back(method<fields>(fields_params));
        m.push_back(
            method<add_regular_block>(add_regular_block_params, "Add a regular block of elements to the mesh."));
        m.push_back(method<add_poly_block>(
            add_poly_block_params,
            "Add a block of SPLINE, PGON or PHED elements: their node lists concatenated in `data`, the end of each "
            "list in `offsets`."));
        m.push_back(method<num_nodes>(num_nodes_params, "The number of nodes."));
        m.push_back(method<num_cells>(num_cells_params, "The number of elements of each block, keyed by type name."));
        m.push_back(method<bounds>(bounds_params,
                                   "The smallest and the largest value of each coordinate, as two float64 arrays."));
        add_node_field_methods(m);
        add_family_methods(m);
        add_state_methods(m);
        add_io_methods(m);
        add_topology_methods(m);
        add_geometry_methods(m);
        add_node_methods(m);
        add_select_methods(m);
        add_eval_methods(m);
        // The zeroed entry ends the table, as tp_methods requires.
        m.push_back({nullptr, nullptr, 0, nullptr});
    }
    PyUMeshType.tp_methods = m.data();
    // A docstring is set from the constructor's signature only when none is there already.
    if (!PyUMeshType.tp_doc) PyUMeshType.tp_doc = detail::keep_doc(new_params.text_signature(false));
    return PyType_Ready(&PyUMeshType) == 0;
}

}  // namespace zentra
