#ifndef LUMORIX_THEIA_POLYNOMIAL_HPP
#define LUMORIX_THEIA_POLYNOMIAL_HPP

// Roots of real polynomials.
//
// A polynomial is an Eigen dynamic vector p = (p0, p1, ..., pn), highest degree
// first: p0 x^n + p1 x^(n-1) + ... + pn.
//
// FindPolynomialRoots solves degrees 1 and 2 in closed form and higher degrees as
// the eigenvalues of the balanced companion matrix; its work matrices live in a
// per-thread workspace reused from call to call, so steady-state calls of one
// degree do not allocate. Cubics and quartics also have fixed-size closed-form
// solvers (CubicRootsComplex, QuarticRootsComplex) for hot paths such as the
// minimal pose solvers. Every function here may be called from any number of
// threads at once.

#include <complex>

#include <Eigen/Core>

namespace theia {

/// All complex roots of `polynomial` (highest degree first).
///
/// Either output may be null. Returns true when roots were produced, and also
/// for a constant polynomial (after leading zeros are stripped): it then prints
/// "Trying to extract roots from a constant polynomial in
/// FindPolynomialRootsCompanionMatrix" on standard output and resizes every
/// present output to 0 (no stale roots of an earlier call survive).
/// Returns false, with outputs untouched, for an empty polynomial (after printing
/// "Invalid polynomial of size 0 passed to FindPolynomialRoots") and when the
/// eigen-solver does not converge.
///
/// Leading coefficients that are exactly zero are dropped first (NaN counts as
/// non-zero; the last coefficient always stays). Degree 1: one root -q1/q0.
/// Degree 2: the cancellation-free quadratic formula; for a negative discriminant
/// the two complex roots. Degree >= 3: the real and imaginary parts of the
/// eigenvalues of the companion matrix in the eigen-solver's order; complex roots
/// are returned too (callers filter). For degree >= 3 a null real output prints
/// "NULL pointer passed as real argument to FindPolynomialRoots. Real parts of the
/// roots will not be returned." and the imaginary parts are still returned.
bool FindPolynomialRoots(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real,
                         Eigen::VectorXd *imaginary);

/// The same as FindPolynomialRoots (which forwards here).
bool FindPolynomialRootsCompanionMatrix(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real,
                                        Eigen::VectorXd *imaginary);

/// Roots of a x^2 + b x + c as complex numbers; returns the number written (1 or 2).
/// a exactly 0 (NaN is not 0): one root -c/b. Otherwise, with D = b^2 - 4ac and
/// s = sqrt|D|: for D >= 0 and b >= 0 the roots (-b - s)/(2a) then 2c/(-b - s);
/// for D >= 0 and b < 0 the roots 2c/(s - b) then (s - b)/(2a); for D < 0 (or NaN)
/// (-b/(2a), s/(2a)) then (-b/(2a), -s/(2a)). Degenerate input propagates through
/// IEEE arithmetic (a = b = 0 gives a non-finite root). Pure.
int QuadraticRootsComplex(double a, double b, double c, std::complex<double> roots[2]);

/// Real parts of the roots of a x^2 + b x + c, in the order of
/// QuadraticRootsComplex, and their count (1 or 2). For a negative discriminant
/// both values are -b/(2a): complex roots are not filtered out. Pure.
int SolveQuadratic(double a, double b, double c, double roots[2]);

/// Roots of a x^3 + b x^2 + c x + d in closed form (Cardano; three real roots by
/// the trigonometric form), each real root then polished by Newton steps on the
/// cubic itself (a step is kept only while it lowers |p(x)|). Returns the number
/// of roots written: 3 for a != 0 (a real root first; a complex pair as conjugates,
/// imaginary parts exactly 0 for real roots); a exactly 0 falls back to
/// QuadraticRootsComplex (with its conventions). Fixed size, no allocation, pure.
int CubicRootsComplex(double a, double b, double c, double d, std::complex<double> roots[3]);

/// Roots of k[0] x^4 + k[1] x^3 + k[2] x^2 + k[3] x + k[4] in closed form (Ferrari:
/// the depressed quartic split into two quadratics through the largest real root
/// of its resolvent cubic), each real root then polished by Newton steps on the
/// quartic itself (kept only while |p(x)| drops). Returns the number of roots
/// written: 4 for k[0] != 0, a complex root together with its conjugate (both carry
/// the same real part; imaginary parts are exactly 0 for real roots); k[0] exactly 0
/// falls back to CubicRootsComplex. Non-finite coefficients give non-finite roots.
/// Fixed size, no allocation, pure: safe from any number of threads.
int QuarticRootsComplex(const double k[5], std::complex<double> roots[4]);

// Building blocks of the root finder, exposed for tests.

/// `polynomial` without its leading exact zeros; never drops the last coefficient.
Eigen::VectorXd StripLeadingZeros(const Eigen::VectorXd &polynomial);

/// Companion matrix of a monic polynomial q (q0 = 1, degree n = size - 1 >= 1):
/// ones on the first subdiagonal, last column (-qn, -q(n-1), ..., -q1) from top to
/// bottom. Resizes `companion` to n x n.
void CompanionMatrix(const Eigen::VectorXd &monicPolynomial, Eigen::MatrixXd *companion);

/// Balances a square matrix in place by a similarity transform with powers of two
/// (eigenvalues unchanged, no rounding introduced). An index whose off-diagonal
/// row or column sum is zero is left alone.
void BalanceByPowersOfTwo(Eigen::MatrixXd *matrix);

}  // namespace theia

#endif
