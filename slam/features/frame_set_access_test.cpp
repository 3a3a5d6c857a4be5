/*
 * Checks that frame sets made from mono, stereo, RGB-D or whole tracker frames give the expected
 * answers through one set of accessors. A fixture renders one synthetic view and fills a frame set
 * in the requested way; a table then states what each way should yield, including which index must
 * throw. A second test checks that asking for a pyramid never builds one, and that a pyramid
 * appears only for the image or frame whose own was built.
 */
#include "parameters/parameters.hpp"
#include "slam/features/frame_set_access.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "testing/world.hpp"
#include "tracker/camera/depth_frame.hpp"
#include "tracker/camera/frame_set_config.hpp"
#include "tracker/image_factory.hpp"
#include "tracker/image_pyramid.hpp"

namespace slam {
namespace {

constexpr int kWidth = 160;
constexpr int kHeight = 120;

/// Makes frame sets the way the SDK's input roads do.
struct Roads {
    odometry::Parameters parameters;
    // Both cameras have the same intrinsics but are separate objects, so comparing the pointers
    // tells which one a frame carries.
    std::shared_ptr<const tracker::Camera> camera0 =
        synthetic::makeCamera(synthetic::pinholeIntrinsics(kWidth, kHeight, 100.0), kWidth, kHeight);
    std::shared_ptr<const tracker::Camera> camera1 =
        synthetic::makeCamera(synthetic::pinholeIntrinsics(kWidth, kHeight, 100.0), kWidth, kHeight);
    std::vector<Eigen::Matrix4d> imuToCameras;
    std::unique_ptr<util::Bitmap> left, right, depth;

    Roads() {
        Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
        // A point at x = 0 for the first camera gets x = -0.1 for the second.
        second(0, 3) = -0.1;
        imuToCameras = {Eigen::Matrix4d::Identity(), second};
        const synthetic::Scene &scene = plane();
        synthetic::Renderer renderer(scene, camera0);
        // Looks from the origin along +y, towards the plane at y = 2 whose normal points back at
        // the viewer.
        const util::SE3 pose = synthetic::lookAt(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 1, 0));
        synthetic::RenderOptions options;
        options.depth = true;
        synthetic::RenderResult result;
        renderer.render(pose, options, result);
        left = synthetic::toBitmap(result.image);
        // The same picture as the left one; these tests check which image is returned, not stereo
        // matching.
        right = synthetic::toBitmap(result.image);
        depth = synthetic::toBitmap(synthetic::toDepth16(result.depth));
    }

    static const synthetic::Scene &plane() {
        // Built on first use and shared by every `Roads`, since the table test constructs a new
        // one for each case.
        static const synthetic::Scene scene =
            synthetic::Scene::plane(Eigen::Vector3d(0, 2, 0), Eigen::Vector3d(0, -1, 0), 6.0, 4.0, 0.01, 2);
        return scene;
    }

    // Leaves `images[1]` unset, which is what makes the frame count 1. The colour matrix is
    // allocated without a fill, so only its type and size mean anything.
    void mono(tracker::FrameSet &set, bool colourCopy) {
        set.images[0] = tracker::Image::Factory::build(parameters)->createMono(*left, camera0, 0, imuToCameras);
        if (colourCopy) set.images[0]->setFrameData(synthetic::toBitmap(cv::Mat(kHeight, kWidth, CV_8UC3)));
    }

    void stereo(tracker::FrameSet &set, bool colourCopy) {
        tracker::ImagePair pair =
            tracker::Image::Factory::build(parameters)->createStereo(*left, *right, camera0, camera1, imuToCameras);
        set.images[0] = std::move(pair.first);
        set.images[1] = std::move(pair.second);
        if (colourCopy) {
            for (auto &image : set.images) image->setFrameData(synthetic::toBitmap(cv::Mat(kHeight, kWidth, CV_8UC3)));
        }
    }

    // The factory returns a pair, so the set counts two frames. The colour copy goes to the first
    // only, hence `{true, false}` for shared images in the table.
    void rgbd(tracker::FrameSet &set, bool colourCopy) {
        tracker::ImagePair pair = tracker::Image::RGBDFactory::build(parameters, imuToCameras)
                                      ->create(camera0, *left, nullptr, depth.get(), 0.001, imuToCameras);
        set.images[0] = std::move(pair.first);
        set.images[1] = std::move(pair.second);
        if (colourCopy) set.images[0]->setFrameData(synthetic::toBitmap(cv::Mat(kHeight, kWidth, CV_8UC3)));
    }

    /// A frame set given whole: three frames with bitmaps; frame 0 with
    /// depth when asked.
    void trackerFrames(tracker::FrameSet &set, bool withDepth) {
        set.resize(3);
        for (std::size_t i = 0; i < 3; ++i) {
            tracker::Frame &frame = *set.frames[i];
            frame.clear();
            // Only the middle frame gets the second camera, so an accessor that mixes up indices 0
            // and 1, or 1 and 2, is caught.
            frame.camera = i == 1 ? camera1 : camera0;
            frame.bitmap = synthetic::toBitmap(cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(int(i))));
            frame.setWidth(kWidth);
            frame.setHeight(kHeight);
        }
        if (withDepth) {
            std::shared_ptr<tracker::DepthFrame> depthFrame = tracker::DepthFrame::create(parameters);
            depthFrame->set(kWidth, kHeight, 0.001, 1, camera0, camera0, nullptr, nullptr);
            // Wraps the depth in a new bitmap object, so `depth` stays with the fixture and can be
            // used again.
            depthFrame->setDepthSource(synthetic::toBitmap(depth->getMat()), nullptr);
            // Only frame 0 gets depth, because the depth accessors read no other frame.
            set.frames[0]->depthFrame = depthFrame;
        }
        std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
        // Runs after the frames are filled, since it takes the set itself, with one identity
        // transform for each of the three frames.
        config->build(set, std::vector<Eigen::Matrix4d>(3, Eigen::Matrix4d::Identity()), {}, parameters);
        set.config = config;
    }
};

// Passes only if the call throws `std::out_of_range` with exactly this text; an exception of
// another type escapes to the test framework and fails the test there.
template <class Call>
void expectOutOfRange(Call call, const char *what) {
    try {
        call();
        ADD_FAILURE() << what << ": no exception";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript") << what;
    }
}

// Runs the same checks on each row of the table, so a new way of filling a frame set needs only a
// new row.
TEST(FrameSetAccess, EveryRoadAnswersThroughTheSameAccessors) {
    struct Case {
        const char *name;
        std::function<void(Roads &, tracker::FrameSet &)> make;
        std::size_t count;
        /// Frames that carry pixels (the RGB-D depth partner has none).
        std::vector<bool> pixels;
        bool depth;
        // True when the set uses data images. It also selects the checks below that differ between
        // the two kinds of set.
        bool apiData;
        /// Frames whose shared image is set.
        std::vector<bool> sharedImage;
        /// Camera of each frame: 0 or 1.
        std::vector<int> cameras;
        // The first index that must throw: 2 for data images, even for mono where frame 1 is
        // merely null, and 3 for the three tracker frames.
        std::size_t outOfRange;
    };
    const Case cases[] = {
        {"mono", [](Roads &r, tracker::FrameSet &s) { r.mono(s, false); }, 1, {true}, false, true, {false}, {0}, 2},
        {"mono, colour kept", [](Roads &r, tracker::FrameSet &s) { r.mono(s, true); }, 1, {true}, false, true,
         {true}, {0}, 2},
        {"stereo", [](Roads &r, tracker::FrameSet &s) { r.stereo(s, false); }, 2, {true, true}, false, true,
         {false, false}, {0, 1}, 2},
        {"stereo, colour kept", [](Roads &r, tracker::FrameSet &s) { r.stereo(s, true); }, 2, {true, true}, false,
         true, {true, true}, {0, 1}, 2},
        // The aligned depth image's partner uses the colour camera.
        {"RGB-D", [](Roads &r, tracker::FrameSet &s) { r.rgbd(s, false); }, 2, {true, false}, true, true,
         {false, false}, {0, 0}, 2},
        {"RGB-D, colour kept", [](Roads &r, tracker::FrameSet &s) { r.rgbd(s, true); }, 2, {true, false}, true,
         true, {true, false}, {0, 0}, 2},
        {"tracker frames", [](Roads &r, tracker::FrameSet &s) { r.trackerFrames(s, false); }, 3,
         {true, true, true}, false, false, {true, true, true}, {0, 1, 0}, 3},
        {"tracker frames with depth", [](Roads &r, tracker::FrameSet &s) { r.trackerFrames(s, true); }, 3,
         {true, true, true}, true, false, {true, true, true}, {0, 1, 0}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Roads roads;
        tracker::FrameSet set;
        c.make(roads, set);
        // Starts with five stale nulls. The tracker-frame cases expect a count of 3, so entries
        // left over in the list would show up as a wrong count or a null frame.
        FrameList scratch = {nullptr, nullptr, nullptr, nullptr, nullptr};
        // Fatal on mismatch, because the loop below reads frames and table entries up to
        // `c.count`.
        ASSERT_EQ(frameSetFrameCount(set, scratch), c.count);
        for (std::size_t i = 0; i < c.count; ++i) {
            SCOPED_TRACE(i);
            const cv::Mat *view = frameSetImageView(set, i, scratch);
            const util::Bitmap *image = frameSetImage(set, i, scratch);
            // Both pointers are asserted against the same flag, so a non-null `view` guarantees
            // that `image` can be dereferenced below.
            ASSERT_EQ(view != nullptr, bool(c.pixels[i]));
            ASSERT_EQ(image != nullptr, bool(c.pixels[i]));
            if (view) {
                EXPECT_EQ(view->size(), cv::Size(kWidth, kHeight));
                EXPECT_EQ(view->type(), CV_8UC1);
                EXPECT_EQ(image->getMat().data, view->data) << "the view shows the image's pixels";
            }
            EXPECT_EQ(frameSetSharedCamera(set, i, scratch), c.cameras[i] == 1 ? roads.camera1 : roads.camera0);
            const std::shared_ptr<util::Bitmap> apiData = frameSetApiData(set, i);
            // The RGB-D partner is a data image without pixels, so it is expected to give null
            // here although the set has data images.
            EXPECT_EQ(apiData != nullptr, c.apiData && c.pixels[i]);
            if (apiData) {
                // Equal data pointers show that the shared bitmap and the view use one buffer, not
                // equal copies.
                EXPECT_EQ(apiData->getMat().data, view->data);
            }
            const std::shared_ptr<util::Bitmap> shared = frameSetSharedImage(set, i, scratch);
            EXPECT_EQ(shared != nullptr, bool(c.sharedImage[i]));
            // Tracker frames return their own grey bitmap as the shared image, so the colour type
            // is checked for data images only.
            if (shared && c.apiData) {
                EXPECT_EQ(shared->getMat().type(), CV_8UC3) << "the colour copy";
            }
        }
        EXPECT_EQ(frameSetHasDepth(set, scratch), c.depth);
        // Matches `c.depth` in each case because the depth here comes from a 16-bit image, not
        // from a disparity map.
        EXPECT_EQ(frameSetDepthImage(set, scratch) != nullptr, c.depth);
        EXPECT_EQ(frameSetDepthSource(set, scratch) != nullptr && frameSetDepthSource(set, scratch)->hasDepth(),
                  c.depth);

        // The list accessors must refuse this index whichever way the set was made; only
        // `frameSetApiData` depends on the kind of set.
        const std::size_t bad = c.outOfRange;
        expectOutOfRange([&] { frameSetImage(set, bad, scratch); }, "frameSetImage");
        expectOutOfRange([&] { frameSetImageView(set, bad, scratch); }, "frameSetImageView");
        expectOutOfRange([&] { frameSetSharedCamera(set, bad, scratch); }, "frameSetSharedCamera");
        expectOutOfRange([&] { frameSetSharedImage(set, bad, scratch); }, "frameSetSharedImage");
        expectOutOfRange([&] { frameSetPyramid(set, bad, scratch); }, "frameSetPyramid");
        if (c.apiData) {
            expectOutOfRange([&] { frameSetApiData(set, bad); }, "frameSetApiData");
        } else {
            EXPECT_EQ(frameSetApiData(set, bad), nullptr) << "no data images, no data";
        }
    }
}

// Each block makes its own frame set, while the fixture and scratch list are shared. The list
// stays empty until the tracker-frame block, as data images never fill it.
TEST(FrameSetAccess, PyramidOnlyWhenTheTrackerBuiltOne) {
    Roads roads;
    FrameList scratch;
    {
        SCOPED_TRACE("data images");
        tracker::FrameSet set;
        roads.stereo(set, false);
        // Asking twice builds nothing.
        EXPECT_EQ(frameSetPyramid(set, 0, scratch), nullptr);
        EXPECT_EQ(frameSetPyramid(set, 0, scratch), nullptr);
        // Asks the image directly, to show that the accessor calls left nothing built on it.
        EXPECT_EQ(set.images[0]->builtPyramid(), nullptr);
        // Tracking within the primary image builds its pyramid, not the partner's.
        std::vector<cv::Point2f> points = {{80.f, 60.f}}, tracked;
        std::vector<int> statuses;
        set.images[0]->trackFeatures(*set.images[0], points, tracked, statuses, false, -1);
        const std::shared_ptr<const tracker::ImagePyramid> pyramid = frameSetPyramid(set, 0, scratch);
        // Fatal, since the next line dereferences the pyramid to check that level 0 has the full
        // image size.
        ASSERT_NE(pyramid, nullptr);
        EXPECT_EQ(pyramid->levels()[0].size(), cv::Size(kWidth, kHeight));
        EXPECT_EQ(frameSetPyramid(set, 1, scratch), nullptr);
    }
    {
        SCOPED_TRACE("RGB-D primary");
        tracker::FrameSet set;
        roads.rgbd(set, false);
        EXPECT_EQ(frameSetPyramid(set, 0, scratch), nullptr);
        std::vector<cv::Point2f> points = {{80.f, 60.f}}, tracked;
        std::vector<int> statuses;
        // Tracks the image against itself, which is enough to have its pyramid built.
        set.images[0]->trackFeatures(*set.images[0], points, tracked, statuses, false, -1);
        EXPECT_NE(frameSetPyramid(set, 0, scratch), nullptr);
    }
    {
        SCOPED_TRACE("tracker frames");
        tracker::FrameSet set;
        roads.trackerFrames(set, false);
        // The frame already has a bitmap, but that alone doesn't produce a pyramid.
        EXPECT_EQ(frameSetPyramid(set, 2, scratch), nullptr);
        const std::unique_ptr<tracker::ImagePyramid::Factory> factory =
            tracker::ImagePyramid::Factory::build(roads.parameters.tracker);
        // Called on frame 2 only, so the checks below can tell that frame's pyramid from frame
        // 0's.
        set.frames[2]->ensureBitmap(*factory);
        // Compares pointers: the accessor must hand back the frame's own pyramid object, not
        // another with equal content.
        EXPECT_EQ(frameSetPyramid(set, 2, scratch), set.frames[2]->pyramid);
        EXPECT_EQ(frameSetPyramid(set, 0, scratch), nullptr);
    }
}

}  // namespace
}  // namespace slam
