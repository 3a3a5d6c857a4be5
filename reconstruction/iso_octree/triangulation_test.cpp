/*
 * Checks the polygon triangulator in two ways: small polygons with hand-worked answers, and larger
 * loops compared with a memoised recursive search written here. Both sides return triangles as
 * ordered index triples and are compared as whole lists, so emission order and tie-breaking must
 * agree as well as total area.
 */
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "reconstruction/iso_octree/octree.hpp"

namespace {

using Points = std::vector<std::array<float, 3>>;
using Triangles = std::vector<std::array<int, 3>>;

Triangles triangulate(const Points &points) {
    isoOctree::PolygonTriangulator triangulator;
    Triangles out;
    triangulator.triangulate(points, out);
    return out;
}

TEST(PolygonTriangulation, Examples) {
    // Square: both diagonals tie, option A.
    EXPECT_EQ(triangulate({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}), (Triangles{{0, 1, 2}, {2, 3, 0}}));
    // Bent quadrilateral: option B is smaller (2.73 against 2.83).
    EXPECT_EQ(triangulate({{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1, 0}}), (Triangles{{0, 1, 3}, {3, 1, 2}}));
    // Convex pentagon with whole-number sizes: every split ties, the first is kept.
    EXPECT_EQ(triangulate({{0, 0, 0}, {2, 0, 0}, {3, 2, 0}, {1, 3, 0}, {-1, 2, 0}}),
              (Triangles{{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}));
    EXPECT_TRUE(triangulate({{0, 0, 0}, {1, 0, 0}}).empty());
    EXPECT_EQ(triangulate({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}), (Triangles{{0, 1, 2}}));

    // Polygon indices map through the vertex list.
    isoOctree::TriangleMesh mesh;
    // A stale triangle placed here shows that the output is cleared first. The two-index polygon
    // adds nothing, so one triangle remains.
    mesh.triangles = {{9, 9, 9}};
    isoOctree::polygonsToTriangles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}},
                                   isoOctree::PolygonList({{3, 1, 2}, {0, 1}}), mesh);
    ASSERT_EQ(mesh.triangles.size(), 1u);
    EXPECT_EQ(mesh.triangles[0], (std::array<std::int64_t, 3>{3, 1, 2}));
}

// The memoised top-down search the iterative table must reproduce exactly.
Triangles reference(const Points &p) {
    const int n = static_cast<int>(p.size());
    std::vector<float> area(n * n, -1.0f);
    std::vector<int> split(n * n, -1);
    std::function<float(int, int)> solve = [&](int i, int j) -> float {
        // A chain of one edge or none encloses no area. With n = 5, (0, 1) spans (0 - 1 + 5) % 5 =
        // 4 edges, so k tries 2, 3 and 4.
        if ((i - j + n) % n <= 1) return 0.0f;
        // This reference survives the recursive calls below because the vector is never resized.
        float &a = area[i * n + j];
        if (a >= 0.0f) return a;
        float best = -1.0f;
        int bestK = -1;
        for (int k = (j + 1) % n; k != i; k = (k + 1) % n) {
            // Float sums depend on order, so the terms are added as the table adds them: triangle,
            // (i, k), then (k, j).
            const float c = isoOctree::triangleSize(p[i], p[j], p[k]) + solve(i, k) + solve(k, j);
            // Strict comparison keeps the earliest k on a tie.
            if (bestK < 0 || c < best) {
                best = c;
                bestK = k;
            }
        }
        split[i * n + j] = bestK;
        return a = best;
    };
    solve(0, 1);
    Triangles out;
    // Emits the parent before its two sub-chains, matching the order in which the explicit stack
    // is popped.
    std::function<void(int, int)> emit = [&](int i, int j) {
        if ((i - j + n) % n <= 1) return;
        const int k = split[i * n + j];
        out.push_back({i, j, k});
        emit(i, k);
        emit(k, j);
    };
    const int k = split[1];
    out.push_back({0, 1, k});
    emit(0, k);
    emit(k, 1);
    return out;
}

TEST(PolygonTriangulation, MatchesTheRecursiveSearchWithNMinusTwoTriangles) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> jitter(-0.3f, 0.3f);
    // Starts at 5 because three and four points take separate branches that never fill the table.
    for (int n = 5; n <= 40; ++n) {
        for (int trial = 0; trial < 3; ++trial) {
            Points points;
            for (int i = 0; i < n; ++i) {
                const float angle = 6.2831853f * float(i) / float(n);
                // Near-planar loops as the extraction makes them, some with
                // whole-number coordinates so that ties occur.
                if (trial == 0)
                    points.push_back({std::round(3 * std::cos(angle)), std::round(3 * std::sin(angle)), 0});
                else
                    points.push_back({std::cos(angle) + jitter(rng), std::sin(angle) + jitter(rng), jitter(rng)});
            }
            const Triangles got = triangulate(points);
            EXPECT_EQ(got.size(), std::size_t(n - 2)) << n;
            EXPECT_EQ(got, reference(points)) << n << " trial " << trial;
        }
    }
    // A long loop: no recursion, so no stack depth to run out of.
    Points ring;
    // The step is 2π / 600, so the points go once round a unit circle, giving 600 - 2 = 598
    // triangles.
    for (int i = 0; i < 600; ++i) ring.push_back({std::cos(0.0104719755f * i), std::sin(0.0104719755f * i), 0});
    EXPECT_EQ(triangulate(ring).size(), 598u);
}

}  // namespace
