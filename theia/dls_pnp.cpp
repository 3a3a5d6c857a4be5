#include "theia/dls_pnp.hpp"

#include <cmath>
#include <array>
#include <complex>
#include <vector>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include "theia/dls_macaulay.hpp"

namespace theia {
namespace {

using Matrix39 = Eigen::Matrix<double, 3, 9>;
using Matrix9 = Eigen::Matrix<double, 9, 9>;

constexpr int kN = dls_layout::kSize;       // 120
constexpr int kB = dls_layout::kBasisSize;  // 27
constexpr int kE = kN - kB;                 // 93 eliminated monomials

// Per-thread work matrices: the Macaulay matrix and the blocks of its Schur
// complement are too large for comfortable stack use (the 93x93 and 93x27 blocks
// alone are about 90 KB), and keeping them (and the ray projectors, which grow to
// the largest point count seen) avoids allocating on every solve.
struct DlsWorkspace {
    std::vector<Eigen::Matrix3d> projectors;
    Eigen::MatrixXd macaulay{kN, kN};
    Eigen::PartialPivLU<Eigen::MatrixXd> lu{kE};
    Eigen::MatrixXd eliminated{kE, kB};
    Eigen::MatrixXd reduced{kB, kB};
    Eigen::EigenSolver<Eigen::MatrixXd> eigen{kB};
};

DlsWorkspace &dlsWorkspace() {
    thread_local DlsWorkspace w;
    return w;
}

// Closed-form inverse by cofactors; no singularity test (a singular matrix gives
// non-finite entries, which the candidate tests reject).
Eigen::Matrix3d inverse3(const Eigen::Matrix3d &a) {
    Eigen::Matrix3d c;
    c(0, 0) = a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1);
    c(0, 1) = a(0, 2) * a(2, 1) - a(0, 1) * a(2, 2);
    c(0, 2) = a(0, 1) * a(1, 2) - a(0, 2) * a(1, 1);
    c(1, 0) = a(1, 2) * a(2, 0) - a(1, 0) * a(2, 2);
    c(1, 1) = a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0);
    c(1, 2) = a(0, 2) * a(1, 0) - a(0, 0) * a(1, 2);
    c(2, 0) = a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0);
    c(2, 1) = a(0, 1) * a(2, 0) - a(0, 0) * a(2, 1);
    c(2, 2) = a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0);
    const double det = a(0, 0) * c(0, 0) + a(0, 1) * c(1, 0) + a(0, 2) * c(2, 0);
    return c / det;
}

Eigen::Matrix<double, 9, 1> rowByRow(const Eigen::Matrix3d &r) {
    Eigen::Matrix<double, 9, 1> v;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) v(3 * i + j) = r(i, j);
    return v;
}

// Values of the three gradient cubics at s and their 3x3 Jacobian (the Hessian of
// the cost).
void evaluateGradient(const DlsCubic *f, const Eigen::Vector3d &s, Eigen::Vector3d &g,
                      Eigen::Matrix3d &jacobian) {
    // Powers s_k^0..s_k^3.
    double pw[3][4];
    for (int k = 0; k < 3; ++k) {
        pw[k][0] = 1;
        for (int e = 1; e < 4; ++e) pw[k][e] = pw[k][e - 1] * s[k];
    }
    g.setZero();
    jacobian.setZero();
    for (int j = 0; j < 20; ++j) {
        const std::array<int, 3> e = dls_layout::cubicMonomial(j);
        const double value = pw[0][e[0]] * pw[1][e[1]] * pw[2][e[2]];
        Eigen::Vector3d d;
        for (int k = 0; k < 3; ++k) {
            if (e[k] == 0) {
                d[k] = 0;
                continue;
            }
            double v = e[k] * pw[k][e[k] - 1];
            for (int o = 0; o < 3; ++o)
                if (o != k) v *= pw[o][e[o]];
            d[k] = v;
        }
        for (int r = 0; r < 3; ++r) {
            g[r] += f[r][j] * value;
            jacobian.row(r) += f[r][j] * d.transpose();
        }
    }
}

// The elimination loses a few digits on some systems; a few Newton steps on the
// gradient equations restore a root to full precision. A step is kept only while it
// shrinks the gradient, so a polished root is never worse than the raw one.
Eigen::Vector3d polishRoot(const DlsCubic *f, Eigen::Vector3d s) {
    Eigen::Vector3d g;
    Eigen::Matrix3d jacobian;
    evaluateGradient(f, s, g, jacobian);
    double residual = g.norm();
    for (int iteration = 0; iteration < 5 && residual > 0; ++iteration) {
        const Eigen::Vector3d next = s - jacobian.partialPivLu().solve(g);
        if (!next.allFinite()) break;
        Eigen::Vector3d gNext;
        Eigen::Matrix3d jNext;
        evaluateGradient(f, next, gNext, jNext);
        const double r = gNext.norm();
        if (!(r < residual)) break;
        s = next, g = gNext, jacobian = jNext, residual = r;
    }
    return s;
}

}  // namespace

namespace dls_detail {
bool candidateFromEigenvector(const Eigen::Ref<const Eigen::VectorXcd> &e,
                              const Eigen::Matrix<double, 3, 9> &F, const DlsCubic cubics[3],
                              const std::vector<Eigen::Vector3d> &worldPoints, int n, Eigen::Quaterniond &q,
                              Eigen::Vector3d &t) {
    const std::complex<double> e0 = e[0];
    const std::complex<double> s1 = e[9] / e0;
    const std::complex<double> s2 = e[3] / e0;
    const std::complex<double> s3 = e[1] / e0;
    // NaN fails these comparisons as well.
    if (!(std::abs(s1.imag()) < 1e-6 && std::abs(s2.imag()) < 1e-6 && std::abs(s3.imag()) < 1e-6))
        return false;
    const Eigen::Vector3d raw(s1.real(), s2.real(), s3.real());
    if (!raw.allFinite()) return false;
    const Eigen::Vector3d s = polishRoot(cubics, raw);
    const double norm = std::sqrt(1.0 + s.squaredNorm());
    q = Eigen::Quaterniond(1.0 / norm, -s.x() / norm, -s.y() / norm, -s.z() / norm);
    const Eigen::Matrix3d R = q.toRotationMatrix();
    t = F * rowByRow(R);
    // A singular ray configuration leaves the translation undefined.
    if (!t.allFinite()) return false;
    // Cheirality: a negative depth rejects; zero depth does not.
    for (int i = 0; i < n; ++i)
        if (R.row(2).dot(worldPoints[i]) + t.z() < 0.0) return false;
    return true;
}
}  // namespace dls_detail

void DirectLeastSquaresPnp(const std::vector<Eigen::Vector2d> &imagePoints,
                           const std::vector<Eigen::Vector3d> &worldPoints,
                           const Eigen::Vector4d &randomCoefficients,
                           std::vector<Eigen::Quaterniond> *rotations,
                           std::vector<Eigen::Vector3d> *translations) {
    const int n = static_cast<int>(imagePoints.size());
    if (n < 3 || worldPoints.size() < imagePoints.size() || !rotations || !translations) return;

    DlsWorkspace &w = dlsWorkspace();

    // 1-2. Unit rays, projectors and the translation factor t = F r(R).
    std::vector<Eigen::Matrix3d> &projectors = w.projectors;
    projectors.clear();
    Eigen::Matrix3d projectorSum = Eigen::Matrix3d::Zero();
    for (int i = 0; i < n; ++i) {
        const Eigen::Vector3d f = imagePoints[i].homogeneous().normalized();
        projectors.push_back(f * f.transpose());
        projectorSum += projectors.back();
    }
    const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
    const Eigen::Matrix3d H = inverse3(n * I - projectorSum);
    Matrix39 sum = Matrix39::Zero();
    for (int i = 0; i < n; ++i) sum += (projectors[i] - I) * RotationProductMatrix(worldPoints[i]);
    const Matrix39 F = H * sum;

    // 3. Cost matrix: summed squared object-space error is r^T D r.
    Matrix9 D = Matrix9::Zero();
    for (int i = 0; i < n; ++i) {
        const Matrix39 a = RotationProductMatrix(worldPoints[i]) + F;
        D.noalias() += a.transpose() * (I - projectors[i]) * a;
    }

    // 4-5. Gradient cubics and the Macaulay matrix.
    DlsCubic cubics[3];
    DlsGradientCoefficients(D, cubics[0], cubics[1], cubics[2]);
    FillDlsMacaulayMatrix(cubics[0], cubics[1], cubics[2], 100.0 * randomCoefficients, w.macaulay.data());

    // 6. Schur complement onto the 27 basis monomials: A = M11 - M12 M22^-1 M21.
    w.lu.compute(w.macaulay.bottomRightCorner(kE, kE));
    w.eliminated = w.lu.solve(w.macaulay.bottomLeftCorner(kE, kB));
    w.reduced = w.macaulay.topLeftCorner(kB, kB);
    w.reduced.noalias() -= w.macaulay.topRightCorner(kB, kE) * w.eliminated;
    if (!w.reduced.allFinite()) return;

    // 7. Eigenvectors hold the basis monomials at the roots.
    w.eigen.compute(w.reduced, true);
    if (w.eigen.info() != Eigen::Success) return;
    const Eigen::MatrixXcd &vectors = w.eigen.eigenvectors();

    // 8. Candidates.
    for (int k = 0; k < kB; ++k) {
        Eigen::Quaterniond q;
        Eigen::Vector3d t;
        if (!dls_detail::candidateFromEigenvector(vectors.col(k), F, cubics, worldPoints, n, q, t)) continue;
        rotations->push_back(q);
        translations->push_back(t);
    }
}

}  // namespace theia
