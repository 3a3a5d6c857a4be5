/*
 * Checks the polynomial root finders against three kinds of reference: roots known by hand,
 * Eigen's own polynomial solver, and, for the closed-form quartic, the companion-matrix finder.
 * Coefficients run from the highest degree down. Where the order of the roots is not fixed, the
 * tests sort them or pair each with its nearest partner not yet taken. The printed messages and
 * the handling of null outputs are tested as part of the interface, as is the use of the
 * per-thread workspace from several threads.
 */
#include "theia/polynomial.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <thread>

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>
#include <unsupported/Eigen/Polynomials>

namespace theia {
namespace {

// Builds a vector from a list in the given order; it serves for coefficients, highest degree
// first, and for expected root vectors alike.
Eigen::VectorXd poly(std::initializer_list<double> c) {
    Eigen::VectorXd p(static_cast<Eigen::Index>(c.size()));
    Eigen::Index i = 0;
    for (double v : c) p(i++) = v;
    return p;
}

TEST(PolynomialRoots, SmallCases) {
    Eigen::VectorXd re, im;
    // The two leading zeros are dropped, leaving 2x - 4 and the root -(-4) / 2 = 2, which is exact
    // in floating point and can be compared with equality.
    ASSERT_TRUE(FindPolynomialRoots(poly({0, 0, 2, -4}), &re, &im));
    ASSERT_EQ(re.size(), 1);
    EXPECT_EQ(re(0), 2.0);
    EXPECT_EQ(im(0), 0.0);

    // Here D = -4 and s = 2, so the imaginary parts are 2 / 2 = 1 and then -1: the root with the
    // positive part comes first.
    ASSERT_TRUE(FindPolynomialRoots(poly({1, 0, 1}), &re, &im));
    EXPECT_EQ(re, poly({0, 0}));
    EXPECT_EQ(im, poly({1, -1}));
    // The order is part of the check. With b = -3, D = 1 and t = s - b = 4, so the roots are 2c /
    // t = 1 and then t / (2a) = 2.
    ASSERT_TRUE(FindPolynomialRoots(poly({1, -3, 2}), &re, nullptr));
    EXPECT_EQ(re, poly({1, 2}));
    ASSERT_TRUE(FindPolynomialRoots(poly({1, 3, 2}), nullptr, &im));
    EXPECT_EQ(im, poly({0, 0}));

    // This is 2(x - 1)(x - 2)(x - 3). Degree 3 goes through the eigen-solver, whose order is not
    // fixed, hence the sort; the leading 2 also exercises the division to a monic polynomial.
    ASSERT_TRUE(FindPolynomialRoots(poly({2, -12, 22, -12}), &re, &im));
    ASSERT_EQ(re.size(), 3);
    std::vector<double> sorted(re.data(), re.data() + 3);
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(sorted[static_cast<std::size_t>(i)], i + 1.0, 1e-12);
    EXPECT_EQ(im, Eigen::VectorXd::Zero(3));

    // x^4 + 1: four complex roots, all with non-zero imaginary parts.
    ASSERT_TRUE(FindPolynomialRoots(poly({1, 0, 0, 0, 1}), &re, &im));
    ASSERT_EQ(im.size(), 4);
    // The roots are (+-1 +- i) / sqrt(2), so each imaginary part has magnitude sqrt(0.5).
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(std::abs(im(i)), std::sqrt(0.5), 1e-12);
}

TEST(PolynomialRoots, EmptyAndConstantPolynomials) {
    // The different sizes 2 and 1 act as markers: a failing call that resized `re` would show.
    Eigen::VectorXd re = poly({7, 8}), im = poly({9});
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(FindPolynomialRoots(Eigen::VectorXd(), &re, &im));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Invalid polynomial of size 0 passed to FindPolynomialRoots\n");
    EXPECT_EQ(re.size(), 2);  // untouched

    // A constant (also after stripping zeros) has no roots: earlier roots must not
    // survive in the outputs.
    for (const Eigen::VectorXd &constant : {poly({0, 0, 0}), poly({5})}) {
        // Leaves two roots in each output, so the size checks below fail if the constant case does
        // not resize them. It runs before the capture, which then holds only the message of the
        // constant.
        ASSERT_TRUE(FindPolynomialRoots(poly({1, -3, 2}), &re, &im));
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(FindPolynomialRoots(constant, &re, &im));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "Trying to extract roots from a constant polynomial in FindPolynomialRootsCompanionMatrix\n");
        EXPECT_EQ(re.size(), 0);
        EXPECT_EQ(im.size(), 0);
    }

    ::testing::internal::CaptureStdout();
    // The message for a null real output belongs to degree 3 and above; lower degrees accept the
    // null silently.
    EXPECT_TRUE(FindPolynomialRoots(poly({1, -6, 11, -6}), nullptr, &im));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "NULL pointer passed as real argument to FindPolynomialRoots. Real parts of the roots will not be "
              "returned.\n");
    EXPECT_EQ(im.size(), 3);
}

TEST(PolynomialRoots, StripLeadingZerosAndCompanionMatrix) {
    EXPECT_EQ(StripLeadingZeros(poly({0, 0, 1, 2})), poly({1, 2}));
    EXPECT_EQ(StripLeadingZeros(poly({0, 0, 0})), poly({0}));
    // NaN == 0.0 is false, so stripping stops at once. Only the size is compared, because NaN is
    // not equal to itself.
    const Eigen::VectorXd withNaN = StripLeadingZeros(poly({std::nan(""), 1}));
    EXPECT_EQ(withNaN.size(), 2);

    Eigen::MatrixXd c;
    // With q = (1, 2, 3, 4) the last column reads -q3, -q2, -q1 from the top, that is -4, -3, -2.
    CompanionMatrix(poly({1, 2, 3, 4}), &c);
    Eigen::MatrixXd expected(3, 3);
    expected << 0, 0, -4,  //
        1, 0, -3,          //
        0, 1, -2;
    EXPECT_EQ(c, expected);
}

TEST(PolynomialRoots, BalancingIsExactAndKeepsEigenvalues) {
    std::mt19937 rng(51);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int n = 0; n < 200; ++n) {
        const int size = 3 + n % 8;
        Eigen::MatrixXd m(size, size);
        // The power of ten spreads the scale factors from 1e-6 to 1e6, so that rows and columns
        // differ enough for balancing to act.
        for (int i = 0; i < size; ++i)
            for (int j = 0; j < size; ++j) m(i, j) = u(rng) * std::pow(10.0, 6 * u(rng));
        Eigen::MatrixXd b = m;
        BalanceByPowersOfTwo(&b);
        // b = D^-1 m D with D a diagonal of powers of two: every ratio is exact.
        for (int i = 0; i < size; ++i) {
            // Row i is scaled by 2^-k and column i by 2^k, and the diagonal entry lies in both;
            // balancing must hand it back bit for bit.
            EXPECT_EQ(b(i, i), m(i, i));
            for (int j = 0; j < size; ++j) {
                const double ratio = b(i, j) / m(i, j);
                int e;
                // frexp returns a mantissa of exactly 0.5 for a positive power of two, for example
                // 8 = 0.5 * 2^4. Any rounding or sign change in the scaling would give another
                // value.
                EXPECT_EQ(std::frexp(ratio, &e), 0.5) << ratio;
            }
        }
        const Eigen::VectorXcd before = Eigen::EigenSolver<Eigen::MatrixXd>(m, false).eigenvalues();
        const Eigen::VectorXcd after = Eigen::EigenSolver<Eigen::MatrixXd>(b, false).eigenvalues();
        // The two decompositions may list the eigenvalues in different orders, so each one is
        // compared with its nearest counterpart.
        for (int i = 0; i < size; ++i) {
            double best = 1e300;
            for (int j = 0; j < size; ++j) best = std::min(best, std::abs(before(i) - after(j)));
            EXPECT_LT(best, 1e-6 * (1.0 + std::abs(before(i))));
        }
    }
    // A zero column sum (q2 ... qn all zero) is skipped, not scaled without end.
    Eigen::MatrixXd c;
    // For x^4 + 3x^3 the last column is (0, 0, 0, -3). Its only non-zero entry is on the diagonal,
    // so the off-diagonal sum is 0.
    CompanionMatrix(poly({1, 3, 0, 0, 0}), &c);
    Eigen::MatrixXd b = c;
    BalanceByPowersOfTwo(&b);
    EXPECT_TRUE(b.allFinite());
    Eigen::VectorXd re, im;
    ASSERT_TRUE(FindPolynomialRoots(poly({1, 3, 0, 0, 0}), &re, &im));
    std::vector<double> sorted(re.data(), re.data() + re.size());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NEAR(sorted[0], -3.0, 1e-12);
    // Zero is a triple root, and a perturbation e moves such a root by about the cube root of e:
    // round-off of 2e-16 becomes roughly 6e-6. The simple root -3 keeps the tight bound.
    for (int i = 1; i < 4; ++i) EXPECT_NEAR(sorted[static_cast<std::size_t>(i)], 0.0, 1e-4);
}

// Roots matched as sets against Eigen's PolynomialSolver (which takes coefficients
// lowest degree first).
TEST(PolynomialRoots, AgreesWithEigenPolynomialSolver) {
    std::mt19937 rng(52);
    std::uniform_real_distribution<double> u(-1, 1);
    Eigen::VectorXd re, im;
    int worstDegree = 0;
    double worst = 0.0;
    for (int n = 0; n < 10000; ++n) {
        // Runs through degrees 3 to 12, which all take the eigenvalue path.
        const int degree = 3 + n % 10;
        Eigen::VectorXd p(degree + 1);
        for (int i = 0; i <= degree; ++i) p(i) = u(rng);
        ASSERT_TRUE(FindPolynomialRoots(p, &re, &im));
        ASSERT_EQ(re.size(), degree);

        Eigen::PolynomialSolver<double, Eigen::Dynamic> reference(p.reverse());
        const auto &roots = reference.roots();
        // Marks reference roots already paired, so two computed roots cannot both claim the same
        // one and hide a missing root.
        std::vector<bool> used(static_cast<std::size_t>(degree), false);
        for (int i = 0; i < degree; ++i) {
            double best = 1e300;
            int bestJ = -1;
            for (int j = 0; j < degree; ++j) {
                if (used[static_cast<std::size_t>(j)]) continue;
                const double d = std::abs(std::complex<double>(re(i), im(i)) - roots(j));
                if (d < best) {
                    best = d;
                    bestJ = j;
                }
            }
            used[static_cast<std::size_t>(bestJ)] = true;
            // Relative for roots larger than 1 in magnitude, absolute below that, so roots near 0
            // do not inflate the measure.
            const double relative = best / std::max(1.0, std::abs(roots(bestJ)));
            if (relative > worst) {
                worst = relative;
                worstDegree = degree;
            }
        }
    }
    EXPECT_LT(worst, 1e-8) << "degree " << worstDegree;
    std::printf("root finder vs Eigen PolynomialSolver: worst relative difference %.3g\n", worst);
}

// The closed-form cubic and quartic on polynomials built from chosen roots:
// every chosen root is found (as a set, multiplicities included), real roots with
// an imaginary part of exactly 0.
TEST(ClosedFormRoots, FindChosenRoots) {
    using C = std::complex<double>;
    // One polynomial given by its roots. Complex roots must be listed with their conjugates, since
    // only the real parts of the expanded coefficients are kept. A `leading` of 0 marks a cubic,
    // tested through the quartic solver's fallback.
    struct Case {
        const char *name;
        double leading;
        std::vector<C> roots;
        double tolerance;  // relative to max(1, |root|)
    };
    // Tolerances follow the conditioning of the roots: a double root moves by about the square
    // root of round-off, 1.5e-8, hence 1e-7 there, while well separated roots get 1e-12 or 1e-13.
    // Four zero roots must come out exactly.
    const Case cases[] = {
        {"four distinct real", 1.0, {1, 2, 3, 4}, 1e-13},
        {"real over six decades", -3.5e4, {-1e-3, 0.5, -7, 30}, 1e-13},
        {"two complex pairs", 2.0, {C(1, 2), C(1, -2), C(-3, 0.5), C(-3, -0.5)}, 1e-12},
        {"two real and a pair", -0.25, {0.2, -0.9, C(0.5, 1), C(0.5, -1)}, 1e-12},
        {"biquadratic real", 1.0, {-2, -1, 1, 2}, 1e-13},
        {"biquadratic complex", 1.0, {C(0, 1), C(0, -1), C(0, 2), C(0, -2)}, 1e-13},
        {"real and imaginary pairs", 1.0, {-1, 1, C(0, 1), C(0, -1)}, 1e-13},
        {"all zero", 1.0, {0, 0, 0, 0}, 0.0},
        {"shifted biquadratic", 1.0, {2, 4, 6, 8}, 1e-13},
        {"double real root", 1.0, {1, 1, 2, 3}, 1e-7},
        {"close real roots", 1.0, {0.5, 0.5 + 1e-6, -0.3, 0.9}, 1e-9},
        {"cosines of a pose", 7.0, {-0.99, -0.2, 0.31, 0.999}, 1e-13},
        {"cubic: leading zero", 0.0, {1, 2, 3}, 1e-13},
        {"cubic: one real root", 0.0, {-0.5, C(2, 3), C(2, -3)}, 1e-13},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Coefficients of leading * prod (x - root), highest degree first, in long double.
        std::vector<std::complex<long double>> e = {1.0L};
        for (const C &root : c.roots) {
            std::vector<std::complex<long double>> next(e.size() + 1, 0.0L);
            // Multiplies by (x - root): every coefficient keeps its place and, times -root, is
            // added to the next. Roots 1 and 2 give (1), then (1, -1), then (1, -3, 2).
            for (std::size_t i = 0; i < e.size(); ++i) {
                next[i] += e[i];
                next[i + 1] -= e[i] * std::complex<long double>(root);
            }
            e = next;
        }
        double k[5] = {0, 0, 0, 0, 0};
        // Aligns the constant term with k[4]. Three roots give four coefficients and offset 1, so
        // k[0] stays 0 and the quartic solver hands over to the cubic one.
        const std::size_t offset = 5 - e.size();
        for (std::size_t i = 0; i < e.size(); ++i) {
            k[offset + i] = static_cast<double>(e[i].real()) * (c.leading == 0.0 ? 1.0 : c.leading);
        }
        C found[4];
        const int count = QuarticRootsComplex(k, found);
        ASSERT_EQ(count, static_cast<int>(c.roots.size()));
        if (c.roots.size() == 3) {
            C cubic[3];
            ASSERT_EQ(CubicRootsComplex(k[1], k[2], k[3], k[4], cubic), 3);
            // Exact equality holds because the quartic solver passes these same coefficients
            // straight to the cubic solver.
            for (int i = 0; i < 3; ++i) EXPECT_EQ(cubic[i], found[i]);
        }
        std::vector<bool> used(c.roots.size(), false);
        for (const C &root : c.roots) {
            int best = -1;
            for (int i = 0; i < count; ++i) {
                if (used[static_cast<std::size_t>(i)]) continue;
                if (best < 0 || std::abs(found[i] - root) < std::abs(found[best] - root)) best = i;
            }
            used[static_cast<std::size_t>(best)] = true;
            EXPECT_LE(std::abs(found[best] - root), c.tolerance * std::max(1.0, std::abs(root)))
                << "root " << root << " found " << found[best];
            // Cases with a looser tolerance are left out: (nearly) coinciding real roots may come
            // out as a complex pair with tiny imaginary parts.
            if (root.imag() == 0.0 && c.tolerance < 1e-10) {
                EXPECT_EQ(found[best].imag(), 0.0) << root;
            }
        }
    }
}

// Random quartics against the companion-matrix root finder: the same root sets,
// and every real root at round-off: |p(x)| within a few ulps of the terms' sum.
TEST(ClosedFormRoots, QuarticAgreesWithCompanionMatrixRoots) {
    std::mt19937 rng(54);
    std::uniform_real_distribution<double> u(-1, 1);
    Eigen::VectorXd p(5), re, im;
    double worst = 0.0;
    int realRoots = 0, notAtRoundOff = 0;
    for (int n = 0; n < 20000; ++n) {
        double k[5];
        // Every fourth quartic spreads its coefficients over six decades.
        for (int i = 0; i < 5; ++i) k[i] = p(i) = u(rng) * (n % 4 == 3 ? std::pow(10.0, 3.0 * u(rng)) : 1.0);
        std::complex<double> found[4];
        ASSERT_EQ(QuarticRootsComplex(k, found), 4);
        ASSERT_TRUE(FindPolynomialRoots(p, &re, &im));
        std::vector<bool> used(4, false);
        for (int i = 0; i < 4; ++i) {
            const std::complex<double> reference(re(i), im(i));
            int best = -1;
            for (int j = 0; j < 4; ++j) {
                if (!used[static_cast<std::size_t>(j)] &&
                    (best < 0 || std::abs(found[j] - reference) < std::abs(found[best] - reference))) {
                    best = j;
                }
            }
            used[static_cast<std::size_t>(best)] = true;
            worst = std::max(worst, std::abs(found[best] - reference) / std::max(1.0, std::abs(reference)));
            // The solver sets the imaginary part of a real root to exactly 0, so equality is the
            // right test for one.
            if (found[best].imag() == 0.0) {
                ++realRoots;
                const double x = found[best].real();
                const double value = (((k[0] * x + k[1]) * x + k[2]) * x + k[3]) * x + k[4];
                // The same Horner scheme on absolute values gives the sum of |k[i]| |x|^(4 - i),
                // the scale on which rounding errors in `value` arise. A bare bound on |p(x)|
                // would mean nothing with coefficients this spread.
                const double terms = (((std::abs(k[0]) * std::abs(x) + std::abs(k[1])) * std::abs(x) + std::abs(k[2])) *
                                          std::abs(x) + std::abs(k[3])) * std::abs(x) + std::abs(k[4]);
                if (std::abs(value) > 8.0 * std::numeric_limits<double>::epsilon() * terms) ++notAtRoundOff;
            }
        }
    }
    EXPECT_LT(worst, 1e-7);
    // Guards the next check against passing for lack of data: the 20000 quartics must give more
    // than one real root on average.
    EXPECT_GT(realRoots, 20000);
    EXPECT_EQ(notAtRoundOff, 0);
    std::printf("closed-form quartic vs companion matrix: worst relative difference %.3g; real roots %d, "
                "not at round-off %d\n",
                worst, realRoots, notAtRoundOff);
}

TEST(PolynomialRoots, ThreadsDoNotInterfere) {
    std::mt19937 rng(53);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<Eigen::VectorXd> polys;
    for (int n = 0; n < 500; ++n) {
        // Sizes 3 to 11 mean degrees 2 to 10, so successive solves keep changing the size of the
        // reused workspace.
        Eigen::VectorXd p(3 + n % 9);
        for (Eigen::Index i = 0; i < p.size(); ++i) p(i) = u(rng);
        polys.push_back(p);
    }
    // `out` must already hold polys.size() vectors, as results are stored by index. The
    // polynomials are shared by reference and only read; each run writes to its own output.
    auto solveAll = [&](std::vector<Eigen::VectorXd> *out) {
        Eigen::VectorXd im;
        for (std::size_t i = 0; i < polys.size(); ++i) FindPolynomialRoots(polys[i], &(*out)[i], &im);
    };
    std::vector<Eigen::VectorXd> sequential(polys.size()), a(polys.size()), b(polys.size());
    solveAll(&sequential);
    std::thread ta(solveAll, &a), tb(solveAll, &b);
    ta.join();
    tb.join();
    for (std::size_t i = 0; i < polys.size(); ++i) {
        // The same operations on the same input must give identical bits, so equality without
        // tolerance exposes any interference between the threads' workspaces.
        EXPECT_EQ(sequential[i], a[i]);
        EXPECT_EQ(sequential[i], b[i]);
    }
}

}  // namespace
}  // namespace theia
