#ifndef LUMORIX_SLAM_ICP_MATCHER_MINIMIZERS_HPP
#define LUMORIX_SLAM_ICP_MATCHER_MINIMIZERS_HPP

// Error minimizers: one registration step from weighted matches, and the
// covariance of that step's estimate.
//
// A step takes the reading already moved by the current estimate and returns
// the correction dT (4x4, reading -> reference) to apply on top of it. The
// pairs used are the matches with a valid id and a positive weight; none is a
// ConvergenceError. Steps are solved in double precision.
//
// Covariance: the state is x = [t; r] (translation first, then a small
// rotation vector). With the cost J(x) = sum w e(x, z)^2 over the pairs and
// z the matched points (reading p, reference q), the estimate's covariance is
//   sigma^2 H^-1 D H^-1,  H = d2J/dx2,  D = sum_i (d2J/dz_i dx)(d2J/dz_i dx)^T,
// evaluated at the step's linearisation point; sigma is "sensorStdDev"
// (metres, >= 0, default 0.01). A singular H gives an all-infinite matrix.
// It is worked out when first asked for after a step (a registration reads
// only its last step's), from the pairs that step kept.

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "slam/icp/matcher/data_points.hpp"
#include "slam/icp/matcher/matching.hpp"
#include "slam/icp/matcher/parameters.hpp"

namespace pm {

using Matrix6d = Eigen::Matrix<double, 6, 6>;

class ErrorMinimizer {
public:
    explicit ErrorMinimizer(const Parameters &parameters);
    virtual ~ErrorMinimizer() = default;

    Eigen::Matrix4f compute(const DataPoints &reading, const DataPoints &reference, const Matches &matches,
                            const OutlierWeights &weights);

    /// Covariance of the last step (see above).
    const Matrix6d &covariance() const {
        if (covarianceDue_) {
            estimateCovariance();
            covarianceDue_ = false;
        }
        return covariance_;
    }
    /// Number of pairs the last step used.
    std::size_t pairCount() const { return std::size_t(count_); }
    /// The last step's solution vector ([r; t] for point-to-plane, [yaw; t]
    /// in 4-DoF; empty for point-to-point).
    const Eigen::VectorXd &solution() const { return solution_; }

protected:
    virtual Eigen::Matrix4d step() = 0;
    /// The covariance of the pairs in the buffers into covariance_.
    virtual void estimateCovariance() const = 0;

    double sigma_;
    // Kept pairs, double precision: reading point, reference point and
    // normal, weight; the first count_ columns (entries) are this step's.
    // The buffers only grow, so that steps after the first allocate nothing.
    Eigen::Index count_ = 0;
    Eigen::Matrix3Xd reading_;
    Eigen::Matrix3Xd reference_;
    Eigen::Matrix3Xd normals_;
    Eigen::VectorXd weights_;
    mutable Matrix6d covariance_ = Matrix6d::Zero();
    /// A step has run since covariance_ was worked out.
    mutable bool covarianceDue_ = false;
    Eigen::VectorXd solution_;
    bool needsNormals_ = false;

    /// sigma^2 H^-1 D H^-1 into covariance_.
    void finishCovariance(const Matrix6d &h, const Matrix6d &d) const;
};

/// Point-to-plane: minimises the distances of the reading points to the
/// reference points' tangent planes (needs reference normals, else
/// DescriptorError). Rows [p x n; n]; solved by Cholesky, by the minimum-norm
/// solution when rank-deficient. With "force4DOF" = 1 only the yaw about z
/// and the translation are estimated: roll and pitch of the estimate stay as
/// they were.
class PointToPlaneWithCovErrorMinimizer : public ErrorMinimizer {
public:
    explicit PointToPlaneWithCovErrorMinimizer(const Parameters &parameters);
    bool force4Dof() const { return force4Dof_; }

private:
    Eigen::Matrix4d step() override;
    void estimateCovariance() const override;
    bool force4Dof_;
};

/// Point-to-point: weighted Kabsch/Umeyama alignment of the pairs with the
/// reflection fix.
class PointToPointWithCovErrorMinimizer : public ErrorMinimizer {
public:
    explicit PointToPointWithCovErrorMinimizer(const Parameters &parameters);

private:
    Eigen::Matrix4d step() override;
    void estimateCovariance() const override;
};

/// Solves the symmetric positive semi-definite system A x = b (no
/// allocation): Cholesky when A is well conditioned, else the minimum-norm
/// least-squares solution.
Eigen::Matrix<double, 6, 1> solveSymmetric(const Matrix6d &a, const Eigen::Matrix<double, 6, 1> &b);
Eigen::Vector4d solveSymmetric(const Eigen::Matrix4d &a, const Eigen::Vector4d &b);

}  // namespace pm

#endif
