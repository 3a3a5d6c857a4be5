/*
 * Exercises the mapping output wrappers with synthetic data whose correct result can be computed:
 * point cloud views, depth alignment to another camera, and undistortion to a centred pinhole.
 * Small helpers build cameras, images, poses and frames, and a FrameSetWrapper then produces the
 * aligned or undistorted frame that gets compared. Depth expectations come from intersecting rays
 * with a known scene, undistortion expectations from a pattern defined over ray directions or from
 * pixel values that encode their own position. Pointer comparisons check that frames pass through
 * unchanged or that cached objects are reused, also when several threads make the first request
 * together.
 */
#include "slam/mapping/mapping_output.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "tracker/camera/camera.hpp"
#include "tracker/camera/public_camera.hpp"

namespace {

using lumorix::mapping::Frame;

std::shared_ptr<const lumorix::Camera> pinhole(double f, double cx, double cy, int w, int h) {
    return lumorix::Camera::buildPinhole({{{f, 0, cx}, {0, f, cy}, {0, 0, 1}}}, w, h);
}

// Ownership moves from the pointer returned by create into a shared_ptr, because frames hold their
// images through shared pointers.
std::shared_ptr<lumorix::Bitmap> bitmap(int w, int h, lumorix::ColorFormat format) {
    return std::shared_ptr<lumorix::Bitmap>(lumorix::Bitmap::create(w, h, format).release());
}

// The orientation is the identity quaternion with w last, so rigs built from these poses differ by
// translation alone.
lumorix::Pose poseAt(double x, double y, double z) {
    lumorix::Pose pose;
    pose.position = {x, y, z};
    pose.orientation = {0, 0, 0, 1};
    return pose;
}

// The image may be null, which the death tests use to build frames without pixels. The depth scale
// stays at -1 unless a caller passes one, as the depth frames here do.
std::shared_ptr<Frame> frameOf(std::shared_ptr<const lumorix::Camera> camera, const lumorix::Pose &pose,
                               std::shared_ptr<lumorix::Bitmap> image, double depthScale = -1.0) {
    auto frame = std::make_shared<Frame>();
    frame->cameraPose.camera = std::move(camera);
    frame->cameraPose.pose = pose;
    frame->image = std::move(image);
    frame->depthScale = depthScale;
    return frame;
}

// Each call makes new caches, so an aligner or undistorter built in one test cannot be picked up
// by another.
slam::FrameSetWrapper frameSet(bool depthAligned = false) {
    return slam::FrameSetWrapper(depthAligned, std::make_shared<slam::AlignerCache>(),
                                 std::make_shared<slam::UndistorterCache>());
}

// ---- point clouds ----------------------------------------------------------------

TEST(PointCloudWrapper, AccessorsAndNullRules) {
    auto cloud = std::make_shared<util::PointCloud>();
    slam::PointCloudWrapper empty(cloud);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.getPositionData(), nullptr);
    EXPECT_EQ(empty.getNormalData(), nullptr);
    EXPECT_EQ(empty.getRGB24Data(), nullptr);
    // Element access on an empty cloud throws, while the bulk getters above report missing data
    // with a null pointer.
    EXPECT_THROW(empty.getPosition(0), std::out_of_range);

    auto grey = std::make_shared<util::PointCloud>();
    grey->positions = {Eigen::Vector3f(1, 2, 3), Eigen::Vector3f(4, 5, 6)};
    grey->colors.addGray(7);
    grey->colors.addGray(200);
    slam::PointCloudWrapper view(grey);
    EXPECT_EQ(view.size(), 2u);
    EXPECT_EQ(view.getPosition(1).z, 6.0f);
    // Positions are exposed as packed x, y, z floats, so index 3 is the x of the second point.
    EXPECT_EQ(view.getPositionData()[3], 4.0f);
    EXPECT_EQ(view.getNormalData(), nullptr);
    // Caught by hand instead of with EXPECT_THROW because the message text is checked as well as
    // the exception type.
    try {
        view.getNormal(0);
        ADD_FAILURE();
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
    // Grey colours are expanded to three equal bytes per point, so the two greys 7 and 200 become
    // six bytes.
    const std::uint8_t *rgb = view.getRGB24Data();
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(std::vector<int>(rgb, rgb + 6), (std::vector<int>{7, 7, 7, 200, 200, 200}));
    std::uint8_t one[3] = {1, 1, 1};
    slam::PointCloudWrapper(cloud).getRGB24(0, one);  // without colours: untouched
    EXPECT_EQ(one[0], 1);
}

TEST(PointCloudWrapper, ColourCacheFilledOnceAcrossThreads) {
    auto cloud = std::make_shared<util::PointCloud>();
    for (int i = 0; i < 10000; ++i) {
        cloud->positions.emplace_back(float(i), 0.0f, 0.0f);
        // The low and high bytes of the index go into red and green, so a converted colour can be
        // traced back to its point.
        const std::uint8_t c[3] = {std::uint8_t(i), std::uint8_t(i >> 8), 3};
        cloud->colors.addRgb(c);
    }
    slam::PointCloudWrapper view(cloud);
    std::vector<const std::uint8_t *> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot of seen, so the vector needs no lock. A cache filled
    // more than once could hand out different buffers, which the pointer comparison after the
    // joins would show.
    for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[std::size_t(t)] = view.getRGB24Data(); });
    for (std::thread &t : threads) t.join();
    for (const std::uint8_t *p : seen) EXPECT_EQ(p, seen[0]);
    // This is the green byte of point 300: 300 >> 8 is 1, while its red byte would be 300 - 256 =
    // 44.
    EXPECT_EQ(seen[0][3 * 300 + 1], 1);
}

// ---- depth alignment --------------------------------------------------------------------

// An RGB-D rig: the depth camera 5 cm to the right of the colour camera, both
// looking along +z at a plane tilted about the y axis, with a near square in
// front of it. Depth images are rendered analytically (ray-surface
// intersection), in millimetres.
struct Rig {
    static constexpr int kW = 320, kH = 240;
    static constexpr double kScale = 0.001;
    std::shared_ptr<const lumorix::Camera> colour = pinhole(300, 160, 120, kW, kH);
    std::shared_ptr<const lumorix::Camera> depth = pinhole(280, 158.5, 121.5, kW, kH);
    // The depth frame's pose in the test must repeat this offset, since the images are rendered
    // from here.
    const Eigen::Vector3d depthOrigin{0.05, 0.0, 0.0};

    // Depth along z (world = colour camera frame) of the first surface hit by
    // the ray from `origin` along `d`: plane z = 2 + 0.25 x, and the square
    // |x| < 0.2, |y| < 0.2 at z = 1.2.
    static double hit(const Eigen::Vector3d &origin, const Eigen::Vector3d &d) {
        // The square is tried first because it lies in front of the plane. The ray is followed to
        // z = 1.2 and counts as a hit only if x and y there fall inside the square.
        const double tNear = (1.2 - origin.z()) / d.z();
        const Eigen::Vector3d near = origin + tNear * d;
        if (std::abs(near.x()) < 0.2 && std::abs(near.y()) < 0.2) return 1.2;
        // Solves origin.z + t * d.z = 2 + 0.25 * (origin.x + t * d.x) for t. From the origin along
        // (0.5, 0, 1) the ray passes z = 1.2 at x = 0.6, misses the square, and gives t = 2 /
        // 0.875, about 2.286, which is also the depth because d.z is 1.
        const double t = (2.0 + 0.25 * origin.x() - origin.z()) / (d.z() - 0.25 * d.x());
        return (origin + t * d).z();
    }

    std::shared_ptr<lumorix::Bitmap> renderDepth() const {
        auto image = bitmap(kW, kH, lumorix::ColorFormat::GRAY16);
        cv::Mat m = image->asOpenCV();
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                lumorix::Vector3d r;
                depth->pixelToRay({float(x), float(y)}, r);
                const double z = hit(depthOrigin, Eigen::Vector3d(r.x, r.y, r.z));
                // Stores raw units of kScale metres, so the square at 1.2 m becomes 1200.
                m.at<std::uint16_t>(y, x) = std::uint16_t(std::lround(z / kScale));
            }
        }
        return image;
    }
    // Returns the expected depth in the same raw units as the images but without rounding, so it
    // can be compared directly with an aligned pixel.
    double colourDepth(int x, int y) const {
        lumorix::Vector3d r;
        colour->pixelToRay({float(x), float(y)}, r);
        return hit(Eigen::Vector3d::Zero(), Eigen::Vector3d(r.x, r.y, r.z)) / kScale;
    }
};

TEST(DepthAlignment, RigidRigMatchesTheColourCameraDepth) {
    Rig rig;
    slam::FrameSetWrapper set = frameSet();
    set.depthFrame = frameOf(rig.depth, poseAt(0.05, 0, 0), rig.renderDepth(), Rig::kScale);
    set.rgbFrame = frameOf(rig.colour, poseAt(0, 0, 0), bitmap(Rig::kW, Rig::kH, lumorix::ColorFormat::RGB));
    const std::shared_ptr<Frame> aligned = set.getAlignedDepthFrame(set.rgbFrame);
    ASSERT_EQ(aligned->image->getColorFormat(), lumorix::ColorFormat::GRAY16);
    EXPECT_EQ(aligned->image->getWidth(), Rig::kW);
    // The aligned frame must carry the target's own camera object, not merely an equal one,
    // together with the target's pose and the depth frame's scale.
    EXPECT_EQ(aligned->cameraPose.camera, rig.colour);
    EXPECT_EQ(aligned->cameraPose.pose.orientation.w, 1.0);
    EXPECT_EQ(aligned->depthScale, Rig::kScale);
    const cv::Mat m = aligned->image->asOpenCV();
    int filled = 0, close = 0;
    for (int y = 0; y < Rig::kH; ++y) {
        for (int x = 0; x < Rig::kW; ++x) {
            const int v = m.at<std::uint16_t>(y, x);
            // Zero marks a target pixel that received no depth sample. Such pixels count against
            // the coverage check below, not against the accuracy check.
            if (v == 0) continue;
            ++filled;
            // Two raw units are 2 mm at this scale.
            if (std::abs(v - rig.colourDepth(x, y)) <= 2.0) ++close;
        }
    }
    // The rig has 76800 pixels, so more than 61440 must be filled. Full coverage is not demanded,
    // because the two cameras see different parts of the scene around the square and at the image
    // borders.
    EXPECT_GT(filled, Rig::kW * Rig::kH * 8 / 10);
    EXPECT_GE(close, filled * 95 / 100) << close << " of " << filled;
    // Inside the near square the near surface wins (no far sample shows through).
    EXPECT_NEAR(m.at<std::uint16_t>(120, 160), 1200, 2);
}

TEST(DepthAlignment, NearestSampleWinsAndSpreadFollowsTheSizes) {
    // The depth image has twice the target's resolution from the same place:
    // four samples fall into each target pixel; the smallest stays.
    const auto depthCamera = pinhole(200, 40, 40, 80, 80);
    // Half the focal length and half the principal point mean depth pixel x lands at x / 2 in the
    // target. Target pixel (10, 10) therefore collects depth pixels 20 and 21 on each axis.
    const auto target = pinhole(100, 20, 20, 40, 40);
    auto depthImage = bitmap(80, 80, lumorix::ColorFormat::GRAY16);
    cv::Mat d = depthImage->asOpenCV();
    for (int y = 0; y < 80; ++y) {
        // The values cycle through 1000, 1010, 1020 and 1030 along the diagonals. For target (10,
        // 10) the sums x + y are 40, 41, 41 and 42, giving 1000, 1010, 1010 and 1020, so the
        // nearest is 1000.
        for (int x = 0; x < 80; ++x) d.at<std::uint16_t>(y, x) = std::uint16_t(1000 + 10 * ((x + y) % 4));
    }
    d.at<std::uint16_t>(0, 0) = 70000 % 65536;  // a raw value is always in range; see the far rig below
    slam::FrameSetWrapper set = frameSet();
    set.depthFrame = frameOf(depthCamera, poseAt(0, 0, 0), depthImage, 0.001);
    const auto small = frameOf(target, poseAt(0, 0, 0), bitmap(40, 40, lumorix::ColorFormat::GRAY));
    const cv::Mat m = set.getAlignedDepthFrame(small)->image->asOpenCV();
    EXPECT_EQ(m.at<std::uint16_t>(10, 10), 1000);
    EXPECT_EQ(m.at<std::uint16_t>(30, 25), 1000);

    // Sizes of 160 against 80 give a spread of 1, and equal sizes give 0.
    EXPECT_EQ(slam::Aligner(depthCamera, Eigen::Matrix4d::Identity(), 160, 160, 80, 80).spreadX(), 1);
    EXPECT_EQ(slam::Aligner(depthCamera, Eigen::Matrix4d::Identity(), 80, 80, 80, 80).spreadY(), 0);

    // A depth image of another size is served by a rebuilt aligner.
    auto smaller = bitmap(20, 20, lumorix::ColorFormat::GRAY16);
    smaller->asOpenCV().setTo(1500);
    // The new camera keeps the ratio of focal length to image size, so target pixel (20, 20) still
    // looks along the shared optical axis and must read the constant 1500 unchanged.
    set.depthFrame = frameOf(pinhole(50, 10, 10, 20, 20), poseAt(0, 0, 0), smaller, 0.001);
    const cv::Mat again = set.getAlignedDepthFrame(small)->image->asOpenCV();
    EXPECT_EQ(again.at<std::uint16_t>(20, 20), 1500);

    // Seen from 70 m further back, every value exceeds 16 bits: skipped, not wrapped.
    set.depthFrame = frameOf(depthCamera, poseAt(0, 0, 0), depthImage, 0.001);
    // Moving the target back along z adds 70 m, or 70000 raw units, to each depth. Even the
    // smallest value, 1000, becomes 71000 and exceeds the 16-bit limit of 65535.
    const auto far = frameOf(pinhole(100, 20, 20, 40, 40), poseAt(0, 0, -70), bitmap(40, 40, lumorix::ColorFormat::GRAY));
    EXPECT_EQ(cv::countNonZero(set.getAlignedDepthFrame(far)->image->asOpenCV()), 0);
}

TEST(DepthAlignment, DepthInThePrimaryGeometryIsReturnedAsIs) {
    const auto camera = pinhole(100, 20, 20, 40, 40);
    slam::FrameSetWrapper set = frameSet(true);
    set.primaryFrame = frameOf(camera, poseAt(0, 0, 0), bitmap(40, 40, lumorix::ColorFormat::GRAY));
    set.rgbFrame = frameOf(camera, poseAt(0, 0, 0), bitmap(40, 40, lumorix::ColorFormat::RGB));
    // The depth camera's focal length of 90 deliberately differs from the primary's 100. Getting
    // the very same frame back shows that the depthAligned flag decides here, with no resampling.
    set.depthFrame = frameOf(pinhole(90, 20, 20, 40, 40), poseAt(0, 0, 0), bitmap(40, 40, lumorix::ColorFormat::GRAY16), 0.001);
    EXPECT_EQ(set.getAlignedDepthFrame(set.rgbFrame), set.depthFrame);
    EXPECT_EQ(set.getAlignedDepthFrame(set.primaryFrame), set.depthFrame);
}

TEST(DepthAlignmentDeathTest, MissingImages) {
    const auto camera = pinhole(100, 20, 20, 40, 40);
    slam::FrameSetWrapper set = frameSet();
    set.depthFrame = frameOf(camera, poseAt(0, 0, 0), bitmap(40, 40, lumorix::ColorFormat::GRAY16), 0.001);
    // EXPECT_DEATH runs its statement in a child process, so the abort leaves this process and its
    // frame set usable for the checks that follow. The text is matched against the child's error
    // output.
    EXPECT_DEATH(set.getAlignedDepthFrame(nullptr), "Lumorix ERROR: getAlignedDepthFrame called with null target");
    EXPECT_DEATH(set.getAlignedDepthFrame(frameOf(camera, poseAt(0, 0, 0), nullptr)),
                 "getAlignedDepthFrame called with null target");
    const auto target = frameOf(camera, poseAt(0, 0, 0), bitmap(40, 40, lumorix::ColorFormat::GRAY));
    // This reset happens in the parent process, so it stays in effect for the rest of the test.
    // The target has an image, which leaves the depth frame as the missing part.
    set.depthFrame->image.reset();
    EXPECT_DEATH(set.getAlignedDepthFrame(target), "getAlignedDepthFrame called with null depth frame");
    EXPECT_DEATH(set.getUndistortedFrame(frameOf(camera, poseAt(0, 0, 0), nullptr)),
                 "getUndistortedFrame called with null distortedFrame");
}

// ---- undistortion ---------------------------------------------------------------------------

// A smooth pattern over ray directions, rendered through any camera.
double pattern(const lumorix::Vector3d &r) {
    // The result stays between 38 and 218, so it fits a byte and is never 0. That leaves 0 free to
    // mark pixels without image content.
    return 128.0 + 90.0 * std::sin(6.0 * r.x / r.z) * std::cos(5.0 * r.y / r.z);
}

std::shared_ptr<lumorix::Bitmap> render(const lumorix::Camera &camera, int w, int h) {
    auto image = bitmap(w, h, lumorix::ColorFormat::GRAY);
    cv::Mat m = image->asOpenCV();
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            lumorix::Vector3d r;
            // Pixels with no ray, or with a ray that does not point forward, are written as 0
            // because the pattern divides by r.z.
            m.at<std::uint8_t>(y, x) =
                camera.pixelToRay({float(x), float(y)}, r) && r.z > 0 ? std::uint8_t(std::lround(pattern(r))) : 0;
        }
    }
    return image;
}

std::shared_ptr<const lumorix::Camera> kannalaBrandt(int w, int h) {
    api::CameraIntrinsics k;
    k.model = 1;
    // Focal lengths scale with the width: 330 and 331 at 640 pixels, 82.5 and 82.75 at 160. The
    // principal point is kept a few pixels off centre at each size, so a centred result cannot
    // come from copying the intrinsics.
    k.focalLengthX = w * 330.0 / 640.0;
    k.focalLengthY = w * 331.0 / 640.0;
    k.principalPointX = w * 0.5 + 3.0;
    k.principalPointY = h * 0.5 - 2.0;
    k.distortionCoefficients = {0.05, -0.01, 0.002, -0.0005};
    k.fieldOfView = 150.0f;
    // The internal camera is built from the intrinsics and then wrapped in PublicCamera, which
    // provides the lumorix::Camera interface that frames hold.
    std::shared_ptr<const tracker::Camera> camera = tracker::Camera::build(k, w, h);
    return std::make_shared<tracker::PublicCamera>(std::move(camera));
}

TEST(Undistortion, FisheyeMatchesThePinholeRendering) {
    const int w = 640, h = 480;
    const auto fisheye = kannalaBrandt(w, h);
    slam::FrameSetWrapper set = frameSet();
    const auto source = frameOf(fisheye, poseAt(1, 2, 3), render(*fisheye, w, h));
    const std::shared_ptr<Frame> out = set.getUndistortedFrame(source);
    ASSERT_NE(out, source);
    EXPECT_EQ(out->cameraPose.pose.position.z, 3.0);
    const lumorix::Matrix3d k = out->cameraPose.camera->getIntrinsicMatrix();
    // The output camera is centred at half of 640 by 480 with equal focal lengths on both axes,
    // unlike the source with its principal point at (323, 238).
    EXPECT_EQ(k[0][2], 320.0);
    EXPECT_EQ(k[1][2], 240.0);
    EXPECT_EQ(k[0][0], k[1][1]);
    EXPECT_LT(k[0][0], 330.0);  // widened: the fisheye sees beyond the pinhole of its focal length
    const cv::Mat m = out->image->asOpenCV();
    double sum = 0.0;
    int n = 0, dark = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            lumorix::Vector3d r;
            ASSERT_TRUE(out->cameraPose.camera->pixelToRay({float(x), float(y)}, r));
            lumorix::PixelCoordinates p;
            // Compares only output pixels whose ray falls inside the fisheye image. The last row
            // and column are left out as well, so the position has a neighbour on each side.
            if (!fisheye->rayToPixel(r, p) || p.x < 0 || p.y < 0 || p.x >= w - 1 || p.y >= h - 1) continue;
            const int v = m.at<std::uint8_t>(y, x);
            // The pattern is never 0, so a zero here would be a pixel the remap failed to fill
            // although the source covers it.
            dark += v == 0;
            sum += std::abs(v - pattern(r));
            ++n;
        }
    }
    // Guards the average below: more than 276480 of the 307200 pixels must be comparable, so a
    // mostly empty result cannot pass.
    ASSERT_GT(n, w * h * 9 / 10);
    EXPECT_LE(sum / n, 2.0);
    EXPECT_EQ(dark, 0);
    // Later frames of the camera reuse the same undistorter (and camera).
    EXPECT_EQ(set.getUndistortedFrame(source)->cameraPose.camera, out->cameraPose.camera);
}

TEST(Undistortion, CentredPinholeIsReturnedUnchanged) {
    const auto camera = pinhole(300, 320, 240, 640, 480);
    slam::FrameSetWrapper set = frameSet();
    const auto frame = frameOf(camera, poseAt(0, 0, 0), bitmap(640, 480, lumorix::ColorFormat::RGB));
    // Pointer equality shows that a pinhole already centred at (320, 240) is neither copied nor
    // resampled.
    EXPECT_EQ(set.getUndistortedFrame(frame), frame);
    // Off-centre: resampled to a centred pinhole of the same size.
    const auto shifted = frameOf(pinhole(300, 330, 240, 640, 480), poseAt(0, 0, 0),
                                 bitmap(640, 480, lumorix::ColorFormat::GRAY16), 0.001);
    const auto out = set.getUndistortedFrame(shifted);
    EXPECT_EQ(out->image->getColorFormat(), lumorix::ColorFormat::GRAY16);
    EXPECT_EQ(out->depthScale, 0.001);
    EXPECT_EQ(out->cameraPose.camera->getIntrinsicMatrix()[0][2], 320.0);
}

TEST(Undistortion, ImagesWithoutAFormatKeepTheirStorage) {
    // A stereo key frame's depth is a 16-bit signed disparity map (colour
    // format NONE); float images report 8. Both are resampled element by
    // element in their own storage: nearest source pixel, same values.
    const auto camera = pinhole(300, 330, 240, 640, 480);
    slam::FrameSetWrapper set = frameSet();
    for (int type : {CV_16SC1, CV_32FC1}) {
        SCOPED_TRACE(type);
        cv::Mat pixels(480, 640, type);
        for (int y = 0; y < 480; ++y) {
            for (int x = 0; x < 640; ++x) {
                // Each value encodes its source position. The signed image stores x - 300, which
                // covers negative values too. The float image stores 1000 * y + 0.25 * x, where
                // the x part stays below 160 and cannot spill into the row part.
                if (type == CV_16SC1) pixels.at<std::int16_t>(y, x) = std::int16_t(x - 300);
                else pixels.at<float>(y, x) = 0.25f * float(x) + 1000.0f * float(y);
            }
        }
        std::shared_ptr<lumorix::Bitmap> image(lumorix::Bitmap::createReference(pixels).release());
        const auto out = set.getUndistortedFrame(frameOf(camera, poseAt(0, 0, 0), image));
        const cv::Mat m = out->image->asOpenCV();
        ASSERT_EQ(m.type(), type);
        ASSERT_EQ(m.size(), pixels.size());
        // Each output pixel holds the value of the source pixel its ray lands
        // on (within the one-pixel rounding of the table).
        for (int y : {40, 100, 300, 440}) {
            for (int x : {40, 200, 600}) {
                lumorix::Vector3d r;
                lumorix::PixelCoordinates p;
                // The expected source position is found independently of the image: output pixel
                // to ray, then ray to pixel in the off-centre source camera.
                ASSERT_TRUE(out->cameraPose.camera->pixelToRay({float(x), float(y)}, r));
                ASSERT_TRUE(camera->rayToPixel(r, p));
                if (type == CV_16SC1) {
                    EXPECT_NEAR(m.at<std::int16_t>(y, x) + 300, std::floor(p.x), 1.0) << x << "," << y;
                } else {
                    const float v = m.at<float>(y, x);
                    // Decodes the position again: row 100, column 200 is stored as 100050, which
                    // gives row 100 and a remainder of 50, and 50 * 4 is column 200.
                    const float row = std::floor(v / 1000.0f);
                    EXPECT_NEAR(row, std::floor(p.y), 1.0) << x << "," << y;
                    EXPECT_NEAR((v - 1000.0f * row) * 4.0f, std::floor(p.x), 1.0) << x << "," << y;
                }
            }
        }
    }
    // Pixels wider than the remap reads are refused, not read past.
    cv::Mat wide(480, 640, CV_32FC3, cv::Scalar::all(1));
    std::shared_ptr<lumorix::Bitmap> image(lumorix::Bitmap::createReference(wide).release());
    // Three floats take 12 bytes per pixel, against 2 and 4 bytes for the types accepted above.
    EXPECT_THROW(set.getUndistortedFrame(frameOf(camera, poseAt(0, 0, 0), image)), std::invalid_argument);
}

TEST(DepthAlignment, DepthThatIsNotSixteenBitUnsignedIsRefused) {
    // A disparity map read as 16-bit depth would give wrong depths (negative
    // disparities as huge ones): refused with an exception.
    const auto camera = pinhole(100, 20, 20, 40, 40);
    slam::FrameSetWrapper set = frameSet();
    const auto target = frameOf(pinhole(100, 20, 20, 40, 40), poseAt(0.1, 0, 0), bitmap(40, 40, lumorix::ColorFormat::GRAY));
    for (int type : {CV_16SC1, CV_32FC1, CV_8UC1}) {
        // The constant 16 would be a plausible depth in each type, so the exception has to come
        // from the pixel type and not from the value. A signed -1 read as unsigned 16-bit would be
        // 65535.
        cv::Mat pixels(40, 40, type, cv::Scalar::all(16));
        set.depthFrame = frameOf(camera, poseAt(0, 0, 0),
                                 std::shared_ptr<lumorix::Bitmap>(lumorix::Bitmap::createReference(pixels).release()), 0.001);
        EXPECT_THROW(set.getAlignedDepthFrame(target), std::invalid_argument) << type;
    }
}

TEST(UndistortionDeathTest, NoBorderPixelInTheFieldOfView) {
    // 640 pixels across at 190 px focal length: every border pixel lies beyond
    // the 150 degree field of view, so no border sample converts.
    api::CameraIntrinsics k;
    k.model = 1;
    // Filled in by hand because kannalaBrandt ties the focal length to the width and would give
    // 330 here.
    k.focalLengthX = k.focalLengthY = 190.0;
    k.principalPointX = 323.0;
    k.principalPointY = 238.0;
    k.distortionCoefficients = {0.05, -0.01, 0.002, -0.0005};
    k.fieldOfView = 150.0f;
    std::shared_ptr<const lumorix::Camera> camera =
        std::make_shared<tracker::PublicCamera>(std::shared_ptr<const tracker::Camera>(tracker::Camera::build(k, 640, 480)));
    EXPECT_DEATH(slam::Undistorter(camera, 640, 480), "Lumorix ERROR: x:435");
    // A zero width must stop with a message of its own, different from the one above.
    EXPECT_DEATH(slam::Undistorter(camera, 0, 480), "x:444");
}

TEST(Undistortion, ConcurrentFirstUseBuildsOneUndistorter) {
    const auto fisheye = kannalaBrandt(160, 120);
    const auto source = frameOf(fisheye, poseAt(0, 0, 0), render(*fisheye, 160, 120));
    slam::FrameSetWrapper set = frameSet();
    set.depthFrame = frameOf(pinhole(100, 80, 60, 160, 120), poseAt(0.05, 0, 0),
                             bitmap(160, 120, lumorix::ColorFormat::GRAY16), 0.001);
    // One slot per thread is allocated up front, so the threads never resize or share an element.
    std::vector<std::shared_ptr<Frame>> undistorted(8), aligned(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Undistortion and alignment run side by side on one frame set, so both caches see their
        // first use while other threads are asking for the same entry.
        threads.emplace_back([&, t] {
            undistorted[std::size_t(t)] = set.getUndistortedFrame(source);
            aligned[std::size_t(t)] = set.getAlignedDepthFrame(source);
        });
    }
    for (std::thread &t : threads) t.join();
    for (int t = 1; t < 8; ++t) {
        // The same camera object in each result shows that one undistorter served all eight
        // threads, and a norm of 0 shows that their pixels are identical.
        EXPECT_EQ(undistorted[std::size_t(t)]->cameraPose.camera, undistorted[0]->cameraPose.camera);
        EXPECT_EQ(cv::norm(undistorted[std::size_t(t)]->image->asOpenCV(), undistorted[0]->image->asOpenCV()), 0.0);
    }
}

}  // namespace
