// SLAM residuals: ns per evaluation with every Jacobian, beside the same
// residual written for Ceres' automatic differentiation, and heap allocations
// per evaluation; solve times of circular pose graphs.
//
// Each residual benchmark times the analytic cost function and reports the
// automatic-differentiation twin over the same number of calls as counters:
// "autodiff_ns" and "ratio" (analytic / autodiff, goal <= 1).

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <ceres/autodiff_cost_function.h>
#include <ceres/ceres.h>

#include "bench/malloc_counter.hpp"
#include "parameters/parameters.hpp"
#include "slam/optimization/ceres_problem_adapter.hpp"
#include "slam/optimization/cost_functions.hpp"
#include "slam/optimization/residual_fixtures.hpp"
#include "slam/optimization/rotation.hpp"

namespace {

using namespace slam::optimization;
namespace fx = slam::optimization::fixtures;

// --- the residuals written generically for automatic differentiation ---------------------

template <class T>
using V3 = Eigen::Matrix<T, 3, 1>;
// Quaternions are stored x, y, z, w, the order of Eigen's coeffs() and of the parameter blocks;
// every helper below relies on w being component 3.
template <class T>
using Q4 = Eigen::Matrix<T, 4, 1>;

template <class T>
Q4<T> load4(const T *q) {
    return Q4<T>(q[0], q[1], q[2], q[3]);
}
template <class T>
V3<T> load3(const T *p) {
    return V3<T>(p[0], p[1], p[2]);
}
// The conjugate is the inverse rotation only for a unit quaternion; nothing here normalises.
template <class T>
Q4<T> conj(const Q4<T> &q) {
    return Q4<T>(-q[0], -q[1], -q[2], q[3]);
}
// Hamilton product with w last, so mul(a, b) applies b first and then a. As a check of the signs,
// (1,0,0,0) times (0,1,0,0) gives (0,0,1,0), that is i * j = k.
template <class T>
Q4<T> mul(const Q4<T> &a, const Q4<T> &b) {
    return Q4<T>(a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
                 a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
                 a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
                 a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]);
}
// Rotation matrix in its homogeneous quadratic form: for a quaternion of length s it is s * s
// times the rotation. The form matters because the Jacobians are taken over all four components,
// and one using 1 - 2(y * y + z * z) on the diagonal has the same value at unit length but other
// derivatives.
template <class T>
Eigen::Matrix<T, 3, 3> quadratic(const Q4<T> &q) {
    const T x = q[0], y = q[1], z = q[2], w = q[3];
    Eigen::Matrix<T, 3, 3> m;
    m << w * w + x * x - y * y - z * z, T(2) * (x * y - w * z), T(2) * (x * z + w * y),  //
        T(2) * (x * y + w * z), w * w - x * x + y * y - z * z, T(2) * (y * z - w * x),    //
        T(2) * (x * z - w * y), T(2) * (y * z + w * x), w * w - x * x - y * y + z * z;
    return m;
}
// Rotates v by v + 2w(u x v) + 2u x (u x v). It equals quadratic(q) * v at unit length only: q =
// (0,0,0,2) returns v here but 4v there. Swapping one for the other in a residual therefore
// changes its ambient Jacobian.
template <class T>
V3<T> rot(const Q4<T> &q, const V3<T> &v) {
    const V3<T> u = q.template head<3>();
    const V3<T> t = T(2) * u.cross(v);
    return v + q[3] * t + u.cross(t);
}
// Rotation vector of a unit quaternion. The sign s makes q and -q give the same result, the turn
// of at most pi: (0,0,0.7071,0.7071) has c = 2 * 0.7854 / 0.7071 = 2.2214 and yields 1.5708 about
// z, and so does its negative.
template <class T>
V3<T> log3(const Q4<T> &q) {
    const T w = q[3];
    const T s = w < T(0) ? T(-1) : T(1);
    T c;
    // Near the identity both acos and the square root approach zero and their derivatives grow
    // without bound, so the limit of the quotient, 1, is used instead. The switch happens at a
    // rotation of about 0.009 rad.
    if (s * w < T(0.99999))
        c = T(2) * s * acos(s * w) / sqrt(T(1) - w * w);
    else
        c = T(2) * s;
    return c * q.template head<3>();
}
/// Output array as a column vector.
template <int N, class T>
Eigen::Map<Eigen::Matrix<T, N, 1>> out(T *r) {
    return Eigen::Map<Eigen::Matrix<T, N, 1>>(r);
}
// Widens stored float data to double, which is exact, before it becomes a T. R and C are deduced
// from a plain Eigen float matrix, which is why callers wrap some arguments in Matrix3f or
// Matrix2f first.
template <class T, int R, int C>
Eigen::Matrix<T, R, C> cast(const Eigen::Matrix<float, R, C> &m) {
    return m.template cast<double>().template cast<T>();
}

// Compares the pose of a seen from b with the stored relative pose, and expresses the position
// error in the frame of the stored rotation. error() is left unweighted so that
// RobustPoseGraphAuto can share it.
struct PoseGraphAuto {
    PoseGraphConstraintData d;
    template <class T>
    Eigen::Matrix<T, 6, 1> error(const T *pa, const T *qa, const T *pb, const T *qb) const {
        const Q4<T> qT = d.relativeRotation.coeffs().cast<T>();
        Eigen::Matrix<T, 6, 1> e;
        e.template head<3>() = quadratic(qT).transpose() *
                               (quadratic(load4(qb)).transpose() * (load3(pa) - load3(pb)) - d.relativeTranslation.cast<T>());
        // Twice the vector part approximates the rotation vector for small errors: 0.1 rad about z
        // gives 2 * sin(0.05) = 0.09996. Negating either pose quaternion flips the sign of these
        // rows but not their squares.
        e.template tail<3>() = T(2) * mul(mul(conj(qT), conj(load4(qb))), load4(qa)).template head<3>();
        return e;
    }
    template <class T>
    bool operator()(const T *pa, const T *qa, const T *pb, const T *qb, T *r) const {
        out<6>(r) = cast<T>(d.weight) * error(pa, qa, pb, qb);
        return true;
    }
};

// The switch s scales the six weighted pose rows, and a seventh row charges for moving it away
// from 1. With s = 1 this is the plain constraint; with s = 0 the poses no longer matter and only
// switchPriorWeight remains as residual.
struct RobustPoseGraphAuto {
    RobustPoseGraphConstraintData d;
    template <class T>
    bool operator()(const T *pa, const T *qa, const T *pb, const T *qb, const T *s, T *r) const {
        const Eigen::Matrix<T, 6, 1> e = PoseGraphAuto{d}.error(pa, qa, pb, qb);
        out<6>(r) = s[0] * (cast<T>(d.weight) * e);
        r[6] = T(d.switchPriorWeight) * (T(1) - s[0]);
        return true;
    }
};

// Position and orientation errors are both taken in the frame of the prior orientation, so the
// rows of the weight refer to the prior's axes and not to the world's.
struct PosePriorAuto {
    PosePriorData d;
    template <class T>
    bool operator()(const T *p, const T *q, T *r) const {
        const Q4<T> qP = d.priorOrientation.coeffs().cast<T>();
        Eigen::Matrix<T, 6, 1> e;
        e.template head<3>() = quadratic(qP).transpose() * (load3(p) - d.priorPosition.cast<T>());
        e.template tail<3>() = T(2) * mul(conj(qP), load4(q)).template head<3>();
        out<6>(r) = cast<T>(d.weight) * e;
        return true;
    }
};

// Compares the measurement with p shifted by the lever arm, which is fixed in the frame of q.
// Through that arm the orientation also receives a gradient; with a zero arm only p would.
struct AbsolutePositionAuto {
    AbsolutePositionPriorData d;
    template <class T>
    bool operator()(const T *p, const T *q, T *r) const {
        const V3<T> e = load3(p) + quadratic(load4(q)) * cast<T>(Eigen::Matrix<float, 3, 1>(d.leverArm)) -
                        d.measuredPosition.cast<T>();
        out<3>(r) = cast<T>(Eigen::Matrix3f(d.weight)) * e;
        return true;
    }
};

// Turns the reference direction into the frame of q and keeps its two components along the rows of
// basis. Turning the pose about the reference direction itself leaves v unchanged, so this
// residual does not constrain that rotation.
struct GravityAuto {
    GravityPriorData d;
    template <class T>
    bool operator()(const T *q, T *r) const {
        const Eigen::Matrix<T, 2, 3> a = d.basis.cast<double>().cast<T>();
        const V3<T> v = quadratic(load4(q)).transpose() * cast<T>(Eigen::Matrix<float, 3, 1>(d.reference));
        out<2>(r) = cast<T>(Eigen::Matrix2f(d.weight)) * (a * v);
        return true;
    }
};

struct GaugeAuto {
    GaugeFixConstraintData d;
    double m;
    template <class T>
    bool operator()(const T *q, T *r) const {
        const double a = d.reference.x(), b = d.reference.y(), c = d.reference.z(), w = d.reference.w();
        // This is m times the z component of q * conj(reference). A turn by angle t about the
        // world z axis away from the reference gives m * sin(t / 2), about 0.0998 m for 0.2 rad,
        // while a turn about world x or y gives zero.
        r[0] = m * (a * q[1] - b * q[0] + w * q[2] - c * q[3]);
        return true;
    }
};

// Takes x from the world into the frame of the pose (p, q), then through the camera transform. tc
// is added after the rotation qc, so it is the offset of that transform and not the camera's
// position in the body frame.
template <class T>
V3<T> toCamera(const T *p, const T *q, const T *x, const Q4<T> &qc, const V3<T> &tc) {
    return rot(qc, rot(conj(load4(q)), V3<T>(load3(x) - load3(p)))) + tc;
}

// The error is in normalised image coordinates, so d.observation has to be in them too. The depth
// c[2] must not be zero.
struct ReprojectionAuto {
    ReprojectionErrorData d;
    template <class T>
    bool operator()(const T *p, const T *q, const T *x, const T *tc, const T *qc, T *r) const {
        const V3<T> c = toCamera(p, q, x, load4(qc), load3(tc));
        const Eigen::Matrix<T, 2, 1> n(c[0] / c[2], c[1] / c[2]);
        out<2>(r) =
            cast<T>(Eigen::Matrix2f(d.weight)) * (n - d.observation.cast<double>().cast<T>());
        return true;
    }
};

// Here the camera transform is constant data and not a parameter block. rayRotation turns the
// camera frame so that a point on the z axis gives zero in the first two rows; the third compares
// inverse depths, for example 1/2 - 0.4 = 0.1 for a point at depth 2.
struct DepthAuto {
    ReprojectionErrorWithDepthData d;
    template <class T>
    bool operator()(const T *p, const T *q, const T *x, T *r) const {
        const V3<T> c = toCamera(p, q, x, Q4<T>(d.cameraPose.rotation.coeffs().cast<T>()),
                                 V3<T>(d.cameraPose.translation.cast<T>()));
        const V3<T> a = cast<T>(Eigen::Matrix3f(d.rayRotation)) * c;
        // The limit is the float constant widened to double, which is not exactly 0.001. Below it
        // z is a constant, so the derivative of the third row vanishes.
        const T z = a[2] > T(double(0.001f)) ? a[2] : T(double(0.001f));
        const V3<T> e(a[0] / z, a[1] / z, T(1) / z - T(d.inverseDepth));
        out<3>(r) = cast<T>(Eigen::Matrix3f(d.weight)) * e;
        return true;
    }
};

// The block k holds two focal lengths and then the principal point, so the error is in pixels: k =
// (400, 400, 320, 240) maps c = (1, 0.5, 2) to (520, 340).
struct PinholeAuto {
    ReprojectionErrorWithVariableCameraData d;
    template <class T>
    bool operator()(const T *p, const T *q, const T *x, const T *tc, const T *qc, const T *k, T *r) const {
        const V3<T> c = toCamera(p, q, x, load4(qc), load3(tc));
        const Eigen::Matrix<T, 2, 1> pixel(k[0] * c[0] / c[2] + k[2], k[1] * c[1] / c[2] + k[3]);
        out<2>(r) =
            cast<T>(Eigen::Matrix2f(d.weight)) * (pixel - d.observation.cast<double>().cast<T>());
        return true;
    }
};

// The block k holds one focal length and two radial distortion factors, with no principal point.
// For k = (500, 0.1, 0) and n = (0.3, 0.4), r2 is 0.25, the factor 1.025 and the pixel (153.75,
// 205).
struct BalAuto {
    ReprojectionErrorWithVariableCameraData d;
    template <class T>
    bool operator()(const T *p, const T *q, const T *x, const T *tc, const T *qc, const T *k, T *r) const {
        const V3<T> c = toCamera(p, q, x, load4(qc), load3(tc));
        const Eigen::Matrix<T, 2, 1> n(c[0] / c[2], c[1] / c[2]);
        const T r2 = n.squaredNorm();
        const Eigen::Matrix<T, 2, 1> pixel = k[0] * (T(1) + k[1] * r2 + k[2] * r2 * r2) * n;
        out<2>(r) =
            cast<T>(Eigen::Matrix2f(d.weight)) * (pixel - d.observation.cast<double>().cast<T>());
        return true;
    }
};

// Ties two successive states through one gyroscope and accelerometer sample. A nine-element block
// si or sj holds velocity, gyroscope bias and accelerometer bias, in that order. The biases of the
// first state correct the sample, and deltaTime must not be zero because three of the groups
// divide by it.
struct ImuFactorAuto {
    ImuFactorData d;
    NoiseParameters n;
    template <class T>
    bool operator()(const T *pi, const T *qi, const T *si, const T *pj, const T *qj, const T *sj, T *r) const {
        const T dt = T(double(d.deltaTime));
        const V3<T> vi = load3(si), bgi = load3(si + 3), bai = load3(si + 6);
        const V3<T> vj = load3(sj), bgj = load3(sj + 3), baj = load3(sj + 6);
        const V3<T> theta = (d.angularVelocity.cast<double>().cast<T>() - bgi) * dt;
        // The sample is rotated with the later orientation qj, and gravity is taken off along
        // world z: a level sensor at rest that reads n.gravity upwards gives zero.
        const V3<T> aWorld =
            rot(load4(qj), V3<T>(d.acceleration.cast<double>().cast<T>() - bai)) - V3<T>(T(0), T(0), T(double(n.gravity)));
        Eigen::Map<Eigen::Matrix<T, 15, 1>> e(r);
        e.template segment<3>(0) = T(double(n.imuWeightLimit)) * (load3(pj) - load3(pi) - vi * dt) / dt;
        e.template segment<3>(3) = T(double(n.gyroscopeWeight)) * ((vj - vi) / dt - aWorld);
        e.template segment<3>(6) =
            T(double(n.accelerometerWeight)) * (log3(mul(conj(load4(qi)), load4(qj))) - theta) / dt;
        // The accelerometer bias comes before the gyroscope bias in the residual, the reverse of
        // their order in the state block.
        e.template segment<3>(9) = (baj - bai) / T(double(n.accelerometerBiasWalk));
        e.template segment<3>(12) = (bgj - bgi) / T(double(n.gyroscopeBiasWalk));
        return true;
    }
};

// Half the rotation vector from qb to qa, so an error of 0.2 rad gives 0.1. Only the first three
// components are written, and both callers read just those.
template <class T>
Q4<T> halfError(const Q4<T> &qa, const Q4<T> &qb) {
    Q4<T> h;
    h.template head<3>() = T(0.5) * log3(mul(conj(qb), qa));
    return h;
}

// Builds a 23-element error, 2 + 3 + 3 + 3 for gravity direction, rotation, position and velocity
// change, then six bias values per state, and maps it linearly to 15 rows. The order of the
// segments must match the columns of d.linearization.
struct ImuBlockAuto {
    nextGen::NonLinearRecoveredImuFactor d;
    template <class T>
    bool operator()(const T *pi, const T *qi, const T *si, const T *pj, const T *qj, const T *sj, T *r) const {
        const Q4<T> qic = conj(load4(qi));
        const T dt = T(double(d.deltaTime));
        Eigen::Matrix<T, 23, 1> e;
        // World down seen from the first pose, reduced to two components; a turn of that pose
        // about the vertical does not change it.
        e.template segment<2>(0) = d.gravityBasis.cast<T>().transpose() * rot(qic, V3<T>(T(0), T(0), T(-1)));
        e.template segment<3>(2) =
            halfError(mul(qic, load4(qj)), Q4<T>(d.referenceRotation.coeffs().cast<T>())).template head<3>();
        e.template segment<3>(5) = rot(qic, V3<T>(load3(pj) - load3(pi) - dt * load3(si)));
        e.template segment<3>(8) = rot(qic, V3<T>(load3(sj) - load3(si)));
        for (int k = 0; k < 6; ++k) e[11 + k] = si[3 + k];
        for (int k = 0; k < 6; ++k) e[17 + k] = sj[3 + k];
        out<15>(r) = d.linearization.cast<T>() * e + d.offset.cast<T>();
        return true;
    }
};

// Resembles ImuBlockAuto, but the position change is not reduced by velocity times time, the first
// state's velocity has its own segment, and rotation comes after it. That makes 2 + 3 + 3 + 3 + 3
// + 6 + 6 = 26 elements, so the two layouts cannot share a linearization.
struct VioFactorAuto {
    VioFactorData d;
    template <class T>
    bool operator()(const T *pi, const T *qi, const T *si, const T *pj, const T *qj, const T *sj, T *r) const {
        const Q4<T> qic = conj(load4(qi));
        Eigen::Matrix<T, 26, 1> e;
        e.template segment<2>(0) = d.gravityBasis.cast<T>().transpose() * rot(qic, V3<T>(T(0), T(0), T(-1)));
        e.template segment<3>(2) = rot(qic, V3<T>(load3(pj) - load3(pi)));
        e.template segment<3>(5) = rot(qic, V3<T>(load3(sj) - load3(si)));
        e.template segment<3>(8) = rot(qic, load3(si));
        e.template segment<3>(11) =
            halfError(mul(qic, load4(qj)), Q4<T>(d.referenceRotation.coeffs().cast<T>())).template head<3>();
        for (int k = 0; k < 6; ++k) e[14 + k] = si[3 + k];
        for (int k = 0; k < 6; ++k) e[20 + k] = sj[3 + k];
        out<26>(r) = d.linearization.cast<T>() * e + d.offset.cast<T>();
        return true;
    }
};

/// The automatic-differentiation twin of an instance's cost function.
std::unique_ptr<ceres::CostFunction> autoDiffTwin(int kind, const ceres::CostFunction &cost) {
    using ceres::AutoDiffCostFunction;
    // The case number is the index into fx::allKinds(), so the two orders must stay in step; the
    // reference dynamic_cast throws std::bad_cast if they do not. The template numbers are the
    // residual count and then the block sizes in the order of the functor's arguments. The cost
    // function takes ownership of the functor.
    switch (kind) {
    case 0: return std::make_unique<AutoDiffCostFunction<PoseGraphAuto, 6, 3, 4, 3, 4>>(
            new PoseGraphAuto{dynamic_cast<const PoseGraphConstraintCost &>(cost).data()});
    case 1: return std::make_unique<AutoDiffCostFunction<RobustPoseGraphAuto, 7, 3, 4, 3, 4, 1>>(
            new RobustPoseGraphAuto{dynamic_cast<const RobustPoseGraphConstraintCost &>(cost).data()});
    case 2: return std::make_unique<AutoDiffCostFunction<PosePriorAuto, 6, 3, 4>>(
            new PosePriorAuto{dynamic_cast<const PosePriorCost &>(cost).data()});
    case 3: return std::make_unique<AutoDiffCostFunction<AbsolutePositionAuto, 3, 3, 4>>(
            new AbsolutePositionAuto{dynamic_cast<const AbsolutePositionPriorCost &>(cost).data()});
    case 4: return std::make_unique<AutoDiffCostFunction<GravityAuto, 2, 4>>(
            new GravityAuto{dynamic_cast<const GravityPriorCost &>(cost).data()});
    case 5: {
        const auto &c = dynamic_cast<const GaugeFixConstraintCost &>(cost);
        return std::make_unique<AutoDiffCostFunction<GaugeAuto, 1, 4>>(
            new GaugeAuto{c.data(), double(c.noise().gaugeFixWeight)});
    }
    case 6: return std::make_unique<AutoDiffCostFunction<ReprojectionAuto, 2, 3, 4, 3, 3, 4>>(
            new ReprojectionAuto{dynamic_cast<const ReprojectionErrorCost &>(cost).data()});
    case 7: return std::make_unique<AutoDiffCostFunction<DepthAuto, 3, 3, 4, 3>>(
            new DepthAuto{dynamic_cast<const ReprojectionErrorWithDepthCost &>(cost).data()});
    case 8: return std::make_unique<AutoDiffCostFunction<PinholeAuto, 2, 3, 4, 3, 3, 4, 4>>(
            new PinholeAuto{dynamic_cast<const ReprojectionErrorWithVariableCamera<4> &>(cost).data()});
    case 9: return std::make_unique<AutoDiffCostFunction<BalAuto, 2, 3, 4, 3, 3, 4, 3>>(
            new BalAuto{dynamic_cast<const ReprojectionErrorWithVariableCamera<3> &>(cost).data()});
    case 10: {
        const auto &c = dynamic_cast<const ImuFactorCost &>(cost);
        return std::make_unique<AutoDiffCostFunction<ImuFactorAuto, 15, 3, 4, 9, 3, 4, 9>>(
            new ImuFactorAuto{c.data(), c.noise()});
    }
    case 11: return std::make_unique<AutoDiffCostFunction<ImuBlockAuto, 15, 3, 4, 9, 3, 4, 9>>(
            new ImuBlockAuto{dynamic_cast<const ImuBlockCost &>(cost).data()});
    case 12: return std::make_unique<AutoDiffCostFunction<VioFactorAuto, 26, 3, 4, 9, 3, 4, 9>>(
            new VioFactorAuto{dynamic_cast<const VioFactorCost &>(cost).data()});
    default: break;
    }
    // Reached only for a kind with no twin above, such as 13.
    std::abort();
}

/// Residual and Jacobian storage for one cost function.
struct Outputs {
    std::vector<double> residuals;
    std::vector<std::vector<double>> storage;
    std::vector<double *> jacobians;
    // Each Jacobian is a flat row-major array of residuals x block size, as Ceres writes it: 15
    // residuals and a block of 9 need 135 doubles. The raw pointers refer to storage, which must
    // stay in place while they are used.
    explicit Outputs(const ceres::CostFunction &cost) : residuals(size_t(cost.num_residuals())) {
        for (int size : cost.parameter_block_sizes()) storage.emplace_back(size_t(size * cost.num_residuals()));
        for (auto &s : storage) jacobians.push_back(s.data());
    }
};

void BM_Residual(benchmark::State &state) {
    const int kind = int(state.range(0));
    const std::vector<fx::Kind> kinds = fx::allKinds();
    // A constant seed gives the same instance in each run, so timings of one kind can be compared.
    fx::Random random(77);
    fx::Instance instance = kinds[size_t(kind)].make(random);
    const std::unique_ptr<ceres::CostFunction> twin = autoDiffTwin(kind, *instance.cost);
    const std::vector<double *> blocks = instance.pointers();
    Outputs analytic(*instance.cost), automatic(*twin);
    state.SetLabel(kinds[size_t(kind)].name);
    {
        // The counter lives in its own scope so that it ends before the two hand-timed loops below
        // and sees only the analytic evaluations.
        bench::AllocationCounter allocations(state);
        for (auto _ : state) {
            benchmark::DoNotOptimize(
                instance.cost->Evaluate(blocks.data(), analytic.residuals.data(), analytic.jacobians.data()));
            benchmark::ClobberMemory();
        }
    }
    // The twin over the same number of calls, timed alike.
    const auto start = std::chrono::steady_clock::now();
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
        benchmark::DoNotOptimize(twin->Evaluate(blocks.data(), automatic.residuals.data(), automatic.jacobians.data()));
        benchmark::ClobberMemory();
    }
    const double autodiffNs =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        double(state.iterations());
    state.counters["autodiff_ns"] = autodiffNs;
    // Analytic time per call from a second, separate pass (the benchmark's own
    // figure is reported beside it).
    const auto again = std::chrono::steady_clock::now();
    // The ratio divides two times taken with the same kind of loop, so loop overhead weighs on
    // both sides alike.
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
        benchmark::DoNotOptimize(
            instance.cost->Evaluate(blocks.data(), analytic.residuals.data(), analytic.jacobians.data()));
        benchmark::ClobberMemory();
    }
    const double analyticNs =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - again).count() /
        double(state.iterations());
    state.counters["ratio"] = analyticNs / autodiffNs;
    // The two agree: the analytic Jacobians are the exact ambient derivatives.
    double difference = 0.0, scale = 0.0;
    for (size_t b = 0; b < analytic.storage.size(); ++b)
        for (size_t k = 0; k < analytic.storage[b].size(); ++k) {
            difference = std::max(difference, std::abs(analytic.storage[b][k] - automatic.storage[b][k]));
            scale = std::max(scale, std::abs(automatic.storage[b][k]));
        }
    // Largest difference of any entry relative to the largest autodiff entry over all blocks. It
    // is only reported: a large value does not stop the benchmark, and the residual values
    // themselves are not compared.
    state.counters["jacobian_difference"] = difference / scale;
}
// The range includes both ends, so it runs the thirteen cases of autoDiffTwin; a further kind
// needs a case there and a larger end here.
BENCHMARK(BM_Residual)->DenseRange(0, 12);

void BM_PoseGraphSolve(benchmark::State &state) {
    const int n = int(state.range(0));
    // A circumference of n puts neighbouring poses about 1 m apart whatever n is; 500 poses give a
    // radius of about 79.6 m.
    const double radius = n / (2.0 * M_PI);
    struct Pose {
        Eigen::Vector3d p;
        Eigen::Vector4d q;
    };
    std::vector<Pose> truth(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * i / n;
        // The heading a + pi / 2 follows the tangent of the circle, with a small wobble about x
        // and a wave in height so that the graph is not flat.
        truth[size_t(i)] = {Eigen::Vector3d(radius * std::cos(a), radius * std::sin(a), 0.5 * std::sin(3 * a)),
                            so3Exp(Eigen::Vector3d(0.05 * std::sin(5 * a), 0.0, a + M_PI / 2))};
    }
    // Pose of a in the frame of b, the same convention as the pose graph residual, which is
    // therefore zero at the true poses.
    auto relative = [&](int a, int b) {
        const Eigen::Vector4d bc = conjugate(truth[size_t(b)].q);
        return Pose{rotationMatrix(bc) * (truth[size_t(a)].p - truth[size_t(b)].p), quaternionProduct(bc, truth[size_t(a)].q)};
    };
    const auto adapter = slam::ProblemAdapter::create(odometry::Parameters());
    std::vector<Pose> poses;
    std::vector<double> switches;
    int result = -1;
    for (auto _ : state) {
        // Only solve() is timed; the drifted start and the graph are rebuilt while the clock is
        // stopped.
        state.PauseTiming();
        fx::Random random(5);  // the same drifted start every time
        adapter->reset();
        // Dead reckoning with 5 cm / 1 degree of error per step at 500 poses.
        // Larger loops take smaller step errors, (500 / n)^1.5, so that the
        // loop's end is as far off in metres (the heading walks with sqrt(n)
        // and the radius grows with n): unscaled, 2000 poses end hundreds of
        // metres off, the switchable loop closures rightly refuse that, and
        // the solve only returns the dead-reckoned start.
        const double stepScale = std::pow(500.0 / n, 1.5);
        // The first pose starts at its true value, and each later one is chained from the pose
        // before it, so the step errors accumulate.
        poses.assign(1, truth[0]);
        for (int i = 1; i < n; ++i) {
            const Pose step = relative(i, i - 1);
            // Components drawn z first, each in its own statement, so that
            // every compiler builds the same drifted start.
            const double tz = random.normal(), ty = random.normal(), tx = random.normal();
            // Normalising keeps only the direction random. The length is exactly 5 cm times the
            // scale, which for 2000 poses is 0.25^1.5 = 0.125, or 6.25 mm.
            const Eigen::Vector3d t = stepScale * 0.05 * Eigen::Vector3d(tx, ty, tz).normalized();
            const double rz = random.normal(), ry = random.normal(), rx = random.normal();
            const Eigen::Vector4d r = so3Exp(stepScale * M_PI / 180.0 * Eigen::Vector3d(rx, ry, rz).normalized());
            const Pose &last = poses.back();
            const Eigen::Vector4d q = quaternionProduct(step.q, r);
            // The new pose is complete before push_back can reallocate the vector, after which the
            // reference last must no longer be used.
            poses.push_back({last.p + rotationMatrix(last.q) * (step.p + t), quaternionProduct(last.q, q)});
        }
        switches.assign(10, 1.0);
        // The adapter receives raw pointers into poses, so this loop must come after the last
        // push_back. The two flags are true for the first pose alone.
        for (int i = 0; i < n; ++i) adapter->addPose({poses[size_t(i)].p.data(), poses[size_t(i)].q.data(), i == 0, i == 0});
        for (int i = 1; i < n; ++i) {
            slam::ProblemAdapter::ResidualBlock::PoseGraphConstraint c;
            // Measurements come from the true poses and carry no noise; only the start is drifted.
            // The true poses thus satisfy every constraint, and both final cost and position error
            // can approach zero.
            const Pose m = relative(i, i - 1);
            c.relativeTranslation = m.p;
            c.relativeRotation = fx::toQuaternion(m.q);
            c.positionA = poses[size_t(i)].p.data();
            c.orientationA = poses[size_t(i)].q.data();
            c.positionB = poses[size_t(i - 1)].p.data();
            c.orientationB = poses[size_t(i - 1)].q.data();
            adapter->addPoseGraphConstraint(c);
        }
        for (int j = 0; j < 10; ++j) {
            slam::ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint c;
            // Joins the first ten poses to the last ten across the seam of the circle. With n =
            // 500 the pairs run from 0 and 490 to 9 and 499, each ten steps apart.
            const int a = j, b = n - 10 + j;
            const Pose m = relative(a, b);
            c.relativeTranslation = m.p;
            c.relativeRotation = fx::toQuaternion(m.q);
            // About 31.6, so switching one closure off completely leaves a prior residual whose
            // square is 1000.
            c.switchPriorWeight = float(1.0 / std::sqrt(0.001));
            c.positionA = poses[size_t(a)].p.data();
            c.orientationA = poses[size_t(a)].q.data();
            c.positionB = poses[size_t(b)].p.data();
            c.orientationB = poses[size_t(b)].q.data();
            // One switch per closure, starting at 1; switches must keep its ten elements while the
            // problem refers to them.
            c.switchVariable = &switches[size_t(j)];
            adapter->addRobustPoseGraphConstraint(c);
        }
        state.ResumeTiming();
        result = adapter->solve(100, 0.01);
    }
    state.counters["result"] = result;
    // The cast is unchecked and relies on create() having returned a CeresProblemAdapter. The
    // summary describes the last solve, and its iteration list includes the initial evaluation as
    // entry 0.
    const auto &summary = static_cast<const slam::CeresProblemAdapter &>(*adapter).summary();
    state.counters["iterations"] = double(summary.iterations.size());
    state.counters["final_cost"] = summary.final_cost;
    double worst = 0;
    // Positions are compared without aligning the two trajectories first, which works because the
    // first pose starts at the truth.
    for (int i = 0; i < n; ++i) worst = std::max(worst, (poses[size_t(i)].p - truth[size_t(i)].p).norm());
    state.counters["worst_position_error_m"] = worst;
}
BENCHMARK(BM_PoseGraphSolve)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
