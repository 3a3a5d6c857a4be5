// The directions of the state that no visual-inertial measurement observes
// (a translation of the world and a turn about its vertical) and the transport
// of the covariance that keeps them unobserved when an update moves the mean.
//
// A visual measurement depends on the poses only through where they stand
// relative to each other and to gravity: moving every position by t, or
// turning the whole state about world z, changes nothing it predicts. So its
// Jacobian H, taken at the estimate x, has H·N(x) = 0 for the generators N(x)
// of those motions; and the prediction's exact Jacobian carries N(x) onto
// N(f(x)). The one break is the update itself: the next prediction starts
// from the corrected mean x⁺, while the information just gained is blind only
// along N(x⁻). The heading's generator depends on the mean (it turns positions,
// velocity and quaternions about the vertical), so the two differ, and each
// update would otherwise hand the heading, and through it the positions, a
// little information that no measurement holds. Over thousands of updates
// that makes the filter claim a heading and a position it does not know.
//
// The cure used here is that of the observability-constrained filters: after
// an update, P is carried by a T close to the identity with T·N(x⁻) = N(x⁺),
// so that the unobserved directions of the covariance follow the mean. T
// changes P only to first order in the update's step (as the linearisation
// itself does) and leaves the translation generators, which do not depend on
// the mean, alone.

#include <Eigen/Core>

#include "odometry/filter/ekf_implementation.hpp"
#include "util/transform.hpp"

namespace odometry {

namespace {

// Matrix of q ↦ a ⊗ q for quaternions stored (w, x, y, z).
Eigen::Matrix4d leftProductMatrix(const Eigen::Vector4d &a) {
    Eigen::Matrix4d m;
    m << a[0], -a[1], -a[2], -a[3],  //
        a[1], a[0], -a[3], a[2],      //
        a[2], a[3], a[0], -a[1],      //
        a[3], -a[2], a[1], a[0];
    return m;
}

// q ⊗ (0, 0, 0, 1): for a unit q, the unit direction in which q turns about
// the world's vertical.
Eigen::Vector4d verticalTurn(const Eigen::Vector4d &q) { return Eigen::Vector4d(-q[3], q[2], -q[1], q[0]); }

// Turning the world by ψ about z takes q to q ⊗ d(ψ) with R(d)ᵀ = Rz(ψ), that
// is d = (cos ψ/2, 0, 0, -sin ψ/2): the quaternion moves by this much of
// verticalTurn(q) per radian.
constexpr double kQuaternionPerRadian = -0.5;

}  // namespace

Eigen::MatrixXd EKFImplementation::unobservableDirections() const {
    const int n = stateSize_;
    Eigen::MatrixXd N = Eigen::MatrixXd::Zero(n, 4);
    const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
    for (int j = -1; j < camPoseCount; ++j) {
        const int p = layout.trailPositionIndex(j);
        const int o = layout.trailOrientationIndex(j);
        N.block<3, 3>(p, 0).setIdentity();
        N.block<3, 1>(p, 3) = up.cross(mean.segment<3>(p));
        N.block<4, 1>(o, 3) = kQuaternionPerRadian * verticalTurn(mean.segment<4>(o));
    }
    const int vel = layout.index(EkfVariable::VEL);
    N.block<3, 1>(vel, 3) = up.cross(mean.segment<3>(vel));
    // Extra points are world points: they move with the world.
    for (int i = 0; 3 * i < extraStateSize; ++i) {
        const int e = extraPointIndex(i);
        N.block<3, 3>(e, 0).setIdentity();
        N.block<3, 1>(e, 3) = up.cross(mean.segment<3>(e));
    }
    return N;
}

void EKFImplementation::transportUnobservable(const Eigen::VectorXd &before, bool normalize) {
    gateProductsValid = false;
    // T is the identity but for, per pose j (the current one included):
    //   quaternion rows: δq ← L(Δ)·δq, with Δ = q⁺ ⊗ conj(q⁻/|q⁻|), which takes the
    //     turn about the vertical at q⁻ onto the one at q⁺ (and the tilt
    //     directions likewise: a rotation of the tangent space);
    //   position rows: δp += (z × (p⁺ - p⁻))·ψ(δq), where ψ(δq) reads the
    //     turn about the vertical off the old quaternion's error;
    // and, with the current pose's ψ, the velocity rows, δv += (z × (v⁺ - v⁻))·ψ,
    // and those of every extra point, δX += (z × (X⁺ - X⁻))·ψ.
    // Then T·N(x⁻) = N(x⁺). P ← T·P·Tᵀ, rows first, then columns.
    //
    // With `normalize`, every quaternion is then normalised with its
    // covariance (normalizeQuaternions): J = (I - u·uᵀ)/|q⁺| acts on the
    // quaternion rows only, as L does, and T's other rows read the old
    // quaternion rows, so J·T is T with L replaced by J·L, one pass for both.
    const int n = stateSize_;
    const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
    const int vel = layout.index(EkfVariable::VEL);
    const int ori = layout.index(EkfVariable::ORI);
    double *buffer = scratch(transportBuffer, 5 * n);
    Eigen::Map<Eigen::Matrix<double, 4, Eigen::Dynamic>> rows(buffer, 4, n);
    Eigen::Map<Eigen::RowVectorXd> turn(buffer + 4 * n, n);
    for (int pass = 0; pass < 2; ++pass) {
        for (int j = -1; j < camPoseCount; ++j) {
            const int p = layout.trailPositionIndex(j);
            const int o = layout.trailOrientationIndex(j);
            const Eigen::Vector4d q0 = before.segment<4>(o);
            const Eigen::Vector4d q1 = mean.segment<4>(o);
            const double n0 = q0.norm(), n1 = q1.norm();
            if (!(n0 > 0.0) || !(n1 > 0.0)) continue;
            const Eigen::Vector4d u0 = q0 / n0;
            // Δ keeps q⁺'s norm, which the normalisation after the update divides out again.
            Eigen::Matrix4d L = leftProductMatrix(util::quaternionProduct(q1, util::quaternionConjugate(u0)));
            if (normalize) {
                const Eigen::Vector4d u1 = q1 / n1;
                L = ((Eigen::Matrix4d::Identity() - u1 * u1.transpose()) / n1 * L).eval();
            }
            const Eigen::Matrix<double, 1, 4> heading = verticalTurn(u0).transpose() / kQuaternionPerRadian;
            const Eigen::Vector3d shift = up.cross(mean.segment<3>(p) - before.segment<3>(p));
            const bool current = o == ori;
            // Every 3-vector that turns with the world: this pose's position,
            // and with the current pose the velocity and the extra points.
            auto forEachShift = [&](auto &&apply) {
                apply(p, shift);
                if (!current) return;
                apply(vel, Eigen::Vector3d(up.cross(mean.segment<3>(vel) - before.segment<3>(vel))));
                for (int i = 0; 3 * i < extraStateSize; ++i) {
                    const int e = extraPointIndex(i);
                    apply(e, Eigen::Vector3d(up.cross(mean.segment<3>(e) - before.segment<3>(e))));
                }
            };
            if (pass == 0) {
                rows = covariance_.middleRows<4>(o);
                turn.noalias() = heading * rows;
                forEachShift([&](int start, const Eigen::Vector3d &s) {
                    covariance_.middleRows<3>(start).noalias() += s * turn;
                });
                covariance_.middleRows<4>(o).noalias() = L * rows;
            } else {
                rows = covariance_.middleCols<4>(o).transpose();
                turn.noalias() = heading * rows;
                forEachShift([&](int start, const Eigen::Vector3d &s) {
                    covariance_.middleCols<3>(start).noalias() += turn.transpose() * s.transpose();
                });
                covariance_.middleCols<4>(o).noalias() = rows.transpose() * L.transpose();
            }
        }
    }
    // T·P·Tᵀ by rows, then columns, is symmetric up to rounding: the upper
    // triangle mirrors the lower one, so P stays symmetric to the last bit.
    for (int c = 1; c < n; ++c)
        for (int r = 0; r < c; ++r) covariance_(r, c) = covariance_(c, r);
    if (!normalize) return;
    for (int j = -1; j < camPoseCount; ++j) {
        const int o = layout.trailOrientationIndex(j);
        auto q = mean.segment<4>(o);
        const double n1 = q.norm();
        if (!(n1 > 0.0)) continue;
        if (before.segment<4>(o).norm() > 0.0) {
            // Its covariance went through J·L above.
            q /= n1;
        } else {
            const Eigen::Vector4d u = q / n1;
            q = u;
            projectOrientationCovariance(o, (Eigen::Matrix4d::Identity() - u * u.transpose()) / n1);
        }
    }
}

}  // namespace odometry
