// Stereo-point fusion: every frame's stereo point is carried into the camera of
// the first paired observation (the reference), expressed there in inverse
// depth with its propagated covariance, and the estimates are fused by their
// information. The Jacobians differentiate the whole fusion exactly: for a
// parameter, the information vector b = Σ W x_p and matrix I = Σ W change by
// G_col and K_col, and the fused x = I⁻¹ b by I⁻¹ (G_col - K_col x).

#include <algorithm>
#include <array>

#include "odometry/tracks/track_triangulator.hpp"
#include "odometry/tracks/triangulation_geometry.hpp"
#include "parameters/parameters.hpp"
#include "tracker/records/debug_api.hpp"
#include "util/checked.hpp"
#include "util/transform.hpp"

namespace odometry {

namespace {

// A stereo point this close to its camera carries no usable direction.
constexpr double kMinSquaredStereoDistance = 1e-5;
// Covariances and information below this Frobenius norm carry no information.
constexpr double kMinFrobeniusNorm = 1e-10;

/// Pairs every observation with the first later one of the same frame.
void pairSameFrameObservations(const std::vector<FrameCameraPair> &observations,
                               std::vector<std::pair<std::size_t, std::size_t>> &pairs,
                               std::vector<int> &pairedFrames) {
    pairs.clear();
    pairedFrames.clear();
    for (std::size_t i = 0; i < observations.size(); ++i) {
        const int frame = observations[i].frameIndex;
        const auto at = std::lower_bound(pairedFrames.begin(), pairedFrames.end(), frame);
        if (at != pairedFrames.end() && *at == frame) continue;
        for (std::size_t j = i + 1; j < observations.size(); ++j) {
            if (observations[j].frameIndex != frame) continue;
            pairs.emplace_back(i, j);
            pairedFrames.insert(at, frame);
            break;
        }
    }
}

/// The reference camera: the first observation of pair 0.
struct ReferenceCamera {
    Eigen::Vector3d c0;
    Eigen::Matrix3d A0;
    std::array<Eigen::Matrix3d, 4> D0;
};

/// The fused information and its derivatives, one column (G) and one 3x3
/// block (K) per parameter: 7 per pair (position, orientation), then the
/// time shift.
struct FusionSums {
    Eigen::Matrix<double, 3, Eigen::Dynamic> &G;
    Eigen::Matrix<double, 3, Eigen::Dynamic> &K;
    Eigen::Matrix3d information = Eigen::Matrix3d::Zero();
    Eigen::Vector3d informationVector = Eigen::Vector3d::Zero();
};

/// Adds the stereo point of pair `p` (observations i and j) to the sums.
/// False for a non-finite weight; a pair without a usable stereo point adds
/// nothing.
bool addStereoPair(std::size_t p, std::size_t i, std::size_t j, const TrailCameraPose &pose,
                   const ReferenceCamera &reference, const std::vector<Eigen::Vector2d> &velocities, bool timeShift,
                   Eigen::Index timeColumn, DebugHooks *hooks, FusionSums &sums) {
    if (!pose.hasStereoPoint) return true;
    const Eigen::Vector3d &c0 = reference.c0;
    const Eigen::Matrix3d &A0 = reference.A0;
    const std::array<Eigen::Matrix3d, 4> &D0 = reference.D0;
    Eigen::Matrix<double, 3, Eigen::Dynamic> &G = sums.G;
    Eigen::Matrix<double, 3, Eigen::Dynamic> &K = sums.K;

    Eigen::Matrix3d Js;
    std::array<Eigen::Matrix3d, 3> Hs;
    const Eigen::Vector3d Xc = util::inverseDepthPoint(pose.stereoPoint, Js, &Hs);
    if (Xc.squaredNorm() < kMinSquaredStereoDistance) return true;
    const Eigen::Matrix3d &Ai = pose.rotation;
    const Eigen::Vector3d Xw = Ai.transpose() * Xc + pose.center;
    if (hooks != nullptr) hooks->triangulationCandidate(Xw.cast<float>());

    const Eigen::Vector3d X0 = A0 * (Xw - c0);
    Eigen::Matrix3d J0;
    std::array<Eigen::Matrix3d, 3> H0;
    const Eigen::Vector3d xp = util::inverseDepthPoint(X0, J0, &H0);

    const Eigen::Matrix3d AAt = A0 * Ai.transpose();
    const Eigen::Matrix3d AAtJs = AAt * Js;
    const Eigen::Matrix3d Bm = J0 * AAtJs;
    const Eigen::Matrix3d &Si = pose.stereoPointCovariance;
    const Eigen::Matrix3d SBt = Si * Bm.transpose();
    const Eigen::Matrix3d C = Bm * SBt;
    if (C.norm() < kMinFrobeniusNorm) return true;
    const Eigen::Matrix3d W = C.inverse();
    if (!W.allFinite()) return false;
    sums.information += W;
    sums.informationVector += W * xp;

    // Adds sign times the derivative of W xp and of W, for a parameter that
    // changes X0 by dX0 and Bm by dBm, to column `col`.
    const auto addColumn = [&](Eigen::Index col, const Eigen::Vector3d &dX0, const Eigen::Matrix3d &dBm,
                               double sign) {
        const Eigen::Vector3d dx = J0 * dX0;
        const Eigen::Matrix3d dBmSBt = dBm * SBt;
        const Eigen::Matrix3d dC = dBmSBt + dBmSBt.transpose();
        const Eigen::Matrix3d dW = -W * dC * W;
        G.col(col) += sign * (dW * xp + W * dx);
        K.block<3, 3>(0, 3 * col) += sign * dW;
    };
    const auto curvature = [&](const Eigen::Vector3d &dX0) {
        Eigen::Matrix3d dJ0;
        contractMatrices(dJ0, H0, dX0);
        return dJ0;
    };
    const Eigen::Index base = Eigen::Index(7 * p);

    // Position of pose i; the reference position moves X0 the other way.
    for (int m = 0; m < 3; ++m) {
        const Eigen::Vector3d dX0 = A0.col(m);
        const Eigen::Matrix3d dBm = curvature(dX0) * AAtJs;
        addColumn(base + m, dX0, dBm, 1.0);
        addColumn(m, dX0, dBm, -1.0);
    }
    // Orientation of pose i and of the reference pose, centres held fixed.
    for (int l = 0; l < 4; ++l) {
        const Eigen::Matrix3d &Dil = pose.rotationDerivatives[l];
        const Eigen::Vector3d dX0own = A0 * (Dil.transpose() * Xc);
        addColumn(base + 3 + l, dX0own, curvature(dX0own) * AAtJs + J0 * A0 * Dil.transpose() * Js, 1.0);
        const Eigen::Vector3d dX0ref = D0[l] * (Xw - c0);
        addColumn(3 + l, dX0ref, curvature(dX0ref) * AAtJs + J0 * D0[l] * Ai.transpose() * Js, 1.0);
    }
    // Time shift: the stereo point moves with its two views' image motion.
    if (timeShift) {
        const Eigen::Vector2d &vi = util::at(velocities, i);
        const Eigen::Vector2d &vj = util::at(velocities, j);
        const Eigen::Vector3d ds = pose.stereoPointJacobian * Eigen::Vector4d(vi.x(), vi.y(), vj.x(), vj.y());
        const Eigen::Vector3d dX0 = AAt * (Js * ds);
        Eigen::Matrix3d dJs;
        contractMatrices(dJs, Hs, ds);
        addColumn(timeColumn, dX0, curvature(dX0) * AAtJs + J0 * AAt * dJs, 1.0);
    }
    return true;
}

}  // namespace

TriangulationStatus TrackTriangulator::triangulateFromStereoPoints(const TriangulationInput &input,
                                                                   TriangulationResult &result, DebugHooks *hooks) {
    static const std::vector<TrailCameraPose> noPoses;
    static const std::vector<Eigen::Vector2d> noPoints;
    const std::vector<TrailCameraPose> &poses = input.poses ? *input.poses : noPoses;
    const std::vector<Eigen::Vector2d> &velocities = input.velocities ? *input.velocities : noPoints;
    const std::vector<FrameCameraPair> &observations = input.observations;
    const bool timeShift = parameters_->estimateTimeShift;

    pairSameFrameObservations(observations, stereoPairs_, pairedFrames_);
    // Without a same-frame pair there is no reference camera.
    if (stereoPairs_.empty()) return TriangulationStatus::DEGENERATE;

    const std::size_t pairCount = stereoPairs_.size();
    const Eigen::Index columns = Eigen::Index(7 * pairCount + 1);
    const Eigen::Index timeColumn = columns - 1;
    Eigen::Matrix<double, 3, Eigen::Dynamic> &G = informationVectorJacobian_;
    Eigen::Matrix<double, 3, Eigen::Dynamic> &K = informationMatrixJacobian_;
    // The work areas only grow: the leading columns are in use.
    if (G.cols() < columns) G.resize(3, columns);
    if (K.cols() < 3 * columns) K.resize(3, 3 * columns);
    G.leftCols(columns).setZero();
    K.leftCols(3 * columns).setZero();
    FusionSums sums{G, K};

    const TrailCameraPose &referencePose = util::at(poses, stereoPairs_[0].first);
    const ReferenceCamera reference{referencePose.center, referencePose.rotation, referencePose.rotationDerivatives};
    const Eigen::Vector3d &c0 = reference.c0;
    const Eigen::Matrix3d &A0 = reference.A0;
    const std::array<Eigen::Matrix3d, 4> &D0 = reference.D0;

    for (std::size_t p = 0; p < pairCount; ++p) {
        const std::size_t i = stereoPairs_[p].first;
        const std::size_t j = stereoPairs_[p].second;
        if (!addStereoPair(p, i, j, util::at(poses, i), reference, velocities, timeShift, timeColumn, hooks, sums)) {
            return TriangulationStatus::DEGENERATE;
        }
    }

    const Eigen::Matrix3d &information = sums.information;
    if (information.norm() < kMinFrobeniusNorm) return TriangulationStatus::DEGENERATE;
    const Eigen::Matrix3d P = information.inverse();
    if (!P.allFinite()) return TriangulationStatus::DEGENERATE;
    const Eigen::Vector3d x = P * sums.informationVector;
    Eigen::Matrix3d Jx;
    const Eigen::Vector3d X0f = util::inverseDepthPoint(x, Jx);
    const Eigen::Vector3d X = A0.transpose() * X0f + c0;
    if (!X.allFinite()) return TriangulationStatus::DEGENERATE;
    result.point = X;
    if (isBehindAnyCamera(X, poses)) return TriangulationStatus::BEHIND_CAMERA;

    const std::size_t n = observations.size();
    result.positionJacobians.assign(n, Eigen::Matrix3d::Zero());
    result.orientationJacobians.assign(n, Eigen::Matrix<double, 3, 4>::Zero());
    const Eigen::Matrix3d M = A0.transpose() * Jx;
    const auto pointDerivative = [&](Eigen::Index col) -> Eigen::Vector3d {
        return M * (P * (G.col(col) - K.block<3, 3>(0, 3 * col) * x));
    };
    for (std::size_t p = 0; p < pairCount; ++p) {
        const std::size_t i = stereoPairs_[p].first;
        const Eigen::Index base = Eigen::Index(7 * p);
        for (int q = 0; q < 7; ++q) {
            Eigen::Vector3d dX = pointDerivative(base + q);
            if (p == 0) {  // X depends on the reference pose directly as well
                if (q < 3) {
                    dX[q] += 1.0;
                } else {
                    dX += D0[q - 3].transpose() * X0f;
                }
            }
            if (q < 3) {
                result.positionJacobians[i].col(q) = dX;
            } else {
                result.orientationJacobians[i].col(q - 3) = dX;
            }
        }
    }
    result.timeShiftJacobian = pointDerivative(timeColumn);
    if (hooks != nullptr) hooks->triangulatedPoint(X.cast<float>());
    return TriangulationStatus::SUCCESS;
}

}  // namespace odometry
