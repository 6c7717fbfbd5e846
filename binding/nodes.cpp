// UMesh methods that move or duplicate nodes: merging, snapping, crack.

#include "pyumesh.hpp"

#include <optional>
#include <vector>

#include "args.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "zentrel/tools/crack.hpp"
#include "zentrel/tools/snap.hpp"

namespace zentra {

namespace {

// eps is squared before use, so its sign does not matter; the default is the squared
// tolerance itself, since 1e-12 * 1e-12 is not exactly 1e-24 in binary.
double squared_tolerance(PyObject* eps) {
    if (!eps) return 1e-24;
    double e = to_double(eps, "eps", 0.0);
    // For example, eps = 1e-3 and eps = -1e-3 both give tol2 = 1e-6.
    return e * e;
}

constexpr Params<1> merge_nodes_params{"merge_nodes", {"eps"}, 0, {"1e-12"}};
PyObject* merge_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [eps] = merge_nodes_params.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        double tol2 = squared_tolerance(eps);
        zentrel::UMeshBase out = without_gil([&] {
            // The mesh is merged in a copy, so self stays unchanged and a new UMesh is returned.
            // The shared borrow keeps writers out during the copy.
            zentrel::UMeshBase copy = b.mesh();
            zentrel::NodeDuplicates::merge_nodes(copy, tol2);
            return copy;
        });
        return wrap_mesh(std::move(out)).release();
    });
}

constexpr Params<2> snap_params{"snap", {"reference", "eps"}, 1, {"1e-12"}};
PyObject* snap(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [reference, eps] = snap_params.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        PyUMesh* ref = as_umesh(reference, "reference");
        double tol2 = squared_tolerance(eps);
        // The reference mesh gets its own shared borrow. Snapping a mesh onto itself just takes
        // two reader counts on the same object, which the counter allows.
        SharedBorrow r(reinterpret_cast<PyObject*>(ref));
        zentrel::UMeshBase out = without_gil([&] {
            zentrel::UMeshBase copy = b.mesh();
            // snap_on gets the copy and the reference, so only the copy's nodes move.
            zentrel::NodeDuplicates::snap_on(copy, r.mesh(), tol2);
            return copy;
        });
        return wrap_mesh(std::move(out)).release();
    });
}

constexpr Params<1> crack_params{"crack", {"cut_mesh"}, 1};
PyObject* crack(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [cut_arg] = crack_params.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        PyUMesh* cut = as_umesh(cut_arg, "cut_mesh");
        // As in snap, both meshes are held shared while the crack is computed without the GIL.
        // Passing the same mesh for both is allowed.
        SharedBorrow c(reinterpret_cast<PyObject*>(cut));
        zentrel::UMeshBase out = without_gil([&] { return zentrel::crack(b.mesh(), c.mesh()); });
        return wrap_mesh(std::move(out)).release();
    });
}

}  // namespace

// These three methods carry no docstring of their own, only the signature built from their
// parameter lists.
void add_node_methods(std::vector<PyMethodDef>& m) {
    m.push_back(method<crack>(crack_params));
    m.push_back(method<snap>(snap_params));
    m.push_back(method<merge_nodes>(merge_nodes_params));
}

}  // namespace zentra
