#include "select.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "args.hpp"
#include "convert.hpp"
#include "element_ids.hpp"
#include "errors.hpp"
#include "numpy_api.hpp"
#include "pyselection.hpp"
#include "pyumesh.hpp"

namespace zentra {

using zentrel::Selection;
namespace cs = zentrel::centroid_selection;
namespace ns = zentrel::node_selection;

namespace {

template <std::size_t N>
std::array<double, N> to_coords(PyObject* obj, const char* name) {
    std::vector<double> v = to_point(obj, name, N);
    std::array<double, N> out{};
    std::copy(v.begin(), v.end(), out.begin());
    return out;
}

// A sequence of non-negative integers (never a str); a negative one raises the interpreter's
// OverflowError.
std::vector<std::uint64_t> to_node_ids(PyObject* obj, const char* name) {
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) || !PySequence_Check(obj))
        raise_argument(name, std::string("expected a sequence of node numbers, got ") + Py_TYPE(obj)->tp_name);
    if (PyArray_Check(obj)) {
        auto* arr = reinterpret_cast<PyArrayObject*>(obj);
        // Integer arrays convert in one pass instead of one Python object per item.
        if (PyArray_NDIM(arr) == 1 && PyArray_ISINTEGER(arr)) {
            if (PyArray_ISSIGNED(arr)) {
                if (PyArray_SIZE(arr) > 0) {
                    Ref smallest(check_py(PyArray_Min(arr, NPY_RAVEL_AXIS, nullptr)));
                    Ref zero(check_py(PyLong_FromLong(0)));
                    int negative = PyObject_RichCompareBool(smallest.get(), zero.get(), Py_LT);
                    check_py(negative >= 0);
                    if (negative) raise(PyExc_OverflowError, "can't convert negative int to unsigned");
                }
            }
            Ref cast(check_py(PyArray_FROM_OTF(obj, NPY_UINT64, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST)));
            auto* c = reinterpret_cast<PyArrayObject*>(cast.get());
            const auto* v = static_cast<const std::uint64_t*>(PyArray_DATA(c));
            return std::vector<std::uint64_t>(v, v + PyArray_SIZE(c));
        }
    }
    Ref seq(PySequence_Fast(obj, "expected a sequence of node numbers"));
    if (!seq) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrorSet{};
        PyErr_Clear();
        raise_argument(name, std::string("expected a sequence of node numbers, got ") + Py_TYPE(obj)->tp_name);
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    PyObject** items = PySequence_Fast_ITEMS(seq.get());
    std::vector<std::uint64_t> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref index(PyNumber_Index(items[i]));
        if (!index) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrorSet{};
            PyErr_Clear();
            raise_argument(name,
                           "item " + std::to_string(i) + " must be an integer, not " + Py_TYPE(items[i])->tp_name);
        }
        unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
        out[static_cast<std::size_t>(i)] = v;
    }
    return out;
}

// ---- leaves: arguments converted in signature order, the first failure wins ------------------

using Builder = Selection (*)(PyObject* const*, Py_ssize_t, PyObject*);

Selection bbox(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Params<2> p{"bbox", {"min", "max"}, 2};
    auto [min, max] = p.parse(args, nargs, kwnames);
    auto lo = to_coords<3>(min, "min");
    auto hi = to_coords<3>(max, "max");
    return Selection(zentrel::CentroidSelection(cs::BBox{lo, hi}));
}

Selection rect(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Params<2> p{"rect", {"min", "max"}, 2};
    auto [min, max] = p.parse(args, nargs, kwnames);
    auto lo = to_coords<2>(min, "min");
    auto hi = to_coords<2>(max, "max");
    return Selection(zentrel::CentroidSelection(cs::Rect{lo, hi}));
}

Selection sphere(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Params<2> p{"sphere", {"center", "r2"}, 2};
    auto [center, r2] = p.parse(args, nargs, kwnames);
    auto c = to_coords<3>(center, "center");
    double r = to_double(r2, "r2", 0.0);
    return Selection(zentrel::CentroidSelection(cs::Sphere{c, r}));
}

Selection circle(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Params<2> p{"circle", {"center", "r2"}, 2};
    auto [center, r2] = p.parse(args, nargs, kwnames);
    auto c = to_coords<2>(center, "center");
    double r = to_double(r2, "r2", 0.0);
    return Selection(zentrel::CentroidSelection(cs::Circle{c, r}));
}

Selection ids(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Params<1> p{"ids", {"eids"}, 1};
    auto [eids] = p.parse(args, nargs, kwnames);
    return Selection::listed(to_element_ids(eids, "eids"));
}

Selection nbbox(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Params<3> p{"nbbox", {"min", "max", "all"}, 3};
    auto [min, max, all] = p.parse(args, nargs, kwnames);
    auto lo = to_coords<3>(min, "min");
    auto hi = to_coords<3>(max, "max");
    bool a = to_bool(all, "all", false);
    return Selection(zentrel::NodeSelection(ns::BBox{a, lo, hi}));
}

Selection nrect(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Params<3> p{"nrect", {"min", "max", "all"}, 3};
    auto [min, max, all] = p.parse(args, nargs, kwnames);
    auto lo = to_coords<2>(min, "min");
    auto hi = to_coords<2>(max, "max");
    bool a = to_bool(all, "all", false);
    return Selection(zentrel::NodeSelection(ns::Rect{a, lo, hi}));
}

Selection nsphere(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Params<3> p{"nsphere", {"center", "r2", "all"}, 3};
    auto [center, r2, all] = p.parse(args, nargs, kwnames);
    auto c = to_coords<3>(center, "center");
    double r = to_double(r2, "r2", 0.0);
    bool a = to_bool(all, "all", false);
    return Selection(zentrel::NodeSelection(ns::Sphere{a, c, r}));
}

Selection ncircle(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Params<3> p{"ncircle", {"center", "r2", "all"}, 3};
    auto [center, r2, all] = p.parse(args, nargs, kwnames);
    auto c = to_coords<2>(center, "center");
    double r = to_double(r2, "r2", 0.0);
    bool a = to_bool(all, "all", false);
    return Selection(zentrel::NodeSelection(ns::Circle{a, c, r}));
}

Selection nids(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Params<2> p{"nids", {"ids", "all"}, 2};
    auto [ids, all] = p.parse(args, nargs, kwnames);
    auto list = to_node_ids(ids, "ids");
    bool a = to_bool(all, "all", false);
    return Selection(zentrel::NodeSelection(ns::Ids{a, std::move(list)}));
}

template <Builder B>
PyObject* sel_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] { return wrap_selection(B(args, nargs, kwnames)).release(); });
}

// self's selection "and" the new leaf.
template <Builder B>
PyObject* and_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const Selection* me = as_selection(self);
        if (!me) raise(PyExc_TypeError, std::string("expected Selection, got ") + Py_TYPE(self)->tp_name);
        Selection leaf = B(args, nargs, kwnames);
        return wrap_selection(Selection::binary(zentrel::BooleanOp::And, *me, std::move(leaf))).release();
    });
}

PyMethodDef functions[] = {
    fastcall_method<sel_function<bbox>>("bbox", "bbox(min, max)\n--\n\n"),
    fastcall_method<sel_function<circle>>("circle", "circle(center, r2)\n--\n\n"),
    fastcall_method<sel_function<ids>>("ids", "ids(eids)\n--\n\n"),
    fastcall_method<sel_function<nbbox>>("nbbox", "nbbox(min, max, all)\n--\n\n"),
    fastcall_method<sel_function<ncircle>>("ncircle", "ncircle(center, r2, all)\n--\n\n"),
    fastcall_method<sel_function<nids>>("nids", "nids(ids, all)\n--\n\n"),
    fastcall_method<sel_function<nrect>>("nrect", "nrect(min, max, all)\n--\n\n"),
    fastcall_method<sel_function<nsphere>>("nsphere",
                                           "nsphere(center, r2, all)\n--\n\nThis method filters upon nodes position."),
    fastcall_method<sel_function<rect>>("rect", "rect(min, max)\n--\n\n"),
    fastcall_method<sel_function<sphere>>("sphere", "sphere(center, r2)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef methods[] = {
    fastcall_method<and_method<bbox>>("bbox", "bbox($self, min, max)\n--\n\n"),
    fastcall_method<and_method<circle>>("circle", "circle($self, center, r2)\n--\n\n"),
    fastcall_method<and_method<nbbox>>("nbbox", "nbbox($self, min, max, all)\n--\n\n"),
    fastcall_method<and_method<ncircle>>("ncircle", "ncircle($self, center, r2, all)\n--\n\n"),
    fastcall_method<and_method<nids>>("nids", "nids($self, ids, all)\n--\n\n"),
    fastcall_method<and_method<nrect>>("nrect", "nrect($self, min, max, all)\n--\n\n"),
    fastcall_method<and_method<nsphere>>(
        "nsphere", "nsphere($self, center, r2, all)\n--\n\nThis method filters upon nodes position."),
    fastcall_method<and_method<rect>>("rect", "rect($self, min, max)\n--\n\n"),
    fastcall_method<and_method<sphere>>("sphere", "sphere($self, center, r2)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef sel_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "sel",
    .m_doc = "Constructors of element selections for UMesh.select.",
    .m_size = -1,
    .m_methods = functions,
};

// UMesh.select: the kept elements, sorted per type, extracted into a new mesh.
PyObject* umesh_select(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static const Params<2> p{"select", {"expr", "with_fields"}, 1};
        auto [expr, with_fields] = p.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        const Selection* s = as_selection(expr);
        if (!s) raise_argument("expr", std::string("expected Selection, got ") + Py_TYPE(expr)->tp_name);
        bool fields = to_bool(with_fields, "with_fields", true);
        // The tree is immutable and `expr` stays alive for the call: read it in place rather
        // than copy a top-level id list.
        zentrel::UMeshBase out = without_gil([&] {
            zentrel::ElementIds kept(zentrel::select_all(*s, b.mesh()));
            return b.mesh().extract(kept, fields);
        });
        return wrap_mesh(std::move(out)).release();
    });
}

}  // namespace

PyMethodDef* sel_functions() { return functions; }

PyMethodDef* selection_methods() { return methods; }

PyObject* create_sel_module() {
    if (!init_selection_type()) return nullptr;
    return PyModule_Create(&sel_def);
}

void add_select_methods(std::vector<PyMethodDef>& m) {
    m.push_back(fastcall_method<umesh_select>("select", "select($self, expr, with_fields=True)\n--\n\n"));
}

}  // namespace zentra
