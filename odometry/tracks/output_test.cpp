/*
 * Pins down the behaviour of the odometry output record that other code relies on. Status numbers
 * must map to public labels, with numbers outside the range ending the process. A fresh record has
 * fixed defaults, and a copy shares the heavy members through their pointers while the pose and
 * velocity are copied by value. The pose trail is exercised from both sides: writes that grow it
 * or overwrite its last entry, and reads that throw when the index or the trail is missing.
 */
#include "odometry/tracks/output.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "odometry/records/enu_vio_output.hpp"
#include "tracker/records/frame_visualization.hpp"

namespace {

using odometry::Output;

// Two internal states, 0 and 1, share the label INIT, so a label can't be turned back into its
// number.
TEST(OutputRecord, TrackingStatusLabels) {
    EXPECT_EQ(odometry::trackingStatusLabel(0), lumorix::TrackingStatus::INIT);
    EXPECT_EQ(odometry::trackingStatusLabel(1), lumorix::TrackingStatus::INIT);
    EXPECT_EQ(odometry::trackingStatusLabel(2), lumorix::TrackingStatus::TRACKING);
    EXPECT_EQ(odometry::trackingStatusLabel(3), lumorix::TrackingStatus::LOST_TRACKING);
}

// Tries the numbers just outside the valid range 0 to 3. GoogleTest runs each statement in a child
// process and matches the text against its stderr.
TEST(OutputRecordDeathTest, InvalidStatusIsFatal) {
    EXPECT_DEATH(odometry::trackingStatusLabel(4), "Lumorix ERROR: invalid label");
    EXPECT_DEATH(odometry::trackingStatusLabel(-1), "Lumorix ERROR: invalid label");
}

TEST(OutputRecord, DefaultsAndSharedCopies) {
    Output o;
    // The pose time starts at -1 while the record's own `time` below starts at 0, so the two can't
    // stand in for each other as a "not filled yet" mark.
    EXPECT_EQ(o.pose().time, -1.0);
    EXPECT_EQ(o.poseFrameNumber(), -1);
    EXPECT_EQ(o.focalLength, -1.0f);
    // All zeros is not a unit quaternion, so a default orientation must not be used as a rotation.
    EXPECT_EQ(o.orientation(), Eigen::Vector4d::Zero());
    EXPECT_EQ(o.poseTrailSize(), 0);
    EXPECT_EQ(o.time, 0.0);
    EXPECT_EQ(o.status, 0);
    EXPECT_FALSE(o.stationaryVisual || o.stationaryImu);
    EXPECT_FALSE(o.enuOutput || o.pointFeatures || o.frameVisualization || o.slamOutput || o.poseTrail);
    EXPECT_EQ(o.accelerometerTransformMean(), Eigen::Vector3d::Zero());

    o.poseTrail = std::make_shared<Output::PoseTrail>(2);
    o.pointFeatures = std::make_shared<std::vector<odometry::PointFeature>>(3);
    o.frameVisualization = std::make_shared<odometry::FrameVisualization>();
    o.enuOutput = std::make_shared<odometry::EnuVioOutput>();
    o.setPosition({1, 2, 3});
    o.setOrientation({1, 0, 0, 0});
    o.setVelocity({4, 5, 6});
    // Comparing the raw pointers shows that the copy is shallow: a change made to the trail
    // through one record is seen through the other.
    const Output copy = o;
    EXPECT_EQ(copy.poseTrail.get(), o.poseTrail.get());
    EXPECT_EQ(copy.pointFeatures.get(), o.pointFeatures.get());
    EXPECT_EQ(copy.frameVisualization.get(), o.frameVisualization.get());
    EXPECT_EQ(copy.enuOutput.get(), o.enuOutput.get());
    EXPECT_EQ(copy.position(), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(copy.orientation(), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(copy.velocity(), Eigen::Vector3d(4, 5, 6));
    EXPECT_EQ(copy.poseTrailSize(), 2);
}

// The write grows the trail to index + 1 entries if it is shorter, then fills the last entry,
// whatever the index. Traced for {5, 7.0}, {2, 8.0}: the first call grows the trail to 6 and fills
// entry 5; the second needs only 3, so nothing grows and entry 5 becomes 8.0. Index -1 asks for 0
// entries, and an empty trail has no last entry to write.
TEST(OutputRecord, AddPoseTrailPoseWritesTheLastEntry) {
    struct Call {
        int index;
        double time;
    };
    const struct {
        const char *name;
        std::size_t initial;
        std::vector<Call> calls;
        std::vector<double> times;  // every entry's time afterwards
    } cases[] = {
        {"grow to index + 1", 0, {{5, 7.0}}, {0, 0, 0, 0, 0, 7.0}},
        {"smaller index overwrites the last entry", 0, {{5, 7.0}, {2, 8.0}}, {0, 0, 0, 0, 0, 8.0}},
        {"consecutive appends", 0, {{0, 1.0}, {1, 2.0}, {2, 3.0}}, {1.0, 2.0, 3.0}},
        {"index inside a longer trail", 3, {{0, 4.0}}, {0, 0, 4.0}},
        {"negative index on an empty trail", 0, {{-1, 4.0}}, {}},
    };
    for (const auto &c : cases) {
        Output o;
        o.poseTrail = std::make_shared<Output::PoseTrail>(c.initial);
        // A marker that tells an entry whose frame number was kept (9) from one newly grown (0).
        for (auto &e : *o.poseTrail) e.frameNumber = 9;
        for (const Call &call : c.calls) {
            // Position and orientation repeat the time in every component, so the one `times`
            // table checks all three fields.
            o.addPoseTrailPose(call.index, call.time, Eigen::Vector3d::Constant(call.time),
                Eigen::Vector4d::Constant(call.time));
        }
        ASSERT_EQ(o.poseTrailSize(), int(c.times.size())) << c.name;
        for (int i = 0; i < o.poseTrailSize(); ++i) {
            EXPECT_EQ(o.poseTrailTime(i), c.times[std::size_t(i)]) << c.name << " " << i;
            EXPECT_EQ(o.poseTrailPosition(i), Eigen::Vector3d::Constant(c.times[std::size_t(i)])) << c.name;
            EXPECT_EQ(o.poseTrailOrientation(i), Eigen::Vector4d::Constant(c.times[std::size_t(i)])) << c.name;
        }
        // The frame number of a written entry is left alone; grown entries are zero.
        if (c.initial == 3) {
            EXPECT_EQ(o.poseTrailFrameNumber(2), 9);
        }
        if (c.initial == 0 && !c.times.empty()) {
            EXPECT_EQ(o.poseTrailFrameNumber(0), 0);
        }
    }
    // Without a trail nothing happens.
    Output none;
    none.addPoseTrailPose(3, 1.0, Eigen::Vector3d::Zero(), Eigen::Vector4d::Zero());
    EXPECT_EQ(none.poseTrailSize(), 0);
}

TEST(OutputRecord, TrailAccessorsOutOfRangeThrow) {
    Output withTrail;
    withTrail.poseTrail = std::make_shared<Output::PoseTrail>(2);
    Output withoutTrail;
    for (const Output *o : {&withTrail, &withoutTrail}) {
        for (int i : {-1, 2, 100}) {
            // Index 2 matters as the first one past a two-entry trail; without a trail it adds
            // nothing to 100.
            if (o == &withoutTrail && i == 2) continue;
            for (int field = 0; field < 4; ++field) {
                // A plain try block lets the message be compared as well as the type. Callers get
                // the same text whether the index is bad or the trail is null.
                try {
                    switch (field) {
                    case 0: o->poseTrailTime(i); break;
                    case 1: o->poseTrailPosition(i); break;
                    case 2: o->poseTrailOrientation(i); break;
                    default: o->poseTrailFrameNumber(i); break;
                    }
                    ADD_FAILURE() << "no throw for index " << i << " field " << field;
                } catch (const std::out_of_range &e) {
                    EXPECT_STREQ(e.what(), "invalid vector subscript");
                }
            }
        }
    }
    EXPECT_THROW(withoutTrail.poseTrailTime(0), std::out_of_range);
    // The last valid index of two entries, so the bound isn't one too strict.
    EXPECT_NO_THROW(withTrail.poseTrailTime(1));
}

}  // namespace
