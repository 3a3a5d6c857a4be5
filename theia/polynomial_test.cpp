#include "theia/polynomial.hpp"

#include <algorithm>
#include <random>
#include <thread>

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>
#include <unsupported/Eigen/Polynomials>

namespace theia {
namespace {

Eigen::VectorXd poly(std::initializer_list<double> c) {
    Eigen::VectorXd p(static_cast<Eigen::Index>(c.size()));
    Eigen::Index i = 0;
    for (double v : c) p(i++) = v;
    return p;
}

TEST(PolynomialRoots, SmallCases) {
    Eigen::VectorXd re, im;
    ASSERT_TRUE(FindPolynomialRoots(poly({0, 0, 2, -4}), &re, &im));
    ASSERT_EQ(re.size(), 1);
    EXPECT_EQ(re(0), 2.0);
    EXPECT_EQ(im(0), 0.0);

    ASSERT_TRUE(FindPolynomialRoots(poly({1, 0, 1}), &re, &im));
    EXPECT_EQ(re, poly({0, 0}));
    EXPECT_EQ(im, poly({1, -1}));
    ASSERT_TRUE(FindPolynomialRoots(poly({1, -3, 2}), &re, nullptr));
    EXPECT_EQ(re, poly({1, 2}));
    ASSERT_TRUE(FindPolynomialRoots(poly({1, 3, 2}), nullptr, &im));
    EXPECT_EQ(im, poly({0, 0}));

    ASSERT_TRUE(FindPolynomialRoots(poly({2, -12, 22, -12}), &re, &im));
    ASSERT_EQ(re.size(), 3);
    std::vector<double> sorted(re.data(), re.data() + 3);
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(sorted[static_cast<std::size_t>(i)], i + 1.0, 1e-12);
    EXPECT_EQ(im, Eigen::VectorXd::Zero(3));

    // x^4 + 1: four complex roots, all with non-zero imaginary parts.
    ASSERT_TRUE(FindPolynomialRoots(poly({1, 0, 0, 0, 1}), &re, &im));
    ASSERT_EQ(im.size(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(std::abs(im(i)), std::sqrt(0.5), 1e-12);
}

TEST(PolynomialRoots, EmptyAndConstantPolynomials) {
    Eigen::VectorXd re = poly({7, 8}), im = poly({9});
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(FindPolynomialRoots(Eigen::VectorXd(), &re, &im));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Invalid polynomial of size 0 passed to FindPolynomialRoots\n");
    EXPECT_EQ(re.size(), 2);  // untouched

    // A constant (also after stripping zeros) has no roots: earlier roots must not
    // survive in the outputs.
    for (const Eigen::VectorXd &constant : {poly({0, 0, 0}), poly({5})}) {
        ASSERT_TRUE(FindPolynomialRoots(poly({1, -3, 2}), &re, &im));
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(FindPolynomialRoots(constant, &re, &im));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "Trying to extract roots from a constant polynomial in FindPolynomialRootsCompanionMatrix\n");
        EXPECT_EQ(re.size(), 0);
        EXPECT_EQ(im.size(), 0);
    }

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(FindPolynomialRoots(poly({1, -6, 11, -6}), nullptr, &im));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "NULL pointer passed as real argument to FindPolynomialRoots. Real parts of the roots will not be "
              "returned.\n");
    EXPECT_EQ(im.size(), 3);
}

TEST(PolynomialRoots, StripLeadingZerosAndCompanionMatrix) {
    EXPECT_EQ(StripLeadingZeros(poly({0, 0, 1, 2})), poly({1, 2}));
    EXPECT_EQ(StripLeadingZeros(poly({0, 0, 0})), poly({0}));
    const Eigen::VectorXd withNaN = StripLeadingZeros(poly({std::nan(""), 1}));
    EXPECT_EQ(withNaN.size(), 2);

    Eigen::MatrixXd c;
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
        for (int i = 0; i < size; ++i)
            for (int j = 0; j < size; ++j) m(i, j) = u(rng) * std::pow(10.0, 6 * u(rng));
        Eigen::MatrixXd b = m;
        BalanceByPowersOfTwo(&b);
        // b = D^-1 m D with D a diagonal of powers of two: every ratio is exact.
        for (int i = 0; i < size; ++i) {
            EXPECT_EQ(b(i, i), m(i, i));
            for (int j = 0; j < size; ++j) {
                const double ratio = b(i, j) / m(i, j);
                int e;
                EXPECT_EQ(std::frexp(ratio, &e), 0.5) << ratio;
            }
        }
        const Eigen::VectorXcd before = Eigen::EigenSolver<Eigen::MatrixXd>(m, false).eigenvalues();
        const Eigen::VectorXcd after = Eigen::EigenSolver<Eigen::MatrixXd>(b, false).eigenvalues();
        for (int i = 0; i < size; ++i) {
            double best = 1e300;
            for (int j = 0; j < size; ++j) best = std::min(best, std::abs(before(i) - after(j)));
            EXPECT_LT(best, 1e-6 * (1.0 + std::abs(before(i))));
        }
    }
    // A zero column sum (q2 ... qn all zero) is skipped, not scaled without end.
    Eigen::MatrixXd c;
    CompanionMatrix(poly({1, 3, 0, 0, 0}), &c);
    Eigen::MatrixXd b = c;
    BalanceByPowersOfTwo(&b);
    EXPECT_TRUE(b.allFinite());
    Eigen::VectorXd re, im;
    ASSERT_TRUE(FindPolynomialRoots(poly({1, 3, 0, 0, 0}), &re, &im));
    std::vector<double> sorted(re.data(), re.data() + re.size());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NEAR(sorted[0], -3.0, 1e-12);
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
        const int degree = 3 + n % 10;
        Eigen::VectorXd p(degree + 1);
        for (int i = 0; i <= degree; ++i) p(i) = u(rng);
        ASSERT_TRUE(FindPolynomialRoots(p, &re, &im));
        ASSERT_EQ(re.size(), degree);

        Eigen::PolynomialSolver<double, Eigen::Dynamic> reference(p.reverse());
        const auto &roots = reference.roots();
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

TEST(PolynomialRoots, ThreadsDoNotInterfere) {
    std::mt19937 rng(53);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<Eigen::VectorXd> polys;
    for (int n = 0; n < 500; ++n) {
        Eigen::VectorXd p(3 + n % 9);
        for (Eigen::Index i = 0; i < p.size(); ++i) p(i) = u(rng);
        polys.push_back(p);
    }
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
        EXPECT_EQ(sequential[i], a[i]);
        EXPECT_EQ(sequential[i], b[i]);
    }
}

}  // namespace
}  // namespace theia
