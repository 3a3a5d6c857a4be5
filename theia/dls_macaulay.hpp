#ifndef LUMORIX_THEIA_DLS_MACAULAY_HPP
#define LUMORIX_THEIA_DLS_MACAULAY_HPP

// Polynomial system of the direct least-squares PnP solver (dls_pnp.hpp).
//
// The rotation is parametrised by s = (s1, s2, s3) through the scaled rotation
//   Rbar(s) = (1 - s^T s) I + 2 s s^T - 2 [s]x  = (1 + s^T s) * R(quaternion (1, -s)),
// and rbar(s) is its nine entries row by row. For a 9x9 matrix M the cost
// q(s) = rbar(s)^T M rbar(s) is a quartic; its three partial derivatives are cubics,
// each stored as 20 coefficients in the monomial order
//   1, s1^2 s2, s1 s2, s1 s3, s2 s3, s2^2 s3, s2^3, s1 s3^2, s1, s3, s2, s2 s3^2,
//   s1^2, s3^2, s2^2, s3^3, s1 s2 s3, s1 s2^2, s1^2 s3, s1^3.
//
// The Macaulay matrix (120x120, column-major) has one column per monomial of total
// degree <= 7. Columns 0..26 are the basis monomials s1^a s2^b s3^c, a, b, c in
// {0, 1, 2}, as number 9a + 3b + c (so 0 is 1, 1 is s3, 3 is s2, 9 is s1). Rows 0..26
// hold u0 + u1 s1 + u2 s2 + u3 s3 times basis monomial r; rows 27..53 hold f1 times
// the 27 monomials of degree <= 4 divisible neither by s2^3 nor s3^3, rows 54..84 f2
// times the 31 monomials of degree <= 4 not divisible by s3^3, rows 85..119 f3 times
// the 35 monomials of degree <= 4. Exactly 1968 entries are non-zero, each a copy
// of one input coefficient. The Schur complement onto the first 27 rows and columns
// is a 27x27 matrix whose eigenvectors hold the basis monomials at the common roots
// of f1, f2, f3, with the value of the linear form as eigenvalue.
//
// All functions are pure and safe from any thread.

#include <Eigen/Core>
#include <array>
#include <cstdint>

namespace theia {

using DlsCubic = Eigen::Matrix<double, 20, 1>;

/// H(v), 3x9: row i holds v in columns 3i..3i+2. For a 3x3 matrix R with entries r
/// taken row by row, R v = H(v) r.
Eigen::Matrix<double, 3, 9> RotationProductMatrix(const Eigen::Vector3d &v);

/// Coefficients of dq/ds1, dq/ds2, dq/ds3 (exactly, no scale) of q(s) = rbar^T M rbar.
/// M need not be symmetric; all 81 entries count.
void DlsGradientCoefficients(const Eigen::Matrix<double, 9, 9> &M, DlsCubic &f1, DlsCubic &f2,
                             DlsCubic &f3);

/// The 120x120 Macaulay matrix of f1, f2, f3 and the linear form u (see above).
Eigen::MatrixXd DlsMacaulayMatrix(const DlsCubic &f1, const DlsCubic &f2, const DlsCubic &f3,
                                  const Eigen::Vector4d &u);

/// Same, written into caller storage of 120 * 120 doubles (column-major), which is
/// zeroed first. Lets the solver reuse its workspace.
void FillDlsMacaulayMatrix(const DlsCubic &f1, const DlsCubic &f2, const DlsCubic &f3,
                           const Eigen::Vector4d &u, double *matrix120x120);

namespace dls_layout {
constexpr int kSize = 120;
constexpr int kBasisSize = 27;
constexpr int kNonZeros = 1968;
/// Exponents (a, b, c) of the monomial s1^a s2^b s3^c of Macaulay column `column`.
std::array<int, 3> columnMonomial(int column);
/// Polynomial of Macaulay row `row` (0: the linear form, 1..3: f1..f3) and the
/// exponents of the monomial it is multiplied by.
int rowPolynomial(int row);
std::array<int, 3> rowMultiplier(int row);
/// Exponents of cubic coefficient j (0..19) in the order above.
std::array<int, 3> cubicMonomial(int j);
/// The storage positions (row + 120 * column) of the non-zeros, in fill order.
const std::int32_t *positions();
}  // namespace dls_layout

}  // namespace theia

#endif
