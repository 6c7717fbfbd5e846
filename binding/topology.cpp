// UMesh methods of the topology area: descending mesh, boundaries, connected components.

#include "pyumesh.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "args.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "zentrel/tools/boundaries.hpp"
#include "zentrel/tools/connected_components.hpp"
#include "zentrel/tools/descending.hpp"
#include "zentrel/tools/geometry/outward.hpp"

namespace zentra {

namespace {

using OptDim = std::optional<zentrel::Dimension>;

// Both arguments become integers before either becomes a dimension, so argument errors come first.
std::pair<OptDim, OptDim> to_src_target(PyObject* src_arg, PyObject* target_arg) {
    auto src = to_opt_uint(src_arg, "src_dim");
    auto target = to_opt_uint(target_arg, "target_dim");
    return {to_opt_dimension(src), to_opt_dimension(target)};
}

using Compute = zentrel::UMeshBase (*)(const zentrel::UMeshBase&, std::optional<zentrel::Dimension>,
                                       std::optional<zentrel::Dimension>);

// descend and boundaries return the derived mesh. Their _update forms put its blocks in place of
// the receiver's blocks of their dimensions and return the displaced ones as a new mesh (None
// when there are none); the computation runs before anything is moved, so a failure leaves the
// receiver as it was.
template <Compute F, bool Update>
PyObject* derived(const Params<2>& p, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Borrow<Update> is exclusive for the _update forms, so no other call can read the receiver
    // while its blocks are swapped, and shared otherwise.
    return guarded([&]() -> PyObject* {
        auto [src_arg, target_arg] = p.parse(args, nargs, kwnames);
        Borrow<Update> b(self);
        // Dimensions are converted after the borrow is taken, so a bad dimension still releases
        // it.
        auto [src_dim, target_dim] = to_src_target(src_arg, target_arg);
        // Both branches yield an optional: the plain form's mesh converts implicitly, while update
        // gives an empty optional when nothing is displaced.
        std::optional<zentrel::UMeshBase> out = without_gil([&]() -> std::optional<zentrel::UMeshBase> {
            zentrel::UMeshBase produced = F(b.mesh(), src_dim, target_dim);
            if constexpr (Update)
                return b.mesh().update(std::move(produced));
            else
                return produced;
        });
        // Only the _update forms can reach this.
        if (!out) Py_RETURN_NONE;
        return wrap_mesh(std::move(*out)).release();
    });
}

// Each method has its own Params, so argument errors name the method the caller used.
constexpr Params<2> descend_params{"descend", {"src_dim", "target_dim"}, 0};
PyObject* descend(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return derived<zentrel::compute_descending, false>(descend_params, self, args, nargs, kwnames);
}
constexpr Params<2> descend_update_params{"descend_update", {"src_dim", "target_dim"}, 0};
PyObject* descend_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return derived<zentrel::compute_descending, true>(descend_update_params, self, args, nargs, kwnames);
}
constexpr Params<2> boundaries_params{"boundaries", {"src_dim", "target_dim"}, 0};
PyObject* boundaries(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return derived<zentrel::compute_submesh_with_n_neighbours, false>(boundaries_params, self, args, nargs, kwnames);
}
constexpr Params<2> boundaries_update_params{"boundaries_update", {"src_dim", "target_dim"}, 0};
PyObject* boundaries_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return derived<zentrel::compute_submesh_with_n_neighbours, true>(boundaries_update_params, self, args, nargs,
                                                                     kwnames);
}
constexpr Params<2> boundaries_outward_params{"boundaries_outward", {"src_dim", "target_dim"}, 0};
// Has no _update form, unlike descend and boundaries.
PyObject* boundaries_outward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return derived<zentrel::boundaries_outward, false>(boundaries_outward_params, self, args, nargs, kwnames);
}

constexpr Params<3> connected_components_params{
    "connected_components", {"src_dim", "link_dim", "with_fields"}, 0, {"None", "None", "True"}};
PyObject* connected_components(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [src_arg, link_arg, fields_arg] = connected_components_params.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        // All three arguments are converted before either dimension is built, so argument errors
        // come first, as in to_src_target.
        auto src = to_opt_uint(src_arg, "src_dim");
        auto link = to_opt_uint(link_arg, "link_dim");
        bool with_fields = to_bool(fields_arg, "with_fields", true);
        auto src_dim = to_opt_dimension(src);
        auto link_dim = to_opt_dimension(link);
        // Each piece is a new mesh; with_fields is passed on to the core call.
        std::vector<zentrel::UMeshBase> pieces =
            without_gil([&] { return zentrel::connected_components(b.mesh(), src_dim, link_dim, with_fields); });
        // PyList_SET_ITEM takes over each reference; if a wrap fails mid-loop, the list is dropped
        // with its remaining slots still NULL, which list deallocation tolerates.
        Ref list(check_py(PyList_New(static_cast<Py_ssize_t>(pieces.size()))));
        for (std::size_t i = 0; i < pieces.size(); ++i)
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                            check_py(wrap_mesh(std::move(pieces[i])).release()));
        return list.release();
    });
}

}  // namespace

// The methods are appended in this order to the UMesh method table.
void add_topology_methods(std::vector<PyMethodDef>& m) {
    m.push_back(method<descend>(descend_params));
    m.push_back(method<descend_update>(descend_update_params));
    m.push_back(method<boundaries>(boundaries_params));
    m.push_back(method<boundaries_update>(boundaries_update_params));
    m.push_back(method<boundaries_outward>(boundaries_outward_params));
    m.push_back(method<connected_components>(connected_components_params));
}

}  // namespace zentra
