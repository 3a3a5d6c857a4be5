/*
 * Exercises GnssConverter through its public interface, from the first accepted fix to the way
 * back from metres to degrees. That fix sets the origin and the east scale, and every later toEnu
 * or toWgs result is measured against them. Since an origin cannot be replaced, a test that needs
 * another one creates another converter. Expected values are built from literal numbers instead of
 * the class constants, so a changed constant makes the tests fail.
 */
#include "util/gnss_converter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace {

using util::GnssConverter;

// Builds a fix from latitude and longitude in degrees and altitude in metres, in that order;
// swapped angles would still compile.
lumorix::WgsCoordinates wgs(double latitude, double longitude, double altitude) {
    lumorix::WgsCoordinates c;
    c.latitude = latitude;
    c.longitude = longitude;
    c.altitude = altitude;
    return c;
}

TEST(GnssConverter, FirstFixIsTheOriginAndScalesAreFixedThere) {
    auto gnss = GnssConverter::create();
    // The negative maxAccuracy switches the accuracy gate off, so this fix is taken whatever its
    // accuracy.
    EXPECT_EQ(gnss->toEnu(wgs(47.5, 8.25, 400.0), 1.0, -1.0), Eigen::Vector3d::Zero());
    // A step of 0.001 degrees north is a thousandth of 111132.95 m, about 111.13 m, and the
    // altitude rises by 402.5 - 400 = 2.5 m.
    const Eigen::Vector3d north = gnss->toEnu(wgs(47.501, 8.25, 402.5), 1.0, -1.0);
    EXPECT_NEAR(north.y(), 111.13295277777778, 1e-7);
    EXPECT_NEAR(north.x(), 0.0, 1e-12);
    EXPECT_NEAR(north.z(), 2.5, 1e-12);
    EXPECT_DOUBLE_EQ(gnss->metersPerDegreeLatitude(), 111132.95277777778);
    EXPECT_NEAR(gnss->metersPerDegreeLongitude(), std::cos(47.5 * 3.141592653589793 / 180) * 40075017.0 / 360, 1e-9);

    auto at60 = GnssConverter::create();
    at60->toEnu(wgs(60.0, 10.0, 0.0), -1.0, 0.0);
    // The cosine of 60 degrees is 0.5, so one degree east measures half of an equatorial degree,
    // about 55660 m.
    EXPECT_NEAR(at60->toEnu(wgs(60.0, 11.0, 0.0), -1.0, 0.0).x(), 0.5 * 40075017.0 / 360, 1e-6);
    // The east scale stays the origin's, whatever the latitude of later fixes.
    EXPECT_NEAR(at60->toEnu(wgs(61.0, 11.0, 0.0), -1.0, 0.0).x(), 0.5 * 40075017.0 / 360, 1e-6);
}

TEST(GnssConverter, AccuracyGate) {
    struct Case {
        double accuracy, maxAccuracy;
        bool accepted;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The first row has the gate on: too large, negative and NaN accuracies are rejected, while
    // both ends of the range, 5 and 0, are accepted. The second row has it off with a negative or
    // zero limit, where even a NaN accuracy passes.
    const Case cases[] = {
        {7.0, 5.0, false}, {-1.0, 5.0, false}, {nan, 5.0, false}, {5.0, 5.0, true},  {0.0, 5.0, true},
        {7.0, -1.0, true}, {-1.0, -1.0, true}, {1e9, 0.0, true},  {-3.0, 0.0, true}, {nan, 0.0, true},
    };
    for (const Case &c : cases) {
        auto gnss = GnssConverter::create();
        // Rejected before any origin: (0, 0, 0), and the next good fix is the origin.
        const Eigen::Vector3d first = gnss->toEnu(wgs(10.0, 20.0, 30.0), c.accuracy, c.maxAccuracy);
        // Holds in both cases, since an accepted first fix is the origin and a rejected one
        // returns the initial zero vector.
        EXPECT_EQ(first, Eigen::Vector3d::Zero());
        const Eigen::Vector3d second = gnss->toEnu(wgs(10.001, 20.0, 31.0), 1.0, -1.0);
        // Height tells the two cases apart. If the first fix was accepted, the origin lies at 30 m
        // and this gives 31 - 30 = 1; if not, the second fix is itself the origin and gives 0.
        EXPECT_NEAR(second.z(), c.accepted ? 1.0 : 0.0, 1e-9) << c.accuracy << " / " << c.maxAccuracy;

        // Rejected after the origin: the previous result comes back unchanged.
        const Eigen::Vector3d third = gnss->toEnu(wgs(10.002, 20.0, 35.0), c.accuracy, c.maxAccuracy);
        if (c.accepted) {
            // The origin is still the first fix, so the height is 35 - 30 = 5.
            EXPECT_NEAR(third.z(), 5.0, 1e-9);
        } else {
            EXPECT_EQ(third, second);
        }
    }
}

TEST(GnssConverter, NonFiniteFixesAreIgnored) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto gnss = GnssConverter::create();
    // Each fix spoils a different coordinate, and accuracy 1 within a limit of 5 gets past the
    // gate. One converter serves all three because a refused fix leaves no state behind.
    for (const auto &bad : {wgs(nan, 1.0, 1.0), wgs(1.0, inf, 1.0), wgs(1.0, 1.0, -inf)}) {
        EXPECT_EQ(gnss->toEnu(bad, 1.0, 5.0), Eigen::Vector3d::Zero());
    }
    gnss->toEnu(wgs(1.0, 2.0, 3.0), 1.0, 5.0);
    const Eigen::Vector3d good = gnss->toEnu(wgs(1.001, 2.0, 4.0), 1.0, 5.0);
    // A NaN or infinity stored in the origin would spread into every later result, so a finite
    // vector shows that none got in.
    EXPECT_TRUE(good.allFinite());
    EXPECT_EQ(gnss->toEnu(wgs(nan, nan, nan), 1.0, -1.0), good);
    // The zero vector maps back to the origin, so latitude 1 confirms that the all-NaN fix did not
    // replace it.
    EXPECT_NEAR(gnss->toWgs(Eigen::Vector3d::Zero()).latitude, 1.0, 1e-12);
}

TEST(GnssConverter, BeforeAnyFixTheOriginIsZero) {
    auto gnss = GnssConverter::create();
    const double equator = 40075017.0 / 360;
    EXPECT_DOUBLE_EQ(gnss->metersPerDegreeLongitude(), equator);
    // One equatorial degree east and one degree of latitude north of (0, 0, 0), which must come
    // back as 1 and 1.
    const lumorix::WgsCoordinates c = gnss->toWgs(Eigen::Vector3d(equator, 111132.95277777778, 7.0));
    EXPECT_NEAR(c.longitude, 1.0, 1e-12);
    EXPECT_NEAR(c.latitude, 1.0, 1e-12);
    EXPECT_NEAR(c.altitude, 7.0, 1e-12);
}

TEST(GnssConverter, RoundTripWithinTenKilometres) {
    std::mt19937 rng(3);
    // Staying within 80 degrees of latitude keeps the east scale above 19 km per degree, so 7 km
    // east is less than 0.4 degrees of longitude.
    std::uniform_real_distribution<double> latitude(-80.0, 80.0), longitude(-180.0, 180.0), unit(-1.0, 1.0);
    for (int session = 0; session < 100; ++session) {
        auto gnss = GnssConverter::create();
        // Coordinates drawn altitude first, in a fixed order, so that every compiler makes the same sessions.
        const double altitude = 100.0 * unit(rng), originLongitude = longitude(rng);
        const auto origin = wgs(latitude(rng), originLongitude, altitude);
        gnss->toEnu(origin, -1.0, -1.0);
        // Taken from the converter after its origin is set, so that the offsets below are metres
        // at this origin's latitude.
        const double lonScale = gnss->metersPerDegreeLongitude();
        for (int k = 0; k < 100; ++k) {
            // Within 10 km of the origin, also across the antimeridian.
            double lon = origin.longitude + 7000.0 * unit(rng) / lonScale;
            // toEnu refuses longitudes beyond 180 in magnitude, so an offset that crosses the
            // antimeridian is folded back first.
            if (lon >= 180.0) lon -= 360.0;
            if (lon < -180.0) lon += 360.0;
            const double altitude = 500.0 * unit(rng);
            const auto fix = wgs(origin.latitude + 7000.0 * unit(rng) / 111132.95277777778, lon, altitude);
            const Eigen::Vector3d enu = gnss->toEnu(fix, -1.0, -1.0);
            // With at most 7000 m on each axis the distance is at most about 9900 m. A longitude
            // difference taken the long way round would be thousands of kilometres.
            ASSERT_LT(enu.head<2>().norm(), 10001.0);
            const lumorix::WgsCoordinates back = gnss->toWgs(enu);
            ASSERT_NEAR(back.latitude, fix.latitude, 1e-9);
            // Also covers sessions across the antimeridian: toWgs must return the longitude on the
            // same side as the fix, not one 360 degrees away.
            ASSERT_NEAR(back.longitude, fix.longitude, 1e-9);
            ASSERT_NEAR(back.altitude, fix.altitude, 1e-9);
        }
    }
}

TEST(GnssConverter, LongitudeDifferencesTakeTheShortWay) {
    auto gnss = GnssConverter::create();
    gnss->toEnu(wgs(0.0, 179.9999, 0.0), -1.0, -1.0);
    const double scale = gnss->metersPerDegreeLongitude();
    // The raw difference is -359.9998 degrees; adding 360 gives 0.0002, a step of about 22 m to
    // the east.
    EXPECT_NEAR(gnss->toEnu(wgs(0.0, -179.9999, 0.0), -1.0, -1.0).x(), 0.0002 * scale, 1e-6);
    // On the way back the sum is 180.0001, which wraps to -179.9999.
    EXPECT_NEAR(gnss->toWgs(Eigen::Vector3d(0.0002 * scale, 0.0, 0.0)).longitude, -179.9999, 1e-9);
}

TEST(GnssConverterRange, FixesOffTheGlobeNeverBecomeTheOrigin) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Latitude, longitude and altitude each get their turn, with values just past a limit, huge
    // finite ones, infinities and NaN.
    const lumorix::WgsCoordinates offGlobe[] = {
        wgs(95.0, 10.0, 0.0),         wgs(-90.0001, 10.0, 0.0), wgs(1e308, 0.0, 0.0),  wgs(-inf, 0.0, 0.0),
        wgs(nan, 0.0, 0.0),           wgs(45.0, 180.5, 0.0),    wgs(45.0, -361.0, 0.0), wgs(45.0, 1e300, 0.0),
        wgs(45.0, nan, 0.0),          wgs(45.0, 10.0, inf),     wgs(45.0, 10.0, nan),
    };
    for (const lumorix::WgsCoordinates &bad : offGlobe) {
        SCOPED_TRACE(testing::Message() << bad.latitude << ", " << bad.longitude << ", " << bad.altitude);
        // A fresh converter for each entry, as the good fix below sets an origin that would last.
        auto gnss = GnssConverter::create();
        // Refused before any origin, with or without the accuracy gate: (0, 0, 0)
        // and the next fix on the globe becomes the origin.
        EXPECT_EQ(gnss->toEnu(bad, -1.0, 0.0), Eigen::Vector3d::Zero());
        EXPECT_EQ(gnss->toEnu(bad, 1.0, 5.0), Eigen::Vector3d::Zero());
        EXPECT_EQ(gnss->toEnu(wgs(60.1, 24.9, 5.0), 3.0, 10.0), Eigen::Vector3d::Zero());
        EXPECT_NEAR(gnss->metersPerDegreeLongitude(), std::cos(60.1 * M_PI / 180.0) * 40075017.0 / 360.0, 1e-9);
        // Gives a result other than zero, so that the refusal below can be told from a return to
        // the initial vector.
        const Eigen::Vector3d north = gnss->toEnu(wgs(60.101, 24.9, 6.0), 3.0, 10.0);
        EXPECT_NEAR(north.y(), 111.13295277777778, 1e-7);
        EXPECT_NEAR(north.x(), 0.0, 1e-12);
        EXPECT_NEAR(north.z(), 1.0, 1e-12);
        // Refused after the origin: the previous result.
        EXPECT_EQ(gnss->toEnu(bad, -1.0, 0.0), north);
    }
}

TEST(GnssConverterRange, TheEdgesOfTheGlobeAreFixes) {
    // Both poles and both signs of the 180 degree meridian.
    for (const lumorix::WgsCoordinates &edge : {wgs(90.0, 0.0, 0.0), wgs(-90.0, 180.0, 0.0), wgs(0.0, -180.0, 0.0)}) {
        auto gnss = GnssConverter::create();
        gnss->toEnu(edge, -1.0, 0.0);
        const Eigen::Vector3d up = gnss->toEnu(wgs(edge.latitude, edge.longitude, 3.0), -1.0, 0.0);
        EXPECT_NEAR(up.z(), 3.0, 1e-12) << edge.latitude << ", " << edge.longitude;
        EXPECT_GE(gnss->metersPerDegreeLongitude(), 0.0);
    }
}

TEST(GnssConverterRange, ToWgsWrapsLongitudeForAnyDistance) {
    struct Case {
        double originLatitude, originLongitude, east, longitude;
    };
    // Near the pole metres per degree of longitude are about 0.19 here, so
    // 1000 m east is some 13 turns.
    const double polarScale = std::cos(89.9999 * M_PI / 180.0) * 40075017.0 / 360.0;
    const double turns = 1000.0 / polarScale;
    // The equator rows use large distances: 36050 degrees is 100 turns and 50 degrees, and twice
    // the circumference ends where it began, at 10.
    const Case cases[] = {
        {89.9999, 0.0, 1000.0, std::remainder(turns, 360.0)},
        {89.9999, 0.0, -1000.0, std::remainder(-turns, 360.0)},
        {89.9999, 170.0, 9.5 * polarScale, 179.5},
        {89.9999, 170.0, 11.0 * polarScale, -179.0},
        {89.9999, -170.0, -(360.0 + 21.0) * polarScale, 169.0},
        {0.0, 0.0, 36050.0 * (40075017.0 / 360.0), 50.0},
        {0.0, 10.0, 2.0 * 40075017.0, 10.0},
        {0.0, 10.0, 1e12, std::remainder(10.0 + 1e12 / (40075017.0 / 360.0), 360.0)},
    };
    for (const Case &c : cases) {
        auto gnss = GnssConverter::create();
        gnss->toEnu(wgs(c.originLatitude, c.originLongitude, 0.0), -1.0, 0.0);
        const lumorix::WgsCoordinates back = gnss->toWgs(Eigen::Vector3d(c.east, 0.0, 0.0));
        EXPECT_GE(back.longitude, -180.0) << c.originLatitude << " " << c.east;
        EXPECT_LE(back.longitude, 180.0) << c.originLatitude << " " << c.east;
        EXPECT_NEAR(back.longitude, c.longitude, 1e-6) << c.originLatitude << " " << c.east;
        // A purely eastward offset must leave the latitude at the origin's.
        EXPECT_DOUBLE_EQ(back.latitude, c.originLatitude);
    }
}

}  // namespace
