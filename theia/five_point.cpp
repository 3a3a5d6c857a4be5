#include "theia/five_point.hpp"

#include <array>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SVD>

namespace theia {
namespace {

// Polynomials in x, y, z as coefficient rows over fixed monomial orders:
//   degree one:   x, y, z, 1
//   degree two:   x^2, xy, y^2, xz, yz, z^2, x, y, z, 1
//   degree three: x^3, x^2y, xy^2, y^3, x^2z, xyz, y^2z, xz^2, yz^2, z^3, then the degree-two order.
using Poly1 = Eigen::Matrix<double, 1, 4>;
using Poly2 = Eigen::Matrix<double, 1, 10>;
using Poly3 = Eigen::Matrix<double, 1, 20>;

struct Exponents {
    int x, y, z;
};

constexpr Exponents kOrder1[4] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
constexpr Exponents kOrder3[20] = {{3, 0, 0}, {2, 1, 0}, {1, 2, 0}, {0, 3, 0}, {2, 0, 1}, {1, 1, 1}, {0, 2, 1},
                                   {1, 0, 2}, {0, 1, 2}, {0, 0, 3}, {2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1},
                                   {0, 1, 1}, {0, 0, 2}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
// The degree-two order is the tail of the degree-three order.
constexpr int kOrder2Offset = 10;

constexpr int indexIn3(int x, int y, int z) {
    for (int i = 0; i < 20; ++i) {
        if (kOrder3[i].x == x && kOrder3[i].y == y && kOrder3[i].z == z) return i;
    }
    return -1;
}

struct ProductTables {
    // Slot of the product of monomial i of the first factor and monomial j of the second.
    std::array<std::array<int, 4>, 4> oneByOne{};  // into the degree-two order
    std::array<std::array<int, 4>, 10> twoByOne{};  // into the degree-three order
    constexpr ProductTables() {
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                oneByOne[i][j] = indexIn3(kOrder1[i].x + kOrder1[j].x, kOrder1[i].y + kOrder1[j].y,
                                          kOrder1[i].z + kOrder1[j].z) -
                                 kOrder2Offset;
            }
        }
        for (int i = 0; i < 10; ++i) {
            const Exponents &e = kOrder3[i + kOrder2Offset];
            for (int j = 0; j < 4; ++j) {
                twoByOne[i][j] = indexIn3(e.x + kOrder1[j].x, e.y + kOrder1[j].y, e.z + kOrder1[j].z);
            }
        }
    }
};

constexpr ProductTables kProducts;

Poly2 multiply11(const Poly1 &a, const Poly1 &b) {
    Poly2 result = Poly2::Zero();
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) result(kProducts.oneByOne[i][j]) += a(i) * b(j);
    }
    return result;
}

Poly3 multiply21(const Poly2 &a, const Poly1 &b) {
    Poly3 result = Poly3::Zero();
    for (int i = 0; i < 10; ++i) {
        for (int j = 0; j < 4; ++j) result(kProducts.twoByOne[i][j]) += a(i) * b(j);
    }
    return result;
}

}  // namespace

bool FivePointEssentialMatrices(const std::vector<Eigen::Vector2d> &imagePoints1,
                                const std::vector<Eigen::Vector2d> &imagePoints2,
                                std::vector<Eigen::Matrix3d> *essentialMatrices) {
    const std::size_t n = imagePoints1.size();
    // Fewer than five correspondences do not determine a finite set of matrices.
    if (n < 5 || imagePoints2.size() < n) return false;

    // 1. Epipolar constraints A e = 0, e the column-major entries of E.
    auto epipolarRow = [&](std::size_t i) {
        const double x1 = imagePoints1[i].x(), y1 = imagePoints1[i].y();
        const double x2 = imagePoints2[i].x(), y2 = imagePoints2[i].y();
        Eigen::Matrix<double, 1, 9> row;
        row << x1 * x2, x1 * y2, x1, y1 * x2, y1 * y2, y1, x2, y2, 1.0;
        return row;
    };

    // 2. Four-dimensional null space.
    Eigen::Matrix<double, 9, 4> nullSpace;
    if (n == 5) {
        // Fixed size: the minimal case allocates nothing.
        Eigen::Matrix<double, 5, 9> a;
        for (std::size_t i = 0; i < 5; ++i) a.row(static_cast<Eigen::Index>(i)) = epipolarRow(i);
        const Eigen::FullPivLU<Eigen::Matrix<double, 5, 9>> lu(a);
        if (lu.dimensionOfKernel() != 4) return false;
        nullSpace = lu.kernel();
    } else {
        Eigen::Matrix<double, 9, 9> ata = Eigen::Matrix<double, 9, 9>::Zero();
        for (std::size_t i = 0; i < n; ++i) {
            const Eigen::Matrix<double, 1, 9> row = epipolarRow(i);
            ata.noalias() += row.transpose() * row;
        }
        const Eigen::JacobiSVD<Eigen::Matrix<double, 9, 9>> svd(ata, Eigen::ComputeFullV);
        nullSpace = svd.matrixV().rightCols<4>();
    }

    // 3. E(x, y, z) = x N0 + y N1 + z N2 + N3, entry (i, j) a degree-one polynomial.
    Poly1 p[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) p[i][j] = nullSpace.row(i + 3 * j);
    }

    // 5. Trace constraint 2 E E^T E - trace(E E^T) E = 0, nine degree-three rows.
    Poly2 q[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            q[i][j] = 2.0 * (multiply11(p[i][0], p[j][0]) + multiply11(p[i][1], p[j][1]) +
                             multiply11(p[i][2], p[j][2]));
        }
    }
    const Poly2 trace = q[0][0] + q[1][1] + q[2][2];
    Eigen::Matrix<double, 10, 20> constraints;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            constraints.row(3 * i + j) = multiply21(q[i][0], p[0][j]) + multiply21(q[i][1], p[1][j]) +
                                         multiply21(q[i][2], p[2][j]) - 0.5 * multiply21(trace, p[i][j]);
        }
    }
    // 6. Determinant constraint det E = 0.
    const Poly2 c01 = multiply11(p[0][1], p[1][2]) - multiply11(p[0][2], p[1][1]);
    const Poly2 c02 = multiply11(p[0][2], p[1][0]) - multiply11(p[0][0], p[1][2]);
    const Poly2 c03 = multiply11(p[0][0], p[1][1]) - multiply11(p[0][1], p[1][0]);
    constraints.row(9) = multiply21(c01, p[2][0]) + multiply21(c02, p[2][1]) + multiply21(c03, p[2][2]);

    // 8. Eliminate the pure cubic monomials.
    const Eigen::FullPivLU<Eigen::Matrix<double, 10, 10>> eliminate(constraints.leftCols<10>());
    const Eigen::Matrix<double, 10, 10> b = eliminate.solve(constraints.rightCols<10>());

    // 9. Negated action matrix of multiplication by x on the basis
    //    x^2, xy, y^2, xz, yz, z^2, x, y, z, 1.
    Eigen::Matrix<double, 10, 10> action = Eigen::Matrix<double, 10, 10>::Zero();
    action.row(0) = b.row(0);
    action.row(1) = b.row(1);
    action.row(2) = b.row(2);
    action.row(3) = b.row(4);
    action.row(4) = b.row(5);
    action.row(5) = b.row(7);
    action(6, 0) = -1.0;
    action(7, 1) = -1.0;
    action(8, 3) = -1.0;
    action(9, 6) = -1.0;

    // 10-11. Real eigenvectors hold the basis monomials at a solution.
    const Eigen::EigenSolver<Eigen::Matrix<double, 10, 10>> eigen(action, true);
    if (eigen.info() != Eigen::Success) return !essentialMatrices->empty();
    const auto &eigenvalues = eigen.eigenvalues();
    const auto &eigenvectors = eigen.eigenvectors();
    for (int k = 0; k < 10; ++k) {
        if (eigenvalues(k).imag() != 0.0) continue;
        const Eigen::Vector4d v = eigenvectors.col(k).tail<4>().real();
        const Eigen::Matrix<double, 9, 1> e = nullSpace * v;
        essentialMatrices->push_back(Eigen::Map<const Eigen::Matrix3d>(e.data()));
    }
    return !essentialMatrices->empty();
}

}  // namespace theia
