/*
 * Turns one lidar sweep into a point cloud in a key frame's camera frame, compensating for the
 * motion during the sweep. A first pass filters the raw points, fits normals where asked and
 * leaves time-ordered records in the caller's scratch storage. A second pass walks those records
 * alongside the pose trail, both from old to new, and applies a rigid transform that is refreshed
 * once per short span of point time. The walk steps forward through the trail and cannot go back,
 * so it depends on the first pass having sorted the records.
 */
#include "odometry/session/lidar_point_cloud.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "odometry/tracks/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/transform.hpp"

namespace odometry {
namespace {

constexpr int kHesaiModel = int(util::LidarModel::HESAI_PANDAR_XT_32);
constexpr int kHesaiRows = 32;
constexpr int kHesaiColumns = 2000;
// The pose is evaluated once per span of this much point time, this far into it.
constexpr double kSpan = 0.0005;
constexpr double kSpanOffset = 0.00025;

// Points near the lidar's azimuth sector [start, end] (degrees, wrapping
// through 0) within `radius` are dropped: often the vehicle carrying it.
struct ExclusionSector {
    explicit ExclusionSector(const std::vector<double> &values) {
        // Start, end and radius: a shorter list leaves the sector off.
        if (values.size() < 3) return;
        float a0 = float(values[0]), a1 = float(values[1]);
        const float radius = float(values[2]);
        // A sector through 0 is unrolled first: [350, 10] becomes [350, 370], so its centre is
        // 360, taken back to 0, and its half width is 10 degrees. Without this step the mean would
        // be 180, on the opposite side.
        if (a0 > a1) a1 += 360.0f;
        const float degrees = float(M_PI / 180.0);
        const float centre = std::fmod((a0 + a1) * 0.5f, 360.0f) * degrees;
        cosCentre = std::cos(centre);
        sinCentre = std::sin(centre);
        cosHalf = std::cos((a1 - a0) * degrees * 0.5f);
        radiusSquared = radius * radius;
        on = true;
    }

    // Compares cosines instead of angles, which leaves no wrap-around case: the dot product of the
    // point's horizontal direction with the centre direction exceeds cosHalf when the angle
    // between them is below the half width. The radius is tested against the full 3D range, not
    // the horizontal distance.
    bool excludes(const Eigen::Vector3f &p, float rangeSquared) const {
        if (!on || rangeSquared > radiusSquared) return false;
        float c = p.x(), s = p.y();
        const float n = std::sqrt(c * c + s * s);
        // On the z axis c and s stay 0, so the dot product is 0 and a sector narrower than 180
        // degrees, whose cosHalf is positive, does not exclude the point.
        if (n > 0.0f) {
            c /= n;
            s /= n;
        }
        return c * cosCentre + s * sinCentre > cosHalf;
    }

    bool on = false;
    float cosCentre = 1.0f, sinCentre = 0.0f, cosHalf = 1.0f, radiusSquared = 0.0f;
};

// The trail interval [t0, t1] between trail poses k and k - 1 (-1: current).
struct Interval {
    // Trail indices grow with age: k is the older end, and at 0 the newer end is the current pose.
    int k = 0;
    double t0 = 0.0, t1 = 0.0;
    Eigen::Vector3d p0, p1;
    Eigen::Vector4d q0, q1;

    void load(const VioAdapter &adapter, int index) {
        k = index;
        t0 = adapter.trailTime(k);
        t1 = adapter.trailTime(k - 1);
        p0 = adapter.trailPosition(k);
        p1 = adapter.trailPosition(k - 1);
        q0 = adapter.trailOrientation(k);
        q1 = adapter.trailOrientation(k - 1);
    }
};

}  // namespace

bool fitPlaneNormal(const Eigen::Vector3f &centre, const std::vector<Eigen::Vector3f> &points,
                    Eigen::Vector3f &normal) {
    if (points.size() < 5) return false;
    Eigen::Vector3f mean = Eigen::Vector3f::Zero();
    for (const Eigen::Vector3f &p : points) mean += p;
    mean /= float(points.size());
    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
    for (const Eigen::Vector3f &p : points) {
        const Eigen::Vector3f d = p - mean;
        scatter += d * d.transpose();
    }
    const Eigen::JacobiSVD<Eigen::Matrix3f> svd(scatter, Eigen::ComputeFullU);
    // Eigen sorts singular values in decreasing order, so the last column is the direction of
    // least spread. Its sign is arbitrary, hence the turn towards the origin: for a centre (2, 0,
    // 0) and n = (1, 0, 0) the dot product is -2 and n becomes (-1, 0, 0).
    Eigen::Vector3f n = svd.matrixU().col(2);
    if ((-centre).dot(n) < 0.0f) n = -n;
    if (n.squaredNorm() > 0.0f) n.normalize();
    normal = n;
    return true;
}

namespace {

/// The sample's valid points within range and outside the exclusion sector
/// (every `lidarPointStride`-th column), with their normals when asked, in
/// time order, into `scratch.records`.
void collectLidarRecords(const util::LidarSample &sample, const ExclusionSector &sector, const Parameters &parameters,
                         LidarScratch &scratch) {
    const TrackerParameters &tracker = parameters.tracker;
    const CoreParameters &core = parameters.odometry;
    const bool normals = tracker.lidarNormalsEnabled;
    const float minRange = tracker.lidarMinRange, maxRange = tracker.lidarMaxRange;
    const float minSquared = minRange * minRange, maxSquared = maxRange * maxRange;

    const bool grid = sample.model == kHesaiModel;
    const std::size_t count = sample.points.size();
    const int rows = grid ? kHesaiRows : 1;
    const std::size_t columns = grid ? std::size_t(kHesaiColumns) : count;
    // A stride of 0 would never advance.
    const std::size_t stride = std::max<std::size_t>(core.lidarPointStride, 1);
    const int w = tracker.pointCloudNormalRadius;
    const float neighbourSquared = tracker.pointCloudNormalMaxDistance * tracker.pointCloudNormalMaxDistance;

    auto at = [&](std::size_t index) {
        const util::LidarPoint &p = sample.points[index];
        return Eigen::Vector3f(p.x, p.y, p.z);
    };

    // Columns outermost: the records come in index order, which for a sweep
    // whose times grow column by column is already the time order.
    scratch.records.clear();
    for (std::size_t column = 0; column < columns; column += stride) {
        for (int row = 0; row < rows; ++row) {
            const std::size_t index = std::size_t(row) + std::size_t(rows) * column;
            if (index >= count || !sample.points[index].valid) continue;
            const Eigen::Vector3f p = at(index);
            const float rangeSquared = p.squaredNorm();
            // A bound of 0 or less is switched off; a point exactly on a bound is kept.
            if (maxRange > 0.0f && rangeSquared > maxSquared) continue;
            if (minRange > 0.0f && rangeSquared < minSquared) continue;
            if (sector.excludes(p, rangeSquared)) continue;

            LidarScratch::Record record;
            if (normals) {
                scratch.neighbours.clear();
                scratch.neighbours.push_back(p);
                for (int j = -w; j <= w; ++j) {
                    for (int i = -w; i <= w; ++i) {
                        // Neighbours come from a disc of radius w in grid steps. With w = 1 that
                        // is four cells plus the point itself, exactly the five that
                        // fitPlaneNormal needs, so one missing neighbour drops the point.
                        if ((i == 0 && j == 0) || i * i + j * j > w * w) continue;
                        const int r = row + j;
                        // A column step is one stride, so neighbours come from the thinned columns
                        // too. The arithmetic is signed because column - w * stride can fall below
                        // 0, which would wrap in std::size_t.
                        const long long c = (long long)column + (long long)i * (long long)stride;
                        if (r < 0 || r >= rows || c < 0 || c >= (long long)columns) continue;
                        const std::size_t n = std::size_t(r) + std::size_t(rows) * std::size_t(c);
                        // A neighbour has to be valid and near p; it is not held to the range
                        // window or the exclusion sector.
                        if (n >= count || !sample.points[n].valid) continue;
                        const Eigen::Vector3f q = at(n);
                        if ((q - p).squaredNorm() < neighbourSquared) scratch.neighbours.push_back(q);
                    }
                }
                if (!fitPlaneNormal(p, scratch.neighbours, record.normal)) continue;
            }
            record.position = p;
            record.time = sample.points[index].time;
            record.intensity = sample.points[index].intensity;
            record.index = std::uint32_t(index);
            scratch.records.push_back(record);
        }
    }
    const auto earlier = [](const LidarScratch::Record &a, const LidarScratch::Record &b) {
        return a.time < b.time || (a.time == b.time && a.index < b.index);
    };
    // The index breaks ties, so the order is fully determined even though std::sort is not stable.
    if (!std::is_sorted(scratch.records.begin(), scratch.records.end(), earlier)) {
        std::sort(scratch.records.begin(), scratch.records.end(), earlier);
    }
}

}  // namespace

void lidarToPointCloud(const util::LidarSample &sample, const Eigen::Matrix4d &worldToCamera, util::PointCloud &out,
                       const LidarCalibration &calibration, const VioAdapter &adapter, const Parameters &parameters,
                       LidarScratch &scratch) {
    const TrackerParameters &tracker = parameters.tracker;
    const CoreParameters &core = parameters.odometry;
    const bool normals = tracker.lidarNormalsEnabled;
    LUMORIX_CHECK(!normals || sample.model == kHesaiModel,
                  "Point cloud normal computation only supported for HESAI lidar.");
    const ExclusionSector sector(core.lidarExclusionSector);

    out.positions.clear();
    out.normals.clear();
    out.colors.clear();
    out.centroid.setZero();
    const Eigen::Matrix4d lidarToImu = calibration.imuToLidar.inverse();
    collectLidarRecords(sample, sector, parameters, scratch);

    const int trailSize = adapter.trailSize();
    if (trailSize <= 0 || scratch.records.empty()) return;
    Interval interval;
    // Start at the oldest pair; with a trail of one pose that is pose 0 and the current pose.
    interval.load(adapter, trailSize - 1);

    const bool colors = core.lidarIntensityColors;
    out.positions.reserve(scratch.records.size());
    if (normals) out.normals.reserve(scratch.records.size());
    if (colors) out.colors.reserve(scratch.records.size());

    double lastTime = -std::numeric_limits<double>::infinity();
    double tau = 0.0;
    Eigen::Matrix4f lidarToCamera = Eigen::Matrix4f::Identity();
    for (const LidarScratch::Record &record : scratch.records) {
        if (record.time > lastTime + kSpan) {
            // Set before the drop below, so that the whole span is decided by its first record;
            // the later ones reach the else branch and are skipped as well.
            lastTime = record.time;
            tau = record.time + kSpanOffset;
            if (tau < interval.t0) continue;
            bool pastCurrent = false;
            // Both ends of the trail are tested with tau, not the record's own time: with a
            // current pose at 1.1, a span opening at 1.0999 has tau = 1.10015 and ends the sweep.
            while (tau > interval.t1) {
                if (interval.k - 1 < 0) {
                    pastCurrent = true;
                    break;
                }
                interval.load(adapter, interval.k - 1);
            }
            if (pastCurrent) {
                util::warn("Lidar times past current pose time");
                break;
            }
            // Two trail poses of the same time (right after augmentation):
            // take the older one rather than divide by zero.
            const double a = interval.t1 > interval.t0 ? (tau - interval.t0) / (interval.t1 - interval.t0) : 0.0;
            const Eigen::Vector4d q = util::slerp(interval.q0, interval.q1, a);
            const Eigen::Vector3d position = interval.p0 + a * (interval.p1 - interval.p0);
            // Read right to left: lidar to IMU, IMU to world at tau, world to camera. The product
            // is formed in double and rounded to float at the end, so large world coordinates
            // cancel before precision is lost.
            lidarToCamera = (worldToCamera * util::poseToMatrix(position, q) * lidarToImu).cast<float>();
        } else if (tau < interval.t0) {
            continue;
        }
        out.positions.push_back((lidarToCamera * record.position.homogeneous()).head<3>());
        // Normals are directions, so they take the rotation without the translation.
        if (normals) out.normals.push_back(lidarToCamera.topLeftCorner<3, 3>() * record.normal);
        if (colors) {
            const float v = record.intensity;
            // Converting a float outside int's range is undefined, so non-finite and huge values
            // become 0 first. 300.7 truncates to 300, whose low byte is 44.
            const int truncated = std::isfinite(v) && std::abs(v) < 2e9f ? int(v) : 0;
            out.colors.addGray(std::uint8_t(truncated & 0xff));
        }
    }
}

}  // namespace odometry
