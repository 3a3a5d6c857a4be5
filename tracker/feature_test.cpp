/*
 * Pins the defaults of a fresh Feature record and the set of statuses that isGoodStatus accepts.
 */
#include "tracker/records/feature.hpp"

#include <gtest/gtest.h>

namespace tracker {
namespace {

TEST(Feature, AFreshRecordHasNoObservations) {
    const Feature f;
    EXPECT_EQ(f.id, -1);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(f.cameraIndex[k], -1);
        EXPECT_EQ(f.status[k], NONE);
        EXPECT_EQ(f.point[k].x, -1.0f);
        EXPECT_EQ(f.point[k].y, -1.0f);
        EXPECT_EQ(f.reservedIndex[k], -1);
    }
    EXPECT_EQ(f.reservedValue, -1.0f);
    EXPECT_EQ(f.age, 0u);
    EXPECT_EQ(f.frameNumber, -1);
}

TEST(Feature, OnlyTrackedAndRecoveredObservationsAreGood) {
    // The range also covers the neighbours of the two good values, such as 0 and 3, and a failure
    // prints the status.
    for (int status = 0; status <= 9; ++status) {
        EXPECT_EQ(isGoodStatus(status), status == 1 || status == 2) << status;
    }
}

}  // namespace
}  // namespace tracker
