#include <gtest/gtest.h>

#include <random>

#include "zentrel/io/vtk_io/pvtu_reader.hpp"
#include "zentrel/tools/eps_clusters.hpp"

using namespace zentrel;

namespace {

// A piece of the line 0-1-2-3 of SEG2: the segments [first, last) with their node ids.
io::MeshPiece segments(std::uint64_t first, std::uint64_t last) {
    std::size_t n = last - first;
    ArrayF64 coords = ArrayF64::uninit({n + 1, 2});
    ArrayU64 ids = ArrayU64::uninit({n + 1});
    for (std::size_t k = 0; k <= n; ++k) {
        coords.data_mut()[2 * k] = static_cast<double>(first + k);
        coords.data_mut()[2 * k + 1] = 0.0;
        ids.data_mut()[k] = first + k;
    }
    ArrayU64 conn = ArrayU64::uninit({n, 2});
    ArrayU64 cids = ArrayU64::uninit({n});
    for (std::size_t k = 0; k < n; ++k) {
        conn.data_mut()[2 * k] = k;
        conn.data_mut()[2 * k + 1] = k + 1;
        cids.data_mut()[k] = first + k;
    }
    io::MeshPiece p;
    p.mesh = UMeshBase(coords);
    p.mesh.add_regular_block(ElementType::SEG2, conn);
    p.node_ids = ids;
    p.cell_ids.emplace(ElementType::SEG2, cids);
    return p;
}

}  // namespace

TEST(MergePieces, OverlapCountsOnceAndGhostsDrop) {
    // Pieces [0, 2) and [1, 3): segment 1 in both, once as a ghost.
    std::vector<io::MeshPiece> pieces{segments(0, 2), segments(1, 3)};
    pieces[1].cell_ghosts.emplace(ElementType::SEG2, ArrayU64::from_values({2}, {1, 0}));
    UMeshBase m = io::merge_pieces(pieces);
    EXPECT_EQ(m.num_nodes(), 4u);
    EXPECT_EQ(m.block(ElementType::SEG2).connectivity.regular_array().values().size(), 6u);
    for (std::size_t k = 0; k < 3; ++k) {
        auto nodes = m.block(ElementType::SEG2).connectivity.nodes(k);
        EXPECT_EQ(nodes[0], k);
        EXPECT_EQ(nodes[1], k + 1);
    }
}

TEST(MergePieces, InconsistentPiecesFail) {
    // The same cell id over other nodes.
    std::vector<io::MeshPiece> a{segments(0, 2), segments(1, 3)};
    a[1].cell_ids[ElementType::SEG2].data_mut()[1] = 0;
    EXPECT_THROW(io::merge_pieces(a), Error);
    // Ids of the wrong length.
    std::vector<io::MeshPiece> b{segments(0, 2)};
    b[0].node_ids = ArrayU64::from_values({1}, {0});
    EXPECT_THROW(io::merge_pieces(b), Error);
    // A node number past the piece's nodes.
    std::vector<io::MeshPiece> c{segments(0, 2)};
    c[0].mesh.block_mut(ElementType::SEG2).connectivity.regular_array_mut().data_mut()[3] = 9;
    EXPECT_THROW(io::merge_pieces(c), Error);
}

TEST(EpsClusters, ChainsJoinAndMatchBruteForce) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0.0, 3.0);
    const std::size_t n = 400;
    ArrayF64 pts = ArrayF64::uninit({n, 3});
    for (double& v : pts.values_mut()) v = u(rng);
    const double eps = 0.3;
    ArrayU64 lab = eps_clusters(pts, eps);
    // Brute force: linked pairs share a label, and labels are the first row of their piece.
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_LE(lab[i], i);
        EXPECT_EQ(lab[lab[i]], lab[i]);
        for (std::size_t j = i + 1; j < n; ++j) {
            double d2 = 0;
            for (std::size_t a = 0; a < 3; ++a) {
                double d = pts[i * 3 + a] - pts[j * 3 + a];
                d2 += d * d;
            }
            if (d2 <= eps * eps) {
                EXPECT_EQ(lab[i], lab[j]);
            }
        }
    }
    EXPECT_THROW(eps_clusters(ArrayF64::uninit({2, 1}), 1.0), Error);
}
