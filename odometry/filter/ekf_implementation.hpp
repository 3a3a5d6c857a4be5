#ifndef LUMORIX_ODOMETRY_EKF_IMPLEMENTATION_HPP
#define LUMORIX_ODOMETRY_EKF_IMPLEMENTATION_HPP

// The one implementation of odometry::EKF. Internal to odometry/: callers use
// the interface in ekf.hpp. Its operations are spread over several sources by
// topic (construction, state access, pose trail, measurement updates).

#include <memory>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_inertial.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "util/rate_limited_warning.hpp"

namespace odometry {

class EKFImplementation final : public EKF {
public:
    explicit EKFImplementation(const Parameters &parameters);

    void initializeOrientation(const Eigen::Vector3d &acc) override;
    void initializeAtRest(const Eigen::Vector3d &position, const Eigen::Vector3d &meanAcc,
                          const Eigen::Vector3d &meanGyro, double gyroVariance) override;
    void predict(double t, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc) override;
    Eigen::Vector3d position() const override;
    Eigen::Vector3d velocity() const override;
    Eigen::Vector4d orientation() const override;
    Eigen::Vector3d gyroscopeBias() const override;
    Eigen::Vector3d accelerometerBias() const override;
    Eigen::Vector3d accelerometerTransform() const override;
    Eigen::Vector3d gyroscopeBiasVariance() const override;
    Eigen::Vector3d accelerometerBiasVariance() const override;
    Eigen::Vector3d accelerometerTransformVariance() const override;
    Eigen::Matrix3d positionCovariance() const override;
    Eigen::Matrix3d velocityCovariance() const override;
    int poseTrailLength() const override;
    Eigen::Vector3d poseTrailPosition(int i) const override;
    Eigen::Vector4d poseTrailOrientation(int i) const override;
    double poseTrailTimestamp(int i) const override;
    double speed() const override;
    double horizontalSpeed() const override;
    void updateVelocity(const Eigen::Vector3d &v, double variance) override;
    void updateZeroVelocity(double variance) override;
    void applyInitialZeroVelocityPrior() override;
    void updateGyroscopeBias(const Eigen::Vector3d &bias, double variance) override;
    void updateHorizontalSpeed(double speed, double variance) override;
    void updatePosition(const Eigen::Vector3d &p, const Eigen::Matrix3d &covariance, int poseIndex) override;
    void updatePositionIsotropic(const Eigen::Vector3d &p, double variance, int poseIndex) override;
    void updateAltitude(float z, double stddev, int poseIndex) override;
    void updateOrientation(const Eigen::Vector4d &q, double variance) override;
    void updatePoses(const std::vector<PoseMeasurement> &poses, double variance, bool useOrientation) override;
    void updateRelativePoses(const std::vector<PoseMeasurement> &poses, double variance,
                             bool useOrientation) override;
    void getInertialState(Eigen::VectorXd *mean, Eigen::MatrixXd *covariance) const override;
    void setInertialState(const Eigen::VectorXd &mean, const Eigen::MatrixXd &covariance) override;
    double timeShift() const override;
    void translateTo(const Eigen::Vector3d &position) override;
    void transformPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, int poseIndex) override;
    int testMeasurement(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::VectorXd> &predicted,
                        const Eigen::Ref<const Eigen::VectorXd> &measured, double stddev, double rmseLimit) override;
    int testFactoredMeasurement(const Eigen::Ref<const Eigen::MatrixXd> &H, const JacobianFactors &factors,
                                const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                const Eigen::Ref<const Eigen::VectorXd> &measured, double stddev,
                                double rmseLimit) override;
    double gatedDistance(double stddev) override;
    void update(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::VectorXd> &predicted,
                const Eigen::Ref<const Eigen::VectorXd> &measured, double stddev) override;
    Eigen::MatrixXd unobservableDirections() const override;
    void augmentPoseTrail(int dropIndex) override;
    void removeNewestPose() override;
    Eigen::Vector3d extraPoint(int i) const override;
    void resetExtraPoint(int i, const Eigen::Vector3d &point) override;
    int extraPointIndex(int i) const override;
    void conditionOnLastPose() override;
    void freezeBiases() override;
    void normalizeQuaternions(bool currentOnly) override;
    void resetTime(double t) override;
    bool isPositiveSemiDefinite() const override;
    void symmetrizeCovariance() override;
    void setState(const Eigen::VectorXd &x) override;
    void setCovariance(const Eigen::MatrixXd &P) override;
    bool currentTime(double *t) const override;
    int poseCount() const override;
    const Eigen::VectorXd &state() const override { return mean; }
    Eigen::MatrixXd getCovariance() const override { return covariance_; }
    const Eigen::MatrixXd &covariance() const override { return covariance_; }
    Eigen::MatrixXd poseAugmentationMatrix() const override;
    Eigen::MatrixXd inertialTransitionMatrix() const override;
    std::string debugString() const override;
    int stateSize() const override { return stateSize_; }
    void setStationary(bool value) override { stationary = value; }
    bool isStationary() const override { return stationary; }
    void setImuNoise(double accelerometer, double gyroscope) override;
    double accelerometerNoise() const override { return accelerometerNoise_; }
    double gyroscopeNoise() const override { return gyroscopeNoise_; }
    const EkfStateLayout &stateLayout() const override { return layout; }

private:
    friend struct EkfTestAccess;

    /// What a Kalman step finds ready in the scratch storage: nothing; H·P in
    /// productBuffer and the lower triangle of H·P·Hᵀ in innovationBuffer; or
    /// those and the Cholesky factor of S = H·P·Hᵀ + R in factorBuffer.
    enum class Ready { NOTHING, PRODUCTS, FACTOR };
    /// H·P (m x n, from the first k rows of P) into productBuffer and the lower
    /// triangle of H·P·Hᵀ into innovationBuffer.
    template <int M, typename Jacobian>
    void jacobianProducts(const Jacobian &H);
    /// jacobianProducts for H = B + F·G from its factors: H·P = (P·Bᵀ +
    /// (P·Gᵀ)·Fᵀ)ᵀ over B's non-zero entries, and H·P·Hᵀ likewise.
    void factoredProducts(const JacobianFactors &factors);
    /// The gate of testMeasurement and testFactoredMeasurement; the products
    /// come from `factors` when given.
    int gate(const Eigen::Ref<const Eigen::MatrixXd> &H, const JacobianFactors *factors,
             const Eigen::Ref<const Eigen::VectorXd> &predicted, const Eigen::Ref<const Eigen::VectorXd> &measured,
             double stddev, double rmseLimit);
    /// Lower Cholesky factor of (H·P·Hᵀ from innovationBuffer) + R into
    /// factorBuffer; false when S is not numerically positive-definite.
    template <int M, typename Noise>
    bool factorInnovation(Eigen::Index m, const Noise &R);
    /// The Kalman step of every update: H (M x k, the columns after k count as
    /// zero), innovation r and scaled noise R. With S = L·Lᵀ and W = L⁻¹·H·P:
    /// x += Wᵀ·L⁻¹·r and P -= Wᵀ·W, a symmetric downdate that leaves P exactly
    /// symmetric. The Joseph form (asked for, or forced by the heading lock,
    /// which edits the gain) and an S that Cholesky rejects go through the gain
    /// K = P·Hᵀ·S⁻¹ with S factorised by LDLᵀ. M is fixed for the small direct
    /// updates (no heap work at all) or Dynamic.
    template <int M, typename Jacobian, typename Residual, typename Noise>
    void kalmanStep(const Jacobian &H, const Residual &r, const Noise &R, bool joseph, Ready ready = Ready::NOTHING);
    /// True when the gate's products in the scratch storage belong to H and
    /// to the covariance as it is now.
    bool gateProductsMatch(const Eigen::Ref<const Eigen::MatrixXd> &H) const;
    /// The shared end of the pose-list updates: measurementJacobian (m rows)
    /// and measurementWork hold H and y; applies isotropic noise `variance`.
    void applyPoseListUpdate(int m, double variance);
    /// Update with H = I (M x M) at state index `column` and measurement y,
    /// then normalisation of the current quaternion.
    template <int M>
    void blockUpdate(int column, const Eigen::Matrix<double, M, 1> &y, const Eigen::Matrix<double, M, M> &R);
    /// After a stationary period: the bias- and scale-corrected mean specific
    /// force balances gravity.
    void updateMeanAcceleration(const Eigen::Vector3d &meanAcc, double variance);
    /// Scratch storage of at least `size` doubles in `buffer` (grows, never shrinks).
    static double *scratch(Eigen::VectorXd &buffer, Eigen::Index size);
    /// P ← J·P·Jᵀ for a J that is the identity except for the 4 x 4 block at `start`.
    void projectOrientationCovariance(int start, const Eigen::Matrix4d &J);
    /// After an update that moved the mean from `before`: P ← T·P·Tᵀ with T
    /// taking unobservableDirections() at `before` onto those at the new mean;
    /// with `normalize`, also what normalizeQuaternions(false) does after it,
    /// in the same pass over P.
    void transportUnobservable(const Eigen::VectorXd &before, bool normalize = false);
    /// Copies the strictly lower triangle of the square P onto the upper one.
    static void mirrorLowerTriangle(Eigen::MatrixXd &P);
    /// Fatal unless i names the current pose or a trail slot.
    void checkPoseIndex(int i) const;
    /// Fatal unless i names an extra point.
    void checkExtraPoint(int i) const;

    /// While alive, updates correct nothing along any pose's heading: the
    /// pseudo-measurements of rest (zero velocity, gyroscope bias, the mean
    /// specific force) carry no heading information, but their linearisation
    /// at a slightly wrong tilt or velocity would claim some.
    struct HeadingLock {
        explicit HeadingLock(EKFImplementation &filter) : filter_(filter), previous_(filter.headingLocked_) {
            filter_.headingLocked_ = true;
        }
        ~HeadingLock() { filter_.headingLocked_ = previous_; }
        HeadingLock(const HeadingLock &) = delete;
        HeadingLock &operator=(const HeadingLock &) = delete;

    private:
        EKFImplementation &filter_;
        bool previous_;
    };
    bool headingLocked_ = false;

    std::unique_ptr<EKFInertial> inertial;
    double varianceScale;
    // The IMU noise in use (setImuNoise), per-sample standard deviations.
    double accelerometerNoise_ = 0.0;
    double gyroscopeNoise_ = 0.0;
    // Exponentially weighted sums of the IMU samples of a stationary period.
    Eigen::Vector3d stationaryAccSum = Eigen::Vector3d::Zero();
    Eigen::Vector3d stationaryGyroSum = Eigen::Vector3d::Zero();
    Eigen::VectorXd mean;
    Eigen::MatrixXd covariance_;
    // Scratch storage of the updates and the trail operations: sized on use and
    // kept, so that steady-state calls of one shape do not allocate.
    Eigen::MatrixXd measurementJacobian;
    Eigen::MatrixXd gain;
    Eigen::MatrixXd josephWork;
    Eigen::MatrixXd work;
    Eigen::MatrixXd innovationCovariance;
    Eigen::LDLT<Eigen::MatrixXd> innovationFactor;
    Eigen::MatrixXd measurementNoise;
    Eigen::VectorXd residual;
    Eigen::VectorXd measurementWork;
    // Flat buffers behind the maps of kalmanStep and the conditioning.
    Eigen::VectorXd jacobianBuffer;
    Eigen::VectorXd productBuffer;
    Eigen::VectorXd solveBuffer;
    Eigen::VectorXd gainBuffer;
    Eigen::VectorXd josephBuffer;
    // The mean before an update, and the rows transportUnobservable works on.
    Eigen::VectorXd meanBeforeUpdate;
    Eigen::VectorXd transportBuffer;
    /// What transportUnobservable does at one pose: its position and
    /// quaternion indices, L (J·L with the normalisation), the turn about the
    /// vertical read off the old quaternion's error, and the position's shift.
    struct TransportPose {
        Eigen::Matrix4d L;
        Eigen::Vector4d heading;
        Eigen::Vector3d shift;
        int position = 0;
        int orientation = 0;
        bool current = false;
    };
    /// Filled per call; its capacity stays (one entry per pose).
    std::vector<TransportPose> transportPoses;
    Eigen::VectorXd innovationBuffer;
    Eigen::VectorXd factorBuffer;
    Eigen::VectorXd residualBuffer;
    Eigen::VectorXd gateJacobianBuffer;
    // P·Gᵀ, P·Hᵀ and H·P·Gᵀ of factoredProducts.
    Eigen::VectorXd factoredBuffer;
    // The non-zero entries of a factored Jacobian's sparse part by rows
    // (row starts, columns, values; sparseFill: the next free entry per row).
    std::vector<int> sparseRowStart, sparseColumns, sparseFill;
    std::vector<double> sparseValues;
    // The last gate's H·P, H·P·Hᵀ and (when gateFactorNoise is finite) the
    // factor of S for that noise stay in the buffers above for an update with
    // the same Jacobian; anything that writes P clears gateProductsValid.
    bool gateProductsValid = false;
    Eigen::Index gateRows = 0;
    Eigen::Index gateColumns = 0;
    double gateFactorNoise = 0.0;
    // Skipped IMU samples and measurements are reported at most once a second each.
    util::RateLimitedWarning imuWarning;
    util::RateLimitedWarning measurementWarning;
    const Parameters &parameters;
    EkfStateLayout layout;
    int camPoseCount;
    int extraStateSize;
    int stateSize_;
    // Time of each stored trail pose, newest first.
    std::vector<double> trailTimeStamps;
    double elapsedTime = 0.0;
    double lastZeroVelocityPriorTime = -1.0;
    bool stationary = false;
    bool wasStationary = false;
    bool zeroVelocityDone = false;
    double stationaryWeight = 0.0;
    double lastTime = -1.0;
    double startTime = -1.0;
    bool untimed = true;
};

}  // namespace odometry

#endif
