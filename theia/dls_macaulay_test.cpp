/*
 * Checks the gradient cubics and the Macaulay matrix against values computed another way. The
 * helpers evaluate the cost straight from the scaled rotation, and monomials and cubics from their
 * exponents. The gradient is compared with a hand-derivable case and with finite differences; the
 * matrix is checked first for its layout, then by multiplying it with a vector of monomials, then
 * on inputs simple enough to predict single entries. Random inputs use fixed seeds, so the order
 * of the draws is part of each test.
 */
#include "theia/dls_macaulay.hpp"

#include <cmath>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace {

using theia::DlsCubic;
using Matrix9 = Eigen::Matrix<double, 9, 9>;

// For s = (1, 0, 0) the identity term vanishes and the result is [2 0 0; 0 0 2; 0 -2 0], twice a
// rotation by -90 degrees about x; the factor is 1 + s^T s = 2.
Eigen::Matrix3d scaledRotation(const Eigen::Vector3d &s) {
    Eigen::Matrix3d cross;
    cross << 0, -s.z(), s.y(), s.z(), 0, -s.x(), -s.y(), s.x(), 0;
    return (1 - s.squaredNorm()) * Eigen::Matrix3d::Identity() + 2 * s * s.transpose() - 2 * cross;
}

// Evaluates the cost without touching any cubic coefficient, which makes it an independent
// reference for the gradient.
double quartic(const Matrix9 &M, const Eigen::Vector3d &s) {
    const Eigen::Matrix3d r = scaledRotation(s);
    Eigen::Matrix<double, 9, 1> v;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) v(3 * i + j) = r(i, j);
    return v.dot(M * v);
}

// std::pow(0, 0) is 1, so an exponent of zero drops its factor even where that component of s is
// zero.
double monomial(const std::array<int, 3> &e, const Eigen::Vector3d &s) {
    return std::pow(s.x(), e[0]) * std::pow(s.y(), e[1]) * std::pow(s.z(), e[2]);
}

// Takes the exponents from cubicMonomial, so a coefficient order that disagrees with that table
// shows up as a wrong value.
double evalCubic(const DlsCubic &f, const Eigen::Vector3d &s) {
    double v = 0;
    for (int j = 0; j < 20; ++j) v += f[j] * monomial(theia::dls_layout::cubicMonomial(j), s);
    return v;
}

TEST(DlsMacaulay, RotationProductMatrix) {
    const Eigen::Matrix<double, 3, 9> h = theia::RotationProductMatrix(Eigen::Vector3d(1, 2, 3));
    Eigen::Matrix<double, 3, 9> expected;
    expected << 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3;
    EXPECT_EQ(h, expected);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1, 1);
    Eigen::Matrix3d R;
    for (int i = 0; i < 9; ++i) R(i / 3, i % 3) = u(rng);
    // The components of a vector are drawn last first, in one fixed order for every compiler.
    const double vz = u(rng), vy = u(rng), vx = u(rng);
    const Eigen::Vector3d v(vx, vy, vz);
    Eigen::Matrix<double, 9, 1> r;
    for (int i = 0; i < 9; ++i) r(i) = R(i / 3, i % 3);
    EXPECT_LT((theia::RotationProductMatrix(v) * r - R * v).norm(), 1e-15);
}

TEST(DlsMacaulay, GradientOfIdentityAndZero) {
    DlsCubic f[3];
    theia::DlsGradientCoefficients(Matrix9::Identity(), f[0], f[1], f[2]);
    const std::set<int> nonZero[3] = {{8, 7, 17, 19}, {10, 11, 1, 6}, {9, 5, 18, 15}};
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 20; ++j)
            EXPECT_EQ(f[k][j], nonZero[k].count(j) ? 12.0 : 0.0) << "f" << k + 1 << "[" << j << "]";
    theia::DlsGradientCoefficients(Matrix9::Zero(), f[0], f[1], f[2]);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(f[k].isZero(0));
}

TEST(DlsMacaulay, GradientMatchesFiniteDifferences) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int trial = 0; trial < 200; ++trial) {
        Matrix9 M;
        // Unequal M(i, j) and M(j, i) expose formulas that read one triangle and double it.
        for (int i = 0; i < 81; ++i) M(i) = u(rng);  // not symmetric
        DlsCubic f[3];
        theia::DlsGradientCoefficients(M, f[0], f[1], f[2]);
        const double sz = u(rng), sy = u(rng), sx = u(rng);
        const Eigen::Vector3d s(sx, sy, sz);
        for (int k = 0; k < 3; ++k) {
            const double h = 1e-5;
            Eigen::Vector3d step = Eigen::Vector3d::Zero();
            step[k] = h;
            // For a quartic the central difference is off by exactly h^2 / 6 times the third
            // derivative, apart from rounding; with h^2 = 1e-10 this leaves room under the 1e-7
            // tolerance.
            const double numeric = (quartic(M, s + step) - quartic(M, s - step)) / (2 * h);
            const double analytic = evalCubic(f[k], s);
            EXPECT_NEAR(analytic, numeric, 1e-7 * std::max(1.0, std::abs(numeric)))
                << "trial " << trial << " k " << k;
        }
    }
}

// The layout: every monomial of degree <= 7 exactly once, the basis first, and the row
// multipliers as the system prescribes.
TEST(DlsMacaulay, LayoutIsComplete) {
    namespace L = theia::dls_layout;
    std::set<std::array<int, 3>> columns;
    for (int c = 0; c < L::kSize; ++c) {
        const auto m = L::columnMonomial(c);
        EXPECT_LE(m[0] + m[1] + m[2], 7);
        columns.insert(m);
        if (c < 27) {
            EXPECT_EQ(9 * m[0] + 3 * m[1] + m[2], c);
        }
    }
    // There are C(10, 3) = 120 monomials of degree <= 7 in three variables, so 120 distinct ones
    // within that bound are all of them.
    EXPECT_EQ(columns.size(), 120u);
    std::set<std::array<int, 3>> multipliers[4];
    int counts[4] = {0, 0, 0, 0};
    for (int r = 0; r < L::kSize; ++r) {
        const int p = L::rowPolynomial(r);
        const auto m = L::rowMultiplier(r);
        // These must stop the test before p indexes the four-element arrays below.
        ASSERT_GE(p, 0);
        ASSERT_LE(p, 3);
        ++counts[p];
        multipliers[p].insert(m);
        if (r < 27) {
            EXPECT_EQ(p, 0);
            EXPECT_EQ(m, L::columnMonomial(r));
        } else {
            // A cubic times degree 4 reaches degree 7, the highest that has a column.
            EXPECT_LE(m[0] + m[1] + m[2], 4);
            if (p == 1) {
                EXPECT_TRUE(m[1] < 3 && m[2] < 3);
            }
            if (p == 2) {
                EXPECT_LT(m[2], 3);
            }
            EXPECT_EQ(p, r < 54 ? 1 : r < 85 ? 2 : 3);
        }
    }
    // Of the 35 monomials of degree <= 4, four are divisible by s2^3 and four others by s3^3.
    // Excluding both groups leaves 27, excluding only the second leaves 31.
    EXPECT_EQ(counts[1], 27);
    EXPECT_EQ(counts[2], 31);
    EXPECT_EQ(counts[3], 35);
    for (int p = 0; p < 4; ++p) EXPECT_EQ(multipliers[p].size(), size_t(counts[p]));
}

TEST(DlsMacaulay, EveryRowIsItsMultipleOfThePolynomial) {
    namespace L = theia::dls_layout;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    DlsCubic f[3];
    for (auto &c : f)
        for (int j = 0; j < 20; ++j) c[j] = u(rng) + (u(rng) > 0 ? 1.5 : -1.5);  // never 0
    const Eigen::Vector4d lin(2.5, -1.25, 0.75, 3.0);
    const Eigen::MatrixXd M = theia::DlsMacaulayMatrix(f[0], f[1], f[2], lin);
    ASSERT_EQ(M.rows(), 120);
    ASSERT_EQ(M.cols(), 120);
    EXPECT_EQ((M.array() != 0.0).count(), L::kNonZeros);
    // Duplicates would collapse in the set, so a full count means no value overwrites another
    // during the fill.
    std::set<int> positions(L::positions(), L::positions() + L::kNonZeros);
    EXPECT_EQ(positions.size(), size_t(L::kNonZeros));
    for (int trial = 0; trial < 5; ++trial) {
        const double sz = u(rng), sy = u(rng), sx = u(rng);
        const Eigen::Vector3d s(sx, sy, sz);
        Eigen::VectorXd monomials(120);
        for (int c = 0; c < 120; ++c) monomials[c] = monomial(L::columnMonomial(c), s);
        // Column c stands for monomial c, so each product entry must equal the row's polynomial
        // times its multiplier, both evaluated at s. A coefficient in the wrong column breaks
        // this.
        const Eigen::VectorXd rows = M * monomials;
        for (int r = 0; r < 120; ++r) {
            const int p = L::rowPolynomial(r);
            const double poly = p == 0 ? lin[0] + lin.tail<3>().dot(s) : evalCubic(f[p - 1], s);
            const double expected = poly * monomial(L::rowMultiplier(r), s);
            EXPECT_NEAR(rows[r], expected, 1e-12 * std::max(1.0, std::abs(expected))) << "row " << r;
        }
    }
}

TEST(DlsMacaulay, SpecialInputs) {
    namespace L = theia::dls_layout;
    const DlsCubic zero = DlsCubic::Zero();
    // u = 1: identity on the basis block, zero elsewhere.
    Eigen::MatrixXd M = theia::DlsMacaulayMatrix(zero, zero, zero, Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_TRUE(M.topLeftCorner(27, 27).isIdentity(0));
    // The identity block already accounts for 27 non-zeros, so the rest of the matrix must be
    // zero.
    EXPECT_EQ((M.array() != 0.0).count(), 27);

    // u = s1: row 0 has its 1 at column 9 (s1), row 26 at s1^3 s2^2 s3^2.
    M = theia::DlsMacaulayMatrix(zero, zero, zero, Eigen::Vector4d(0, 1, 0, 0));
    EXPECT_EQ((M.row(0).array() != 0.0).count(), 1);
    EXPECT_EQ(M(0, 9), 1.0);
    int col26 = -1;
    for (int c = 0; c < 120; ++c)
        if (L::columnMonomial(c) == std::array<int, 3>{3, 2, 2}) col26 = c;
    // Basis monomial 26 is s1^2 s2^2 s3^2; times s1 it leaves the basis, so its column is at least
    // 27. This also stops the test if the search found nothing and col26 is still -1.
    ASSERT_GE(col26, 27);
    EXPECT_EQ((M.row(26).array() != 0.0).count(), 1);
    EXPECT_EQ(M(26, col26), 1.0);

    // f3 = 1: rows 85..119 hold a single 1 at the column of their multiplier.
    DlsCubic one = zero;
    one[0] = 1;
    M = theia::DlsMacaulayMatrix(zero, zero, one, Eigen::Vector4d::Zero());
    EXPECT_EQ((M.array() != 0.0).count(), 35);
    // Without this flag the check of the constant multiplier would pass unnoticed if no row had
    // it.
    bool sawConstant = false;
    for (int r = 85; r < 120; ++r) {
        const auto m = L::rowMultiplier(r);
        for (int c = 0; c < 120; ++c)
            EXPECT_EQ(M(r, c), L::columnMonomial(c) == m ? 1.0 : 0.0) << r << " " << c;
        if (m == std::array<int, 3>{0, 0, 0}) {
            sawConstant = true;
            EXPECT_EQ(M(r, 0), 1.0);
        }
    }
    EXPECT_TRUE(sawConstant);
}

}  // namespace
