/*
 * Checks tabulated and computed 95 % chi-square quantiles against Boost's, and the zero result for
 * zero or negative degrees of freedom.
 */
#include "odometry/chi_square_table.hpp"

#include <cmath>

#include <boost/math/distributions/chi_squared.hpp>
#include <gtest/gtest.h>

namespace {

// Needs k > 0: by default Boost throws for zero degrees of freedom, so entry 0 is checked
// separately.
double boostQuantile(int k) { return boost::math::quantile(boost::math::chi_squared(double(k)), 0.95); }

TEST(ChiSquareTable, EveryEntryIsTheQuantile) {
    EXPECT_EQ(odometry::chiSquare95Table[0], 0.0);
    for (int k = 1; k <= 200; ++k) {
        const double truth = boostQuantile(k);
        // The bound is relative: about 3.8e-13 at k = 1, 2.3e-11 at k = 200.
        EXPECT_LT(std::abs(odometry::chiSquare95Table[k] - truth), 1e-13 * truth) << "k = " << k;
        EXPECT_EQ(odometry::chiSquare95(k), odometry::chiSquare95Table[k]);
    }
    // Rows that other tools print.
    EXPECT_NEAR(odometry::chiSquare95Table[1], 3.841458820694124, 1e-14);
    EXPECT_NEAR(odometry::chiSquare95Table[22], 33.92443847144381, 1e-12);
    EXPECT_NEAR(odometry::chiSquare95Table[200], 233.9942688923248, 1e-12);
}

TEST(ChiSquareTable, BeyondTheTableIsComputed) {
    EXPECT_EQ(odometry::chiSquare95(0), 0.0);
    EXPECT_EQ(odometry::chiSquare95(-4), 0.0);
    // Starting at 200 makes the first pass also catch a drop between k = 200 and 201.
    double previous = odometry::chiSquare95(200);
    for (int k : {201, 250, 1000, 5000}) {
        const double q = odometry::chiSquare95(k);
        EXPECT_LT(std::abs(q - boostQuantile(k)), 1e-13 * q);
        EXPECT_GT(q, previous);
        EXPECT_GT(q, double(k));  // the 95 % quantile lies above the mean k
        previous = q;
    }
}

}  // namespace
