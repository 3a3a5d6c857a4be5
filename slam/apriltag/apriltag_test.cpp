/*
 * Draws tags at known poses into synthetic camera images, runs the detector on them and compares
 * what it writes to the map with the poses used for drawing. Each test that detects sets
 * parameters on a rig, adds one or two cameras, creates the detector and feeds it images. Results
 * are read back as landmarks, which hold world poses and corners, and as per-key-frame
 * observations, which hold the camera's pose in tag coordinates, corner positions and optional
 * corner distances. The map carries state from one detection to the next, so the order of key
 * frames matters where a test detects twice. Fatal errors are checked with death tests, and their
 * message text is part of what is checked.
 */
#include "slam/apriltag/apriltag.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <apriltag.h>
#include <tag36h11.h>
#include <tagStandard41h12.h>
}

#include "parameters/parameters.hpp"
#include "slam/apriltag/apriltag_test_support.hpp"
#include "slam/loop/loop_closure.hpp"
#include "slam/map/map.hpp"
#include "testing/renderer.hpp"
#include "testing/rig.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/camera/frame_set_config.hpp"
#include "tracker/image.hpp"
#include "tracker/image_factory.hpp"

namespace slam {
namespace {

using slam_test::DrawnTag;
using slam_test::TagArt;
using slam_test::tagToCameraLookingAt;

// The image size is written out here and must stay equal to kWidth and kHeight below, because
// frameSet labels every image with those. The default tag size must likewise equal kSize, or the
// true distances computed from kSize no longer fit the drawn tag.
cv::Mat render(TagArt &art, const tracker::Camera &camera, const std::vector<DrawnTag> &tags, float size = 0.16f) {
    return slam_test::renderTags(art, camera, tags, 640, 400, size);
}

constexpr int kWidth = 640;
constexpr int kHeight = 400;
constexpr double kFocal = 400.0;
constexpr float kSize = 0.16f;

// Holds the parameters, cameras and map that one detector run needs. Change the parameters before
// creating the detector, and add cameras with mono() or stereo() before detecting, since frameSet
// looks up a camera for each image by index.
struct TagRig {
    odometry::Parameters parameters;
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    /// Camera-0 coordinates to camera-i coordinates.
    std::vector<util::SE3> cameraPoses;
    // Belongs to this rig alone, so a test that needs a map without landmarks makes a new rig.
    std::unique_ptr<Map> map = Map::create();
    /// The tag's pose in the world: the origin tag's fixed rotation by default.
    util::SE3 tagToWorld{Eigen::Vector3d::Zero(),
                         Eigen::Quaterniond(Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitX()))};

    TagRig() {
        parameters.slam.aprilTagEnabled = true;
        parameters.slam.useLandmarks = true;
        parameters.slam.aprilTagSize = kSize;
        parameters.slam.aprilTagFamily = "tag36h11";
    }

    void mono() { addCamera(synthetic::makeCamera(synthetic::pinholeIntrinsics(kWidth, kHeight, kFocal), kWidth, kHeight), {}); }

    // Both cameras carry a rectification rotation 5 degrees off identity; the
    // second sits `baseline` metres along camera 0's x axis.
    void stereo(double baseline = 0.12) {
        // The two rotations use different axes, so the cameras do not share one orientation
        // correction. Code that drops a rectification rotation or applies the wrong camera's would
        // show up as an error in pose or corner distance.
        const Eigen::Matrix3d r0 = Eigen::AngleAxisd(5.0 * M_PI / 180.0, Eigen::Vector3d(0.3, 1, 0.2).normalized()).toRotationMatrix();
        const Eigen::Matrix3d r1 = Eigen::AngleAxisd(5.0 * M_PI / 180.0, Eigen::Vector3d(-0.2, 1, 0.1).normalized()).toRotationMatrix();
        const api::CameraIntrinsics intrinsics = synthetic::pinholeIntrinsics(kWidth, kHeight, kFocal);
        addCamera(std::shared_ptr<const tracker::Camera>(tracker::Camera::build(intrinsics, kWidth, kHeight, &r0)), {});
        // The pose maps camera 0 coordinates to camera 1 coordinates, hence the minus sign: a
        // point at x = 0.12 in camera 0 lies at x = 0 in camera 1 with the default baseline.
        addCamera(std::shared_ptr<const tracker::Camera>(tracker::Camera::build(intrinsics, kWidth, kHeight, &r1)),
                  util::SE3(Eigen::Vector3d(-baseline, 0, 0), Eigen::Quaterniond::Identity()));
    }

    void addCamera(std::shared_ptr<const tracker::Camera> camera, const util::SE3 &pose) {
        // The id is the count before the push below, so cameras get 0, 1 and so on in the order
        // they are added. The same number indexes cameras and cameraPoses, which must therefore
        // grow together.
        Camera &c = map->addCamera(int(cameras.size()));
        c.pose = pose;
        c.model = Camera::Model::createWrapped(parameters.slam, camera);
        cameras.push_back(camera);
        cameraPoses.push_back(pose);
    }

    // Takes one image per camera, in camera order, and no more images than cameras were added.
    // Camera 0 doubles as the IMU frame here, so the camera poses serve directly as the
    // IMU-to-camera matrices.
    std::shared_ptr<tracker::FrameSet> frameSet(const std::vector<cv::Mat> &images) {
        auto set = std::make_shared<tracker::FrameSet>();
        set->resize(images.size());
        std::vector<Eigen::Matrix4d> imuToCameras;
        for (std::size_t c = 0; c < images.size(); ++c) {
            tracker::Frame &f = *set->frames[c];
            f.clear();
            f.camera = cameras[c];
            f.bitmap = synthetic::toBitmap(images[c]);
            f.setWidth(kWidth);
            f.setHeight(kHeight);
            imuToCameras.push_back(cameraPoses[c].matrix());
        }
        // The configuration is built from the set, so this has to follow the loop that fills in
        // the frames. It is then attached to the same set.
        std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
        config->build(*set, imuToCameras, {}, parameters);
        set->config = config;
        return set;
    }

    // Detects into a new pending key frame `id` whose VIO pose agrees with
    // the world frame (its gravity direction is the one the refinement's
    // gravity prior pulls towards): camera 0 in tag coordinates is
    // tagToCamera0.inverse() and the tag sits at `tagToWorld`.
    void detect(AprilTag &detector, const std::vector<cv::Mat> &images, const util::SE3 &tagToCamera0, int id = 1) {
        // Closes the key frame left by an earlier call, so a test can call detect repeatedly as
        // long as it passes a new id each time.
        if (map->pendingKeyFrame()) map->commitPendingKeyFrame();
        // The product reads right to left: camera 0 to tag, then tag to world, which gives camera
        // 0's pose in the world.
        map->beginKeyFrame(id).vioPose = tagToWorld * tagToCamera0.inverse();
        detector.detect(*frameSet(images), *map);
    }
};

// The angle of the single rotation that takes one orientation to the other, from 0 to 180 degrees.
// Quaternions q and -q count as equal, so the sign the detector happens to return does not matter.
double rotationDegrees(const util::SE3 &a, const util::SE3 &b) {
    return a.rotation.angularDistance(b.rotation) * 180.0 / M_PI;
}

// The stream is a temporary, so the file is flushed and closed before the path is returned. A
// second call with the same name overwrites the first file, as the stereo test does for each
// distance.
std::string writeDefinitions(const std::string &name, const std::string &text) {
    const std::string path = ::testing::TempDir() + "/apriltag_" + name + ".json";
    std::ofstream(path) << text;
    return path;
}

TEST(AprilTag, MonoPoseWithinOneCentimetrePlusOnePercentAndOneDegree) {
    for (const char *family : {"tag36h11", "tagStandard41h12"}) {
        TagArt art(family);
        for (const double distance : {0.5, 1.0, 2.0}) {
            SCOPED_TRACE(std::string(family) + " at " + std::to_string(distance) + " m");
            TagRig setup;
            setup.parameters.slam.aprilTagFamily = family;
            setup.mono();
            auto detector = AprilTag::create(setup.parameters, nullptr);
            // Oblique view, tag off the image centre.
            const Eigen::Vector3d eye = distance * Eigen::Vector3d(0.35, -0.25, -1.0).normalized();
            const util::SE3 tagToCamera = tagToCameraLookingAt(eye, Eigen::Vector3d(0.05, 0.03, 0));
            setup.detect(*detector, {render(art, *setup.cameras[0], {{5, tagToCamera}})}, tagToCamera);

            ASSERT_TRUE(setup.map->hasLandmarkObservation(1, 5));
            const LandmarkObservation &o = setup.map->landmarkObservation(1, 5);
            // Observations store the camera's pose in tag coordinates, while tags are drawn with
            // the opposite transform, so the truth is the inverse.
            const util::SE3 truth = tagToCamera.inverse();
            const double error = (o.pose.translation - truth.translation).norm();
            // A fixed centimetre plus one percent of the distance: 15 mm at 0.5 m, 20 mm at 1 m
            // and 30 mm at 2 m.
            EXPECT_LT(error, 0.01 + 0.01 * distance);
            EXPECT_LT(rotationDegrees(o.pose, truth), 1.0);
            EXPECT_EQ(o.cameraId, 0);
            EXPECT_FALSE(o.hasCornerDepths);
            EXPECT_TRUE(o.cornerDepths.empty());
            // The distance goes into the key in tenths of a metre, so 0.5 m gives a name ending in
            // _5_mm and keeps a decimal point out of it.
            RecordProperty(std::string(family) + "_" + std::to_string(int(distance * 10)) + "_mm",
                           std::to_string(error * 1000));

            // The origin tag (first seen, size aprilTagSize) with its fixed rotation.
            const Landmark &landmark = setup.map->landmark(5);
            const Eigen::Vector3d c0 = landmark.pose * aprilTagCornerPosition(kSize, 0);
            // Corner 0 is at (-0.08, 0.08, 0) in the tag's own frame. The fixed turn of -90
            // degrees about x maps (x, y, 0) to (x, 0, -y), which gives (-0.08, 0, -0.08).
            EXPECT_NEAR((c0 - Eigen::Vector3d(-0.08, 0, -0.08)).norm(), 0.0, 1e-7);
            // The landmark stores its corners in world coordinates next to its pose, and the two
            // must agree.
            EXPECT_NEAR((landmark.corners[0] - c0).norm(), 0.0, 1e-12);

            // The detected corners reproject; 5 px on one corner does not.
            AprilTagDetection detection;
            detection.pose = o.pose;
            for (int i = 0; i < 4; ++i) detection.corners[std::size_t(i)] = o.corners[std::size_t(i)];
            AprilTagDefinition definition{5, kSize, family, landmark.pose};
            const Camera::Model &model = *setup.map->camera(0).model;
            EXPECT_TRUE(aprilTagIsConsistent(definition, detection, model, 0.01));
            for (int i = 0; i < 4; ++i) {
                AprilTagDetection moved = detection;
                // Corners are kept in model coordinates, so the shift is made in pixels and
                // converted back. The offset (3, -4) is exactly 5 px long, and each corner is
                // moved on its own to show that a single bad one is enough to fail.
                Eigen::Vector2f pixel;
                ASSERT_TRUE(model.modelToImage(moved.corners[std::size_t(i)], &pixel));
                pixel += Eigen::Vector2f(3.0f, -4.0f);
                ASSERT_TRUE(model.imageToModel(pixel, &moved.corners[std::size_t(i)]));
                EXPECT_FALSE(aprilTagIsConsistent(definition, moved, model, 0.01)) << "corner " << i;
            }
            // A pose that puts the tag behind the camera fails instead of
            // projecting through the centre.
            AprilTagDetection behind = detection;
            // Multiplying on the right turns the camera half a circle about its own y axis without
            // moving it, so the tag ends up behind it.
            behind.pose = detection.pose * util::SE3(Eigen::Vector3d::Zero(),
                                                     Eigen::Quaterniond(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY())));
            // The limit is so large that reprojection error cannot plausibly cause the rejection,
            // which leaves the tag's position behind the camera as the reason.
            EXPECT_FALSE(aprilTagIsConsistent(definition, behind, model, 1e9));
        }
    }
}

// Writes one entry of a definition file with the matrix as four nested rows. std::to_string keeps
// six decimals, so an entry can be off by 5e-7 and a rotation is orthonormal only to about that
// precision. The size is fixed text and must match kSize.
std::string definition(int id, const util::SE3 &tagToWorld) {
    const Eigen::Matrix4d m = tagToWorld.matrix();
    std::string rows;
    for (int r = 0; r < 4; ++r) {
        rows += r ? ", [" : "[";
        for (int c = 0; c < 4; ++c) rows += (c ? ", " : "") + std::to_string(m(r, c));
        rows += "]";
    }
    return "{\"id\": " + std::to_string(id) + ", \"size\": 0.16, \"family\": \"tag36h11\", \"tagToWorld\": [" + rows + "]}";
}

TEST(AprilTag, StereoCornerDistancesWithinOnePercent) {
    TagArt art("tag36h11");
    for (const double distance : {0.5, 1.0, 2.0}) {
        SCOPED_TRACE(distance);
        TagRig setup;
        setup.stereo();
        const util::SE3 tag3 = tagToCameraLookingAt(distance * Eigen::Vector3d(-0.2, 0.1, -1).normalized());
        // Tag 4 is drawn into camera 1's image only (hidden from camera 0);
        // the world frame is tag 3's.
        std::vector<DrawnTag> tags0 = {{3, tag3}};
        const util::SE3 tag4InCamera0(Eigen::Vector3d(0.45 * distance, 0, distance), Eigen::Quaterniond::Identity());
        // Tag 3 is given the identity pose, which makes its frame the world. Tag 4's world pose is
        // then its pose relative to tag 3: tag 4 to camera 0, then camera 0 to tag 3. The path has
        // to be set before the detector is created below.
        setup.parameters.slam.aprilTagPath = writeDefinitions(
            "stereo", "[" + definition(3, util::SE3()) + ", " + definition(4, tag3.inverse() * tag4InCamera0) + "]");
        auto detector = AprilTag::create(setup.parameters, nullptr);
        std::vector<DrawnTag> tags1 = {{3, setup.cameraPoses[1] * tag3}, {4, setup.cameraPoses[1] * tag4InCamera0}};
        // Replaces the rig's default rotation, which fits only the origin tag used without a file.
        // Otherwise the VIO pose would disagree with the file about the direction of gravity.
        setup.tagToWorld = util::SE3();
        setup.detect(*detector, {render(art, *setup.cameras[0], tags0), render(art, *setup.cameras[1], tags1)}, tag3);

        ASSERT_TRUE(setup.map->hasLandmarkObservation(1, 3));
        const LandmarkObservation &o = setup.map->landmarkObservation(1, 3);
        EXPECT_EQ(o.cameraId, 0);
        ASSERT_TRUE(o.hasCornerDepths);
        ASSERT_EQ(o.cornerDepths.size(), 4u);
        // 1 % holds to 1 m. At 2 m the disparity of the 0.12 m baseline is 24
        // px, and the detector's corners (about 0.3 px apart between the two
        // views) give up to 1.5 %: the bound there is the measured figure.
        const double bound = distance < 1.5 ? 0.01 : 0.016;
        double worst = 0.0;
        for (int i = 0; i < 4; ++i) {
            // Corner depths are straight-line distances from the camera centre, not z along the
            // optical axis, so the truth is the norm of the corner's position.
            const double truth = (tag3 * aprilTagCornerPosition(kSize, i)).norm();
            worst = std::max(worst, std::abs(o.cornerDepths[std::size_t(i)] - truth) / truth);
            EXPECT_NEAR(o.cornerDepths[std::size_t(i)], truth, bound * truth) << "corner " << i;
        }
        RecordProperty("depth_error_percent_" + std::to_string(int(distance * 10)), std::to_string(100 * worst));
        const util::SE3 truth = tag3.inverse();
        EXPECT_LT((o.pose.translation - truth.translation).norm(), 0.01 + 0.01 * distance);
        EXPECT_LT(rotationDegrees(o.pose, truth), 1.0);

        {
            ASSERT_TRUE(setup.map->hasLandmarkObservation(1, 4));
            const LandmarkObservation &o4 = setup.map->landmarkObservation(1, 4);
            // Only camera 1 sees this tag, so there is no second view to measure corner distances
            // from, and the pose is relative to camera 1. The truth below therefore goes through
            // that camera's pose.
            EXPECT_EQ(o4.cameraId, 1);
            EXPECT_FALSE(o4.hasCornerDepths);
            const util::SE3 truth4 = (setup.cameraPoses[1] * tag4InCamera0).inverse();
            EXPECT_LT((o4.pose.translation - truth4.translation).norm(), 0.01 + 0.01 * distance);
            EXPECT_LT(rotationDegrees(o4.pose, truth4), 1.0);
        }
    }
}

// Depth image (16-bit millimetres, z along the optical axis) of the tag's
// plane seen through the camera.
cv::Mat planeDepth(const tracker::Camera &camera, const util::SE3 &tagToCamera) {
    // Zero stands for no depth and remains wherever the pixel has no ray or the plane is not in
    // front of the camera.
    cv::Mat depth(kHeight, kWidth, CV_16UC1, cv::Scalar(0));
    const util::SE3 cameraToTag = tagToCamera.inverse();
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            Eigen::Vector3d ray;
            if (!camera.pixelToRay(Eigen::Vector2d(x, y), ray)) continue;
            const Eigen::Vector3d o = cameraToTag.translation, d = cameraToTag.rotationMatrix() * ray;
            // In tag coordinates the plane is z = 0, so the ray o + s * d meets it at s = -o.z /
            // d.z. The ray need not have unit length, because s shrinks as the ray grows. With ray
            // z = 1 and s = 1.1 the stored value is 1100.
            const double s = -o.z() / d.z();
            if (s > 0) depth.at<std::uint16_t>(y, x) = std::uint16_t(std::lround(1000.0 * s * ray.z()));
        }
    }
    return depth;
}

TEST(AprilTag, RgbdCornerDistancesFromTheDepthImage) {
    TagArt art("tag36h11");
    for (const bool hole : {false, true}) {
        SCOPED_TRACE(hole ? "no depth at corner 2" : "depth everywhere");
        TagRig setup;
        setup.mono();
        auto detector = AprilTag::create(setup.parameters, nullptr);
        const util::SE3 tagToCamera = tagToCameraLookingAt(Eigen::Vector3d(0.2, -0.15, -1.1));
        const auto grey = synthetic::toBitmap(render(art, *setup.cameras[0], {{5, tagToCamera}}));
        cv::Mat depth = planeDepth(*setup.cameras[0], tagToCamera);
        if (hole) {
            const Eigen::Vector3d corner = tagToCamera * aprilTagCornerPosition(kSize, 2);
            // Pinhole projection with the principal point at the middle of the pixel grid, (640 -
            // 1) / 2 = 319.5 and (400 - 1) / 2 = 199.5. A corner at x = 0.1, z = 1 lands at 319.5
            // + 40 = 359.5, rounded to column 360.
            const cv::Point centre(int(std::lround(kFocal * corner.x() / corner.z() + 319.5)),
                                   int(std::lround(kFocal * corner.y() / corner.z() + 199.5)));
            cv::circle(depth, centre, 4, cv::Scalar(0), -1);
        }
        const auto depthBitmap = synthetic::toBitmap(depth);
        const std::vector<Eigen::Matrix4d> imuToCameras = {Eigen::Matrix4d::Identity()};
        // The factor 0.001 converts the millimetres written by planeDepth to metres. The image
        // pair comes from the RGB-D factory, so the set is put together here and the key frame
        // begun by hand instead of through detect().
        tracker::ImagePair pair = tracker::Image::RGBDFactory::build(setup.parameters, imuToCameras)
                                      ->create(setup.cameras[0], *grey, nullptr, depthBitmap.get(), 0.001, imuToCameras);
        auto set = std::make_shared<tracker::FrameSet>();
        set->images[0] = std::move(pair.first);
        set->images[1] = std::move(pair.second);
        setup.map->beginKeyFrame(1).vioPose = setup.tagToWorld * tagToCamera.inverse();
        detector->detect(*set, *setup.map);

        ASSERT_TRUE(setup.map->hasLandmarkObservation(1, 5));
        const LandmarkObservation &o = setup.map->landmarkObservation(1, 5);
        // Distances are all or nothing: one corner without depth leaves the observation with none,
        // though the tag itself is still observed.
        EXPECT_EQ(o.hasCornerDepths, !hole);
        if (hole) {
            EXPECT_TRUE(o.cornerDepths.empty());
            continue;
        }
        ASSERT_EQ(o.cornerDepths.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            const double truth = (tagToCamera * aprilTagCornerPosition(kSize, i)).norm();
            EXPECT_NEAR(o.cornerDepths[std::size_t(i)], truth, 0.01 * truth) << "corner " << i;
        }
        // The second term is one percent of about 1.1 m, the camera's distance from the tag.
        EXPECT_LT((o.pose.translation - tagToCamera.inverse().translation).norm(), 0.01 + 0.011);
    }
}

TEST(AprilTag, OriginTagRulesWithoutADefinitionFile) {
    TagArt art("tag36h11");
    const util::SE3 near = tagToCameraLookingAt(Eigen::Vector3d(0.1, 0.1, -0.8));
    // The first tag seen becomes the origin; other ids are ignored from then on.
    {
        TagRig setup;
        setup.mono();
        auto detector = AprilTag::create(setup.parameters, nullptr);
        setup.detect(*detector, {render(art, *setup.cameras[0], {{5, near}})}, near, 1);
        setup.detect(*detector, {render(art, *setup.cameras[0], {{6, near}})}, near, 2);
        EXPECT_TRUE(setup.map->hasLandmark(5));
        EXPECT_FALSE(setup.map->hasLandmark(6));
        EXPECT_EQ(setup.map->landmarkCount(), 1u);
    }
    // aprilTagOriginId 7: tag 5 only triggers the definition of tag 7.
    {
        TagRig setup;
        setup.parameters.slam.aprilTagOriginId = 7;
        setup.mono();
        auto detector = AprilTag::create(setup.parameters, nullptr);
        setup.detect(*detector, {render(art, *setup.cameras[0], {{5, near}})}, near, 1);
        EXPECT_EQ(setup.map->landmarkCount(), 0u);
        setup.detect(*detector, {render(art, *setup.cameras[0], {{7, near}})}, near, 2);
        EXPECT_TRUE(setup.map->hasLandmarkObservation(2, 7));
    }
    // Without a size the first detection is fatal.
    {
        TagRig setup;
        setup.parameters.slam.aprilTagSize = -1.0f;
        setup.mono();
        // Creation succeeds with the invalid size, because without a file the size is first needed
        // when a tag defines the origin. The image is also rendered outside the death statement,
        // leaving only the detection to end the process.
        auto detector = AprilTag::create(setup.parameters, nullptr);
        const cv::Mat image = render(art, *setup.cameras[0], {{5, near}});
        EXPECT_DEATH(setup.detect(*detector, {image}, near), "Lumorix ERROR: Invalid aprilTagSize: -1.000000");
    }
}

TEST(AprilTag, DuplicatesKnownLandmarksAndLandmarksOff) {
    TagArt art("tag36h11");
    // The same tag twice, left and right of the image centre.
    const util::SE3 left = tagToCameraLookingAt(Eigen::Vector3d(0.1, 0.0, -0.9), Eigen::Vector3d(0.25, 0.0, 0.0));
    const util::SE3 right = tagToCameraLookingAt(Eigen::Vector3d(-0.1, 0.0, -0.9), Eigen::Vector3d(-0.25, 0.0, 0.0));
    TagRig setup;
    setup.mono();
    auto detector = AprilTag::create(setup.parameters, nullptr);
    const cv::Mat twice = render(art, *setup.cameras[0], {{3, left}, {3, right}});
    // The captured text is compared in full, so the capture covers only the detection. Two copies
    // of a tag must produce one warning and nothing else on stderr.
    testing::internal::CaptureStderr();
    setup.detect(*detector, {twice}, left, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Lumorix WARN: Detected AprilTag with id=3 multiple times in the same image!\n");
    ASSERT_TRUE(setup.map->hasLandmarkObservation(1, 3));
    EXPECT_EQ(setup.map->keyFrameLandmarkIds(1).size(), 1u);
    // Either copy may be the one kept, so the pose has to match one of the two and not a mixture
    // of them.
    const util::SE3 seen = setup.map->landmarkObservation(1, 3).pose;
    EXPECT_TRUE((seen.translation - left.inverse().translation).norm() < 0.02 ||
                (seen.translation - right.inverse().translation).norm() < 0.02);

    // A known landmark gets only a new observation.
    Landmark &landmark = setup.map->landmark(3);
    // Values no detection here would produce, so finding them unchanged after the next key frame
    // shows that the detector did not rewrite the landmark.
    landmark.pose.translation = Eigen::Vector3d(9, 9, 9);
    landmark.corners[2] = Eigen::Vector3d(1, 2, 3);
    setup.detect(*detector, {render(art, *setup.cameras[0], {{3, left}})}, left, 2);
    EXPECT_TRUE(setup.map->hasLandmarkObservation(2, 3));
    EXPECT_EQ(setup.map->landmark(3).pose.translation, Eigen::Vector3d(9, 9, 9));
    EXPECT_EQ(setup.map->landmark(3).corners[2], Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(setup.map->landmarkObservationCount(3), 2u);

    // useLandmarks off: detections change nothing.
    TagRig off;
    off.parameters.slam.useLandmarks = false;
    off.mono();
    auto quiet = AprilTag::create(off.parameters, nullptr);
    off.detect(*quiet, {render(art, *off.cameras[0], {{3, left}})}, left, 1);
    EXPECT_EQ(off.map->landmarkCount(), 0u);
    EXPECT_TRUE(off.map->keyFrameLandmarkIds(1).empty());
}

TEST(AprilTag, ColourAndPaddedBitmapsAreReadAsGrey) {
    TagArt art("tag36h11");
    const util::SE3 tagToCamera = tagToCameraLookingAt(Eigen::Vector3d(0.1, -0.1, -0.7));
    TagRig setup;
    setup.mono();
    auto detector = AprilTag::create(setup.parameters, nullptr);
    const cv::Mat grey = render(art, *setup.cameras[0], {{2, tagToCamera}});
    cv::Mat colour;
    cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
    setup.detect(*detector, {colour}, tagToCamera, 1);
    ASSERT_TRUE(setup.map->hasLandmarkObservation(1, 2));
    // A view into a wider matrix: rows are not packed.
    cv::Mat wide(kHeight, kWidth + 64, CV_8UC1, cv::Scalar(0));
    grey.copyTo(wide(cv::Rect(0, 0, kWidth, kHeight)));
    setup.detect(*detector, {wide(cv::Rect(0, 0, kWidth, kHeight))}, tagToCamera, 2);
    ASSERT_TRUE(setup.map->hasLandmarkObservation(2, 2));
    EXPECT_LT((setup.map->landmarkObservation(2, 2).pose.translation - tagToCamera.inverse().translation).norm(), 0.02);
}

// Each EXPECT_DEATH statement runs in a child process, so p keeps its values and is changed step
// by step. The expected text is a regular expression searched for in stderr, so a dot in a message
// or path matches any character.
TEST(AprilTagDeathTest, ConstructionFailures) {
    odometry::Parameters p;
    p.slam.aprilTagEnabled = true;
    p.slam.aprilTagFamily = "tag36h12";
    // No definition file is set yet, so the family name comes from the parameters.
    EXPECT_DEATH(AprilTag::create(p, nullptr), "Lumorix ERROR: Unrecognized tag family name: tag36h12.");
    p.slam.aprilTagPath = writeDefinitions("none", "[]");
    EXPECT_DEATH(AprilTag::create(p, nullptr), "Lumorix ERROR: AprilTag: 0 markers defined in " + p.slam.aprilTagPath + "!");
    p.slam.aprilTagPath = writeDefinitions(
        "mixed", R"([{"id": 1, "size": 0.1, "family": "tagStandard41h12", "tagToWorld": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]},
                     {"id": 2, "size": 0.1, "family": "tag36h11", "tagToWorld": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}])");
    EXPECT_DEATH(AprilTag::create(p, nullptr), "Lumorix ERROR: All AprilTags must have the same family!");
    // Corner ids run from 0 to 3, so 4 is the first one refused.
    EXPECT_DEATH(aprilTagCornerPosition(0.1f, 4), "Lumorix ERROR: AprilTag: invalid corner id: 4");
    // Off: nothing is read or built.
    p.slam.aprilTagEnabled = false;
    // The unknown family and the file of mixed families are still set in p, and either would be
    // fatal if it were looked at.
    EXPECT_NE(AprilTag::create(p, nullptr), nullptr);
}

}  // namespace
}  // namespace slam
