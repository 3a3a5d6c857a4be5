// Minimal-area triangulation of the extraction's polygons.

#include <cmath>

#include "reconstruction/iso_octree/octree.hpp"

namespace isoOctree {

float triangleSize(const std::array<float, 3> &p, const std::array<float, 3> &q, const std::array<float, 3> &r) {
    const float a[3] = {p[0] - r[0], p[1] - r[1], p[2] - r[2]};
    const float b[3] = {q[0] - r[0], q[1] - r[1], q[2] - r[2]};
    const float c[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    return std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
}

void PolygonTriangulator::triangulate(const std::vector<std::array<float, 3>> &p,
                                      std::vector<std::array<int, 3>> &triangles) {
    const int n = static_cast<int>(p.size());
    if (n < 3) return;
    if (n == 3) {
        triangles.push_back({0, 1, 2});
        return;
    }
    if (n == 4) {
        const float a = triangleSize(p[0], p[1], p[2]) + triangleSize(p[2], p[3], p[0]);
        const float b = triangleSize(p[0], p[1], p[3]) + triangleSize(p[3], p[1], p[2]);
        if (a > b) {
            triangles.push_back({0, 1, 3});
            triangles.push_back({3, 1, 2});
        } else {
            triangles.push_back({0, 1, 2});
            triangles.push_back({2, 3, 0});
        }
        return;
    }

    // area(i, j): least total size of the chain running forward from j to i,
    // closed by the chord (i, j). Filled bottom-up by chain length over the
    // chains inside 1, 2, ..., n - 1, 0, which are all that area(0, 1) needs;
    // candidates are tried in increasing k and a later k wins only when
    // strictly smaller, as a memoised top-down search would choose.
    area.assign(static_cast<std::size_t>(n) * n, -1.0f);
    split.assign(static_cast<std::size_t>(n) * n, -1);
    auto at = [n](int i, int j) { return static_cast<std::size_t>(i) * n + j; };
    for (int j = 0; j < n; ++j) {
        area[at((j + 1) % n, j)] = 0.0f;
    }
    for (int length = 2; length <= n - 1; ++length) {
        for (int start = 1; start + length <= n; ++start) {
            const int j = start, i = (start + length) % n;
            float best = -1.0f;
            int bestK = -1;
            for (int step = 1; step < length; ++step) {
                const int k = (j + step) % n;
                float candidate = triangleSize(p[i], p[j], p[k]);
                if (bestK >= 0 && candidate > best) continue;
                candidate += area[at(i, k)];
                if (bestK >= 0 && candidate > best) continue;
                candidate += area[at(k, j)];
                if (bestK < 0 || candidate < best) {
                    best = candidate;
                    bestK = k;
                }
            }
            area[at(i, j)] = best;
            split[at(i, j)] = bestK;
        }
    }

    const int k = split[at(0, 1)];
    triangles.push_back({0, 1, k});
    // Chains still to emit, the next on top: (i, k) before (k, j).
    stack.clear();
    stack.push_back({k, 1});
    stack.push_back({0, k});
    while (!stack.empty()) {
        const auto [i, j] = stack.back();
        stack.pop_back();
        if ((i - j + n) % n <= 1) continue;
        const int m = split[at(i, j)];
        triangles.push_back({i, j, m});
        stack.push_back({m, j});
        stack.push_back({i, m});
    }
}

void PolygonTriangulator::triangulateAll(const std::vector<std::array<float, 3>> &vertices,
                                         const PolygonList &polygons, TriangleMesh &mesh) {
    mesh.triangles.clear();
    for (std::size_t p = 0; p < polygons.size(); ++p) {
        const std::int32_t *polygon = polygons.first(p);
        polygonPoints.clear();
        for (const std::int32_t *v = polygon; v != polygons.last(p); ++v)
            polygonPoints.push_back(vertices[static_cast<std::size_t>(*v)]);
        polygonTriangles.clear();
        triangulate(polygonPoints, polygonTriangles);
        for (const auto &t : polygonTriangles)
            mesh.triangles.push_back({polygon[t[0]], polygon[t[1]], polygon[t[2]]});
    }
}

void polygonsToTriangles(const std::vector<std::array<float, 3>> &vertices, const PolygonList &polygons,
                         TriangleMesh &mesh) {
    PolygonTriangulator triangulator;
    triangulator.triangulateAll(vertices, polygons, mesh);
}

}  // namespace isoOctree
