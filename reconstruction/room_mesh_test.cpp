// The dense reconstruction of the synthetic room against the room's true
// surfaces.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "reconstruction/sync_reconstruction_impl.hpp"
#include "reconstruction/test_support.hpp"

namespace {

using reconstruction::Mesh;
using reconstruction::SyncReconstructionImpl;
using namespace reconstructionTest;

// Renders the synthetic room, reconstructs a mesh from its key frames and holds the result to
// limits on distance, orientation and coverage. Each test passes the mesh to measure, which checks
// vertices and faces against the scene and, when asked, seen scene points against the mesh through
// the MeshDistance grid. The two directions complement each other: stray geometry shows in the
// vertex distances, holes in the coverage. report prints the figures before the limits are tested,
// so they are there when a test fails.
double percentileOf(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    // The rank is rounded down without interpolation: for 5 values and q = 0.95 the index is
    // trunc(3.8) = 3, the second largest.
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// Point-to-triangle distance.
double triangleDistance(const Eigen::Vector3d &p, const Eigen::Vector3d &a, const Eigen::Vector3d &b,
                        const Eigen::Vector3d &c) {
    // Finds which part of the triangle is nearest to p, a corner, an edge or the inside, and
    // measures to that. The order matters: later tests reuse the products computed before them,
    // and the inside case holds only once the corners and edges are ruled out.
    const Eigen::Vector3d ab = b - a, ac = c - a, ap = p - a;
    const double d1 = ab.dot(ap), d2 = ac.dot(ap);
    if (d1 <= 0 && d2 <= 0) return (p - a).norm();
    const Eigen::Vector3d bp = p - b;
    const double d3 = ab.dot(bp), d4 = ac.dot(bp);
    if (d3 >= 0 && d4 <= d3) return (p - b).norm();
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return (p - (a + ab * (d1 / (d1 - d3)))).norm();
    const Eigen::Vector3d cp = p - c;
    const double d5 = ab.dot(cp), d6 = ac.dot(cp);
    if (d6 >= 0 && d5 <= d6) return (p - c).norm();
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return (p - (a + ac * (d2 / (d2 - d6)))).norm();
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0)
        return (p - (b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6))))).norm();
    // va, vb and vc are the unscaled barycentric weights of a, b and c. With a = (0,0,0), b =
    // (1,0,0), c = (0,1,0) and p = (0.25,0.25,2) they are 0.5, 0.25 and 0.25, the foot point is
    // (0.25,0.25,0) and the distance is 2.
    const double denom = 1.0 / (va + vb + vc);
    return (p - (a + ab * (vb * denom) + ac * (vc * denom))).norm();
}

// Distance from points to a mesh, through a grid of triangle bounding boxes.
class MeshDistance {
public:
    // A face is listed in each cell its bounding box touches, so the cell holding a point of the
    // triangle lists that triangle; near depends on this.
    MeshDistance(const Mesh &mesh, double cell) : mesh(mesh), cell(cell) {
        for (std::size_t f = 0; f < mesh.faceCount(); ++f) {
            Eigen::Vector3d lo = Eigen::Vector3d::Constant(1e300), hi = -lo;
            for (int k = 0; k < 3; ++k) {
                const auto &v = mesh.vertices[mesh.faceVertices[f][k]];
                const Eigen::Vector3d p(v[0], v[1], v[2]);
                lo = lo.cwiseMin(p);
                hi = hi.cwiseMax(p);
            }
            const auto a = key(lo), b = key(hi);
            for (long x = a[0]; x <= b[0]; ++x)
                for (long y = a[1]; y <= b[1]; ++y)
                    for (long z = a[2]; z <= b[2]; ++z) grid[hash({x, y, z})].push_back(f);
        }
    }
    /// Whether a triangle lies within `limit` (at most the grid cell) of p.
    bool near(const Eigen::Vector3d &p, double limit) const {
        // The closest point of a triangle within the limit is at most one cell away along each
        // axis, so 27 cells are enough. With cell 0.05, p.x = 0.049 and limit 0.05 the reach is
        // -0.001 to 0.099, cells -1 to 1. A larger limit could miss triangles.
        const auto k = key(p);
        for (long x = k[0] - 1; x <= k[0] + 1; ++x)
            for (long y = k[1] - 1; y <= k[1] + 1; ++y)
                for (long z = k[2] - 1; z <= k[2] + 1; ++z) {
                    const auto found = grid.find(hash({x, y, z}));
                    if (found == grid.end()) continue;
                    for (std::size_t f : found->second)
                        if (distance(f, p) <= limit) return true;
                }
        return false;
    }

private:
    // floor keeps the cells equally wide across zero: -0.01 falls in cell -1, where a plain cast
    // would put it in cell 0 with 0.01.
    std::array<long, 3> key(const Eigen::Vector3d &p) const {
        return {long(std::floor(p.x() / cell)), long(std::floor(p.y() / cell)), long(std::floor(p.z() / cell))};
    }
    // Different cells may share a hash. Their faces then share a bucket, which costs time but
    // changes no answer, because near measures the real distance.
    static long hash(const std::array<long, 3> &k) { return (k[0] * 73856093L) ^ (k[1] * 19349663L) ^ (k[2] * 83492791L); }
    double distance(std::size_t f, const Eigen::Vector3d &p) const {
        Eigen::Vector3d c[3];
        for (int k = 0; k < 3; ++k) {
            const auto &v = mesh.vertices[mesh.faceVertices[f][k]];
            c[k] = Eigen::Vector3d(v[0], v[1], v[2]);
        }
        return triangleDistance(p, c[0], c[1], c[2]);
    }
    // Held by reference: the mesh must outlive this object and keep its vertices and faces
    // unchanged, since the grid stores face indices.
    const Mesh &mesh;
    double cell;
    std::unordered_map<long, std::vector<std::size_t>> grid;
};

struct Figures {
    double p50 = 0, p95 = 0, mean = 0, max = 0;
    double coveredPatches = 0;
    double facing = 0;
    std::size_t patches = 0;
};

Figures measure(const RoomKeyFrames &room, const Mesh &mesh, const odometry::SlamParameters &p, bool coverage = true) {
    Figures f;
    std::vector<double> distances;
    for (const auto &v : mesh.vertices) distances.push_back(sceneDistance(room.scene, Eigen::Vector3d(v[0], v[1], v[2])));
    f.p50 = percentileOf(distances, 0.5);
    f.p95 = percentileOf(distances, 0.95);
    for (double d : distances) {
        f.mean += d / double(distances.size());
        f.max = std::max(f.max, d);
    }

    long facing = 0;
    for (std::size_t i = 0; i < mesh.faceCount(); ++i) {
        Eigen::Vector3d c = Eigen::Vector3d::Zero();
        for (int k = 0; k < 3; ++k) {
            const auto &v = mesh.vertices[mesh.faceVertices[i][k]];
            c += Eigen::Vector3d(v[0], v[1], v[2]) / 3.0;
        }
        // Receives the index of the surface nearest to the centroid; the face counts as facing
        // when its normal is less than 90 degrees from that surface's.
        int nearest = -1;
        sceneDistance(room.scene, c, &nearest);
        const auto &n = mesh.normals[mesh.faceNormals[i][0]];
        if (Eigen::Vector3d(n[0], n[1], n[2]).dot(room.scene.surfaces()[nearest].normal()) > 0) ++facing;
    }
    f.facing = mesh.faceCount() ? double(facing) / double(mesh.faceCount()) : 0.0;
    if (!coverage) return f;

    // Holes: 20 cm patches of the surfaces seen by at least three key frames
    // within the depth limits.
    struct Patch {
        std::vector<int> keyFrames;
        long points = 0, covered = 0;
    };
    std::map<std::array<long, 3>, Patch> patches;
    const MeshDistance toMesh(mesh, 0.05);
    for (const Observation &o : room.observations) {
        // gather drops points by the same two limits, so no mesh is expected there.
        if (o.range < p.meshMinDepth || o.range > p.meshMaxDepth) continue;
        const auto &s = room.scene.surfaces()[o.surface];
        const Eigen::Vector3d d = o.point - s.origin;
        // Patches are numbered per surface: a point 0.5 m along axisU and -0.1 m along axisV falls
        // in patch (2, -1).
        Patch &patch = patches[{o.surface, long(std::floor(d.dot(s.axisU) / 0.2)), long(std::floor(d.dot(s.axisV) / 0.2))}];
        if (std::find(patch.keyFrames.begin(), patch.keyFrames.end(), o.keyFrame) == patch.keyFrames.end())
            patch.keyFrames.push_back(o.keyFrame);
        ++patch.points;
        if (toMesh.near(o.point, 0.05)) ++patch.covered;
    }
    long good = 0;
    for (const auto &[key, patch] : patches) {
        if (patch.keyFrames.size() < 3) continue;
        ++f.patches;
        // A patch of 10 points needs all 10 covered, since 9 is below 9.5.
        if (double(patch.covered) >= 0.95 * double(patch.points)) ++good;
    }
    f.coveredPatches = f.patches ? double(good) / double(f.patches) : 0.0;
    return f;
}

void report(const char *name, const Figures &f, const Mesh &mesh) {
    std::printf("%s: %zu vertices, %zu faces; vertex distance p50 %.4f p95 %.4f mean %.4f max %.4f m; "
                "%zu patches, %.4f covered; %.4f of faces facing the seen side\n",
                name, mesh.vertices.size(), mesh.faceCount(), f.p50, f.p95, f.mean, f.max, f.patches,
                f.coveredPatches, f.facing);
}

TEST(RoomMesh, AgainstTheTrueSurfaces) {
    const auto room = renderRoom();
    odometry::SlamParameters p;
    SyncReconstructionImpl reconstruction(p);
    Mesh mesh;
    reconstruction.reconstruct(room->keyFrames, mesh);
    const Figures f = measure(*room, mesh, p);
    report("exact depth", f, mesh);
    EXPECT_LE(f.p50, 0.01);
    EXPECT_GE(f.coveredPatches, 0.95);
    // One sheet: corners behind the observed surfaces that no fusion reached,
    // or only the far side of the band, have no value and get no faces, so
    // the band does not close into a second sheet facing away from the
    // cameras. Measured: p95 4.3 cm, 99.9 % facing, 98.7 % of patches covered.
    EXPECT_LE(f.p95, 0.05);
    EXPECT_GE(f.facing, 0.99);
}

TEST(RoomMesh, WithDepthNoise) {
    RoomOptions options;
    options.depthNoise = 0.01;
    const auto room = renderRoom(options);
    odometry::SlamParameters p;
    SyncReconstructionImpl reconstruction(p);
    Mesh mesh;
    reconstruction.reconstruct(room->keyFrames, mesh);
    // Coverage is off, so the patch figures stay 0 and the printed "0 patches" is no measurement.
    const Figures f = measure(*room, mesh, p, false);
    report("1 % depth noise", f, mesh);
    // Measured: p95 5.7 cm, 99.7 % facing.
    EXPECT_LE(f.p50, 0.025);
    EXPECT_LE(f.p95, 0.075);
    EXPECT_GE(f.facing, 0.99);
}

}  // namespace
