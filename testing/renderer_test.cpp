#include "testing/renderer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.hpp"
#include "testing/rig.hpp"
#include "testing/scene.hpp"
#include "testing/trajectory.hpp"
#include "tracker/camera/undistorter.hpp"
#include "util/bitmap.hpp"

#include "testing/test_support.hpp"

namespace synthetic {
namespace {

using test::identical;
using test::kHeight;
using test::kWidth;
using test::pinhole;
using test::room;

util::SE3 roomPose(double t) {
    static const Trajectory trajectory = Trajectory::handheld(5);
    return Rig::mono(pinhole()).cameraToWorld(trajectory.at(t), 0);
}

// A pinhole render of one plane is the perspective warp of its texture, and its
// depth and range are those of the analytic ray-plane intersection.
TEST(Renderer, PinholePlaneIsThePerspectiveWarpOfItsTexture) {
    const Scene scene = Scene::plane({3.0, 0.2, 1.5}, {-1.0, 0.1, 0.05}, 2.4, 1.8, 0.015, 11);
    const Surface &s = scene.surfaces()[0];
    auto camera = pinhole(420.0);
    const util::SE3 cameraToWorld = lookAt({0.4, -0.3, 1.3}, {3.0, 0.35, 1.6});
    Renderer renderer(scene, camera);
    RenderOptions options;
    options.depth = options.range = options.points = options.surfaces = true;
    RenderResult r;
    renderer.render(cameraToWorld, options, r);

    const Eigen::Matrix3d worldToCamera = cameraToWorld.rotationMatrix().transpose();
    const Eigen::Vector3d c = cameraToWorld.translation;
    Eigen::Matrix3d K;
    K << 420, 0, 0.5 * (kWidth - 1), 0, 420, 0.5 * (kHeight - 1), 0, 0, 1;
    // Texel (i, j) centre -> local ((i + 0.5) s, (j + 0.5) s) -> camera -> pixel.
    Eigen::Matrix3d H;
    H.col(0) = worldToCamera * s.axisU * s.texelSize;
    H.col(1) = worldToCamera * s.axisV * s.texelSize;
    H.col(2) = worldToCamera * (s.origin - c + 0.5 * s.texelSize * (s.axisU + s.axisV));
    H = K * H;
    cv::Mat Hcv(3, 3, CV_64F);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) Hcv.at<double>(i, j) = H(i, j);
    cv::Mat warped, mask;
    cv::warpPerspective(s.texture, warped, Hcv, cv::Size(kWidth, kHeight), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
    cv::warpPerspective(cv::Mat(s.texture.size(), CV_8U, cv::Scalar(255)), mask, Hcv, cv::Size(kWidth, kHeight),
                        cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
    cv::erode(mask, mask, cv::Mat::ones(5, 5, CV_8U));
    ASSERT_GT(cv::countNonZero(mask), kWidth * kHeight / 4);
    cv::Mat difference;
    cv::absdiff(r.image, warped, difference);
    EXPECT_LT(cv::mean(difference, mask)[0], 1.0);
    double worst;
    cv::minMaxLoc(difference, nullptr, &worst, nullptr, nullptr, mask);
    EXPECT_LE(worst, 3.0);

    // Depth, range and surface points against the analytic intersection.
    const Eigen::Vector3d n = worldToCamera * s.normal(), o = worldToCamera * (s.origin - c);
    int hits = 0;
    for (int y = 0; y < kHeight; y += 3) {
        for (int x = 0; x < kWidth; x += 3) {
            const Eigen::Vector3d ray = K.inverse() * Eigen::Vector3d(x, y, 1);
            const double z = n.dot(o) / n.dot(ray);
            const Eigen::Vector3d p = c + cameraToWorld.rotationMatrix() * (z * ray) - s.origin;
            const double a = p.dot(s.axisU), b = p.dot(s.axisV);
            const bool inside = a > 1e-6 && a < s.width - 1e-6 && b > 1e-6 && b < s.height - 1e-6;
            const int surface = r.surfaces.at<int>(y, x);
            if (!inside) {
                if (a < -1e-6 || a > s.width + 1e-6 || b < -1e-6 || b > s.height + 1e-6) {
                    EXPECT_EQ(surface, -1) << x << "," << y;
                    EXPECT_EQ(r.depth.at<double>(y, x), 0.0);
                }
                continue;
            }
            ++hits;
            ASSERT_EQ(surface, 0) << x << "," << y;
            EXPECT_NEAR(r.depth.at<double>(y, x), z, 1e-6 * z);
            EXPECT_NEAR(r.range.at<double>(y, x), z * ray.norm(), 1e-6 * z);
            const cv::Vec3d q = r.points.at<cv::Vec3d>(y, x);
            EXPECT_LT((Eigen::Vector3d(q[0], q[1], q[2]) - (p + s.origin)).norm(), 1e-9 * z);
            // The texels are larger than the pixels here: plain bilinear sampling.
            EXPECT_NEAR(r.image.at<std::uint8_t>(y, x), s.sample(a, b), 0.51);
        }
    }
    EXPECT_GT(hits, 5000);
}

// Every camera model renders a closed room without holes, and each pixel's
// surface point projects back onto that pixel and is the first hit of a ray
// cast independently through the scene.
TEST(Renderer, EveryCameraModelSeesTheSurfaceAlongItsRays) {
    struct Case {
        const char *name;
        api::CameraIntrinsics intrinsics;
        double pixelTolerance;
    };
    api::CameraIntrinsics radial = pinholeIntrinsics(kWidth, kHeight, 380);
    radial.distortionCoefficients = {-0.12, 0.03, -0.002};
    api::CameraIntrinsics brown = pinholeIntrinsics(kWidth, kHeight, 380);
    brown.model = 2;
    brown.distortionCoefficients = {-0.1, 0.02, 0.001, -0.0005, 0.0, 0.0, 0.0, 0.0};
    api::CameraIntrinsics omni = pinholeIntrinsics(kWidth, kHeight, 500);
    omni.model = 4;
    omni.distortionCoefficients = {-0.05, 0.01, 0.0, 0.8, 0.0005, -0.0003};
    api::CameraIntrinsics cylinder = pinholeIntrinsics(kWidth, kHeight, 250);
    cylinder.model = 3;
    cylinder.fieldOfView = 150.0f;
    api::CameraIntrinsics kb18 = kannalaBrandtIntrinsics(kWidth, kHeight, 220, std::vector<double>(18, 0.0));
    kb18.distortionCoefficients[0] = 0.02;
    const Case cases[] = {
        {"pinhole", pinholeIntrinsics(kWidth, kHeight, 400), 1e-6},
        {"pinhole radial", radial, 1e-4},
        {"brown-conrady", brown, 1e-4},
        {"kannala-brandt 4", kannalaBrandtIntrinsics(kWidth, kHeight, 200, {0.03, -0.01, 0.002, -0.0002}), 0.02},
        {"kannala-brandt 18", kb18, 0.02},
        {"omnidirectional", omni, 1e-4},
        {"cylindrical", cylinder, 1e-6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto camera = makeCamera(c.intrinsics, kWidth, kHeight);
        Renderer renderer(room(), camera);
        RenderOptions options;
        options.depth = options.range = options.points = options.surfaces = true;
        RenderResult r;
        for (double t : {0.0, 3.7}) {
            const util::SE3 pose = roomPose(t);
            renderer.render(pose, options, r);
            const util::SE3 worldToCamera = pose.inverse();
            // Every third pixel in both directions: a misplaced surface bound
            // would show as a band at least a pixel wide along a surface edge.
            int holes = 0, checked = 0, mismatches = 0;
            for (int y = 0; y < kHeight; y += 3) {
                for (int x = 0; x < kWidth; x += 3) {
                    Eigen::Vector3d ray;
                    const bool hasRay = camera->pixelToRay(Eigen::Vector2d(x, y), ray);
                    const int surface = r.surfaces.at<int>(y, x);
                    if (!hasRay) {
                        EXPECT_EQ(surface, -1);
                        continue;
                    }
                    if (surface < 0) ++holes;
                    // Every pixel shows the surface an independent ray cast finds
                    // (ties at surface edges may go either way).
                    const Eigen::Vector3d direction = pose.rotationMatrix() * ray;
                    const Hit hit = room().cast(pose.translation, direction);
                    if (hit.surface != surface) ++mismatches;
                    if (surface < 0 || (x * 7 + y * 13) % 7 != 0) continue;
                    ++checked;
                    const cv::Vec3d q = r.points.at<cv::Vec3d>(y, x);
                    const Eigen::Vector3d point(q[0], q[1], q[2]);
                    const Eigen::Vector3d inCamera = worldToCamera * point;
                    EXPECT_NEAR(r.depth.at<double>(y, x), inCamera.z(), 1e-9 * inCamera.norm());
                    EXPECT_NEAR(r.range.at<double>(y, x), inCamera.norm(), 1e-9 * inCamera.norm());
                    Eigen::Vector2d back;
                    ASSERT_TRUE(camera->rayToPixel(inCamera, back));
                    EXPECT_LT((back - Eigen::Vector2d(x, y)).norm(), c.pixelTolerance);
                    EXPECT_NEAR(hit.distance * direction.norm(), inCamera.norm(), 1e-9 * inCamera.norm());
                }
            }
            EXPECT_LE(mismatches, 3);
            EXPECT_EQ(holes, 0);
            EXPECT_GT(checked, 1000);
        }
    }
}

// Rendering through any camera model: a fisheye render, undistorted with the
// camera subsystem's undistorter into the pinhole camera, puts the corners where
// a direct pinhole render has them.
//
// The renderer point-samples geometry: a pixel shows the one surface its centre's
// ray hits, so an occlusion edge or a seam between two surfaces is a hard step
// placed only to half a pixel, differently on the two cameras' pixel grids. A
// corner whose window reaches such a boundary is not a property of a surface
// (at this pose such corners are off by up to 0.59 px), nor is one whose window
// is cut by the image border. Only corners whose whole Lucas-Kanade support lies
// inside the image on one surface are compared, and every one of them must agree.
TEST(Renderer, UndistortedFisheyeRenderMatchesPinholeRender) {
    auto target = pinhole(300.0);
    auto fisheye = makeCamera(kannalaBrandtIntrinsics(kWidth, kHeight, 300, {0.04, -0.012, 0.003, -0.0004}),
                              kWidth, kHeight);
    const util::SE3 pose = roomPose(2.0);
    Renderer pinholeRenderer(room(), target), fisheyeRenderer(room(), fisheye);
    RenderOptions options;
    options.surfaces = true;
    RenderResult directRender;
    pinholeRenderer.render(pose, options, directRender);
    const cv::Mat &direct = directRender.image;
    cv::Mat distorted = fisheyeRenderer.renderGrey(pose);

    odometry::TrackerParameters parameters;
    parameters.useRectification = true;
    auto undistorter = tracker::Undistorter::buildForTarget(kWidth, kHeight, target, parameters);
    ASSERT_NE(undistorter, nullptr);
    auto input = util::Bitmap::createReference(distorted);
    const tracker::Undistorter::Result result = undistorter->undistort(*input, fisheye);
    const cv::Mat &undistorted = result.bitmap->getMat();

    // The support of a 21 x 21 window at level 0: 10 pixels, one more for the
    // bilinear reads at subpixel positions and one for the derivative kernel.
    constexpr int kWindow = 21, kSupport = kWindow / 2 + 2;
    cv::Mat labels, lowest, highest;
    directRender.surfaces.convertTo(labels, CV_32F);
    const cv::Mat square = cv::Mat::ones(2 * kSupport + 1, 2 * kSupport + 1, CV_8U);
    cv::erode(labels, lowest, square);
    cv::dilate(labels, highest, square);
    cv::Mat onOneSurface = (lowest == highest) & (lowest >= 0);
    const cv::Rect inside(kSupport, kSupport, kWidth - 2 * kSupport, kHeight - 2 * kSupport);
    cv::Mat mask = cv::Mat::zeros(kHeight, kWidth, CV_8U);
    onOneSurface(inside).copyTo(mask(inside));

    std::vector<cv::Point2f> corners;
    cv::goodFeaturesToTrack(direct, corners, 400, 0.02, 12, mask, 5);
    ASSERT_GT(corners.size(), 150u);
    // Where each corner of the direct render lies in the undistorted one:
    // pyramidal Lucas-Kanade over a 21 x 21 window, from the same position.
    std::vector<cv::Point2f> moved = corners;
    std::vector<unsigned char> status;
    std::vector<float> residual;
    cv::calcOpticalFlowPyrLK(direct, undistorted, corners, moved, status, residual, cv::Size(kWindow, kWindow), 2,
                             cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 50, 0.001),
                             cv::OPTFLOW_USE_INITIAL_FLOW);
    std::vector<double> errors;
    for (std::size_t i = 0; i < corners.size(); ++i) {
        EXPECT_TRUE(status[i]) << "corner " << corners[i] << " lost";
        if (!status[i]) continue;
        errors.push_back(cv::norm(moved[i] - corners[i]));
        EXPECT_LT(errors.back(), 0.3) << "corner " << corners[i] << " moved to " << moved[i];
    }
    ASSERT_GT(errors.size(), 150u);
    std::sort(errors.begin(), errors.end());
    // Measured: median 0.04 px, 95th percentile 0.10 px, worst 0.21 px.
    EXPECT_LT(errors[errors.size() / 2], 0.1);
    EXPECT_LT(errors[errors.size() * 95 / 100], 0.3);
}

TEST(Renderer, DepthAndBitmapConversions) {
    Renderer renderer(room(), pinhole());
    RenderOptions options;
    options.depth = true;
    RenderResult r;
    renderer.render(roomPose(0.0), options, r);
    const cv::Mat depth16 = toDepth16(r.depth);
    ASSERT_EQ(depth16.type(), CV_16U);
    EXPECT_EQ(depth16.at<std::uint16_t>(100, 200), std::uint16_t(std::lround(r.depth.at<double>(100, 200) * 1000)));
    cv::Mat far(1, 2, CV_64F);
    far.at<double>(0, 0) = 0.0;
    far.at<double>(0, 1) = 70.0;
    EXPECT_EQ(toDepth16(far).at<std::uint16_t>(0, 0), 0);
    EXPECT_EQ(toDepth16(far).at<std::uint16_t>(0, 1), 65535);
    const std::unique_ptr<util::Bitmap> bitmap = toBitmap(r.image);
    EXPECT_EQ(bitmap->getWidth(), kWidth);
    EXPECT_EQ(bitmap->getHeight(), kHeight);
    EXPECT_EQ(bitmap->channels(), 1);
    EXPECT_TRUE(identical(bitmap->getMat(), r.image));
    EXPECT_NE(bitmap->getMat().data, r.image.data);
}

TEST(Renderer, SameSeedGivesBitIdenticalImages) {
    RenderOptions options;
    options.colour = true;
    options.noiseStd = 3.0;
    options.noiseSeed = 42;
    RoomOptions roomOptions;
    roomOptions.seed = 9;
    roomOptions.texelSize = 0.02;
    roomOptions.boxes = 2;
    const Scene a = Scene::room(roomOptions), b = Scene::room(roomOptions);
    RenderResult ra, rb, rc;
    Renderer(a, pinhole()).render(roomPose(1.0), options, ra);
    Renderer(b, pinhole()).render(roomPose(1.0), options, rb);
    EXPECT_TRUE(identical(ra.image, rb.image));
    options.noiseSeed = 43;
    Renderer(b, pinhole()).render(roomPose(1.0), options, rc);
    EXPECT_FALSE(identical(ra.image, rc.image));
    roomOptions.seed = 10;
    const Scene other = Scene::room(roomOptions);
    options.noiseSeed = 42;
    Renderer(other, pinhole()).render(roomPose(1.0), options, rc);
    EXPECT_FALSE(identical(ra.image, rc.image));
}

// A renderer keeps no state from one render to the next: one reused over
// several poses and options renders what a fresh one does (the tests' inputs
// keep one per camera for a whole sequence).
TEST(Renderer, AReusedRendererRendersWhatAFreshOneDoes) {
    const Scene scene = room();
    Renderer reused(scene, pinhole());
    RenderOptions plain, full;
    full.colour = full.depth = full.range = full.points = full.surfaces = true;
    full.noiseStd = 2.0;
    full.noiseSeed = 7;
    const auto same = [](const cv::Mat &a, const cv::Mat &b) { return (a.empty() && b.empty()) || identical(a, b); };
    RenderResult first;
    reused.render(roomPose(0.5), full, first);
    for (const double t : {1.0, 2.5}) {
        for (const RenderOptions *options : {&plain, &full}) {
            RenderResult again, fresh;
            reused.render(roomPose(t), *options, again);
            Renderer(scene, pinhole()).render(roomPose(t), *options, fresh);
            EXPECT_TRUE(identical(again.image, fresh.image)) << t;
            EXPECT_TRUE(same(again.depth, fresh.depth)) << t;
            EXPECT_TRUE(same(again.range, fresh.range)) << t;
            EXPECT_TRUE(same(again.points, fresh.points)) << t;
            EXPECT_TRUE(same(again.surfaces, fresh.surfaces)) << t;
            EXPECT_EQ(again.depth.empty(), options == &plain) << t;
        }
    }
}

TEST(Renderer, BrightnessNoiseAndColour) {
    Renderer renderer(room(), pinhole());
    const util::SE3 pose = roomPose(0.5);
    RenderResult plain, changed, noisy, colour;
    RenderOptions options;
    renderer.render(pose, options, plain);
    options.gain = 0.6;
    options.offset = 30.0;
    renderer.render(pose, options, changed);
    cv::Mat expected;
    plain.image.convertTo(expected, CV_32F, 0.6, 30.0);
    cv::Mat changedF;
    changed.image.convertTo(changedF, CV_32F);
    double worst;
    cv::minMaxLoc(cv::abs(changedF - expected), nullptr, &worst);
    EXPECT_LE(worst, 0.6 * 0.5 + 0.5 + 1e-3);  // both roundings

    // Noise: zero mean, the requested deviation, away from the clamped ends.
    options = RenderOptions();
    options.noiseStd = 4.0;
    options.noiseSeed = 3;
    renderer.render(pose, options, noisy);
    cv::Mat plainF, noisyF, inRange;
    plain.image.convertTo(plainF, CV_32F);
    noisy.image.convertTo(noisyF, CV_32F);
    cv::inRange(plain.image, 20, 235, inRange);
    cv::Scalar mean, deviation;
    cv::meanStdDev(noisyF - plainF, mean, deviation, inRange);
    EXPECT_NEAR(mean[0], 0.0, 0.05);
    EXPECT_NEAR(deviation[0], std::sqrt(16.0 + 1.0 / 12.0), 0.1);  // noise plus rounding

    // RGB: the grey value times the surface tint.
    options = RenderOptions();
    options.colour = true;
    options.surfaces = true;
    renderer.render(pose, options, colour);
    ASSERT_EQ(colour.image.type(), CV_8UC3);
    int checked = 0;
    for (int y = 0; y < kHeight; y += 7) {
        for (int x = 0; x < kWidth; x += 7) {
            const int s = colour.surfaces.at<int>(y, x);
            ASSERT_GE(s, 0);
            const Eigen::Vector3f &tint = room().surfaces()[std::size_t(s)].colour;
            const cv::Vec3b rgb = colour.image.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(rgb[c], tint[c] * plain.image.at<std::uint8_t>(y, x), 0.5 * tint[c] + 0.51);
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 5000);
}

// Line l of a rolling-shutter image is the same line of a global-shutter image
// taken at that line's time offset; a still camera gives the global image.
TEST(Renderer, RollingShutterExposesEachLineAtItsOwnTime) {
    const Trajectory trajectory = Trajectory::handheld(8);
    const Rig rig = Rig::mono(pinhole());
    Renderer renderer(room(), rig.cameras[0].camera);
    const Renderer::PoseAt moving = rig.poseAt(trajectory, 0, 1.3);
    for (bool leftToRight : {false, true}) {
        SCOPED_TRACE(leftToRight ? "columns" : "rows");
        RenderOptions options;
        options.readoutTime = 0.03;
        options.leftToRight = leftToRight;
        options.depth = true;
        RenderResult rolling, global;
        renderer.render(moving, options, rolling);
        const int lines = leftToRight ? kWidth : kHeight;
        std::vector<int> checkedLines;
        for (int line = 0; line < lines; line += 40) checkedLines.push_back(line);
        checkedLines.push_back(lines - 1);
        for (int line : checkedLines) {
            const double offset = (double(line) / lines - 0.5) * options.readoutTime;
            RenderOptions globalOptions = options;
            globalOptions.readoutTime = 0.0;
            renderer.render(moving(offset), globalOptions, global);
            const cv::Mat a = leftToRight ? rolling.image.col(line) : rolling.image.row(line);
            const cv::Mat b = leftToRight ? global.image.col(line) : global.image.row(line);
            EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0) << "line " << line;
            const cv::Mat da = leftToRight ? rolling.depth.col(line) : rolling.depth.row(line);
            const cv::Mat db = leftToRight ? global.depth.col(line) : global.depth.row(line);
            EXPECT_LT(cv::norm(da, db, cv::NORM_INF), 1e-12);
        }
        // The shutter matters: the first line differs from the mid-readout image.
        renderer.render(moving(0.0), RenderOptions(), global);
        EXPECT_GT(cv::norm(rolling.image.row(0), global.image.row(0), cv::NORM_L1), 0.0);

        const Renderer::PoseAt still = [&](double) { return moving(0.0); };
        renderer.render(still, options, rolling);
        EXPECT_TRUE(identical(rolling.image, global.image));
    }
}

TEST(Renderer, RendersAreCornerRich) {
    // The textures are made for corner trackers: a few hundred strong
    // Shi-Tomasi corners across the image from anywhere in the room.
    Renderer renderer(room(), pinhole());
    for (double t : {0.0, 2.5, 5.0, 7.5}) {
        const cv::Mat image = renderer.renderGrey(roomPose(t));
        std::vector<cv::Point2f> corners;
        cv::goodFeaturesToTrack(image, corners, 1000, 0.01, 10);
        EXPECT_GT(corners.size(), 400u) << "t = " << t;
        int cells[4] = {0, 0, 0, 0};
        for (const cv::Point2f &p : corners) ++cells[(p.x >= kWidth / 2) + 2 * (p.y >= kHeight / 2)];
        for (int c : cells) EXPECT_GT(c, 50) << "t = " << t;
    }
}

// Minified textures are filtered: on a distant, oblique floor the render is
// closer to a 4 x 4 supersampled point-sampled reference than point sampling.
TEST(Renderer, FilteringApproachesSupersampling) {
    const int w = 320, h = 240, k = 4;
    auto small = makeCamera(pinholeIntrinsics(w, h, 200.0), w, h);
    auto large = makeCamera(pinholeIntrinsics(k * w, k * h, k * 200.0), k * w, k * h);
    const util::SE3 pose = lookAt({-3.5, 0.0, 0.6}, {4.0, 0.3, 0.0});
    RenderOptions options;
    options.filter = false;
    RenderResult reference;
    Renderer(room(), large).render(pose, options, reference);
    cv::Mat expected;
    cv::resize(reference.image, expected, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    double error[2];
    for (bool filter : {false, true}) {
        options.filter = filter;
        options.surfaces = true;
        RenderResult r;
        Renderer(room(), small).render(pose, options, r);
        const cv::Mat floor = r.surfaces == 4;
        ASSERT_GT(cv::countNonZero(floor), w * h / 4);
        cv::Mat difference;
        cv::absdiff(r.image, expected, difference);
        error[filter] = cv::mean(difference, floor)[0];
    }
    EXPECT_LT(error[1], 0.7 * error[0]);
}

}  // namespace
}  // namespace synthetic
