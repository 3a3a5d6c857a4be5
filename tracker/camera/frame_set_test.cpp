/*
 * These tests pin down how a frame set takes in caller frames, copies itself, and answers queries
 * about which frames play which role. Input data flows from a caller-side struct through
 * assignInput into reusable frame objects, which point at the caller's pixels but hold their own
 * feature lists. A second group builds a configuration over a set and then reads the selected,
 * effective, depth-set and derived frames back through getters that fill a caller's vector. Much
 * of the checking is by pointer identity, because sharing, reuse and release of bitmaps are the
 * behaviour under test. The last tests cover building a frame's pyramid once and keeping a
 * visualization record across a reset.
 */
#include "parameters/parameters.hpp"
#include "tracker/camera/frame_set.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tracker/camera/depth_frame.hpp"
#include "tracker/camera/frame_set_config.hpp"
#include "tracker/camera/frame_test_support.hpp"
#include "tracker/camera/test_support.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "util/allocator.hpp"
#include "util/counting_new.hpp"

namespace tracker {
namespace {

using Positions = std::vector<std::size_t>;

/// Caller-side input of n frames: grey pixels with a row stride, features and
/// optional FREAK records.
struct Input {
    // The stride exceeds the width, so each row is 32 pixels followed by 8 padding bytes and a
    // frame takes 40 * 24 = 960 bytes. Code that assumed tightly packed rows would get the wrong
    // step.
    static constexpr int width = 32, height = 24, stride = 40;

    // The input structs hold raw pointers into this object's own members, so it must outlive every
    // set that still reads its pixels. A copied Input would still point at the source's buffers.
    // With extraType 0 the frames carry no extra data, whatever freakCount says.
    explicit Input(std::size_t n, std::int32_t extraType = 0, std::size_t freakCount = 0)
        : pixels(n, std::vector<std::uint8_t>(stride * height)), records(freakCount * 84) {
        for (std::size_t r = 0; r < freakCount; ++r) {
            // A record is 84 bytes: the descriptor at 0 to 63, then four-byte fields for x at 64,
            // y at 68, track id at 72, an unused one at 76 and scale at 80. memcpy writes the
            // fields into the byte buffer without casting its pointer to another type.
            std::uint8_t *record = records.data() + 84 * r;
            for (int b = 0; b < 64; ++b) record[b] = std::uint8_t(r + b);
            const float x = 10.5f + r, y = 4.25f;
            // Scale is stored as an integer but expected back as the float 3.0, so the reader has
            // to convert the value and not just copy its bits.
            const std::int32_t trackId = 100 + std::int32_t(r), unused = 0x7f7f7f7f, scale = 3;
            std::memcpy(record + 64, &x, 4);
            std::memcpy(record + 68, &y, 4);
            std::memcpy(record + 72, &trackId, 4);
            std::memcpy(record + 76, &unused, 4);
            std::memcpy(record + 80, &scale, 4);
        }
        extra.data = records.data();
        extra.count = freakCount;
        for (std::size_t i = 0; i < n; ++i) {
            lumorix::InputFrame frame;
            frame.data = pixels[i].data();
            frame.width = width;
            frame.height = height;
            frame.stride = stride;
            frame.colorFormat = std::int32_t(lumorix::ColorFormat::GRAY);
            frame.features = features.data();
            frame.featureCount = features.size();
            frame.extraData = extraType != 0 ? &extra : nullptr;
            frame.extraDataType = extraType;
            frames.push_back(frame);
        }
        // The pointer is taken only after the loop, since push_back may move the vector's storage.
        set.frames = frames.data();
        set.frameCount = frames.size();
        set.time = 1.5;
        set.tag = 42;
    }

    std::vector<std::vector<std::uint8_t>> pixels;
    // This initializer runs before the constructor body, so the body can already take the data
    // pointer and size.
    std::vector<lumorix::MonocularFeature> features = {{1, {2.0f, 3.0f}}, {5, {6.0f, 7.0f}}};
    std::vector<std::uint8_t> records;
    lumorix::InputFrame::ExtraData extra;
    std::vector<lumorix::InputFrame> frames;
    lumorix::InputFrameSet set;
};

TEST(FrameSet, AssignInputReferencesTheCallersPixelsAndCopiesFeatures) {
    Input input(3);
    FrameSet set;
    // A limit of -1 takes every frame of the input, here 3, while a positive limit takes that many
    // from the front.
    set.assignInput(input.set, nullptr, -1);
    EXPECT_EQ(set.time, 1.5);
    EXPECT_EQ(set.tag, 42);
    ASSERT_EQ(set.frames.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const Frame &frame = *set.frames[i];
        ASSERT_TRUE(frame.bitmap);
        // Equal addresses prove that the pixels are referenced and not copied; the step check
        // below shows that the caller's stride comes along.
        EXPECT_EQ(frame.bitmap->getMat().data, input.pixels[i].data());
        EXPECT_EQ(frame.bitmap->getMat().step[0], std::size_t(Input::stride));
        EXPECT_EQ(frame.bitmap->getWidth(), Input::width);
        EXPECT_EQ(frame.getWidth(), Input::width);
        EXPECT_EQ(frame.getHeight(), Input::height);
        ASSERT_EQ(frame.features.size(), 2u);
        EXPECT_EQ(frame.features[1].id, 5);
        EXPECT_EQ(frame.features[1].point.y, 7.0f);
        EXPECT_EQ(frame.getCameraInfo(), nullptr);
    }
    // The same set is reused with a smaller limit, so its frame list has to shrink from 3 to 1.
    set.assignInput(input.set, nullptr, 1);
    ASSERT_EQ(set.frames.size(), 1u);
    EXPECT_EQ(set.frames[0]->bitmap->getMat().data, input.pixels[0].data());

    // A frame without pixels has no bitmap.
    input.frames[0].data = nullptr;
    // The frame still has a bitmap from the previous call, so this also checks that stale pixels
    // are dropped.
    set.assignInput(input.set, nullptr, 1);
    EXPECT_FALSE(set.frames[0]->bitmap);

    // More frames than the input holds would read past the caller's array.
    EXPECT_DEATH(set.assignInput(input.set, nullptr, 4), "Frame set input has 3 frames, 4 asked for");
}

TEST(FrameSet, FreakRecordsBecomeDescriptorFeatures) {
    // Type 7 marks the extra data as FREAK records. Record 1, for example, should give descriptor
    // bytes 1 to 64, x = 11.5 and track id 101.
    Input input(1, 7, 2);
    FrameSet set;
    set.assignInput(input.set, nullptr, -1);
    const auto &freak = set.frames[0]->freakFeatures;
    ASSERT_EQ(freak.size(), 2u);
    for (std::size_t r = 0; r < 2; ++r) {
        EXPECT_EQ(freak[r].descriptor[0], r);
        EXPECT_EQ(freak[r].descriptor[63], r + 63);
        EXPECT_EQ(freak[r].x, 10.5f + r);
        EXPECT_EQ(freak[r].y, 4.25f);
        EXPECT_EQ(freak[r].trackId, 100 + int(r));
        EXPECT_EQ(freak[r].scale, 3.0f);
        float last;
        // The field's first four bytes are compared as a float. The record's filler at offset 76
        // is a different bit pattern, so passing it through here would fail the check.
        std::memcpy(&last, &freak[r].primaryCandidate, 4);
        EXPECT_EQ(last, -1.0f);
    }
}

TEST(FrameSet, UnknownExtraDataIsWarnedAboutAndIgnored) {
    // Two well-formed records are supplied, so the empty result below comes from the type 5 and
    // not from missing data.
    Input input(1, 5, 2);
    FrameSet set;
    // Capturing has to start before the call that warns; fetching the text ends the capture.
    testing::internal::CaptureStderr();
    set.assignInput(input.set, nullptr, -1);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed,
              "Lumorix WARN: inputFrame.extraData is not nullptr and inputFrame.extraDataType is unknown type (5)! "
              "Ignoring it\n");
    EXPECT_TRUE(set.frames[0]->freakFeatures.empty());
}

TEST(FrameSet, ANewInputNeverRepointsABitmapSomeoneElseHolds) {
    Input first(1), second(1);
    FrameSet set;
    set.assignInput(first.set, nullptr, -1);
    // A raw pointer is kept on purpose: a shared_ptr here would be a second holder and the bitmap
    // would no longer be reusable.
    const util::Bitmap *reused = set.frames[0]->bitmap.get();
    // Sole holder: the frame's bitmap object is pointed at the new pixels.
    set.assignInput(second.set, nullptr, -1);
    EXPECT_EQ(set.frames[0]->bitmap.get(), reused);
    EXPECT_EQ(set.frames[0]->bitmap->getMat().data, second.pixels[0].data());
    // Held elsewhere (a copy handed on): it keeps its pixels.
    std::shared_ptr<util::Bitmap> held = set.frames[0]->bitmap;
    set.reset(2.0, 1, nullptr);
    set.assignInput(first.set, nullptr, -1);
    // The address comparison is reliable because held keeps the old bitmap alive, so its address
    // cannot be handed to a new object.
    EXPECT_NE(set.frames[0]->bitmap.get(), held.get());
    EXPECT_EQ(held->getMat().data, second.pixels[0].data());
    EXPECT_EQ(set.frames[0]->bitmap->getMat().data, first.pixels[0].data());
    // A pooled bitmap (the pool holds it too) is only released.
    util::Allocator<util::Bitmap> pool([] { return test::greyBitmap(Input::width, Input::height); }, "test pool");
    set.frames[0]->bitmap = pool.next();
    // These raw pointers stay valid after the set lets go, because the pool keeps its own
    // reference to the bitmap.
    const util::Bitmap *pooled = set.frames[0]->bitmap.get();
    const std::uint8_t *pooledPixels = pooled->getMat().data;
    set.assignInput(second.set, nullptr, -1);
    // A count of zero shows that the set gave up its reference, and the unchanged pixel pointer
    // shows that the pooled bitmap was not redirected first.
    EXPECT_EQ(pool.heldCount(), 0u);
    EXPECT_EQ(pooled->getMat().data, pooledPixels);
    EXPECT_EQ(set.frames[0]->bitmap->getMat().data, second.pixels[0].data());
}

// Warm-up cycles let the pool and the vectors inside the frames reach their final capacity. After
// that, 1000 more cycles with the same input must not add a single allocation on this thread.
TEST(FrameSet, ResetAndAssignInputCyclesDoNotAllocate) {
    Input input(3, 7, 4);
    auto config = std::shared_ptr<const FrameSetConfig>(FrameSetConfig::create());
    util::Allocator<FrameSet> pool("FrameSet");
    for (int warmUp = 0; warmUp < 20; ++warmUp) {
        // The pointer goes out of scope at the end of each pass, which lets the pool hand the set
        // out again instead of creating another.
        std::shared_ptr<FrameSet> set = pool.next();
        set->reset(0.0, 0, config);
        set->assignInput(input.set, config, -1);
    }
    const std::size_t allocationsBefore = util_test::allocationsOnThisThread();
    for (int cycle = 0; cycle < 1000; ++cycle) {
        std::shared_ptr<FrameSet> set = pool.next();
        set->reset(cycle, cycle, config);
        set->assignInput(input.set, config, -1);
    }
    EXPECT_EQ(util_test::allocationsOnThisThread() - allocationsBefore, 0u);
}

// The source frame is filled with both shared and per-set data, so that each field the copy leaves
// unset differs visibly from the source.
TEST(FrameSet, CopyFromSharesImagesAndLeavesPerSetDataUnset) {
    Input input(2);
    FrameSet source;
    source.assignInput(input.set, nullptr, -1);
    source.images[0] = std::make_shared<test::StubImage>();
    Frame &original = *source.frames[1];
    original.depthBitmap = test::depthBitmap(4, 4);
    original.camera = Camera::build(test::intrinsics(0, 500, 500, 16, 12), 32, 24);
    original.pyramid = std::make_shared<test::StubPyramid>();
    odometry::Parameters parameters;
    original.depthFrame = DepthFrame::create(parameters);
    // Identity is set so that the all-zero matrix expected in the copy cannot be mistaken for a
    // copied value.
    original.disparityToDepth.setIdentity();
    original.setDerived(true);
    original.setSourceFrameIndex(0);
    original.setIndexList({3, 4});
    original.setImuToCamera(test::imuToCameraAt(Eigen::Vector3d(1, 2, 3)));
    original.orbFeatures.resize(2);
    auto config = FrameSetConfig::create();
    config->build(source, {Eigen::Matrix4d::Identity()}, {}, odometry::Parameters());

    FrameSet copy;
    // No configuration is passed, so the copied frames report no camera info even though one was
    // built over the source.
    copy.copyFrom(source, nullptr, -1);
    EXPECT_EQ(copy.time, source.time);
    EXPECT_EQ(copy.tag, source.tag);
    EXPECT_EQ(copy.images[0], source.images[0]);
    ASSERT_EQ(copy.frames.size(), 2u);
    const Frame &frame = *copy.frames[1];
    // Pointer equality means both sets share one bitmap, so a write to its pixels through either
    // set would show in the other.
    EXPECT_EQ(frame.bitmap, original.bitmap);
    EXPECT_EQ(frame.depthBitmap, original.depthBitmap);
    EXPECT_FALSE(frame.camera);
    EXPECT_FALSE(frame.pyramid);
    EXPECT_FALSE(frame.depthFrame);
    EXPECT_EQ(frame.getCameraInfo(), nullptr);
    EXPECT_TRUE(frame.disparityToDepth.isZero(0.0));
    EXPECT_EQ(frame.features.size(), 2u);
    EXPECT_EQ(frame.orbFeatures.size(), 2u);
    EXPECT_TRUE(frame.isDerived());
    EXPECT_EQ(frame.getSourceFrameIndex(), 0);
    EXPECT_EQ(frame.getIndexList(), (Positions{3, 4}));
    EXPECT_EQ(frame.getOwnImuToCamera(), original.getOwnImuToCamera());

    // Copying again into a filled set with limit 1 must cut its list from 2 frames to 1.
    copy.copyFrom(source, nullptr, 1);
    EXPECT_EQ(copy.frames.size(), 1u);
}

/// A frame set of n frames with bitmaps (frames in `withoutBitmap` have none,
/// only a size of their own) and its configuration built with `configure`
/// applied first.
template <class Configure>
std::shared_ptr<FrameSetConfig> buildSet(FrameSet &set, std::size_t n, const Positions &withoutBitmap,
                                         Configure configure, int overlapMode = 1) {
    set.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        Frame &frame = *set.frames[i];
        frame.clear();
        frame.camera = Camera::build(test::intrinsics(0, 500, 500, 320, 240), 640, 480);
        // The frame's own size is 640x480 while its bitmap, if it has one, is only 8x8, so a
        // result shows which of the two it was derived from.
        frame.setWidth(640);
        frame.setHeight(480);
        if (std::find(withoutBitmap.begin(), withoutBitmap.end(), i) == withoutBitmap.end()) {
            frame.bitmap = test::greyBitmap(8, 8);
        }
    }
    std::shared_ptr<FrameSetConfig> config = FrameSetConfig::create();
    // The roles must be set before build, which then runs over the finished frames; the set gets
    // its configuration last.
    configure(*config);
    odometry::Parameters p;
    p.tracker.cameraOverlapMode = overlapMode;
    // There is one identity matrix per frame, so the cameras do not differ in pose.
    config->build(set, std::vector<Eigen::Matrix4d>(n, Eigen::Matrix4d::Identity()), {}, p);
    set.config = config;
    return config;
}

// The getter is passed as a member pointer so that one helper serves each role. The list starts
// with a null entry, which would remain in front and break the comparison if a getter appended.
std::vector<const Frame *> framesOf(const FrameSet &set, void (FrameSet::*get)(std::vector<Frame *> &) const) {
    std::vector<Frame *> out = {nullptr};  // replaced, not appended to
    (set.*get)(out);
    // A vector of Frame pointers does not convert to a vector of const Frame pointers, so a new
    // one is built from the range.
    return std::vector<const Frame *>(out.begin(), out.end());
}

TEST(FrameSet, TrackerFramesAreSelectedThenEffectiveThenData) {
    const auto nothing = [](FrameSetConfig &) {};
    {
        SCOPED_TRACE("selected frames win over effective frames");
        FrameSet set;
        // The selection is deliberately out of order: the result must be frame 2 and then frame 0,
        // not the set's order.
        buildSet(set, 3, {}, [](FrameSetConfig &c) { c.setSelectedFrames({2, 0}, FREAK_DESCRIPTORS); });
        EXPECT_TRUE(set.hasEffectiveFrames());
        EXPECT_TRUE(set.hasSelectionMode());
        EXPECT_EQ(set.getSelectionMode(), 2);
        EXPECT_EQ(framesOf(set, &FrameSet::getTrackerFrames),
                  (std::vector<const Frame *>{set.frames[2].get(), set.frames[0].get()}));
    }
    {
        SCOPED_TRACE("effective frames");
        FrameSet set;
        buildSet(set, 2, {}, nothing);
        EXPECT_EQ(framesOf(set, &FrameSet::getTrackerFrames),
                  (std::vector<const Frame *>{set.frames[0].get(), set.frames[1].get()}));
    }
    {
        SCOPED_TRACE("legacy mono set: data frame 0");
        FrameSet set;
        // Frame 0 has no bitmap, so it is not effective; the set's first image is what makes it a
        // data frame. The next case drops only this image and gets an empty list.
        set.images[0] = std::make_shared<test::StubImage>();
        buildSet(set, 1, {0}, nothing);
        EXPECT_FALSE(set.hasEffectiveFrames());
        EXPECT_TRUE(set.hasDataFrames());
        EXPECT_EQ(framesOf(set, &FrameSet::getTrackerFrames), (std::vector<const Frame *>{set.frames[0].get()}));
    }
    {
        SCOPED_TRACE("neither role");
        FrameSet set;
        buildSet(set, 1, {0}, nothing);
        EXPECT_TRUE(framesOf(set, &FrameSet::getTrackerFrames).empty());
    }
}

TEST(FrameSet, RoleAccessorsFollowTheConfiguration) {
    FrameSet set;
    // Frame 1 has no bitmap, so the depth-set list 0, 1, 2 yields frame 0 alone. Frame 2 has one
    // but comes after the gap, yet it is still returned as a derived frame.
    buildSet(set, 3, {1}, [](FrameSetConfig &c) {
        c.setDepthSetFrames({0, 1, 2});
        c.setDerivedFrames({2});
    });
    EXPECT_TRUE(set.hasDepthSetFrames());
    // The depth-set list stops at the first frame without a bitmap.
    EXPECT_EQ(framesOf(set, &FrameSet::getDepthSetFrames), (std::vector<const Frame *>{set.frames[0].get()}));
    EXPECT_EQ(framesOf(set, &FrameSet::getDerivedFrames), (std::vector<const Frame *>{set.frames[2].get()}));
    EXPECT_TRUE(framesOf(set, &FrameSet::getSelectedFrames).empty());

    // Positions beyond the frame list.
    FrameSet bad;
    // Position 5 in a set of 2 passes through the setter and build without an exception; only the
    // getter throws.
    buildSet(bad, 2, {}, [](FrameSetConfig &c) { c.setDepthSetFrames({0, 5}); });
    std::vector<Frame *> out;
    EXPECT_THROW(bad.getDepthSetFrames(out), std::out_of_range);
}

TEST(FrameSet, OverlappingPairsSkipCamerasMissingFromTheList) {
    FrameSet set;
    buildSet(set, 3, {}, [](FrameSetConfig &) {}, 2);  // every ordered pair overlaps
    std::vector<Frame *> list = {set.frames[0].get(), set.frames[2].get()};
    // The output starts with three default entries, so the size check of 2 also proves that old
    // contents are replaced.
    std::vector<FrameSet::OverlappingPair> pairs(3);
    // Three cameras give six ordered pairs. Dropping those that involve the absent frame 1 leaves
    // 0 with 2 and 2 with 0.
    FrameSet::findOverlappingPairs(list, pairs);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].frame, set.frames[0].get());
    EXPECT_EQ(pairs[0].otherFrame, set.frames[2].get());
    EXPECT_EQ(pairs[0].index, 0u);
    // Indices are positions in the list passed in, not in the set: frame 2 is the list's second
    // entry and so has index 1.
    EXPECT_EQ(pairs[0].otherIndex, 1u);
    // The bound is the 640-pixel camera width, not the 8-pixel width of the bitmap.
    EXPECT_EQ(pairs[0].x1, 640.0f);
    EXPECT_EQ(pairs[1].frame, set.frames[2].get());
    EXPECT_EQ(pairs[1].otherFrame, set.frames[0].get());
    EXPECT_EQ(pairs[1].index, 1u);
    EXPECT_EQ(pairs[1].otherIndex, 0u);
}

TEST(Frame, EnsureBitmapBuildsThePyramidOnce) {
    test::CountingPyramidFactory factory;
    auto frame = Frame::create();
    frame->bitmap = test::greyBitmap(16, 8);
    frame->ensureBitmap(factory);
    // The second call must find the existing pyramid and leave the build count at 1.
    frame->ensureBitmap(factory);
    EXPECT_EQ(factory.builds, 1);
    ASSERT_TRUE(frame->pyramid);
    // The counting factory stores the bitmap's matrix header as the only level, so both refer to
    // the same pixel memory.
    EXPECT_EQ(frame->pyramid->levels()[0].data, frame->bitmap->getMat().data);
    frame->clear();
    EXPECT_FALSE(frame->pyramid);
    // After clear the call must end the process. The death test runs it in a child process, so the
    // test itself carries on.
    EXPECT_DEATH(frame->ensureBitmap(factory), "x:[0-9]+");
}

TEST(FrameSet, OwnsItsVisualizationRecord) {
    FrameSet set;
    set.visualization = std::make_unique<odometry::FrameVisualization>();
    set.visualization->features.resize(2);
    set.visualization->trackStatistics = std::make_unique<TrackStatisticsReport>();
    set.reset(0.0, 0, nullptr);
    // A reset leaves the record to whoever attached it.
    EXPECT_EQ(set.visualization->features.size(), 2u);
}

}  // namespace
}  // namespace tracker
