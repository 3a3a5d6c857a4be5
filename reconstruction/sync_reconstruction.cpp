#include "parameters/parameters.hpp"
#include "reconstruction/sync_reconstruction_impl.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <Eigen/LU>

#include "util/logging.hpp"
#include "util/profiler.hpp"

namespace reconstruction {
namespace {

CellOctree::Settings octreeSettings(const odometry::SlamParameters &p) {
    CellOctree::Settings s;
    s.voxelSize = p.meshVoxelSize;
    s.minCellPoints = p.meshMinCellPoints;
    s.subdivisionPoints = p.meshSubdivisionPoints;
    s.truncationScale = p.meshTruncationScale;
    return s;
}

}  // namespace

SyncReconstructionImpl::SyncReconstructionImpl(const odometry::SlamParameters &parameters)
    : parameters(parameters), random(0), octree_(octreeSettings(parameters)) {}

std::unique_ptr<SyncReconstruction> SyncReconstruction::create(const odometry::SlamParameters &parameters) {
    return std::make_unique<SyncReconstructionImpl>(parameters);
}

void SyncReconstructionImpl::reconstruct(const std::vector<lumorix::mapping::KeyFrame> &keyFrames, Mesh &mesh) {
    if (util::Profiler *profiler = util::globalProfiler(util::GlobalProfiler::RECONSTRUCTION)) profiler->startFrame();
    mesh.clear();
    if (keyFrames.empty()) return;
    if (parameters.texturizeMesh && !texturingWarned) {
        util::warn("mesh texturing is not built yet");
        texturingWarned = true;
    }
    samples_.clear();
    for (const auto &keyFrame : keyFrames) gather(keyFrame);
    octree_.build(samples_);
    fuseSamples();
    isoOctree::Octree<float>::extractMesh(octree_, surface_);
    fillMesh(mesh);

    // Only the transforms of key frames still in the input are kept.
    std::set<std::int32_t> current;
    for (const auto &keyFrame : keyFrames) current.insert(static_cast<std::int32_t>(keyFrame.id));
    for (auto it = keyFrameWorldToCamera.begin(); it != keyFrameWorldToCamera.end();)
        it = current.count(it->first) ? std::next(it) : keyFrameWorldToCamera.erase(it);
}

void SyncReconstructionImpl::gather(const lumorix::mapping::KeyFrame &keyFrame) {
    const auto id = static_cast<std::int32_t>(keyFrame.id);
    const lumorix::CameraPose &pose = keyFrame.frameSet->primaryFrame->cameraPose;
    const lumorix::Vector3d centre = pose.getPosition();
    const lumorix::Matrix4d m = pose.pose.asMatrix();
    Eigen::Matrix4f cameraToWorld;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) cameraToWorld(r, c) = static_cast<float>(m[r][c]);
    keyFrameWorldToCamera[id] = cameraToWorld.inverse();
    LUMORIX_ASSERT(keyFrame.pointCloud, 83);
    const lumorix::mapping::PointCloud &cloud = *keyFrame.pointCloud;

    const Eigen::Matrix3f rotation = cameraToWorld.topLeftCorner<3, 3>();
    const Eigen::Vector3f c(static_cast<float>(centre.x), static_cast<float>(centre.y), static_cast<float>(centre.z));
    const bool normals = cloud.hasNormals(), colors = cloud.hasColors();
    const std::uint64_t size = cloud.size();
    for (std::uint64_t i = 0; i < size; ++i) {
        const lumorix::Vector3f p = cloud.getPosition(i);
        const Eigen::Vector4f h = cameraToWorld * Eigen::Vector4f(p.x, p.y, p.z, 1.0f);
        const Eigen::Vector3f x = h.head<3>() / h.w();
        // A non-finite point would spoil the sample cube.
        if (!x.allFinite()) continue;
        const Eigen::Vector3f delta = x - c;
        const float d = delta.norm();
        // d <= 0: a point at the camera centre has no direction and no weight.
        if (!(d > 0.0f) || d < parameters.meshMinDepth || d > parameters.meshMaxDepth) continue;
        const Eigen::Vector3f view = delta / d;
        Eigen::Vector3f inward = view;
        if (normals) {
            const lumorix::Vector3f n = cloud.getNormal(i);
            inward = -(rotation * Eigen::Vector3f(n.x, n.y, n.z));
            if (!inward.allFinite()) inward = view;
        }
        SurfaceSample s;
        for (int a = 0; a < 3; ++a) {
            s.position[a] = x[a];
            s.inward[a] = inward[a];
            s.view[a] = view[a];
            s.color[a] = 0.0f;
        }
        s.keyFrameId = 0;
        s.distance = d;
        if (colors) {
            std::uint8_t rgb[3] = {0, 0, 0};
            cloud.getRGB24(i, rgb);
            for (int a = 0; a < 3; ++a) s.color[a] = static_cast<float>(rgb[a]) / 255.0f;
            if (parameters.meshSkipUncoloredPoints &&
                s.color[0] * s.color[0] + s.color[1] * s.color[1] + s.color[2] * s.color[2] <= 0.0f)
                continue;
        }
        samples_.push_back(s);
    }
}

int SyncReconstructionImpl::fuse(const float point[3], float value, float weight) {
    int depth = -1;
    OctreeNode *node = octree_.leaf(point, depth);
    if (!node) return -1;
    const float t = octree_.codeCube().edge / static_cast<float>(std::uint64_t(1) << depth) *
                    parameters.meshTruncationScale;
    const float oldWeight = node->weight, oldValue = node->value;
    const float sign = value < 0.0f ? -1.0f : 1.0f;
    node->weight = oldWeight + weight;
    node->value = (std::min(t, std::fabs(value)) * sign * weight + oldWeight * oldValue) / (oldWeight + weight);
    return depth;
}

void SyncReconstructionImpl::fuseSamples() {
    const std::uint32_t front = parameters.meshSamplesInFront, behind = parameters.meshSamplesBehind;
    const bool randomSampling = parameters.meshRandomSampling;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const float edge = octree_.codeCube().edge;
    for (const SurfaceSample &s : samples_) {
        const float w = static_cast<float>(1.0 / s.distance);
        const int depth = fuse(s.position, 0.0f, w);
        if (depth <= 0) continue;
        float p[3];
        for (std::uint32_t i = 1; i <= front; ++i) {
            const float f = randomSampling ? static_cast<float>(uniform(random))
                                           : static_cast<float>(i) / static_cast<float>(front);
            const auto u = static_cast<float>((1.0 - static_cast<double>(parameters.meshFrontSampleOffset)) *
                                              static_cast<double>(s.distance) * static_cast<double>(f) * f);
            for (int a = 0; a < 3; ++a) p[a] = s.position[a] - u * s.view[a];
            fuse(p, u, w / static_cast<float>(front));
        }
        const double e = static_cast<double>(edge / static_cast<float>(std::uint64_t(1) << depth) *
                                             parameters.meshTruncationScale);
        for (std::uint32_t i = 1; i <= behind; ++i) {
            const float f = randomSampling ? static_cast<float>(uniform(random))
                                           : static_cast<float>(i) / static_cast<float>(behind);
            const auto u = static_cast<float>(e * static_cast<double>(f) * f);
            for (int a = 0; a < 3; ++a) p[a] = s.position[a] + u * s.inward[a];
            fuse(p, -u, w / static_cast<float>(behind));
        }
    }
}

void SyncReconstructionImpl::fillMesh(Mesh &mesh) const {
    mesh.clear();
    mesh.vertices.reserve(surface_.vertices.size());
    for (const auto &v : surface_.vertices) mesh.vertices.push_back(v);
    mesh.faceVertices.reserve(surface_.triangles.size());
    mesh.faceNormals.reserve(surface_.triangles.size());
    mesh.normals.reserve(surface_.triangles.size());
    for (const auto &t : surface_.triangles) {
        const std::array<std::uint32_t, 3> corners = {static_cast<std::uint32_t>(t[0]), static_cast<std::uint32_t>(t[1]),
                                                      static_cast<std::uint32_t>(t[2])};
        const auto &a = mesh.vertices[corners[0]], &b = mesh.vertices[corners[1]], &c = mesh.vertices[corners[2]];
        const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const float v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        std::array<float, 3> n = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const float squared = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
        if (squared > 0.0f) {
            const float length = std::sqrt(squared);
            for (float &x : n) x /= length;
        }
        const auto normalIndex = static_cast<std::uint32_t>(mesh.normals.size());
        mesh.normals.push_back(n);
        mesh.faceVertices.push_back(corners);
        mesh.faceNormals.push_back({normalIndex, normalIndex, normalIndex});
    }
}

}  // namespace reconstruction
