#ifndef LUMORIX_SLAM_OPTIMIZATION_MAP_OPTIMIZER_HPP
#define LUMORIX_SLAM_OPTIMIZATION_MAP_OPTIMIZER_HPP

// Turns a part of the SLAM map into one least-squares problem and solves it in
// place.
//
// The slice (slam/optimization/map_slice.hpp) names the key frames, map points
// and cameras of the problem and which of them stay fixed. Their parameter
// blocks are the map records' own arrays: key-frame map poses, map-point
// positions, camera poses and, optionally, camera intrinsics. Residuals:
// reprojections of map points (with depth for stereo observations) and of
// landmark corners, odometry links, loop-closure links (with a switch),
// external pose measurements, VIO pose priors, gravity priors and a gauge
// constraint on the slice's reference key frame.
//
// Link uncertainties are scaled on a copy: optimizing never changes the stored
// links. After a solve the residual walks report outlier reprojections and
// inconsistent odometry links of the problem last built; the map must not
// change between the setup and the walks except by the removals the walks'
// callers make.
//
// Result codes: 0 the cost decreased, 1 not decreased, 2 failure.
// Threads: none; one optimizer belongs to one optimiser on the SLAM thread.

#include <functional>
#include <memory>

#include <Eigen/Core>

#include "parameters/parameters_fwd.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_slice.hpp"

namespace slam {

class MapOptimizer {
public:
    using ReprojectionCallback = std::function<void(int keyFrameId, int mapPointId, int cameraId, bool outlier)>;
    using PoseGraphCallback = std::function<void(int fromKeyFrameId, int toKeyFrameId, bool consistent)>;
    using LandmarkCallback = std::function<void(int keyFrameId, int landmarkId, bool outlier)>;

    /// Back ends (`mode` of create): the configured one, Ceres, the
    /// alternative back end.
    static constexpr int kConfiguredBackEnd = 0;
    static constexpr int kCeresBackEnd = 1;
    static constexpr int kAlternativeBackEnd = 2;

    /// kConfiguredBackEnd: kAlternativeBackEnd when
    /// `alternativeOptimizerBackend` is set, else kCeresBackEnd. Only Ceres is
    /// built: any other mode is fatal "built without support %d". Warns once
    /// when the VIO prior is switched off by absolute poses or landmarks.
    /// The parameters are read on every call: they must outlive the optimizer.
    static std::unique_ptr<MapOptimizer> create(const odometry::Parameters &parameters,
                                                int mode = kConfiguredBackEnd);
    static std::unique_ptr<MapOptimizer> create(odometry::Parameters &&, int = kConfiguredBackEnd) = delete;  // dangles
    virtual ~MapOptimizer() = default;

    /// Builds the problem of the slice (the whole map when null or empty, with
    /// an empty slice's fixed set) and solves it in place: 0, 1 or 2.
    virtual int optimize(Map &map, const MapSlice *slice) = 0;
    /// Walks the reprojection residuals of the last problem whose observation
    /// `map` still holds: outlier when the mean squared weighted residual per
    /// dimension exceeds reprojectionOutlierThreshold^2.
    virtual void forEachReprojectionResidual(const Map &map, const ReprojectionCallback &callback) = 0;
    /// Odometry-link residuals of the last problem: consistent when 2 cost <=
    /// odometryLinkValidityThreshold. The map is not consulted.
    virtual void forEachPoseGraphResidual(const Map &map, const PoseGraphCallback &callback) = 0;
    /// As forEachPoseGraphResidual, at the parameters' present values but with
    /// each link weighed as `map` stores it now and with heading weight 1, the
    /// problem not rebuilt: a solve on altered link weights is judged on the
    /// links' own. Every link of the last problem must still be in `map`.
    virtual void forEachPoseGraphResidualAtStoredWeights(const Map &map, const PoseGraphCallback &callback) = 0;
    /// Landmark observations of the last problem still in `map`.
    virtual void forEachLandmarkResidual(const Map &map, const LandmarkCallback &callback) = 0;
    virtual void emptyHook() {}
    virtual void forwardHookC() = 0;
    /// Builds the problem and evaluates it (see ProblemAdapter::evaluateJacobian).
    virtual double evaluateJacobian(Map &map, const MapSlice *slice, Eigen::MatrixXd *jacobian,
                                    Eigen::VectorXd *residuals, Eigen::MatrixXd *information,
                                    Eigen::VectorXd *negativeGradient) = 0;
    virtual int backendKind() const = 0;
    /// Multiplies the heading part of every odometry link's rotation weight
    /// (the turn about gravity, taken from the first key frame's VIO
    /// orientation) by `factor`, for the problems built from then on; the
    /// tilt and position parts keep their weight. 1 (the default) leaves the
    /// links as the trail describes them.
    virtual void setLinkHeadingWeight(double factor) = 0;
};

/// The smallest deviations a pose-graph weight stands for: a covariance that
/// claims more is held at these, so that a trail that barely moved (or a
/// rounded-off covariance) gives a firm link, not an infinite one.
constexpr double kMinLinkPositionStd = 1e-4;  // metres
constexpr double kMinLinkAngleStd = 1e-5;     // radians

/// The weight W (residual W e, W^T W the information) of a pose-graph
/// residual from its 18 uncertainty floats: the covariance of the relative
/// motion in the residual's axes (key frame A's, see `Uncertainty`), rotation
/// first (s I summed over the trail, s the Frobenius norm of the quaternion
/// covariance, so their norm is 3/4 of the per-axis angle variance), then the
/// 3x3 position block column by column. The position information is divided
/// by a^2 and the rotation information by b^2 (a and b below 1 trust the
/// odometry more than its covariance says). A block of zeros (or not finite)
/// carries no information and gives zero rows.
Eigen::Matrix<float, 6, 6> poseGraphWeight(const Uncertainty &u, double a, double b);

/// What the configuration makes of a link's 18 uncertainty floats: a factor
/// on all of them, then a and b of `poseGraphWeight`.
struct LinkScales {
    double uncertainty = 1.0;
    double position = 1.0;
    double rotation = 1.0;
};

/// The scales of an odometry link: `odometryLinkUncertaintyScale` on its
/// floats, a = `odometryLinkPositionScale` (times 0.2 with `fixedMap`) and
/// b = `odometryLinkRotationScale`. Every problem that weighs odometry links
/// (the map's bundle adjustments, the pose optimizer and the loop problem's
/// chain alike) weighs them by these.
LinkScales odometryLinkScales(const odometry::SlamParameters &slam);
/// The scales of a loop-closure link: `loopClosureLinkScale` on its floats,
/// a and b as for an odometry link.
LinkScales loopClosureLinkScales(const odometry::SlamParameters &slam);
/// `poseGraphWeight` of `u` under `scales`.
Eigen::Matrix<float, 6, 6> linkWeight(const Uncertainty &u, const LinkScales &scales);

/// The weight W (residual W e) of a key frame's VIO pose prior, the 6x6
/// lower-triangular inverse of the Cholesky factor of its covariance: the
/// odometry's covariance of the VIO pose (`KeyFrame::vioPoseCovariance`: the
/// position error, then the rotation error, in the key frame's axes) plus
/// the configured deviations (`vioPriorPositionStd`, `vioPriorOrientationStd`),
/// which stand for what the odometry's covariance leaves out: the map's own
/// correction of the VIO pose. Without a covariance (all zero) the weight is
/// diag(1 / position deviation three times, 1 / orientation deviation three
/// times).
///
/// The odometry's covariance is what keeps the prior from pulling the map
/// onto the odometry's errors: the filter knows its tilt to about a degree
/// and its heading and position ever less, while the fixed deviations alone
/// (2 cm, 0.002 rad) held every key frame, independently of its neighbours,
/// to an orientation the filter itself is several times less sure of.
Eigen::Matrix<float, 6, 6> vioPriorWeight(const Eigen::Matrix<float, 6, 6> &covariance, float positionStd,
                                          float orientationStd);

}  // namespace slam

#endif
