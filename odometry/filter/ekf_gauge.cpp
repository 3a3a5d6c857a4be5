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
    // Then T·N(x⁻) = N(x⁺).
    //
    // With `normalize`, every quaternion is then normalised with its
    // covariance (normalizeQuaternions): J = (I - u·uᵀ)/|q⁺| acts on the
    // quaternion rows only, as L does, and T's other rows read the old
    // quaternion rows, so J·T is T with L replaced by J·L, one pass for both.
    //
    // P ← T·(P·Tᵀ), both factors over contiguous columns (the matrix is
    // column-major): a pose's columns of P·Tᵀ read only its own quaternion
    // columns of P, kept aside first; T then acts on each column alone, a few
    // entries per pose. Only the lower triangle is needed: the upper one
    // mirrors it, so that P stays symmetric to the last bit.
    const int n = stateSize_;
    const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
    const int vel = layout.index(EkfVariable::VEL);
    const int ori = layout.index(EkfVariable::ORI);
    int extraCount = 0;
    while (3 * extraCount < extraStateSize) ++extraCount;
    double *buffer = scratch(transportBuffer, 5 * n + 3 * (extraCount + 1));
    Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, 4>> saved(buffer, n, 4);
    Eigen::Map<Eigen::VectorXd> turn(buffer + 4 * n, n);
    // The shifts of the current pose's other world-turning 3-vectors: the
    // velocity, then the extra points.
    Eigen::Map<Eigen::Matrix3Xd> currentShifts(buffer + 5 * n, 3, extraCount + 1);
    currentShifts.col(0) = up.cross(mean.segment<3>(vel) - before.segment<3>(vel));
    for (int i = 0; i < extraCount; ++i) {
        const int e = extraPointIndex(i);
        currentShifts.col(i + 1) = up.cross(mean.segment<3>(e) - before.segment<3>(e));
    }
    transportPoses.clear();
    for (int j = -1; j < camPoseCount; ++j) {
        const int o = layout.trailOrientationIndex(j);
        const Eigen::Vector4d q0 = before.segment<4>(o);
        const Eigen::Vector4d q1 = mean.segment<4>(o);
        const double n0 = q0.norm(), n1 = q1.norm();
        if (!(n0 > 0.0) || !(n1 > 0.0)) continue;
        const Eigen::Vector4d u0 = q0 / n0;
        TransportPose pose;
        pose.position = layout.trailPositionIndex(j);
        pose.orientation = o;
        pose.current = o == ori;
        // Δ keeps q⁺'s norm, which the normalisation after the update divides out again.
        pose.L = leftProductMatrix(util::quaternionProduct(q1, util::quaternionConjugate(u0)));
        if (normalize) {
            const Eigen::Vector4d u1 = q1 / n1;
            pose.L = ((Eigen::Matrix4d::Identity() - u1 * u1.transpose()) / n1 * pose.L).eval();
        }
        pose.heading = verticalTurn(u0) / kQuaternionPerRadian;
        pose.shift = up.cross(mean.segment<3>(pose.position) - before.segment<3>(pose.position));
        transportPoses.push_back(pose);
    }

    // P·Tᵀ: per pose, its 3-vector columns take the turn read off its old
    // quaternion columns, and these go through L.
    auto addTurn = [&](int start, const Eigen::Vector3d &s) {
        for (int i = 0; i < 3; ++i) covariance_.col(start + i) += s[i] * turn;
    };
    for (const TransportPose &pose : transportPoses) {
        const Eigen::Vector4d &h = pose.heading;
        const Eigen::Matrix4d &L = pose.L;
        saved = covariance_.middleCols<4>(pose.orientation);
        turn = saved.col(0) * h[0] + saved.col(1) * h[1] + saved.col(2) * h[2] + saved.col(3) * h[3];
        addTurn(pose.position, pose.shift);
        if (pose.current) {
            addTurn(vel, currentShifts.col(0));
            for (int i = 0; i < extraCount; ++i) addTurn(extraPointIndex(i), currentShifts.col(i + 1));
        }
        for (int i = 0; i < 4; ++i)
            covariance_.col(pose.orientation + i) =
                saved.col(0) * L(i, 0) + saved.col(1) * L(i, 1) + saved.col(2) * L(i, 2) + saved.col(3) * L(i, 3);
    }
    // T·(P·Tᵀ), column by column, in the rows on and below the diagonal (a
    // pose whose rows all lie above it is passed over; the current pose,
    // whose turn reaches the extra points at the end, never is).
    for (int c = 0; c < n; ++c) {
        double *v = covariance_.col(c).data();
        for (const TransportPose &pose : transportPoses) {
            if (!pose.current && pose.orientation + 4 <= c) continue;
            Eigen::Map<Eigen::Vector4d> q(v + pose.orientation);
            const Eigen::Vector4d q0 = q;
            const double psi = pose.heading.dot(q0);
            Eigen::Map<Eigen::Vector3d>(v + pose.position) += psi * pose.shift;
            if (pose.current) {
                Eigen::Map<Eigen::Vector3d>(v + vel) += psi * currentShifts.col(0);
                for (int i = 0; i < extraCount; ++i)
                    Eigen::Map<Eigen::Vector3d>(v + extraPointIndex(i)) += psi * currentShifts.col(i + 1);
            }
            q.noalias() = pose.L * q0;
        }
    }
    mirrorLowerTriangle(covariance_);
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
