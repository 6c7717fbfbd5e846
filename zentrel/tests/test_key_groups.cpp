#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "topology_fixtures.hpp"
#include "zentrel/tools/key_groups.hpp"
#include "zentrel/tools/subentity_walk.hpp"

using namespace topo_test;

namespace {

using Group = std::vector<std::uint64_t>;

struct Collect final : KeyGroupSink {
    explicit Collect(bool members) : KeyGroupSink(members) {}
    void group(std::span<const std::uint64_t> g) override { groups.emplace_back(g.begin(), g.end()); }
    void head(std::uint64_t first, std::size_t count) override { heads.emplace_back(first, count); }
    std::vector<Group> groups;
    std::vector<std::pair<std::uint64_t, std::size_t>> heads;
};

// Instances by sorted key, each group in walk order.
std::vector<Group> reference_groups(const SubentityWalk& walk) {
    std::map<std::vector<std::uint64_t>, Group> by_key;
    walk.walk([&](std::uint64_t inst, auto nodes) {
        std::vector<std::uint64_t> key(nodes.begin(), nodes.end());
        std::sort(key.begin(), key.end());
        by_key[key].push_back(inst);
    });
    std::vector<Group> out;
    for (auto& [k, g] : by_key) out.push_back(g);
    std::sort(out.begin(), out.end());
    return out;
}

// Triangles fanning round node 0: every spoke shares node 0, so one bucket holds more keys than
// fit the pairwise matching.
UMeshBase fan(std::size_t blades) {
    Rows tris;
    for (std::size_t i = 0; i < blades; ++i) tris.push_back({0, 1 + i, 1 + (i + 1) % blades});
    return mesh_of(blades + 1, {{ElementType::TRI3, tris}});
}

// A pentagonal prism between the pentagons bottom .. bottom+4 and top .. top+4, as a polyhedron.
std::vector<std::uint64_t> prism(std::uint64_t bottom, std::uint64_t top) {
    const std::uint64_t sep = kFaceSeparator;
    std::vector<std::uint64_t> r;
    for (std::uint64_t i = 0; i < 5; ++i) r.push_back(bottom + i);
    r.push_back(sep);
    for (std::uint64_t i = 0; i < 5; ++i) r.push_back(top + 4 - i);
    r.push_back(sep);
    for (std::uint64_t i = 0; i < 5; ++i)
        r.insert(r.end(), {bottom + i, bottom + (i + 1) % 5, top + (i + 1) % 5, top + i, sep});
    return r;
}

// Each cube of a 3 x 2 x 2 grid split into five tetrahedra.
UMeshBase grid_of_tets() {
    const Blocks hexes = blocks_of(grid(3, 2, 2));
    Rows tets;
    for (const auto& hex : hexes.at(ElementType::HEX8))
        for (const auto& t : {std::array{0, 1, 3, 4}, std::array{1, 2, 3, 6}, std::array{1, 4, 5, 6},
                              std::array{3, 4, 6, 7}, std::array{1, 3, 4, 6}})
            tets.push_back({hex[t[0]], hex[t[1]], hex[t[2]], hex[t[3]]});
    return mesh_of(36, {{ElementType::TET4, tets}});
}

struct KeyGroupCase {
    const char* name;
    UMeshBase mesh;
    Dimension src, codim;
};

std::vector<KeyGroupCase> cases() {
    std::vector<KeyGroupCase> c;
    // One key width, narrow node numbers: the rest of each key packs into a word, with the
    // instance beside it.
    c.push_back({"hex faces", grid(3, 2, 2), Dimension::D3, Dimension::D1});
    c.push_back({"hex edges", grid(3, 2, 2), Dimension::D3, Dimension::D2});
    c.push_back({"fan edges", fan(40), Dimension::D2, Dimension::D1});
    c.push_back({"tet faces", grid_of_tets(), Dimension::D3, Dimension::D1});
    // Faces with a node 2^30 past the others: two differences of 31 bits fit a word, but not
    // beside the instance.
    const std::uint64_t far = std::uint64_t{1} << 30;
    c.push_back({"tet faces, one node far away",
                 mesh_of(4, {{ElementType::TET4, {{0, 1, 2, far}, {1, 0, 3, far}, {2, 1, 3, far + 1}, {0, 1, 2, 3}}}}),
                 Dimension::D3, Dimension::D1});
    // Faces of three and four nodes together.
    UMeshBase mixed = grid(2, 2, 2);
    mixed.add_regular_block(ElementType::TET4, rows_array(4, {{0, 1, 3, 9}, {1, 4, 3, 9}, {0, 1, 4, 3}}));
    c.push_back({"hex and tet faces", std::move(mixed), Dimension::D3, Dimension::D1});
    // Tetrahedra fanning round the edge 0-40 beside a hexahedron: a crowded bucket of mixed widths.
    Rows tets;
    for (std::uint64_t i = 0; i < 30; ++i) tets.push_back({0, 1 + i, 2 + i, 40});
    c.push_back({"crowded mixed faces",
                 mesh_of(49, {{ElementType::TET4, tets}, {ElementType::HEX8, {{41, 42, 43, 44, 45, 46, 47, 48}}}}),
                 Dimension::D3, Dimension::D1});
    // A wedge's triangles and quadrangles packed together: a triangle and a quadrangle with a corner
    // repeated over the same three nodes stay apart, a tetrahedron's face joins the triangle, and
    // a difference as large as a field holds is not taken for a missing node.
    c.push_back({"wedge faces beside collapsed quadrangles",
                 mesh_of(16, {{ElementType::TET4, {{0, 1, 2, 9}}},
                              {ElementType::HEX8,
                               {{0, 1, 2, 2, 6, 7, 8, 8}, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 15, 6, 7, 8, 13}}},
                              {ElementType::WEDGE6, {{0, 1, 2, 3, 4, 5}, {3, 4, 5, 9, 10, 11}}}}),
                 Dimension::D3, Dimension::D1});
    // Pentagonal prisms stacked on a shared face: keys of five nodes.
    c.push_back({"polyhedron faces", mesh_of(15, {{ElementType::PHED, {prism(0, 5), prism(10, 5)}}}), Dimension::D3,
                 Dimension::D1});
    // Node numbers past the coordinates share buckets with smaller ones.
    c.push_back({"nodes past the coordinates",
                 mesh_of(3, {{ElementType::TRI3, {{0, 1, 2}, {7, 8, 9}, {9, 8, 7}, {4, 5, 6}, {3, 4, 5}, {5, 4, 3}}}}),
                 Dimension::D2, Dimension::D1});
    return c;
}

}  // namespace

TEST(KeyGroups, EveryKeyOnceWithItsInstancesInWalkOrder) {
    for (const KeyGroupCase& c : cases()) {
        SCOPED_TRACE(c.name);
        SubentityWalk walk(c.mesh, c.src, c.codim);
        Collect members(true), heads(false);
        group_by_key(walk, members);
        group_by_key(walk, heads);
        std::vector<Group> got = members.groups;
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, reference_groups(walk));
        // Both kinds of sink see the same groups in the same order.
        ASSERT_EQ(heads.heads.size(), members.groups.size());
        for (std::size_t i = 0; i < members.groups.size(); ++i) {
            EXPECT_EQ(heads.heads[i].first, members.groups[i].front());
            EXPECT_EQ(heads.heads[i].second, members.groups[i].size());
        }
    }
}
