#include "theia/polynomial.hpp"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <limits>

#include <Eigen/Eigenvalues>

namespace theia {
namespace {

// Per-thread workspace of the companion-matrix root finder, kept for the thread's
// life so that repeated solves of one degree do not allocate.
struct RootFinderWorkspace {
    Eigen::VectorXd polynomial;
    Eigen::MatrixXd companion;
    Eigen::EigenSolver<Eigen::MatrixXd> solver;
};

RootFinderWorkspace &workspace() {
    thread_local RootFinderWorkspace ws;
    return ws;
}

void printLine(const char *message) {
    std::printf("%s\n", message);
    std::fflush(stdout);
}

}  // namespace

Eigen::VectorXd StripLeadingZeros(const Eigen::VectorXd &polynomial) {
    Eigen::Index first = 0;
    while (first + 1 < polynomial.size() && polynomial(first) == 0.0) ++first;
    return polynomial.tail(polynomial.size() - first);
}

void CompanionMatrix(const Eigen::VectorXd &monicPolynomial, Eigen::MatrixXd *companion) {
    const Eigen::Index n = monicPolynomial.size() - 1;
    companion->setZero(n, n);
    for (Eigen::Index i = 0; i + 1 < n; ++i) (*companion)(i + 1, i) = 1.0;
    for (Eigen::Index j = 0; j < n; ++j) (*companion)(j, n - 1) = -monicPolynomial(n - j);
}

void BalanceByPowersOfTwo(Eigen::MatrixXd *matrix) {
    const Eigen::Index n = matrix->rows();
    // Work on the off-diagonal part only; the diagonal does not take part in the
    // row and column sums and is unchanged by a diagonal similarity transform.
    Eigen::MatrixXd &m = *matrix;
    bool changed = true;
    while (changed) {
        changed = false;
        for (Eigen::Index i = 0; i < n; ++i) {
            double r = 0.0, c = 0.0;
            for (Eigen::Index k = 0; k < n; ++k) {
                if (k == i) continue;
                r += std::abs(m(i, k));
                c += std::abs(m(k, i));
            }
            // An empty row or column cannot be balanced (r / c would not be finite);
            // the classic rule skips it.
            if (r == 0.0 || c == 0.0 || !std::isfinite(r) || !std::isfinite(c)) continue;
            int exponent = 0;
            std::frexp(r / c, &exponent);
            const int k = exponent / 2;
            if (k == 0) continue;
            const double down = std::ldexp(1.0, -k);
            const double up = std::ldexp(1.0, k);
            if (r * down + c * up < 0.9 * (r + c)) {
                const double diagonal = m(i, i);
                m.row(i) *= down;
                m.col(i) *= up;
                m(i, i) = diagonal;
                changed = true;
            }
        }
    }
}

bool FindPolynomialRoots(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real,
                         Eigen::VectorXd *imaginary) {
    return FindPolynomialRootsCompanionMatrix(polynomial, real, imaginary);
}

bool FindPolynomialRootsCompanionMatrix(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real,
                                        Eigen::VectorXd *imaginary) {
    if (polynomial.size() == 0) {
        printLine("Invalid polynomial of size 0 passed to FindPolynomialRoots");
        return false;
    }
    RootFinderWorkspace &ws = workspace();
    Eigen::Index first = 0;
    while (first + 1 < polynomial.size() && polynomial(first) == 0.0) ++first;
    const Eigen::Index m = polynomial.size() - first;
    ws.polynomial = polynomial.tail(m);
    const Eigen::VectorXd &q = ws.polynomial;

    if (m == 1) {
        printLine("Trying to extract roots from a constant polynomial in FindPolynomialRootsCompanionMatrix");
        // No roots: make sure no caller mistakes an earlier call's roots for these.
        if (real) real->resize(0);
        if (imaginary) imaginary->resize(0);
        return true;
    }
    if (m == 2) {
        if (real) {
            real->resize(1);
            (*real)(0) = -q(1) / q(0);
        }
        if (imaginary) imaginary->setZero(1);
        return true;
    }
    if (m == 3) {
        std::complex<double> roots[2];
        QuadraticRootsComplex(q(0), q(1), q(2), roots);
        if (real) {
            real->resize(2);
            (*real) << roots[0].real(), roots[1].real();
        }
        if (imaginary) {
            imaginary->resize(2);
            (*imaginary) << roots[0].imag(), roots[1].imag();
        }
        return true;
    }

    const Eigen::Index n = m - 1;
    const double leading = q(0);
    ws.polynomial /= leading;
    CompanionMatrix(ws.polynomial, &ws.companion);
    BalanceByPowersOfTwo(&ws.companion);
    ws.solver.compute(ws.companion, false);
    if (ws.solver.info() != Eigen::Success) return false;

    const auto &eigenvalues = ws.solver.eigenvalues();
    if (real) {
        real->resize(n);
        for (Eigen::Index i = 0; i < n; ++i) (*real)(i) = eigenvalues(i).real();
    } else {
        printLine("NULL pointer passed as real argument to FindPolynomialRoots. Real parts of the roots will "
                  "not be returned.");
    }
    if (imaginary) {
        imaginary->resize(n);
        for (Eigen::Index i = 0; i < n; ++i) (*imaginary)(i) = eigenvalues(i).imag();
    }
    return true;
}

int QuadraticRootsComplex(double a, double b, double c, std::complex<double> roots[2]) {
    if (a == 0.0) {
        roots[0] = std::complex<double>(-c / b, 0.0);
        return 1;
    }
    const double d = b * b - (4.0 * a) * c;
    const double s = std::sqrt(std::abs(d));
    if (d >= 0.0) {
        if (b >= 0.0) {
            const double t = -b - s;
            roots[0] = std::complex<double>(t / (2.0 * a), 0.0);
            roots[1] = std::complex<double>((2.0 * c) / t, 0.0);
        } else {
            const double t = s - b;
            roots[0] = std::complex<double>((2.0 * c) / t, 0.0);
            roots[1] = std::complex<double>(t / (2.0 * a), 0.0);
        }
        return 2;
    }
    roots[0] = std::complex<double>(-b / (2.0 * a), s / (2.0 * a));
    roots[1] = std::complex<double>(-b / (2.0 * a), -s / (2.0 * a));
    return 2;
}

int SolveQuadratic(double a, double b, double c, double roots[2]) {
    std::complex<double> complexRoots[2];
    const int count = QuadraticRootsComplex(a, b, c, complexRoots);
    for (int i = 0; i < count; ++i) roots[i] = complexRoots[i].real();
    return count;
}

namespace {

// p(x) and p'(x) of the polynomial k[0] x^n + ... + k[n] by Horner's scheme.
template <int N>
void valueAndSlope(const double (&k)[N], double x, double *value, double *slope) {
    double p = k[0], dp = 0.0;
    for (int i = 1; i < N; ++i) {
        dp = dp * x + p;
        p = p * x + k[i];
    }
    *value = p;
    *slope = dp;
}

// Newton steps from x on the polynomial k, each kept only while it lowers |p(x)|:
// the closed forms lose digits to cancellation in their intermediate terms, a
// step or two on the polynomial itself brings them back to round-off.
template <int N>
double polish(const double (&k)[N], double x) {
    double value, slope;
    valueAndSlope(k, x, &value, &slope);
    for (int step = 0; step < 4 && value != 0.0 && slope != 0.0; ++step) {
        const double next = x - value / slope;
        double nextValue, nextSlope;
        valueAndSlope(k, next, &nextValue, &nextSlope);
        if (!(std::abs(nextValue) < std::abs(value))) break;
        x = next;
        value = nextValue;
        slope = nextSlope;
    }
    return x;
}

// Both roots of x^2 + b x + c, cancellation-free; a double root 0 stays 0.
void monicQuadraticRoots(double b, double c, std::complex<double> roots[2]) {
    const double d = b * b - 4.0 * c;
    const double s = std::sqrt(std::abs(d));
    if (d >= 0.0) {
        const double t = b >= 0.0 ? -b - s : s - b;  // -b -/+ s without cancellation
        const double first = 0.5 * t;
        const double second = t != 0.0 ? (2.0 * c) / t : 0.0;
        roots[0] = std::complex<double>(first, 0.0);
        roots[1] = std::complex<double>(second, 0.0);
    } else {
        roots[0] = std::complex<double>(-0.5 * b, 0.5 * s);
        roots[1] = std::complex<double>(-0.5 * b, -0.5 * s);
    }
}

// Divides the monic polynomial k (degree N - 1) by (x - root), a root of it:
// writes the N - 2 lower coefficients of the monic quotient. From the leading
// end for the root of smallest magnitude, from the constant end for the one of
// largest magnitude: each direction is stable only for that extreme root.
template <int N>
void deflate(const double (&k)[N], double root, bool fromLeading, double *quotient) {
    constexpr int degree = N - 1;
    if (fromLeading || root == 0.0) {
        double c = 1.0;
        for (int i = 1; i < degree; ++i) quotient[i - 1] = c = k[i] + root * c;
    } else {
        // k[degree] = -root * c[degree - 1], k[i] = c[i] - root * c[i - 1].
        double c = -k[degree] / root;
        quotient[degree - 2] = c;
        for (int i = degree - 1; i >= 2; --i) quotient[i - 2] = c = (c - k[i]) / root;
    }
}

}  // namespace

int CubicRootsComplex(double a, double b, double c, double d, std::complex<double> roots[3]) {
    if (a == 0.0) return QuadraticRootsComplex(b, c, d, roots);
    const double monic[4] = {1.0, b / a, c / a, d / a};
    const double third = monic[1] / 3.0;
    const double q = (monic[1] * monic[1] - 3.0 * monic[2]) / 9.0;
    const double r = (2.0 * monic[1] * monic[1] * monic[1] - 9.0 * monic[1] * monic[2] + 27.0 * monic[3]) / 54.0;
    const double q3 = q * q * q;
    if (r * r < q3) {
        // Three real roots: x = -2 sqrt(q) cos((theta + 2 pi j) / 3) - b / 3a.
        const double theta = std::acos(std::max(-1.0, std::min(1.0, r / std::sqrt(q3))));
        const double scale = -2.0 * std::sqrt(q);
        constexpr double kTwoPi = 6.283185307179586476925286766559;
        for (int j = 0; j < 3; ++j) {
            const double x = scale * std::cos((theta + kTwoPi * j) / 3.0) - third;
            roots[j] = std::complex<double>(polish(monic, x), 0.0);
        }
        return 3;
    }
    // One real root: Cardano's, polished; the other two from the quadratic left
    // after dividing it out (Cardano's own pair loses digits when the magnitudes
    // of the roots are far apart).
    const double u = -std::copysign(std::cbrt(std::abs(r) + std::sqrt(r * r - q3)), r);
    const double v = u != 0.0 ? q / u : 0.0;
    const double x = polish(monic, u + v - third);
    roots[0] = std::complex<double>(x, 0.0);
    // |x| <= |pair| exactly when |x|^3 <= |x| |pair|^2, the constant's magnitude.
    double quadratic[2];
    deflate(monic, x, std::abs(x) * x * x <= std::abs(monic[3]), quadratic);
    monicQuadraticRoots(quadratic[0], quadratic[1], roots + 1);
    for (int j = 1; j < 3; ++j) {
        if (roots[j].imag() == 0.0) roots[j] = std::complex<double>(polish(monic, roots[j].real()), 0.0);
    }
    return 3;
}

int QuarticRootsComplex(const double k[5], std::complex<double> roots[4]) {
    if (k[0] == 0.0) return CubicRootsComplex(k[1], k[2], k[3], k[4], roots);
    const double monic[5] = {1.0, k[1] / k[0], k[2] / k[0], k[3] / k[0], k[4] / k[0]};
    const double a = monic[1], b = monic[2], c = monic[3], d = monic[4];
    // Depressed quartic in y = x + a/4: y^4 + p y^2 + q y + r.
    const double aSq = a * a;
    const double p = b - 0.375 * aSq;
    const double q = c - 0.5 * a * b + 0.125 * aSq * a;
    const double r = d - 0.25 * a * c + 0.0625 * aSq * b - 0.01171875 * aSq * aSq;
    const double shift = -0.25 * a;

    // y^4 + p y^2 + q y + r = (y^2 + p/2 + m)^2 - (s y - q/(2s))^2 with s^2 = 2m,
    // where m is a root of the resolvent m^3 + p m^2 + (p^2/4 - r) m - q^2/8. The
    // largest real root is taken: it is positive whenever q != 0.
    std::complex<double> resolvent[3];
    const int count = CubicRootsComplex(1.0, p, 0.25 * p * p - r, -0.125 * q * q, resolvent);
    double m = -std::numeric_limits<double>::infinity();
    for (int i = 0; i < count; ++i) {
        if (resolvent[i].imag() == 0.0) m = std::max(m, resolvent[i].real());
    }
    std::complex<double> y[4];
    if (m > 0.0) {
        const double s = std::sqrt(2.0 * m);
        const double h = q / (2.0 * s);
        monicQuadraticRoots(-s, 0.5 * p + m + h, y);
        monicQuadraticRoots(s, 0.5 * p + m - h, y + 2);
    } else {
        // q = 0 (to round-off): biquadratic, y^2 = z with z^2 + p z + r = 0.
        std::complex<double> z[2];
        monicQuadraticRoots(p, r, z);
        y[0] = std::sqrt(z[0]);
        y[1] = -y[0];
        y[2] = std::sqrt(z[1]);
        y[3] = -y[2];
    }
    // Ferrari's roots are accurate to the largest root's magnitude only: with
    // magnitudes far apart the small ones lose digits, complex ones are not
    // polished and a real pair can come out complex. So one real root whose
    // magnitude is extreme among the four is polished and divided out, and the
    // cubic left gives the other three.
    int extreme = -1;
    bool largest = false;
    for (int pass = 0; pass < 2 && extreme < 0; ++pass) {
        largest = pass == 0;
        for (int i = 0; i < 4 && extreme < 0; ++i) {
            if (y[i].imag() != 0.0) continue;
            const double magnitude = std::abs(y[i].real() + shift);
            bool isExtreme = true;
            for (int j = 0; j < 4; ++j) {
                const double other = std::abs(y[j] + shift);
                isExtreme = isExtreme && (largest ? magnitude >= other : magnitude <= other);
            }
            if (isExtreme) extreme = i;
        }
    }
    if (extreme < 0) {
        // No real root (or none extreme, which needs two complex pairs): as found.
        for (int i = 0; i < 4; ++i) roots[i] = y[i] + shift;
        return 4;
    }
    const double x = polish(monic, y[extreme].real() + shift);
    roots[0] = std::complex<double>(x, 0.0);
    double cubic[3];
    deflate(monic, x, !largest, cubic);
    CubicRootsComplex(1.0, cubic[0], cubic[1], cubic[2], roots + 1);
    for (int j = 1; j < 4; ++j) {
        if (roots[j].imag() == 0.0) roots[j] = std::complex<double>(polish(monic, roots[j].real()), 0.0);
    }
    return 4;
}

}  // namespace theia
