// UMesh methods of node fields: float64 arrays whose first axis runs over the nodes, kept beside
// the coordinates and carried by every operation that renumbers, copies or moves nodes.

#include "pyumesh.hpp"

#include <string>
#include <vector>

#include "args.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "pyfield.hpp"
#include "zentrel/tools/nodes/node_eval.hpp"

namespace zentra {

namespace {

// The number after the parameter names counts the leading required parameters. Here there are
// none, and the other methods of this file require all of theirs.
constexpr Params<0> node_fields_params{"node_fields", {}, 0};
PyObject* node_fields(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // The call's arguments are checked against the empty parameter list before the mesh is
        // borrowed.
        node_fields_params.parse(args, nargs, kwnames);
        // A shared borrow only counts one more reader. A method holding the exclusive borrow makes
        // this raise "Already mutably borrowed" instead of letting the map change while it is
        // copied.
        SharedBorrow b(self);
        SortedDictBuilder d;
        // to_numpy copies each stored array, so a caller who edits the returned array never
        // changes the mesh's field.
        for (const auto& [name, values] : b.mesh().node_fields()) d.add(name, to_numpy(values));
        return d.build().release();
    });
}

// A name no file format could write back is refused here rather than at the first write.
std::string node_field_name(PyObject* obj) {
    std::string name = to_str(obj, "name");
    // Only the empty string is refused. Any other text passes unchanged, and a name already in use
    // is fine because add_node_field replaces that field.
    if (name.empty()) raise_argument("name", "a node field needs a non-empty name", PyExc_ValueError);
    return name;
}

constexpr Params<2> add_node_field_params{"add_node_field", {"name", "values"}, 2};
PyObject* add_node_field(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // Both arguments are converted before the exclusive borrow is taken, so conversion code
        // never runs while the mesh is locked against other callers.
        auto [name_arg, values_arg] = add_node_field_params.parse(args, nargs, kwnames);
        const std::string name = node_field_name(name_arg);
        // kAnyRank lets the values have any trailing shape behind the node axis, as the docstring
        // says; only float64 conversion is asked of them here.
        zentrel::ArrayF64 values = to_array_f64(values_arg, "values", kAnyRank);
        ExclusiveBorrow b(self);
        b.mesh().add_node_field(name, std::move(values));
        Py_RETURN_NONE;
    });
}

constexpr Params<1> remove_node_field_params{"remove_node_field", {"name"}, 1};
PyObject* remove_node_field(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [name_arg] = remove_node_field_params.parse(args, nargs, kwnames);
        // This is plain to_str rather than node_field_name. An empty name therefore ends in the
        // KeyError below, not a ValueError.
        const std::string name = to_str(name_arg, "name");
        ExclusiveBorrow b(self);
        // A false return means no field had that name. The KeyError carries the name as its
        // argument, and PyErrorSet tells guarded that the Python error is already set.
        if (!b.mesh().remove_node_field(name)) {
            Ref key = to_pystr(name);
            PyErr_SetObject(PyExc_KeyError, key.get());
            throw PyErrorSet{};
        }
        Py_RETURN_NONE;
    });
}

const zentrel::FieldExpr& field_expr(PyObject* obj, const char* name) {
    if (!PyObject_TypeCheck(obj, &PyFieldType))
        raise_argument(name, std::string("expected Field, got ") + Py_TYPE(obj)->tp_name);
    // The reference points into the Field object, which the caller's argument keeps alive for the
    // whole call.
    return reinterpret_cast<PyField*>(obj)->expr;
}

constexpr Params<1> eval_nodes_params{"eval_nodes", {"expr"}, 1};
PyObject* eval_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [expr] = eval_nodes_params.parse(args, nargs, kwnames);
        zentrel::FieldExpr e = field_expr(expr, "expr");
        SharedBorrow b(self);
        // Evaluation runs with the GIL released. The shared borrow stays held, so another thread's
        // mutating method raises rather than changing the nodes underneath.
        zentrel::ArrayF64 out = without_gil([&] { return zentrel::evaluate_on_nodes(e, b.mesh()); });
        // The computed array is moved into NumPy, whereas node_fields copies the stored arrays.
        return adopt_to_numpy(std::move(out)).release();
    });
}

constexpr Params<2> eval_nodes_update_params{"eval_nodes_update", {"name", "expr"}, 2};
PyObject* eval_nodes_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [name_arg, expr] = eval_nodes_update_params.parse(args, nargs, kwnames);
        const std::string name = node_field_name(name_arg);
        zentrel::FieldExpr e = field_expr(expr, "expr");
        ExclusiveBorrow b(self);
        // The expression is evaluated before add_node_field receives it, so it still sees the old
        // field. For example, eval_nodes_update("t", Field("t") * 2) doubles t. The exclusive
        // borrow covers both steps.
        without_gil([&] { b.mesh().add_node_field(name, zentrel::evaluate_on_nodes(e, b.mesh())); });
        Py_RETURN_NONE;
    });
}

constexpr Params<1> cell_mean_params{"cell_mean", {"name"}, 1};
PyObject* cell_mean(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [name_arg] = cell_mean_params.parse(args, nargs, kwnames);
        const std::string name = to_str(name_arg, "name");
        SharedBorrow b(self);
        auto means = without_gil([&] { return zentrel::cell_mean(b.mesh(), name); });
        // The lambda takes each mean array by non-const reference so it can be moved into NumPy
        // instead of copied.
        return dict_by_type(means, [](zentrel::ArrayF64& array) { return adopt_to_numpy(std::move(array)); }).release();
    });
}

}  // namespace

// Each method is registered with its parameter list, which gives its signature, and a docstring.
void add_node_field_methods(std::vector<PyMethodDef>& m) {
    m.push_back(method<node_fields>(node_fields_params,
                                    "The node fields: {name: a copy of its values}, names in bytewise order; the "
                                    "first axis of each array runs over the nodes."));
    m.push_back(method<add_node_field>(add_node_field_params,
                                       "Store a float64 array whose first axis runs over the nodes (any trailing "
                                       "shape) as the node field `name`, replacing one of that name."));
    m.push_back(method<remove_node_field>(remove_node_field_params,
                                          "Remove the node field `name` (KeyError when there is none)."));
    m.push_back(method<eval_nodes>(eval_nodes_params,
                                   "Evaluate a Field expression whose names are node fields: one float64 array "
                                   "over the nodes."));
    m.push_back(method<eval_nodes_update>(eval_nodes_update_params,
                                          "Evaluate `expr` as eval_nodes does and store it as the node field `name`."));
    m.push_back(method<cell_mean>(cell_mean_params,
                                  "The mean of the node field `name` over each cell's nodes, a dict of float64 "
                                  "arrays by type name."));
}

}  // namespace zentra
