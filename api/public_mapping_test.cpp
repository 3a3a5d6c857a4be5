/*
 * Checks the public mapping objects against values that can be worked out by hand or rendered
 * analytically: cloud and mesh views, depth alignment, undistortion, and the outputs made from
 * SLAM's records. Small builders make cameras, bitmaps, poses and frames, and each image test puts
 * those frames into a frame set with its own caches before calling one of its two image
 * operations. Where object identity matters, the tests compare pointers rather than contents,
 * because sharing a frame, camera or buffer is part of what is being promised. The concurrent
 * tests let several threads make the first use of a lazily built object. The last test runs one
 * SLAM record through three successive outputs, so its steps depend on each other and on their
 * order.
 */
#include "api/public_mapping.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "reconstruction/mesh.hpp"
#include "slam/records/mapper_output.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/public_camera.hpp"
#include "util/point_cloud.hpp"

namespace {

using lumorix::mapping::Frame;

// The rows are those of the intrinsic matrix, without skew. Tests that need two frames to count as
// the same camera must pass the same returned handle to both, since the caches key on the handle
// and not on the intrinsics.
std::shared_ptr<const lumorix::Camera> pinhole(double f, double cx, double cy, int w, int h) {
    return lumorix::Camera::buildPinhole({{{f, 0, cx}, {0, f, cy}, {0, 0, 1}}}, w, h);
}

// release() gives up the creator's ownership and the shared pointer takes it over, so the bitmap
// is freed once, with its last user.
std::shared_ptr<lumorix::Bitmap> bitmap(int w, int h, lumorix::ColorFormat format) {
    return std::shared_ptr<lumorix::Bitmap>(lumorix::Bitmap::create(w, h, format).release());
}

// The quaternion is stored x, y, z, w, so this is the identity rotation: every posed camera in
// these tests looks along +z and differs from the others in position only.
lumorix::Pose positionPose(double x, double y, double z) {
    lumorix::Pose pose;
    pose.position = {x, y, z};
    pose.orientation = {0, 0, 0, 1};
    return pose;
}

// Colour and gray frames leave the scale at -1. Depth frames pass the length of one raw unit, so
// with 0.001 a raw value of 1500 means 1.5.
std::shared_ptr<Frame> frameOf(std::shared_ptr<const lumorix::Camera> camera, const lumorix::Pose &pose,
                               std::shared_ptr<lumorix::Bitmap> image, double depthScale = -1.0) {
    auto frame = std::make_shared<Frame>();
    frame->cameraPose.camera = std::move(camera);
    frame->cameraPose.pose = pose;
    frame->image = std::move(image);
    frame->depthScale = depthScale;
    return frame;
}

// Each call makes new caches, so an aligner or undistorter built in one test cannot be found by
// another. A copy of the returned set would share them, as the copy constructor copies the
// pointers.
api::FrameSetWrapper frameSet(bool depthAligned = false) {
    return api::FrameSetWrapper(depthAligned, std::make_shared<api::AlignerCache>(),
                                 std::make_shared<api::UndistorterCache>());
}

// ---- point clouds ----------------------------------------------------------------

TEST(PointCloudWrapper, AccessorsAndNullRules) {
    auto cloud = std::make_shared<util::PointCloud>();
    api::PointCloudWrapper empty(cloud);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.getPositionData(), nullptr);
    EXPECT_EQ(empty.getNormalData(), nullptr);
    EXPECT_EQ(empty.getRGB24Data(), nullptr);
    EXPECT_THROW(empty.getPosition(0), std::out_of_range);

    auto grey = std::make_shared<util::PointCloud>();
    // Two points with gray colours and no normals: this covers the gray expansion and the
    // missing-normals rules with one cloud.
    grey->positions = {Eigen::Vector3f(1, 2, 3), Eigen::Vector3f(4, 5, 6)};
    grey->colors.addGray(7);
    grey->colors.addGray(200);
    api::PointCloudWrapper view(grey);
    EXPECT_EQ(view.size(), 2u);
    EXPECT_EQ(view.getPosition(1).z, 6.0f);
    // Element 3 is the x of the second point, which holds only if positions are packed as three
    // floats each without padding.
    EXPECT_EQ(view.getPositionData()[3], 4.0f);
    EXPECT_EQ(view.getNormalData(), nullptr);
    // Caught by hand because the message is checked as well as the type; ADD_FAILURE reports the
    // case where nothing is thrown.
    try {
        view.getNormal(0);
        ADD_FAILURE();
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
    const std::uint8_t *rgb = view.getRGB24Data();
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(std::vector<int>(rgb, rgb + 6), (std::vector<int>{7, 7, 7, 200, 200, 200}));
    std::uint8_t one[3] = {1, 1, 1};
    // Index 0 is also past the end of this empty cloud, yet the call returns normally instead of
    // throwing as getPosition does.
    api::PointCloudWrapper(cloud).getRGB24(0, one);  // without colours: untouched
    EXPECT_EQ(one[0], 1);
}

TEST(PointCloudWrapper, ColourCacheFilledOnceAcrossThreads) {
    auto cloud = std::make_shared<util::PointCloud>();
    for (int i = 0; i < 10000; ++i) {
        cloud->positions.emplace_back(float(i), 0.0f, 0.0f);
        // The colour encodes the index, low byte first, so a misplaced entry shows. Point 300 gets
        // 300 - 256 = 44 in red and 300 >> 8 = 1 in green; the last check of the test reads that
        // green byte.
        const std::uint8_t c[3] = {std::uint8_t(i), std::uint8_t(i >> 8), 3};
        cloud->colors.addRgb(c);
    }
    api::PointCloudWrapper view(cloud);
    // One slot per thread, sized before the threads start: no two threads write the same element
    // and the vector never reallocates, so no lock is needed. The slots are read only after the
    // joins.
    std::vector<const std::uint8_t *> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[std::size_t(t)] = view.getRGB24Data(); });
    for (std::thread &t : threads) t.join();
    // Equal pointers show that all threads got the one buffer. A second fill could move the
    // vector's storage and leave an earlier caller with a dangling pointer.
    for (const std::uint8_t *p : seen) EXPECT_EQ(p, seen[0]);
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
    // Must equal the position given to the depth frame's pose in the test: the image is rendered
    // from here, and the aligner learns of the offset only through the poses.
    const Eigen::Vector3d depthOrigin{0.05, 0.0, 0.0};

    // Depth along z (world = colour camera frame) of the first surface hit by
    // the ray from `origin` along `d`: plane z = 2 + 0.25 x, and the square
    // |x| < 0.2, |y| < 0.2 at z = 1.2.
    static double hit(const Eigen::Vector3d &origin, const Eigen::Vector3d &d) {
        // The ray is first cut with the plane z = 1.2. If that point lies inside the square, the
        // square hides the tilted plane behind it, so this test has to come first.
        const double tNear = (1.2 - origin.z()) / d.z();
        const Eigen::Vector3d near = origin + tNear * d;
        if (std::abs(near.x()) < 0.2 && std::abs(near.y()) < 0.2) return 1.2;
        // Solves o.z + t d.z = 2 + 0.25 (o.x + t d.x) for t. From the depth origin along (0.5, 0,
        // 1) the square is missed at x = 0.65, t = 2.0125 / 0.875 = 2.3, and the plane at x = 1.2
        // is indeed at z = 2.3. The length of `d` does not matter, as t shrinks when d grows.
        const double t = (2.0 + 0.25 * origin.x() - origin.z()) / (d.z() - 0.25 * d.x());
        return (origin + t * d).z();
    }

    std::shared_ptr<lumorix::Bitmap> renderDepth() const {
        auto image = bitmap(kW, kH, lumorix::ColorFormat::GRAY16);
        // The matrix is a header over the bitmap's own pixels, so writing through it fills the
        // image that is returned.
        cv::Mat m = image->asOpenCV();
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                lumorix::Vector3d r;
                depth->pixelToRay({float(x), float(y)}, r);
                const double z = hit(depthOrigin, Eigen::Vector3d(r.x, r.y, r.z));
                // Rounded, not truncated: a quotient that floating point puts just below 1200
                // would otherwise be stored as 1199. The stored value is thus within half a unit
                // of the true depth.
                m.at<std::uint16_t>(y, x) = std::uint16_t(std::lround(z / kScale));
            }
        }
        return image;
    }
    // The expected value in raw units, left unrounded. The colour camera sits at the world origin
    // with no rotation, so its rays need no transform.
    double colourDepth(int x, int y) const {
        lumorix::Vector3d r;
        colour->pixelToRay({float(x), float(y)}, r);
        return hit(Eigen::Vector3d::Zero(), Eigen::Vector3d(r.x, r.y, r.z)) / kScale;
    }
};

TEST(DepthAlignment, RigidRigMatchesTheColourCameraDepth) {
    Rig rig;
    api::FrameSetWrapper set = frameSet();
    // The 0.05 in x repeats Rig::depthOrigin. The colour frame below stays at the origin, so the
    // aligner has to derive a 5 cm shift between the two cameras from these poses.
    set.depthFrame = frameOf(rig.depth, positionPose(0.05, 0, 0), rig.renderDepth(), Rig::kScale);
    set.rgbFrame = frameOf(rig.colour, positionPose(0, 0, 0), bitmap(Rig::kW, Rig::kH, lumorix::ColorFormat::RGB));
    const std::shared_ptr<Frame> aligned = set.getAlignedDepthFrame(set.rgbFrame);
    ASSERT_EQ(aligned->image->getColorFormat(), lumorix::ColorFormat::GRAY16);
    EXPECT_EQ(aligned->image->getWidth(), Rig::kW);
    EXPECT_EQ(aligned->cameraPose.camera, rig.colour);
    EXPECT_EQ(aligned->cameraPose.pose.orientation.w, 1.0);
    EXPECT_EQ(aligned->depthScale, Rig::kScale);
    const cv::Mat m = aligned->image->asOpenCV();
    int filled = 0, close = 0;
    for (int y = 0; y < Rig::kH; ++y) {
        for (int x = 0; x < Rig::kW; ++x) {
            // 0 marks a target pixel on which no depth sample landed, so it is left out of the
            // comparison instead of counting as a wrong depth.
            const int v = m.at<std::uint16_t>(y, x);
            if (v == 0) continue;
            ++filled;
            if (std::abs(v - rig.colourDepth(x, y)) <= 2.0) ++close;
        }
    }
    // Keeps the next check meaningful: without a floor of 61440 filled pixels out of 76800, an
    // almost empty image could still reach 95 % agreement. The remaining 5 % leaves room for the
    // square's outline, where depth jumps from 1200 to around 2000 within one pixel.
    EXPECT_GT(filled, Rig::kW * Rig::kH * 8 / 10);
    EXPECT_GE(close, filled * 95 / 100) << close << " of " << filled;
    // Inside the near square the near surface wins (no far sample shows through).
    EXPECT_NEAR(m.at<std::uint16_t>(120, 160), 1200, 2);
}

TEST(DepthAlignment, NearestSampleWinsAndSpreadFollowsTheSizes) {
    // The depth image has twice the target's resolution from the same place:
    // four samples fall into each target pixel; the smallest stays.
    const auto depthCamera = pinhole(200, 40, 40, 80, 80);
    const auto target = pinhole(100, 20, 20, 40, 40);
    auto depthImage = bitmap(80, 80, lumorix::ColorFormat::GRAY16);
    cv::Mat d = depthImage->asOpenCV();
    for (int y = 0; y < 80; ++y) {
        for (int x = 0; x < 80; ++x) d.at<std::uint16_t>(y, x) = std::uint16_t(1000 + 10 * ((x + y) % 4));
    }
    // The remainder is 4464. It sits in the image corner, away from the target pixels checked
    // below.
    d.at<std::uint16_t>(0, 0) = 70000 % 65536;  // a raw value is always in range; see the far rig below
    api::FrameSetWrapper set = frameSet();
    set.depthFrame = frameOf(depthCamera, positionPose(0, 0, 0), depthImage, 0.001);
    const auto small = frameOf(target, positionPose(0, 0, 0), bitmap(40, 40, lumorix::ColorFormat::GRAY));
    const cv::Mat m = set.getAlignedDepthFrame(small)->image->asOpenCV();
    // Depth pixel (x, y) projects to (x / 2, y / 2). Columns and rows 20 and 21 hold 1000, 1010,
    // 1010 and 1020 here, so the nearest sample comes first in row order.
    EXPECT_EQ(m.at<std::uint16_t>(10, 10), 1000);
    // Row 30, column 25 is the opposite order: columns 50, 51 of rows 60, 61 hold 1020, 1030, 1030
    // and 1000, with the nearest one last. Together the two checks rule out both "first sample
    // wins" and "last sample wins".
    EXPECT_EQ(m.at<std::uint16_t>(30, 25), 1000);

    // The target size comes before the depth size in the arguments. A target twice as large as the
    // depth image needs each sample spread to its neighbours, as samples land two pixels apart; at
    // equal sizes no spread is needed.
    EXPECT_EQ(api::Aligner(depthCamera, Eigen::Matrix4d::Identity(), 160, 160, 80, 80).spreadX(), 1);
    EXPECT_EQ(api::Aligner(depthCamera, Eigen::Matrix4d::Identity(), 80, 80, 80, 80).spreadY(), 0);

    // A depth image of another size is served by a rebuilt aligner.
    auto smaller = bitmap(20, 20, lumorix::ColorFormat::GRAY16);
    smaller->asOpenCV().setTo(1500);
    // The target keeps its camera handle, so the lookup finds the aligner built for 80 x 80 depth
    // images. Its rays do not fit a 20 x 20 image, and only the size check makes the cache replace
    // it. Both cameras share a position, so 1500 must come out unchanged.
    set.depthFrame = frameOf(pinhole(50, 10, 10, 20, 20), positionPose(0, 0, 0), smaller, 0.001);
    const cv::Mat again = set.getAlignedDepthFrame(small)->image->asOpenCV();
    EXPECT_EQ(again.at<std::uint16_t>(20, 20), 1500);

    // Seen from 70 m further back, every value exceeds 16 bits: skipped, not wrapped.
    set.depthFrame = frameOf(depthCamera, positionPose(0, 0, 0), depthImage, 0.001);
    // The nearest samples are 1 + 70 = 71 m away, or 71000 units; stored in 16 bits they would
    // wrap to 5464 and look like a valid 5.5 m. The camera is a new handle, so it gets its own
    // aligner, whose transform is taken from this pair of poses.
    const auto far = frameOf(pinhole(100, 20, 20, 40, 40), positionPose(0, 0, -70), bitmap(40, 40, lumorix::ColorFormat::GRAY));
    EXPECT_EQ(cv::countNonZero(set.getAlignedDepthFrame(far)->image->asOpenCV()), 0);
}

TEST(DepthAlignment, DepthInThePrimaryGeometryIsReturnedAsIs) {
    const auto camera = pinhole(100, 20, 20, 40, 40);
    api::FrameSetWrapper set = frameSet(true);
    set.primaryFrame = frameOf(camera, positionPose(0, 0, 0), bitmap(40, 40, lumorix::ColorFormat::GRAY));
    set.rgbFrame = frameOf(camera, positionPose(0, 0, 0), bitmap(40, 40, lumorix::ColorFormat::RGB));
    // The focal length differs from the primary camera's on purpose: the flag given to the set
    // decides, not a comparison of the cameras. The colour frame qualifies as a target because it
    // carries the same camera handle as the primary frame.
    set.depthFrame = frameOf(pinhole(90, 20, 20, 40, 40), positionPose(0, 0, 0), bitmap(40, 40, lumorix::ColorFormat::GRAY16), 0.001);
    EXPECT_EQ(set.getAlignedDepthFrame(set.rgbFrame), set.depthFrame);
    EXPECT_EQ(set.getAlignedDepthFrame(set.primaryFrame), set.depthFrame);
}

// EXPECT_DEATH runs its statement in a child process and matches the message on stderr, so the set
// stays usable from one check to the next. Googletest runs suites whose names end in DeathTest
// before the others, which keeps them ahead of the tests that start threads.
TEST(DepthAlignmentDeathTest, MissingImages) {
    const auto camera = pinhole(100, 20, 20, 40, 40);
    api::FrameSetWrapper set = frameSet();
    set.depthFrame = frameOf(camera, positionPose(0, 0, 0), bitmap(40, 40, lumorix::ColorFormat::GRAY16), 0.001);
    EXPECT_DEATH(set.getAlignedDepthFrame(nullptr), "Lumorix ERROR: getAlignedDepthFrame called with null target");
    EXPECT_DEATH(set.getAlignedDepthFrame(frameOf(camera, positionPose(0, 0, 0), nullptr)),
                 "getAlignedDepthFrame called with null target");
    const auto target = frameOf(camera, positionPose(0, 0, 0), bitmap(40, 40, lumorix::ColorFormat::GRAY));
    // Only the image goes; the depth frame itself stays set. The target is complete here, so the
    // message can only come from the depth side.
    set.depthFrame->image.reset();
    EXPECT_DEATH(set.getAlignedDepthFrame(target), "getAlignedDepthFrame called with null depth frame");
    EXPECT_DEATH(set.getUndistortedFrame(frameOf(camera, positionPose(0, 0, 0), nullptr)),
                 "getUndistortedFrame called with null distortedFrame");
}

// ---- undistortion ---------------------------------------------------------------------------

// A smooth pattern over ray directions, rendered through any camera.
double pattern(const lumorix::Vector3d &r) {
    // Dividing by z makes the value depend on the direction alone, not on the ray's length. It
    // stays within 38 to 218, so a 0 in an image can only mean "no source pixel".
    return 128.0 + 90.0 * std::sin(6.0 * r.x / r.z) * std::cos(5.0 * r.y / r.z);
}

std::shared_ptr<lumorix::Bitmap> render(const lumorix::Camera &camera, int w, int h) {
    auto image = bitmap(w, h, lumorix::ColorFormat::GRAY);
    cv::Mat m = image->asOpenCV();
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            lumorix::Vector3d r;
            // The condition covers the whole `&&` expression, and `r` is filled before r.z is
            // read. Pixels without a ray, or whose ray does not point forwards, become 0, since
            // the pattern is defined for z > 0 only.
            m.at<std::uint8_t>(y, x) =
                camera.pixelToRay({float(x), float(y)}, r) && r.z > 0 ? std::uint8_t(std::lround(pattern(r))) : 0;
        }
    }
    return image;
}

// A fisheye that keeps its view when the size changes: both focal lengths scale with the width,
// from 330 and 331 at 640 pixels to 82.5 and 82.75 at 160. They differ, and the principal point is
// 3 pixels right of and 2 above the centre, so the camera does not pass for a centred pinhole.
std::shared_ptr<const lumorix::Camera> kannalaBrandt(int w, int h) {
    api::CameraIntrinsics k;
    k.model = 1;
    k.focalLengthX = w * 330.0 / 640.0;
    k.focalLengthY = w * 331.0 / 640.0;
    k.principalPointX = w * 0.5 + 3.0;
    k.principalPointY = h * 0.5 - 2.0;
    k.distortionCoefficients = {0.05, -0.01, 0.002, -0.0005};
    k.fieldOfView = 150.0f;
    std::shared_ptr<const tracker::Camera> camera = tracker::Camera::build(k, w, h);
    return std::make_shared<tracker::PublicCamera>(std::move(camera));
}

TEST(Undistortion, FisheyeMatchesThePinholeRendering) {
    const int w = 640, h = 480;
    const auto fisheye = kannalaBrandt(w, h);
    api::FrameSetWrapper set = frameSet();
    const auto source = frameOf(fisheye, positionPose(1, 2, 3), render(*fisheye, w, h));
    const std::shared_ptr<Frame> out = set.getUndistortedFrame(source);
    ASSERT_NE(out, source);
    EXPECT_EQ(out->cameraPose.pose.position.z, 3.0);
    // The new camera is centred at half the image size and has one focal length for both axes,
    // although the source has two and an offset principal point.
    const lumorix::Matrix3d k = out->cameraPose.camera->getIntrinsicMatrix();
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
            // Skips rays that leave the source image. The limit is w - 1 and h - 1 because
            // bilinear interpolation also reads the pixel to the right and the one below.
            if (!fisheye->rayToPixel(r, p) || p.x < 0 || p.y < 0 || p.x >= w - 1 || p.y >= h - 1) continue;
            const int v = m.at<std::uint8_t>(y, x);
            // The pattern never falls below 38, so a zero among the pixels that map into the
            // source is a hole left by the resampling.
            dark += v == 0;
            sum += std::abs(v - pattern(r));
            ++n;
        }
    }
    // Guards the mean error below: it must rest on more than 276480 of the 307200 pixels, not on a
    // small region that happens to agree.
    ASSERT_GT(n, w * h * 9 / 10);
    EXPECT_LE(sum / n, 2.0);
    EXPECT_EQ(dark, 0);
    // Later frames of the camera reuse the same undistorter (and camera).
    EXPECT_EQ(set.getUndistortedFrame(source)->cameraPose.camera, out->cameraPose.camera);
}

TEST(Undistortion, CentredPinholeIsReturnedUnchanged) {
    const auto camera = pinhole(300, 320, 240, 640, 480);
    api::FrameSetWrapper set = frameSet();
    const auto frame = frameOf(camera, positionPose(0, 0, 0), bitmap(640, 480, lumorix::ColorFormat::RGB));
    // Pointer equality: the frame itself comes back, with no copy of its pixels.
    EXPECT_EQ(set.getUndistortedFrame(frame), frame);
    // Off-centre: resampled to a centred pinhole of the same size.
    const auto shifted = frameOf(pinhole(300, 330, 240, 640, 480), positionPose(0, 0, 0),
                                 bitmap(640, 480, lumorix::ColorFormat::GRAY16), 0.001);
    // Only the principal point, 10 pixels right of the centre, makes this camera need resampling.
    // The depth scale has to survive, or the 16-bit values of the new frame could not be read as
    // depth.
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
    api::FrameSetWrapper set = frameSet();
    for (int type : {CV_16SC1, CV_32FC1}) {
        SCOPED_TRACE(type);
        cv::Mat pixels(480, 640, type);
        for (int y = 0; y < 480; ++y) {
            for (int x = 0; x < 640; ++x) {
                // Each value names its source pixel. Here it is the column minus 300, which makes
                // both signs occur. The float variant is x / 4 + 1000 y: the column part stays
                // below 160, so row and column can be separated again, and every value is exact in
                // a float.
                if (type == CV_16SC1) pixels.at<std::int16_t>(y, x) = std::int16_t(x - 300);
                else pixels.at<float>(y, x) = 0.25f * float(x) + 1000.0f * float(y);
            }
        }
        std::shared_ptr<lumorix::Bitmap> image(lumorix::Bitmap::createReference(pixels).release());
        const auto out = set.getUndistortedFrame(frameOf(camera, positionPose(0, 0, 0), image));
        const cv::Mat m = out->image->asOpenCV();
        ASSERT_EQ(m.type(), type);
        ASSERT_EQ(m.size(), pixels.size());
        // Each output pixel holds the value of the source pixel its ray lands
        // on (within the one-pixel rounding of the table).
        for (int y : {40, 100, 300, 440}) {
            for (int x : {40, 200, 600}) {
                lumorix::Vector3d r;
                lumorix::PixelCoordinates p;
                ASSERT_TRUE(out->cameraPose.camera->pixelToRay({float(x), float(y)}, r));
                ASSERT_TRUE(camera->rayToPixel(r, p));
                if (type == CV_16SC1) {
                    EXPECT_NEAR(m.at<std::int16_t>(y, x) + 300, std::floor(p.x), 1.0) << x << "," << y;
                } else {
                    const float v = m.at<float>(y, x);
                    // Undoes the encoding: 100050 gives row 100, and the remaining 50 times 4
                    // gives column 200. Interpolated values would mix neighbouring rows and decode
                    // to a wrong position.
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
    // Three floats take 12 bytes per pixel, over the limit of 4. The camera is off-centre, so the
    // call does reach the resampling instead of returning the frame as it is.
    EXPECT_THROW(set.getUndistortedFrame(frameOf(camera, positionPose(0, 0, 0), image)), std::invalid_argument);
}

TEST(DepthAlignment, DepthThatIsNotSixteenBitUnsignedIsRefused) {
    // A disparity map read as 16-bit depth would give wrong depths (negative
    // disparities as huge ones): refused with an exception.
    const auto camera = pinhole(100, 20, 20, 40, 40);
    api::FrameSetWrapper set = frameSet();
    const auto target = frameOf(pinhole(100, 20, 20, 40, 40), positionPose(0.1, 0, 0), bitmap(40, 40, lumorix::ColorFormat::GRAY));
    // The fill value 16 can be stored in all three types, so only the pixel type can cause the
    // refusal.
    for (int type : {CV_16SC1, CV_32FC1, CV_8UC1}) {
        cv::Mat pixels(40, 40, type, cv::Scalar::all(16));
        set.depthFrame = frameOf(camera, positionPose(0, 0, 0),
                                 std::shared_ptr<lumorix::Bitmap>(lumorix::Bitmap::createReference(pixels).release()), 0.001);
        EXPECT_THROW(set.getAlignedDepthFrame(target), std::invalid_argument) << type;
    }
}

TEST(DepthAlignment, AStereoDisparityMapIsNeverGivenAsDepth) {
    // A stereo key frame: its depth image is the pair's disparity map in the
    // primary geometry. No frame of the set gets it, or a re-projection of
    // it, as depth; the refusal says what it holds.
    const auto primary = pinhole(100, 20, 20, 40, 40);
    // With the depth marked as aligned, the primary and colour frames would take the shortcut that
    // returns the depth frame itself, while the secondary frame, with its own camera, would go to
    // the aligner. The refusal has to come before both, which is why all three are tried below.
    api::FrameSetWrapper set = frameSet(true);
    set.primaryFrame = frameOf(primary, positionPose(0, 0, 0), bitmap(40, 40, lumorix::ColorFormat::GRAY));
    set.rgbFrame = frameOf(primary, positionPose(0, 0, 0), bitmap(40, 40, lumorix::ColorFormat::RGB));
    set.secondaryFrame = frameOf(pinhole(100, 20, 20, 40, 40), positionPose(0.1, 0, 0),
                                 bitmap(40, 40, lumorix::ColorFormat::GRAY));
    cv::Mat disparity(40, 40, CV_16SC1, cv::Scalar::all(16 * 8));
    set.depthFrame = frameOf(primary, positionPose(0, 0, 0),
                             std::shared_ptr<lumorix::Bitmap>(lumorix::Bitmap::createReference(disparity).release()), 1.0);
    for (const auto &target : {set.primaryFrame, set.rgbFrame, set.secondaryFrame}) {
        try {
            set.getAlignedDepthFrame(target);
            ADD_FAILURE() << "a disparity map was given as depth";
        } catch (const std::invalid_argument &e) {
            // Compared with the constant and not just the type, since the aligner throws the same
            // exception type for other unsuitable images.
            EXPECT_STREQ(e.what(), api::FrameSetWrapper::kDisparityRefusal);
        }
    }
}

// Cameras whose image borders lie partly or wholly beyond their field of view
// (fisheyes with the default 140 degrees, a circular fisheye) or map past the
// image centre (a principal point outside the image): those borders do not
// bound the undistorted view, and its pixels still map into the source.
TEST(Undistortion, BordersBeyondTheFieldOfViewDoNotBoundTheView) {
    // Sets one focal length for both axes, which makes the source's mean focal length equal to `f`
    // and the expected scale of the first case exactly 1.
    const auto build = [](int model, double f, double cx, double cy, std::vector<double> coefficients, float fov,
                          int w, int h) {
        api::CameraIntrinsics k;
        k.model = model;
        k.focalLengthX = k.focalLengthY = f;
        k.principalPointX = cx;
        k.principalPointY = cy;
        k.distortionCoefficients = std::move(coefficients);
        k.fieldOfView = fov;
        return std::make_shared<tracker::PublicCamera>(
            std::shared_ptr<const tracker::Camera>(tracker::Camera::build(k, w, h)));
    };
    struct Case {
        const char *name;
        std::shared_ptr<const lumorix::Camera> camera;
        int width, height;
        double focalScale;  // 0: any, as long as the top and bottom rows are kept
    };
    // In the first case no border is left to bound the view, so the undistorted camera falls back
    // to the source's focal length, a scale of 1. The other cases have no fixed number to compare
    // with and are judged by where their centre column lands.
    const Case cases[] = {
        // Every border pixel lies beyond 150 degrees: the source's focal length.
        {"circular fisheye", build(1, 120.0, 323.0, 238.0, {0.05, -0.01, 0.002, -0.0005}, 150.0f, 640, 480), 640,
         480, 1.0},
        // The left and right borders lie beyond 150 or 140 degrees, the top
        // and bottom ones inside: those bound the view.
        {"fisheye", build(1, 190.0, 323.0, 238.0, {0.05, -0.01, 0.002, -0.0005}, 150.0f, 640, 480), 640, 480, 0.0},
        {"wide fisheye", build(1, 285.7, 418.5, 403.1, {-0.0102, 0.0485, -0.0461, 0.0089}, 140.0f, 848, 800), 848,
         800, 0.0},
        // The right border maps left of the centre.
        {"principal point beyond the image", build(0, 400.0, 700.0, 240.0, {}, 180.0f, 640, 480), 640, 480, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const api::Undistorter undistorter(c.camera, c.width, c.height);
        // Has to stop the test on failure: without distortion there is no undistorted camera, and
        // the loop below would dereference a null pointer.
        ASSERT_TRUE(undistorter.distorted());
        // A border that maps past the centre would ask for a negative focal length, and one
        // without a usable ray for no finite one. Either would show here before the projection
        // checks.
        ASSERT_TRUE(std::isfinite(undistorter.focalScale()) && undistorter.focalScale() > 0.0);
        if (c.focalScale > 0.0) {
            EXPECT_DOUBLE_EQ(undistorter.focalScale(), c.focalScale);
        }
        // The centre column of the undistorted image, top to bottom, lies
        // between the source's top and bottom rows.
        for (const float y : {0.0f, float(c.height / 2), float(c.height - 1)}) {
            lumorix::Vector3d ray;
            lumorix::PixelCoordinates source;
            ASSERT_TRUE(undistorter.undistortedCamera()->pixelToRay({float(c.width / 2), y}, ray));
            ASSERT_TRUE(c.camera->rayToPixel(ray, source)) << y;
            // The upper limit is the height, not the height minus 1: a position between the last
            // row and the image edge still belongs to the last row.
            EXPECT_TRUE(source.y >= 0.0f && source.y < float(c.height)) << y << ": " << source.y;
        }
    }
}

// Each call has one bad dimension and one good one, so the two messages show that width and height
// are checked separately.
TEST(UndistortionDeathTest, ImagesWithoutPixels) {
    const auto camera = pinhole(100, 20, 20, 40, 40);
    EXPECT_DEATH(api::Undistorter(camera, 0, 480), "x:444");
    EXPECT_DEATH(api::Undistorter(camera, 640, 0), "x:445");
}

TEST(Undistortion, ConcurrentFirstUseBuildsOneUndistorter) {
    const auto fisheye = kannalaBrandt(160, 120);
    const auto source = frameOf(fisheye, positionPose(0, 0, 0), render(*fisheye, 160, 120));
    // All threads share this one set and its caches. Both operations are const, and each thread
    // stores its results in its own slots, so the test needs no lock of its own.
    api::FrameSetWrapper set = frameSet();
    set.depthFrame = frameOf(pinhole(100, 80, 60, 160, 120), positionPose(0.05, 0, 0),
                             bitmap(160, 120, lumorix::ColorFormat::GRAY16), 0.001);
    std::vector<std::shared_ptr<Frame>> undistorted(8), aligned(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            undistorted[std::size_t(t)] = set.getUndistortedFrame(source);
            aligned[std::size_t(t)] = set.getAlignedDepthFrame(source);
        });
    }
    for (std::thread &t : threads) t.join();
    for (int t = 1; t < 8; ++t) {
        // An undistorter owns one undistorted camera, so equal handles mean that one undistorter
        // served all eight threads. The cache builds while holding its mutex: later threads wait
        // and then find the slot filled.
        EXPECT_EQ(undistorted[std::size_t(t)]->cameraPose.camera, undistorted[0]->cameraPose.camera);
        // A difference of exactly 0 is expected, not a small one: the threads read the same
        // finished table and each writes into its own new image.
        EXPECT_EQ(cv::norm(undistorted[std::size_t(t)]->image->asOpenCV(), undistorted[0]->image->asOpenCV()), 0.0);
    }
}

}  // namespace

namespace {

using api::MeshWrapper;

TEST(MeshWrapper, FacesAndEmptyMeshes) {
    auto mesh = std::make_shared<reconstruction::Mesh>();
    const MeshWrapper empty(mesh);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.getPositionData(), nullptr);
    EXPECT_EQ(empty.getNormalData(), nullptr);
    EXPECT_EQ(empty.getFaceVertices(), nullptr);
    EXPECT_EQ(empty.getFaceNormals(), nullptr);
    const std::string path = ::testing::TempDir() + "mesh_wrapper_empty.obj";
    // A file left over from an earlier run would make the check for "nothing written" fail.
    std::remove(path.c_str());
    empty.serialize(path);
    EXPECT_FALSE(std::ifstream(path).good()) << "an empty mesh writes nothing";

    // The wrappers share this mesh object and do not copy it. Each stage makes a new wrapper after
    // changing the mesh, because a view builds its normals only once and would not notice later
    // changes.
    mesh->vertices = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
    mesh->faceVertices = {{0, 1, 2}};
    const MeshWrapper plain(mesh);
    lumorix::Vector3f positions[3], normals[3];
    plain.getTriangle(0, positions, normals);
    EXPECT_EQ(positions[1].x, 2.0f);
    EXPECT_EQ(normals[0].z, 0.0f) << "no normal indices: zero normals";
    EXPECT_EQ(plain.getFaceNormals(), nullptr);
    EXPECT_THROW(plain.face(1), std::out_of_range);

    // The stored normal points down while the corners are wound upwards: (2, 0, 0) x (0, 2, 0) =
    // (0, 0, 4), or (0, 0, 1) as a unit vector. The expected normal below is the one given by the
    // winding.
    mesh->normals = {{0, 0, -1}};
    mesh->faceNormals = {{0, 0, 0}};
    const MeshWrapper withNormals(mesh);
    const MeshWrapper::Face face = withNormals.face(0);
    for (const auto &n : face.normals) EXPECT_EQ(n, (std::array<float, 3>{0.0f, 0.0f, 1.0f}));  // the flat face normal
    EXPECT_EQ(withNormals.getFaceNormals()[0], 0u);
    // The mesh stores a single normal; the count follows the three vertices instead.
    EXPECT_EQ(withNormals.normalCount(), 3u) << "one normal per vertex";
    withNormals.serialize(path);
    EXPECT_TRUE(std::ifstream(path).good());
    std::remove(path.c_str());
}

TEST(MeshWrapper, VertexNormalsAreTheAreaWeightedMeansOfTheirFaces) {
    // Two faces folded along the edge 1-2, of areas 2 and 1.2, wound so that
    // both face up; vertex 4 is on no face. The reconstruction stores one
    // normal per face.
    auto mesh = std::make_shared<reconstruction::Mesh>();
    mesh->vertices = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1.5f, 1.5f, 0.5f}, {9, 9, 9}};
    mesh->faceVertices = {{0, 1, 2}, {1, 3, 2}};
    const auto corner = [&mesh](std::uint32_t i) {
        return Eigen::Vector3d(mesh->vertices[i][0], mesh->vertices[i][1], mesh->vertices[i][2]);
    };
    // The length of a cross product is twice the face's area, so adding these vectors unnormalised
    // weights each face by its area. They come out as (0, 0, 4) and (-1, -1, 2).
    std::vector<Eigen::Vector3d> crosses;  // twice the area times the unit normal
    for (const auto &f : mesh->faceVertices) {
        crosses.push_back((corner(f[1]) - corner(f[0])).cross(corner(f[2]) - corner(f[0])));
        const Eigen::Vector3f n = crosses.back().normalized().cast<float>();
        // The size of the list is the index of the normal about to be added, so the indices must
        // be pushed before the normal itself.
        mesh->faceNormals.push_back({std::uint32_t(mesh->normals.size()), std::uint32_t(mesh->normals.size()),
                                     std::uint32_t(mesh->normals.size())});
        mesh->normals.push_back({n.x(), n.y(), n.z()});
    }
    ASSERT_GT(crosses[0].z(), 0.0);
    ASSERT_GT(crosses[1].z(), 0.0);
    const MeshWrapper view(mesh);
    ASSERT_TRUE(view.hasNormals());
    ASSERT_EQ(view.normalCount(), 5u);
    const float *normals = view.getNormalData();
    // Vertices 1 and 2 lie on both faces and get the direction of (-1, -1, 6); 0 and 3 lie on one
    // face each. Vertex 4 has no face, so its sum is zero and must stay zero: normalising it by
    // its length would divide by zero.
    const Eigen::Vector3d expected[] = {crosses[0].normalized(), (crosses[0] + crosses[1]).normalized(),
                                        (crosses[0] + crosses[1]).normalized(), crosses[1].normalized(),
                                        Eigen::Vector3d::Zero()};
    for (int v = 0; v < 5; ++v) {
        const Eigen::Vector3d n(normals[3 * v], normals[3 * v + 1], normals[3 * v + 2]);
        EXPECT_LT((n - expected[v]).norm(), 1e-6) << "vertex " << v << ": " << n.transpose();
    }
    // The shared vertices lean towards the larger face, not halfway.
    const Eigen::Vector3d halfway = (crosses[0].normalized() + crosses[1].normalized()).normalized();
    // Shows that the test can tell the two rules apart: the weighted normal is about (-0.16,
    // -0.16, 0.97), the unweighted one (-0.21, -0.21, 0.95), some 0.08 apart.
    EXPECT_GT((expected[1] - halfway).norm(), 0.05);
    EXPECT_EQ(view.getNormalData(), normals) << "built once";
    // Normals are per vertex in the view, so for both faces the normal indices must repeat the
    // vertex indices, although the mesh itself indexes them per face.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(view.getFaceNormals()[i], view.getFaceVertices()[i]);
}

}  // namespace

// ---- outputs made from SLAM's records ------------------------------------------------------

namespace {

// The SLAM-side counterpart of frameOf. Only x varies, which is enough to tell poses apart.
std::shared_ptr<slam::MapperFrame> mapperFrame(std::shared_ptr<const lumorix::Camera> camera, double x,
                                               std::shared_ptr<lumorix::Bitmap> image, double depthScale = -1.0) {
    auto frame = std::make_shared<slam::MapperFrame>();
    frame->cameraPose.camera = std::move(camera);
    frame->cameraPose.pose = positionPose(x, 0, 0);
    frame->image = std::move(image);
    frame->depthScale = depthScale;
    return frame;
}

TEST(PublicMapperOutput, FramesAreMadeOnceAndFollowSlamsFrames) {
    const auto camera = pinhole(50, 32, 24, 64, 48);
    auto frames = std::make_shared<slam::MapperFrameSet>();
    frames->primaryFrame = mapperFrame(camera, 1.0, bitmap(64, 48, lumorix::ColorFormat::GRAY));
    frames->depthFrame = mapperFrame(camera, 1.0, bitmap(64, 48, lumorix::ColorFormat::GRAY16), 0.001);
    frames->depthAligned = true;
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->positions.push_back(Eigen::Vector3f(0.5f, 0.25f, 2.0f));
    auto mesh = std::make_shared<reconstruction::Mesh>();
    mesh->vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh->faceVertices = {{0, 1, 2}};

    slam::MapperOutput record;
    // The same record, with this same shared object, goes into all three outputs below; the
    // sharing checks between outputs depend on that.
    record.views = std::make_shared<slam::MapperViewsShared>();
    record.keyFrames.push_back({7, frames, cloud});
    auto cloudless = std::make_shared<slam::MapperFrameSet>();
    cloudless->primaryFrame = mapperFrame(camera, 3.0, nullptr);
    record.keyFrames.push_back({9, cloudless, nullptr});
    // Id 8 is listed without a key frame in the record. The list is handed on as it stands and
    // adds nothing to the map, which keeps two entries.
    record.updatedKeyFrames = {7, 8, 9};
    record.mesh = mesh;
    record.loopClosures = 2;
    record.relocalizations = 1;
    const auto first = api::publicMapperOutput(record);
    ASSERT_TRUE(first->map);
    ASSERT_EQ(first->map->keyFrames.size(), 2u);
    EXPECT_EQ(first->updatedKeyFrames, (std::vector<std::int64_t>{7, 8, 9}));
    EXPECT_FALSE(first->finalMap);
    EXPECT_EQ(first->loopClosures, 2u);
    EXPECT_EQ(first->relocalizations, 1u);
    ASSERT_TRUE(first->mesh);
    EXPECT_EQ(first->mesh->faceCount(), 1u);
    const lumorix::mapping::KeyFrame &seven = *first->map->keyFrames.at(7);
    EXPECT_EQ(seven.id, 7);
    ASSERT_TRUE(seven.pointCloud);
    EXPECT_EQ(seven.pointCloud->getPosition(0).z, 2.0f);
    EXPECT_EQ(first->map->keyFrames.at(9)->pointCloud, nullptr);
    const lumorix::mapping::FrameSet &set = *seven.frameSet;
    EXPECT_FALSE(set.secondaryFrame || set.rgbFrame);
    ASSERT_TRUE(set.primaryFrame && set.depthFrame);
    EXPECT_EQ(set.primaryFrame->image, frames->primaryFrame->image) << "the bitmap is shared, not copied";
    EXPECT_EQ(set.primaryFrame->cameraPose.camera, camera);
    EXPECT_EQ(set.depthFrame->depthScale, 0.001);
    EXPECT_EQ(set.getAlignedDepthFrame(set.primaryFrame), set.depthFrame) << "depth in the primary geometry";

    record.finalMap = true;
    record.updatedKeyFrames.clear();
    const auto second = api::publicMapperOutput(record);
    EXPECT_TRUE(second->finalMap);
    const lumorix::mapping::KeyFrame &again = *second->map->keyFrames.at(7);
    EXPECT_NE(&again, &seven);
    EXPECT_NE(again.frameSet, seven.frameSet) << "each output has its own frame set";
    // The key frame and its frame set are new in each output, but the frames inside are the same
    // objects. That is what lets a later change reach callers who still hold an older output.
    EXPECT_EQ(again.frameSet->primaryFrame, set.primaryFrame) << "over the same frames";
    EXPECT_EQ(again.pointCloud, seven.pointCloud);
    EXPECT_EQ(second->mesh, first->mesh) << "the same mesh keeps its view";

    // SLAM's in-place changes reach every output through the frame set's view.
    ASSERT_TRUE(frames->view);
    // The order matters: the record's pose is changed first, then the view is told to carry it
    // over to the public frame. The depth frame's record still says 1, so its public pose stays
    // there.
    frames->primaryFrame->cameraPose.pose = positionPose(4.0, 0, 0);
    frames->view->posesChanged(*frames);
    EXPECT_EQ(set.primaryFrame->cameraPose.pose.position.x, 4.0);
    EXPECT_EQ(set.depthFrame->cameraPose.pose.position.x, 1.0) << "only the poses SLAM rewrote";
    // The public frames hold their own image pointers, so they must be cleared through the view.
    // This is checked on the second output, while the pose was checked on the first.
    frames->view->imagesDropped();
    EXPECT_EQ(again.frameSet->primaryFrame->image, nullptr);
    EXPECT_EQ(again.frameSet->depthFrame->image, nullptr);

    // A key frame whose images were dropped before its first output is made
    // without them.
    auto late = std::make_shared<slam::MapperFrameSet>();
    late->primaryFrame = mapperFrame(camera, 2.0, nullptr);
    record.keyFrames = {{11, late, cloud}};
    // Equal contents in a new object: the view is kept by the identity of the mesh, so this copy
    // must get its own.
    record.mesh = std::make_shared<reconstruction::Mesh>(*mesh);
    const auto third = api::publicMapperOutput(record);
    EXPECT_EQ(third->map->keyFrames.at(11)->frameSet->primaryFrame->image, nullptr);
    EXPECT_NE(third->mesh, first->mesh) << "a new mesh gets a new view";
}

}  // namespace
