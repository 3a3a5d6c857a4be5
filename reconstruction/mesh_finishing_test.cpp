// Mesh finishing: smoothing against the raw extraction on noisy data, vertex
// normals, weights and colours from the cells, and face quality.

#include "reconstruction/mesh_finishing.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "reconstruction/sync_reconstruction_impl.hpp"
#include "reconstruction/test_support.hpp"

namespace {

using reconstruction::CellOctree;
using reconstruction::Mesh;
using reconstruction::SurfaceSample;
using reconstruction::SyncReconstructionImpl;
using reconstruction::VertexInfo;
using namespace reconstructionTest;

constexpr double kRadius = 0.6;

/// Key frames around a sphere of radius 0.6 m at the origin, the points of
/// each view's visible cap with isotropic noise of `noise` metres and exact
/// normals; cameras 1.8 m from the centre on three rings.
std::vector<reconstruction::KeyFrameInput> sphereKeyFrames(double noise, int half = 40) {
    std::vector<reconstruction::KeyFrameInput> keyFrames;
    std::mt19937 rng(3);
    std::normal_distribution<double> gauss(0.0, noise);
    int id = 1;
    for (double elevation : {-0.9, 0.0, 0.9})
        for (int k = 0; k < 8; ++k) {
            const double azimuth = k * M_PI / 4 + elevation;
            const Eigen::Vector3d c = 1.8 * Eigen::Vector3d(std::cos(azimuth) * std::cos(elevation),
                                                            std::sin(azimuth) * std::cos(elevation), std::sin(elevation));
            const Eigen::Vector3d z = (-c).normalized();
            const Eigen::Vector3d x = z.cross(Eigen::Vector3d::UnitZ()).normalized();
            const Eigen::Vector3d y = z.cross(x);
            Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
            m.block<3, 1>(0, 0) = x;
            m.block<3, 1>(0, 1) = y;
            m.block<3, 1>(0, 2) = z;
            m.block<3, 1>(0, 3) = c;
            const Eigen::Matrix4d toCamera = m.inverse();
            auto cloud = std::make_shared<util::PointCloud>();
            // Rays through a grid of pixels, intersected with the sphere.
            for (int v = -half; v <= half; ++v)
                for (int u = -half; u <= half; ++u) {
                    const Eigen::Vector3d ray =
                        (m.topLeftCorner<3, 3>() * Eigen::Vector3d(0.4 * u / half, 0.4 * v / half, 1.0)).normalized();
                    const double b = c.dot(ray), disc = b * b - (c.squaredNorm() - kRadius * kRadius);
                    if (disc <= 0) continue;
                    const Eigen::Vector3d p = c + (-b - std::sqrt(disc)) * ray;
                    // Drawn z, y, x in a fixed order, so that every compiler makes the same points.
                    const double noiseZ = gauss(rng), noiseY = gauss(rng), noiseX = gauss(rng);
                    const Eigen::Vector3d noisy = p + Eigen::Vector3d(noiseX, noiseY, noiseZ);
                    cloud->positions.push_back((toCamera * noisy.homogeneous()).head<3>().cast<float>());
                    cloud->normals.push_back((toCamera.topLeftCorner<3, 3>() * p.normalized()).cast<float>());
                }
            keyFrames.push_back(makeKeyFrame(id++, util::SE3::fromMatrix(m), cloud));
        }
    return keyFrames;
}

double sphereRms(const std::vector<std::array<float, 3>> &vertices) {
    double sum = 0.0;
    for (const auto &v : vertices) {
        const double e = Eigen::Vector3d(v[0], v[1], v[2]).norm() - kRadius;
        sum += e * e;
    }
    return std::sqrt(sum / static_cast<double>(vertices.size()));
}

TEST(MeshFinishing, SmoothingBringsNoisyVerticesToTheSurface) {
    // Sparse samples (13 x 13 rays per view, about 10 cm apart on the sphere):
    // few points per cell, so the raw corner values carry the noise. With dense
    // samples the cells' plane fits already put the raw vertices within about
    // 2 mm, and the smoothing's shrinkage on this 0.6 m sphere (cells of 5 to
    // 10 cm) raises the RMS to about 4 mm instead (see the notes of this test
    // in the README).
    odometry::SlamParameters p;
    SyncReconstructionImpl reconstruction(p);
    Mesh mesh;
    reconstruction.reconstruct(sphereKeyFrames(0.01, 6), mesh);
    ASSERT_GT(mesh.faceCount(), 500u);
    isoOctree::TriangleMesh raw;
    isoOctree::Octree<float>::extractMesh(reconstruction.octree(), raw);
    ASSERT_EQ(raw.vertices.size(), mesh.vertices.size());
    const double before = sphereRms(raw.vertices), after = sphereRms(mesh.vertices);
    std::printf("sphere, 1 cm noise: vertex RMS %.4f m raw, %.4f m smoothed (%.0f %% lower)\n", before, after,
                100.0 * (1.0 - after / before));
    EXPECT_LE(after, 0.8 * before);
    // Finished mesh: one flat normal per face, colour indices equal to vertex
    // indices, and with the default minimum quality (-1) no face is dropped.
    EXPECT_EQ(mesh.faceCount(), raw.triangles.size());
    EXPECT_EQ(mesh.normals.size(), mesh.faceCount());
    for (std::size_t f = 0; f < mesh.faceCount(); ++f) {
        EXPECT_EQ(mesh.faceColors[f], mesh.faceVertices[f]);
        EXPECT_EQ(mesh.faceNormals[f][0], f);
    }
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

/// The room with one uniform colour per surface (its tint); the surface of
/// every cloud point is known from the observations, which are in cloud order.
struct UniformRoom {
    std::unique_ptr<RoomKeyFrames> room = renderRoom();
    std::vector<std::array<std::uint8_t, 3>> colours;
    UniformRoom() {
        for (const auto &s : room->scene.surfaces())
            colours.push_back({static_cast<std::uint8_t>(s.colour.x() * 255.0f), static_cast<std::uint8_t>(s.colour.y() * 255.0f),
                               static_cast<std::uint8_t>(s.colour.z() * 255.0f)});
        std::size_t next = 0;
        for (auto &keyFrame : room->keyFrames) {
            auto &cloud = cloudOf(keyFrame);
            cloud.colors.clear();
            for (std::size_t i = 0; i < cloud.positions.size(); ++i)
                cloud.colors.addRgb(colours[static_cast<std::size_t>(room->observations[next++].surface)].data());
        }
    }
    /// The surface a vertex lies on when it is more than `margin` from any other.
    int interiorSurface(const std::array<float, 3> &v, double margin) const {
        return reconstructionTest::interiorSurface(room->scene, Eigen::Vector3d(v[0], v[1], v[2]), margin);
    }
};

TEST(MeshFinishing, RoomVertexColoursAndDistances) {
    const UniformRoom uniform;
    odometry::SlamParameters p;
    SyncReconstructionImpl reconstruction(p);
    Mesh mesh;
    reconstruction.reconstruct(uniform.room->keyFrames, mesh);
    ASSERT_EQ(mesh.colors.size(), mesh.vertices.size());
    std::size_t interior = 0, close = 0;
    for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
        const int s = uniform.interiorSurface(mesh.vertices[i], p.meshVoxelSize);
        if (s < 0) continue;
        ++interior;
        std::uint8_t rgb[3];
        mesh.colors.getRgb(rgb, i);
        int worst = 0;
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(rgb[c]) - int(uniform.colours[s][c])));
        close += worst <= 5 ? 1 : 0;
    }
    const double share = static_cast<double>(close) / static_cast<double>(interior);
    std::printf("uniform room: %zu interior vertices, %.4f within 5/255 of their surface's colour\n", interior, share);
    ASSERT_GT(interior, 1000u);
    EXPECT_GE(share, 0.95);

    // Smoothing does not move the room's vertices away from its surfaces.
    isoOctree::TriangleMesh raw;
    isoOctree::Octree<float>::extractMesh(reconstruction.octree(), raw);
    std::vector<double> before, after;
    for (const auto &v : raw.vertices) before.push_back(sceneDistance(uniform.room->scene, Eigen::Vector3d(v[0], v[1], v[2])));
    for (const auto &v : mesh.vertices) after.push_back(sceneDistance(uniform.room->scene, Eigen::Vector3d(v[0], v[1], v[2])));
    const double p95Before = percentile(before, 0.95), p95After = percentile(after, 0.95);
    std::printf("room vertex distance p95: %.4f m raw, %.4f m smoothed\n", p95Before, p95After);
    EXPECT_LE(p95After, p95Before);
}

/// A square patch of samples on the plane z = 0 (inward -z, so the outward
/// normal is +z), `perSide` squared samples 2 mm apart around (x0, y0), colour
/// `rgb`, 1 m from the camera.
void addPlane(std::vector<SurfaceSample> &samples, float x0, float y0, int perSide, const float rgb[3]) {
    for (int i = 0; i < perSide; ++i)
        for (int j = 0; j < perSide; ++j) {
            SurfaceSample s{};
            s.position[0] = x0 + 0.002f * static_cast<float>(i - perSide / 2);
            s.position[1] = y0 + 0.002f * static_cast<float>(j - perSide / 2);
            s.position[2] = 0.0f;
            s.inward[2] = -1.0f;
            s.view[2] = -1.0f;
            for (int c = 0; c < 3; ++c) s.color[c] = rgb[c];
            s.distance = 1.0f;
            samples.push_back(s);
        }
}

TEST(MeshFinishing, NormalsAndColoursFromHandBuiltCells) {
    // Two patches far apart fix the cube; the finest cells hold one patch each.
    std::vector<SurfaceSample> samples;
    const float red[3] = {0.8f, 0.2f, 0.1f}, blue[3] = {0.1f, 0.2f, 0.9f};
    addPlane(samples, 0.0f, 0.0f, 30, red);
    addPlane(samples, 1.0f, 1.0f, 30, blue);
    // A bound corner of the cube in z so the plane lies inside it.
    SurfaceSample low{}, high{};
    low.position[2] = -0.5f;
    high.position[2] = 0.5f;
    low.distance = high.distance = 1.0f;
    samples.push_back(low);
    samples.push_back(high);
    CellOctree::Settings settings;
    settings.voxelSize = 0.01f;
    CellOctree octree(settings);
    octree.build(samples);

    float normal[3], centroid[3];
    const float onRed[3] = {0.001f, 0.001f, 0.001f};
    ASSERT_TRUE(reconstruction::estimateNormal(octree, onRed, normal, centroid));
    EXPECT_NEAR(normal[2], 1.0f, 1e-5f) << "outward: against the samples' inward direction";
    EXPECT_NEAR(centroid[2], 0.0f, 1e-5f);
    // The finest depth with a plane wins: near the blue patch its own cells.
    const float onBlue[3] = {1.001f, 1.001f, 0.001f};
    ASSERT_TRUE(reconstruction::estimateNormal(octree, onBlue, normal, centroid));
    EXPECT_NEAR(centroid[0], 1.0f, 0.01f);
    // With no plane-estimated cell (too few samples anywhere) there is no estimate.
    {
        std::vector<SurfaceSample> few;
        addPlane(few, 0.0f, 0.0f, 3, red);
        CellOctree sparse(settings);
        sparse.build(few);
        EXPECT_FALSE(reconstruction::estimateNormal(sparse, onRed, normal, centroid));
        EXPECT_EQ(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2], 0.0f);
        EXPECT_EQ(centroid[0] * centroid[0] + centroid[1] * centroid[1] + centroid[2] * centroid[2], 0.0f);
    }

    // Fine colour (voxel size above half the finest cell edge) from the samples,
    // coarse colour from the cell means: both give the patch's colour, and the
    // weight follows the edge the colour came from.
    const float finestEdge = octree.codeCube().edge / static_cast<float>(1 << octree.maxDepth());
    for (const float voxel : {finestEdge, finestEdge / 4}) {
        const VertexInfo info = reconstruction::computeVertexInfo(octree, samples, voxel, onRed);
        SCOPED_TRACE(voxel);
        // Within one: a cell colour is a byte again divided by 255.
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(info.color[c], reconstruction::colorToByte(red[c]), 1);
        EXPECT_FLOAT_EQ(info.weight, std::min(1.0f, voxel / finestEdge * 2.5f));
        EXPECT_NEAR(info.normal[2], 1.0f, 1e-5f);
    }

    // Without any coloured sample a vertex is black with weight 0.
    for (auto &s : samples) s.color[0] = s.color[1] = s.color[2] = 0.0f;
    octree.build(samples);
    const VertexInfo none = reconstruction::computeVertexInfo(octree, samples, 0.01f, onRed);
    EXPECT_EQ(none.weight, 0.0f);
    EXPECT_EQ(none.color[0] + none.color[1] + none.color[2], 0);
}

TEST(MeshFinishing, ColourBytesAndFaceQuality) {
    const struct {
        float value;
        int byte;
    } bytes[] = {{0.0f, 0}, {0.0039f, 0}, {0.004f, 1}, {0.5f, 127}, {0.998f, 254}, {0.9999f, 254}, {1.0f, 255},
                 {2.0f, 255}, {-1.0f, 0}};
    for (const auto &b : bytes) EXPECT_EQ(reconstruction::colorToByte(b.value), b.byte) << b.value;

    const float up[3] = {0, 0, 1};
    auto info = [](float nz, float weight) {
        VertexInfo v;
        v.normal[2] = nz;
        v.weight = weight;
        return v;
    };
    const struct {
        VertexInfo a, b, c;
        float quality;
    } faces[] = {
        {info(1, 1), info(1, 1), info(1, 1), 1.0f},
        {info(0.3f, 1), info(0.2f, 1), info(0.1f, 1), 0.6f},       // the best vertex, doubled
        {info(-1, 1), info(-1, 1), info(-1, 1), 0.0f},             // facing away: at least 0
        {info(1, 0.5f), info(1, 1), info(1, 0), 0.5f},             // times the mean weight
        {info(0, 0), info(0, 0), info(0, 0), 0.0f},                // vertices no cell explains
    };
    for (const auto &f : faces) EXPECT_NEAR(reconstruction::faceQuality(up, f.a, f.b, f.c), f.quality, 1e-6f);
}

TEST(MeshFinishing, SmoothingStepsWithoutPlanes) {
    // No cells at all: only the neighbour averaging and, in the first four
    // passes, the pull-back to the start act. A triangle keeps its centroid and
    // shrinks by the product of the pass factors; a lone vertex stays put.
    std::vector<SurfaceSample> none;
    CellOctree octree{CellOctree::Settings()};
    octree.build(none);
    isoOctree::TriangleMesh surface;
    surface.vertices = {{0, 0, 0}, {3, 0, 0}, {0, 3, 0}, {7, 7, 7}};
    surface.triangles = {{0, 1, 2}};
    reconstruction::VertexAdjacency adjacency;
    reconstruction::smoothVertices(octree, surface, adjacency);
    double scale = 1.0;
    for (int pass = 0; pass < 5; ++pass) {
        const double g = 0.5 / (pass + 1);
        scale *= 1.0 - 1.5 * g;
        if (pass < 4) scale = 0.05 + 0.95 * scale;
    }
    const Eigen::Vector3f centre(1, 1, 0);
    const Eigen::Vector3f start[3] = {{0, 0, 0}, {3, 0, 0}, {0, 3, 0}};
    for (int v = 0; v < 3; ++v) {
        const Eigen::Vector3f p(surface.vertices[v][0], surface.vertices[v][1], surface.vertices[v][2]);
        EXPECT_LT((p - (centre + static_cast<float>(scale) * (start[v] - centre))).norm(), 1e-5f) << v;
    }
    EXPECT_EQ(surface.vertices[3], (std::array<float, 3>{7, 7, 7}));
    EXPECT_EQ(adjacency.ranges[3], (std::pair<std::uint64_t, std::uint64_t>(0, 0)));
    EXPECT_EQ(adjacency.neighbours, (std::vector<std::uint64_t>{1, 2, 0, 2, 0, 1}));
}

}  // namespace
