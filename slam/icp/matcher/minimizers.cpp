/*
 * Turns weighted matches into one rigid correction and, on request, into the covariance of that
 * estimate. compute() packs the usable pairs into double-precision buffers in the base class, and
 * the derived step() solves them for a 4 x 4 correction. estimateCovariance() later reads the same
 * buffers and passes H and D to finishCovariance(), so the result describes the pairs last packed,
 * whatever has since happened to the caller's clouds. Point-to-plane steps go through one small
 * symmetric solver, while point-to-point steps use an SVD.
 */
#include "slam/icp/matcher/minimizers.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/QR>
#include <Eigen/SVD>
#include <cmath>
#include <limits>

namespace pm {

namespace {

// The cross product as a matrix: skew(a) * b equals a x b, and swapping the operands flips the
// sign, which is where the minus signs in the Jacobians below come from.
Eigen::Matrix3d skew(const Eigen::Vector3d &v) {
    Eigen::Matrix3d m;
    m << 0.0, -v(2), v(1), v(2), 0.0, -v(0), -v(1), v(0), 0.0;
    return m;
}

}  // namespace

namespace {

// The systems of the minimizers are 4 x 4 or 6 x 6: one solver for both, on
// matrices of up to 6 x 6 held in place (no allocation), instead of one
// instantiation of each decomposition per size.
using SmallMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 6, 6>;
using SmallVector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 6, 1>;

// The eigenvalues serve only to choose the method. With a largest eigenvalue of 1e4 the limit is
// 1e-6, so a smallest one of 1e-7 skips Cholesky. An all-zero matrix skips it too, because the
// first test fails.
SmallVector solveSmallSymmetric(const SmallMatrix &a, const SmallVector &b) {
    const Eigen::SelfAdjointEigenSolver<SmallMatrix> eigen(a, Eigen::EigenvaluesOnly);
    const auto &lambda = eigen.eigenvalues();
    const double largest = lambda.cwiseAbs().maxCoeff();
    if (largest > 0.0 && lambda.minCoeff() > 1e-10 * largest) {
        const Eigen::LLT<SmallMatrix> llt(a);
        if (llt.info() == Eigen::Success) return llt.solve(b);
    }
    Eigen::CompleteOrthogonalDecomposition<SmallMatrix> cod(a);
    cod.setThreshold(1e-10);
    return cod.solve(b);
}

}  // namespace

Eigen::Matrix<double, 6, 1> solveSymmetric(const Matrix6d &a, const Eigen::Matrix<double, 6, 1> &b) {
    return solveSmallSymmetric(a, b);
}

Eigen::Vector4d solveSymmetric(const Eigen::Matrix4d &a, const Eigen::Vector4d &b) {
    return solveSmallSymmetric(a, b);
}

ErrorMinimizer::ErrorMinimizer(const Parameters &parameters)
    : sigma_(readDouble(parameters, "sensorStdDev", 0.01, 0.0, 1e6)) {}

Eigen::Matrix4f ErrorMinimizer::compute(const DataPoints &reading, const DataPoints &reference,
                                        const Matches &matches, const OutlierWeights &weights) {
    if (needsNormals_ && !reference.hasNormals()) {
        throw DescriptorError("point-to-plane minimisation needs reference normals");
    }
    // Counting first lets the buffers be sized once. This test and the one in the packing loop
    // must select the same pairs, or k would run past the columns or leave stale ones in use. A
    // NaN weight fails both.
    std::size_t count = 0;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        if (matches.ids[i] >= 0 && weights(Eigen::Index(i)) > 0.0f) ++count;
    }
    // Thrown before count_ or a buffer changes, so pairCount() and covariance() still describe the
    // previous step.
    if (count == 0) throw ConvergenceError("no match kept by the outlier filters");
    const Eigen::Index n = Eigen::Index(count);
    if (reading_.cols() < n) {
        reading_.resize(3, n);
        reference_.resize(3, n);
        weights_.resize(n);
    }
    if (needsNormals_ && normals_.cols() < n) normals_.resize(3, n);
    count_ = n;
    Eigen::Index k = 0;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const std::int32_t j = matches.ids[i];
        if (j < 0 || !(weights(Eigen::Index(i)) > 0.0f)) continue;
        reading_.col(k) = reading.features.col(Eigen::Index(i)).head<3>().cast<double>();
        reference_.col(k) = reference.features.col(j).head<3>().cast<double>();
        // Unit length makes the residuals distances in metres. A zero normal stays zero under
        // normalized(), so its pair counts in pairCount() but adds nothing to the system.
        if (needsNormals_) normals_.col(k) = reference.normals.col(j).cast<double>().normalized();
        weights_(k) = double(weights(Eigen::Index(i)));
        ++k;
    }
    covarianceDue_ = true;
    const Eigen::Matrix4d delta = step();
    if (!delta.allFinite()) throw ConvergenceError("the minimisation step is not finite");
    return delta.cast<float>();
}

// H is symmetric, so its inverse stands on both sides of D without a transpose. Both matrices must
// arrive complete, not as one triangle, since the LU and the products read every entry.
void ErrorMinimizer::finishCovariance(const Matrix6d &h, const Matrix6d &d) const {
    Eigen::FullPivLU<Matrix6d> lu(h);
    if (!lu.isInvertible()) {
        covariance_.setConstant(std::numeric_limits<double>::infinity());
        return;
    }
    const Matrix6d inverse = lu.inverse();
    covariance_ = sigma_ * sigma_ * inverse * d * inverse;
}

// --- Point to plane ---------------------------------------------------------

PointToPlaneWithCovErrorMinimizer::PointToPlaneWithCovErrorMinimizer(const Parameters &parameters)
    : ErrorMinimizer(parameters), force4Dof_(readBool(parameters, "force4DOF", false)) {
    needsNormals_ = true;
}

// Linearises the rotation as p + r x p. Since n.(r x p) = r.(p x n), each pair gives one row [p x
// n; n] with right-hand side n.(q - p), and the weighted normal equations are summed from these
// rows.
Eigen::Matrix4d PointToPlaneWithCovErrorMinimizer::step() {
    const Eigen::Index n = count_;
    Eigen::Matrix4d delta = Eigen::Matrix4d::Identity();
    if (force4Dof_) {
        Eigen::Matrix4d a = Eigen::Matrix4d::Zero();
        Eigen::Vector4d b = Eigen::Vector4d::Zero();
        for (Eigen::Index i = 0; i < n; ++i) {
            const Eigen::Vector3d p = reading_.col(i), nn = normals_.col(i);
            Eigen::Vector4d j;
            // Only the z component of p x n matters for yaw. For p = (2, 0, 0), n = (0, 1, 0) and
            // q = (2, 0.1, 0) the row is [2, 0, 1, 0] and the residual 0.1.
            j << p.cross(nn)(2), nn;
            const double residual = nn.dot(reference_.col(i) - p);
            a.noalias() += weights_(i) * j * j.transpose();
            b.noalias() += weights_(i) * residual * j;
        }
        solution_ = solveSymmetric(a, b);
        // The solved yaw goes through cosine and sine instead of the linearised form, so the block
        // is a true rotation even for a larger angle.
        const double c = std::cos(solution_(0)), s = std::sin(solution_(0));
        // Exact zeros outside the yaw block keep roll and pitch untouched.
        delta(0, 0) = c;
        delta(0, 1) = -s;
        delta(1, 0) = s;
        delta(1, 1) = c;
        delta.block<3, 1>(0, 3) = solution_.tail<3>();
        return delta;
    }
    Matrix6d a = Matrix6d::Zero();
    Eigen::Matrix<double, 6, 1> b = Eigen::Matrix<double, 6, 1>::Zero();
    for (Eigen::Index i = 0; i < n; ++i) {
        const Eigen::Vector3d p = reading_.col(i), nn = normals_.col(i);
        Eigen::Matrix<double, 6, 1> j;
        j << p.cross(nn), nn;
        const double residual = nn.dot(reference_.col(i) - p);
        a.noalias() += weights_(i) * j * j.transpose();
        b.noalias() += weights_(i) * residual * j;
    }
    solution_ = solveSymmetric(a, b);
    const Eigen::Vector3d r = solution_.head<3>();
    const double angle = r.norm();
    // A zero rotation has no axis, and dividing by its norm would give NaN; the identity already
    // in delta is then the right answer.
    if (angle > 0.0) delta.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, r / angle).toRotationMatrix();
    delta.block<3, 1>(0, 3) = solution_.tail<3>();
    return delta;
}

void PointToPlaneWithCovErrorMinimizer::estimateCovariance() const {
    // x = [t; r]; e = n.(p + t + r x p - q); de/dx = J = [n; p x n].
    // d(dJ/dx)/d[p; q] = 2 w [J n^T + E | -J n^T] with E = [0; -e [n]x], and
    // E n = 0, so its product with its transpose is
    //   4 w^2 (2 |n|^2 J J^T + e^2 [0, 0; 0, |n|^2 I - n n^T]):
    // summed here as the 6 x 6 and the 3 x 3 parts (upper triangles).
    Matrix6d h = Matrix6d::Zero(), jj = Matrix6d::Zero();
    Eigen::Matrix3d nn = Eigen::Matrix3d::Zero();
    for (Eigen::Index i = 0; i < count_; ++i) {
        const Eigen::Vector3d p = reading_.col(i), q = reference_.col(i), n = normals_.col(i);
        const double w = weights_(i);
        Eigen::Matrix<double, 6, 1> j;
        // Translation comes first here, the reverse of step()'s row, to match the state order of
        // the covariance.
        j << n, p.cross(n);
        const double e = n.dot(p - q);
        const double n2 = n.squaredNorm();
        const double w2 = w * w;
        for (int c = 0; c < 6; ++c) {
            for (int r = 0; r <= c; ++r) {
                h(r, c) += w * j(r) * j(c);
                jj(r, c) += w2 * n2 * j(r) * j(c);
            }
        }
        // Adds the e^2 part, which acts only across the normal: with w = 1, e = 0.1 and n = (0, 0,
        // 1) it puts 0.01 on the x and y diagonal entries and nothing on z.
        const double we2 = w2 * e * e;
        for (int c = 0; c < 3; ++c) {
            for (int r = 0; r <= c; ++r) nn(r, c) += we2 * ((r == c ? n2 : 0.0) - n(r) * n(c));
        }
    }
    // The factors are the 4 w^2 (2 ...) and 4 w^2 of the formula above, with w^2 already in the
    // sums; H likewise gets its factor 2 below.
    Matrix6d d = 8.0 * jj;
    d.bottomRightCorner<3, 3>() += 4.0 * nn;
    h *= 2.0;
    // Only upper triangles were summed, so both are mirrored before finishCovariance() reads them
    // in full.
    h.triangularView<Eigen::StrictlyLower>() = h.transpose();
    d.triangularView<Eigen::StrictlyLower>() = d.transpose();
    finishCovariance(h, d);
}

// --- Point to point ---------------------------------------------------------

PointToPointWithCovErrorMinimizer::PointToPointWithCovErrorMinimizer(const Parameters &parameters)
    : ErrorMinimizer(parameters) {}

// Closed-form alignment: with the centred cross-covariance sum w p q^T = U S V^T, the best
// rotation is V U^T. The total is positive because compute() keeps only positive weights.
Eigen::Matrix4d PointToPointWithCovErrorMinimizer::step() {
    const auto w = weights_.head(count_);
    const double total = w.sum();
    const Eigen::Vector3d meanP = reading_.leftCols(count_) * w / total;
    const Eigen::Vector3d meanQ = reference_.leftCols(count_) * w / total;
    Eigen::Matrix3d cross = Eigen::Matrix3d::Zero();
    for (Eigen::Index i = 0; i < count_; ++i) {
        cross.noalias() += weights_(i) * (reading_.col(i) - meanP) * (reference_.col(i) - meanQ).transpose();
    }
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(cross, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3d u = svd.matrixU(), v = svd.matrixV();
    Eigen::Matrix3d fix = Eigen::Matrix3d::Identity();
    // A determinant of -1 means a mirror image. Eigen sorts singular values in decreasing order,
    // so flipping the third direction restores a rotation at the least cost in fit.
    if ((v * u.transpose()).determinant() < 0.0) fix(2, 2) = -1.0;
    const Eigen::Matrix3d rotation = v * fix * u.transpose();
    Eigen::Matrix4d delta = Eigen::Matrix4d::Identity();
    delta.topLeftCorner<3, 3>() = rotation;
    // Makes the weighted centroids coincide: for a quarter turn about z, meanP = (1, 0, 0) and
    // meanQ = (1, 1, 0), the rotated centroid is (0, 1, 0) and the translation (1, 0, 0).
    delta.block<3, 1>(0, 3) = meanQ - rotation * meanP;
    solution_.resize(0);
    return delta;
}

void PointToPointWithCovErrorMinimizer::estimateCovariance() const {
    // x = [t; r]; e = p + t + r x p - q; de/dx = J = [I | -[p]x].
    Matrix6d h = Matrix6d::Zero(), d = Matrix6d::Zero();
    for (Eigen::Index i = 0; i < count_; ++i) {
        const Eigen::Vector3d p = reading_.col(i), q = reference_.col(i);
        const double w = weights_(i);
        Eigen::Matrix<double, 3, 6> j;
        j.leftCols<3>().setIdentity();
        j.rightCols<3>() = -skew(p);
        const Eigen::Vector3d e = p - q;
        h.noalias() += 2.0 * w * j.transpose() * j;
        // J^T e = [e; p x e]: derivatives by p and by q.
        Eigen::Matrix<double, 6, 6> m;
        m.block<3, 3>(0, 0).setIdentity();
        // With e = p - q, p x e equals q x p, whose derivative by p is [q]x = [p]x - [e]x.
        m.block<3, 3>(3, 0) = skew(p) - skew(e);
        m.block<3, 3>(0, 3) = -Eigen::Matrix3d::Identity();
        m.block<3, 3>(3, 3) = -skew(p);
        // Scaled before the product, so each pair enters D with 4 w^2. The full products fill both
        // triangles and need no mirroring.
        m *= 2.0 * w;
        d.noalias() += m * m.transpose();
    }
    finishCovariance(h, d);
}

}  // namespace pm
