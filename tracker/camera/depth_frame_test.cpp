/*
 * Checks depth lookups, point clouds and stereo depth against a rendered plane of known distance
 * or small depth images filled by hand. The depth tests follow one path: a metric depth map
 * becomes a 16-bit bitmap, `set` fixes sizes, scale and cameras, `setDepthSource` hands over the
 * bitmap, and only then are points read. That order matters because `set` drops the depth already
 * held. The factory tests start from a pair of stereo frames instead and look at the depth frame
 * attached to the first. The last tests cover images that wrap a depth frame, and the fatal errors
 * of images without depth.
 */
#include "parameters/parameters.hpp"
#include "tracker/camera/depth_frame.hpp"

#include <cmath>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "testing/world.hpp"
#include "tracker/camera/test_support.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/camera/frame_test_support.hpp"
#include "tracker/image.hpp"
#include "tracker/stereo_disparity.hpp"

namespace tracker {
namespace {

constexpr int kWidth = 640, kHeight = 480;
constexpr double kFocal = 500;

// The focal length scales with the width, so a smaller image keeps the horizontal field of view:
// 640 pixels use 500, 40 pixels use 31.25.
std::shared_ptr<const Camera> camera(int width = kWidth, int height = kHeight) {
    return synthetic::makeCamera(synthetic::pinholeIntrinsics(width, height, kFocal * width / kWidth), width, height);
}

/// A pose `offset` to the right of `pose`, in its own camera frame.
util::SE3 shifted(const util::SE3 &pose, double offset) {
    Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
    shift(0, 3) = offset;
    // Multiplying on the right applies the offset along the camera's own x axis. On the left it
    // would act along world x, which is the viewing direction in `PlaneWorld`, and the camera
    // would move towards the plane.
    return util::SE3::fromMatrix(pose.matrix() * shift);
}

/// A textured plane facing a camera at the origin that looks along +x.
struct PlaneWorld {
    explicit PlaneWorld(double distance)
        : scene(synthetic::Scene::plane({distance, 0, 0}, {-1, 0, 0}, 8, 6, 0.005, 7)),
          pose(synthetic::lookAt({0, 0, 0}, {1, 0, 0})) {}

    // Renders two different measures for each view: `depth` is the z coordinate in the camera
    // frame, compared with point z, and `range` is the length of the viewing ray, compared with
    // `getDepth`. They differ away from the optical axis.
    synthetic::RenderResult render(const std::shared_ptr<const Camera> &cam, const util::SE3 &at) const {
        synthetic::Renderer renderer(scene, cam);
        synthetic::RenderOptions options;
        options.depth = true;
        options.range = true;
        synthetic::RenderResult result;
        renderer.render(at, options, result);
        return result;
    }

    synthetic::Scene scene;
    util::SE3 pose;
};

// `unitsPerMetre` must be the inverse of the depth scale given to `set`: with 1e4 here and 1e-4
// there, 1.5 m is stored as 15000 and read back as 1.5 m.
std::shared_ptr<util::Bitmap> depth16(const cv::Mat &metres, double unitsPerMetre) {
    cv::Mat d = synthetic::toDepth16(metres, unitsPerMetre);
    return synthetic::toBitmap(d);
}

TEST(DepthFrame, AlignedDepthImageGivesPointsToHalfADepthUnit) {
    const PlaneWorld world(1.5);
    const auto cam = camera();
    const synthetic::RenderResult truth = world.render(cam, world.pose);
    odometry::Parameters parameters;
    auto frame = DepthFrame::create(parameters);
    // Aligned depth shares the camera's frame, so both IMU transforms can be null.
    frame->set(kWidth, kHeight, 1e-4, 1, cam, cam, nullptr, nullptr);
    frame->setDepthSource(depth16(truth.depth, 1e4), nullptr);
    ASSERT_TRUE(frame->hasDepth());
    double worst = 0;
    for (int y = 0; y < kHeight; y += 7) {
        for (int x = 0; x < kWidth; x += 7) {
            Eigen::Vector3f p;
            ASSERT_GT(frame->getPoint(Eigen::Vector2f(x + 0.7f, y + 0.2f), p), 0.0f);
            worst = std::max(worst, std::abs(p.z() - truth.depth.at<double>(y, x)));
            // Rounding to half a unit moves z by up to 0.5e-4 m. The ray is longer than z by a
            // factor of about 1.28 at the image corners, so its error stays near 0.64e-4 m and
            // fits the 1e-4 tolerance.
            EXPECT_NEAR(frame->getDepth(Eigen::Vector2f(x, y)), truth.range.at<double>(y, x), 1e-4);
        }
    }
    // Half a unit of 1e-4 m is the rounding error of the 16-bit image; the extra 1e-6 leaves room
    // for float arithmetic.
    EXPECT_LE(worst, 0.5e-4 + 1e-6);
    RecordProperty("worstDepthError", std::to_string(worst));
}

TEST(DepthFrame, ScalesBetweenCameraAndDepthImageSizes) {
    // A 320 x 240 depth image serving a 640 x 480 camera: 1 m everywhere,
    // 2 m at depth pixel (50, 25).
    odometry::Parameters parameters;
    const auto cam = camera();
    auto depth = util::Bitmap::create(320, 240, 1, util::Bitmap::UINT16);
    depth->getMat().setTo(1000);
    // `at` takes row before column, so this is x = 50, y = 25. Camera pixel (100, 50) maps to it
    // because both sizes are halved.
    depth->getMat().at<std::uint16_t>(25, 50) = 2000;
    depth->getMat().at<std::uint16_t>(0, 0) = 0;
    auto frame = DepthFrame::create(parameters);
    frame->set(kWidth, kHeight, 1e-3, 1, cam, cam, nullptr, nullptr);
    frame->setDepthSource(std::move(depth), nullptr);
    Eigen::Vector3f p;
    frame->getPointAt(100, 50, p);
    Eigen::Vector3d ray;
    cam->pixelToRay(Eigen::Vector2d(100, 50), ray);
    // The raw value is a z coordinate, not a ray length: 2000 units of 1e-3 m give 2 m, and the
    // ray is stretched until its z is 2.
    EXPECT_NEAR((p.cast<double>() - ray * (2.0 / ray.z())).norm(), 0.0, 1e-5);
    Eigen::Vector3f q;
    // `getDepthAt` takes depth-image pixels, so (50, 25) needs no scaling and must yield the same
    // point as camera pixel (100, 50).
    EXPECT_NEAR(frame->getDepthAt(50, 25, q), p.squaredNorm(), 1e-5);
    EXPECT_NEAR((q - p).norm(), 0.0f, 1e-5f);
    // Camera pixels are truncated: (100.9, 50.9) is pixel (100, 50).
    EXPECT_NEAR(frame->getPoint(Eigen::Vector2f(100.9f, 50.9f), q), p.squaredNorm(), 1e-5);
    // A raw value of 0 is no depth, and so is every pixel outside the image.
    const Eigen::Vector3f untouched(5, 5, 5);
    // 1e12 and NaN have no 32-bit integer value, and converting them is undefined behaviour in
    // C++, so a lookup has to rule them out before it truncates. The point must also stay
    // unwritten in each of these cases.
    for (const Eigen::Vector2f &pixel : {Eigen::Vector2f(0, 0), Eigen::Vector2f(-3, 10), Eigen::Vector2f(700, 10),
                                        Eigen::Vector2f(10, 1e12f), Eigen::Vector2f(NAN, 1)}) {
        q = untouched;
        EXPECT_LT(frame->getPoint(pixel, q), 0.0f);
        EXPECT_LT(frame->getDepth(pixel), 0.0f);
        EXPECT_EQ(q, untouched);
    }
    // Column 320 is the first one past the right edge of the 320-wide depth image.
    EXPECT_LT(frame->getDepthAt(320, 0, q), 0.0f);

    // Unaligned depth (its camera 5 cm to the right) is read at the same pixel
    // without scaling and moved into the camera's frame.
    const Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    const Eigen::Matrix4d imuToDepth = test::imuToCameraAt(Eigen::Vector3d(0.05, 0, 0));
    // Holds a reference of its own, since the next `set` makes the frame let go of the bitmap.
    std::shared_ptr<util::Bitmap> kept = frame->getSharedDepthBitmap();
    frame->set(kWidth, kHeight, 1e-3, 0, cam, cam, &imuToCamera, &imuToDepth);
    frame->setDepthSource(kept, nullptr);
    frame->getPointAt(50, 25, q);
    cam->pixelToRay(Eigen::Vector2d(50, 25), ray);
    // The 2 m reading proves that pixel (50, 25) was used as it is; scaled to (25, 12) it would
    // have read 1 m. The added 0.05 m carries the point from the depth camera's frame into that of
    // the camera.
    EXPECT_NEAR((q.cast<double>() - (ray * (2.0 / ray.z()) + Eigen::Vector3d(0.05, 0, 0))).norm(), 0.0, 1e-5);
}

TEST(DepthFrame, FindsUnalignedDepthAlongTheEpipolarLine) {
    // The depth camera sits 5 cm to the right of the colour camera.
    const PlaneWorld world(1.5);
    const auto cam = camera();
    const synthetic::RenderResult colour = world.render(cam, world.pose);
    // At 1.5 m the 5 cm offset shifts the plane by 500 * 0.05 / 1.5, about 16.7 pixels, so reading
    // depth at the colour pixel itself would hit the wrong spot.
    const synthetic::RenderResult depth = world.render(cam, shifted(world.pose, 0.05));
    odometry::Parameters parameters;
    const Eigen::Matrix4d imuToColour = Eigen::Matrix4d::Identity();
    const Eigen::Matrix4d imuToDepth = test::imuToCameraAt(Eigen::Vector3d(0.05, 0, 0));
    auto frame = DepthFrame::create(parameters);
    frame->set(kWidth, kHeight, 1e-4, 0, cam, cam, &imuToColour, &imuToDepth);
    frame->setDepthSource(depth16(depth.depth, 1e4), nullptr);
    int tested = 0, good = 0;
    for (int y = 0; y < kHeight; y += 4) {
        for (int x = 0; x < kWidth; x += 4) {
            ++tested;
            const float measured = frame->getDepth(Eigen::Vector2f(x, y));
            // Misses come back negative and count as tested but not good.
            if (measured > 0 && std::abs(measured - colour.range.at<double>(y, x)) <= 0.01) ++good;
        }
    }
    // Colour columns below about 16.7 fall off the left edge of the depth image. With a step of 4
    // these are columns 0 to 16, 5 of 160 or 3.1 %, which leaves a little under 2 % for other
    // misses.
    EXPECT_GE(good, 0.95 * tested) << good << " of " << tested;
    RecordProperty("withinOneCentimetre", std::to_string(double(good) / tested));

    // A depth camera facing the other way cannot see the viewing ray: no depth
    // (not a depth of 0 m).
    const Eigen::Matrix4d backwards =
        test::transform(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix(), Eigen::Vector3d::Zero());
    // Half a turn about y makes the depth camera look along -z, so points in front of the colour
    // camera lie behind it.
    frame->set(kWidth, kHeight, 1e-4, 0, cam, cam, &imuToColour, &backwards);
    frame->setDepthSource(depth16(depth.depth, 1e4), nullptr);
    Eigen::Vector3f p(3, 3, 3);
    // Compared exactly with -1, because a squared distance of 0 would read as a valid hit at the
    // camera centre.
    EXPECT_EQ(frame->getPoint(Eigen::Vector2f(320, 240), p), -1.0f);
    EXPECT_EQ(frame->getDepth(Eigen::Vector2f(320, 240)), -1.0f);
    EXPECT_EQ(p, Eigen::Vector3f(3, 3, 3));
}

TEST(DepthFrame, PointCloudNormalsFaceTheCamera) {
    const PlaneWorld world(1.5);
    const auto cam = camera();
    const synthetic::RenderResult truth = world.render(cam, world.pose);
    odometry::Parameters parameters;
    parameters.tracker.lidarNormalsEnabled = true;
    auto frame = DepthFrame::create(parameters);
    frame->set(kWidth, kHeight, 1e-4, 1, cam, cam, nullptr, nullptr);
    frame->setDepthSource(depth16(truth.depth, 1e4), nullptr);
    const std::shared_ptr<util::PointCloud> cloud = frame->getPointCloud();
    // Every fifth pixel in both directions; the first row and column lack a
    // neighbour and are dropped.
    ASSERT_EQ(cloud->size(), std::size_t((128 - 1) * (96 - 1)));
    ASSERT_EQ(cloud->normals.size(), cloud->size());
    // z points forward, so a plane facing the camera has its normal along -z.
    const Eigen::Vector3f planeNormal(0, 0, -1);
    double worstDegrees = 0;
    for (std::size_t i = 0; i < cloud->size(); ++i) {
        const Eigen::Vector3f &n = cloud->normals[i];
        EXPECT_NEAR(n.norm(), 1.0f, 1e-5f);
        // The camera is at the origin, so the negated position points from the surface back to it;
        // a positive product means the normal lies on the camera's side.
        EXPECT_GT(n.dot(-cloud->positions[i]), 0.0f);
        // Float rounding can push the product of two unit vectors just above 1, where `acos`
        // returns NaN; the clamp prevents that.
        worstDegrees = std::max(worstDegrees, std::acos(std::min(1.0f, n.dot(planeNormal))) * 180.0 / M_PI);
    }
    EXPECT_LE(worstDegrees, 2.0);
    RecordProperty("worstNormalDegrees", std::to_string(worstDegrees));
    EXPECT_NEAR(cloud->centroid.z(), 1.5f, 1e-3f);
}

TEST(DepthFrame, NormalsNeedCloseNeighbours) {
    // Radius 1: all four direct neighbours must have depth within 0.1 m.
    odometry::Parameters parameters;
    parameters.tracker.lidarNormalsEnabled = true;
    // With a stride of 1 each pixel is a candidate, so the kept points show exactly which pixels
    // were rejected.
    parameters.tracker.pointCloudStride = 1;
    auto depth = util::Bitmap::create(5, 5, 1, util::Bitmap::UINT16);
    depth->getMat().setTo(1000);
    depth->getMat().at<std::uint16_t>(2, 1) = 1200;  // left neighbour of (2, 2) 0.2 m behind
    // Neighbouring pixels 2 mm apart at 1 m.
    const auto cam = synthetic::makeCamera(synthetic::pinholeIntrinsics(5, 5, 500), 5, 5);
    auto frame = DepthFrame::create(parameters);
    frame->set(5, 5, 1e-3, 1, cam, cam, nullptr, nullptr);
    frame->setDepthSource(std::move(depth), nullptr);
    const auto cloud = frame->getPointCloud();
    // Of the nine interior pixels, (1, 2) and its interior neighbours lose a
    // close neighbour; border pixels have fewer than four neighbours.
    std::vector<std::pair<long, long>> kept;
    for (const Eigen::Vector3f &p : cloud->positions) {
        Eigen::Vector2d pixel;
        // The cloud stores positions only, so each point is projected back to find its pixel, and
        // rounding removes the small float error.
        ASSERT_TRUE(cam->rayToPixel(p.cast<double>(), pixel));
        kept.emplace_back(std::lround(pixel.x()), std::lround(pixel.y()));
    }
    // Four of the nine interior pixels drop out: (1, 2) itself and (1, 1), (2, 2) and (1, 3)
    // beside it. The comparison also fixes the order of the cloud, row by row from the top.
    const std::vector<std::pair<long, long>> expected = {{2, 1}, {3, 1}, {3, 2}, {2, 3}, {3, 3}};
    EXPECT_EQ(kept, expected);
}

TEST(DepthFrame, PointCloudKeepsTheDistanceWindowAndIsCachedUntilTheNextSet) {
    odometry::Parameters parameters;
    const auto cam = camera(40, 30);
    // The test keeps this handle so that it can alter the pixels after the frame has received the
    // bitmap.
    auto depth = std::shared_ptr<util::Bitmap>(util::Bitmap::create(40, 30, 1, util::Bitmap::UINT16));
    depth->getMat().setTo(1000);
    depth->getMat().at<std::uint16_t>(5, 5) = 0;      // no depth
    depth->getMat().at<std::uint16_t>(10, 10) = 100;  // 0.1 m: nearer than the window
    depth->getMat().at<std::uint16_t>(15, 15) = 30000;  // 30 m: beyond it
    auto frame = DepthFrame::create(parameters);
    frame->set(40, 30, 1e-3, 1, cam, cam, nullptr, nullptr);
    frame->setDepthSource(depth, nullptr);
    const auto cloud = frame->getPointCloud();
    // The three altered pixels lie on multiples of the stride 5, so all of them are sampled: 48
    // samples less 3 leave 45.
    EXPECT_EQ(cloud->size(), std::size_t(8 * 6 - 3));
    EXPECT_FALSE(cloud->hasNormals());
    // Cached: changing the depth without a new set changes nothing.
    depth->getMat().setTo(0);
    EXPECT_EQ(frame->getPointCloud(), cloud);
    EXPECT_EQ(cloud->size(), std::size_t(8 * 6 - 3));
    // A new set empties it; an empty depth image gives an empty cloud at 0.
    frame->set(40, 30, 1e-3, 1, cam, cam, nullptr, nullptr);
    EXPECT_FALSE(frame->hasDepth());
    frame->setDepthSource(depth, nullptr);
    const auto empty = frame->getPointCloud();
    // The cloud object is reused, not replaced: a pointer kept from before the `set` sees the new
    // contents, so callers who need the old points must copy them.
    EXPECT_EQ(empty, cloud);
    EXPECT_EQ(empty->size(), 0u);
    // With no points there is no mean to take, and the centroid must be zero rather than NaN.
    EXPECT_EQ(empty->centroid, Eigen::Vector3f::Zero());
}

TEST(DepthFrameDeathTest, DepthImagesMustBe16Bit) {
    odometry::Parameters parameters;
    auto frame = DepthFrame::create(parameters);
    const auto cam = camera(4, 4);
    frame->set(4, 4, 1e-3, 1, cam, cam, nullptr, nullptr);
    EXPECT_DEATH(frame->setDepthSource(util::Bitmap::createZeroed(4, 4, 1, util::Bitmap::UINT8), nullptr),
                 "Depth image must be 16-bit unsigned");
}

/// Two frames of a rectified stereo pair with their camera records.
struct StereoFrames {
    StereoFrames() {
        for (int i = 0; i < 2; ++i) {
            frames.push_back(Frame::create());
            records[i].imuToCamera = test::imuToCameraAt(Eigen::Vector3d(0.1 * i, 0, 0));
            records[i].cameraIndex = i;
            frames[i]->setCameraInfo(&records[i]);
            frames[i]->camera = camera();
        }
        const auto intrinsics = synthetic::pinholeIntrinsics(kWidth, kHeight, kFocal);
        // Maps (x, y, disparity, 1) to (x - cx, y - cy, f, disparity / baseline); dividing by the
        // last value gives the point. A disparity of 25 pixels gives z = 500 / (25 / 0.1) = 2 m.
        Q = Eigen::Matrix4d::Zero();
        Q(0, 0) = Q(1, 1) = 1;
        Q(0, 3) = -intrinsics.principalPointX;
        Q(1, 3) = -intrinsics.principalPointY;
        Q(2, 3) = kFocal;
        Q(3, 2) = 1 / 0.1;
        // Only frame 0 gets the matrix, as that is where the factory looks for a rectified pair.
        frames[0]->disparityToDepth = Q;
    }
    // The pointers are borrowed from `frames` and are valid only while this object lives.
    std::vector<Frame *> list() { return {frames[0].get(), frames[1].get()}; }

    FrameCameraInfo records[2];
    std::vector<std::unique_ptr<Frame>> frames;
    Eigen::Matrix4d Q;
};

TEST(DepthFrameFactory, AttachesStereoDepthToARectifiedPair) {
    const PlaneWorld world(2.0);
    StereoFrames stereo;
    synthetic::Renderer renderer(world.scene, stereo.frames[0]->camera);
    stereo.frames[0]->bitmap = synthetic::toBitmap(renderer.renderGrey(world.pose));
    stereo.frames[1]->bitmap = synthetic::toBitmap(renderer.renderGrey(shifted(world.pose, 0.1)));
    odometry::Parameters parameters;
    auto factory = DepthFrameFactory::build(parameters);
    factory->attachStereoDepth(stereo.list());
    // Keeping a reference stops the frame from going back to its pool, so the address comparison
    // at the end cannot match a recycled one.
    const std::shared_ptr<DepthFrame> depth = stereo.frames[0]->depthFrame;
    ASSERT_TRUE(depth);
    EXPECT_TRUE(depth->hasDepth());
    // The bitmap holds signed disparities, not metric depth, so the scale stays at 1 and the
    // metres come from the disparity matrix.
    EXPECT_EQ(depth->getDepthScale(), 1.0);
    EXPECT_EQ(depth->getCamera(), stereo.frames[0]->camera);
    EXPECT_EQ(depth->getSharedDepthBitmap()->getMat().type(), CV_16SC1);
    // At 2 m one pixel of disparity is worth about z * z / (f * baseline) = 4 / 50 = 0.08 m. The
    // pixel lies 80 columns right of the centre, so the true ray is about 2.025 m long, inside the
    // tolerance.
    EXPECT_NEAR(depth->getDepth(Eigen::Vector2f(400, 240)), 2.0f, 0.04f);
    Eigen::Vector3f p;
    // This is the squared distance: about 2 * 2 + 0.32 * 0.32 = 4.10.
    EXPECT_NEAR(depth->getPoint(Eigen::Vector2f(400.6f, 240.2f), p), 4.0f, 0.17f);
    EXPECT_NEAR(p.z(), 2.0f, 0.04f);
    // Stereo depth points sample the whole image.
    EXPECT_GT(depth->getPointCloud()->size(), 5000u);
    // A frame that has depth already is left alone.
    factory->attachStereoDepth(stereo.list());
    EXPECT_EQ(stereo.frames[0]->depthFrame, depth);
}

TEST(DepthFrameFactory, LeavesFramesWithoutARectifiedPairAlone) {
    odometry::Parameters parameters;
    auto factory = DepthFrameFactory::build(parameters);
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*prepare)(StereoFrames &);
        bool single;
    };
    const Case cases[] = {
        {"one frame", [](StereoFrames &) {}, true},
        {"not rectified", [](StereoFrames &s) { s.frames[0]->disparityToDepth.setZero(); }, false},
        {"second without bitmap", [](StereoFrames &s) { s.frames[1]->bitmap.reset(); }, false},
        {"first without bitmap", [](StereoFrames &s) { s.frames[0]->bitmap.reset(); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StereoFrames stereo;
        // Both bitmaps are set before `prepare` runs, so each case breaks just one condition of an
        // otherwise complete pair.
        stereo.frames[0]->bitmap = test::greyBitmap(kWidth, kHeight);
        stereo.frames[1]->bitmap = test::greyBitmap(kWidth, kHeight);
        c.prepare(stereo);
        std::vector<Frame *> list = stereo.list();
        if (c.single) list.pop_back();
        factory->attachStereoDepth(list);
        EXPECT_FALSE(stereo.frames[0]->depthFrame);
    }
}

TEST(ImageWithDepthMap, ProjectsPointsThroughTheirDepth) {
    // Second camera 0.1 m to the right; aligned depth 2 m, none at column 0.
    odometry::Parameters parameters;
    auto shared = std::make_shared<ImageWithDepthMap::SharedDataBase>(
        parameters, std::vector<Eigen::Matrix4d>{Eigen::Matrix4d::Identity(),
                                                 test::imuToCameraAt(Eigen::Vector3d(0.1, 0, 0))});
    const auto cam = camera();
    // The depth camera is passed as null; with aligned depth the image then reports the camera
    // itself as its depth camera.
    test::StubDepthImage image(kWidth, kHeight, 0, cam, nullptr, 1e-3, 1, shared);
    auto depth = util::Bitmap::create(kWidth, kHeight, 1, util::Bitmap::UINT16);
    depth->getMat().setTo(2000);
    depth->getMat().col(0).setTo(0);
    image.getDepthFrame()->setDepthSource(shared->copyDepthImage(*depth), nullptr);
    EXPECT_TRUE(image.hasDepth());
    EXPECT_EQ(image.getDepthScale(), 1e-3);
    EXPECT_EQ(image.getCamera(), cam);
    EXPECT_EQ(image.getDepthCamera(), cam);
    // Both outputs start with the wrong size and stale values, which the call has to resize and
    // overwrite.
    std::vector<cv::Point2f> projected = {{1, 1}};
    std::vector<int> statuses = {9, 9};
    image.projectThroughDepth({{400.0f, 240.0f}, {0.0f, 100.0f}, {-5.0f, 100.0f}}, projected, statuses);
    ASSERT_EQ(projected.size(), 3u);
    // Status 1 marks a projected point. Status 3 marks one without depth, here a raw 0 in column 0
    // and a pixel left of the image.
    EXPECT_EQ(statuses, (std::vector<int>{1, 3, 3}));
    // The same ray seen from 0.1 m to the right at 2 m: 25 pixels to the left.
    EXPECT_NEAR(projected[0].x, 400.0f - 25.0f, 1e-3f);
    EXPECT_NEAR(projected[0].y, 240.0f, 1e-3f);
    // Points without depth are passed through at their input position, so the outputs stay matched
    // to the inputs by index.
    EXPECT_EQ(projected[1], cv::Point2f(0.0f, 100.0f));
    EXPECT_EQ(projected[2], cv::Point2f(-5.0f, 100.0f));
    Eigen::Vector3f p;
    const float squared = image.getDepthAt(400, 240, p);
    EXPECT_NEAR(squared, p.squaredNorm(), 1e-6f);
    EXPECT_NEAR(p.z(), 2.0f, 1e-6f);
}

TEST(ImageWithDepthMap, CopiesDepthImagesAs16Bit) {
    odometry::Parameters parameters;
    ImageWithDepthMap::SharedDataBase shared(parameters, {Eigen::Matrix4d::Identity()});
    // With a single camera there is no second transform, and the result must be the exact
    // identity, hence the zero tolerance.
    EXPECT_TRUE(shared.firstToSecond.isIdentity(0.0));
    auto eightBit = util::Bitmap::create(6, 4, 1, util::Bitmap::UINT8);
    cv::randu(eightBit->getMat(), 0, 255);
    const auto copy = shared.copyDepthImage(*eightBit);
    ASSERT_EQ(copy->getMat().type(), CV_16UC1);
    cv::Mat widened;
    // Converts without a scale factor: an 8-bit 200 must become a 16-bit 200, not be stretched to
    // the wider range.
    eightBit->getMat().convertTo(widened, CV_16U);
    EXPECT_EQ(cv::norm(copy->getMat(), widened, cv::NORM_INF), 0.0);
    auto sixteen = util::Bitmap::create(6, 4, 1, util::Bitmap::UINT16);
    cv::randu(sixteen->getMat(), 0, 65535);
    const auto second = shared.copyDepthImage(*sixteen);
    // `copy` is still held, so the second call must not hand out the same bitmap again.
    EXPECT_NE(second, copy);
    EXPECT_EQ(cv::norm(second->getMat(), sixteen->getMat(), cv::NORM_INF), 0.0);
    EXPECT_DEATH(shared.copyDepthImage(*util::Bitmap::create(6, 4, 1, util::Bitmap::FLOAT32)),
                 "Depth image must have one channel of 16-bit or 8-bit unsigned values");
    EXPECT_DEATH(shared.copyDepthImage(*util::Bitmap::create(6, 4, 3, util::Bitmap::UINT8)),
                 "Depth image must have one channel");
}

TEST(ImageDeathTest, OperationsWithoutSupportAreFatal) {
    test::StubImage image;
    // Asking whether there is depth is harmless on an image without it: these queries return false
    // or null, while the calls further down end the process.
    EXPECT_FALSE(image.hasDepth());
    EXPECT_FALSE(image.getSharedDepthBitmap());
    EXPECT_FALSE(image.getDepthCamera());
    image.setFrameData(test::greyBitmap(2, 2));
    EXPECT_TRUE(image.getFrameData());
    EXPECT_DEATH(image.getPointCloud(), "Lumorix ERROR: x:365");
    EXPECT_DEATH(image.getSharedBitmap(), "This image type doesn't support bitmap!");
    // The expected text is a regular expression, so the dot and the parentheses are escaped to
    // match literally.
    EXPECT_DEATH(image.getDepthScale(), "Depth image not supported\\. Check that getSharedDepthBitmap\\(\\) exists first");
    // An image needs at least one camera transform.
    odometry::Parameters parameters;
    auto none = std::make_shared<ImageWithDepthMap::SharedDataBase>(parameters, std::vector<Eigen::Matrix4d>{});
    // An empty transform list raises an exception that a caller can catch, unlike the fatal errors
    // above.
    EXPECT_THROW(test::StubDepthImage(4, 4, 0, camera(4, 4), nullptr, 1.0, 1, none), std::out_of_range);
}

}  // namespace
}  // namespace tracker
