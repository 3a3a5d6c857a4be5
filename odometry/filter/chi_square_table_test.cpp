/*
 * Checks the tabulated 95 % chi-square quantiles and the lookup function against Boost.Math. The
 * tests cover the whole table, exact literals for selected rows, and the range outside it, where
 * the function has to compute the value or return 0.
 */
#include "odometry/filter/chi_square_table.hpp"

#include <cmath>

#include <boost/math/distributions/chi_squared.hpp>
#include <gtest/gtest.h>

namespace {

double boostQuantile(int k) { return boost::math::quantile(boost::math::chi_squared(double(k)), 0.95); }

TEST(ChiSquareTable, EveryEntryIsTheQuantile) {
    EXPECT_EQ(odometry::chiSquare95Table[0], 0.0);
    for (int k = 1; k <= 200; ++k) {
        const double truth = boostQuantile(k);
        // The tolerance is relative because the quantiles grow from about 3.8 to 234 over the
        // table.
        EXPECT_LT(std::abs(odometry::chiSquare95Table[k] - truth), 1e-13 * truth) << "k = " << k;
        EXPECT_EQ(odometry::chiSquare95(k), odometry::chiSquare95Table[k]);
    }
    EXPECT_NEAR(odometry::chiSquare95Table[22], 33.92443847144381, 1e-12);
}

TEST(ChiSquareTable, PrintedRowsAreTheLiteralsAsPrinted) {
    const struct {
        int k;
        double entry;
    } rows[] = {{1, 3.841458820694124},  {2, 5.991464547107981},  {3, 7.814727903251177},  {4, 9.487729036781154},
                {5, 11.07049769351635},  {6, 12.59158724374398},  {10, 18.30703805327515}, {20, 31.41043284423091},
                {50, 67.50480654954127}, {100, 124.3421134040042}, {150, 179.5806341541812}, {200, 233.9942688923248}};
    // Exact equality is intended: the literal and the table entry must be the same double.
    for (const auto &row : rows) EXPECT_EQ(odometry::chiSquare95Table[row.k], row.entry) << "k = " << row.k;
    // The gate rejects only a distance greater than the entry: the printed
    // quantile itself passes.
    EXPECT_FALSE(5.991464547107981 > odometry::chiSquare95(2));
    // The next larger double must already be rejected, which pins the gate to a strict comparison
    // with no margin.
    EXPECT_TRUE(std::nextafter(5.991464547107981, 10.0) > odometry::chiSquare95(2));
}

TEST(ChiSquareTable, BeyondTheTableIsComputed) {
    EXPECT_EQ(odometry::chiSquare95(0), 0.0);
    EXPECT_EQ(odometry::chiSquare95(-4), 0.0);
    // Starting from the last table entry also tests the join: the computed value for 201 must lie
    // above the stored one for 200.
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
