/*
 * Checks bitmap images through the interface their callers use: a factory is built from
 * parameters, makes mono images or stereo pairs, and the images are then asked for pixels,
 * features, tracks, depth or a duplicate test. Inputs are seeded noise or rendered scenes, so
 * results can be compared with known pixels, motions and distances. The first image a factory
 * makes fixes its image size and camera geometry for later ones, so the order of creation matters
 * within a test. Fatal errors are checked in death tests, and the last tests cover the free
 * functions for rotation and brightness.
 */
#include "parameters/parameters.hpp"
#include "tracker/image_implementation.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tracker/camera/depth_frame.hpp"
#include "tracker/image_factory.hpp"
#include "tracker/image_test_support.hpp"

namespace tracker {
namespace {

// One identity transform sets a factory up for a single camera; tests that later ask such a
// factory for a pair rely on it having no stereo geometry.
const std::vector<Eigen::Matrix4d> kMonoImage = {Eigen::Matrix4d::Identity()};

// Resetting the state of OpenCV's generator makes calls with the same size and seed return equal
// pixels, whatever ran before. The upper bound of randu is exclusive, so values run from 0 to 255.
std::unique_ptr<util::Bitmap> randomGrey(int width, int height, int seed = 1) {
    auto bitmap = util::Bitmap::create(width, height, 1, util::Bitmap::UINT8);
    cv::theRNG().state = std::uint64_t(seed);
    cv::randu(bitmap->getMat(), 0, 256);
    return bitmap;
}

// Each call makes a new camera object, so a test that compares camera pointers must keep the
// returned one.
std::shared_ptr<const Camera> fisheye(int width = 640, int height = 480) {
    return synthetic::makeCamera(
        synthetic::kannalaBrandtIntrinsics(width, height, 300.0, {0.05, -0.01, 0.002, -0.0005}), width, height);
}

// The cast throws std::bad_cast for an image that is not a CpuImage. The reference points into the
// image, which must outlive its use.
const cv::Mat &matOf(const Image &image) { return dynamic_cast<const CpuImage &>(image).getMat(); }

TEST(ImageFactory, ConvertsToGreyAndCopiesIntoPooledBitmaps) {
    odometry::Parameters parameters;
    auto factory = Image::Factory::build(parameters);
    const auto camera = test::pinhole640();
    // Channel 0 carries the red weight, a fourth channel is ignored.
    for (int channels : {3, 4}) {
        SCOPED_TRACE(channels);
        auto colour = util::Bitmap::createZeroed(640, 480, channels, util::Bitmap::UINT8);
        // Channel 0 alone is set, so the result shows which weight it gets: 0.299 x 200 = 59.8
        // rounds to 60, while the blue weight 0.114 would give 23. The 77 would shift the result
        // if the fourth channel were mixed in.
        colour->getMat().setTo(cv::Scalar(200, 0, 0, 77));
        const auto image = factory->createMono(*colour, camera, 0, kMonoImage);
        EXPECT_EQ(matOf(*image).type(), CV_8UC1);
        EXPECT_EQ(matOf(*image).at<uchar>(10, 10), 60);  // 0.299 x 200
        EXPECT_EQ(image->getCamera(), camera);
    }
    // A grey bitmap without undistortion is copied: the image owns its pixels.
    auto grey = randomGrey(640, 480);
    const auto image = factory->createMono(*grey, camera, 1, kMonoImage);
    EXPECT_EQ(image->cameraIndex, 1);
    EXPECT_NE(image->getBitmapPointer(), grey.get());
    EXPECT_EQ(image->getSharedBitmap().get(), image->getBitmapPointer());
    EXPECT_EQ(cv::norm(matOf(*image), grey->getMat(), cv::NORM_INF), 0.0);
    // Clearing the source after the image was made must leave the image's noise in place; a shared
    // buffer would give a difference of 0 here.
    grey->getMat().setTo(0);
    EXPECT_GT(cv::norm(matOf(*image), grey->getMat(), cv::NORM_INF), 0.0);
    // The matrix is a view of the bitmap's memory, not a second copy, so both accessors show the
    // same pixels.
    EXPECT_EQ(matOf(*image).data, image->getBitmapPointer()->getMat().data);
}

TEST(ImageFactory, UndistortsIntoTheTargetCamerasImage) {
    odometry::Parameters parameters;
    parameters.tracker.useRectification = true;
    // Only the width is set; the height follows the aspect ratio of the input: 480 x 320 / 640 =
    // 240.
    parameters.tracker.undistortedFrameWidth = 320;
    auto factory = Image::Factory::build(parameters);
    const auto camera = fisheye();
    auto grey = randomGrey(640, 480);
    const auto first = factory->createMono(*grey, camera, 0, kMonoImage);
    EXPECT_EQ(first->width, 320);
    EXPECT_EQ(first->height, 240);
    // The undistorted image carries a camera of its own, since the input camera no longer
    // describes its pixels.
    EXPECT_NE(first->getCamera(), camera);
    int w = 0, h = 0;
    first->getCamera()->getImageSize(w, h);
    EXPECT_EQ(cv::Size(w, h), cv::Size(320, 240));
    // A colour bitmap after a grey one is converted before undistortion.
    auto colour = util::Bitmap::createZeroed(640, 480, 3, util::Bitmap::UINT8);
    cv::Mat planes[3] = {grey->getMat(), grey->getMat(), grey->getMat()};
    // The bitmap already has the merged size and type, so merge writes into its memory. Three
    // equal planes convert back to the same grey because the weights 0.299, 0.587 and 0.114 add up
    // to 1; rounding explains the tolerance of 1 below.
    cv::merge(planes, 3, colour->getMat());
    const auto second = factory->createMono(*colour, camera, 0, kMonoImage);
    EXPECT_EQ(second->width, 320);
    EXPECT_LE(cv::norm(matOf(*first), matOf(*second), cv::NORM_INF), 1.0);
    // The second camera of a factory set up by a mono image has no
    // undistorter: its bitmap is converted, never left empty.
    auto pair = factory->createStereo(*grey, *grey, camera, camera, kMonoImage);
    EXPECT_EQ(pair.first->cameraIndex, 0);
    EXPECT_EQ(pair.second->cameraIndex, 1);
    // The full width, not 320, shows that this image skipped the undistortion the first one went
    // through.
    EXPECT_EQ(pair.second->width, 640);
    EXPECT_EQ(cv::norm(matOf(*pair.second), grey->getMat(), cv::NORM_INF), 0.0);
}

TEST(ImageFactoryDeathTest, RefusesBitmapsItCannotProcess) {
    odometry::Parameters parameters;
    auto factory = Image::Factory::build(parameters);
    const auto camera = test::pinhole640(100.0);
    auto grey = randomGrey(64, 48);
    std::vector<std::shared_ptr<Image>> held;
    // Holding the images keeps their buffers out of the pool, so the next request is the hundred
    // and first and exceeds the capacity.
    for (int i = 0; i < 100; ++i) held.push_back(factory->createMono(*grey, camera, 0, kMonoImage));
    EXPECT_DEATH(factory->createMono(*grey, camera, 0, kMonoImage),
                 "Allocator `image frame buffer` reached max capacity: 100\\.");
    // Without returning the buffers, the cases below could die of the full pool instead of their
    // own error. Death statements run in a child process, so this factory is unchanged by them.
    held.clear();
    EXPECT_DEATH(factory->createMono(*util::Bitmap::createZeroed(64, 48, 2, util::Bitmap::UINT8), camera, 0, kMonoImage),
                 "Input image has unsupported amount of channels");
    EXPECT_DEATH(factory->createMono(*randomGrey(64, 40), camera, 0, kMonoImage),
                 "Input image of 64x40 pixels, but the images of this session are 64x48");
    EXPECT_DEATH(factory->createMono(*util::Bitmap::createZeroed(64, 48, 1, util::Bitmap::UINT16), camera, 0, kMonoImage),
                 "Input image must have 8-bit channels");
    auto empty = Image::Factory::build(parameters);
    // An empty transform list raises an exception rather than ending the process, so it is checked
    // without a death test.
    EXPECT_THROW(empty->createMono(*grey, camera, 0, {}), std::out_of_range);
}

TEST(ImageFactory, AMonoFactoryHasNoStereoGeometry) {
    odometry::Parameters parameters;
    // Stereo depth refuses images that are neither rectified nor declared as needing no
    // undistortion; this flag lets the call below through.
    parameters.tracker.skipImageUndistortion = true;
    auto factory = Image::Factory::build(parameters);
    const auto camera = test::pinhole640();
    test::PlaneView view(camera);
    const auto frame = test::bitmapOf(view.render());
    // The image itself is dropped; making it sets the factory up with one transform before the
    // pair arrives.
    factory->createMono(*frame, camera, 0, kMonoImage);
    // The disparity of a pair is computed, but the all-zero reprojection of
    // the mono road turns it into no depth.
    auto pair = factory->createStereo(*frame, *test::bitmapOf(view.render(test::planeMotion(-20, 0, 400))), camera,
                                      camera, kMonoImage);
    pair.first->computeStereoDepth(*pair.second);
    ASSERT_TRUE(pair.first->getSharedDepthBitmap());
    // Over 1000 entries reach 160, so the missing depth checked next does not come from a lack of
    // disparities.
    EXPECT_GT(cv::countNonZero(pair.first->getSharedDepthBitmap()->getMat() >= 16 * 10), 1000);
    EXPECT_LT(pair.first->getDepth(Eigen::Vector2f(320, 240)), 0.0f);
}

TEST(ImageImplementation, DuplicateTestComparesPyramids) {
    odometry::Parameters parameters;
    parameters.tracker.duplicateFrameThreshold = 0.0;
    auto factory = Image::Factory::build(parameters);
    const auto camera = test::pinhole640();
    test::PlaneView view(camera);
    const cv::Mat frame = view.render();
    const auto a = factory->createMono(*test::bitmapOf(frame), camera, 0, kMonoImage);
    const auto b = factory->createMono(*test::bitmapOf(frame), camera, 0, kMonoImage);
    cv::Mat changed = frame.clone();
    // Flipping the lowest bit changes the grey value by exactly 1, the smallest possible
    // difference.
    changed.at<uchar>(200, 300) ^= 1;
    const auto c = factory->createMono(*test::bitmapOf(changed), camera, 0, kMonoImage);
    EXPECT_FALSE(a->differsFrom(*b));
    EXPECT_FALSE(a->differsFrom(*a));
    EXPECT_TRUE(c->differsFrom(*a)) << "threshold 0: one changed pixel differs";
    // The images see this change although the factory was built earlier, because the parameters
    // are referred to, not copied. They must therefore outlive the factory and its images.
    parameters.tracker.duplicateFrameThreshold = 0.1;
    EXPECT_FALSE(c->differsFrom(*a)) << "a mean difference far below 0.1";
    // A frame 3 pixels further moves the coarse derivatives by 2 or more per
    // pixel, whatever the fine threshold.
    parameters.tracker.duplicateFrameThreshold = 1e9;
    const auto moved = factory->createMono(*test::bitmapOf(view.render(test::planeMotion(3, 0, 400))), camera, 0,
                                           kMonoImage);
    EXPECT_TRUE(moved->differsFrom(*a));

    const auto pyramids = ImagePyramid::Factory::build(parameters.tracker);
    // Both pyramids are held at once, so the pool cannot hand the same one out twice. Pyramids of
    // unequal image size must count as different under any threshold.
    const auto small = pyramids->buildPyramid(frame(cv::Rect(0, 0, 320, 240)).clone());
    const auto large = pyramids->buildPyramid(frame);
    EXPECT_TRUE(imagePyramidsDiffer(small->levels(), large->levels(), 1e9));
    EXPECT_FALSE(imagePyramidsDiffer(large->levels(), large->levels(), 0.0));
}

TEST(ImageImplementation, TracksDetectsAndDrawsThroughTheSharedObjects) {
    odometry::Parameters parameters;
    auto factory = Image::Factory::build(parameters);
    const auto camera = test::pinhole640();
    test::PlaneView view(camera);
    const util::SE3 motion = test::planeMotion(3.3, -2.1, 400);
    auto previous = factory->createMono(*test::bitmapOf(view.render()), camera, 0, kMonoImage);
    auto current = factory->createMono(*test::bitmapOf(view.render(motion)), camera, 0, kMonoImage);

    // Before any tracking the pyramid view draws nothing.
    cv::Mat canvas(480, 640, CV_8UC3, cv::Scalar::all(5));
    previous->visualize(canvas, 0);
    EXPECT_EQ(cv::countNonZero(canvas.reshape(1) != 5), 0);

    std::vector<cv::Point2f> corners;
    previous->detectFeatures({}, 20, corners, nullptr);
    ASSERT_EQ(corners.size(), 200u);
    std::vector<cv::Point2f> points;
    std::vector<int> statuses;
    // The factory may go: its images keep what they need.
    factory.reset();
    // Corners lie in the previous image and the results in the current one. Tracking also builds
    // the pyramid of the previous image, which is why its view draws something further down.
    current->trackFeatures(*previous, corners, points, statuses, false, 0);
    ASSERT_EQ(points.size(), corners.size());
    int good = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        cv::Point2f truth;
        ASSERT_TRUE(view.truth(corners[i], motion, truth));
        // The conditional binds weakest, so a point counts when it is both tracked and within 0.15
        // pixels of the true position. The bound of 190 lets 10 of the 200 corners fail.
        good += statuses[i] == TRACKED && cv::norm(points[i] - truth) < 0.15 ? 1 : 0;
    }
    EXPECT_GE(good, 190);
    previous->visualize(canvas, 0);
    EXPECT_GT(cv::countNonZero(canvas.reshape(1) != 5), 0);
    EXPECT_FALSE(current->hasDepth());
}

TEST(ImageImplementationDeathTest, StereoDepthNeedsRectifiedImagesAndImagesOfOneKind) {
    odometry::Parameters parameters;
    auto factory = Image::Factory::build(parameters);
    const auto camera = test::pinhole640(100.0);
    auto grey = randomGrey(64, 48);
    // Two transforms give the factory a real stereo geometry, so the failure below comes from the
    // images not being rectified.
    auto pair = factory->createStereo(*grey, *grey, camera, camera,
                                      {Eigen::Matrix4d::Identity(), test::planeMotion(-10, 0, 100).matrix()});
    EXPECT_DEATH(pair.first->computeStereoDepth(*pair.second), "Lumorix ERROR: x:88");
    EXPECT_DEATH(pair.first->getDepthScale(), "Depth image not supported");
    cv::Mat canvas(48, 64, CV_8UC4);
    EXPECT_DEATH(pair.first->visualize(canvas, 1), "not supported");

    // Pre-tracked images have no bitmap to build a pyramid from, so tracking against one or
    // comparing with one must be fatal.
    auto preTracked = Image::PreTrackedFactory::build(parameters);
    const auto other = preTracked->createPrimary(64, 48, {}, camera, kMonoImage);
    std::vector<cv::Point2f> points;
    std::vector<int> statuses;
    EXPECT_DEATH(pair.first->trackFeatures(*other, {{1, 1}}, points, statuses, false, 0), "Lumorix ERROR: x:[0-9]+");
    EXPECT_DEATH(pair.first->differsFrom(*other), "Lumorix ERROR: x:[0-9]+");
}

TEST(ImageImplementation, StereoDepthOfARectifiedFisheyePair) {
    odometry::Parameters parameters;
    parameters.tracker.useRectification = true;
    const auto camera = fisheye();
    const synthetic::Rig rig = synthetic::Rig::stereo(camera, camera, 0.12);
    const util::SE3 imuToWorld(Eigen::Vector3d(0.3, 0.2, 1.4), Eigen::Quaterniond::Identity());
    static const synthetic::Scene room = synthetic::Scene::room();
    cv::Mat frames[2];
    util::SE3 cameraToWorld[2];
    for (int i = 0; i < 2; ++i) {
        // Camera to IMU, then IMU to world: the same poses render the frames and later cast the
        // rays for the true distances.
        cameraToWorld[i] = imuToWorld * rig.cameras[std::size_t(i)].cameraToImu();
        synthetic::Renderer renderer(room, camera);
        frames[i] = renderer.renderGrey(cameraToWorld[i]);
    }
    const std::vector<Eigen::Matrix4d> transforms = {rig.cameras[0].imuToCamera, rig.cameras[1].imuToCamera};
    auto factory = Image::Factory::build(parameters);
    auto pair = factory->createStereo(*test::bitmapOf(frames[0]), *test::bitmapOf(frames[1]), camera, camera,
                                      transforms);
    Image &left = *pair.first;
    std::vector<cv::Point2f> corners;
    // Corners are found in the rectified image, so their coordinates suit its depth lookup and its
    // camera alike.
    left.detectFeatures({}, 15, corners, nullptr);
    ASSERT_GT(corners.size(), 150u);
    left.computeStereoDepth(*pair.second);
    const std::shared_ptr<util::Bitmap> disparity = left.getSharedDepthBitmap();
    ASSERT_TRUE(disparity);
    left.computeStereoDepth(*pair.second);
    EXPECT_EQ(left.getSharedDepthBitmap(), disparity) << "computed once";

    int valid = 0, accurate = 0;
    for (const cv::Point2f &c : corners) {
        const float depth = left.getDepth(Eigen::Vector2f(c.x, c.y));
        // A depth of zero or less means none was found; such corners count neither for nor against
        // the accuracy.
        if (depth <= 0) continue;
        ++valid;
        Eigen::Vector3d ray;
        ASSERT_TRUE(left.getCamera()->pixelToRay(Eigen::Vector2d(c.x, c.y), ray));
        const synthetic::Hit hit =
            room.cast(cameraToWorld[0].translation, cameraToWorld[0].rotationMatrix() * ray);
        accurate += std::abs(depth - hit.distance) <= 0.03 * hit.distance ? 1 : 0;
    }
    std::printf("depth within 3 %% at %d of %d corners with a disparity (%zu corners)\n", accurate, valid,
                corners.size());
    EXPECT_GT(valid, int(corners.size()) / 2);
    EXPECT_GE(accurate, 0.9 * valid);
}

TEST(ImageFunctions, RotateByQuarterTurns) {
    const cv::Mat source = (cv::Mat_<uchar>(2, 3) << 1, 2, 3, 4, 5, 6);
    struct Case {
        int turns;
        cv::Mat expected;
    };
    const cv::Mat clockwise = (cv::Mat_<uchar>(3, 2) << 4, 1, 5, 2, 6, 3);
    const cv::Mat counter = (cv::Mat_<uchar>(3, 2) << 3, 6, 2, 5, 1, 4);
    const cv::Mat half = (cv::Mat_<uchar>(2, 3) << 6, 5, 4, 3, 2, 1);
    for (const Case &c : {Case{1, clockwise}, Case{-1, counter}, Case{3, counter}, Case{2, half}, Case{-6, half},
                          Case{4, source}, Case{0, source}}) {
        SCOPED_TRACE(c.turns);
        cv::Mat out;
        rotateImage(source, out, c.turns);
        ASSERT_EQ(out.size(), c.expected.size());
        EXPECT_EQ(cv::norm(out, c.expected, cv::NORM_INF), 0.0);
        // In place.
        cv::Mat inPlace = source.clone();
        rotateImage(inPlace, inPlace, c.turns);
        ASSERT_EQ(inPlace.size(), c.expected.size());
        EXPECT_EQ(cv::norm(inPlace, c.expected, cv::NORM_INF), 0.0);
    }
}

TEST(ImageFunctions, NormalizeBrightnessMovesMeanAndSpread) {
    cv::Mat reference(60, 80, CV_8UC1), image(60, 80, CV_8UC1);
    cv::theRNG().state = 5;
    cv::randn(reference, 140, 30);
    cv::randn(image, 70, 12);
    cv::Mat unchanged = image.clone();
    normalizeBrightness(reference, unchanged, 0.0);
    EXPECT_EQ(cv::norm(unchanged, image, cv::NORM_INF), 0.0);

    cv::Scalar m, s, mr, sr;
    cv::meanStdDev(reference, mr, sr);
    normalizeBrightness(reference, image, 1.0);
    cv::meanStdDev(image, m, s);
    EXPECT_NEAR(m[0], mr[0], 0.6);
    EXPECT_NEAR(s[0], sr[0], 0.6);

    // A uniform image has no spread: it only takes the reference's mean.
    cv::Mat flat(60, 80, CV_8UC1, cv::Scalar(30));
    normalizeBrightness(reference, flat, 1.0);
    EXPECT_EQ(cv::countNonZero(flat != cvRound(mr[0])), 0);
}

}  // namespace
}  // namespace tracker
