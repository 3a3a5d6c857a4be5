/*
 * Builds self-contained evaluation problems for the optimizer's residuals. A maker fills a
 * measurement record with random values, passes it to the matching factory for the cost function,
 * and stores the parameter values in the block order that function expects, with a flag per block.
 * The reprojection makers work backwards: they pick a camera-frame point first and derive a map
 * point that lands on it. The inertial makers share one routine for their six blocks. All draws
 * come from a single generator, so adding, removing or reordering one changes everything drawn
 * after it. A table at the end gives the makers one common signature for looping over them.
 */
#ifndef LUMORIX_SLAM_OPTIMIZATION_RESIDUAL_FIXTURES_HPP
#define LUMORIX_SLAM_OPTIMIZATION_RESIDUAL_FIXTURES_HPP

// Random instances of every residual kind for tests and benchmarks: a cost
// function with random data and a random point to evaluate it at. Positions lie
// within 1e3 m, orientations are random unit quaternions, points lie in front
// of the observing camera (a.z > 0.001 for the depth kind). Measurements sit
// within metres or pixels of the state, as they do in a solve, so that the
// residuals (and the round-off of differences taken on them) stay moderate.
// Seeded by the caller's generator, so every sequence is reproducible.

#include <memory>
#include <vector>

#include <ceres/cost_function.h>

#include "parameters/parameters.hpp"
#include "slam/optimization/cost_functions.hpp"
#include "slam/optimization/rotation.hpp"
#include "testing/random.hpp"

namespace slam {
namespace optimization {
namespace fixtures {

using synthetic::Random;

// Owns the cost function and the values to evaluate it at. blocks and orientation run in parallel:
// entry k of one describes entry k of the other, in the parameter order of the cost. The
// unique_ptr makes an instance movable but not copyable.
struct Instance {
    std::unique_ptr<ceres::CostFunction> cost;
    std::vector<std::vector<double>> blocks;
    /// Blocks that are quaternions (the 4-block of intrinsics is not).
    std::vector<bool> orientation;

    // The pointers lead into the vectors held by blocks, so writing through them perturbs the
    // instance itself. They dangle once a block is resized or the instance is destroyed.
    std::vector<double *> pointers() {
        std::vector<double *> p;
        for (auto &b : blocks) p.push_back(b.data());
        return p;
    }
};

// Components are drawn last to first, one statement each, so that every
// compiler builds the same instances from a seed.
inline Eigen::Vector4d randomQuaternion(Random &random) {
    // Declarators in one declaration are evaluated left to right, while the order of function
    // arguments is unspecified. That is why only a single draw remains inside the constructor call
    // below.
    const double w = random.normal(), z = random.normal(), y = random.normal();
    Eigen::Vector4d q(random.normal(), y, z, w);
    // Independent normal draws of equal spread favour no direction, so dividing by the norm
    // spreads the orientations evenly over the unit sphere.
    return q / q.norm();
}

// range bounds each axis, not the distance: with 1e3 the point can lie up to about 1732 from the
// origin. Makers also use this for offsets, lever arms and inertial readings.
inline Eigen::Vector3d randomPosition(Random &random, double range = 1e3) {
    const double z = random.uniform(-range, range), y = random.uniform(-range, range);
    return Eigen::Vector3d(random.uniform(-range, range), y, z);
}

/// A well-conditioned random weight: identity plus uniform entries in [-0.5, 0.5].
template <int N>
Eigen::Matrix<float, N, N> randomWeight(Random &random) {
    Eigen::Matrix<float, N, N> w = Eigen::Matrix<float, N, N>::Identity();
    // The diagonal ends up in [0.5, 1.5]. Off-diagonal entries are drawn independently, so the
    // matrix is in general neither symmetric nor triangular, and mixing up rows and columns of a
    // weight changes the result.
    for (int c = 0; c < N; ++c)
        for (int r = 0; r < N; ++r) w(r, c) += float(random.uniform(-0.5, 0.5));
    return w;
}

inline std::vector<double> toBlock(const Eigen::VectorXd &v) { return std::vector<double>(v.data(), v.data() + v.size()); }

// The vector holds (x, y, z, w), but Eigen's four-scalar constructor takes w first.
inline Eigen::Quaterniond toQuaternion(const Eigen::Vector4d &q) { return Eigen::Quaterniond(q.w(), q.x(), q.y(), q.z()); }

/// Pinhole (fx, fy, cx, cy).
inline bool pinholeProjection(const Eigen::Vector2d &n, const double *k, Eigen::Vector2d &pixel, Eigen::Matrix2d *dN,
                              double *dK) {
    // With fx = 500, cx = 320 and n.x = 0.1 the pixel x is 50 + 320 = 370.
    pixel = Eigen::Vector2d(k[0] * n.x() + k[2], k[1] * n.y() + k[3]);
    if (dN) *dN << k[0], 0.0, 0.0, k[1];
    if (dK) {
        Eigen::Map<Eigen::Matrix<double, 2, 4>> d(dK);
        // The comma initializer fills row by row although the map stores by column, so dK receives
        // n.x, 0, 0, n.y, 1, 0, 0, 1, the column-major layout ProjectionFunction asks for.
        d << n.x(), 0.0, 1.0, 0.0, 0.0, n.y(), 0.0, 1.0;
    }
    return true;
}

/// BAL (f, k1, k2): f (1 + k1 r^2 + k2 r^4) n.
inline bool balProjection(const Eigen::Vector2d &n, const double *k, Eigen::Vector2d &pixel, Eigen::Matrix2d *dN,
                          double *dK) {
    const double r2 = n.squaredNorm();
    // For k = (500, 0.1, 0.01) and n = (1, 1), r2 is 2, d is 1 + 0.2 + 0.04 = 1.24 and the pixel
    // is (620, 620). There is no principal point, so pixels count from the optical axis.
    const double d = 1.0 + k[1] * r2 + k[2] * r2 * r2;
    pixel = k[0] * d * n;
    if (dN) {
        // The gradient of d with respect to n is g n, and the product rule adds its outer product
        // with n to the plain scaling. In the example above g is 0.28, giving 500 (1.24 + 0.28) =
        // 760 on the diagonal and 140 off it.
        const double g = 2.0 * (k[1] + 2.0 * k[2] * r2);
        *dN = k[0] * (d * Eigen::Matrix2d::Identity() + n * (g * n).transpose());
    }
    if (dK) {
        // One column per intrinsic: f, k1, k2. The model is linear in each of them when the others
        // are held fixed.
        Eigen::Map<Eigen::Matrix<double, 2, 3>> m(dK);
        m.col(0) = d * n;
        m.col(1) = k[0] * r2 * n;
        m.col(2) = k[0] * r2 * r2 * n;
    }
    return true;
}

// Records keep only a non-owning pointer to the projection, which must outlive the residual. A
// function-local static gives it an address that stays valid until program exit.
inline const ProjectionFunction *pinhole() {
    static const ProjectionFunction f = pinholeProjection;
    return &f;
}

inline const ProjectionFunction *bal() {
    static const ProjectionFunction f = balProjection;
    return &f;
}

// Built once from default parameters on the first call; later calls return the same object.
inline const NoiseParameters *defaultNoise() {
    static const NoiseParameters n = NoiseParameters::fromParameters(odometry::Parameters());
    return &n;
}

/// A key-frame pose, a camera pose and a map point whose camera coordinates are
/// `cameraPoint`.
struct ObservedPoint {
    // point is in the map frame. The camera pose maps key-frame coordinates to camera coordinates,
    // c = R(cameraOrientation) b + cameraPosition, while position and orientation map key frame to
    // map.
    Eigen::Vector3d position, point, cameraPosition;
    Eigen::Vector4d orientation, cameraOrientation;
};

inline ObservedPoint observedPoint(Random &random, const Eigen::Vector3d &cameraPoint) {
    ObservedPoint o;
    o.position = randomPosition(random);
    o.orientation = randomQuaternion(random);
    o.cameraPosition = randomPosition(random, 1.0);
    o.cameraOrientation = randomQuaternion(random);
    // Inverts the camera transform to get the point in the key frame; the next step carries it
    // into the map. Projecting the result forward gives cameraPoint back up to round-off.
    const Eigen::Vector3d body = rotate(conjugate(o.cameraOrientation), cameraPoint - o.cameraPosition);
    o.point = o.position + rotate(o.orientation, body);
    return o;
}

inline Eigen::Vector3d pointInFront(Random &random) {
    // Depth is drawn first because x and y scale with it: x/z and y/z then stay within [-1, 1] at
    // any depth, and z never comes near zero.
    const double z = random.uniform(0.5, 50.0);
    const double y = random.uniform(-1.0, 1.0) * z;
    return Eigen::Vector3d(random.uniform(-1.0, 1.0) * z, y, z);
}

inline Instance poseGraph(Random &random) {
    Records::PoseGraphConstraint r;
    r.relativeTranslation = randomPosition(random, 10.0);
    r.relativeRotation = toQuaternion(randomQuaternion(random));
    r.weight = randomWeight<6>(random);
    Instance i;
    i.cost.reset(makePoseGraphConstraint(r));
    // Position b is drawn on its own and a is placed within 10 m of it per axis, so the difference
    // stays small although both coordinates may be near 1e3.
    const Eigen::Vector3d pb = randomPosition(random);
    // Elements of a braced list are evaluated left to right, so several draws may stand here
    // without making the sequence depend on the compiler. The orientations are independent of
    // relativeRotation; the rotation error is still bounded, as 2 vec(q) of a unit quaternion has
    // length at most 2.
    i.blocks = {toBlock(pb + randomPosition(random, 10.0)), toBlock(randomQuaternion(random)), toBlock(pb),
                toBlock(randomQuaternion(random))};
    i.orientation = {false, true, false, true};
    return i;
}

inline Instance robustPoseGraph(Random &random) {
    Records::RobustPoseGraphConstraint r;
    r.relativeTranslation = randomPosition(random, 10.0);
    r.relativeRotation = toQuaternion(randomQuaternion(random));
    r.weight = randomWeight<6>(random);
    // Kept at 1 or more so that the switch prior k (1 - s) carries weight: k = 20 and s = 0.25
    // give 15.
    r.switchPriorWeight = float(random.uniform(1.0, 40.0));
    Instance i;
    i.cost.reset(makeRobustPoseGraphConstraint(r));
    const Eigen::Vector3d pb = randomPosition(random);
    // The fifth block is the switch, a single value in [0, 1].
    i.blocks = {toBlock(pb + randomPosition(random, 10.0)), toBlock(randomQuaternion(random)), toBlock(pb),
                toBlock(randomQuaternion(random)), {random.uniform(0.0, 1.0)}};
    i.orientation = {false, true, false, true, false};
    return i;
}

inline Instance posePrior(Random &random) {
    Records::PosePrior r;
    r.priorPosition = randomPosition(random);
    r.priorOrientation = toQuaternion(randomQuaternion(random));
    r.weight = randomWeight<6>(random);
    Instance i;
    i.cost.reset(makePosePrior(r));
    i.blocks = {toBlock(r.priorPosition + randomPosition(random, 10.0)), toBlock(randomQuaternion(random))};
    i.orientation = {false, true};
    return i;
}

inline Instance absolutePositionPrior(Random &random) {
    Records::AbsolutePositionPrior r;
    r.measuredPosition = randomPosition(random);
    r.leverArm = randomPosition(random, 2.0).cast<float>();
    r.weight = randomWeight<3>(random);
    Instance i;
    i.cost.reset(makeAbsolutePositionPrior(r));
    i.blocks = {toBlock(r.measuredPosition + randomPosition(random, 10.0)), toBlock(randomQuaternion(random))};
    i.orientation = {false, true};
    return i;
}

inline Instance gravityPrior(Random &random) {
    Records::GravityPrior r;
    // The two rows are arbitrary rather than orthonormal. The residual is linear in the basis, so
    // its derivatives can be checked with any entries.
    for (int k = 0; k < 6; ++k) r.basis.data()[k] = float(random.uniform(-1.0, 1.0));
    // A general direction: about a coordinate axis the tangent Jacobian has an
    // exactly zero column, which a relative comparison cannot judge.
    r.reference = randomQuaternion(random).head<3>().normalized().cast<float>();
    r.weight = randomWeight<2>(random);
    Instance i;
    i.cost.reset(makeGravityPrior(r));
    i.blocks = {toBlock(randomQuaternion(random))};
    i.orientation = {true};
    return i;
}

inline Instance gaugeFix(Random &random) {
    Records::GaugeFixConstraint r;
    r.reference = toQuaternion(randomQuaternion(random)).cast<float>();
    Instance i;
    // The record carries no weight; it comes from the noise parameters.
    i.cost.reset(makeGaugeFixConstraint(r, defaultNoise()));
    i.blocks = {toBlock(randomQuaternion(random))};
    i.orientation = {true};
    return i;
}

inline Instance reprojection(Random &random) {
    const Eigen::Vector3d c = pointInFront(random);
    const ObservedPoint o = observedPoint(random, c);
    Records::ReprojectionError r;
    // The observation is the exact projection moved by at most 0.01 per axis: c = (1, 2, 4)
    // projects to (0.25, 0.5). y is drawn in its own statement ahead of x to fix the order.
    const float y = float(c.y() / c.z() + random.uniform(-0.01, 0.01));
    r.observation = Eigen::Vector2f(float(c.x() / c.z() + random.uniform(-0.01, 0.01)), y);
    // Normalized errors are about 0.01, so a factor of 100 brings the weighted residuals to the
    // order of one.
    r.weight = randomWeight<2>(random) * 100.0f;
    Instance i;
    i.cost.reset(makeReprojectionError(r));
    i.blocks = {toBlock(o.position), toBlock(o.orientation), toBlock(o.point), toBlock(o.cameraPosition),
                toBlock(o.cameraOrientation)};
    i.orientation = {false, true, false, false, true};
    return i;
}

inline Instance reprojectionWithDepth(Random &random) {
    Records::ReprojectionErrorWithDepth r;
    const Eigen::Matrix3d rayRotation = Eigen::Quaterniond(toQuaternion(randomQuaternion(random))).toRotationMatrix();
    r.rayRotation = rayRotation.cast<float>();
    // a is the point after the ray rotation. A depth of at least 0.2 stays clear of the 0.001
    // floor, below which the residual uses the floored divisor but the Jacobians the actual depth.
    const double az = random.uniform(0.2, 30.0), ay = random.uniform(-1.0, 1.0);
    const Eigen::Vector3d a(random.uniform(-1.0, 1.0), ay, az);
    // Inverts the float matrix the record stores, not the double one it came from. Rounding leaves
    // it slightly off orthogonal, and the true inverse makes the evaluation arrive at a.
    const Eigen::Vector3d c = r.rayRotation.cast<double>().inverse() * a;
    const ObservedPoint o = observedPoint(random, c);
    r.inverseDepth = float(1.0 / random.uniform(0.5, 30.0));
    r.weight = randomWeight<3>(random);
    // The camera pose is held fixed in the record, which leaves only three parameter blocks.
    r.cameraPose = util::SE3(o.cameraPosition, toQuaternion(o.cameraOrientation));
    Instance i;
    i.cost.reset(makeReprojectionErrorWithDepth(r));
    i.blocks = {toBlock(o.position), toBlock(o.orientation), toBlock(o.point)};
    i.orientation = {false, true, false};
    return i;
}

inline Instance reprojectionWithVariableCamera(Random &random, bool pinholeModel) {
    const Eigen::Vector3d c = pointInFront(random);
    const ObservedPoint o = observedPoint(random, c);
    Records::ReprojectionErrorWithVariableCamera r;
    r.weight = randomWeight<2>(random);
    std::vector<double> intrinsics;
    if (pinholeModel) {
        // intrinsicCount, the projection and the length of intrinsics have to agree, since the
        // projection reads that many values without checking.
        r.intrinsicCount = 4;
        r.projection = pinhole();
        intrinsics = {random.uniform(300.0, 600.0), random.uniform(300.0, 600.0), random.uniform(200.0, 400.0),
                      random.uniform(200.0, 300.0)};
    } else {
        r.intrinsicCount = 3;
        r.projection = bal();
        // Normalized coordinates stay within [-1, 1], so r2 is at most 2 and the distortion factor
        // lies between 1 - 0.4 - 0.2 = 0.4 and 1.6: it never reaches zero or flips the image.
        intrinsics = {random.uniform(300.0, 600.0), random.uniform(-0.2, 0.2), random.uniform(-0.05, 0.05)};
    }
    // Projects the exact point first, without derivatives; the observation is then moved off it by
    // up to 5 pixels per axis. Both models always return true, so the result needs no test.
    Eigen::Vector2d pixel;
    (*r.projection)(Eigen::Vector2d(c.x() / c.z(), c.y() / c.z()), intrinsics.data(), pixel, nullptr, nullptr);
    const double dy = random.uniform(-5.0, 5.0);
    r.observation = (pixel + Eigen::Vector2d(random.uniform(-5.0, 5.0), dy)).cast<float>();
    Instance i;
    i.cost.reset(makeReprojectionErrorWithVariableCamera(r));
    i.blocks = {toBlock(o.position),       toBlock(o.orientation),       toBlock(o.point),
                toBlock(o.cameraPosition), toBlock(o.cameraOrientation), intrinsics};
    i.orientation = {false, true, false, false, true, false};
    return i;
}

// Velocity fills entries 0 to 2; the gyroscope and accelerometer biases fill 3 to 8 with a much
// smaller range.
inline std::vector<double> randomSpeedAndBiases(Random &random) {
    std::vector<double> s(9);
    for (int k = 0; k < 3; ++k) s[k] = random.uniform(-5.0, 5.0);
    for (int k = 3; k < 9; ++k) s[k] = random.uniform(-0.1, 0.1);
    return s;
}

inline void inertialBlocks(Random &random, Instance &i) {
    // Key frame j is placed within 5 m per axis of key frame i, so their difference stays moderate
    // at large coordinates.
    const Eigen::Vector3d pi = randomPosition(random);
    i.blocks = {toBlock(pi),
                toBlock(randomQuaternion(random)),
                randomSpeedAndBiases(random),
                toBlock(pi + randomPosition(random, 5.0)),
                toBlock(randomQuaternion(random)),
                randomSpeedAndBiases(random)};
    i.orientation = {false, true, false, false, true, false};
}

inline Instance imuFactor(Random &random) {
    Records::ImuFactor r;
    // The interval must be positive, otherwise the evaluation returns false and writes nothing.
    r.deltaTime = float(random.uniform(0.01, 0.5));
    r.angularVelocity = randomPosition(random, 2.0).cast<float>();
    r.acceleration = randomPosition(random, 12.0).cast<float>();
    Instance i;
    i.cost.reset(makeImuFactor(r, defaultNoise()));
    inertialBlocks(random, i);
    return i;
}

// Serves both stored linearisations, which share these member names. The loops take their bounds
// from size(), so they cover 15x23 as well as 26x26 entries. deltaTime is left to the caller
// because only one of the two records has it.
template <class Record>
void randomLinearization(Random &random, Record &r) {
    r.referenceRotation = toQuaternion(randomQuaternion(random));
    for (int k = 0; k < 6; ++k) r.gravityBasis.data()[k] = random.uniform(-1.0, 1.0);
    for (int k = 0; k < r.linearization.size(); ++k) r.linearization.data()[k] = random.uniform(-1.0, 1.0);
    for (int k = 0; k < r.offset.size(); ++k) r.offset.data()[k] = random.uniform(-1.0, 1.0);
}

inline Instance imuBlock(Random &random) {
    // The record's own block pointers stay null; the parameter values live in the instance
    // instead.
    ImuBlock r;
    randomLinearization(random, r);
    r.deltaTime = float(random.uniform(0.01, 0.5));
    Instance i;
    i.cost.reset(makeImuBlock(r));
    inertialBlocks(random, i);
    return i;
}

inline Instance vioFactor(Random &random) {
    Records::VioFactor r;
    randomLinearization(random, r);
    Instance i;
    i.cost.reset(makeVioFactor(r));
    inertialBlocks(random, i);
    return i;
}

// make is a plain function pointer, so a maker that needs an extra argument must be wrapped in a
// lambda without captures.
struct Kind {
    const char *name;
    Instance (*make)(Random &);
};

/// The twelve kinds; the variable-camera kind with both projections.
inline std::vector<Kind> allKinds() {
    // A new maker is reached by loops over the kinds only once it is listed here. If one generator
    // runs through the whole list, inserting an entry changes the instances of those after it,
    // while appending leaves the first pass over the earlier ones unchanged.
    return {
        {"PoseGraphConstraint", poseGraph},
        {"RobustPoseGraphConstraint", robustPoseGraph},
        {"PosePrior", posePrior},
        {"AbsolutePositionPrior", absolutePositionPrior},
        {"GravityPrior", gravityPrior},
        {"GaugeFixConstraint", gaugeFix},
        {"ReprojectionError", reprojection},
        {"ReprojectionErrorWithDepth", reprojectionWithDepth},
        {"ReprojectionErrorWithVariableCamera<4> pinhole",
         [](Random &random) { return reprojectionWithVariableCamera(random, true); }},
        {"ReprojectionErrorWithVariableCamera<3> BAL",
         [](Random &random) { return reprojectionWithVariableCamera(random, false); }},
        {"ImuFactor", imuFactor},
        {"ImuBlock", imuBlock},
        {"VioFactor", vioFactor},
    };
}

}  // namespace fixtures
}  // namespace optimization
}  // namespace slam

#endif
