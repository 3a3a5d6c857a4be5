// GNSS conversion of fixes off the globe and of positions many turns of
// longitude away from the origin.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "util/gnss_converter.hpp"

namespace {

using util::GnssConverter;

// Fills the fields by name, so the tests do not depend on the order in which WgsCoordinates
// declares them.
lumorix::WgsCoordinates wgs(double latitude, double longitude, double altitude) {
    lumorix::WgsCoordinates c;
    c.latitude = latitude;
    c.longitude = longitude;
    c.altitude = altitude;
    return c;
}

TEST(GnssConverterRange, FixesOffTheGlobeNeverBecomeTheOrigin) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each entry has one coordinate out of range or non-finite. Longitude -361 names the same
    // meridian as -1 and is still refused, because toEnu does not wrap its input.
    const lumorix::WgsCoordinates offGlobe[] = {
        wgs(95.0, 10.0, 0.0),         wgs(-90.0001, 10.0, 0.0), wgs(1e308, 0.0, 0.0),  wgs(-inf, 0.0, 0.0),
        wgs(nan, 0.0, 0.0),           wgs(45.0, 180.5, 0.0),    wgs(45.0, -361.0, 0.0), wgs(45.0, 1e300, 0.0),
        wgs(45.0, nan, 0.0),          wgs(45.0, 10.0, inf),     wgs(45.0, 10.0, nan),
    };
    for (const lumorix::WgsCoordinates &bad : offGlobe) {
        SCOPED_TRACE(testing::Message() << bad.latitude << ", " << bad.longitude << ", " << bad.altitude);
        auto gnss = GnssConverter::create();
        // Refused before any origin, with or without the accuracy gate: (0, 0, 0)
        // and the next fix on the globe becomes the origin.
        EXPECT_EQ(gnss->toEnu(bad, -1.0, 0.0), Eigen::Vector3d::Zero());
        // Accuracy 1 passes a gate of 5, so here the refusal can only come from the check on the
        // coordinates.
        EXPECT_EQ(gnss->toEnu(bad, 1.0, 5.0), Eigen::Vector3d::Zero());
        EXPECT_EQ(gnss->toEnu(wgs(60.1, 24.9, 5.0), 3.0, 10.0), Eigen::Vector3d::Zero());
        // A zero vector is also what a refusal returns, so the scale is what shows which fix
        // became the origin: about 55491 m per degree at latitude 60.1, against 111319 m while
        // there is none.
        EXPECT_NEAR(gnss->metersPerDegreeLongitude(), std::cos(60.1 * M_PI / 180.0) * 40075017.0 / 360.0, 1e-9);
        const Eigen::Vector3d north = gnss->toEnu(wgs(60.101, 24.9, 6.0), 3.0, 10.0);
        EXPECT_NEAR(north.y(), 111.13295277777778, 1e-7);
        EXPECT_NEAR(north.x(), 0.0, 1e-12);
        EXPECT_NEAR(north.z(), 1.0, 1e-12);
        // Refused after the origin: the previous result.
        EXPECT_EQ(gnss->toEnu(bad, -1.0, 0.0), north);
    }
}

TEST(GnssConverterRange, TheEdgesOfTheGlobeAreFixes) {
    // The limits are inclusive. At a pole the cosine of the rounded angle is a tiny positive
    // number, so the scale stays at or just above zero.
    for (const lumorix::WgsCoordinates &edge : {wgs(90.0, 0.0, 0.0), wgs(-90.0, 180.0, 0.0), wgs(0.0, -180.0, 0.0)}) {
        auto gnss = GnssConverter::create();
        gnss->toEnu(edge, -1.0, 0.0);
        // If the edge were refused, this fix with the same latitude and longitude would be refused
        // too and z would be 0; 3 shows that both were accepted.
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
    // Measured in degrees of longitude, about 5147 for 1000 m, which folds to roughly 107.
    const double turns = 1000.0 / polarScale;
    // The 170 degree rows stand on both sides of the antimeridian: 170 + 9.5 stays 179.5, while
    // 170 + 11 = 181 becomes -179. Going west, -170 - 381 = -551 comes back as 169 after adding
    // two turns.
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
        // The comparison is direct and not modulo 360, so a result that is a whole turn off fails.
        EXPECT_NEAR(back.longitude, c.longitude, 1e-6) << c.originLatitude << " " << c.east;
        EXPECT_DOUBLE_EQ(back.latitude, c.originLatitude);
    }
}

}  // namespace
