// Robust predicates and node/centroid selection leaves: which evaluation step decides, and the
// cost per call against the plain floating-point formula (the floor: no filter, no fallback).
// Every figure is the median of 7 runs, ours and the floor interleaved.
//
//     build/dev/bench_predicates

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "zentrel/element_traits/predicates.hpp"
#include "zentrel/tools/grid.hpp"
#include "zentrel/tools/selector/node.hpp"

using namespace zentrel;

namespace {

// Stores to a volatile cannot be dropped, so each timed loop leaves a result the optimiser must
// keep.
volatile double sink;

// Seconds on the steady clock as a double; only differences between two calls are used.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Runs `ours` and then `floor` back to back in each of seven rounds, so both see the same cache
// and clock state. There is no warm-up round. Per-call cost is the median divided by `calls`: for
// example, a 7 ms median over 1,000,000 calls prints 7.00 ns/call.
template <class A, class B>
void interleaved(const char* name, std::size_t calls, A&& ours, B&& floor) {
    std::vector<double> a, b;
    for (int run = 0; run < 7; ++run) {
        double t0 = now();
        ours();
        double t1 = now();
        floor();
        double t2 = now();
        a.push_back(t1 - t0);
        b.push_back(t2 - t1);
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    // Exactly seven samples were taken, so index 3 of the sorted list is the median.
    double ma = a[3], mb = b[3];
    std::printf("%-44s %8.2f ns/call   floor %8.2f ns/call   ratio %5.2f\n", name, ma / calls * 1e9, mb / calls * 1e9,
                ma / mb);
}

// The floor: the four points at +x, −x, +y and +z on the sphere go into the 4x4 in-sphere
// determinant in plain doubles, with no error bound. Near the surface the sign can therefore come
// out either way. The points are the same four that stage_shares hands to insphere.
bool plain_in_sphere(const Point3& p, const Point3& c, double r) {
    const Point3 pa{c.x + r, c.y, c.z}, pb{c.x - r, c.y, c.z}, pc{c.x, c.y + r, c.z}, pd{c.x, c.y, c.z + r};
    double aex = pa.x - p.x, bex = pb.x - p.x, cex = pc.x - p.x, dex = pd.x - p.x;
    double aey = pa.y - p.y, bey = pb.y - p.y, cey = pc.y - p.y, dey = pd.y - p.y;
    double aez = pa.z - p.z, bez = pb.z - p.z, cez = pc.z - p.z, dez = pd.z - p.z;
    // 2x2 minors of the x and y differences, each shared by two of the four 3x3 cofactors below.
    double ab = aex * bey - bex * aey, bc = bex * cey - cex * bey, cd = cex * dey - dex * cey;
    double da = dex * aey - aex * dey, ac = aex * cey - cex * aey, bd = bex * dey - dex * bey;
    double abc = aez * bc - bez * ac + cez * ab, bcd = bez * cd - cez * bd + dez * bc;
    double cda = cez * da + dez * ac + aez * cd, dab = dez * ab + aez * bd + bez * da;
    // Squared distances from p, the lifted coordinate that multiplies each cofactor.
    double al = aex * aex + aey * aey + aez * aez, bl = bex * bex + bey * bey + bez * bez;
    double cl = cex * cex + cey * cey + cez * cez, dl = dex * dex + dey * dey + dez * dez;
    return (dl * abc - cl * dab) + (bl * cda - al * bcd) > 0;
}

// The circle points sit at angles 0, 90 and 180 degrees, which is counter-clockwise. For that
// order the standard in-circle determinant is positive when p lies strictly inside.
bool plain_in_circle(const Point2& p, const Point2& c, double r) {
    const Point2 a{c.x + r, c.y}, b{c.x, c.y + r}, d{c.x - r, c.y};
    double adx = a.x - p.x, ady = a.y - p.y, bdx = b.x - p.x, bdy = b.y - p.y, cdx = d.x - p.x, cdy = d.y - p.y;
    return (adx * adx + ady * ady) * (bdx * cdy - cdx * bdy) + (bdx * bdx + bdy * bdy) * (cdx * ady - adx * cdy) +
               (cdx * cdx + cdy * cdy) * (adx * bdy - bdx * ady) >
           0;
}

// Calls the adaptive predicate with the same points as the plain formulas and lets it report,
// through the out-pointer, the step that decided. Tallies are indexed by the enum's integer value
// and printed in index order.
template <class P>
void stage_shares(const char* name, const std::vector<P>& pts, const P& c, double r) {
    // The compile-time branch means the Point2 instantiation never names a `z` member.
    constexpr bool kSphere = BallTest<P>::kDim == 3;
    std::size_t counts[4] = {};
    for (const P& p : pts) {
        PredicateStage s;
        if constexpr (kSphere)
            insphere({c.x + r, c.y, c.z}, {c.x - r, c.y, c.z}, {c.x, c.y + r, c.z}, {c.x, c.y, c.z + r}, p, &s);
        else
            incircle({c.x + r, c.y}, {c.x, c.y + r}, {c.x - r, c.y}, p, &s);
        ++counts[static_cast<int>(s)];
    }
    // Converted to double so that the shares below come out as fractions, not integer quotients.
    double n = static_cast<double>(pts.size());
    std::printf("%s %-28s filter %7.3f%%  rounded %7.3f%%  corrected %7.3f%%  exact %7.3f%%\n",
                kSphere ? "insphere" : "incircle", name, 100 * counts[0] / n, 100 * counts[1] / n, 100 * counts[2] / n,
                100 * counts[3] / n);
}

// Share of points the selections' pre-test decides; the rest go to the adaptive predicate.
template <class P>
void pretest_share(const char* name, const std::vector<P>& pts, const P& c, double r) {
    // A nonzero pretest result counts as decided; zero means the point would go on to the adaptive
    // predicate.
    const BallTest<P> test(c, r);
    std::size_t decided = 0;
    for (const P& p : pts) decided += test.pretest(p) != 0;
    std::printf("%s pre-test %-21s decides %7.3f%%  (to the predicate %7.3f%%)\n",
                BallTest<P>::kDim == 3 ? "sphere" : "circle", name, 100.0 * decided / pts.size(),
                100.0 - 100.0 * decided / pts.size());
}

// How many of the points `inside` counts in, kept where the optimiser cannot drop the loop.
template <class P, class F>
void count_inside(const std::vector<P>& pts, F inside) {
    // Each bool adds 0 or 1.
    std::size_t k = 0;
    for (const P& p : pts) k += inside(p);
    sink = static_cast<double>(k);
}

}  // namespace

int main() {
    const std::size_t n = 1'000'000;
    // A fixed seed gives every run the same point sets.
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(-2, 2), angle(0, 2 * M_PI);
    std::normal_distribution<double> g;
    const Point3 c3{0.1, 0.2, 0.3};
    const Point2 c2{0.1, 0.2};
    const double r = 0.7;

    std::vector<Point3> rand3(n), on3(n);
    std::vector<Point2> rand2(n), on2(n);
    for (std::size_t i = 0; i < n; ++i) {
        rand3[i] = {u(rng), u(rng), u(rng)};
        rand2[i] = {u(rng), u(rng)};
        // Normalising a vector of three independent Gaussians gives a direction uniform over the
        // sphere. Scaling by r and shifting by c3 puts the point on the sphere up to rounding,
        // which is the hard case for the predicates.
        double x = g(rng), y = g(rng), z = g(rng), k = std::sqrt(x * x + y * y + z * z);
        on3[i] = {c3.x + r * x / k, c3.y + r * y / k, c3.z + r * z / k};
        double t = angle(rng);
        on2[i] = {c2.x + r * std::cos(t), c2.y + r * std::sin(t)};
    }

    std::printf("Which step decides (%zu points each):\n", n);
    // `report` is generic, so each reporter is instantiated once for Point3 and once for Point2.
    // Each 3D set is paired with c3 and each 2D set with c2.
    auto each_set = [&](auto report) {
        report("random in [-2,2]^3", rand3, c3);
        report("on the sphere (rounded)", on3, c3);
        report("random in [-2,2]^2", rand2, c2);
        report("on the circle (rounded)", on2, c2);
    };
    each_set([&](const char* name, const auto& pts, const auto& c) { stage_shares(name, pts, c, r); });
    each_set([&](const char* name, const auto& pts, const auto& c) { pretest_share(name, pts, c, r); });

    std::printf("\nCost per call, median of 7 interleaved runs:\n");
    // ours against the plain formula over the same points.
    auto bench = [&](const char* name, const auto& pts, auto ours, auto plain) {
        interleaved(
            name, pts.size(), [&] { count_inside(pts, ours); }, [&] { count_inside(pts, plain); });
    };
    // Built once, outside any timed closure, so its set-up is not part of the per-call figure.
    const SphereTest sphere(c3, r);
    auto sphere_inside = [&](const Point3& p) { return sphere.inside(p); };
    auto plain3 = [&](const Point3& p) { return plain_in_sphere(p, c3, r); };
    auto ours3 = [&](const Point3& p) { return in_sphere(p, c3, r); };
    auto plain2 = [&](const Point2& p) { return plain_in_circle(p, c2, r); };
    auto ours2 = [&](const Point2& p) { return in_circle(p, c2, r); };
    bench("SphereTest::inside, random points", rand3, sphere_inside, plain3);
    bench("SphereTest::inside, on the sphere", on3, sphere_inside, plain3);
    bench("in_sphere, random points", rand3, ours3, plain3);
    bench("in_sphere, points on the sphere", on3, ours3, plain3);
    bench("in_circle, random points", rand2, ours2, plain2);
    bench("in_circle, points on the circle", on2, ours2, plain2);

    // Selection leaves on a 100^3 hex grid, against a bare loop over the same connectivity
    // computing the same mask (no id sets, checks or result building).
    RegularUMeshBuilder b;
    // 101 stops from 0 to 1 in steps of 0.01 give 100 cells per axis: 1,000,000 HEX8 and 101^3
    // nodes.
    std::vector<double> ax(101);
    for (int i = 0; i <= 100; ++i) ax[i] = i / 100.0;
    b.add_axis(ax).add_axis(ax).add_axis(ax);
    const UMeshBase mesh = b.build();
    const ArrayU64& conn = mesh.block(ElementType::HEX8).connectivity.regular_array();
    const std::size_t cells = conn.extent(0);
    // Rebuilt inside every timed call, because select consumes its input. The bare loop rebuilds
    // its id vector as well to match.
    auto all_ids = [&] {
        std::vector<std::uint64_t> v(cells);
        for (std::size_t i = 0; i < cells; ++i) v[i] = i;
        ElementIdsSet s;
        s.sets.emplace(ElementType::HEX8, IndexSet::from_sorted(std::move(v)));
        return s;
    };
    const double* xyz = mesh.coords.data();
    const std::uint64_t* cn = conn.data();
    std::printf("\nSelection leaves on %zu HEX8, per element, median of 7 interleaved runs:\n", cells);
    auto leaf = [&](const char* name, auto sel, auto bare) {
        interleaved(
            name, cells,
            [&] {
                ElementIdsSet in = all_ids();
                ElementIdsSet out = select(sel, mesh, std::move(in));
                sink = static_cast<double>(out.sets.size());
            },
            [&] {
                std::vector<std::uint64_t> v(cells);  // the same id list the leaf gets
                for (std::size_t i = 0; i < cells; ++i) v[i] = i;
                std::vector<std::uint64_t> kept;
                // Each id's row starts at cn + 8·id, since a HEX8 row holds eight node ids.
                for (std::uint64_t i : v)
                    if (bare(cn + i * 8)) kept.push_back(i);
                sink = static_cast<double>(kept.size());
            });
    };
    // The bare counterpart keeps a cell as soon as any one of its eight nodes is inside the
    // sphere.
    leaf("node sphere any (nsphere)", NodeSelection{node_selection::Sphere{false, {0.5, 0.5, 0.5}, 0.3}},
         [&](const std::uint64_t* nodes) {
             for (int k = 0; k < 8; ++k) {
                 const double* p = xyz + nodes[k] * 3;
                 if (plain_in_sphere({p[0], p[1], p[2]}, {0.5, 0.5, 0.5}, 0.3)) return true;
             }
             return false;
         });
    // Every node must lie in the half-open box [0.2, 0.7) on each axis, so a node at exactly 0.7
    // rejects the cell.
    leaf("node box all (nbbox)", NodeSelection{node_selection::BBox{true, {0.2, 0.2, 0.2}, {0.7, 0.7, 0.7}}},
         [&](const std::uint64_t* nodes) {
             for (int k = 0; k < 8; ++k) {
                 const double* p = xyz + nodes[k] * 3;
                 for (int a = 0; a < 3; ++a)
                     if (p[a] < 0.2 || p[a] >= 0.7) return false;
             }
             return true;
         });
    leaf("centroid sphere (sphere)", CentroidSelection{centroid_selection::Sphere{{0.5, 0.5, 0.5}, 0.3}},
         [&](const std::uint64_t* nodes) {
             // The centroid is the mean of the eight corners, and it is tested against the same
             // plain sphere formula.
             double s[3] = {0, 0, 0};
             for (int k = 0; k < 8; ++k)
                 for (int a = 0; a < 3; ++a) s[a] += xyz[nodes[k] * 3 + a];
             return plain_in_sphere({s[0] / 8, s[1] / 8, s[2] / 8}, {0.5, 0.5, 0.5}, 0.3);
         });
    // The same half-open box test, applied to the centroid instead of each node.
    leaf("centroid box (bbox)", CentroidSelection{centroid_selection::BBox{{0.2, 0.2, 0.2}, {0.7, 0.7, 0.7}}},
         [&](const std::uint64_t* nodes) {
             double s[3] = {0, 0, 0};
             for (int k = 0; k < 8; ++k)
                 for (int a = 0; a < 3; ++a) s[a] += xyz[nodes[k] * 3 + a];
             for (int a = 0; a < 3; ++a)
                 if (s[a] / 8 < 0.2 || s[a] / 8 >= 0.7) return false;
             return true;
         });
    // Every 25th node id, from 0 to 999,975. The list is already ascending, so the copy below is
    // valid for binary_search without sorting.
    std::vector<std::uint64_t> some(40000);
    for (std::size_t i = 0; i < some.size(); ++i) some[i] = i * 25;
    std::vector<std::uint64_t> sorted = some;
    // The bare counterpart keeps a cell if any of its nodes is found in the sorted list, at about
    // 16 halvings per lookup for 40,000 ids.
    leaf("node ids any, 40k ids (nids)", NodeSelection{node_selection::Ids{false, some}},
         [&](const std::uint64_t* nodes) {
             for (int k = 0; k < 8; ++k)
                 if (std::binary_search(sorted.begin(), sorted.end(), nodes[k])) return true;
             return false;
         });
    return 0;
}
