/*
 * Builds element blocks from connectivity arrays, filling in families of zeros, and checks that
 * fields hold one row per element.
 */
#include "zentrel/mesh/element_block.hpp"

namespace zentrel {

ElementBlockBase ElementBlockBase::new_regular(ElementType cell_type, ArrayU64 connectivity,
                                               std::optional<ArrayU64> families, std::optional<FieldMap> fields) {
    if (connectivity.ndim() != 2)
        throw Error("a regular connectivity must be two-dimensional, got shape " +
                    shape_to_string(connectivity.shape()));
    ElementBlockBase b;
    b.cell_type = cell_type;
    // The row count is read before the array is moved into the connectivity.
    std::size_t n = connectivity.extent(0);
    b.connectivity = ConnectivityBase::regular(std::move(connectivity));
    b.families = families ? std::move(*families) : ArrayU64::zeros({n});
    if (fields) b.fields = std::move(*fields);
    return b;
}

ElementBlockBase ElementBlockBase::new_poly(ElementType cell_type, ArrayU64 data, ArrayU64 offsets) {
    if (data.ndim() != 1 || offsets.ndim() != 1)
        throw Error("a poly connectivity needs one-dimensional data and offsets");
    ElementBlockBase b;
    b.cell_type = cell_type;
    // The element count is taken as the length of offsets, and each element gets family 0; the
    // block has no fields.
    std::size_t n = offsets.size();
    b.connectivity = ConnectivityBase::poly(IndirectIndex(std::move(data), std::move(offsets)));
    b.families = ArrayU64::zeros({n});
    return b;
}

ElementBlockBase ElementBlockBase::new_empty(ElementType cell_type) {
    ElementBlockBase b;
    b.cell_type = cell_type;
    // A type with a fixed node count gets zero rows of that width, e.g. width 3 gives shape {0,
    // 3}; any other type gets an empty index.
    if (auto w = num_nodes(cell_type))
        b.connectivity = ConnectivityBase::regular(ArrayU64::uninit({0, *w}));
    else
        b.connectivity = ConnectivityBase::poly(IndirectIndex(ArrayU64::uninit({0}), ArrayU64::uninit({0})));
    b.families = ArrayU64::uninit({0});
    return b;
}

void check_field_rows(ElementType t, std::size_t len, const FieldMap& fields) {
    for (const auto& [name, a] : fields)
        if (a.ndim() == 0 || a.extent(0) != len)
            throw Error("the field \"" + name + "\" of the " + std::string(name_of(t)) + " block has " +
                        (a.ndim() == 0 ? std::string("no axis") : std::to_string(a.extent(0)) + " rows") + " for " +
                        std::to_string(len) + " elements");
}

}  // namespace zentrel
