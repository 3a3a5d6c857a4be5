// Gauss-Newton in inverse depth theta = (alpha, beta, rho) anchored in the
// first observation's camera, started from the two-pose triangulation of the
// first and the last (view-0) observation.
//
// The point's derivatives are carried forward through the iterations: D holds
// d theta / d parameter; an update theta' = theta - H⁻¹ g changes it by
// -H⁻¹ (dg - dH s) with s = H⁻¹ g, where dg and dH are the total derivatives of
// the gradient and the normal matrix (through the poses and through theta).
// Each observation's share of dg and dH is linear in the change dh of its
// camera-frame point h; with dh = (partial change) + C D_k the part through
// theta is the same 3x3 (resp. 9x3) map for every column, so it is summed over
// the observations first and applied to D once per iteration, and only the
// 14 columns an observation's pose and the reference pose touch get the
// partial terms. That keeps an iteration linear in the number of observations.

#include <cmath>
#include <stdexcept>

#include <Eigen/Cholesky>

#include "odometry/tracks/track_triangulator.hpp"
#include "odometry/tracks/triangulation_geometry.hpp"
#include "odometry/tracks/two_pose_triangulation.hpp"
#include "parameters/parameters.hpp"
#include "tracker/records/debug_api.hpp"
#include "util/checked.hpp"
#include "util/transform.hpp"

namespace odometry {

namespace {

// The previous cost before the first iteration: the first never converges on
// the relative test.
constexpr double kInitialPreviousCost = 1e10;
// Below this cost the observations are met to rounding level, where the
// relative change of the cost is noise: the iteration has converged.
constexpr double kNegligibleCost = 1e-24;

using Matrix23 = Eigen::Matrix<double, 2, 3>;
using Matrix93 = Eigen::Matrix<double, 9, 3>;
using WorkArea = Eigen::Matrix<double, 3, Eigen::Dynamic>;
using HessianColumns = Eigen::Map<Eigen::Matrix<double, 9, Eigen::Dynamic>>;

Eigen::Matrix<double, 9, 1> vec(const Eigen::Matrix3d &m) { return Eigen::Map<const Eigen::Matrix<double, 9, 1>>(m.data()); }

/// The observations of one call and its reference camera (the first
/// observation's).
struct IterativeTrack {
    const std::vector<TrailCameraPose> &poses;
    const std::vector<Eigen::Vector2d> &rays;
    const std::vector<Eigen::Vector2d> &velocities;
    std::size_t count;
    /// The last view-0 observation.
    std::size_t last;
    bool jacobians;
    bool timeShift;
    const TrailCameraPose &pose0;
    Eigen::Matrix3d R0t;
    /// Parameter columns: 7 per observation, then the time shift.
    Eigen::Index columns;
    Eigen::Index timeColumn;
};

/// Checked before anything is written: the last view-0 observation must
/// exist, and every observation needs its ray (and its velocity for the
/// time-shift derivative).
IterativeTrack describeTrack(const TriangulationInput &input) {
    static const std::vector<TrailCameraPose> noPoses;
    static const std::vector<Eigen::Vector2d> noPoints;
    const std::vector<TrailCameraPose> &poses = input.poses ? *input.poses : noPoses;
    const std::vector<Eigen::Vector2d> &rays = input.rays ? *input.rays : noPoints;
    const std::vector<Eigen::Vector2d> &velocities = input.velocities ? *input.velocities : noPoints;
    const bool jacobians = input.computeJacobians;
    const bool timeShift = jacobians && input.computeTimeShiftJacobian;
    const std::size_t n = poses.size();
    const std::size_t half = input.selectionKind == kStereoSelection ? n / 2 : n;
    if (half == 0) throw std::out_of_range("invalid vector subscript");
    const std::size_t l = half - 1;
    util::at(rays, n - 1);
    util::at(velocities, l);
    if (timeShift) util::at(velocities, n - 1);
    const Eigen::Index K = Eigen::Index(7 * n + 1);
    return IterativeTrack{poses, rays, velocities, n, l, jacobians, timeShift, poses[0], poses[0].rotation.transpose(),
                          K, K - 1};
}

void reportCandidate(DebugHooks *hooks, const IterativeTrack &track, const Eigen::Vector3d &theta) {
    if (hooks == nullptr) return;
    Eigen::Vector3f candidate;
    inverseDepthToWorld(candidate, theta, track.pose0.center, track.R0t);
    hooks->triangulationCandidate(candidate);
}

/// The two-pose triangulation of the first and the last view-0 observation,
/// in inverse depth; with Jacobians also the starting derivatives D.
Eigen::Vector3d startingPoint(const TriangulationInput &input, const IterativeTrack &track,
                              TriangulationResult &result, DebugHooks *hooks, WorkArea &D) {
    TwoPoseTriangulationInput start;
    start.poseA = &track.pose0;
    start.poseB = &track.poses[track.last];
    start.normalizedA = &track.rays[0];
    start.normalizedB = &track.rays[track.last];
    start.velocityA = &track.velocities[0];
    start.velocityB = &track.velocities[track.last];
    start.computeJacobians = track.jacobians;
    start.computeTimeShiftJacobian = input.computeTimeShiftJacobian;
    TwoPoseJacobian T;
    const Eigen::Vector3d x0 = triangulateTwoPose(start, track.jacobians ? &T : nullptr);
    result.point = x0;
    Eigen::Matrix3d J0;
    const Eigen::Vector3d theta = util::inverseDepthPoint(x0, J0);
    reportCandidate(hooks, track, theta);
    if (track.jacobians) {
        const Eigen::Index K = track.columns;
        result.positionJacobians.clear();
        result.orientationJacobians.clear();
        // The work areas only grow: the leading K columns are in use.
        if (D.cols() < K) D.resize(3, K);
        D.leftCols(K).setZero();
        D.leftCols<7>() = J0 * T.leftCols<7>();
        D.middleCols<7>(Eigen::Index(7 * track.last)) = J0 * T.middleCols<7>(7);
        D.col(track.timeColumn) = J0 * T.col(14);
    }
    return theta;
}

/// The sums over the observations of one Gauss-Newton iteration.
struct NormalEquations {
    Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
    Eigen::Vector3d g = Eigen::Vector3d::Zero();
    /// Sum of the squared residuals.
    double S = 0.0;
    /// Sums of the maps from C_j D_k to dg and vec(dH).
    Eigen::Matrix3d Qa = Eigen::Matrix3d::Zero();
    Matrix93 Qb = Matrix93::Zero();
};

/// One observation's residual and derivatives at the estimate (m, rho).
struct ObservationTerms {
    Eigen::Matrix3d Mj;
    Eigen::Vector3d offset;
    /// The camera-frame point.
    Eigen::Vector3d h;
    double inv;
    double inv2;
    Eigen::Vector2d r;
    Matrix23 P;
    Eigen::Matrix3d C;
    Matrix23 J;
};

ObservationTerms observationTerms(const IterativeTrack &track, std::size_t j, const Eigen::Vector3d &m, double rho) {
    const TrailCameraPose &pose = track.poses[j];
    const Eigen::Matrix3d &Rj = pose.rotation;
    ObservationTerms t;
    t.Mj = Rj * track.R0t;
    t.offset = track.pose0.center - pose.center;
    const Eigen::Vector3d bj = Rj * t.offset;
    t.h = t.Mj * m + rho * bj;
    t.inv = 1.0 / t.h.z();
    t.inv2 = t.inv * t.inv;
    t.r = track.rays[j] - Eigen::Vector2d(t.h.x() * t.inv, t.h.y() * t.inv);
    t.P << t.inv, 0.0, -t.h.x() * t.inv2, 0.0, t.inv, -t.h.y() * t.inv2;
    t.C << t.Mj.col(0), t.Mj.col(1), bj;
    t.J = -t.P * t.C;
    return t;
}

/// The linear maps La: dh -> share of dg, Lb: dh -> share of vec(dH), for a
/// change dh of h with C fixed.
struct ObservationMaps {
    Eigen::Matrix3d La;
    Matrix93 Lb;
};

ObservationMaps observationMaps(const ObservationTerms &t) {
    ObservationMaps maps;
    const double inv3 = t.inv2 * t.inv;
    for (int i = 0; i < 3; ++i) {
        const Eigen::Vector3d dh = Eigen::Vector3d::Unit(i);
        Matrix23 dP;
        dP << -dh.z() * t.inv2, 0.0, -dh.x() * t.inv2 + 2.0 * t.h.x() * dh.z() * inv3, 0.0, -dh.z() * t.inv2,
            -dh.y() * t.inv2 + 2.0 * t.h.y() * dh.z() * inv3;
        const Matrix23 dJ = -dP * t.C;
        const Eigen::Vector2d dr = -t.P * dh;
        maps.La.col(i) = dJ.transpose() * t.r + t.J.transpose() * dr;
        const Eigen::Matrix3d dH = dJ.transpose() * t.J;
        maps.Lb.col(i) = vec(dH + dH.transpose());
    }
    return maps;
}

/// The partial change of h and C at fixed theta for one parameter column.
void addPartial(Eigen::Index col, const Eigen::Vector3d &dh, const Eigen::Matrix3d &dC, const ObservationTerms &t,
                const ObservationMaps &maps, WorkArea &A, HessianColumns &B) {
    const Matrix23 dJ = -t.P * dC;
    A.col(col) += maps.La * dh + dJ.transpose() * t.r;
    const Eigen::Matrix3d dH = dJ.transpose() * t.J;
    B.col(col) += maps.Lb * dh + vec(dH + dH.transpose());
}

/// Observation j's partial shares of dg (A) and vec(dH) (B) in the columns of
/// its own pose, the reference pose and the time shift.
void addPartials(const IterativeTrack &track, std::size_t j, const Eigen::Vector3d &m, double rho,
                 const ObservationTerms &t, const ObservationMaps &maps, WorkArea &A, HessianColumns &B) {
    const TrailCameraPose &pose = track.poses[j];
    const Eigen::Matrix3d &Rj = pose.rotation;
    const Eigen::Index own = Eigen::Index(7 * j);
    // Position i of observation j moves h by -rho R_j e_i and C's third
    // column by -R_j e_i; the reference position does the opposite.
    // Then dJ = -P dC has only a third column, P R_j e_i.
    for (int i = 0; i < 3; ++i) {
        const Eigen::Vector3d d = Rj.col(i);
        const Eigen::Vector2d Pd = t.P * d;
        Eigen::Vector3d a = -rho * (maps.La * d);
        a.z() += Pd.dot(t.r);
        Eigen::Matrix<double, 9, 1> b = -rho * (maps.Lb * d);
        const Eigen::Vector3d v = t.J.transpose() * Pd;  // dJᵀ J has only a third row, vᵀ
        b[2] += v[0], b[5] += v[1], b[8] += v[2];        // row 2 of dH + dHᵀ
        b[6] += v[0], b[7] += v[1], b[8] += v[2];        // column 2
        A.col(own + i) += a;
        A.col(i) -= a;
        B.col(own + i) += b;
        B.col(i) -= b;
    }
    for (int k = 0; k < 4; ++k) {
        // Own quaternion: the rotation turns and the centre
        // c = p - Rᵀ u moves with it.
        const Eigen::Matrix3d &Rjk = pose.rotationDerivatives[k];
        const Eigen::Matrix3d RjkR0t = Rjk * track.R0t;
        const Eigen::Vector3d third = Rjk * t.offset + Rj * (Rjk.transpose() * pose.cameraTranslation);
        Eigen::Matrix3d dC;
        dC << RjkR0t.col(0), RjkR0t.col(1), third;
        addPartial(own + 3 + k, RjkR0t * m + rho * third, dC, t, maps, A, B);
        // Reference quaternion, likewise for the reference centre.
        const Eigen::Matrix3d RjR0kt = Rj * track.pose0.rotationDerivatives[k].transpose();
        const Eigen::Vector3d shift = -(RjR0kt * track.pose0.cameraTranslation);
        dC << RjR0kt.col(0), RjR0kt.col(1), shift;
        addPartial(3 + k, RjR0kt * m + rho * shift, dC, t, maps, A, B);
    }
    if (track.timeShift) A.col(track.timeColumn) += t.J.transpose() * track.velocities[j];
}

/// Carries D through the update theta' = theta - step.
void propagatePointJacobian(const IterativeTrack &track, const Eigen::Vector3d &step, const NormalEquations &eq,
                            const Eigen::LDLT<Eigen::Matrix3d> &factorization, const WorkArea &A,
                            const HessianColumns &B, WorkArea &D) {
    // A and B hold the partial shares; the shares through theta are
    // Qa D_k and Qb D_k, and dH_k s of the latter is (S Qb) D_k with
    // [s0 I | s1 I | s2 I] mapping vec(dH) to dH s.
    Eigen::Matrix<double, 3, 9> stepOf;
    stepOf << step[0] * Eigen::Matrix3d::Identity(), step[1] * Eigen::Matrix3d::Identity(),
        step[2] * Eigen::Matrix3d::Identity();
    const Eigen::Matrix3d throughTheta = eq.Qa - stepOf * eq.Qb;
    const Eigen::Matrix3d inverse = factorization.solve(Eigen::Matrix3d::Identity());
    for (Eigen::Index k = 0; k < track.columns; ++k) {
        const Eigen::Map<const Eigen::Matrix3d> dH(B.col(k).data());
        const Eigen::Vector3d rhs = A.col(k) - dH * step + throughTheta * D.col(k);
        D.col(k) -= inverse * rhs;
    }
}

/// The converged estimate: the world point, its Jacobians and its status.
TriangulationStatus convergedPoint(const IterativeTrack &track, const Eigen::Vector3d &theta, double rcond,
                                   double minReciprocalCondition, TriangulationResult &result, DebugHooks *hooks,
                                   WorkArea &D) {
    if (rcond < minReciprocalCondition) return TriangulationStatus::DEGENERATE;
    const Eigen::Vector3d &c0 = track.pose0.center;
    Eigen::Matrix3d Jx;
    const Eigen::Vector3d x = util::inverseDepthPoint(theta, Jx);
    const Eigen::Vector3d X = track.R0t * x + c0;
    result.point = X;
    if (X == c0) return TriangulationStatus::AT_CAMERA_CENTER;
    if (track.jacobians) {
        const Eigen::Matrix3d toWorld = track.R0t * Jx;
        for (Eigen::Index k = 0; k < track.columns; ++k) D.col(k) = toWorld * D.col(k);
        // Direct dependence on the reference pose, its centre held fixed.
        for (int i = 0; i < 3; ++i) D(i, i) += 1.0;
        for (int k = 0; k < 4; ++k) D.col(3 + k) += track.pose0.rotationDerivatives[k].transpose() * x;
        for (std::size_t j = 0; j < track.count; ++j) {
            result.positionJacobians.push_back(D.middleCols<3>(Eigen::Index(7 * j)));
            result.orientationJacobians.push_back(D.middleCols<4>(Eigen::Index(7 * j + 3)));
        }
        result.timeShiftJacobian = D.col(track.timeColumn);
    }
    if (isBehindAnyCamera(X, track.poses)) return TriangulationStatus::BEHIND_CAMERA;
    if (hooks != nullptr) hooks->triangulatedPoint(X.cast<float>());
    return TriangulationStatus::SUCCESS;
}

}  // namespace

TriangulationStatus TrackTriangulator::triangulateIterative(const TriangulationInput &input,
                                                            TriangulationResult &result, DebugHooks *hooks) {
    const IterativeTrack track = describeTrack(input);
    WorkArea &D = pointJacobian_;
    WorkArea &A = gradientJacobian_;
    Eigen::Vector3d theta = startingPoint(input, track, result, hooks, D);
    const Eigen::Index K = track.columns;
    if (track.jacobians) {
        if (A.cols() < K) A.resize(3, K);
        if (hessianJacobian_.cols() < 3 * K) hessianJacobian_.resize(3, 3 * K);
    }
    HessianColumns B(hessianJacobian_.data(), 9, track.jacobians ? K : 0);

    const CoreParameters &parameters = *parameters_;
    const double sigma = parameters.triangulationCostSigma;
    double previousCost = kInitialPreviousCost;
    Eigen::LDLT<Eigen::Matrix3d> factorization;

    for (std::uint32_t iteration = 0; iteration < parameters.triangulationMaxIterations; ++iteration) {
        const Eigen::Vector3d m(theta.x(), theta.y(), 1.0);
        const double rho = theta.z();
        NormalEquations eq;
        if (track.jacobians) {
            A.leftCols(K).setZero();
            B.setZero();
        }
        for (std::size_t j = 0; j < track.count; ++j) {
            const ObservationTerms t = observationTerms(track, j, m, rho);
            eq.S += t.r.squaredNorm();
            eq.H += t.J.transpose() * t.J;
            eq.g += t.J.transpose() * t.r;
            if (!track.jacobians) continue;
            const ObservationMaps maps = observationMaps(t);
            eq.Qa += maps.La * t.C;
            eq.Qb += maps.Lb * t.C;
            addPartials(track, j, m, rho, t, maps, A, B);
        }

        factorization.compute(eq.H);
        const Eigen::Vector3d step = factorization.solve(eq.g);
        theta -= step;
        reportCandidate(hooks, track, theta);
        if (track.jacobians) propagatePointJacobian(track, step, eq, factorization, A, B, D);
        const double rcond = factorization.rcond();
        const double cost = 0.5 * eq.S / (sigma * sigma);
        const bool converged =
            cost < kNegligibleCost || parameters.triangulationConvergenceTolerance > std::abs((cost - previousCost) / cost);
        if (converged) {
            return convergedPoint(track, theta, rcond, parameters.triangulationMinReciprocalCondition, result, hooks,
                                  D);
        }
        previousCost = cost;
    }
    return TriangulationStatus::NOT_CONVERGED;
}

}  // namespace odometry
