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

#include "odometry/records/debug_api.hpp"
#include "odometry/tracks/track_triangulator.hpp"
#include "odometry/tracks/triangulation_geometry.hpp"
#include "odometry/tracks/two_pose_triangulation.hpp"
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

Eigen::Matrix<double, 9, 1> vec(const Eigen::Matrix3d &m) { return Eigen::Map<const Eigen::Matrix<double, 9, 1>>(m.data()); }

}  // namespace

TriangulationStatus TrackTriangulator::triangulateIterative(const TriangulationInput &input,
                                                            TriangulationResult &result, DebugHooks *hooks) {
    static const std::vector<TrailCameraPose> noPoses;
    static const std::vector<Eigen::Vector2d> noPoints;
    const std::vector<TrailCameraPose> &poses = input.poses ? *input.poses : noPoses;
    const std::vector<Eigen::Vector2d> &rays = input.rays ? *input.rays : noPoints;
    const std::vector<Eigen::Vector2d> &velocities = input.velocities ? *input.velocities : noPoints;
    const bool jacobians = input.computeJacobians;
    const bool timeShift = jacobians && input.computeTimeShiftJacobian;

    // Checked before anything is written: the last view-0 observation must
    // exist, and every observation needs its ray (and its velocity for the
    // time-shift derivative).
    const std::size_t n = poses.size();
    const std::size_t half = input.selectionKind == kStereoSelection ? n / 2 : n;
    if (half == 0) throw std::out_of_range("invalid vector subscript");
    const std::size_t l = half - 1;
    util::at(rays, n - 1);
    util::at(velocities, l);
    if (timeShift) util::at(velocities, n - 1);

    const TrailCameraPose &pose0 = poses[0];
    const Eigen::Matrix3d &R0 = pose0.rotation;
    const Eigen::Matrix3d R0t = R0.transpose();
    const Eigen::Vector3d &c0 = pose0.center;
    const Eigen::Vector3d &u0 = pose0.cameraTranslation;

    TwoPoseTriangulationInput start;
    start.poseA = &pose0;
    start.poseB = &poses[l];
    start.normalizedA = &rays[0];
    start.normalizedB = &rays[l];
    start.velocityA = &velocities[0];
    start.velocityB = &velocities[l];
    start.computeJacobians = jacobians;
    start.computeTimeShiftJacobian = input.computeTimeShiftJacobian;
    TwoPoseJacobian T;
    const Eigen::Vector3d x0 = triangulateTwoPose(start, jacobians ? &T : nullptr);
    result.point = x0;
    Eigen::Matrix3d J0;
    Eigen::Vector3d theta = util::inverseDepthPoint(x0, J0);
    if (hooks != nullptr) {
        Eigen::Vector3f candidate;
        inverseDepthToWorld(candidate, theta, c0, R0t);
        hooks->triangulationCandidate(candidate);
    }

    const Eigen::Index K = Eigen::Index(7 * n + 1);
    const Eigen::Index timeColumn = K - 1;
    Eigen::Matrix<double, 3, Eigen::Dynamic> &D = pointJacobian_;
    Eigen::Matrix<double, 3, Eigen::Dynamic> &A = gradientJacobian_;
    if (jacobians) {
        result.positionJacobians.clear();
        result.orientationJacobians.clear();
        // The work areas only grow: the leading K columns are in use.
        if (D.cols() < K) D.resize(3, K);
        D.leftCols(K).setZero();
        D.leftCols<7>() = J0 * T.leftCols<7>();
        D.middleCols<7>(Eigen::Index(7 * l)) = J0 * T.middleCols<7>(7);
        D.col(timeColumn) = J0 * T.col(14);
        if (A.cols() < K) A.resize(3, K);
        if (hessianJacobian_.cols() < 3 * K) hessianJacobian_.resize(3, 3 * K);
    }
    Eigen::Map<Eigen::Matrix<double, 9, Eigen::Dynamic>> B(hessianJacobian_.data(), 9, jacobians ? K : 0);

    const CoreParameters &parameters = *parameters_;
    const double sigma = parameters.triangulationCostSigma;
    double previousCost = kInitialPreviousCost;
    Eigen::LDLT<Eigen::Matrix3d> factorization;

    for (std::uint32_t iteration = 0; iteration < parameters.triangulationMaxIterations; ++iteration) {
        const Eigen::Vector3d m(theta.x(), theta.y(), 1.0);
        const double rho = theta.z();
        Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
        Eigen::Vector3d g = Eigen::Vector3d::Zero();
        double S = 0.0;
        // Sums over the observations of the maps from C_j D_k to dg and vec(dH).
        Eigen::Matrix3d Qa = Eigen::Matrix3d::Zero();
        Matrix93 Qb = Matrix93::Zero();
        if (jacobians) {
            A.leftCols(K).setZero();
            B.setZero();
        }

        for (std::size_t j = 0; j < n; ++j) {
            const TrailCameraPose &pose = poses[j];
            const Eigen::Matrix3d &Rj = pose.rotation;
            const Eigen::Matrix3d Mj = Rj * R0t;
            const Eigen::Vector3d offset = c0 - pose.center;
            const Eigen::Vector3d bj = Rj * offset;
            const Eigen::Vector3d h = Mj * m + rho * bj;
            const double inv = 1.0 / h.z();
            const double inv2 = inv * inv;
            const Eigen::Vector2d r = rays[j] - Eigen::Vector2d(h.x() * inv, h.y() * inv);
            Matrix23 P;
            P << inv, 0.0, -h.x() * inv2, 0.0, inv, -h.y() * inv2;
            Eigen::Matrix3d C;
            C << Mj.col(0), Mj.col(1), bj;
            const Matrix23 J = -P * C;
            S += r.squaredNorm();
            H += J.transpose() * J;
            g += J.transpose() * r;
            if (!jacobians) continue;

            // The linear maps La: dh -> share of dg, Lb: dh -> share of vec(dH),
            // for a change dh of h with C fixed.
            Eigen::Matrix3d La;
            Matrix93 Lb;
            const double inv3 = inv2 * inv;
            for (int i = 0; i < 3; ++i) {
                const Eigen::Vector3d dh = Eigen::Vector3d::Unit(i);
                Matrix23 dP;
                dP << -dh.z() * inv2, 0.0, -dh.x() * inv2 + 2.0 * h.x() * dh.z() * inv3, 0.0, -dh.z() * inv2,
                    -dh.y() * inv2 + 2.0 * h.y() * dh.z() * inv3;
                const Matrix23 dJ = -dP * C;
                const Eigen::Vector2d dr = -P * dh;
                La.col(i) = dJ.transpose() * r + J.transpose() * dr;
                const Eigen::Matrix3d dH = dJ.transpose() * J;
                Lb.col(i) = vec(dH + dH.transpose());
            }
            Qa += La * C;
            Qb += Lb * C;

            // The partial change of h and C at fixed theta for one parameter column.
            const auto addPartial = [&](Eigen::Index col, const Eigen::Vector3d &dh, const Eigen::Matrix3d &dC) {
                const Matrix23 dJ = -P * dC;
                A.col(col) += La * dh + dJ.transpose() * r;
                const Eigen::Matrix3d dH = dJ.transpose() * J;
                B.col(col) += Lb * dh + vec(dH + dH.transpose());
            };
            const Eigen::Index own = Eigen::Index(7 * j);
            // Position i of observation j moves h by -rho R_j e_i and C's third
            // column by -R_j e_i; the reference position does the opposite.
            // Then dJ = -P dC has only a third column, P R_j e_i.
            for (int i = 0; i < 3; ++i) {
                const Eigen::Vector3d d = Rj.col(i);
                const Eigen::Vector2d Pd = P * d;
                Eigen::Vector3d a = -rho * (La * d);
                a.z() += Pd.dot(r);
                Eigen::Matrix<double, 9, 1> b = -rho * (Lb * d);
                const Eigen::Vector3d v = J.transpose() * Pd;  // dJᵀ J has only a third row, vᵀ
                b[2] += v[0], b[5] += v[1], b[8] += v[2];      // row 2 of dH + dHᵀ
                b[6] += v[0], b[7] += v[1], b[8] += v[2];      // column 2
                A.col(own + i) += a;
                A.col(i) -= a;
                B.col(own + i) += b;
                B.col(i) -= b;
            }
            for (int k = 0; k < 4; ++k) {
                // Own quaternion: the rotation turns and the centre
                // c = p - Rᵀ u moves with it.
                const Eigen::Matrix3d &Rjk = pose.rotationDerivatives[k];
                const Eigen::Matrix3d RjkR0t = Rjk * R0t;
                const Eigen::Vector3d third = Rjk * offset + Rj * (Rjk.transpose() * pose.cameraTranslation);
                Eigen::Matrix3d dC;
                dC << RjkR0t.col(0), RjkR0t.col(1), third;
                addPartial(own + 3 + k, RjkR0t * m + rho * third, dC);
                // Reference quaternion, likewise for the reference centre.
                const Eigen::Matrix3d RjR0kt = Rj * pose0.rotationDerivatives[k].transpose();
                const Eigen::Vector3d shift = -(RjR0kt * u0);
                dC << RjR0kt.col(0), RjR0kt.col(1), shift;
                addPartial(3 + k, RjR0kt * m + rho * shift, dC);
            }
            if (timeShift) A.col(timeColumn) += J.transpose() * velocities[j];
        }

        factorization.compute(H);
        const Eigen::Vector3d step = factorization.solve(g);
        theta -= step;
        if (hooks != nullptr) {
            Eigen::Vector3f candidate;
            inverseDepthToWorld(candidate, theta, c0, R0t);
            hooks->triangulationCandidate(candidate);
        }
        if (jacobians) {
            // A and B hold the partial shares; the shares through theta are
            // Qa D_k and Qb D_k, and dH_k s of the latter is (S Qb) D_k with
            // [s0 I | s1 I | s2 I] mapping vec(dH) to dH s.
            Eigen::Matrix<double, 3, 9> stepOf;
            stepOf << step[0] * Eigen::Matrix3d::Identity(), step[1] * Eigen::Matrix3d::Identity(),
                step[2] * Eigen::Matrix3d::Identity();
            const Eigen::Matrix3d throughTheta = Qa - stepOf * Qb;
            const Eigen::Matrix3d inverse = factorization.solve(Eigen::Matrix3d::Identity());
            for (Eigen::Index k = 0; k < K; ++k) {
                const Eigen::Map<const Eigen::Matrix3d> dH(B.col(k).data());
                const Eigen::Vector3d rhs = A.col(k) - dH * step + throughTheta * D.col(k);
                D.col(k) -= inverse * rhs;
            }
        }
        const double rcond = factorization.rcond();
        const double cost = 0.5 * S / (sigma * sigma);
        const bool converged =
            cost < kNegligibleCost || parameters.triangulationConvergenceTolerance > std::abs((cost - previousCost) / cost);
        if (!converged) {
            previousCost = cost;
            continue;
        }

        if (rcond < parameters.triangulationMinReciprocalCondition) return TriangulationStatus::DEGENERATE;
        Eigen::Matrix3d Jx;
        const Eigen::Vector3d x = util::inverseDepthPoint(theta, Jx);
        const Eigen::Vector3d X = R0t * x + c0;
        result.point = X;
        if (X == c0) return TriangulationStatus::AT_CAMERA_CENTER;
        if (jacobians) {
            const Eigen::Matrix3d toWorld = R0t * Jx;
            for (Eigen::Index k = 0; k < K; ++k) D.col(k) = toWorld * D.col(k);
            // Direct dependence on the reference pose, its centre held fixed.
            for (int i = 0; i < 3; ++i) D(i, i) += 1.0;
            for (int k = 0; k < 4; ++k) D.col(3 + k) += pose0.rotationDerivatives[k].transpose() * x;
            for (std::size_t j = 0; j < n; ++j) {
                result.positionJacobians.push_back(D.middleCols<3>(Eigen::Index(7 * j)));
                result.orientationJacobians.push_back(D.middleCols<4>(Eigen::Index(7 * j + 3)));
            }
            result.timeShiftJacobian = D.col(timeColumn);
        }
        if (isBehindAnyCamera(X, poses)) return TriangulationStatus::BEHIND_CAMERA;
        if (hooks != nullptr) hooks->triangulatedPoint(X.cast<float>());
        return TriangulationStatus::SUCCESS;
    }
    return TriangulationStatus::NOT_CONVERGED;
}

}  // namespace odometry
