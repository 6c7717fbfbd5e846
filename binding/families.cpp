// UMesh methods of families and groups: each element's family number, and the named groups of
// family numbers of each block (what Gmsh's physical groups become).

#include "pyumesh.hpp"

#include <set>
#include <string>
#include <vector>

#include "args.hpp"
#include "block_tuple.hpp"
#include "convert.hpp"
#include "errors.hpp"

namespace zentra {

namespace {

using zentrel::ElementBlockBase;

// The block of the type `name`; a type the mesh has no block of fails, naming the blocks it has.
ElementBlockBase& block_named(zentrel::UMeshBase& mesh, const std::string& name) {
    // An unknown type name fails here as InternalError. A known type that the mesh lacks falls
    // through to the listing below. raise_internal always throws, so neither failure path returns.
    const auto t = zentrel::try_element_type_from_name(name);
    if (!t) raise_internal("Unsupported element type: " + name);
    if (auto it = mesh.element_blocks.find(*t); it != mesh.element_blocks.end()) return it->second;
    std::string present;
    // Lists the present blocks in the mesh's map order, comma-separated: blocks A and B give "A,
    // B", and a mesh with no blocks gives "none".
    for (const auto& [u, _] : mesh.element_blocks) present += (present.empty() ? "" : ", ") + std::string(name_of(u));
    raise_internal("the mesh has no " + name + " block (its blocks: " + (present.empty() ? "none" : present) + ")");
}

constexpr Params<0> families_params{"families", {}, 0};
PyObject* families(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // With no parameters, parsing only rejects any positional or keyword argument; its result
        // is unused.
        families_params.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        // Only reads, so a shared borrow is enough; the dict has one entry per block, keyed by its
        // type name.
        return dict_by_type(b.mesh().element_blocks,
                            [](const ElementBlockBase& block) { return to_numpy(block.families); })
            .release();
    });
}

constexpr Params<0> groups_params{"groups", {}, 0};
PyObject* groups(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        groups_params.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        return dict_by_type(b.mesh().element_blocks,
                            [](const ElementBlockBase& block) {
                                SortedDictBuilder d;
                                // A group stored by set_group holds a std::set, so its family
                                // numbers come out ascending and without repeats.
                                for (const auto& [name, fams] : block.groups) d.add(name, to_numpy(family_array(fams)));
                                return d.build();
                            })
            .release();
    });
}

constexpr Params<2> set_families_params{"set_families", {"cell_type", "values"}, 2};
PyObject* set_families(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [cell_type, values] = set_families_params.parse(args, nargs, kwnames);
        // Exclusive borrow, because the block's families are replaced in place.
        ExclusiveBorrow b(self);
        const std::string type = to_str(cell_type, "cell_type");
        zentrel::ArrayU64 families = to_array_u64(values, "values", 1);
        ElementBlockBase& block = block_named(b.mesh(), type);
        // The length must equal the element count exactly: a block of 4 elements given 3 numbers
        // fails with "... block has 4 elements, 3 families were given".
        if (families.size() != block.len())
            raise_internal("the " + std::string(zentrel::name_of(block.cell_type)) + " block has " +
                           std::to_string(block.len()) + " elements, " + std::to_string(families.size()) +
                           " families were given");
        // Assigned only after every check has passed, so a failed call leaves the block's families
        // unchanged.
        block.families = std::move(families);
        Py_RETURN_NONE;
    });
}

constexpr Params<3> set_group_params{"set_group", {"cell_type", "name", "families"}, 3};
PyObject* set_group(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [cell_type, name, families] = set_group_params.parse(args, nargs, kwnames);
        ExclusiveBorrow b(self);
        const std::string type = to_str(cell_type, "cell_type");
        std::string group = to_str(name, "name");
        // All three arguments are converted before the block is looked up, so an argument error is
        // raised ahead of a missing-block error.
        std::vector<std::uint64_t> list = to_uint_list(families, "families", "family numbers");
        ElementBlockBase& block = block_named(b.mesh(), type);
        // The std::set sorts and drops repeats: [5, 2, 5] stores {2, 5}. An empty list makes an
        // empty group, and an existing group of the same name is replaced, not merged.
        block.groups.insert_or_assign(std::move(group), std::set<std::uint64_t>(list.begin(), list.end()));
        Py_RETURN_NONE;
    });
}

}  // namespace

void add_family_methods(std::vector<PyMethodDef>& m) {
    m.push_back(method<families>(families_params, "The family number of each element, keyed by type name."));
    m.push_back(method<groups>(groups_params,
                               "The groups of each block, keyed by type name: {group name: its family numbers, "
                               "ascending}. An element is in a group when its family is."));
    m.push_back(method<set_families>(set_families_params,
                                     "Replace the family numbers of the block of cell_type: one uint64 per element."));
    m.push_back(method<set_group>(set_group_params,
                                  "Make `name` the group of the given family numbers in the block of cell_type, "
                                  "replacing a group of that name."));
}

}  // namespace zentra
