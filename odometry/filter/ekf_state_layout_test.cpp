/*
 * Checks the start indices, state size, names and error paths of the state layout. The layouts are
 * built from a parameter record, in part through filterParameters() with trail length, extra point
 * count and the two optional-block switches, and are compared with literal indices. An unknown
 * variable is expected to print and carry on, so standard error is captured in the test process; a
 * negative size ends the process and needs a death test.
 */
#include "odometry/filter/ekf_state_layout.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "odometry/filter/ekf_test_support.hpp"

namespace {

using odometry::EkfStateLayout;
using odometry::EkfVariable;
using odometry_test::filterParameters;

TEST(EkfStateLayout, OptionalBlocksShiftTheTrail) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // bat, sft and cam are the expected starts. A block that is left out gives its room to the
    // next one, so CAM ranges from 16 to 20.
    const struct {
        double transformUncertainty;
        bool timeShift;
        int bat, sft, cam;
    } cases[] = {
        {0.0, false, -1, -1, 16}, {0.0, true, -1, 16, 17},   {0.001, false, 16, -1, 19},
        {0.001, true, 16, 19, 20}, {-0.5, true, -1, 16, 17}, {nan, true, -1, 16, 17},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "uncertainty " << c.transformUncertainty << " shift " << c.timeShift);
        odometry::Parameters p = filterParameters(20, 2, false, c.timeShift);
        // Overrides the switch passed above, since the raw value, negative and NaN included,
        // decides whether BAT exists.
        p.odometry.initialAccelerometerTransformUncertainty = c.transformUncertainty;
        const EkfStateLayout layout(p);
        EXPECT_EQ(layout.index(EkfVariable::POS), 0);
        EXPECT_EQ(layout.index(EkfVariable::VEL), 3);
        EXPECT_EQ(layout.index(EkfVariable::ORI), 6);
        EXPECT_EQ(layout.index(EkfVariable::BGA), 10);
        EXPECT_EQ(layout.index(EkfVariable::BAA), 13);
        EXPECT_EQ(layout.index(EkfVariable::BAT), c.bat);
        EXPECT_EQ(layout.index(EkfVariable::SFT), c.sft);
        EXPECT_EQ(layout.index(EkfVariable::CAM), c.cam);
        EXPECT_EQ(layout.stateSize(), c.cam + 7 * 20 + 3 * 2);
        // The current pose is addressed as pose -1 in every configuration.
        EXPECT_EQ(layout.trailPositionIndex(-1), 0);
        EXPECT_EQ(layout.trailOrientationIndex(-1), 6);
    }
}

TEST(EkfStateLayout, DefaultParameters) {
    const EkfStateLayout layout{odometry::Parameters()};
    EXPECT_EQ(layout.index(EkfVariable::BAT), -1);
    EXPECT_EQ(layout.index(EkfVariable::SFT), 16);
    EXPECT_EQ(layout.index(EkfVariable::CAM), 17);
    EXPECT_EQ(layout.trailLength, 20);
    EXPECT_EQ(layout.extraPointCount, 0);
    EXPECT_EQ(layout.stateSize(), 157);
    EXPECT_EQ(layout.trailPositionIndex(0), 17);
    EXPECT_EQ(layout.trailOrientationIndex(0), 20);
    // The last pose starts at 17 + 7 · 19 = 150 and its quaternion three entries later; it ends at
    // 157, the state size.
    EXPECT_EQ(layout.trailPositionIndex(19), 150);
    EXPECT_EQ(layout.trailOrientationIndex(19), 153);
}

TEST(EkfStateLayout, EmptyTrailLeavesTheExtraBlock) {
    // No trail: the extra points start right at CAM = 19.
    const EkfStateLayout layout(filterParameters(0, 4, true, false));
    EXPECT_EQ(layout.stateSize(), 19 + 12);
}

TEST(EkfStateLayout, InvalidVariablePrintsAndReturnsMinusOne) {
    const EkfStateLayout layout{odometry::Parameters()};
    // The values just past either end of the enum.
    for (int v : {8, -1}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(layout.index(static_cast<EkfVariable>(v)), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Lumorix ERROR: Invalid EkfVariable for index()\n");
    }
}

TEST(EkfStateLayout, BlockNames) {
    const char *names[] = {"POS", "VEL", "ORI", "BGA", "BAA", "BAT", "SFT", "CAM"};
    for (int v = 0; v < 8; ++v) EXPECT_STREQ(odometry::ekfVariableName(static_cast<EkfVariable>(v)), names[v]);
}

TEST(EkfStateLayoutDeathTest, NegativeSizesAreRefused) {
    EXPECT_DEATH(EkfStateLayout(filterParameters(-1, 0, false, true)), "cameraTrailLength must not be negative: -1");
    EXPECT_DEATH(EkfStateLayout(filterParameters(20, -3, false, true)), "extraPointCount must not be negative: -3");
}

}  // namespace
