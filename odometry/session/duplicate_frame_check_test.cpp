/*
 * Feeds short, scripted runs of frame sets to a DuplicateFrameCheck and compares its answers, one
 * per set, with the expected ones. Each set is built anew with its own bitmaps, so a repeat shows
 * only in the image content and not in a shared pointer. The answers depend on the time stamps as
 * well as on the images: the first two tests step by 0.04 s, which leaves room for two skips
 * within the 0.1 s limit.
 */
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "odometry/session/duplicate_frame_check.hpp"
#include "parameters/parameters.hpp"
#include "tracker/image_factory.hpp"
#include "tracker/tracker_test_support.hpp"

namespace odometry {
namespace {

using tracker::FrameSet;

/// Rendered stereo images of the room and frame sets made from fresh copies
/// of them, as a camera that repeats frames would deliver them.
class DuplicateFrames : public testing::Test {
protected:
    // IMAGES gives the set processed images; FRAMES leaves those out and puts bitmaps on the
    // frames, so the check has to compare through pyramids.
    enum Road { IMAGES, FRAMES };

    /// A stereo set showing rendered images `left` and `right` (indices into
    /// the sequence) at time t, through the set's images or its frames.
    std::shared_ptr<FrameSet> stereoSet(Road road, int left, int right, double t) {
        auto set = std::make_shared<FrameSet>();
        std::shared_ptr<util::Bitmap> bitmaps[2] = {synthetic::toBitmap(sequence.grey[0][std::size_t(left)]),
                                                    synthetic::toBitmap(sequence.grey[1][std::size_t(right)])};
        tracker::test::prepareRigFrames(*set, sequence.rig);
        if (road == IMAGES) {
            const std::vector<Eigen::Matrix4d> imuToCameras = {sequence.rig.cameras[0].imuToCamera,
                                                               sequence.rig.cameras[1].imuToCamera};
            tracker::ImagePair pair =
                factory->createStereo(*bitmaps[0], *bitmaps[1], sequence.camera, sequence.camera, imuToCameras);
            set->images[0] = std::move(pair.first);
            set->images[1] = std::move(pair.second);
            tracker::test::configureRigSet(*set, sequence.rig, parameters, imageConfig);
        } else {
            for (int c = 0; c < 2; ++c) set->frames[std::size_t(c)]->bitmap = bitmaps[c];
            tracker::test::configureRigSet(*set, sequence.rig, parameters, frameConfig);
        }
        set->time = t;
        return set;
    }

    // Uses the left camera's sequence and goes through the frame's bitmap, so monoSet(0, t) shows
    // the same picture as the left camera of stereoSet(FRAMES, 0, 0, t).
    std::shared_ptr<FrameSet> monoSet(int image, double t) {
        auto set = std::make_shared<FrameSet>();
        tracker::test::prepareRigFrames(*set, monoRig);
        set->frames[0]->bitmap = synthetic::toBitmap(sequence.grey[0][std::size_t(image)]);
        tracker::test::configureRigSet(*set, monoRig, parameters, monoConfig);
        set->time = t;
        return set;
    }

    // Members are initialised in this order: monoRig reads sequence.camera and factory reads
    // parameters, so these two must stay above them.
    Parameters parameters;
    tracker::test::RenderedStereoSequence sequence{4};
    synthetic::Rig monoRig = synthetic::Rig::mono(sequence.camera);
    std::unique_ptr<tracker::Image::Factory> factory = tracker::Image::Factory::build(parameters);
    std::shared_ptr<tracker::FrameSetConfig> imageConfig = tracker::FrameSetConfig::create();
    std::shared_ptr<tracker::FrameSetConfig> frameConfig = tracker::FrameSetConfig::create();
    std::shared_ptr<tracker::FrameSetConfig> monoConfig = tracker::FrameSetConfig::create();
};

TEST_F(DuplicateFrames, RepeatsAt25FpsSkipAtMostATenthOfASecond) {
    for (Road road : {IMAGES, FRAMES}) {
        SCOPED_TRACE(road == IMAGES ? "images" : "frames");
        auto check = DuplicateFrameCheck::build(parameters);
        std::vector<bool> answers;
        // The time limit restarts at each accepted set: sets 0, 3, 6 and 9 pass, at 0, 0.12, 0.24
        // and 0.36 s.
        for (int k = 0; k < 10; ++k) answers.push_back(check->isNew(stereoSet(road, 0, 0, 0.04 * k)));
        // Two repeats skipped after each accepted set; the third comes 0.12 s on.
        EXPECT_EQ(answers, (std::vector<bool>{true, false, false, true, false, false, true, false, false, true}));
    }
}

TEST_F(DuplicateFrames, AnyRepeatedCameraMakesADuplicate) {
    struct Case {
        const char *name;
        std::vector<std::pair<int, int>> images;  // left, right per set, 25 per second
        std::vector<bool> expected;
    };
    // The longest run of skips here ends 0.08 s after the last accepted set (the last case), so
    // the time limit does not interfere and the images alone decide.
    const Case cases[] = {
        {"the first set is new", {{0, 0}}, {true}},
        {"left image repeats, right changed", {{0, 0}, {0, 3}}, {true, false}},
        {"right image repeats, left changed", {{0, 0}, {3, 0}}, {true, false}},
        {"both changed", {{0, 0}, {3, 3}}, {true, true}},
        {"compared with the set just before", {{0, 0}, {3, 3}, {0, 0}, {0, 0}}, {true, true, true, false}},
        // The third set matches the skipped second one, not the accepted first.
        {"a skipped set is still the reference", {{0, 0}, {0, 3}, {3, 3}}, {true, false, false}},
    };
    for (Road road : {IMAGES, FRAMES}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << (road == IMAGES ? "images: " : "frames: ") << c.name);
            // The check remembers the previous set, so a shared one would compare the first set of
            // a case with the last set of the case before.
            auto check = DuplicateFrameCheck::build(parameters);
            std::vector<bool> answers;
            for (std::size_t k = 0; k < c.images.size(); ++k) {
                answers.push_back(check->isNew(stereoSet(road, c.images[k].first, c.images[k].second, 0.04 * k)));
            }
            EXPECT_EQ(answers, c.expected);
        }
    }
}

TEST_F(DuplicateFrames, ChangedCameraCountIsANewFrameSet) {
    auto check = DuplicateFrameCheck::build(parameters);
    EXPECT_TRUE(check->isNew(stereoSet(FRAMES, 0, 0, 0.0)));
    // The same left image, now alone: fewer cameras than the previous set.
    EXPECT_TRUE(check->isNew(monoSet(0, 0.04)));
    EXPECT_FALSE(check->isNew(monoSet(0, 0.08)));
    // The left image is still the same and the last accepted set is only 0.06 s old, so it is the
    // changed camera count, not the time limit, that lets this set through.
    EXPECT_TRUE(check->isNew(stereoSet(FRAMES, 0, 0, 0.10)));
}

}  // namespace
}  // namespace odometry
