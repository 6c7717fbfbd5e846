#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zentrel/mesh/umesh.hpp"

namespace zentrel {

// Moving elements between the ranks of a distributed mesh, in two halves: a rank cuts its mesh
// into one share per destination (split_mesh), every array grouped by destination so that one
// all-to-all exchange moves it; the receiver puts the shares it got back together (join_shares).
// A share's nodes are numbered in ascending global id, so joining merges sorted runs.

struct BlockShares {
    ElementType type = ElementType::VERTEX;
    std::vector<std::uint64_t> counts;       // elements per share
    std::vector<std::uint64_t> node_counts;  // connectivity entries per share
    ArrayU64 rows;                           // the elements of each share, ascending
    ArrayU64 nodes;                          // connectivity in share node numbers (PHED separators kept)
    ArrayU64 sizes;                          // poly blocks: entries per element; empty otherwise
    ArrayU64 families;
    FieldMap fields;
};

struct MeshShares {
    std::vector<std::uint64_t> node_counts;  // nodes per share
    ArrayU64 node_ids;                       // global ids, ascending within each share
    ArrayF64 coords;
    std::vector<BlockShares> blocks;  // in the mesh's block order
};

// Whether a share of the whole mesh would come back from split_mesh and join_shares unchanged:
// one id per node, strictly ascending, and every node listed by some element (false too when an
// element lists a node beyond the mesh's).
bool joins_unchanged(const UMeshBase& mesh, std::span<const std::uint64_t> node_ids);

// `part` gives the destination of every element, blocks in the mesh's order.
MeshShares split_mesh(const UMeshBase& mesh, std::span<const std::uint64_t> node_ids,
                      std::span<const std::uint64_t> part, std::size_t nparts);

struct BlockInput {
    ElementType type = ElementType::VERTEX;
    std::vector<std::uint64_t> counts;  // elements per source
    ArrayU64 nodes;                     // share node numbers, sources in order
    ArrayU64 sizes;                     // poly blocks only
    ArrayU64 families;
    FieldMap fields;
    GroupMap groups;
};

struct JoinedShares {
    UMeshBase mesh;
    ArrayU64 node_ids;  // ascending
};

// `node_counts` gives each source's run of `node_ids` (ascending within a run, checked); nodes of
// equal id are one node, at the coordinates of the first source holding it.
JoinedShares join_shares(const ArrayU64& node_ids, std::span<const std::uint64_t> node_counts, const ArrayF64& coords,
                         std::vector<BlockInput> blocks);

// The mesh with its nodes reordered: new node k is old node perm[k] (a permutation, checked),
// with its coordinates and node-field rows; every connectivity renumbered in one pass, the
// blocks' families, fields and groups shared.
UMeshBase permute_nodes(const UMeshBase& mesh, std::span<const std::uint64_t> perm);

// The mesh with nodes and elements appended (ghosts): `coords` rows after the mesh's nodes, each
// block's rows after those of the mesh's block of its type (its node numbers already counting
// the new nodes); a field only one side has is NaN on the other's rows, groups are joined. Blocks
// of a type that gains nothing are shared. The result has no node fields.
UMeshBase append_elements(const UMeshBase& mesh, const ArrayF64& coords, std::vector<ElementBlockBase> more);

// One mark (0 or 1) per node: whether an element uses it, leaving out the rows `skip` lists per
// type (ghosts).
ArrayU64 used_nodes(const UMeshBase& mesh, const std::map<ElementType, ArrayU64>& skip);

}  // namespace zentrel
