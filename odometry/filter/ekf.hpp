#ifndef LUMORIX_ODOMETRY_EKF_HPP
#define LUMORIX_ODOMETRY_EKF_HPP

// The inertial state filter: an extended Kalman filter whose state is the
// current inertial state followed by a trail of past IMU poses and an optional
// block of extra 3-vectors (layout in ekf_state_layout.hpp).
//
// Conventions:
//  - quaternions in the state are stored (w, x, y, z) and multiply by the
//    Hamilton rule; R(q) (util::quaternionToRotation) maps world coordinates to
//    IMU coordinates; world z is up, gravity is (0, 0, -gravity);
//  - pose index -1 is the current pose, 0 .. poseTrailLength() - 1 the trail
//    poses, 0 the newest;
//  - every variance the filter holds, receives or returns is multiplied by
//    s = noiseScale² (the "scaled" units); arguments are given unscaled;
//  - a Jacobian handed to the filter may have fewer columns than the state:
//    it covers entries 0 .. k - 1, the missing columns count as zero;
//    innovations are measured minus predicted.
//
// Not thread-safe: one filter is used by the one thread that runs the odometry
// session. The parameter record the filter is built from must outlive it.

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "odometry/filter/ekf_state_layout.hpp"

namespace odometry {

struct Parameters;

class EKF {
public:
    /// One absolute or relative pose measurement of a list update.
    struct PoseMeasurement {
        Eigen::Vector3d position;     ///< world frame
        Eigen::Vector4d orientation;  ///< w, x, y, z
        int poseIndex;                ///< -1 current, else trail index
    };

    /// A measurement Jacobian H (m x k) that is also known as H = B + F·G:
    /// `sparse` B (m x k) with a few non-zero entries in each row, `left` F
    /// (m x r) and `right` G (r x k) with a small r. A visual track's is: B
    /// the derivatives through each observation's own pose, F the
    /// projections' derivatives against the track's point and G the point's
    /// derivative against the state. The products a gate needs then cost
    /// about m·(nonzeros per row + r)·n instead of m·k·n.
    struct JacobianFactors {
        Eigen::Ref<const Eigen::MatrixXd> sparse;
        Eigen::Ref<const Eigen::MatrixXd> left;
        Eigen::Ref<const Eigen::MatrixXd> right;
    };

    /// A new filter built from the parameter record (which must outlive it):
    /// zero mean with unit quaternions, the configured initial covariance
    /// (scaled), the precomputed trail matrices and the inertial model.
    static std::unique_ptr<EKF> build(const Parameters &parameters);

    virtual ~EKF() = default;

    /// Levels the filter from one accelerometer sample: the current and every
    /// trail orientation become the shortest rotation q with R(q)·(0, 0, 1)
    /// along acc (so (0, 0, 9.8) gives the identity; yaw stays arbitrary), and
    /// the current orientation's 4 x 4 covariance block becomes
    /// initialOrientationUncertainty²·s·I (its cross terms stay). A zero or
    /// non-finite vector is ignored with a warning.
    virtual void initializeOrientation(const Eigen::Vector3d &acc) = 0;
    /// Starts the filter anew for a device that has rested since its first
    /// sample at `position`: every pose (current and trail) at that position,
    /// levelled from the mean accelerometer reading `meanAcc` as
    /// initializeOrientation does; zero velocity; the gyroscope bias set to
    /// `meanGyro` with variance `gyroVariance`·s per axis (the accelerometer
    /// bias's mean unchanged). Position, velocity, the orientation's tilt
    /// and accelerometer bias take their initial uncertainties, the heading
    /// none (it is the world frame's by definition, like the position), the trail
    /// poses copies of the current pose's rows; every other cross term is
    /// cleared. Then tilt and accelerometer bias are conditioned on `meanAcc`
    /// (one accelerometer sample's noise), which knows them together: the tilt
    /// keeps about the bias's variance over g², correlated with the bias, and
    /// the reading's excess over gravity goes to the bias as far as its prior
    /// lets it. A zero or non-finite input is ignored with a warning.
    virtual void initializeAtRest(const Eigen::Vector3d &position, const Eigen::Vector3d &meanAcc,
                                  const Eigen::Vector3d &meanGyro, double gyroVariance) = 0;
    /// Advances the filter to time t (seconds) with one IMU sample (rad/s and
    /// m/s², IMU frame, not bias-corrected). The first call only starts the
    /// clock; a sample at the current time changes nothing. A sample older than
    /// the clock, or with a non-finite value, is skipped with a rate-limited
    /// warning (state, covariance and clock unchanged). While stationary
    /// (setStationary) the mean is frozen and the IMU readings are averaged;
    /// the transitions apply zero-velocity and bias updates. The caller
    /// normalises the current quaternion afterwards (normalizeQuaternions(true)).
    virtual void predict(double t, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc) = 0;

    virtual Eigen::Vector3d position() const = 0;
    virtual Eigen::Vector3d velocity() const = 0;
    /// w, x, y, z.
    virtual Eigen::Vector4d orientation() const = 0;
    virtual Eigen::Vector3d gyroscopeBias() const = 0;
    virtual Eigen::Vector3d accelerometerBias() const = 0;
    /// (1, 1, 1) when the accelerometer-transform block is absent.
    virtual Eigen::Vector3d accelerometerTransform() const = 0;
    virtual Eigen::Vector3d gyroscopeBiasVariance() const = 0;
    virtual Eigen::Vector3d accelerometerBiasVariance() const = 0;
    /// (0, 0, 0) when the accelerometer-transform block is absent.
    virtual Eigen::Vector3d accelerometerTransformVariance() const = 0;
    virtual Eigen::Matrix3d positionCovariance() const = 0;
    virtual Eigen::Matrix3d velocityCovariance() const = 0;

    /// Number of trail slots, filled or not (`cameraTrailLength`).
    virtual int poseTrailLength() const = 0;
    /// Position of pose i (-1 .. poseTrailLength() - 1; other indices are fatal).
    virtual Eigen::Vector3d poseTrailPosition(int i) const = 0;
    /// Orientation of pose i (w, x, y, z), indices as poseTrailPosition.
    virtual Eigen::Vector4d poseTrailOrientation(int i) const = 0;
    /// Time stamp of trail pose i; -1 gives the current time (fatal "x:871"
    /// before the clock runs); an index at or beyond the stored time stamps
    /// throws std::out_of_range("invalid vector subscript").
    virtual double poseTrailTimestamp(int i) const = 0;

    /// |velocity|.
    virtual double speed() const = 0;
    /// |(velocity x, velocity y)|.
    virtual double horizontalSpeed() const = 0;

    // The updates below skip a measurement with a non-finite value (with a
    // rate-limited warning) and leave the state unchanged.
    virtual void updateVelocity(const Eigen::Vector3d &v, double variance) = 0;
    /// updateVelocity with zero; also ends the initial zero-velocity prior for good.
    virtual void updateZeroVelocity(double variance) = 0;
    /// Zero-velocity update at the start of a session: at most once per
    /// `initialZeroVelocityInterval` of filter time and only during the first
    /// `initialZeroVelocityDuration`, with a variance growing as
    /// e^(2t / `initialZeroVelocityTimeConstant`).
    virtual void applyInitialZeroVelocityPrior() = 0;
    virtual void updateGyroscopeBias(const Eigen::Vector3d &bias, double variance) = 0;
    /// Scalar update of |(v_x, v_y)|; nothing happens at a horizontal speed <= 1e-7.
    virtual void updateHorizontalSpeed(double speed, double variance) = 0;
    virtual void updatePosition(const Eigen::Vector3d &p, const Eigen::Matrix3d &covariance, int poseIndex) = 0;
    virtual void updatePositionIsotropic(const Eigen::Vector3d &p, double variance, int poseIndex) = 0;
    /// Scalar update of pose poseIndex's z with a standard deviation (not a variance).
    virtual void updateAltitude(float z, double stddev, int poseIndex) = 0;
    /// Update of the current orientation (w, x, y, z), sign-aligned with the state first.
    virtual void updateOrientation(const Eigen::Vector4d &q, double variance) = 0;
    /// One update with every listed pose (orientations sign-aligned with the
    /// state); an empty list changes nothing.
    virtual void updatePoses(const std::vector<PoseMeasurement> &poses, double variance, bool useOrientation) = 0;
    /// One update with the differences of consecutive poses; fewer than two
    /// records change nothing.
    virtual void updateRelativePoses(const std::vector<PoseMeasurement> &poses, double variance,
                                     bool useOrientation) = 0;

    /// Copies the inertial block (entries 0 .. CAM - 1) of the mean and covariance.
    virtual void getInertialState(Eigen::VectorXd *mean, Eigen::MatrixXd *covariance) const = 0;
    /// Writes an inertial block taken from a filter of the same inertial layout
    /// back; the trail and its cross terms stay, the trail time stamps are
    /// emptied (poseCount() becomes 1). Sizes are checked.
    virtual void setInertialState(const Eigen::VectorXd &mean, const Eigen::MatrixXd &covariance) = 0;
    /// The time shift (s); 0 when its block is absent.
    virtual double timeShift() const = 0;
    /// Shifts the current and every trail position by one offset so that the
    /// current position becomes `position`. Nothing else changes.
    virtual void translateTo(const Eigen::Vector3d &position) = 0;
    /// Moves the whole state by one rigid transform of the world frame so that
    /// pose poseIndex gets exactly (position, orientation): every position p
    /// becomes M p + t, every velocity M v, every quaternion q ⊗ d with
    /// d = conj(q_ref) ⊗ orientation and M = R(d)ᵀ; P becomes J P Jᵀ.
    /// Biases, BAT, SFT and the extra points are unchanged.
    virtual void transformPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                               int poseIndex) = 0;
    /// Gates a measurement without changing the state: 2 when rmseLimit >= 0
    /// and the RMS residual exceeds it; else, for stddev >= 0, 3 when the
    /// Mahalanobis distance under H P Hᵀ + stddev²·s·I exceeds the 95 %
    /// chi-square quantile of H.rows() degrees of freedom (equality passes);
    /// else 0. A non-finite residual or distance is rejected with 3.
    /// (H, predicted and measured are views: a block of a larger matrix binds without a copy.)
    virtual int testMeasurement(const Eigen::Ref<const Eigen::MatrixXd> &H,
                                const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                const Eigen::Ref<const Eigen::VectorXd> &measured, double stddev,
                                double rmseLimit) = 0;
    /// testMeasurement of H with its products taken through `factors`, which
    /// must describe the same H (sizes are checked, values are not): the same
    /// answer up to rounding. An update with this H that follows reuses them
    /// as it reuses testMeasurement's. This base version ignores the factors.
    virtual int testFactoredMeasurement(const Eigen::Ref<const Eigen::MatrixXd> &H, const JacobianFactors &factors,
                                        const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                        const Eigen::Ref<const Eigen::VectorXd> &measured, double stddev,
                                        double rmseLimit) {
        static_cast<void>(factors);
        return testMeasurement(H, predicted, measured, stddev, rmseLimit);
    }
    /// The squared Mahalanobis distance rᵀ·(H·P·Hᵀ + stddev²·s·I)⁻¹·r·s of
    /// the residual that the last testMeasurement / testFactoredMeasurement
    /// took, at another noise (the update's, say) on the same covariance; NaN
    /// when P changed since, the gate stopped before its products or S is not
    /// positive-definite. This base version knows no gate: NaN.
    virtual double gatedDistance(double stddev) {
        static_cast<void>(stddev);
        return std::numeric_limits<double>::quiet_NaN();
    }
    /// Kalman update with measurement noise stddev²·s·I, then every quaternion
    /// normalised. Non-finite input is skipped with a rate-limited warning.
    virtual void update(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::VectorXd> &predicted,
                        const Eigen::Ref<const Eigen::VectorXd> &measured, double stddev) = 0;
    /// The directions (n x 4) along which no measurement of the camera poses
    /// relative to each other and to gravity tells anything, at the current
    /// mean: columns 0-2 move every position (current and trail) by a unit
    /// along world x, y and z; column 3 turns the whole state about world z
    /// by one radian (positions and velocity by z × p, every quaternion
    /// along q ⊗ (0, 0, 0, 1)). update() keeps P blind along them as it
    /// moves the mean (see ekf_gauge.cpp).
    virtual Eigen::MatrixXd unobservableDirections() const = 0;

    /// The current pose becomes trail pose 0, the poses before dropIndex move
    /// back one place, pose dropIndex (-1: the oldest) is dropped; the current
    /// time goes to the front of the time stamps. Fatal "x:1275" before the
    /// clock runs; a dropIndex outside -1 .. poseTrailLength() - 1 throws
    /// std::out_of_range.
    virtual void augmentPoseTrail(int dropIndex) = 0;
    /// Drops trail pose 0, moves the others one place to the front and zeroes
    /// the last slot. Fatal when no trail pose is stored.
    virtual void removeNewestPose() = 0;
    /// Extra point i (0 .. extraPointCount - 1; others are fatal).
    virtual Eigen::Vector3d extraPoint(int i) const = 0;
    /// Sets extra point i and decouples it: its rows and columns of P become
    /// zero except its own block, extraPointUncertainty²·s·I.
    virtual void resetExtraPoint(int i, const Eigen::Vector3d &point) = 0;
    /// State index of extra point i (n - 3·extraPointCount + 3i); -1 for -1.
    virtual int extraPointIndex(int i) const = 0;
    /// Conditions every other entry of the state (the extra points included) on
    /// the oldest trail pose and decouples that pose with the variance
    /// conditionedPoseStd²·s; its time stamp is dropped, so the next
    /// augmentation with -1 replaces it. Warns and changes nothing while the
    /// trail is not full or when the pose's covariance block is singular.
    virtual void conditionOnLastPose() = 0;

    /// Zeroes the rows and columns of P at BGA, BAA and (when present) BAT.
    virtual void freezeBiases() = 0;
    /// Normalises the current quaternion and, unless currentOnly, every trail
    /// quaternion; a zero quaternion is left as it is.
    virtual void normalizeQuaternions(bool currentOnly) = 0;
    /// Restarts the clock: the current time becomes t.
    virtual void resetTime(double t) = 0;
    /// True when no eigenvalue of P is below -1e-12 times the largest
    /// magnitude (at least 1): the quaternion blocks have an exact null
    /// direction along the norm, which rounding may push a hair below zero.
    /// Warns and answers false when the eigen solver fails.
    virtual bool isPositiveSemiDefinite() const = 0;
    /// P = (P + Pᵀ) / 2.
    virtual void symmetrizeCovariance() = 0;
    /// Replaces the mean (size n, checked).
    virtual void setState(const Eigen::VectorXd &x) = 0;
    /// Replaces the covariance (n x n, checked).
    virtual void setCovariance(const Eigen::MatrixXd &P) = 0;
    /// Writes the current time (the last prediction's); false (and -1) while
    /// the clock has not started.
    virtual bool currentTime(double *t) const = 0;
    /// Stored trail time stamps plus one (the current pose).
    virtual int poseCount() const = 0;
    virtual const Eigen::VectorXd &state() const = 0;
    virtual Eigen::MatrixXd getCovariance() const = 0;
    virtual const Eigen::MatrixXd &covariance() const = 0;
    /// Dense copy of the augmentation matrix that drops the oldest pose; throws
    /// std::out_of_range for a filter without a trail.
    virtual Eigen::MatrixXd poseAugmentationMatrix() const = 0;
    /// The inertial model's last transition matrix (empty for the unscented model).
    virtual Eigen::MatrixXd inertialTransitionMatrix() const = 0;
    /// Status text: per present block its name, its mean entries (3 digits),
    /// " [NEGATIVE VARIANCE] " when a diagonal entry of P is negative, and
    /// " [" largest standard deviation (2 digits, scaled units) "], "; a line
    /// break after ORI; then "t " and the elapsed time (3 decimals), and
    /// " [stat.]" while stationary.
    virtual std::string debugString() const = 0;
    virtual int stateSize() const = 0;
    virtual void setStationary(bool stationary) = 0;
    virtual bool isStationary() const = 0;
    virtual const EkfStateLayout &stateLayout() const = 0;
    /// The per-sample standard deviations of the IMU noise (accelerometer
    /// m/s², gyroscope rad/s) that the prediction's process noise and the rest
    /// levelling use from now on: a vibrating mount measured at rest. Each is
    /// floored at the configured `accelerometerNoise` / `gyroscopeNoise`; a
    /// non-finite value keeps the floor.
    virtual void setImuNoise(double accelerometer, double gyroscope) = 0;
    virtual double accelerometerNoise() const = 0;
    virtual double gyroscopeNoise() const = 0;
};

}  // namespace odometry

#endif
