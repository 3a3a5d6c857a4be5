#include "theia/polynomial.hpp"

#include <cmath>
#include <cstdio>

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

}  // namespace theia
