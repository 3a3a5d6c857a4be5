#include "slam/map/map_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

/// The rotation block written for `rotation`: the matrix of the normalised
/// quaternion after its three smaller components are put on a 2^-40 grid and
/// the largest is made up from them (moving the rotation by about 1e-12 rad).
/// Reading that block gives the grid values back to well within half a grid
/// step, so a loaded map is written again with the very same bytes. Components
/// within 1e-9 of the largest count as equal to it, the first of them taken,
/// which keeps the choice the same on every save.
Eigen::Matrix3d storedRotation(const Eigen::Quaterniond &rotation) {
    constexpr double kGrid = 1099511627776.0;  // 2^40
    Eigen::Vector4d q = rotation.coeffs().normalized();  // x, y, z, w
    int largest = 0;
    for (int i = 1; i < 4; ++i) {
        if (std::abs(q[i]) > std::abs(q[largest]) + 1e-9) largest = i;
    }
    if (q[largest] < 0.0) q = -q;
    double sum = 0.0;
    for (int i = 0; i < 4; ++i) {
        if (i == largest) continue;
        q[i] = std::nearbyint(q[i] * kGrid) / kGrid + 0.0;  // no negative zero
        sum += q[i] * q[i];
    }
    q[largest] = std::sqrt(std::max(0.0, 1.0 - sum));
    return Eigen::Quaterniond(q[3], q[0], q[1], q[2]).normalized().toRotationMatrix();
}

// Little-endian packed output through a buffer (the stream sees large writes).
class Writer {
public:
    explicit Writer(std::ostream &out) : out_(out) { buffer_.reserve(kChunk + 512); }

    void u8(std::uint8_t v) { buffer_.push_back(char(v)); }
    void i32(std::int32_t v) { u32(std::uint32_t(v)); }
    void u32(std::uint32_t v) {
        const char bytes[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        buffer_.append(bytes, 4);
    }
    void f32(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        u32(bits);
    }
    void f64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        u32(std::uint32_t(bits));
        u32(std::uint32_t(bits >> 32));
    }
    void bytes(const std::uint8_t *data, std::size_t n) { buffer_.append(reinterpret_cast<const char *>(data), n); }
    void pose(const util::SE3 &pose) {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() = storedRotation(pose.rotation);
        m.topRightCorner<3, 1>() = pose.translation;
        for (int i = 0; i < 16; ++i) f64(m.data()[i]);
    }
    template <std::size_t N>
    void floats(const std::array<float, N> &values) {
        for (float v : values) f32(v);
    }
    /// Hands full chunks to the stream; false once the stream has failed.
    bool good() {
        if (buffer_.size() >= kChunk) flush();
        return bool(out_);
    }
    bool finish() {
        flush();
        return bool(out_);
    }

private:
    static constexpr std::size_t kChunk = 1 << 16;
    void flush() {
        out_.write(buffer_.data(), std::streamsize(buffer_.size()));
        buffer_.clear();
    }
    std::ostream &out_;
    std::string buffer_;
};

void writeExternalPose(Writer &w, const ExternalPoseMeasurement::Data &d) {
    w.f64(d.time);
    for (int i = 0; i < 3; ++i) w.f64(d.position[i]);
    for (int i = 0; i < 9; ++i) w.f64(d.positionCovariance.data()[i]);
    w.u8(d.hasOrientation ? 1 : 0);
    for (int i = 0; i < 4; ++i) w.f64(d.orientation[i]);
    for (int i = 0; i < 9; ++i) w.f64(d.orientationCovariance.data()[i]);
    for (int i = 0; i < 16; ++i) w.f32(d.keyFrameToMeasurement.data()[i]);
}

/// Descriptors are numbered 1.. in the order of their map points (ascending
/// id) and their place in each point's list.
bool writeDescriptors(const Map &map, Writer &w) {
    std::int32_t descriptorCount = 0;
    for (const MapPoint &point : map.mapPoints()) descriptorCount += std::int32_t(map.descriptors(point.id).size());
    w.i32(descriptorCount);
    std::int32_t index = 0;
    for (const MapPoint &point : map.mapPoints()) {
        const std::size_t n = map.descriptors(point.id).size();
        for (std::size_t i = 0; i < n; ++i) {
            const DescriptorObservationBase &geometry = map.descriptorGeometry(point.id, i);
            w.i32(++index);
            w.bytes(map.descriptor(point.id, i).descriptor(), 32);
            for (float v : geometry.direction) w.f32(v);
            w.f32(geometry.logScaledDistance);
            if (!w.good()) return false;
        }
    }
    return true;
}

/// The map points, each naming its descriptors by the numbers
/// writeDescriptors gave them.
bool writeMapPoints(const Map &map, Writer &w) {
    w.i32(std::int32_t(map.mapPointCount()));
    std::int32_t index = 0;
    for (const MapPoint &point : map.mapPoints()) {
        w.i32(point.id);
        for (int i = 0; i < 3; ++i) w.f64(point.position[i]);
        const std::int32_t n = std::int32_t(map.descriptors(point.id).size());
        w.i32(n);
        for (std::int32_t i = 0; i < n; ++i) w.i32(++index);
        if (!w.good()) return false;
    }
    return true;
}

void writeCameras(const Map &map, Writer &w) {
    w.i32(std::int32_t(map.cameraCount()));
    for (const Camera &camera : map.cameras()) {
        w.i32(camera.id);
        if (camera.id >= 500000 && camera.id <= 999999) {
            util::warn("Large camera ID detected. This is likely break in map load\n");
        }
        w.pose(camera.pose);
        LUMORIX_ASSERT(camera.model != nullptr, 267);
        const int count = camera.model->parameterCount();
        w.i32(camera.model->type());
        w.i32(count);
        for (int i = 0; i < count; ++i) w.f64(camera.model->parameters()[i]);
    }
}

/// A key frame's time, poses, previous key frame and odometry link.
void writeKeyFrameChain(const Map &map, const KeyFrame &keyFrame, Writer &w) {
    w.i32(keyFrame.id);
    w.f64(keyFrame.time);
    w.pose(keyFrame.pose);
    w.pose(keyFrame.vioPose);
    w.u8(keyFrame.hasVioPrior ? 1 : 0);
    const int previous = keyFrame.previous ? keyFrame.previous->id : 0;
    w.i32(previous);
    const OdometryLink *link = previous != 0 ? map.findOdometryLink(previous, keyFrame.id) : nullptr;
    w.i32(link ? 1 : 0);
    if (link) {
        w.pose(link->relativePose());
        w.floats(link->uncertainty());
    }
}

void writeObservations(const Map &map, const KeyFrame &keyFrame, Writer &w) {
    const std::vector<int> &mapPointIds = map.keyFrameMapPointIds(keyFrame.id);
    w.i32(std::int32_t(mapPointIds.size()));
    for (int mapPointId : mapPointIds) {
        const MapPointObservation &observation = map.observation(keyFrame.id, mapPointId);
        w.f32(observation.depth);
        w.u8(observation.isStereo ? 1 : 0);
        LUMORIX_ASSERT(map.hasMapPoint(observation.mapPointId, true), 303);
        w.i32(observation.mapPointId);
        w.i32(std::int32_t(observation.keyPoints.size()));
        for (const MapPointObservation::KeyPoint &keyPoint : observation.keyPoints) {
            w.i32(keyPoint.cameraId);
            w.f32(keyPoint.point.x());
            w.f32(keyPoint.point.y());
        }
    }
}

void writeLoopClosures(const Map &map, const KeyFrame &keyFrame, Writer &w) {
    const auto links = map.loopClosureLinks(keyFrame.id);
    w.i32(std::int32_t(links.size()));
    for (const LoopClosureLink &loop : links) {
        w.i32(loop.from);
        w.i32(loop.to);
        w.pose(loop.relativePose);
        w.floats(loop.uncertainty);
    }
}

/// Positions, normals and colours, each count 0 when the cloud has none
/// (all three 0 without a cloud).
void writePointCloud(const util::PointCloud *cloud, Writer &w) {
    if (!cloud) {
        w.i32(0);
        w.i32(0);
        w.i32(0);
        return;
    }
    const std::size_t n = cloud->size();
    w.i32(std::int32_t(n));
    for (const Eigen::Vector3f &p : cloud->positions) {
        w.f32(p.x());
        w.f32(p.y());
        w.f32(p.z());
    }
    if (cloud->hasNormals()) {
        LUMORIX_ASSERT(cloud->normals.size() == n, 325);
        w.i32(std::int32_t(n));
        for (const Eigen::Vector3f &v : cloud->normals) {
            w.f32(v.x());
            w.f32(v.y());
            w.f32(v.z());
        }
    } else {
        w.i32(0);
    }
    if (cloud->hasColors()) {
        LUMORIX_ASSERT(cloud->colors.size() == n, 334);
        w.i32(std::int32_t(n));
        for (std::size_t i = 0; i < n; ++i) {
            std::uint8_t rgb[3];
            w.bytes(cloud->colors.getRgb(rgb, i), 3);
        }
    } else {
        w.i32(0);
    }
}

}  // namespace

bool writeBinaryMap(const Map &map, std::ostream &out, bool withPointClouds) {
    Writer w(out);
    const std::string version = mapFileVersion();
    w.i32(std::int32_t(version.size()));
    for (char c : version) w.i32(static_cast<unsigned char>(c));

    if (!writeDescriptors(map, w) || !writeMapPoints(map, w)) return false;
    writeCameras(map, w);

    w.i32(std::int32_t(map.keyFrameCount()));
    for (const KeyFrame &keyFrame : map.keyFrames()) {
        writeKeyFrameChain(map, keyFrame, w);
        writeObservations(map, keyFrame, w);
        writeLoopClosures(map, keyFrame, w);
        writePointCloud(withPointClouds ? keyFrame.pointCloud.get() : nullptr, w);
        const ExternalPoseMeasurement *prior =
            map.findExternalPoseMeasurement(keyFrame.id, ExternalPoseMeasurement::kPrior);
        w.u8(prior ? 1 : 0);
        if (prior) writeExternalPose(w, prior->data());
        if (!w.good()) return false;
    }
    return w.finish();
}

}  // namespace slam
