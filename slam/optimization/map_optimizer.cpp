// Map optimizer: a map slice as parameter blocks and residuals over the map's
// own records, solved in place through the problem adapter.

#include "slam/optimization/map_optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/optimization/problem_adapter.hpp"
#include "slam/optimization/residuals.hpp"
#include "util/covariance.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

using Item = MapSlice::Item;
using Weight6 = Eigen::Matrix<float, 6, 6>;

/// The square root of the inverse of a symmetric 3x3 covariance whose
/// eigenvalues are held at or above floor^2: W with W^T W = C^-1. For the
/// odometry's link covariances, where an eigenvalue at or below zero is the
/// round-off of a tight link; a caller's measurement covariance is weighed by
/// util::informationSquareRoot.
Eigen::Matrix3d inverseSquareRoot(const Eigen::Matrix3d &covariance, double floor) {
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(0.5 * (covariance + covariance.transpose()));
    Eigen::Vector3d scale;
    // With floor 0.1, an eigenvalue of 0.04 gives 1 / 0.2 = 5, while 0.001 or a slightly negative
    // one is raised to 0.01 and gives 10.
    for (int i = 0; i < 3; ++i) scale[i] = 1.0 / std::sqrt(std::max(eigen.eigenvalues()[i], floor * floor));
    // With C = U S U^T this is S^-1/2 U^T, so W^T W = U S^-1 U^T.
    return scale.asDiagonal() * eigen.eigenvectors().transpose();
}

}  // namespace

// Builds the 6x6 square-root weight of a relative pose: position in the upper-left block, rotation
// in the lower-right, no coupling between them. a and b scale standard deviations, so away from
// the floors doubling one halves its block. A part that is all zeros or not finite leaves its
// block at zero, so that part of the link doesn't constrain the solve.
Eigen::Matrix<float, 6, 6> poseGraphWeight(const Uncertainty &u, double a, double b) {
    using Weight6 = Eigen::Matrix<float, 6, 6>;
    Weight6 weight = Weight6::Zero();
    Eigen::Matrix3d position;
    for (int col = 0; col < 3; ++col) {
        // Floats 9 to 17 hold the position covariance column by column: row 1, column 2 is u[16].
        for (int row = 0; row < 3; ++row) position(row, col) = double(u[std::size_t(9 + 3 * col + row)]);
    }
    if (position.allFinite() && !position.isZero(0.0)) {
        weight.topLeftCorner<3, 3>() = inverseSquareRoot(a * a * position, kMinLinkPositionStd).cast<float>();
    }
    double frobenius = 0.0;
    for (std::size_t i = 0; i < 9; ++i) frobenius += double(u[i]) * double(u[i]);
    frobenius = std::sqrt(frobenius);
    if (std::isfinite(frobenius) && frobenius > 0.0) {
        // A per-axis angle variance v is a variance v / 4 of three quaternion
        // components: the trail's s = sqrt(3) v / 4 on each of the three
        // diagonal floats, whose norm is 3 v / 4.
        const double angleVariance = std::max(b * b * 4.0 * frobenius / 3.0, kMinLinkAngleStd * kMinLinkAngleStd);
        // For v = 0.04 the norm is 0.03, 4 * 0.03 / 3 recovers 0.04, and with b = 1 and the floor
        // not reached the weight is 1 / 0.2 = 5.
        weight.bottomRightCorner<3, 3>() = Eigen::Matrix3f::Identity() * float(1.0 / std::sqrt(angleVariance));
    }
    return weight;
}

LinkScales odometryLinkScales(const odometry::SlamParameters &slam) {
    LinkScales scales;
    scales.uncertainty = double(slam.odometryLinkUncertaintyScale);
    // On a fixed map the position deviation shrinks to a fifth, which makes odometry links up to
    // five times stiffer in position.
    scales.position = double(slam.odometryLinkPositionScale) * (slam.fixedMap ? 0.2 : 1.0);
    scales.rotation = double(slam.odometryLinkRotationScale);
    return scales;
}

// Loop closures differ from odometry links in the covariance scale alone; the position and
// rotation scales, the fixed-map factor included, are shared.
LinkScales loopClosureLinkScales(const odometry::SlamParameters &slam) {
    LinkScales scales = odometryLinkScales(slam);
    scales.uncertainty = double(slam.loopClosureLinkScale);
    return scales;
}

// scales.uncertainty multiplies the covariance, whereas the other two multiply standard
// deviations: away from the floors an uncertainty scale of 4 weakens the link as much as position
// and rotation scales of 2.
Eigen::Matrix<float, 6, 6> linkWeight(const Uncertainty &u, const LinkScales &scales) {
    Uncertainty scaled = u;
    for (float &v : scaled) v = float(double(v) * scales.uncertainty);
    return poseGraphWeight(scaled, scales.position, scales.rotation);
}

namespace {

/// Rows orthogonal to the unit vector u (the measured up direction).
Eigen::Matrix<float, 2, 3, Eigen::RowMajor> gravityBasis(const Eigen::Vector3d &u) {
    const double ax = std::abs(u.x()), ay = std::abs(u.y()), az = std::abs(u.z());
    Eigen::Vector3d e;
    // Crossing with the axis least aligned with u keeps the product well away from zero. For u =
    // (0, 0, 1) the tie goes to x, giving the rows (0, 1, 0) and (-1, 0, 0).
    if (ax <= ay && ax <= az) {
        e = Eigen::Vector3d::UnitX();
    } else if (ay <= ax && ay <= az) {
        e = Eigen::Vector3d::UnitY();
    } else {
        e = Eigen::Vector3d::UnitZ();
    }
    Eigen::Vector3d first = u.cross(e);
    // The product is zero only for a zero u, which then leaves both rows zero instead of NaN.
    if (first.norm() > 0.0) first.normalize();
    const Eigen::Vector3d second = u.cross(first);
    Eigen::Matrix<float, 2, 3, Eigen::RowMajor> basis;
    basis.row(0) = first.cast<float>().transpose();
    basis.row(1) = second.cast<float>().transpose();
    return basis;
}

/// The rotation that turns the ray (x, y, 1) onto the optical axis.
Eigen::Matrix3f rayRotation(const Eigen::Vector2d &normalized) {
    Eigen::Vector3d v(normalized.x(), normalized.y(), 1.0);
    const double n2 = v.squaredNorm();
    if (n2 > 0.0) v /= std::sqrt(n2);
    // s is the optical axis crossed with v: its direction is the turning axis and its length the
    // sine of the angle. As v.z is positive the angle is below 90 degrees, so asin is enough. For
    // (0.75, 0), v = (0.6, 0, 0.8), s = (0, 0.6, 0), and a turn of -0.6435 rad about y brings v to
    // (0, 0, 1).
    const Eigen::Vector3d s(-v.y(), v.x(), 0.0);
    const double sn = s.norm();
    const double angle = std::asin(std::min(sn, 1.0));
    // Near the axis s / sn would divide by almost nothing, so rays within 0.001 rad are left
    // unrotated.
    if (std::abs(angle) <= 0.001) return Eigen::Matrix3f::Identity();
    const Eigen::Vector3f axis = (s / sn).cast<float>();
    return Eigen::AngleAxisf(float(-angle), axis).toRotationMatrix();
}

Eigen::Matrix3d externalOrientationWeight(const Eigen::Matrix3d &covariance);

/// Whether an external pose's orientation carries information: the prior
/// uses orientations (`slamPriorOrientation`), the measurement states one, it
/// is a rotation (a finite quaternion of nonzero norm) and its scaled
/// covariance has a direction of positive variance (externalOrientationWeight
/// is not zero: a variance of zero, a negative one such as the -1 of a
/// recording without `orientationVariance`, or one not finite has none).
/// Without, the measurement is the position prior alone; a caller's
/// placeholder orientation then plays no part, not even in the axes the
/// position is weighed in.
bool externalOrientationInformative(const ExternalPoseMeasurement::Data &m,
                                    const odometry::SlamParameters &slam) {
    if (!slam.slamPriorOrientation || !m.hasOrientation) return false;
    const double norm = m.orientation.norm();
    if (!std::isfinite(norm) || norm <= 0.0) return false;
    // Scaled exactly as in addExternalPose, so the choice made here and the weight used there
    // agree.
    return !externalOrientationWeight(m.orientationCovariance * double(slam.absoluteOrientationScale)).isZero(0.0);
}

// Rebuilds the whole problem from the map on each optimize or evaluateJacobian call and keeps
// records of residuals it added. The forEach methods read those records, so they describe the
// latest build and need the map objects it points to to be still in place. Parameter blocks are
// pointers into the map, so a solve changes the map directly.
class MapOptimizerImpl final : public MapOptimizer {
public:
    explicit MapOptimizerImpl(const odometry::Parameters &parameters)
        : slam_(parameters.slam), adapter_(ProblemAdapter::create(parameters)) {
        // Only warns: the prior itself is skipped by the condition in addKeyFrameResiduals, which
        // must list the same options.
        if (slam_.useVioAbsolutePrior && (slam_.useAbsolutePosePrior || slam_.useLandmarks)) {
            util::warn("Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, -useLandmarks\n");
        }
    }

    int optimize(Map &map, const MapSlice *slice) override {
        setProblem(map, slice);
        const int status = adapter_->solve(int(slam_.optimizerIterations), double(slam_.optimizerInitialLambda));
        if (status != 2) adapter_->emptyHookB();
        return status;
    }

    void forEachReprojectionResidual(const Map &map, const ReprojectionCallback &callback) override {
        if (!callback) throw std::bad_function_call();
        const double threshold = squaredOutlierThreshold();
        for (const ReprojectionRecord &r : reprojections_) {
            // The observation may have been removed from the map since the problem was built.
            if (!map.hasObservation(r.keyFrameId, r.mapPointId)) continue;
            const double cost = adapter_->residualCost(r.residual);
            // Twice the cost is taken as the squared weighted residual and averaged over its 2 or
            // 3 components. With a threshold of 3 (squared 9), a cost of 10 gives 10 without
            // depth, an outlier, but 6.67 with depth, an inlier.
            const bool outlier = 2.0 * cost / (r.withDepth ? 3.0 : 2.0) > threshold;
            callback(r.keyFrameId, r.mapPointId, r.cameraId, outlier);
        }
    }

    void forEachPoseGraphResidual(const Map &, const PoseGraphCallback &callback) override {
        if (!callback) throw std::bad_function_call();
        for (const PoseGraphRecord &r : poseGraph_) {
            const double cost = adapter_->residualCost(r.residual);
            // True means the link is within the threshold, the reverse of the outlier flag of the
            // other callbacks. The threshold is compared with the squared residual as it stands,
            // without being squared.
            callback(r.from, r.to, double(slam_.odometryLinkValidityThreshold) >= 2.0 * cost);
        }
    }

    // Repeats the validity test with the heading weight set to 1.0, so the result doesn't depend
    // on setLinkHeadingWeight. The poses are read through the stored block pointers and are thus
    // the current ones, after any solve.
    void forEachPoseGraphResidualAtStoredWeights(const Map &map, const PoseGraphCallback &callback) override {
        if (!callback) throw std::bad_function_call();
        for (const PoseGraphRecord &r : poseGraph_) {
            const OdometryLink *link = map.findOdometryLink(r.from, r.to);
            LUMORIX_CHECK(link, "no odometry link %d-%d", r.from, r.to);
            optimization::PoseGraphConstraintData data = r.constraint;
            data.weight = odometryLinkWeight(*link, map.keyFrame(r.from), 1.0);
            const double *const blocks[4] = {r.constraint.positionA, r.constraint.orientationA,
                                             r.constraint.positionB, r.constraint.orientationB};
            Eigen::Matrix<double, 6, 1> residual;
            optimization::PoseGraphConstraintResidual::evaluate(data, blocks, residual.data(), nullptr);
            const double cost = 0.5 * residual.squaredNorm();
            callback(r.from, r.to, double(slam_.odometryLinkValidityThreshold) >= 2.0 * cost);
        }
    }

    void forEachLandmarkResidual(const Map &map, const LandmarkCallback &callback) override {
        if (!callback) throw std::bad_function_call();
        const double threshold = squaredOutlierThreshold();
        for (const LandmarkRecord &r : landmarks_) {
            if (!map.hasLandmarkObservation(r.keyFrameId, r.landmarkId)) continue;
            // One corner above the threshold marks the whole observation. An observation for which
            // no corner gave a residual is reported as an inlier.
            bool outlier = false;
            for (ProblemAdapter::ResidualBlockId id : r.residuals) {
                if (adapter_->residualCost(id) > threshold) {
                    outlier = true;
                    break;
                }
            }
            callback(r.keyFrameId, r.landmarkId, outlier);
        }
    }

    void forwardHookC() override { adapter_->emptyHookC(); }

    // Builds the problem the same way as optimize but doesn't solve it, and replaces the records
    // the forEach methods use.
    double evaluateJacobian(Map &map, const MapSlice *slice, Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
                            Eigen::MatrixXd *information, Eigen::VectorXd *negativeGradient) override {
        setProblem(map, slice);
        return adapter_->evaluateJacobian(jacobian, residuals, information, negativeGradient);
    }

    int backendKind() const override { return 1; }

    // Takes effect when the next problem is built and stays in force for later ones, as setProblem
    // doesn't reset it.
    void setLinkHeadingWeight(double factor) override { linkHeadingWeight_ = factor; }

private:
    struct ReprojectionRecord {
        int keyFrameId;
        int mapPointId;
        int cameraId;
        bool withDepth;
        ProblemAdapter::ResidualBlockId residual;
    };
    struct LandmarkRecord {
        int keyFrameId;
        int landmarkId;
        int cameraId;
        std::vector<ProblemAdapter::ResidualBlockId> residuals;
    };
    struct PoseGraphRecord {
        int from;
        int to;
        ProblemAdapter::ResidualBlockId residual;
        /// The residual's data and blocks, to evaluate it at other weights.
        ProblemAdapter::ResidualBlock::PoseGraphConstraint constraint;
    };

    double squaredOutlierThreshold() const {
        const double t = double(slam_.reprojectionOutlierThreshold);
        return t * t;
    }
    // Complete only after the first loop of setProblem, which is why residuals are added in later
    // passes.
    bool inProblem(int kind, int id) const { return problemItems_.contains(Item{kind, id}); }

    void setProblem(Map &map, const MapSlice *slice);
    /// The weight of an odometry link of `previous` with the given heading weight.
    Weight6 odometryLinkWeight(const OdometryLink &link, const KeyFrame &previous, double headingWeight) const;
    void addKeyFrameResiduals(Map &map, KeyFrame &keyFrame);
    void addExternalPose(KeyFrame &keyFrame, ExternalPoseMeasurement &measurement);
    /// Null when no residual was added.
    ProblemAdapter::ResidualBlockId addReprojection(Camera &camera, KeyFrame &keyFrame, double *point,
                                                    const Eigen::Vector2f &pixel, bool withDepth, float depth,
                                                    const optimization::ProjectionFunction *projection);
    /// The projection callback of a camera whose intrinsics are variable; null
    /// when they are not, and for a model without parameters (nothing to vary).
    const optimization::ProjectionFunction *projectionFor(const Camera &camera) const {
        if (!slam_.optimizeIntrinsics || slice_.isFixed(MapSlice::kCamera, camera.id)) return nullptr;
        const auto it = projections_.find(camera.id);
        if (it != projections_.end()) return &it->second;
        if (camera.model && camera.model->parameterCount() == 0) return nullptr;
        // Reached by a camera that isn't fixed and either has parameters but was not in the slice,
        // or has no model: setProblem registered no function for it.
        throw std::out_of_range("invalid unordered_map<K, T> key");
    }

    // A reference: the parameters given to create must outlive the optimizer, and changes to them
    // show at the next use.
    const odometry::SlamParameters &slam_;
    double linkHeadingWeight_ = 1.0;
    std::unique_ptr<ProblemAdapter> adapter_;
    MapSlice slice_;
    MapSlice::ItemSet problemItems_;
    // Scratch shared by the projection functions of all variable cameras. They also overwrite the
    // model's parameters for the duration of a call, so they must not run at the same time.
    std::vector<double> swap_;
    std::vector<ReprojectionRecord> reprojections_;
    std::vector<LandmarkRecord> landmarks_;
    std::vector<PoseGraphRecord> poseGraph_;
    /// Node-based: residuals keep a pointer to their camera's function.
    std::unordered_map<int, optimization::ProjectionFunction> projections_;
    // Stays zero with fewer than two cameras, so depth residuals then have no effect.
    Eigen::Matrix3f depthWeight_ = Eigen::Matrix3f::Zero();
};

Weight6 MapOptimizerImpl::odometryLinkWeight(const OdometryLink &link, const KeyFrame &previous,
                                             double headingWeight) const {
    Weight6 weight = linkWeight(link.uncertainty(), odometryLinkScales(slam_));
    if (headingWeight != 1.0) {
        // The rotation error is in the first key frame's frame, where a turn
        // about gravity lies along its up direction.
        const Eigen::Vector3f up =
            (previous.vioPose.rotation.normalized().conjugate() * Eigen::Vector3d::UnitZ()).cast<float>();
        // I - (1 - h) u u^T multiplies the component along u by h and keeps the rest: h = 0.5
        // halves the pull on heading, h = 0 removes it. The rotation block from poseGraphWeight is
        // a multiple of the identity, so applying this from the left scales the error itself.
        const Eigen::Matrix3f heading = Eigen::Matrix3f::Identity() - float(1.0 - headingWeight) * up * up.transpose();
        weight.bottomRows<3>() = heading * weight.bottomRows<3>();
    }
    return weight;
}

// Translates the slice into the adapter in passes: parameter blocks of the slice items, landmark
// corners, residuals per key frame, then reprojections per map point. The order matters because a
// residual can join items that appear anywhere in the slice, so their blocks and problemItems_
// have to be complete first.
void MapOptimizerImpl::setProblem(Map &map, const MapSlice *slice) {
    slice_.setFromMap(map, slice);
    adapter_->reset();
    problemItems_.clear();
    reprojections_.clear();
    landmarks_.clear();
    poseGraph_.clear();
    // Emptied after the adapter's reset, since residuals of the previous problem point to these
    // functions.
    projections_.clear();

    // Depth weight from the baseline between the two cameras of smallest id.
    depthWeight_.setZero();
    if (map.cameraCount() >= 2) {
        auto it = map.cameras().begin();
        const Camera &first = *it;
        const Camera &second = *++it;
        const util::SE3 t = second.pose * first.pose.inverse();
        const double sigma = double(slam_.reprojectionNoiseStd);
        const double baseline = t.translation.norm();
        // The third component weighs inverse depth: baseline times an inverse-depth error is a
        // disparity on the normalized image. With sigma 0.002, baseline 0.1 and depthResidualScale
        // 1 the diagonal is 500, 500, 50.
        depthWeight_.diagonal() << float(1.0 / sigma), float(1.0 / sigma),
            float(baseline / double(slam_.depthResidualScale) / sigma);
    }
    const int firstCameraId = map.cameraCount() > 0 ? map.cameras().begin()->id : -1;

    for (const Item &item : slice_.items) {
        const bool fixed = slice_.fixed.contains(item);
        problemItems_.insert(item);
        if (item.kind == MapSlice::kKeyFrame) {
            KeyFrame &keyFrame = map.keyFrame(item.id, true);
            ProblemAdapter::Pose pose;
            pose.position = keyFrame.pose.translation.data();
            pose.orientation = keyFrame.pose.rotation.coeffs().data();
            const bool reference = item.id == slice_.referenceKeyFrameId;
            // The reference key frame anchors the map's position but may still rotate; its
            // orientation is tied by the gauge constraint that addKeyFrameResiduals adds while the
            // map's gauge isn't fixed.
            pose.constantPosition = fixed || reference;
            pose.constantOrientation = fixed;
            adapter_->addPose(pose);
            if (slam_.useAbsolutePosePrior) {
                ExternalPoseMeasurement *m = map.findExternalPoseMeasurement(item.id, ExternalPoseMeasurement::kPrior);
                // The same test as in addExternalPose, where this pose becomes the first end of a
                // pose-graph constraint. Its blocks have to be registered as constant, or the
                // solver could move the measurement instead of the key frame.
                if (m && externalOrientationInformative(m->data(), slam_)) {
                    ProblemAdapter::Pose measured;
                    measured.position = m->data().position.data();
                    measured.orientation = m->data().orientation.data();
                    measured.constantPosition = true;
                    measured.constantOrientation = true;
                    adapter_->addPose(measured);
                }
            }
        } else if (item.kind == MapSlice::kMapPoint) {
            adapter_->addPoint({map.mapPoint(item.id, true).position.data(), fixed});
        } else if (item.kind == MapSlice::kCamera) {
            Camera &camera = map.camera(item.id);
            const bool variable = slam_.optimizeIntrinsics && !fixed && camera.model &&
                                  camera.model->parameterCount() > 0;
            ProblemAdapter::Camera block;
            block.position = camera.pose.translation.data();
            block.orientation = camera.pose.rotation.coeffs().data();
            block.intrinsics = variable ? camera.model->parameters() : nullptr;
            block.intrinsicCount = variable ? camera.model->parameterCount() : 0;
            // Moving all cameras together can be undone by the key frame poses, so the first
            // camera is held as the reference.
            const bool movable = !fixed && item.id != firstCameraId;
            block.constantPosition = !(slam_.optimizeCameraPositions && movable);
            block.constantOrientation = !(slam_.optimizeCameraOrientations && movable);
            block.fixedIntrinsics = !variable;
            adapter_->addCamera(block);
            if (variable) {
                Camera::Model *model = camera.model.get();
                std::vector<double> *swap = &swap_;
                // The solver tries intrinsics that aren't in the model, while project reads the
                // model's own parameters. The function therefore saves them in swap_, writes the
                // trial values, projects and puts the old ones back, also when project reports
                // failure. The model pointer is borrowed from the camera, which has to keep it
                // while the problem is in use.
                projections_[item.id] = [model, swap](const Eigen::Vector2d &normalized, const double *intrinsics,
                                                      Eigen::Vector2d &pixel, Eigen::Matrix2d *dPixelDNormalized,
                                                      double *dPixelDIntrinsics) {
                    const int n = model->parameterCount();
                    swap->resize(std::size_t(n));
                    double *values = model->parameters();
                    std::copy(values, values + n, swap->begin());
                    std::copy(intrinsics, intrinsics + n, values);
                    const bool ok = model->project(normalized, &pixel, dPixelDNormalized, dPixelDIntrinsics);
                    std::copy(swap->begin(), swap->end(), values);
                    return ok;
                };
            }
        } else {
            util::fatal(true, "unsupported slice item kind %d", item.kind);
        }
    }

    if (slam_.useLandmarks) {
        for (Landmark &landmark : map.landmarks()) {
            // Corners are constant blocks: landmarks guide the key frames but aren't moved by the
            // solve.
            for (Eigen::Vector3d &corner : landmark.corners) adapter_->addPoint({corner.data(), true});
        }
    }

    for (const Item &item : slice_.items) {
        if (item.kind == MapSlice::kKeyFrame) addKeyFrameResiduals(map, map.keyFrame(item.id, true));
    }

    for (const Item &item : slice_.items) {
        if (item.kind != MapSlice::kMapPoint) continue;
        double *point = map.mapPoint(item.id, true).position.data();
        // The store's scratch list: nothing below asks for another observer list.
        const std::vector<int> &observers = map.observingKeyFrames(item.id);
        for (std::size_t o = 0; o < observers.size(); ++o) {
            const int keyFrameId = observers[o];
            // Observations from key frames outside the slice are left out altogether; they don't
            // act as fixed constraints.
            if (!inProblem(MapSlice::kKeyFrame, keyFrameId)) continue;
            KeyFrame &keyFrame = map.keyFrame(keyFrameId, true);
            const MapPointObservation &observation = map.observation(keyFrameId, item.id);
            // An observation can hold several key points, each naming its camera; each can give a
            // residual of its own, and they share the observation's depth.
            for (const MapPointObservation::KeyPoint &keyPoint : observation.keyPoints) {
                Camera &camera = map.camera(keyPoint.cameraId);
                const ProblemAdapter::ResidualBlockId id =
                    addReprojection(camera, keyFrame, point, keyPoint.point, observation.isStereo,
                                    observation.depth, projectionFor(camera));
                if (id) {
                    reprojections_.push_back({keyFrameId, item.id, keyPoint.cameraId, observation.isStereo, id});
                }
            }
        }
    }
    adapter_->emptyHookA();
}

// Adds what ties this key frame to anything but map points: landmarks, the odometry link to its
// predecessor, loop closures, external poses, the odometry and gravity priors, and the gauge
// constraint. ignoreVioConstraints drops the link and both priors but not the gauge constraint,
// which also reads vioPose.
void MapOptimizerImpl::addKeyFrameResiduals(Map &map, KeyFrame &keyFrame) {
    const int k = keyFrame.id;
    if (slam_.useLandmarks) {
        for (LandmarkObservation &observation : map.keyFrameLandmarkObservations(k)) {
            landmarks_.push_back({k, observation.landmarkId, observation.cameraId, {}});
            LandmarkRecord &record = landmarks_.back();
            Camera &camera = map.camera(observation.cameraId);
            const optimization::ProjectionFunction *projection = projectionFor(camera);
            Landmark &landmark = map.landmark(observation.landmarkId);
            for (std::size_t i = 0; i < observation.corners.size(); ++i) {
                // The -1 is a filler: addReprojection reads depth only when withDepth is true.
                const float depth = observation.hasCornerDepths ? observation.cornerDepths.at(i) : -1.0f;
                const ProblemAdapter::ResidualBlockId id =
                    addReprojection(camera, keyFrame, landmark.corners.at(i).data(), observation.corners[i],
                                    observation.hasCornerDepths, depth, projection);
                if (id) record.residuals.push_back(id);
            }
        }
    }

    const int p = keyFrame.previous ? keyFrame.previous->id : 0;
    if (!slam_.ignoreVioConstraints && keyFrame.previous && inProblem(MapSlice::kKeyFrame, p)) {
        const OdometryLink *link = map.findOdometryLink(p, k);
        if (link) {
            LUMORIX_CHECK(link->type == OdometryLink::kMeasured, "x:%d", 355);
            KeyFrame &previous = map.keyFrame(p);
            ProblemAdapter::ResidualBlock::PoseGraphConstraint c;
            c.relativeTranslation = link->relativePose().translation;
            c.relativeRotation = link->relativePose().rotation;
            c.weight = odometryLinkWeight(*link, previous, linkHeadingWeight_);
            c.positionA = previous.pose.translation.data();
            c.orientationA = previous.pose.rotation.coeffs().data();
            c.positionB = keyFrame.pose.translation.data();
            c.orientationB = keyFrame.pose.rotation.coeffs().data();
            // The constraint is kept next to its id, with its block pointers, for
            // forEachPoseGraphResidualAtStoredWeights.
            poseGraph_.push_back({p, k, adapter_->addPoseGraphConstraint(c), c});
        }
    }

    for (LoopClosureLink &link : map.loopClosureLinks(k)) {
        if (!inProblem(MapSlice::kKeyFrame, link.to)) continue;
        KeyFrame &target = map.keyFrame(link.to, true);
        ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint c;
        c.relativeTranslation = link.relativePose.translation;
        c.relativeRotation = link.relativePose.rotation;
        c.weight = linkWeight(link.uncertainty, loopClosureLinkScales(slam_));
        // A variance of 0.25 gives a weight of 1 / 0.5 = 2; the smaller the variance, the harder
        // it is for the solver to move the switch from its prior value.
        c.switchPriorWeight = float(1.0 / std::sqrt(double(slam_.loopClosureSwitchPriorVariance)));
        c.positionA = keyFrame.pose.translation.data();
        c.orientationA = keyFrame.pose.rotation.coeffs().data();
        c.positionB = target.pose.translation.data();
        c.orientationB = target.pose.rotation.coeffs().data();
        // Points into the map's link, so the solve writes the switch value back there; this is why
        // the loop takes the links by reference. These residuals aren't recorded, so
        // forEachPoseGraphResidual doesn't report them.
        c.switchVariable = &link.weight;
        adapter_->addRobustPoseGraphConstraint(c);
    }

    for (ExternalPoseMeasurement &measurement : map.externalPoseMeasurements(k)) {
        if (measurement.kind() == ExternalPoseMeasurement::kPrior) {
            if (slam_.useAbsolutePosePrior) addExternalPose(keyFrame, measurement);
        } else if (measurement.kind() != ExternalPoseMeasurement::kIgnored) {
            util::fatal(true, "unsupported %d", measurement.kind());
        }
    }

    // Off whenever external poses or landmarks are enabled, even if this key frame has no such
    // measurement.
    if (slam_.useVioAbsolutePrior && !slam_.useAbsolutePosePrior && !slam_.useLandmarks && keyFrame.hasVioPrior &&
        !slam_.ignoreVioConstraints) {
        ProblemAdapter::ResidualBlock::PosePrior prior;
        prior.priorPosition = keyFrame.vioPose.translation;
        prior.priorOrientation = keyFrame.vioPose.rotation;
        prior.weight =
            vioPriorWeight(keyFrame.vioPoseCovariance, slam_.vioPriorPositionStd, slam_.vioPriorOrientationStd);
        prior.position = keyFrame.pose.translation.data();
        prior.orientation = keyFrame.pose.rotation.coeffs().data();
        adapter_->addPosePrior(prior);
    }

    if (slam_.gravityPriorStd > 0.0f && !slam_.ignoreVioConstraints) {
        // World up seen from the key frame, according to the odometry. A turn about gravity
        // doesn't change this vector, so the prior constrains tilt and not heading.
        const Eigen::Vector3d up = keyFrame.vioPose.rotation.toRotationMatrix().transpose() * Eigen::Vector3d::UnitZ();
        ProblemAdapter::ResidualBlock::GravityPrior prior;
        prior.basis = gravityBasis(up);
        // A deviation of 0.02 gives 50 on both axes; the test for a positive value above keeps
        // this from dividing by zero.
        prior.weight = Eigen::Matrix2f::Identity() * (1.0f / slam_.gravityPriorStd);
        prior.reference = Eigen::Vector3f::UnitZ();
        prior.orientation = keyFrame.pose.rotation.coeffs().data();
        adapter_->addGravityPrior(prior);
    }

    // Only the reference key frame gets this, as setProblem holds its position but can leave its
    // orientation free.
    if (k == slice_.referenceKeyFrameId && !map.isGaugeFixed()) {
        ProblemAdapter::ResidualBlock::GaugeFixConstraint gauge;
        gauge.reference = keyFrame.vioPose.rotation.cast<float>();
        gauge.orientation = keyFrame.pose.rotation.coeffs().data();
        adapter_->addGaugeFixConstraint(gauge);
    }
}

/// The weight of an external position in world axes (W with W^T W the
/// information, residual W d for a world offset d): the information of the
/// covariance by util::informationSquareRoot, eigenvalues held at or above
/// kMinLinkPositionStd^2, none along a direction whose variance is zero,
/// negative or not finite (a covariance of zeros carries no information at
/// all). With `ignoreAltitude` the information of the horizontal position
/// alone, the same of the covariance's upper-left 2x2 block, and nothing along
/// world z, whatever the covariance ties the vertical to.
Eigen::Matrix3d externalPositionWeight(const Eigen::Matrix3d &covariance, bool ignoreAltitude) {
    if (!ignoreAltitude) return util::informationSquareRoot(covariance, kMinLinkPositionStd);
    Eigen::Matrix3d horizontal = Eigen::Matrix3d::Zero();
    horizontal.topLeftCorner<2, 2>() = covariance.topLeftCorner<2, 2>();
    return util::informationSquareRoot(horizontal, kMinLinkPositionStd);
}

/// The weight of an external orientation from its per-axis covariance (rad^2,
/// in the measured frame's axes, those of the rotation residual): the
/// information by util::informationSquareRoot, eigenvalues held at or above
/// kMinLinkAngleStd^2, none along a direction whose variance is zero,
/// negative or not finite.
Eigen::Matrix3d externalOrientationWeight(const Eigen::Matrix3d &covariance) {
    return util::informationSquareRoot(covariance, kMinLinkAngleStd);
}

// Ties the key frame to a measured pose in one of two forms: a pose-graph constraint from the
// measured pose when the orientation is usable, otherwise a position prior with the lever arm.
// Neither is entered in poseGraph_, so the link callbacks don't see them.
void MapOptimizerImpl::addExternalPose(KeyFrame &keyFrame, ExternalPoseMeasurement &measurement) {
    ExternalPoseMeasurement::Data &m = measurement.data();
    const Eigen::Matrix4d s = m.keyFrameToMeasurement.cast<double>();
    // The caller's position covariance is in world axes.
    const Eigen::Matrix3d worldWeight = externalPositionWeight(
        m.positionCovariance * double(slam_.absolutePositionScale), slam_.absolutePoseIgnoreAltitude);
    if (externalOrientationInformative(m, slam_)) {
        // The pose-graph residual holds the position error in the measured
        // frame's axes (R_m^T times the world offset, at the measured
        // orientation), so its weight is the world weight times R_m.
        const Eigen::Quaterniond measured(m.orientation / m.orientation.norm());
        ProblemAdapter::ResidualBlock::PoseGraphConstraint c;
        c.relativeTranslation = s.block<3, 1>(0, 3);
        c.relativeRotation = Eigen::Quaterniond(Eigen::Matrix3d(s.block<3, 3>(0, 0)));
        c.weight = Weight6::Zero();
        // For a world offset d the residual holds R_m^T d, so W R_m R_m^T d = W d: the error ends
        // up weighed in world axes.
        c.weight.topLeftCorner<3, 3>() = (worldWeight * measured.toRotationMatrix()).cast<float>();
        c.weight.bottomRightCorner<3, 3>() =
            externalOrientationWeight(m.orientationCovariance * double(slam_.absoluteOrientationScale))
                .cast<float>();
        // The same addresses that setProblem registered as constant blocks.
        c.positionA = m.position.data();
        c.orientationA = m.orientation.data();
        c.positionB = keyFrame.pose.translation.data();
        c.orientationB = keyFrame.pose.rotation.coeffs().data();
        adapter_->addPoseGraphConstraint(c);
    } else {
        ProblemAdapter::ResidualBlock::AbsolutePositionPrior prior;
        prior.measuredPosition = m.position;
        prior.leverArm = Eigen::Vector3f(m.keyFrameToMeasurement.data()[12], m.keyFrameToMeasurement.data()[13],
                                         m.keyFrameToMeasurement.data()[14]);
        prior.weight = worldWeight.cast<float>();
        prior.position = keyFrame.pose.translation.data();
        prior.orientation = keyFrame.pose.rotation.coeffs().data();
        adapter_->addAbsolutePositionPrior(prior);
    }
}

// Chooses the residual kind: a measured depth comes first, then variable intrinsics, and otherwise
// the plain form on normalized coordinates. The key frame pose and the point are passed by
// pointer, so the solve moves them unless their blocks are constant.
ProblemAdapter::ResidualBlockId MapOptimizerImpl::addReprojection(Camera &camera, KeyFrame &keyFrame,
                                                                  double *point, const Eigen::Vector2f &pixel,
                                                                  bool withDepth, float depth,
                                                                  const optimization::ProjectionFunction *projection) {
    const bool variable = projection && camera.model->parameterCount() > 0;
    Eigen::Vector2d normalized;
    // A pixel the model can't unproject gives no residual, so callers must check for the null id.
    if (!camera.model->unproject(pixel, &normalized)) return nullptr;
    if (withDepth) {
        // Also for a camera with variable intrinsics: the ray comes from its
        // current intrinsics, held fixed for this residual.
        ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth r;
        r.rayRotation = rayRotation(normalized);
        // Depths below 0.001, zero and negative ones included, are raised to it, which caps the
        // inverse at 1000.
        r.inverseDepth = float(1.0 / std::max(double(depth), 0.001));
        r.weight = depthWeight_;
        // The camera pose goes in as a value, not as blocks: ReprojectionErrorWithDepthCost takes
        // only the key frame pose and the point, so depth residuals don't move the extrinsics.
        r.cameraPose = camera.pose;
        r.keyFramePosition = keyFrame.pose.translation.data();
        r.keyFrameOrientation = keyFrame.pose.rotation.coeffs().data();
        r.point = point;
        return adapter_->addReprojectionErrorWithDepth(r);
    }
    const Eigen::Matrix2f weight = camera.model->pixelScale() / slam_.reprojectionNoiseStd;
    if (variable) {
        ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera r;
        // The raw pixel, since its normalized position would change with the intrinsics being
        // solved.
        r.observation = pixel;
        r.weight = weight;
        r.intrinsicCount = camera.model->parameterCount();
        r.projection = projection;
        r.keyFramePosition = keyFrame.pose.translation.data();
        r.keyFrameOrientation = keyFrame.pose.rotation.coeffs().data();
        r.point = point;
        r.cameraPosition = camera.pose.translation.data();
        r.cameraOrientation = camera.pose.rotation.coeffs().data();
        r.intrinsics = camera.model->parameters();
        return adapter_->addReprojectionErrorWithVariableCamera(r);
    }
    ProblemAdapter::ResidualBlock::ReprojectionError r;
    r.observation = normalized.cast<float>();
    r.weight = weight;
    r.keyFramePosition = keyFrame.pose.translation.data();
    r.keyFrameOrientation = keyFrame.pose.rotation.coeffs().data();
    r.point = point;
    r.cameraPosition = camera.pose.translation.data();
    r.cameraOrientation = camera.pose.rotation.coeffs().data();
    return adapter_->addReprojectionError(r);
}

}  // namespace

// Square-root weight of the odometry pose prior, position first and then orientation. Both
// deviations have to be nonzero, because the fallback divides by them.
Eigen::Matrix<float, 6, 6> vioPriorWeight(const Eigen::Matrix<float, 6, 6> &covariance, float positionStd,
                                          float orientationStd) {
    Eigen::Matrix<double, 6, 6> c = covariance.cast<double>();
    // The odometry's covariance is symmetric up to its rounding.
    c = 0.5 * (c + c.transpose()).eval();
    const double p = double(positionStd), o = double(orientationStd);
    // Adding p^2 and o^2 bounds how strongly a very small covariance can pull. An uncorrelated
    // variance of 0.0009 with p = 0.04 becomes 0.0025, a weight of 20 instead of 33.
    c.diagonal() += (Eigen::Matrix<double, 6, 1>() << p * p, p * p, p * p, o * o, o * o, o * o).finished();
    const Eigen::LLT<Eigen::Matrix<double, 6, 6>> llt(c);
    if (!c.allFinite() || llt.info() != Eigen::Success) {
        // Not finite or not positive definite (a damaged covariance): the
        // deviations alone.
        Eigen::Matrix<float, 6, 6> w = Eigen::Matrix<float, 6, 6>::Zero();
        w.diagonal() << float(1.0 / p), float(1.0 / p), float(1.0 / p), float(1.0 / o), float(1.0 / o), float(1.0 / o);
        return w;
    }
    const Eigen::Matrix<double, 6, 6> lower = llt.matrixL();
    // With C = L L^T, W = L^-1 gives W^T W = L^-T L^-1 = C^-1; the triangular solve against the
    // identity yields L^-1 without a general inverse.
    return lower.triangularView<Eigen::Lower>().solve(Eigen::Matrix<double, 6, 6>::Identity()).cast<float>();
}

// Resolves the configured mode to a concrete one and then accepts only kCeresBackEnd; choosing the
// alternative back end, by mode or by parameter, ends in the fatal call.
std::unique_ptr<MapOptimizer> MapOptimizer::create(const odometry::Parameters &parameters, int mode) {
    if (mode == kConfiguredBackEnd) {
        mode = parameters.slam.alternativeOptimizerBackend ? kAlternativeBackEnd : kCeresBackEnd;
    }
    if (mode != kCeresBackEnd) util::fatal(true, "built without support %d", mode);
    return std::make_unique<MapOptimizerImpl>(parameters);
}

}  // namespace slam
