#ifndef LUMORIX_ODOMETRY_DEBUG_API_HPP
#define LUMORIX_ODOMETRY_DEBUG_API_HPP

// Debug hooks: a host-side object that the odometry, the trackers and SLAM
// publish intermediate results to. The system never owns it and ships no
// implementation: every operation does nothing unless a host overrides it.
// A null hook pointer is always valid and means "not connected".

#include <Eigen/Core>
#include <array>
#include <memory>
#include <vector>

#include "tracker/records/feature.hpp"

namespace tracker {
class FrameSet;
}
namespace util {
struct PointCloud;
}
namespace reconstruction {
struct Mesh;
}
namespace slam {
class DebugPublisher;
}

namespace odometry {

class VioAdapter;
struct FrameCameraPair;
struct VpsSample;

/// The operations, in interface order after the destructor. Points and poses
/// that only serve display go out as floats.
class DebugHooks {
public:
    virtual ~DebugHooks() = default;
    /// Tracking status of the newest sample (`lumorix::TrackingStatus` value).
    virtual void trackingStatus(int status) { (void)status; }
    /// One output pose: time, position and orientation (w, x, y, z).
    virtual void outputPose(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientationWxyz) {
        (void)time, (void)position, (void)orientationWxyz;
    }
    /// The output's angular velocity and acceleration (three floats each); the hook may overwrite both.
    virtual void fillRates(float *angularVelocity, float *acceleration) { (void)angularVelocity, (void)acceleration; }
    /// A track about to form a point in the visual update.
    virtual void visualUpdateTrack(const VioAdapter &adapter, const std::vector<FrameCameraPair> &pairs,
        const std::vector<Eigen::Vector3d> &rays) {
        (void)adapter, (void)pairs, (void)rays;
    }
    /// An intermediate triangulated world point.
    virtual void triangulationCandidate(const Eigen::Vector3f &point) { (void)point; }
    /// A final triangulated world point.
    virtual void triangulatedPoint(const Eigen::Vector3f &point) { (void)point; }
    /// A track applied to the filter by its own update.
    virtual void visualUpdateApplied(const VioAdapter &adapter, const std::vector<FrameCameraPair> &pairs,
        const std::vector<Eigen::Vector3d> &rays) {
        (void)adapter, (void)pairs, (void)rays;
    }
    /// One synchronised IMU sample: gyroscope time, bias-corrected body rates and specific force.
    virtual void imuSample(double time, const Eigen::Vector3f &angularVelocity, const Eigen::Vector3f &acceleration) {
        (void)time, (void)angularVelocity, (void)acceleration;
    }
    /// A processed frame set.
    virtual void frame(double time, const VioAdapter &adapter, const tracker::FrameSet &frameSet) {
        (void)time, (void)adapter, (void)frameSet;
    }
    /// A visual-positioning sample carried by a synchronised sample.
    virtual void vpsSample(const VpsSample &sample) { (void)sample; }
    /// End of a sample that carried a frame set.
    virtual void sampleDone() {}
    /// A point cloud: frame number, points, colours, kind (0 processed cloud, 1 raw lidar cloud).
    virtual void pointCloud(int frameNumber, const util::PointCloud &cloud, int kind) {
        (void)frameNumber, (void)cloud, (void)kind;
    }
    /// A copy of the latest mesh.
    virtual void mesh(std::shared_ptr<const reconstruction::Mesh> mesh) { (void)mesh; }
    /// The stereo initialisation's measured world-from-camera pose (row-major 4x4).
    virtual void stereoInitializationPose(const std::array<double, 16> &worldFromCamera) { (void)worldFromCamera; }
    /// The stereo initialisation's matched world points.
    virtual void stereoInitializationPoints(const std::vector<Eigen::Vector3f> &points) { (void)points; }
    /// The publisher the SLAM handler hands to SLAM (`version` is 1); null for none.
    virtual slam::DebugPublisher *slamDebugPublisher(int version) {
        (void)version;
        return nullptr;
    }
    /// A SLAM key frame's camera-to-world pose (row-major 4x4).
    virtual void slamKeyFramePose(const std::array<float, 16> &cameraToWorld) { (void)cameraToWorld; }
    /// A track list of the feature tracker (current tracks, or new candidates).
    virtual void tracks(const std::vector<tracker::Feature> &tracks) { (void)tracks; }
    /// Start of a pose update from a SLAM result.
    virtual void slamPoseUpdateStart() {}
};

/// The object a host connects: the hooks first, then the auto-exposure debug
/// output. Components keep a pointer to it and never own either member.
struct DebugAPI {
    DebugHooks *hooks = nullptr;
    void *autoExposureDebug = nullptr;
};

}  // namespace odometry

#endif
