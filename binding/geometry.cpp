// UMesh methods of the geometry area: measures, extrusions and cell quality.

#include "pyumesh.hpp"

#include <string>
#include <vector>

#include "args.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "zentrel/tools/extrude.hpp"
#include "zentrel/tools/geometry/quality.hpp"
#include "zentrel/tools/measure.hpp"

namespace zentra {

namespace {

// check is optional, with 0 of its 1 parameter required and "False" as its shown default; to_bool
// falls back to false when it is absent.
constexpr Params<1> measure_params{"measure", {"check"}, 0, {"False"}};
PyObject* measure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [check_arg] = measure_params.parse(args, nargs, kwnames);
        const bool check = to_bool(check_arg, "check", false);
        SharedBorrow b(self);
        // The measure is computed with the interpreter lock released, while the shared borrow
        // taken just before is held across it.
        zentrel::MeasureMap m = without_gil([&] { return zentrel::measure(b.mesh(), check); });
        // Each computed array is moved into its NumPy array rather than copied, giving one array
        // per block type.
        return dict_by_type(m, [](zentrel::ArrayF64& values) { return adopt_to_numpy(std::move(values)); }).release();
    });
}

constexpr Params<1> measure_update_params{"measure_update", {"check"}, 0, {"False"}};
PyObject* measure_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [check_arg] = measure_update_params.parse(args, nargs, kwnames);
        const bool check = to_bool(check_arg, "check", false);
        // Exclusive borrow, because measure_update is given the mesh to change and nothing is
        // returned.
        ExclusiveBorrow b(self);
        without_gil([&] { zentrel::measure_update(b.mesh(), check); });
        Py_RETURN_NONE;
    });
}

constexpr Params<1> quality_params{"quality", {"metric"}, 1};
PyObject* quality(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [metric] = quality_params.parse(args, nargs, kwnames);
        // metric is converted before the borrow, so a non-str argument fails without borrowing the
        // mesh; whether the name is a known metric is left to zentrel::quality.
        std::string name = to_str(metric, "metric");
        SharedBorrow b(self);
        zentrel::MeasureMap m = without_gil([&] { return zentrel::quality(b.mesh(), name); });
        return dict_by_type(m, [](zentrel::ArrayF64& values) { return adopt_to_numpy(std::move(values)); }).release();
    });
}

constexpr Params<1> quality_update_params{"quality_update", {"metric"}, 1};
PyObject* quality_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [metric] = quality_update_params.parse(args, nargs, kwnames);
        std::string name = to_str(metric, "metric");
        ExclusiveBorrow b(self);
        without_gil([&] { zentrel::quality_update(b.mesh(), name); });
        Py_RETURN_NONE;
    });
}

// One required argument, along, a sequence of floats handed to zentrel::extrude as it is.
constexpr Params<1> extrude_params{"extrude", {"along"}, 1};
PyObject* extrude(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [along] = extrude_params.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        // `along` goes through the plain sequence conversion: its TypeError carries no argument name.
        std::vector<double> values = to_float_list(along, nullptr);
        // extrude builds a new mesh from the borrowed one, which is only read; the result is
        // wrapped as a new UMesh.
        zentrel::UMeshBase out = without_gil([&] { return zentrel::extrude(b.mesh(), values); });
        return wrap_mesh(std::move(out)).release();
    });
}

// Shared body of extrude_parallel and extrude_curv. Core is fixed at compile time, so each gets
// its own instance that differs only in the core call.
template <zentrel::UMeshBase (*Core)(const zentrel::UMeshBase&, const zentrel::ArrayF64&)>
PyObject* extrude_along_array(const Params<1>& p, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [along] = p.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        // along must be a two-dimensional float array, unlike the flat list of floats that extrude
        // takes.
        zentrel::ArrayF64 path = to_array_f64(along, "along", 2);
        zentrel::UMeshBase out = without_gil([&] { return Core(b.mesh(), path); });
        return wrap_mesh(std::move(out)).release();
    });
}

constexpr Params<1> extrude_parallel_params{"extrude_parallel", {"along"}, 1};
PyObject* extrude_parallel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return extrude_along_array<zentrel::extrude_parallel>(extrude_parallel_params, self, args, nargs, kwnames);
}

constexpr Params<1> extrude_curv_params{"extrude_curv", {"along"}, 1};
PyObject* extrude_curv(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return extrude_along_array<zentrel::extrude_curv>(extrude_curv_params, self, args, nargs, kwnames);
}

}  // namespace

// The push order here is the order of these entries in the UMesh method table; none of them is
// given a docstring argument.
void add_geometry_methods(std::vector<PyMethodDef>& m) {
    m.push_back(method<measure>(measure_params));
    m.push_back(method<measure_update>(measure_update_params));
    m.push_back(method<extrude>(extrude_params));
    m.push_back(method<extrude_parallel>(extrude_parallel_params));
    m.push_back(method<extrude_curv>(extrude_curv_params));
    m.push_back(method<quality>(quality_params));
    m.push_back(method<quality_update>(quality_update_params));
}

}  // namespace zentra
