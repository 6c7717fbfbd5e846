#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zentrel/mesh/dimension.hpp"
#include "zentrel/mesh/element.hpp"
#include "zentrel/mesh/element_block.hpp"
#include "zentrel/mesh/element_ids.hpp"
#include "zentrel/mesh/field.hpp"
#include "zentrel/mesh/ndarray.hpp"

namespace zentrel {

using BlockMap = std::map<ElementType, ElementBlockBase>;

// Coordinates, node fields and at most one block per element type, ordered by type code.
// Read-only access ("views") is a const reference; derived meshes share arrays copy-on-write.
class UMeshBase {
public:
    ArrayF64 coords;  // (nodes, space dimension)
    BlockMap element_blocks;

    UMeshBase() : coords(ArrayF64::uninit({0, 0})) {}
    // Fails unless coords is two-dimensional.
    explicit UMeshBase(ArrayF64 coords);

    std::size_t num_nodes() const { return coords.extent(0); }
    std::size_t space_dimension() const { return coords.extent(1); }

    // Inserts the block only if the type has none yet; an existing block stays as it is.
    void add_regular_block(ElementType cell_type, ArrayU64 connectivity, std::optional<FieldMap> fields = std::nullopt);
    void add_poly_block(ElementType cell_type, ArrayU64 data, ArrayU64 offsets);
    // Also inserts a fully built block, under the same rule (used by readers and algorithms).
    void add_block(ElementBlockBase block);

    // Fails, leaving the coordinates intact, when the point's length is not the space dimension,
    // or when the mesh has node fields (the new node would have no values in them).
    void append_coord(std::span<const double> point);

    // Node fields: name -> float64 array whose first axis runs over the nodes, any trailing shape.
    const FieldMap& node_fields() const { return node_fields_; }
    const ArrayF64* find_node_field(const std::string& name) const;
    // Replaces a field of that name. Fails, leaving the mesh unchanged, on an empty name or an
    // array without a first axis of num_nodes() entries.
    void add_node_field(const std::string& name, ArrayF64 values);
    // False, and nothing changed, when there is no field of that name.
    bool remove_node_field(const std::string& name);
    // Fails naming the first node field whose first axis is not num_nodes() (a mesh whose
    // coordinates were replaced by hand).
    void check_node_fields() const;

    // The one step by which an operation renumbers, copies or moves nodes, so that none carries
    // node data by hand. A node map lists, for each new node k, the old node from[k] whose
    // coordinates and node-field rows it takes; an old node may be taken several times or not
    // at all (numbers are checked). The result has no blocks.
    // `coords`, when given, stands for the gathered coordinates (an extrusion computes its own
    // and only repeats the node fields); it must have from.size() rows.
    UMeshBase map_nodes(std::span<const std::uint64_t> from, std::optional<ArrayF64> coords = std::nullopt) const;
    // The identity map: every node as it is, sharing coordinates and node fields without a copy.
    UMeshBase same_nodes() const;
    // The map [0, n) followed by `from`, in place: appends copies of the listed nodes.
    void append_node_copies(std::span<const std::uint64_t> from);

    // Fails before adding anything when field values are given: they are not supported.
    ElementId add_element(ElementType cell_type, std::span<const std::uint64_t> nodes,
                          const std::optional<FieldMap>& fields = std::nullopt);

    const ElementBlockBase& block(ElementType t) const;
    ElementBlockBase& block_mut(ElementType t);
    const ElementBlockBase* find_block(ElementType t) const;

    Element element(ElementId id) const;
    ElementMut element_mut(ElementId id);

    const ArrayU64& regular_connectivity(ElementType cell_type) const;

    // Read-only view: a const reference; derived meshes share arrays copy-on-write instead.
    const UMeshBase& view() const { return *this; }
    // Owning copy without families, fields or groups; node fields are kept.
    UMeshBase to_shared() const;

    // Greatest element type present, if any.
    std::optional<ElementType> max_element_type() const;

    std::optional<FieldBase> field(const std::string& name, Dimension dim) const;
    // Checks every target type first, so a failure leaves the mesh untouched.
    void update_field(const std::string& name, const FieldBase& field);

    // Extraction and block replacement (extract.cpp).
    // New mesh sharing these coordinates, with the listed elements of each listed block in
    // list order; families reset to 0, no groups; fields taken along when with_fields.
    UMeshBase extract(const ElementIds& ids, bool with_fields) const;
    // Distinct node numbers referenced by any element, ascending.
    std::vector<std::uint64_t> used_nodes() const;
    // Moves other's blocks in, first removing every block of a dimension other has; the removed
    // blocks come back as a mesh with these coordinates, or none if nothing was removed.
    std::optional<UMeshBase> update(UMeshBase other);

    friend bool operator==(const UMeshBase&, const UMeshBase&) = default;

private:
    FieldMap node_fields_;
};

}  // namespace zentrel
