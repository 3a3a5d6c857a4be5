#include "slam/map/map_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <iterator>
#include <limits>
#include <ostream>
#include <vector>

#include <Eigen/Geometry>
#include <absl/container/flat_hash_map.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_export.hpp"
#include "util/file.hpp"
#include "util/logging.hpp"
#include "util/output_file.hpp"
#include "util/string.hpp"

#ifndef LUMORIX_VERSION_STRING
#error "LUMORIX_VERSION_STRING must be defined by the build"
#endif

namespace slam {
namespace {

constexpr int kLoadedCameraOffset = 1000000;
constexpr int kMaxCameraParameters = 99;

// Smallest encoded size of each record, to bound counts by the bytes left.
constexpr std::uint64_t kDescriptorRecordBytes = 52;
constexpr std::uint64_t kMapPointRecordBytes = 32;
constexpr std::uint64_t kCameraRecordBytes = 140;
constexpr std::uint64_t kKeyFrameRecordBytes = 298;
constexpr std::uint64_t kObservationRecordBytes = 13;
constexpr std::uint64_t kKeyPointBytes = 12;
constexpr std::uint64_t kLoopClosureRecordBytes = 208;
constexpr std::uint64_t kExternalPoseRecordBytes = 273;

int loadedCameraId(int id) { return id < kLoadedCameraOffset ? id + kLoadedCameraOffset : id; }

/// The quaternion the reader makes of a stored rotation block.
Eigen::Quaterniond rotationRead(const Eigen::Matrix3d &rotation) { return Eigen::Quaterniond(rotation).normalized(); }

// Parameter count of each camera model type; -1 for types that do not exist.
int modelParameterCount(int type) {
    switch (type) {
    case odometry::CameraModelType::NORMALIZED: return 0;
    case odometry::CameraModelType::PINHOLE: return 4;
    case odometry::CameraModelType::BAL: return 3;
    default: return -1;
    }
}

// Little-endian packed input through a buffer. Knows the bytes left when the
// stream can seek; a short read marks it failed and yields zeros.
class Reader {
public:
    explicit Reader(std::istream &in) : in_(in), buffer_(kChunk) {
        const std::streampos start = in_.tellg();
        if (start != std::streampos(-1) && in_.seekg(0, std::ios::end)) {
            const std::streampos end = in_.tellg();
            in_.seekg(start);
            if (end != std::streampos(-1) && end >= start) {
                streamLeft_ = std::uint64_t(std::streamoff(end - start));
                bounded_ = true;
            }
        }
        if (!bounded_) {
            in_.clear();
            streamLeft_ = std::numeric_limits<std::uint64_t>::max() / 2;
        }
    }

    bool failed() const { return failed_; }
    /// Whether every byte of the stream has been read.
    bool atEnd() { return pos_ == end_ && !refill(); }
    std::uint64_t left() const { return streamLeft_ + (end_ - pos_); }
    /// Whether `count` records of at least `recordBytes` each can follow.
    bool fits(std::int32_t count, std::uint64_t recordBytes) const {
        return count <= 0 || std::uint64_t(count) <= left() / recordBytes;
    }
    /// How many to reserve for `count` records: none unless the stream's size
    /// is known (a stream of unknown size may end at any point).
    std::size_t reserveFor(std::int32_t count) const { return bounded_ && count > 0 ? std::size_t(count) : 0; }
    /// Whether the stream's size is known (then `fits` bounds every count).
    bool bounded() const { return bounded_; }

    void raw(void *out, std::size_t n) {
        char *dst = static_cast<char *>(out);
        while (n > 0) {
            if (pos_ == end_ && !refill()) {
                std::memset(dst, 0, n);
                failed_ = true;
                return;
            }
            const std::size_t take = std::min(n, end_ - pos_);
            std::memcpy(dst, buffer_.data() + pos_, take);
            pos_ += take;
            dst += take;
            n -= take;
        }
    }
    std::uint8_t u8() {
        std::uint8_t v;
        raw(&v, 1);
        return v;
    }
    std::uint32_t u32() {
        std::uint8_t b[4];
        raw(b, 4);
        return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
    }
    std::int32_t i32() { return std::int32_t(u32()); }
    float f32() {
        const std::uint32_t bits = u32();
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }
    double f64() {
        const std::uint64_t low = u32();
        const std::uint64_t bits = low | std::uint64_t(u32()) << 32;
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    }
    template <std::size_t N>
    void floats(std::array<float, N> &values) {
        for (float &v : values) v = f32();
    }

private:
    static constexpr std::size_t kChunk = 1 << 16;
    bool refill() {
        if (streamLeft_ == 0) return false;
        const std::size_t want = std::size_t(std::min<std::uint64_t>(kChunk, streamLeft_));
        in_.read(buffer_.data(), std::streamsize(want));
        const std::size_t got = std::size_t(in_.gcount());
        pos_ = 0;
        end_ = got;
        streamLeft_ = got < want ? 0 : streamLeft_ - got;
        return got > 0;
    }

    std::istream &in_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::uint64_t streamLeft_ = 0;
    bool bounded_ = false;
    bool failed_ = false;
};

bool endsWithOnly(const std::string &path, const std::string &suffix) {
    const std::size_t at = path.find(suffix);
    return at != std::string::npos && at + suffix.size() == path.size();
}

/// The error text, empty on success. Written whole (util::writeFileWhole): an
/// end during the save leaves the map that was at the path before. A failed
/// open or write names the path and the system's reason.
std::string writeBinaryFile(const Map &map, const std::string &path, bool withPointClouds, bool checkOpen) {
    return util::writeFileWhole(path, [&](const std::string &temporary) {
        util::OutputFile file(temporary);
        const bool written = writeBinaryMap(map, file.stream(), withPointClouds);
        const std::string reason = file.close();
        if (!reason.empty() && checkOpen && file.failedAtOpen()) {
            return "failed to open " + path + " for writing: " + reason;
        }
        if (!reason.empty()) return "failed to write map to " + path + ": " + reason;
        return written ? std::string() : "failed to write map to " + path;
    });
}

}  // namespace

const char *mapFileVersion() { return LUMORIX_VERSION_STRING; }

namespace {

/// The version block; a block cut short reads as the characters it holds (the
/// low byte of each int32). False when the block is not whole or a character
/// code is not a byte.
bool readVersion(Reader &r, std::string &version) {
    const std::int32_t versionLength = r.i32();
    version.clear();
    bool bytes = true;
    for (std::int32_t i = 0; i < versionLength && i < 64 && !r.failed(); ++i) {
        const std::int32_t c = r.i32();
        if (r.failed()) break;
        version.push_back(char(c & 0xff));
        bytes = bytes && c >= 0 && c <= 0xff;
    }
    return bytes && versionLength == std::int32_t(version.size());
}

}  // namespace

bool readMapFileVersion(const std::string &path, std::string &version) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    Reader r(in);
    readVersion(r, version);
    return true;
}

namespace {

// Ids of a loaded map leave room for the ids a session adds after them.
constexpr std::int32_t kMaxRecordId = 1 << 30;
// Records of unknown count are read into storage that grows as they arrive,
// from at most this many reserved up front.
constexpr std::size_t kGrowthStart = 1 << 12;
// A stored rotation block deviates from a rotation by at most this much.
constexpr double kRotationTolerance = 1e-6;

bool finiteValue(double v) { return std::isfinite(v); }
template <class Vector>
bool allFiniteValues(const Vector &v) {
    return v.allFinite();
}

/// A pose whose sixteen values are finite and whose rotation block is a
/// rotation (orthonormal, determinant +1, within kRotationTolerance).
bool readPose(Reader &r, util::SE3 &pose) {
    Eigen::Matrix4d m;
    for (int i = 0; i < 16; ++i) m.data()[i] = r.f64();
    // The writer's last row; any other is damage, not a matrix to ignore.
    if (r.failed() || !m.allFinite() || m.row(3) != Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0)) return false;
    const Eigen::Matrix3d rotation = m.topLeftCorner<3, 3>();
    if ((rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() > kRotationTolerance ||
        rotation.determinant() <= 0.0) {
        return false;
    }
    pose = util::SE3(m.topRightCorner<3, 1>(), rotationRead(rotation));
    return true;
}

template <std::size_t N>
bool readFloats(Reader &r, std::array<float, N> &values) {
    r.floats(values);
    if (r.failed()) return false;
    for (float v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

/// A flag byte: 0 or 1, as the writer stores it.
bool readFlag(Reader &r, bool &flag) {
    const std::uint8_t v = r.u8();
    flag = v == 1;
    return !r.failed() && v <= 1;
}

bool readVector3f(Reader &r, Eigen::Vector3f &v) {
    v.x() = r.f32();
    v.y() = r.f32();
    v.z() = r.f32();
    return !r.failed() && v.allFinite();
}

/// `count` vectors of three float32: into storage that starts from what the
/// stream's size allows and grows as they arrive.
bool readVectors(Reader &r, std::int32_t count, std::vector<Eigen::Vector3f> &out) {
    out.clear();
    out.reserve(r.bounded() ? std::size_t(count) : std::min<std::size_t>(std::size_t(count), kGrowthStart));
    for (std::int32_t k = 0; k < count; ++k) {
        Eigen::Vector3f v;
        if (!readVector3f(r, v)) return false;
        out.push_back(v);
    }
    return true;
}

bool readExternalPoseChecked(Reader &r, ExternalPoseMeasurement::Data &d) {
    d.time = r.f64();
    for (int i = 0; i < 3; ++i) d.position[i] = r.f64();
    for (int i = 0; i < 9; ++i) d.positionCovariance.data()[i] = r.f64();
    if (!readFlag(r, d.hasOrientation)) return false;
    for (int i = 0; i < 4; ++i) d.orientation[i] = r.f64();
    for (int i = 0; i < 9; ++i) d.orientationCovariance.data()[i] = r.f64();
    for (int i = 0; i < 16; ++i) d.keyFrameToMeasurement.data()[i] = r.f32();
    return !r.failed() && finiteValue(d.time) && allFiniteValues(d.position) &&
           allFiniteValues(d.positionCovariance) && allFiniteValues(d.orientation) &&
           allFiniteValues(d.orientationCovariance) && allFiniteValues(d.keyFrameToMeasurement);
}

/// Parameters a camera model can work with: finite, and the focal lengths of
/// the pinhole and BAL models not (near) zero.
bool usableModelParameters(int type, const std::vector<double> &parameters) {
    for (double p : parameters) {
        if (!finiteValue(p)) return false;
    }
    constexpr double kMinFocal = 1e-6;
    if (type == odometry::CameraModelType::PINHOLE) {
        return std::abs(parameters[0]) >= kMinFocal && std::abs(parameters[1]) >= kMinFocal;
    }
    if (type == odometry::CameraModelType::BAL) return std::abs(parameters[0]) >= kMinFocal;
    return true;
}

using DescriptorTable = absl::flat_hash_map<std::int32_t, DescriptorObservationImpl<32>>;

/// The descriptor records, by their index (1..).
bool readDescriptors(Reader &r, DescriptorTable &descriptors) {
    const std::int32_t descriptorCount = r.i32();
    if (r.failed() || descriptorCount < 0 || !r.fits(descriptorCount, kDescriptorRecordBytes)) return false;
    descriptors.reserve(r.reserveFor(descriptorCount));
    for (std::int32_t i = 0; i < descriptorCount; ++i) {
        const std::int32_t index = r.i32();
        DescriptorObservationImpl<32> observation;
        r.raw(observation.bytes, 32);
        for (float &v : observation.direction) v = r.f32();
        observation.logScaledDistance = r.f32();
        if (r.failed() || index <= 0) return false;
        for (float v : observation.direction) {
            if (!std::isfinite(v)) return false;
        }
        if (!std::isfinite(observation.logScaledDistance)) return false;
        if (!descriptors.emplace(index, observation).second) return false;
    }
    return true;
}

/// The map-point records, each naming its descriptors by index.
bool readMapPoints(Map &map, Reader &r, const DescriptorTable &descriptors) {
    const std::int32_t mapPointCount = r.i32();
    if (r.failed() || mapPointCount < 0 || !r.fits(mapPointCount, kMapPointRecordBytes)) return false;
    for (std::int32_t i = 0; i < mapPointCount; ++i) {
        const std::int32_t id = r.i32();
        if (r.failed() || id <= 0 || id > kMaxRecordId || map.hasMapPoint(id)) return false;
        MapPoint &point = map.addMapPoint(id);
        for (int k = 0; k < 3; ++k) point.position[k] = r.f64();
        const std::int32_t count = r.i32();
        if (r.failed() || !point.position.allFinite() || count < 0 || !r.fits(count, 4)) return false;
        map.clearDescriptors(id);
        for (std::int32_t k = 0; k < count; ++k) {
            const std::int32_t index = r.i32();
            if (r.failed()) return false;
            const auto found = descriptors.find(index);
            if (index == 0 || found == descriptors.end()) return false;
            map.addDescriptor(id, found->second, 32);
        }
    }
    return true;
}

/// The camera records, stored under their loaded ids.
bool readCameras(Map &map, Reader &r) {
    const std::int32_t cameraCount = r.i32();
    if (r.failed() || cameraCount < 0 || !r.fits(cameraCount, kCameraRecordBytes)) return false;
    std::vector<double> parameters;
    for (std::int32_t i = 0; i < cameraCount; ++i) {
        const std::int32_t id = r.i32();
        util::SE3 pose;
        if (r.failed() || id < 0 || !readPose(r, pose)) return false;
        const std::int32_t type = r.i32();
        const std::int32_t count = r.i32();
        if (r.failed() || count < 0 || count > kMaxCameraParameters || count != modelParameterCount(type)) {
            return false;
        }
        parameters.resize(std::size_t(count));
        for (double &p : parameters) p = r.f64();
        if (r.failed() || !usableModelParameters(type, parameters)) return false;
        Camera &camera = map.addCamera(loadedCameraId(id));
        camera.pose = pose;
        camera.model = Camera::Model::create(type, parameters.data(), count);
    }
    return true;
}

/// A key frame's time, poses, previous key frame (`before`, the key frame
/// read just before it, or none) and odometry link.
bool readKeyFrameChain(Map &map, Reader &r, KeyFrame &keyFrame, int before) {
    const int id = keyFrame.id;
    keyFrame.loaded = true;
    keyFrame.time = r.f64();
    if (!finiteValue(keyFrame.time) || !readPose(r, keyFrame.pose) || !readPose(r, keyFrame.vioPose) ||
        !readFlag(r, keyFrame.hasVioPrior)) {
        return false;
    }
    const std::int32_t previous = r.i32();
    const std::int32_t linkFlag = r.i32();
    if (r.failed() || linkFlag < 0 || linkFlag > 1) return false;
    if (previous != 0) {
        // The chain runs through every stored key frame in id order, in
        // time order; a key frame without one starts a chain of its own
        // (relocalisation commits such key frames).
        if (previous != before) return false;
        map.setPreviousKeyFrame(id, previous);
        if (keyFrame.time < keyFrame.previous->time) return false;
    }
    if (linkFlag == 1) {
        if (previous == 0) return false;
        OdometryLink &link = map.odometryLink(previous, id);
        link.type = OdometryLink::kMeasured;
        if (!readPose(r, link.relativePose()) || !readFloats(r, link.uncertainty())) return false;
    }
    return true;
}

/// Key frame `id`'s observation records (those of map point 0 are skipped).
bool readObservations(Map &map, Reader &r, int id) {
    const std::int32_t observationCount = r.i32();
    if (r.failed() || observationCount < 0 || !r.fits(observationCount, kObservationRecordBytes)) return false;
    for (std::int32_t k = 0; k < observationCount; ++k) {
        const float depth = r.f32();
        bool isStereo = false;
        if (!readFlag(r, isStereo)) return false;
        const std::int32_t mapPointId = r.i32();
        const std::int32_t keyPointCount = r.i32();
        // Every use of an observation starts from its first key point
        // (its depth needs that key point's bearing).
        if (r.failed() || !std::isfinite(depth) || keyPointCount <= 0 || !r.fits(keyPointCount, kKeyPointBytes)) {
            return false;
        }
        std::vector<MapPointObservation::KeyPoint> keyPoints;
        keyPoints.reserve(r.reserveFor(std::min<std::int32_t>(keyPointCount, std::int32_t(kGrowthStart))));
        for (std::int32_t q = 0; q < keyPointCount; ++q) {
            const std::int32_t cameraId = r.i32();
            MapPointObservation::KeyPoint keyPoint;
            keyPoint.point.x() = r.f32();
            keyPoint.point.y() = r.f32();
            if (r.failed() || cameraId < 0 || !keyPoint.point.allFinite()) return false;
            keyPoint.cameraId = loadedCameraId(cameraId);
            if (!map.hasCamera(keyPoint.cameraId)) return false;
            keyPoints.push_back(keyPoint);
        }
        if (mapPointId == 0) continue;
        if (!map.hasMapPoint(mapPointId) || map.hasObservation(id, mapPointId)) return false;
        MapPointObservation &observation = map.addObservation(id, mapPointId);
        observation.depth = depth;
        observation.isStereo = isStereo;
        observation.keyPoints.assign(keyPoints.begin(), keyPoints.end());
    }
    return true;
}

/// The loop-closure links key frame `id` starts.
bool readLoopClosures(Map &map, Reader &r, int id) {
    const std::int32_t loopCount = r.i32();
    if (r.failed() || loopCount < 0 || !r.fits(loopCount, kLoopClosureRecordBytes)) return false;
    int lastTarget = std::numeric_limits<int>::min();
    for (std::int32_t k = 0; k < loopCount; ++k) {
        const std::int32_t from = r.i32();
        const std::int32_t to = r.i32();
        util::SE3 relativePose;
        Uncertainty uncertainty;
        if (r.failed() || !readPose(r, relativePose) || !readFloats(r, uncertainty)) return false;
        // A key frame lists the links it starts, by ascending target; the
        // targets are checked once every key frame is read.
        if (from != id || to == id || to <= lastTarget) return false;
        lastTarget = to;
        LoopClosureLink &loop = map.addLoopClosureLink(from, to);
        loop.relativePose = relativePose;
        loop.uncertainty = uncertainty;
        loop.weight = 1.0;
    }
    return true;
}

/// A key frame's point cloud: positions, then normals and colours (none, or
/// one per position); no cloud when it has no positions.
bool readPointCloud(Reader &r, std::shared_ptr<util::PointCloud> &out) {
    const std::int32_t pointCount = r.i32();
    if (r.failed() || pointCount < 0 || !r.fits(pointCount, 12)) return false;
    std::shared_ptr<util::PointCloud> cloud;
    if (pointCount >= 1) {
        cloud = std::make_shared<util::PointCloud>();
        if (!readVectors(r, pointCount, cloud->positions)) return false;
        cloud->updateCentroid();
    }
    const std::int32_t normalCount = r.i32();
    if (r.failed() || (normalCount != 0 && normalCount != pointCount)) return false;
    if (normalCount > 0 && !readVectors(r, normalCount, cloud->normals)) return false;
    const std::int32_t colorCount = r.i32();
    if (r.failed() || (colorCount != 0 && colorCount != pointCount) || !r.fits(colorCount, 3)) return false;
    if (colorCount > 0) {
        cloud->colors.reserve(r.bounded() ? std::size_t(colorCount)
                                          : std::min<std::size_t>(std::size_t(colorCount), kGrowthStart));
        for (std::int32_t k = 0; k < colorCount; ++k) {
            std::uint8_t rgb[3];
            r.raw(rgb, 3);
            if (r.failed()) return false;
            cloud->colors.addRgb(rgb);
        }
    }
    out = std::move(cloud);
    return true;
}

/// Key frame `id`'s external-pose prior, when its flag says it has one.
bool readExternalPosePrior(Map &map, Reader &r, int id) {
    bool hasPrior = false;
    if (!readFlag(r, hasPrior)) return false;
    if (hasPrior) {
        if (!r.fits(1, kExternalPoseRecordBytes)) return false;
        ExternalPoseMeasurement::Data data;
        if (!readExternalPoseChecked(r, data)) return false;
        map.addExternalPoseMeasurement(id) = ExternalPoseMeasurement(ExternalPoseMeasurement::kPrior, data);
    }
    return true;
}

/// The key-frame records, each with its observations, loop closures, point
/// cloud and prior.
bool readKeyFrames(Map &map, Reader &r) {
    const std::int32_t keyFrameCount = r.i32();
    if (r.failed() || keyFrameCount < 0 || !r.fits(keyFrameCount, kKeyFrameRecordBytes)) return false;
    int lastId = 0;
    for (std::int32_t i = 0; i < keyFrameCount; ++i) {
        const std::int32_t id = r.i32();
        // Ascending ids: a key frame is never reset once read, and its previous
        // key frame is the one read just before it.
        if (r.failed() || id <= lastId || id > kMaxRecordId) return false;
        const int before = lastId;
        lastId = id;
        KeyFrame &keyFrame = map.addKeyFrame(id);
        if (!readKeyFrameChain(map, r, keyFrame, before) || !readObservations(map, r, id) ||
            !readLoopClosures(map, r, id) || !readPointCloud(r, keyFrame.pointCloud) ||
            !readExternalPosePrior(map, r, id)) {
            return false;
        }
        if (r.failed()) return false;
    }
    return true;
}

/// Whole references: every loop closure ends at a key frame of the map,
/// every map point is observed, and a map with key frames has map points
/// to localize against (and the reverse).
bool referencesWhole(const Map &map) {
    for (const KeyFrame &keyFrame : map.keyFrames()) {
        for (const LoopClosureLink &loop : map.loopClosureLinks(keyFrame.id)) {
            if (!map.findKeyFrame(loop.to, false)) return false;
        }
    }
    for (const MapPoint &point : map.mapPoints()) {
        if (map.observingKeyFrameSet(point.id).empty()) return false;
    }
    return (map.keyFrameCount() == 0) == (map.mapPointCount() == 0);
}

/// The body of readBinaryMap after the version block.
bool readMapRecords(Map &map, Reader &r) {
    DescriptorTable descriptors;
    if (!readDescriptors(r, descriptors) || !readMapPoints(map, r, descriptors) || !readCameras(map, r) ||
        !readKeyFrames(map, r)) {
        return false;
    }
    // Bytes after the last record are damage (a file written over another,
    // or two files joined).
    if (r.failed() || !r.atEnd()) return false;
    return referencesWhole(map);
}

}  // namespace

bool readBinaryMap(Map &map, std::istream &in) {
    map.clear();
    Reader r(in);
    std::string version;
    if (!readVersion(r, version) || version != mapFileVersion()) return false;
    return readMapRecords(map, r);
}

namespace {

// A version block is quoted up to this many bytes: a damaged block's length
// may claim many characters, each any byte.
constexpr std::size_t kQuotedVersionBytes = 32;

/// Reads the whole map file at `path` into `map`: the error text, empty on
/// success. Every text names the file; the path and the version block, which
/// may hold any bytes, are quoted as UTF-8 (the version escaped whole and
/// bounded).
std::string readMapFile(Map &map, const std::string &path) {
    const std::string shownPath = util::escapeInvalidUtf8(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) return "failed to open " + shownPath + " for reading";
    std::string version;
    {
        Reader r(in);
        readVersion(r, version);
    }
    if (version != mapFileVersion()) {
        return "Binary map version (" + util::quoteBytes(version, kQuotedVersionBytes) +
               ") must be the same as the SDK version (" + mapFileVersion() + ") in " + shownPath;
    }
    in.clear();
    in.seekg(0);
    if (!in || !readBinaryMap(map, in)) return "failed to read map from " + shownPath;
    return "";
}

}  // namespace

std::string mapFileError(const std::string &path) {
    std::unique_ptr<Map> map = Map::create();
    return readMapFile(*map, path);
}

namespace {

/// saveMap's work: the error text, empty on success.
std::string saveMapFile(const Map &map, const std::string &path) {
    LUMORIX_ASSERT(!path.empty(), 811);
    const std::size_t sparseAt = path.find(".sparse.");
    const bool sparse = sparseAt != std::string::npos && sparseAt + 11 == path.size();
    if (endsWithOnly(path, ".csv")) return writeTextMapFile(map, path, kTextMapCsv, sparse);
    if (endsWithOnly(path, ".ply")) return writeTextMapFile(map, path, kTextMapPly, sparse);
    if (endsWithOnly(path, ".pcd")) return writeTextMapFile(map, path, kTextMapPcd, sparse);
    if (endsWithOnly(path, "._")) {
        const std::string stem = path.substr(0, path.size() - 2);
        const std::string error = writeTextMapFile(map, stem + ".pcd", kTextMapPcd, sparse);
        if (!error.empty()) return error;
        return writeBinaryFile(map, stem + ".bin", false, false);
    }
    return writeBinaryFile(map, path, true, true);
}

}  // namespace

void saveMap(const Map &map, const std::string &path) {
    const std::string error = saveMapFile(map, path);
    LUMORIX_CHECK(error.empty(), "%s", error.c_str());
}

std::string trySaveMap(const Map &map, const std::string &path) {
    const std::string error = saveMapFile(map, path);
    if (error.empty()) return error;
    const std::string message = "the map was not saved to " + path + ": " + error;
    util::warn("%s", message.c_str());
    return message;
}

namespace {

/// The files a save to `path` writes (two for "stem._").
std::vector<std::string> mapFilesOf(const std::string &path) {
    if (!endsWithOnly(path, "._")) return {path};
    const std::string stem = path.substr(0, path.size() - 2);
    return {stem + ".pcd", stem + ".bin"};
}

/// Writes `bytes` to `path` whole, every write checked.
std::string writeBytesWhole(const std::string &path, const std::string &bytes) {
    return util::writeFileWhole(path, [&](const std::string &temporary) {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return "cannot open " + path + " for writing: " + std::strerror(errno);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const std::string reason = n < 0 ? std::strerror(errno) : "nothing written";
                ::close(fd);
                return "cannot write " + path + ": " + reason;
            }
            done += std::size_t(n);
        }
        if (::close(fd) != 0) return "cannot write " + path + ": " + std::strerror(errno);
        return std::string();
    });
}

}  // namespace

std::string segmentMapPath(const std::string &path, int segment) {
    const std::size_t slash = path.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    std::string suffix;
    const std::size_t sparseAt = path.find(".sparse.");
    if (sparseAt != std::string::npos && sparseAt >= name && sparseAt + 11 == path.size()) {
        suffix = path.substr(sparseAt);
    } else if (endsWithOnly(path, "._")) {
        suffix = "._";
    } else {
        const std::size_t dot = path.rfind('.');
        if (dot != std::string::npos && dot > name) suffix = path.substr(dot);
    }
    return path.substr(0, path.size() - suffix.size()) + "." + std::to_string(segment) + suffix;
}

std::string copySavedMap(const std::string &path, const std::string &copy) {
    const std::vector<std::string> from = mapFilesOf(path), to = mapFilesOf(copy);
    for (std::size_t i = 0; i < from.size() && i < to.size(); ++i) {
        std::ifstream in(from[i], std::ios::binary);
        if (!in) return "cannot read " + from[i] + ": " + std::strerror(errno);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return "cannot read " + from[i];
        const std::string error = writeBytesWhole(to[i], bytes);
        if (!error.empty()) return error;
    }
    return std::string();
}

void loadMap(Map &map, const std::string &path) {
    const std::string error = readMapFile(map, path);
    LUMORIX_CHECK(error.empty(), "%s", error.c_str());
}

}  // namespace slam
