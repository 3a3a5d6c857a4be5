#ifndef LUMORIX_SLAM_DEBUG_PUBLISHER_HPP
#define LUMORIX_SLAM_DEBUG_PUBLISHER_HPP

// The debug sink through which SLAM describes its state to a host that wants
// to visualise it. The host implements it and connects it to the SLAM worker;
// the system only calls it and ships no implementation: every operation does
// nothing unless the host overrides it.
//
// Images: a caller asks `wants(channel)` and builds and publishes an image
// with `image(channel, image)` only when the answer is true. Channels: 0 the
// ORB detector, 1 the key-frame image, 2 the triangulator, 3 the reprojection
// search, 4 place-recognition matches, 5 the pose-optimisation view, 6
// whole-map localization matches.
//
// A whole-map description is bracketed by beginMap and endMap. Flags are
// per-item bits whose meaning the publishing side documents. Poses are 4x4
// matrices mapping key-frame (or landmark) coordinates to map coordinates.
//
// Called from the SLAM thread only: the sink copies what it keeps.

#include <bitset>
#include <memory>

#include <Eigen/Core>
#include <opencv2/core.hpp>

namespace util {
struct PointCloud;
}

namespace slam {

class DebugPublisher {
public:
    /// Counters and flags of one loop-closure attempt (defined with place
    /// recognition).
    struct CurrentLoopClosureStats;

    using Flags = std::bitset<11>;
    using Cloud = std::shared_ptr<const util::PointCloud>;

    /// Loop-closure status codes: search started, failed and closed; place
    /// recognition reports its stages with 1 to 5.
    static constexpr int kLoopClosureStarted = 0;
    static constexpr int kLoopClosureFailed = 6;
    static constexpr int kLoopClosureClosed = 7;

    /// Image channels (`wants`, `image`).
    static constexpr int kOrbImage = 0;
    static constexpr int kKeyFrameImage = 1;
    static constexpr int kTriangulatorImage = 2;
    static constexpr int kReprojectionSearchImage = 3;
    static constexpr int kPlaceRecognitionImage = 4;
    static constexpr int kPoseOptimizerImage = 5;
    static constexpr int kLocalizationImage = 6;

    virtual ~DebugPublisher() = default;

    /// Whether images of `channel` are wanted.
    virtual bool wants(int channel) {
        (void)channel;
        return false;
    }
    virtual void beginMap() {}
    virtual void mapPoint(int id, const Eigen::Vector3d &position, const Flags &flags) {
        (void)id, (void)position, (void)flags;
    }
    /// `id` -2 marks a pseudo key frame (a pose estimate, not a stored key frame).
    virtual void keyFrame(int id, double time, const Eigen::Matrix4d &pose, const Flags &flags) {
        (void)id, (void)time, (void)pose, (void)flags;
    }
    /// `kind` 0 previous-key-frame link, 1 covisibility, 2 relocalisation or loop candidate.
    virtual void edge(int fromId, int toId, int kind) { (void)fromId, (void)toId, (void)kind; }
    virtual void pointCloud(int keyFrameId, Cloud cloud) { (void)keyFrameId, (void)cloud; }
    /// An ICP registration: success, the initial guess, the result and the
    /// base pose (map coordinates), the two clouds registered.
    virtual void icpOdometry(bool success, const Eigen::Matrix4d &initialGuess, const Eigen::Matrix4d &result,
                             const Eigen::Matrix4d &base, Cloud first, Cloud second) {
        (void)success, (void)initialGuess, (void)result, (void)base, (void)first, (void)second;
    }
    virtual void icpLoopClosure(bool success, const Eigen::Matrix4d &initialGuess, const Eigen::Matrix4d &result,
                                const Eigen::Matrix4d &base, Cloud first, Cloud second) {
        (void)success, (void)initialGuess, (void)result, (void)base, (void)first, (void)second;
    }
    virtual void icpProximity(bool success, const Eigen::Matrix4d &initialGuess, const Eigen::Matrix4d &result,
                              const Eigen::Matrix4d &base, Cloud first, Cloud second) {
        (void)success, (void)initialGuess, (void)result, (void)base, (void)first, (void)second;
    }
    /// One recorded item of the loop-closure statistics: its kind, two points,
    /// a value, a count and a flag.
    virtual void loopClosureItem(int item, const Eigen::Vector3d &from, const Eigen::Vector3d &to, float value,
                                 int count, bool flag) {
        (void)item, (void)from, (void)to, (void)value, (void)count, (void)flag;
    }
    virtual void loopClosureLink(const Eigen::Vector3d &from, const Eigen::Vector3d &to, double weight) {
        (void)from, (void)to, (void)weight;
    }
    /// Place recognition's statistics for the current key frame.
    virtual void reRecognition(const CurrentLoopClosureStats &stats) { (void)stats; }
    virtual void loopClosureStatus(int code) { (void)code; }
    /// A key frame's external pose measurement with the key frame's map pose.
    virtual void externalPose(const Eigen::Vector3d &position, bool hasOrientation,
                              const Eigen::Vector4d &orientationXyzw, const Eigen::Matrix4f &keyFrameToMeasurement,
                              const Eigen::Matrix4d &keyFramePose) {
        (void)position, (void)hasOrientation, (void)orientationXyzw, (void)keyFrameToMeasurement,
            (void)keyFramePose;
    }
    virtual void landmark(const Eigen::Matrix4d &pose) { (void)pose; }
    virtual void landmarkObservation(const Eigen::Matrix4d &landmarkPose, const Eigen::Matrix4d &observedPose) {
        (void)landmarkPose, (void)observedPose;
    }
    /// An image of `channel`, published only after `wants(channel)` said yes.
    virtual void image(int channel, const cv::Mat &image) { (void)channel, (void)image; }
    virtual void endMap() {}
};

}  // namespace slam

#endif
