// UMesh methods that evaluate field expressions.
#include "pyfield.hpp"
#include "pyumesh.hpp"

#include "args.hpp"
#include "convert.hpp"
#include "errors.hpp"

namespace zentra {

namespace {

const zentrel::FieldExpr& as_field(PyObject* obj, const char* name) {
    if (!PyObject_TypeCheck(obj, &PyFieldType))
        raise_argument(name, std::string("expected Field, got ") + Py_TYPE(obj)->tp_name);
    return reinterpret_cast<PyField*>(obj)->expr;
}

constexpr Params<1> eval_params{"eval", {"expr"}, 1};
PyObject* eval(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [expr] = eval_params.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        zentrel::FieldExpr e = as_field(expr, "expr");
        zentrel::FieldBase result = without_gil([&] { return e.evaluate(b.mesh()); });
        // Computed arrays are handed over without a copy; views of mesh storage are copied.
        return dict_by_type(std::move(result).into_map(),
                            [](zentrel::ArrayF64& array) { return adopt_to_numpy(std::move(array)); })
            .release();
    });
}

constexpr Params<2> eval_update_params{"eval_update", {"name", "expr"}, 2};
PyObject* eval_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [name, expr] = eval_update_params.parse(args, nargs, kwnames);
        ExclusiveBorrow b(self);
        std::string field_name = to_str(name, "name");
        zentrel::FieldExpr e = as_field(expr, "expr");
        without_gil([&] {
            zentrel::FieldBase result = e.evaluate(b.mesh());
            // Blocks share the result's arrays copy-on-write: a later change of either is not seen by the other.
            b.mesh().update_field(field_name, result);
        });
        Py_RETURN_NONE;
    });
}

}  // namespace

void add_eval_methods(std::vector<PyMethodDef>& m) {
    m.push_back(method<eval>(eval_params));
    m.push_back(method<eval_update>(eval_update_params));
}

}  // namespace zentra
