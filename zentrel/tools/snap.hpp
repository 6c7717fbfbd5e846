#pragma once

#include <cstddef>

#include "zentrel/mesh/indirect_index.hpp"
#include "zentrel/mesh/umesh.hpp"

namespace zentrel {

// Tolerances are squared: two points are within tolerance when dx² + dy² (+ dz²) <= tol2.
// Only used nodes (referenced by an element) take part; a used node number beyond the
// coordinates fails before anything is read or changed. A node with a non-finite coordinate is
// never within tolerance of anything.

// Fails with "the tolerance eps is NaN: ..." for a NaN tolerance (squared or not): it compares false
// with every distance, so it would leave every node apart without a word. Every entry point below
// checks it first.
void require_tolerance(double tol);

// Groups of used nodes lying within tol2 of one another, for a mesh with N = 2 or 3
// coordinate columns. Each used node in ascending order takes every node still unclaimed that
// lies within tol2 of it (itself included); two or more make a group, listed ascending, and a
// lone node stays apart for good. Claimed nodes still serve as centres, and nothing chains: a
// group is the nodes within tol2 of one centre.
template <std::size_t N>
IndirectIndex duplicates_dim_n(const UMeshBase& mesh, double tol2);

// Redirects every node number of every block that belongs to a group to the group's first
// (smallest) node. Coordinates, element counts, fields and groups stay; elements that collapse
// stay as they are. The face separators of polyhedra are left alone.
void renumber_duplicates(UMeshBase& mesh, const IndirectIndex& groups);

// The node proximity operations of a mesh, dispatched on its space dimension: 2 or 3; 1 fails
// with "Point dimension too small - must be at least 2"; any other with "Could not snap the
// mesh because of its dimension.".
struct NodeDuplicates {
    // duplicates_dim_n then renumber_duplicates, on self.
    static void merge_nodes(UMeshBase& self, double tol2);

    // Moves each used node of self onto the used node of reference nearest to it within tol2
    // (the smallest node number among equally near ones); others stay. A reference of another
    // space dimension fails before any coordinate is read. Connectivity is unchanged.
    static void snap_on(UMeshBase& self, const UMeshBase& reference, double tol2);
};

}  // namespace zentrel
