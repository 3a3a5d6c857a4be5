/*
 * Checks the undistorter from its construction switches to its behaviour over many frames. The
 * first tests compare the target camera with hand-computed numbers and the remapped image with
 * OpenCV's fisheye functions. The rest depend on call order: the first undistort call fixes source
 * camera, table and input format, and later calls show what is kept, reused or refused. Images
 * come from smoothTexture, which has no zeros, so a black output pixel means that no source was
 * found.
 */
#include "parameters/parameters.hpp"
#include "tracker/camera/undistorter.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "tracker/camera/test_support.hpp"

namespace tracker {
namespace {

using test::intrinsics;
using test::kKb4;
using test::smoothTexture;

// Rectification is off by default and build would return null, so the tests that need an
// undistorter start from these parameters.
odometry::TrackerParameters rectifying() {
    odometry::TrackerParameters p;
    p.useRectification = true;
    return p;
}

TEST(Undistorter, BuildFollowsTheSwitches) {
    const odometry::TrackerParameters off;
    EXPECT_EQ(Undistorter::build(640, 480, 500, off), nullptr);
    std::shared_ptr<const Camera> target = Camera::build(intrinsics(0, 500, 500, 320, 240), 640, 480);
    EXPECT_EQ(Undistorter::buildForTarget(640, 480, target, off), nullptr);
    odometry::TrackerParameters skip = rectifying();
    skip.skipImageUndistortion = true;
    EXPECT_EQ(Undistorter::buildForTarget(640, 480, target, skip), nullptr);
    EXPECT_DEATH(Undistorter::build(640, 480, 500, skip), "Lumorix ERROR: x:115\n");
    // The 1 x 1 size fits neither the target nor a real image, which shows that the size arguments
    // have no effect.
    const auto onto = Undistorter::buildForTarget(1, 1, target, rectifying());
    ASSERT_NE(onto, nullptr);
    EXPECT_EQ(onto->getTargetCamera(), target);
}

TEST(Undistorter, TargetCameraArithmetic) {
    odometry::TrackerParameters p = rectifying();
    // 640 / 1280 = 0.5 scales everything: height 720 to 360, focal length 1000 to 500, centre to
    // (320, 180).
    p.undistortedFrameWidth = 640;
    const auto halved = Undistorter::build(1280, 720, 1000, p);
    api::CameraIntrinsics t = halved->getTargetCamera()->getParameters();
    int w = 0, h = 0;
    halved->getTargetCamera()->getImageSize(w, h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    EXPECT_EQ(t.model, 0);
    EXPECT_EQ(t.focalLengthX, 500);
    EXPECT_EQ(t.focalLengthY, 500);
    EXPECT_EQ(t.principalPointX, 320);
    EXPECT_EQ(t.principalPointY, 180);

    // Starts afresh so that the output width of 640 does not carry over. The size now stays 1280 x
    // 721, and the focal length is halved by undistortedFocalLengthScale alone.
    p = rectifying();
    p.undistortedFocalLengthScale = 0.5f;
    p.useCylindricalRectification = true;
    const auto odd = Undistorter::build(1280, 721, 1000, p);
    t = odd->getTargetCamera()->getParameters();
    odd->getTargetCamera()->getImageSize(w, h);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 721);
    EXPECT_EQ(t.model, 3);
    EXPECT_EQ(t.focalLengthX, 500);
    EXPECT_EQ(t.principalPointX, 640);
    // Half of the odd height, kept as a fraction.
    EXPECT_EQ(t.principalPointY, 360.5);
}

TEST(Undistorter, MatchesOpenCvFisheyeRemap) {
    const int width = 1280, height = 800;
    const api::CameraIntrinsics in = intrinsics(1, 401.5, 400.25, 641.3, 399.7, kKb4);
    std::shared_ptr<const Camera> source = Camera::build(in, width, height);
    odometry::TrackerParameters p = rectifying();
    // A target focal length near 0.6 * 400 = 240 pixels brings the left and right edges to about
    // atan(640 / 240) = 69 degrees, where the lens distortion matters far more than near the axis.
    p.undistortedFocalLengthScale = 0.6f;
    const auto undistorter = Undistorter::build(width, height, float(source->getFocalLength()), p);
    const auto image = smoothTexture(width, height);
    const Undistorter::Result result = undistorter->undistort(*image, source);
    EXPECT_EQ(result.camera, undistorter->getTargetCamera());

    const api::CameraIntrinsics t = result.camera->getParameters();
    // K describes the distorted input and P the target. Between them stands the identity, as a
    // target made by build has no rectification rotation.
    const cv::Matx33d K(in.focalLengthX, 0, in.principalPointX, 0, in.focalLengthY, in.principalPointY, 0, 0, 1);
    const cv::Matx33d P(t.focalLengthX, 0, t.principalPointX, 0, t.focalLengthY, t.principalPointY, 0, 0, 1);
    cv::Mat mapX, mapY, expected;
    cv::fisheye::initUndistortRectifyMap(K, cv::Vec4d(kKb4[0], kKb4[1], kKb4[2], kKb4[3]), cv::Matx33d::eye(), P,
                                         cv::Size(width, height), CV_32FC1, mapX, mapY);
    cv::remap(image->getMat(), expected, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));

    const cv::Mat &ours = result.bitmap->getMat();
    ASSERT_EQ(ours.size(), expected.size());
    double sum = 0;
    int count = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int a = ours.at<std::uint8_t>(y, x), b = expected.at<std::uint8_t>(y, x);
            // The texture stays between 128 - 60 - 40 = 28 and 228, so a zero can only come from
            // the border handling.
            if (a == 0 || b == 0) continue;  // borders are treated differently
            sum += std::abs(a - b);
            ++count;
        }
    }
    // Keeps the mean below from passing on a handful of pixels: at least 921,600 of the 1,024,000
    // have to be compared.
    ASSERT_GT(count, width * height * 9 / 10);
    // A mean below one grey level leaves room for different rounding in the two interpolations,
    // but not for a shifted or wrongly scaled mapping.
    EXPECT_LT(sum / count, 1.0);
}

TEST(Undistorter, PixelsWithoutSourceAreBlack) {
    api::CameraIntrinsics in = intrinsics(1, 400, 400, 320, 240, kKb4);
    in.fieldOfView = 120;
    std::shared_ptr<const Camera> source = Camera::build(in, 640, 480);
    odometry::TrackerParameters p = rectifying();
    p.undistortedFocalLengthScale = 0.3f;  // the target sees far beyond 60 degrees
    // The target focal length is 400 * 0.3 = 120. The middle of the left edge then lies at
    // atan(320 / 120) = 69 degrees and the corners at about 73, both beyond the source's 60, while
    // the centre lies on the axis.
    const auto undistorter = Undistorter::build(640, 480, 400, p);
    const auto image = smoothTexture(640, 480);
    // The first pass builds the table. The second only applies it, possibly to a bitmap the first
    // pass has given back, so black has to hold there as well.
    for (int frame = 0; frame < 2; ++frame) {
        const cv::Mat out = undistorter->undistort(*image, source).bitmap->getMat();
        EXPECT_EQ(out.at<std::uint8_t>(0, 0), 0);
        EXPECT_EQ(out.at<std::uint8_t>(479, 639), 0);
        EXPECT_EQ(out.at<std::uint8_t>(240, 0), 0);
        EXPECT_NE(out.at<std::uint8_t>(240, 320), 0);
    }
}

// Delegates to a real camera but reports a chosen focal length.
class FocalLengthOverride final : public Camera {
public:
    // Inside the initialisers `base` and `f` mean the parameters, not the members of the same
    // name.
    FocalLengthOverride(std::shared_ptr<const Camera> base, double f) : base(std::move(base)), f(f) {}
    bool pixelToRay(const Eigen::Vector2d &p, Eigen::Vector3d &r) const override { return base->pixelToRay(p, r); }
    bool isValidPixel(const Eigen::Vector2d &p) const override { return base->isValidPixel(p); }
    bool rayToPixel(const Eigen::Vector3d &r, Eigen::Vector2d &p, Jacobian *j) const override {
        return base->rayToPixel(r, p, j);
    }
    // The one answer that is not delegated. Projection stays that of the real camera, so the test
    // can trigger the warning without changing the mapping.
    double getFocalLength() const override { return f; }
    void getImageSize(int &w, int &h) const override { base->getImageSize(w, h); }
    api::CameraIntrinsics getParameters() const override { return base->getParameters(); }
    Eigen::Matrix3d getRectificationRotation() const override { return base->getRectificationRotation(); }

private:
    std::shared_ptr<const Camera> base;
    double f;
};

TEST(Undistorter, LaterCamerasAreNotFollowed) {
    std::shared_ptr<const Camera> real = Camera::build(intrinsics(1, 400, 400, 320, 240, kKb4), 640, 480);
    const auto undistorter = Undistorter::build(640, 480, 400, rectifying());
    const auto image = smoothTexture(640, 480);
    // A first focal length of 0 makes the later differences exact; 400.000001 - 400 would carry a
    // rounding error just where the threshold is tested. The clone is needed because the pool may
    // hand the same bitmap out again.
    const cv::Mat first = undistorter->undistort(*image, std::make_shared<FocalLengthOverride>(real, 0.0)).bitmap->getMat().clone();

    testing::internal::CaptureStderr();
    // Exactly 1e-6 apart: the comparison is strict, so this stays silent, while 2e-6 below warns.
    undistorter->undistort(*image, std::make_shared<FocalLengthOverride>(real, 1e-6));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A very different camera still goes through the first table.
    std::shared_ptr<const Camera> other = Camera::build(intrinsics(0, 200, 200, 100, 100), 640, 480);
    testing::internal::CaptureStderr();
    undistorter->undistort(*image, std::make_shared<FocalLengthOverride>(other, 2e-6));
    // Reports its true focal length, so the difference from the first camera is 200 - 0 = 200.
    const cv::Mat again = undistorter->undistort(*image, other).bitmap->getMat();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Lumorix WARN: Per-frame camera parameters ignored in undistortion (diff 2e-06)\n"
              "Lumorix WARN: Per-frame camera parameters ignored in undistortion (diff 200)\n");
    // A maximum norm of zero means every pixel is equal, so the other camera had no influence on
    // the image.
    EXPECT_EQ(cv::norm(first, again, cv::NORM_INF), 0.0);
}

TEST(Undistorter, PooledResultsAreDistinctWhileHeld) {
    std::shared_ptr<const Camera> source = Camera::build(intrinsics(1, 400, 400, 80, 60, kKb4), 160, 120);
    const auto undistorter = Undistorter::build(160, 120, 400, rectifying());
    const auto image = smoothTexture(160, 120);
    std::vector<std::shared_ptr<util::Bitmap>> held;
    for (int i = 0; i < 12; ++i) {
        held.push_back(undistorter->undistort(*image, source).bitmap);
        // Each new bitmap is compared with all earlier ones, which are still held and must not be
        // handed out twice.
        for (int j = 0; j < i; ++j) EXPECT_NE(held[i], held[j]);
    }
    // Released bitmaps are reused instead of new ones being made.
    util::Bitmap *released = held[3].get();
    held.clear();
    std::vector<util::Bitmap *> seen;
    // Each result is dropped within its own statement. Fifteen calls outnumber the twelve released
    // bitmaps, so a pool that cycles through them in turn also reaches this one.
    for (int i = 0; i < 15; ++i) seen.push_back(undistorter->undistort(*image, source).bitmap.get());
    EXPECT_NE(std::find(seen.begin(), seen.end(), released), seen.end());
}

TEST(Undistorter, PaddedRowsGiveThePackedResult) {
    std::shared_ptr<const Camera> source = Camera::build(intrinsics(1, 200, 200, 80, 60, kKb4), 160, 120);
    const auto packed = smoothTexture(160, 120, 3);
    // Rows take 600 bytes, of which 480 are pixels. Read as packed data, the second row would
    // start at byte 480, inside the first row's padding, and the image would shear.
    std::vector<std::uint8_t> padded(200 * 3 * 120);
    for (int y = 0; y < 120; ++y) {
        std::memcpy(&padded[y * 600], packed->getMat().ptr(y), 160 * 3);
    }
    const auto reference = util::Bitmap::createReference(160, 120, 3, util::Bitmap::UINT8, padded.data(), 600);
    // Two undistorters with a pool each: with a single one, the second call could write into the
    // bitmap that fromPacked still views.
    const auto a = Undistorter::build(160, 120, 200, rectifying());
    const auto b = Undistorter::build(160, 120, 200, rectifying());
    const cv::Mat fromPacked = a->undistort(*packed, source).bitmap->getMat();
    const cv::Mat fromPadded = b->undistort(*reference, source).bitmap->getMat();
    EXPECT_EQ(fromPacked.channels(), 3);
    EXPECT_EQ(cv::norm(fromPacked, fromPadded, cv::NORM_INF), 0.0);
    // Rules out two equal but entirely black images. The reshape is needed because countNonZero
    // takes a single channel only.
    EXPECT_GT(cv::countNonZero(fromPacked.reshape(1)), 0);
}

TEST(Undistorter, InputsOtherThanTheFirstAreRefused) {
    std::shared_ptr<const Camera> source = Camera::build(intrinsics(1, 200, 200, 80, 60, kKb4), 160, 120);
    const auto grey = smoothTexture(160, 120);
    const auto smaller = smoothTexture(100, 120);
    const auto colour = smoothTexture(160, 120, 3);
    const auto wide = util::Bitmap::createZeroed(160, 120, 1, util::Bitmap::UINT16);
    const std::string message = "Lumorix ERROR: Undistorter set up for 160x120 images with 1 channels of type 2, got ";
    // Makes a new undistorter already bound to 160x120 with one 8-bit channel, so that each
    // refusal below starts from the same state.
    auto bound = [&] {
        auto u = Undistorter::build(160, 120, 200, rectifying());
        u->undistort(*grey, source);
        return u;
    };
    // Each of these three inputs differs from the bound format in one property: width, channel
    // count or element type.
    EXPECT_DEATH(bound()->undistort(*smaller, source), message + "100x120 with 1 of type 2");
    EXPECT_DEATH(bound()->undistort(*colour, source), message + "160x120 with 3 of type 2");
    // The format check comes before the remap, so a bound undistorter reports the type mismatch. A
    // new one takes 16-bit as its format, passes that check and fails only in the remap.
    EXPECT_DEATH(bound()->undistort(*wide, source), message + "160x120 with 1 of type 4");
    // 16-bit input cannot be blended at all.
    EXPECT_DEATH(Undistorter::build(160, 120, 200, rectifying())->undistort(*wide, source), "Lumorix ERROR: x:140");
}

}  // namespace
}  // namespace tracker
