/*
 * Builds the constructors of the `sel` module, the Selection methods that narrow a selection by
 * one more leaf, and UMesh.select. Each leaf builder parses its arguments with its Params, turns
 * the first two into a shape tuple and wraps the resulting centroid or node leaf in a Selection.
 * sel_function exposes a builder as a module function, and and_method joins self's selection and
 * the new leaf with an And node. LeafTables fills both NULL-terminated tables once, on the first
 * call of leaf_tables, so the module and the Selection type share the same entries. umesh_select
 * evaluates a Selection against a shared borrow of the mesh without the GIL and extracts the kept
 * elements.
 */
#include "select.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "args.hpp"
#include "convert.hpp"
#include "element_ids.hpp"
#include "errors.hpp"
#include "pyselection.hpp"
#include "pyumesh.hpp"

namespace zentra {

using zentrel::Selection;
namespace cs = zentrel::centroid_selection;
namespace ns = zentrel::node_selection;

namespace {

template <std::size_t N>
std::array<double, N> to_coords(PyObject* obj, const char* name) {
    // to_point is asked for N values, which are copied into a fixed array for the leaf
    // constructors.
    std::vector<double> v = to_point(obj, name, N);
    std::array<double, N> out{};
    std::copy(v.begin(), v.end(), out.begin());
    return out;
}

// ---- leaves: arguments converted in signature order, the first failure wins ------------------

using Builder = Selection (*)(PyObject* const*, Py_ssize_t, PyObject*);

// The geometric leaves' shapes, from their first two arguments: a box (min, max) or a ball
// (center, r2), in 3D or 2D.
template <std::size_t D>
std::tuple<std::array<double, D>, std::array<double, D>> box(PyObject* min, PyObject* max) {
    // A braced initialiser evaluates left to right, so a bad min is reported before a bad max, in
    // signature order.
    return {to_coords<D>(min, "min"), to_coords<D>(max, "max")};
}

template <std::size_t D>
std::tuple<std::array<double, D>, double> ball(PyObject* center, PyObject* r2) {
    // Same left-to-right order: center is converted before r2.
    return {to_coords<D>(center, "center"), to_double(r2, "r2", 0.0)};
}

// Shape turns the two parsed arguments into a tuple and make_from_tuple passes its elements to
// Leaf's constructor; for bbox, box<3> yields (min, max) and cs::BBox(min, max) is built from
// them.
template <auto Shape, class Leaf, const Params<2>& P>
Selection centroid_leaf(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto [first, second] = P.parse(args, nargs, kwnames);
    return Selection(zentrel::CentroidSelection(std::make_from_tuple<Leaf>(Shape(first, second))));
}

// The node leaves add `all` after the shape.
template <auto Shape, class Leaf, const Params<3>& P>
Selection node_leaf(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The shape is converted before `all`, so shape errors win; the lambda puts `every` first and
    // then the shape's values, e.g. ns::BBox{every, min, max}.
    auto [first, second, all] = P.parse(args, nargs, kwnames);
    auto shape = Shape(first, second);
    const bool every = to_bool(all, "all", false);
    const auto leaf = [every](auto... values) { return Leaf{every, std::move(values)...}; };
    return Selection(zentrel::NodeSelection(std::apply(leaf, std::move(shape))));
}

constexpr Params<2> bbox_params{"bbox", {"min", "max"}, 2};
constexpr Params<2> rect_params{"rect", {"min", "max"}, 2};
constexpr Params<2> sphere_params{"sphere", {"center", "r2"}, 2};
constexpr Params<2> circle_params{"circle", {"center", "r2"}, 2};
constexpr Params<3> nbbox_params{"nbbox", {"min", "max", "all"}, 3};
constexpr Params<3> nrect_params{"nrect", {"min", "max", "all"}, 3};
constexpr Params<3> nsphere_params{"nsphere", {"center", "r2", "all"}, 3};
constexpr Params<3> ncircle_params{"ncircle", {"center", "r2", "all"}, 3};

// Each Builder is a constant pointer to one instantiation, usable as the template argument of
// sel_function and and_method.
constexpr Builder bbox = centroid_leaf<box<3>, cs::BBox, bbox_params>;
constexpr Builder rect = centroid_leaf<box<2>, cs::Rect, rect_params>;
constexpr Builder sphere = centroid_leaf<ball<3>, cs::Sphere, sphere_params>;
constexpr Builder circle = centroid_leaf<ball<2>, cs::Circle, circle_params>;
constexpr Builder nbbox = node_leaf<box<3>, ns::BBox, nbbox_params>;
constexpr Builder nrect = node_leaf<box<2>, ns::Rect, nrect_params>;
constexpr Builder nsphere = node_leaf<ball<3>, ns::Sphere, nsphere_params>;
constexpr Builder ncircle = node_leaf<ball<2>, ns::Circle, ncircle_params>;

constexpr Params<1> ids_params{"ids", {"eids"}, 1};
constexpr Params<2> nids_params{"nids", {"ids", "all"}, 2};

// A plain element id list, built through Selection::listed rather than as a centroid or node leaf.
Selection ids(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto [eids] = ids_params.parse(args, nargs, kwnames);
    return Selection::listed(to_element_ids(eids, "eids"));
}

// Node numbers plus the `all` flag, which defaults to false when absent.
Selection nids(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto [ids, all] = nids_params.parse(args, nargs, kwnames);
    auto list = to_uint_list(ids, "ids", "node numbers");
    bool a = to_bool(all, "all", false);
    return Selection(zentrel::NodeSelection(ns::Ids{a, std::move(list)}));
}

// The module's self is ignored; release hands the new Selection's reference to the caller.
template <Builder B>
PyObject* sel_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] { return wrap_selection(B(args, nargs, kwnames)).release(); });
}

// self's selection "and" the new leaf.
template <Builder B>
PyObject* and_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        // self is checked before the arguments are parsed, so a wrong receiver is reported ahead
        // of any argument error.
        const Selection* me = as_selection(self);
        if (!me) raise(PyExc_TypeError, std::string("expected Selection, got ") + Py_TYPE(self)->tp_name);
        Selection leaf = B(args, nargs, kwnames);
        return wrap_selection(Selection::binary(zentrel::BooleanOp::And, *me, std::move(leaf))).release();
    });
}

// Every leaf is a function of `sel` and, but for ids, a method of Selection, each with the text
// signature of the parameters the leaf parses.
struct LeafTables {
    std::vector<PyMethodDef> functions, methods;

    // ids gets no method, and only nsphere carries the note; the end markers go last, which
    // add_selection_methods relies on.
    LeafTables() {
        constexpr std::string_view on_nodes = "This method filters upon nodes position.";
        add<bbox>(bbox_params);
        add<circle>(circle_params);
        add<ids>(ids_params, false);
        add<nbbox>(nbbox_params);
        add<ncircle>(ncircle_params);
        add<nids>(nids_params);
        add<nrect>(nrect_params);
        add<nsphere>(nsphere_params, true, on_nodes);
        add<rect>(rect_params);
        add<sphere>(sphere_params);
        functions.push_back({nullptr, nullptr, 0, nullptr});
        methods.push_back({nullptr, nullptr, 0, nullptr});
    }

    template <Builder B, std::size_t N>
    void add(const Params<N>& p, bool as_method = true, std::string_view note = "") {
        functions.push_back(function<sel_function<B>>(p, note));
        if (as_method) methods.push_back(method<and_method<B>>(p, note));
    }
};

// A function-local static is built once, on first use; nothing here changes the vectors
// afterwards, so the pointer from sel_functions stays valid.
LeafTables& leaf_tables() {
    static LeafTables tables;
    return tables;
}

PyModuleDef sel_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "sel",
    .m_doc = "Constructors of element selections for UMesh.select.",
    .m_size = -1,
};

// UMesh.select: the kept elements, sorted per type, extracted into a new mesh.
constexpr Params<2> select_params{"select", {"expr", "with_fields"}, 1, {"True"}};
// The shared borrow is taken before expr is checked, so it is given back on the raise paths too.
PyObject* umesh_select(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto [expr, with_fields] = select_params.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        const Selection* s = as_selection(expr);
        if (!s) raise_argument("expr", std::string("expected Selection, got ") + Py_TYPE(expr)->tp_name);
        bool fields = to_bool(with_fields, "with_fields", true);
        // The tree is immutable and `expr` stays alive for the call: read it in place rather
        // than copy a top-level id list.
        zentrel::UMeshBase out = without_gil([&] {
            // The shared borrow keeps methods that modify the mesh out while the GIL is released.
            zentrel::ElementIds kept(zentrel::select_all(*s, b.mesh()));
            return b.mesh().extract(kept, fields);
        });
        return wrap_mesh(std::move(out)).release();
    });
}

}  // namespace

PyMethodDef* sel_functions() { return leaf_tables().functions.data(); }

// Copies every method entry except the last, which is the table's own end marker.
void add_selection_methods(std::vector<PyMethodDef>& m) {
    const std::vector<PyMethodDef>& leaves = leaf_tables().methods;
    m.insert(m.end(), leaves.begin(), leaves.end() - 1);  // without the table's end marker
}

PyObject* create_sel_module() {
    // The Selection type is readied first, since every function of the module returns Selection
    // objects.
    if (!init_selection_type()) return nullptr;
    sel_def.m_methods = sel_functions();
    return PyModule_Create(&sel_def);
}

void add_select_methods(std::vector<PyMethodDef>& m) { m.push_back(method<umesh_select>(select_params)); }

}  // namespace zentra
