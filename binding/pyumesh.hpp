#pragma once

#include "pyref.hpp"

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "zentrel/mesh/umesh.hpp"

namespace zentra {

// The Python object: one owned core mesh and its access counter (>= 0: shared holders;
// kExclusive: one exclusive holder).
struct PyUMesh {
    PyObject_HEAD std::atomic<std::intptr_t> borrow;
    zentrel::UMeshBase mesh;
};

inline constexpr std::intptr_t kExclusive = -1;

extern PyTypeObject PyUMeshType;

// New UMesh owning `mesh`.
Ref wrap_mesh(zentrel::UMeshBase mesh);
// The core mesh of a UMesh argument (TypeError naming `name` otherwise); not borrowed.
PyUMesh* as_umesh(PyObject* obj, const char* name);

// Access to a UMesh's core mesh for the length of a call, given back on every path. Shared for
// read-only methods: RuntimeError "Already mutably borrowed" while the mesh is held exclusively.
// Exclusive for methods that modify the receiver: RuntimeError "Already borrowed" while in use.
template <bool Exclusive>
class Borrow {
public:
    explicit Borrow(PyObject* self);
    ~Borrow();
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    std::conditional_t<Exclusive, zentrel::UMeshBase&, const zentrel::UMeshBase&> mesh() const { return obj_->mesh; }

private:
    PyUMesh* obj_;
};

extern template class Borrow<false>;
extern template class Borrow<true>;
using SharedBorrow = Borrow<false>;
using ExclusiveBorrow = Borrow<true>;

// Checks of a block built from Python data, before it joins a mesh (zentrel::Error otherwise):
// every field has one row per element; a poly block's offsets are sound and each polyhedron
// closes its last face.
void check_block_fields(zentrel::ElementType t, std::size_t len, const zentrel::FieldMap& fields);
void check_poly_block(const zentrel::ElementBlockBase& block);

// Each area of the binding appends its UMesh methods (binding/<area>.cpp).
void add_family_methods(std::vector<PyMethodDef>& methods);
void add_node_field_methods(std::vector<PyMethodDef>& methods);
void add_state_methods(std::vector<PyMethodDef>& methods);
void add_io_methods(std::vector<PyMethodDef>& methods);
void add_topology_methods(std::vector<PyMethodDef>& methods);
void add_geometry_methods(std::vector<PyMethodDef>& methods);
void add_node_methods(std::vector<PyMethodDef>& methods);
void add_eval_methods(std::vector<PyMethodDef>& methods);
void add_select_methods(std::vector<PyMethodDef>& methods);

// Readies the UMesh type; false with a Python error set on failure.
bool init_umesh_type();

}  // namespace zentra
