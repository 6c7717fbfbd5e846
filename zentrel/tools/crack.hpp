#pragma once

#include "zentrel/mesh/umesh.hpp"

namespace zentrel {

// Opens `mesh` along `cut`, a mesh of faces of it (edges of a surface mesh, faces of a volume
// mesh) whose node numbers are the mesh's: around each cut node, the elements that the cut
// separates (no longer joined through uncut faces) get a copy of the node, appended to the
// coordinates; at the rim of the cut, where the elements stay joined, nothing changes.
//
// Only the region of elements that use a cut node is analysed and changed. Around a cut node,
// the group holding the smallest ElementId keeps the node and the others get new numbers in
// ascending order of their smallest ElementId. An element of a lower dimension (a boundary
// segment, a skin face) goes with the first element of the highest dimension, in walk order,
// that holds all its nodes; with none, it is a group of its own.
//
// Fails before changing anything: "cut elements should be found in mesh descending_mesh." for
// a cut element that is no face of the region; the missing greatest element type when no
// element uses a cut node (an empty cut among others); "not yet implemented: ", naming it, when a poly
// element uses a cut node; the sub-entity messages for unsupported types; and a node number
// beyond the mesh's coordinates, in the mesh or in the cut.
UMeshBase crack(UMeshBase mesh, const UMeshBase& cut);

}  // namespace zentrel
