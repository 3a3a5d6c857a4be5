/*
 * Checks what the visualization helper composes and draws, by rectangles, single pixels and golden
 * images. A test prepares a record through the helper, or takes a hand-filled one, and renders it
 * into a fresh target where overlays matter. The fixture's parameters are shared with the helper
 * by reference, so a test changes settings between calls and keeps the same helper. Expected pixel
 * values follow from the inputs chosen here, so changing a test picture, a tile grey or a point
 * moves the expectations with it.
 */
#include "api/visualization_helper.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "api/debug_parameters.hpp"
#include "api/visualization_test_support.hpp"
#include "tracker/camera/frame_camera_info.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/camera/frame_test_support.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "util/bitmap.hpp"

namespace {

using api_test::pixel;
using api_visualization_helpers::VisualizationHelper;
using odometry::FrameVisualization;

// An RGB picture with a pattern of its own per `seed`, so that misplaced tiles show.
std::shared_ptr<util::Bitmap> picture(int width, int height, int seed, int channels = 3) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::create(width, height, channels, util::Bitmap::UINT8);
    cv::Mat &mat = bitmap->getMat();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                // Values run from 20 to 219 and never reach 0, so a tile that must be black can be
                // told from any picture by counting non-zero values. The slope in x and y differs
                // per channel, which also exposes swapped channels. For seed 1 the first value is
                // 53 + 20 = 73, for seed 2 it is 106 + 20 = 126.
                mat.ptr<std::uint8_t>(y)[x * channels + c] =
                    std::uint8_t((seed * 53 + c * 70 + (x * (c + 1) + y * (3 - c)) * 2) % 200 + 20);
            }
        }
    }
    return bitmap;
}

// Starts from an empty bitmap because visualize gives the target the record's size and type. The
// bitmap is gone when the function returns, so callers depend on the returned matrix keeping the
// pixels through its reference count.
cv::Mat render(VisualizationHelper &helper, const FrameVisualization &record) {
    auto target = util::Bitmap::createEmpty();
    helper.visualize(record, *target);
    return target->getMat();
}

class VisualizationHelperTest : public ::testing::Test {
protected:
    // Outlives the helpers, which are locals of the test bodies and keep a reference to it.
    // GoogleTest builds a new fixture for each test, so a changed setting doesn't reach the next
    // test.
    api::InternalAPI::DebugParameters parameters;
};

TEST_F(VisualizationHelperTest, StereoLayouts) {
    auto helper = VisualizationHelper::create(64, 48, parameters);
    auto a = picture(64, 48, 1), b = picture(64, 48, 2);
    const cv::Rect left(0, 0, 64, 48), right(64, 0, 64, 48), top(0, 0, 64, 48), bottom(0, 48, 64, 48);
    // Indexed by layout, then by camera: the first rectangle is that of the first frame. Layout 1
    // puts the second frame on top, so the first frame gets the bottom rectangle.
    const std::vector<cv::Rect> expected[4] = {{left, right}, {bottom, top}, {right, left}, {top, bottom}};
    cv::Mat images[4];
    for (int layout = 0; layout < 4; ++layout) {
        parameters.odometry.stereoVisualizationLayout = layout;
        auto record = helper->prepareStereoFrames(a, b);
        EXPECT_EQ(record->frameRects, expected[layout]) << layout;
        // Each camera's picture sits in its own rectangle.
        cv::Mat difference;
        // Only the first frame's rectangle is compared directly; the golden image holds the rest
        // of the composition. The matrix is reshaped to one channel because countNonZero accepts
        // no more than one.
        cv::absdiff(record->image(record->frameRects[0]), a->getMat(), difference);
        EXPECT_EQ(cv::countNonZero(difference.reshape(1)), 0) << layout;
        images[layout] = record->image;
        api_test::expectMatchesGolden(record->image, "stereo_layout_" + std::to_string(layout));
    }
    // Negative layouts must wrap upwards, which the C++ remainder alone doesn't do: -1 % 4 is -1,
    // but layout 3 is expected. Likewise -3 wraps to 1, and 5 gives 1.
    for (auto [layout, same] : {std::pair<int, int>{-1, 3}, {5, 1}, {-3, 1}}) {
        parameters.odometry.stereoVisualizationLayout = layout;
        auto record = helper->prepareStereoFrames(a, b);
        EXPECT_EQ(record->frameRects, expected[same]) << layout;
        EXPECT_EQ(cv::norm(record->image, images[same], cv::NORM_INF), 0.0) << layout;
    }
    // The template took the first composition; render targets have its shape.
    auto target = helper->createRenderTarget();
    // The last composition before this was layout 1, stacked to 64 x 96, while the first was 128 x
    // 48. The target still has the first one's shape, so later frames of another shape don't
    // replace the template.
    EXPECT_EQ(target->getWidth(), 128);
    EXPECT_EQ(target->getHeight(), 48);
}

TEST_F(VisualizationHelperTest, RenderTargetBeforeAnyFrameIsFatal) {
    auto helper = VisualizationHelper::create(320, 200, parameters);
    // The death test runs its statement in a child process, so the helper here is unchanged and
    // can go on to prepare its first frame below.
    EXPECT_DEATH(helper->createRenderTarget(),
                 "Lumorix ERROR: The VIDEO visualization render target must not be created before first output from "
                 "VIO API.");
    auto record = helper->prepareMonoFrame(picture(32, 24, 3));
    // The helper's own size names the rectangle, whatever the frame's.
    EXPECT_EQ(record->frameRects, std::vector<cv::Rect>{cv::Rect(0, 0, 320, 200)});
    EXPECT_EQ(record->image.size(), cv::Size(32, 24));
    auto target = helper->createRenderTarget();
    EXPECT_EQ(target->getWidth(), 32);
    // The frame has three channels but the target has four, so the target's format can't be taken
    // from the frame's.
    EXPECT_EQ(target->getColorFormat(), lumorix::ColorFormat::RGBA);
}

// A frame set with its camera records, each frame 40 x 30 with its own picture. The frames are
// given pointers into `infos`, so that vector must not be resized and the struct must not be
// copied while the set is in use.
struct FrameSetFixture {
    std::vector<tracker::FrameCameraInfo> infos;
    tracker::FrameSet set;

    explicit FrameSetFixture(int count) : infos(count) {
        set.resize(count);
        for (int i = 0; i < count; ++i) {
            infos[i].cameraIndex = i;
            infos[i].width = 40;
            infos[i].height = 30;
            // The record stays linked to the frame after this call: the grid test widens infos[4]
            // later and expects the tile size to follow.
            set.frames[i]->setCameraInfo(&infos[i]);
            set.frames[i]->bitmap = picture(40, 30, i + 1);
        }
    }
};

TEST_F(VisualizationHelperTest, FrameSetGrid) {
    FrameSetFixture five(5);
    five.infos[4].width = 48;  // the largest camera sets the tile size
    five.set.frames[0]->bitmap = picture(48, 30, 1, 1);  // grey
    five.set.frames[1]->bitmap = picture(48, 30, 2, 4);  // RGBA
    five.set.frames[2]->bitmap = nullptr;               // no picture
    five.set.frames[3]->bitmap = picture(40, 30, 4);     // not the tile size: black
    five.set.frames[4]->bitmap = picture(48, 30, 5);
    auto helper = VisualizationHelper::create(0, 0, parameters);
    auto record = helper->prepareFrameSet(five.set);
    ASSERT_EQ(record->image.size(), cv::Size(3 * 48, 2 * 30));
    // Five frames need three columns and two rows. The first four fill a 2 x 2 block row by row
    // and the fifth opens the third column at x = 2 * 48 = 96, so the cells are not in plain row
    // order.
    const std::vector<cv::Rect> cells = {{0, 0, 48, 30}, {48, 0, 48, 30}, {0, 30, 48, 30}, {48, 30, 48, 30},
                                         {96, 0, 48, 30}};
    EXPECT_EQ(record->frameRects, cells);
    // The three black cells have different causes: a frame without a picture, a picture 40 wide in
    // a tile 48 wide, and the sixth cell, for which there is no frame.
    for (const cv::Rect &black : {cells[2], cells[3], cv::Rect(96, 30, 48, 30)}) {
        EXPECT_EQ(cv::countNonZero(record->image(black).reshape(1)), 0);
    }
    EXPECT_EQ(pixel(record->image, 96, 0), pixel(five.set.frames[4]->bitmap->getMat(), 0, 0));
    api_test::expectMatchesGolden(record->image, "frame_set_five");
    // The helper was created with size 0 x 0, so this width can only come from the composed image:
    // 3 * 48 = 144.
    EXPECT_EQ(helper->createRenderTarget()->getWidth(), 144);

    // Ten frames: the first nine, warned once.
    FrameSetFixture ten(10);
    // The capture spans both calls, and the exact comparison below fails if the second call warns
    // again.
    testing::internal::CaptureStderr();
    auto nine = helper->prepareFrameSet(ten.set);
    helper->prepareFrameSet(ten.set);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nine->frameRects.size(), 9u);
    EXPECT_EQ(nine->image.size(), cv::Size(120, 90));
    EXPECT_EQ(nine->frameRects.back(), cv::Rect(80, 60, 40, 30));
    EXPECT_EQ(warnings, "Lumorix WARN: Frame visualization shows the first 9 of 10 frames.\n");
}

TEST_F(VisualizationHelperTest, RgbdFrames) {
    auto helper = VisualizationHelper::create(64, 48, parameters);
    const cv::Mat color = picture(64, 48, 7)->getMat();
    const cv::Mat depth(48, 64, CV_16UC1, cv::Scalar(2000));
    auto aligned = helper->prepareRgbdFrames(color, depth, 0.001, true);
    EXPECT_EQ(aligned->frameRects, (std::vector<cv::Rect>{cv::Rect(0, 0, 64, 48), cv::Rect(0, 0, 0, 0)}));
    ASSERT_EQ(aligned->image.type(), CV_8UC4);
    // Indices are row, then column, so this is a pixel of the depth half. Its grey is 2000 * 0.001
    // * 63.75 = 127.5, rounded to 128.
    EXPECT_EQ(aligned->image.at<cv::Vec4b>(10, 64 + 10), cv::Vec4b(128, 128, 128, 255));
    const cv::Vec3b c = color.at<cv::Vec3b>(10, 10);
    EXPECT_EQ(aligned->image.at<cv::Vec4b>(10, 10), cv::Vec4b(c[0], c[1], c[2], 255));
    api_test::expectMatchesGolden(aligned->image, "rgbd_aligned");
    // Overlays of the second camera land in the empty rectangle: the depth
    // half is never drawn over.
    tracker::Feature both;
    // Seen in both cameras with a non-zero status, so there is a point to draw for the second
    // camera too. Without it the check on the depth half would pass trivially.
    both.cameraIndex[0] = 0;
    both.cameraIndex[1] = 1;
    both.status[0] = both.status[1] = 1;
    both.point[0] = both.point[1] = {20, 20};
    aligned->features = {both};
    parameters.visualizationSettings.displayCorners = true;
    const cv::Mat drawn = render(*helper, *aligned);
    EXPECT_EQ(cv::norm(drawn(cv::Rect(64, 0, 64, 48)), aligned->image(cv::Rect(64, 0, 64, 48)), cv::NORM_INF), 0.0);
    // Shows that the corner was drawn at all, which gives the unchanged depth half above its
    // meaning.
    EXPECT_GT(cv::norm(drawn(cv::Rect(0, 0, 64, 48)), aligned->image(cv::Rect(0, 0, 64, 48)), cv::NORM_INF), 0.0);
    parameters.visualizationSettings.displayCorners = false;

    // Unaligned depth of another size: both padded to the larger size.
    const cv::Mat far(40, 80, CV_16UC1, cv::Scalar(5000));
    // The larger size is taken per dimension: width 80 from the depth and height 48 from the
    // colour. Two such tiles side by side make 160 x 48.
    auto padded = helper->prepareRgbdFrames(color, far, 0.001, false);
    EXPECT_EQ(padded->image.size(), cv::Size(160, 48));
    EXPECT_EQ(padded->image.at<cv::Vec4b>(45, 70), cv::Vec4b(0, 0, 0, 255));      // colour padding
    // The last pixel of the depth picture. 5 * 63.75 = 318.75 is beyond 8 bits and is held at 255.
    EXPECT_EQ(padded->image.at<cv::Vec4b>(39, 80 + 79), cv::Vec4b(255, 255, 255, 255));  // 5 m: white
    EXPECT_EQ(padded->image.at<cv::Vec4b>(40, 80 + 10), cv::Vec4b(0, 0, 0, 255));  // depth padding
    EXPECT_EQ(padded->frameRects[1], cv::Rect(64, 0, 64, 48));
    api_test::expectMatchesGolden(padded->image, "rgbd_unaligned");

    EXPECT_DEATH(helper->prepareRgbdFrames(cv::Mat(), depth, 0.001, true), "Lumorix ERROR: x:499");
    EXPECT_DEATH(helper->prepareRgbdFrames(color, cv::Mat(), 0.001, true), "Lumorix ERROR: x:500");
    // Comes last because the helper reads the parameters at every call, so the change would also
    // affect the checks above. Colour and depth are both valid here, which leaves the missing
    // stereo setting as the only reason to fail.
    parameters.tracker.useStereo = false;
    EXPECT_DEATH(helper->prepareRgbdFrames(color, depth, 0.001, true), "Lumorix ERROR: x:498");
}

// A stereo record of two 160 x 120 tiles side by side with something for
// every overlay.
std::unique_ptr<FrameVisualization> overlayRecord() {
    auto record = std::make_unique<FrameVisualization>();
    // The tiles get different greys, 90 and 110, so an expected colour also tells which camera's
    // tile was drawn on.
    record->image = cv::Mat(120, 320, CV_8UC3, cv::Scalar(90, 90, 90));
    cv::rectangle(record->image, cv::Rect(160, 0, 160, 120), cv::Scalar(110, 110, 110), cv::FILLED);
    record->frameRects = {cv::Rect(0, 0, 160, 120), cv::Rect(160, 0, 160, 120)};

    record->overlaps = std::make_shared<std::vector<tracker::OverlapRect>>();
    record->overlaps->push_back({0, 1, 10.5f, 20.0f, 50.9f, 60.0f});  // camera 1's pixels; 0 % 3: red
    record->overlaps->push_back({4, 0, 100.0f, 90.0f, 150.0f, 110.0f});  // 4 % 3 = 1: green, camera 0
    record->overlaps->push_back({2, 0, 30.0f, 30.0f, 30.0f, 40.0f});     // empty

    cv::Mat mask(120, 160, CV_8UC1, cv::Scalar(1));
    // Assigning a number to a region writes into the mask's own pixels, here rows 0 to 14. The
    // second camera gets an empty matrix, the case of a camera without a mask.
    mask(cv::Rect(0, 0, 160, 15)) = 0;
    record->detectionMasks = {mask, cv::Mat()};

    record->tracks[3] = {{{20, 100}, {26, 96}, {33, 93}}, true};
    record->tracks[4] = {{{120, 20}, {110, 24}}, false};

    tracker::Feature from, to;
    from.id = 7;
    from.point[0] = {60, 60};
    from.point[1] = {50, 60};
    to = from;
    to.cameraIndex[0] = 0;
    to.cameraIndex[1] = 1;
    to.status[0] = 1;
    to.status[1] = 7;
    to.point[0] = {70, 64};
    to.point[1] = {58, 66};
    tracker::Feature lost = to;
    lost.id = 8;
    lost.status[0] = 3;
    lost.status[1] = 0;
    tracker::Feature unseen = to;
    unseen.id = 9;
    unseen.cameraIndex[0] = -1;
    // The lists pair up by index, and the three pairs differ only in the second entry: one
    // tracked, one with other status values, and one whose first camera index is -1. Only id 7 has
    // a prediction, one per camera.
    record->flowFrom = {from, from, from};
    record->flowTo = {to, lost, unseen};
    record->flowPredictions = {{{7, {75, 70}}}, {{7, {62, 72}}}};

    auto feature = [](int id, float x, float y, int status1, std::uint64_t age) {
        tracker::Feature f;
        f.id = id;
        f.cameraIndex[0] = 0;
        // A second status of 0 also sets the camera index to -1, so the feature exists in the
        // first camera only. Otherwise its second point lies 8 pixels further left.
        f.cameraIndex[1] = status1 == 0 ? -1 : 1;
        f.status[0] = 1;
        f.status[1] = status1;
        f.point[0] = {x, y};
        f.point[1] = {x - 8, y};
        f.age = age;
        return f;
    };
    record->features = {feature(1, 40, 40, 0, 0), feature(2, 80, 40, 2, 6), feature(3, 120, 40, 0, 6),
                        feature(4, 40, 80, 1, 11)};
    // Runs parallel to the features: ids 2 and 4 refer to map points 0 and 1, and -1 means none.
    // The projections are listed per camera, then per map point.
    record->featureMapPoint = {-1, 0, -1, 1};
    record->mapPointProjections = {{{84, 50}, {30, 90}}, {{70, 45}, {-1, -1}}};
    record->segments = {{0, {10, 110}, {60, 115}}, {1, {10, 110}, {60, 115}}};

    FrameVisualization::VisualUpdateTrack track;
    track.used = true;
    track.kind = 0;
    track.frameIndex[0] = 0;
    track.frameIndex[1] = 1;
    // Each vector holds three points as x, y pairs. In the second frame a 0, 0 pair marks a
    // missing point: the middle observation is absent there, which is what turns the middle point
    // orange in the first camera.
    track.observed[0] = (Eigen::VectorXd(6) << 100, 70, 105, 75, 110, 78).finished();
    track.projected[0] = (Eigen::VectorXd(6) << 101, 72, 106, 77, 111, 80).finished();
    track.observed[1] = (Eigen::VectorXd(6) << 90, 70, 0, 0, 100, 78).finished();
    track.projected[1] = (Eigen::VectorXd(6) << 0, 0, 96, 77, 101, 80).finished();
    FrameVisualization::VisualUpdateTrack unused = track;
    unused.used = false;
    unused.frameIndex[1] = -1;
    // Lifts y alone, from 70 to 30 for the first point, so the unused track can be probed apart
    // from the used one. The late track's projections below move 60 pixels left instead, from x =
    // 101 to 41.
    for (int k = 0; k < 6; k += 2) unused.observed[0](k + 1) -= 40;
    FrameVisualization::VisualUpdateTrack late = track;
    late.stage = 2;
    late.frameIndex[1] = -1;
    for (int k = 0; k < 6; k += 2) late.projected[0](k) -= 60;
    record->visualUpdateTracks = {track, unused, late};

    // The three lists run in parallel. The last first-camera point, at x = 170, lies outside its
    // 160-pixel tile, so the golden image also covers that case.
    record->epipolarFirst = {{30, 20}, {150, 60}, {170, 60}};
    record->epipolarSecond = {{25, 22}, {140, 61}, {10, 10}};
    record->epipolarCurves = {{{15, 18}, {25, 22}, {35, 26}}, {{130, 58}, {140, 61}}, {{0, 0}, {5, 5}}};

    record->vpsCamera = 1;
    record->vpsPoints = {{40, 30}, {100, 100}, {200, 30}};
    record->vpsProjectionsA = {{44, 34}, {104, 96}, {204, 34}};
    record->vpsProjectionsB = {{36, 26}, {160, 130}, {196, 26}};
    record->vpsFlags = {0, 1, 0};
    return record;
}

TEST_F(VisualizationHelperTest, EachOverlaySwitch) {
    auto helper = VisualizationHelper::create(160, 120, parameters);
    auto record = overlayRecord();
    using Settings = api::VisualizationSettings;
    const std::pair<const char *, bool Settings::*> switches[] = {
        {"overlap", &Settings::displayOverlap},
        {"masks", &Settings::displayFeatureDetectionMask},
        {"tracks", &Settings::displayTracks},
        {"tracks_all", &Settings::displayTracksAll},
        {"flow", &Settings::displayFlow},
        {"flow_status", &Settings::displayFlowStatus},
        {"corners", &Settings::displayCorners},
        {"visual_updates", &Settings::displayVisualUpdates},
        {"epipolar", &Settings::displayStereoEpipolarCurves},
        {"vps", &Settings::displayVps},
    };
    for (const auto &[name, field] : switches) {
        // Clears the switch of the previous round, so each golden image shows one overlay alone.
        parameters.visualizationSettings = Settings();
        parameters.visualizationSettings.*field = true;
        parameters.tracker.flowVisualizationMode = 1;
        const cv::Mat image = render(*helper, *record);
        EXPECT_GT(cv::norm(image, record->image, cv::NORM_INF), 0.0) << name;
        api_test::expectMatchesGolden(image, std::string("overlay_") + name);
    }

    parameters.visualizationSettings = Settings();
    parameters.visualizationSettings.displayOverlap = true;
    parameters.visualizationSettings.displayFeatureDetectionMask = true;
    const cv::Mat shaded = render(*helper, *record);
    // Overlap 0 lies in camera 1's tile (x from 10, truncated) and lifts red: 110 / 2 + 128.
    EXPECT_EQ(pixel(shaded, 160 + 10, 30), cv::Vec3b(183, 110, 110));
    EXPECT_EQ(pixel(shaded, 160 + 9, 30), cv::Vec3b(110, 110, 110));
    // Ends are truncated and exclusive: 50.9 becomes 50, so column 49 is the last one shaded, and
    // row 59 is the last before 60.
    EXPECT_EQ(pixel(shaded, 160 + 49, 59), cv::Vec3b(183, 110, 110));
    EXPECT_EQ(pixel(shaded, 160 + 50, 59), cv::Vec3b(110, 110, 110));
    EXPECT_EQ(pixel(shaded, 160 + 49, 60), cv::Vec3b(110, 110, 110));
    EXPECT_EQ(pixel(shaded, 120, 100), cv::Vec3b(90, 173, 90));
    // The mask is 0 in the top 15 rows of camera 0: red gains 128.
    EXPECT_EQ(pixel(shaded, 5, 14), cv::Vec3b(218, 90, 90));
    EXPECT_EQ(pixel(shaded, 5, 15), cv::Vec3b(90, 90, 90));

    parameters.visualizationSettings = Settings();
    parameters.visualizationSettings.displayCorners = true;
    const cv::Mat corners = render(*helper, *record);
    // s = 160 / 1280: radius 1 circles. Age 0 keeps full green, age 6 is halfway
    // to grey, age 11 full colour again; tracked in both cameras is magenta.
    EXPECT_EQ(pixel(corners, 41, 40), cv::Vec3b(0, 255, 0));
    // The probes sit one pixel right of the centres, on the circle. Halfway is the midpoint with
    // grey 153: (0 + 153) / 2 gives 76 and (255 + 153) / 2 gives 204.
    EXPECT_EQ(pixel(corners, 121, 40), cv::Vec3b(76, 204, 76));
    EXPECT_EQ(pixel(corners, 81, 40), cv::Vec3b(204, 76, 204));
    // The same feature in the second tile: 80 - 8 = 72, plus one for the circle, plus the tile
    // offset of 160.
    EXPECT_EQ(pixel(corners, 160 + 73, 40), cv::Vec3b(204, 76, 204));
    EXPECT_EQ(pixel(corners, 41, 80), cv::Vec3b(255, 0, 255));

    parameters.visualizationSettings = Settings();
    parameters.visualizationSettings.displayVisualUpdates = true;
    const cv::Mat updates = render(*helper, *record);
    // Used kind-0 track: black observed points; the middle one has no
    // counterpart in camera 1 and is orange. An unused track is blue; stage 2
    // draws only its projections in dark red.
    EXPECT_EQ(pixel(updates, 100, 72), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(pixel(updates, 105, 74), cv::Vec3b(255, 128, 0));
    EXPECT_EQ(pixel(updates, 100, 32), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(pixel(updates, 41, 74), cv::Vec3b(170, 0, 0));
}

TEST_F(VisualizationHelperTest, ModesThatShowOnlyTheImage) {
    auto helper = VisualizationHelper::create(160, 120, parameters);
    auto record = overlayRecord();
    api::VisualizationSettings everything;
    everything.displayCorners = everything.displayVisualUpdates = everything.displayOverlap = true;
    everything.displayFeatureDetectionMask = everything.displayTracks = everything.displayTracksAll = true;
    everything.displayFlow = everything.displayFlowStatus = everything.displayStereoEpipolarCurves = true;
    everything.displayVps = true;
    for (int mode : {0, 1, 5, 8}) {
        parameters.visualizationSettings = everything;
        // Set after the whole settings record is copied, since the copy would overwrite the mode.
        parameters.visualizationSettings.mode = mode;
        EXPECT_EQ(cv::norm(render(*helper, *record), record->image, cv::NORM_INF), 0.0) << mode;
    }
    parameters.visualizationSettings = everything;
    const cv::Mat all = render(*helper, *record);
    api_test::expectMatchesGolden(all, "overlay_everything");

    // A record the stages never filled shows only the image.
    FrameVisualization bare;
    bare.image = record->image;
    bare.frameRects = record->frameRects;
    EXPECT_EQ(cv::norm(render(*helper, bare), bare.image, cv::NORM_INF), 0.0);
}

// Paints its debug view in a colour per kind, so the view drawn shows.
struct PaintingImage : tracker::test::StubImage {
    void visualize(cv::Mat &out, int kind) const override {
        out.setTo(cv::Scalar(10 + 40 * kind, 200 - 40 * kind, 7, 255));
    }
};

TEST_F(VisualizationHelperTest, TrackerImageModes) {
    auto helper = VisualizationHelper::create(160, 120, parameters);
    auto record = overlayRecord();
    record->trackerImage = std::make_shared<PaintingImage>();
    // Keeps only the used track, so the probe at (100, 72) can't be affected by the other two.
    record->visualUpdateTracks.resize(1);
    for (int mode : {3, 4, 6, 7}) {
        parameters.visualizationSettings = api::VisualizationSettings();
        parameters.visualizationSettings.mode = mode;
        const cv::Mat image = render(*helper, *record);
        const int kind = mode == 3 ? 0 : mode == 4 ? 1 : mode == 6 ? 2 : 3;
        // The debug view fills the primary (first) camera's tile only.
        EXPECT_EQ(pixel(image, 150, 5), cv::Vec3b(10 + 40 * kind, 200 - 40 * kind, 7)) << mode;
        EXPECT_EQ(pixel(image, 165, 5), cv::Vec3b(110, 110, 110)) << mode;
        // Disparity and depth views also get the corners and the first
        // observation of each visual-update track, in the primary view.
        const cv::Vec3b corner = pixel(image, 41, 40);
        const cv::Vec3b update = pixel(image, 100, 72);
        if (mode >= 6) {
            EXPECT_EQ(corner, cv::Vec3b(0, 255, 0)) << mode;
            EXPECT_EQ(update, cv::Vec3b(0, 0, 0)) << mode;
        } else {
            EXPECT_EQ(corner, pixel(image, 150, 5)) << mode;
            EXPECT_EQ(update, pixel(image, 150, 5)) << mode;
        }
    }
}

TEST_F(VisualizationHelperTest, DepthFrame) {
    auto helper = VisualizationHelper::create(40, 30, parameters);
    // An empty depth matrix is accepted and gives a single black canvas of the helper's size,
    // without the second half that a real depth image gets below.
    auto blank = helper->prepareDepthFrame(cv::Mat(), 0.001, true, nullptr, nullptr);
    EXPECT_EQ(blank->image.size(), cv::Size(40, 30));
    EXPECT_EQ(cv::countNonZero(blank->image.reshape(1)), 0);

    // Larger than the helper: cropped to its size, warned once.
    const cv::Mat large(50, 60, CV_16UC1, cv::Scalar(2000));
    testing::internal::CaptureStderr();
    auto beside = helper->prepareDepthFrame(large, 0.001, false, nullptr, nullptr);
    helper->prepareDepthFrame(large, 0.001, false, nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Lumorix WARN: NOTE: depth image is cropped in visualization\n");
    EXPECT_EQ(beside->frameRects, (std::vector<cv::Rect>{cv::Rect(0, 0, 40, 30), cv::Rect(40, 0, 40, 30)}));
    EXPECT_EQ(beside->image.size(), cv::Size(80, 30));
    // The last pixel of the depth half, with the same grey as in the colour and depth test: 2 m *
    // 63.75 = 127.5, rounded to 128. The next column starts the black canvas.
    EXPECT_EQ(pixel(beside->image, 39, 29), cv::Vec3b(128, 128, 128));
    EXPECT_EQ(pixel(beside->image, 40, 0), cv::Vec3b(0, 0, 0));

    parameters.slam.useSlam = true;
    auto rows = helper->prepareDepthFrame(large, 0.001, false, picture(40, 30, 1), picture(40, 30, 2));
    EXPECT_EQ(rows->frameRects.size(), 4u);
    EXPECT_EQ(rows->image.size(), cv::Size(80, 60));
    // The second row starts at y = 30 and its right half at x = 40, so this is the second
    // picture's first pixel. The picture is a pure function of its arguments, so a fresh one can
    // serve as the reference.
    EXPECT_EQ(pixel(rows->image, 40, 30), pixel(picture(40, 30, 2)->getMat(), 0, 0));

    // SLAM is still switched on, yet the result is the depth alone at 40 x 30.
    parameters.tracker.useStereo = false;
    auto alone = helper->prepareDepthFrame(large, 0.001, false, nullptr, nullptr);
    EXPECT_EQ(alone->image.size(), cv::Size(40, 30));
}

TEST_F(VisualizationHelperTest, FrameInputAndRenderThreadShareTheTemplate) {
    auto helper = VisualizationHelper::create(64, 48, parameters);
    auto a = picture(64, 48, 1), b = picture(64, 48, 2);
    // Fills the template before the thread starts; otherwise the first render target could be
    // requested while it is still empty, which is fatal.
    auto first = helper->prepareStereoFrames(a, b);
    // The thread uses the helper and both pictures by reference, so it must be joined before they
    // go out of scope. The record being drawn is never touched by the thread, which leaves the
    // template as the state both sides use.
    std::thread input([&] {
        for (int i = 0; i < 200; ++i) helper->prepareStereoFrames(a, b);
    });
    for (int i = 0; i < 200; ++i) {
        auto target = helper->createRenderTarget();
        EXPECT_EQ(target->getWidth(), 128);
        helper->visualize(*first, *target);
    }
    input.join();
}

}  // namespace
