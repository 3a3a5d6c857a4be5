/*
 * Builds images through the bitmap, pre-tracked, RGB-D and front-end factories and compares their
 * answers with results worked out independently, such as the true motion of a rendered plane or a
 * pinhole projection. A small front end over OpenCV plays the caller's own and counts its
 * destruction, which shows how long images keep it alive. The RGB-D tests share a fixture whose
 * depth is a flat plane with an empty strip. The table at the end makes one image per row, and a
 * single parameterised test checks its flags after its factory is gone.
 */
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.hpp"
#include "tracker/camera/depth_frame.hpp"
#include "tracker/image_factory.hpp"
#include "tracker/image_test_support.hpp"

namespace tracker {
namespace {

const std::vector<Eigen::Matrix4d> kMono = {Eigen::Matrix4d::Identity()};

/// A front end over OpenCV's own corner detection and flow; `mode` chooses
/// what its tracking reports.
class LucasKanadeFrontend : public lumorix::Frontend {
public:
    // The order matters: the test loop walks these values as 0, 1, 2 and expects as many front
    // ends destroyed by then. ALL reports every point as tracked, NONE reports none, and SHORT
    // returns only the first half of the points.
    enum Mode { ALL, NONE, SHORT };

    LucasKanadeFrontend(Mode mode, int *destroyed) : mode(mode), destroyed(destroyed) {}
    ~LucasKanadeFrontend() override { ++*destroyed; }

    void configure(const std::string &) override {}
    // Fills corners with at most 100 points at least 20 pixels apart, replacing what was there.
    // The interface passes no existing points and no minimum distance, so those arguments of
    // detectFeatures cannot reach this detector.
    void detect(int width, int height, const unsigned char *pixels, std::vector<cv::Point2f> &corners) override {
        // cv::Mat has no constructor for const pixels, hence the cast; the matrix only wraps the
        // memory and the detector only reads it. No row step is given, so rows must follow each
        // other without padding.
        const cv::Mat image(height, width, CV_8UC1, const_cast<unsigned char *>(pixels));
        cv::goodFeaturesToTrack(image, corners, 100, 0.01, 20);
    }
    void track(int width, int height, const unsigned char *previous, const unsigned char *current,
               const std::vector<cv::Point2f> &previousPoints, std::vector<cv::Point2f> &points,
               std::vector<bool> &tracked, bool) override {
        const cv::Mat from(height, width, CV_8UC1, const_cast<unsigned char *>(previous));
        const cv::Mat to(height, width, CV_8UC1, const_cast<unsigned char *>(current));
        std::vector<uchar> found;
        std::vector<float> errors;
        cv::calcOpticalFlowPyrLK(from, to, previousPoints, points, found, errors);
        // The flow's own verdict in found supplies only the length here: ALL claims success for
        // every point and NONE for no point, whatever the flow itself found.
        tracked.assign(found.size(), mode == ALL);
        if (mode == SHORT) {
            // Both lists are cut to the same length, 100 points to 50 in the test below, to
            // imitate a front end that returns fewer entries than it was given.
            points.resize(points.size() / 2);
            tracked.assign(points.size(), true);
        }
    }

    Mode mode;
    int *destroyed;
};

TEST(FrontendImages, TrackThroughTheFrontEndWithOneEntryPerSourcePoint) {
    odometry::Parameters parameters;
    const auto camera = test::pinhole640();
    test::PlaneView view(camera);
    const util::SE3 motion = test::planeMotion(2.5, 1.0, 400);
    const auto frame0 = test::bitmapOf(view.render()), frame1 = test::bitmapOf(view.render(motion));
    // Declared outside the loop so that it adds up over the modes, and before the factories so
    // that it outlives them.
    int destroyed = 0;
    for (auto mode : {LucasKanadeFrontend::ALL, LucasKanadeFrontend::NONE, LucasKanadeFrontend::SHORT}) {
        SCOPED_TRACE(int(mode));
        auto factory = Image::FrontendFactory::build(std::make_unique<LucasKanadeFrontend>(mode, &destroyed),
                                                     parameters);
        std::unique_ptr<Image> previous = factory->create(*frame0, camera, 0, kMono);
        std::unique_ptr<Image> current = factory->create(*frame1, camera, 0, kMono);
        EXPECT_EQ(current->getCamera(), camera);
        // The stale corner shows that detection replaces the list: 101 entries would mean it had
        // been appended to.
        std::vector<cv::Point2f> corners = {{1, 1}};
        previous->detectFeatures({}, 10, corners, nullptr);
        ASSERT_EQ(corners.size(), 100u);
        std::vector<cv::Point2f> points;
        std::vector<int> statuses = {7, 7, 7};
        // From here only the two images can keep the front end alive, and tracking still needs it.
        factory.reset();
        current->trackFeatures(*previous, corners, points, statuses, false, 3);
        ASSERT_EQ(points.size(), corners.size());
        ASSERT_EQ(statuses.size(), corners.size());
        for (std::size_t i = 0; i < corners.size(); ++i) {
            // In SHORT mode the front end answered for corners 0 to 49; corners 50 to 99 got no
            // answer and count as LOST.
            const bool reported = mode == LucasKanadeFrontend::ALL || (mode == LucasKanadeFrontend::SHORT && i < 50);
            EXPECT_EQ(statuses[i], reported ? TRACKED : LOST) << i;
            cv::Point2f truth;
            ASSERT_TRUE(view.truth(corners[i], motion, truth));
            if (reported) {
                EXPECT_LT(cv::norm(points[i] - truth), 0.2);
            } else if (mode == LucasKanadeFrontend::SHORT) {
                EXPECT_EQ(points[i], corners[i]) << "padded with the source point";
            }
        }
        // Both images are still in scope, so this round's front end is not counted yet: the rounds
        // see 0, 1 and 2, the front ends of the earlier rounds.
        EXPECT_EQ(destroyed, int(mode)) << "the front end lives as long as its images";
    }
}

// Each death check runs its statement in a child process, so the same image serves all four. The
// patterns are searched for in the child's error output, numbers included, so a changed message
// makes the test fail.
TEST(FrontendImagesDeathTest, RefuseToTrackAnImageIntoItselfAndHaveNoDepth) {
    odometry::Parameters parameters;
    int destroyed = 0;
    auto factory = Image::FrontendFactory::build(
        std::make_unique<LucasKanadeFrontend>(LucasKanadeFrontend::ALL, &destroyed), parameters);
    const auto image = factory->create(*util::Bitmap::createZeroed(64, 48, 1, util::Bitmap::UINT8),
                                       test::pinhole640(100), 0, kMono);
    std::vector<cv::Point2f> points;
    std::vector<int> statuses;
    EXPECT_DEATH(image->trackFeatures(*image, {{1, 1}}, points, statuses, false, 0), "Lumorix ERROR: x:165");
    EXPECT_DEATH(image->getDepth(Eigen::Vector2f(1, 1)), "Lumorix ERROR: x:116");
    EXPECT_DEATH(image->getPointCloud(), "Lumorix ERROR: x:365");
    EXPECT_DEATH(image->getDepthScale(), "Depth image not supported");
}

/// An RGB-D pair of a plane 2 m in front of the colour camera.
struct RgbdFixture {
    explicit RgbdFixture(bool withDepthCamera) {
        colourCamera = test::pinhole640(400);
        auto colour = util::Bitmap::createZeroed(640, 480, 3, util::Bitmap::UINT8);
        cv::randu(colour->getMat(), 0, 256);
        colourFrame = std::move(colour);
        auto depth = util::Bitmap::createZeroed(640, 480, 1, util::Bitmap::UINT16);
        // 2000 raw units at the scale of 1e-3 used in create() are 2.0 m.
        depth->getMat().setTo(2000);
        // Columns 0 to 39 hold zero, which the tests take as no depth; the source point at x = 10
        // falls into this strip.
        depth->getMat()(cv::Rect(0, 0, 40, 480)).setTo(0);
        depthFrame = std::move(depth);
        transforms = {Eigen::Matrix4d::Identity()};
        if (withDepthCamera) {
            depthCamera = synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 380), 640, 480);
            // Depth camera 5 cm to the right, turned 1 degree about its y axis.
            const util::SE3 depthToColour(Eigen::Vector3d(0.05, 0.0, 0.0),
                                          Eigen::Quaterniond(Eigen::AngleAxisd(0.0175, Eigen::Vector3d::UnitY())));
            // The colour camera sits at the IMU frame, so the IMU-to-camera entry for the depth
            // camera is the colour-to-depth transform, the inverse of the pose written above.
            transforms.push_back(depthToColour.inverse().matrix());
        }
        factory = Image::RGBDFactory::build(parameters, transforms);
    }

    ImagePair create() {
        return factory->create(colourCamera, *colourFrame, depthCamera, depthFrame.get(), 1e-3, transforms);
    }

    odometry::Parameters parameters;
    std::shared_ptr<const Camera> colourCamera, depthCamera;
    std::shared_ptr<util::Bitmap> colourFrame, depthFrame;
    std::vector<Eigen::Matrix4d> transforms;
    std::unique_ptr<Image::RGBDFactory> factory;
};

TEST(RgbdImages, PartnerProjectsPrimaryPointsThroughTheDepth) {
    for (bool withDepthCamera : {false, true}) {
        SCOPED_TRACE(withDepthCamera);
        RgbdFixture f(withDepthCamera);
        ImagePair pair = f.create();
        const auto expectedDepthCamera = withDepthCamera ? f.depthCamera : f.colourCamera;
        EXPECT_EQ(pair.first->getCamera(), f.colourCamera);
        EXPECT_EQ(pair.first->getDepthCamera(), expectedDepthCamera);
        EXPECT_EQ(pair.second->getCamera(), expectedDepthCamera);
        EXPECT_EQ(pair.second->cameraIndex, 1);
        EXPECT_TRUE(pair.first->hasDepth());
        EXPECT_FALSE(pair.second->hasDepth());

        const std::vector<cv::Point2f> source = {{320, 240}, {100.5f, 50.25f}, {600, 400}, {10, 240}};
        std::vector<cv::Point2f> points;
        std::vector<int> statuses;
        pair.second->trackFeatures(*pair.first, source, points, statuses, true, 9);
        ASSERT_EQ(points.size(), source.size());
        const Eigen::Matrix4d firstToSecond =
            withDepthCamera ? Eigen::Matrix4d(f.transforms[1]) : Eigen::Matrix4d::Identity();
        int matched = 0;
        for (std::size_t i = 0; i < source.size(); ++i) {
            Eigen::Vector3f point;
            if (pair.first->getDepthFrame()->getPoint(Eigen::Vector2f(source[i].x, source[i].y), point) <= 0) {
                EXPECT_EQ(statuses[i], LOST);
                EXPECT_EQ(points[i], source[i]);
                continue;
            }
            ++matched;
            ASSERT_EQ(statuses[i], TRACKED);
            // Analytic pinhole projection into the depth camera.
            const Eigen::Vector3d x = (firstToSecond * point.cast<double>().homogeneous()).head<3>();
            const api::CameraIntrinsics k = expectedDepthCamera->getParameters();
            // For example, a point 0.5 m to the side at a depth of 2 m lands 0.5 * 380 / 2 = 95
            // pixels from the principal point when the focal length is 380 pixels.
            const double u = k.focalLengthX * x.x() / x.z() + k.principalPointX;
            const double v = k.focalLengthY * x.y() / x.z() + k.principalPointY;
            EXPECT_NEAR(points[i].x, u, 1e-3);
            EXPECT_NEAR(points[i].y, v, 1e-3);
            if (!withDepthCamera) {
                EXPECT_NEAR(x.z(), 2.0, 1e-6) << "aligned z-depth";
            }
        }
        // Guards against a run in which every point is skipped as having no depth, which would
        // pass the checks in the loop.
        EXPECT_GE(matched, 3);
    }
}

TEST(RgbdImages, PixelsComeFromTheColourImageAndOutliveThePrimary) {
    RgbdFixture f(false);
    ImagePair first = f.create();
    ImagePair second = f.create();
    EXPECT_FALSE(first.first->differsFrom(*second.first)) << "identical colour frames";
    EXPECT_TRUE(first.second->differsFrom(*second.second));
    EXPECT_TRUE(first.first->hasBitmap());
    EXPECT_FALSE(first.second->hasBitmap());
    // The partner denies having a bitmap yet hands out the primary's: it shares the pixels.
    EXPECT_EQ(first.second->getBitmapPointer(), first.first->getBitmapPointer());
    cv::Mat grey;
    cv::cvtColor(f.colourFrame->getMat(), grey, cv::COLOR_RGB2GRAY);
    // The partner keeps the pixels alive after its primary and the factory are gone.
    std::shared_ptr<Image> partner = std::move(first.second);
    first.first.reset();
    f.factory.reset();
    // A maximum difference of zero means every pixel equals OpenCV's own conversion. The cast to a
    // reference throws if the partner is not a CpuImage.
    EXPECT_EQ(cv::norm(dynamic_cast<const CpuImage &>(*partner).getMat(), grey, cv::NORM_INF), 0.0);

    std::vector<cv::Point2f> corners;
    second.first->detectFeatures({}, 10, corners, nullptr);
    EXPECT_FALSE(corners.empty());
    EXPECT_DEATH(partner->detectFeatures({}, 10, corners, nullptr), "Lumorix ERROR: x:82");
}

/// What every family answers, one row per family.
struct FamilyRow {
    const char *name;
    std::function<std::shared_ptr<Image>(const odometry::Parameters &)> make;
    // A depth frame and depth data are separate: bitmap images, for instance, have a frame from
    // the start but no depth bitmap in it until stereo depth is computed.
    bool hasBitmap, isPreTracked, supportsStereoCheck, hasDepthFrame, hasDepthData;
};

// Takes the pair by value, so the partner is released and the returned image has to work on its
// own.
std::shared_ptr<Image> firstOf(ImagePair pair) { return std::move(pair.first); }
std::shared_ptr<Image> secondOf(ImagePair pair) { return std::move(pair.second); }

// Each factory is gone by the time its image is looked at: images keep
// what they need of it.
class ImageFamilies : public testing::TestWithParam<FamilyRow> {};

TEST_P(ImageFamilies, AnswerTheirFlags) {
    odometry::Parameters parameters;
    const FamilyRow &row = GetParam();
    const std::shared_ptr<Image> image = row.make(parameters);
    EXPECT_EQ(image->hasBitmap(), row.hasBitmap);
    EXPECT_EQ(image->isPreTracked(), row.isPreTracked);
    EXPECT_EQ(image->supportsStereoCheck(), row.supportsStereoCheck);
    EXPECT_EQ(image->getDepthFrame() != nullptr, row.hasDepthFrame);
    EXPECT_EQ(image->getSharedDepthBitmap() != nullptr, row.hasDepthData);
    EXPECT_TRUE(image->getCamera());
    EXPECT_FALSE(image->getFrameData());
    // Bitmap images compute stereo depth (tested with the stereo pairs).
    if (std::string(row.name) != "bitmap") image->computeStereoDepth(*image);
    EXPECT_EQ(image->getSharedDepthBitmap() != nullptr, row.hasDepthData) << "computeStereoDepth does nothing here";
}

auto grey() { return util::Bitmap::createZeroed(64, 48, 1, util::Bitmap::UINT8); }
auto depth() {
    auto d = util::Bitmap::createZeroed(64, 48, 1, util::Bitmap::UINT16);
    d->getMat().setTo(1000);
    return d;
}
auto cam() { return synthetic::makeCamera(synthetic::pinholeIntrinsics(64, 48, 50), 64, 48); }

INSTANTIATE_TEST_SUITE_P(
    Table, ImageFamilies,
    testing::Values(
        FamilyRow{"bitmap",
                  [](const odometry::Parameters &p) {
                      return Image::Factory::build(p)->createMono(*grey(), cam(), 0, kMono);
                  },
                  true, false, true, true, false},
        FamilyRow{"preTrackedPrimary",
                  [](const odometry::Parameters &p) {
                      return Image::PreTrackedFactory::build(p)->createPrimary(64, 48, {}, cam(), kMono);
                  },
                  false, true, false, true, false},
        FamilyRow{"preTrackedDepthPrimary",
                  [](const odometry::Parameters &p) {
                      // The depth bitmap is a temporary that dies with this statement, so the
                      // image can show depth data later only from its own copy.
                      return firstOf(Image::PreTrackedFactory::build(p)
                                         ->createDepth(64, 48, {}, cam(), nullptr, depth().get(), 1e-3, 1, kMono));
                  },
                  false, true, false, true, true},
        FamilyRow{"preTrackedStereoPartner",
                  [](const odometry::Parameters &p) {
                      return secondOf(Image::PreTrackedFactory::build(p)
                                          ->createStereo(64, 48, {}, cam(), cam(), grey().get(), grey().get(), kMono));
                  },
                  true, true, false, true, false},
        FamilyRow{"rgbdPrimary",
                  [](const odometry::Parameters &p) {
                      return firstOf(Image::RGBDFactory::build(p, kMono)
                                         ->create(cam(), *grey(), nullptr, depth().get(), 1e-3, kMono));
                  },
                  true, false, false, true, true},
        FamilyRow{"rgbdPartner",
                  [](const odometry::Parameters &p) {
                      return secondOf(Image::RGBDFactory::build(p, kMono)
                                          ->create(cam(), *grey(), nullptr, depth().get(), 1e-3, kMono));
                  },
                  false, false, false, true, false},
        FamilyRow{"frontend",
                  [](const odometry::Parameters &p) {
                      // Static because the front end lives on in the returned image and increments
                      // the counter when that image is released, after this lambda has returned.
                      static int destroyed = 0;
                      return Image::FrontendFactory::build(
                                      std::make_unique<LucasKanadeFrontend>(LucasKanadeFrontend::ALL, &destroyed), p)
                          ->create(*grey(), cam(), 0, kMono);
                  },
                  true, false, true, false, false}),
    [](const testing::TestParamInfo<FamilyRow> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tracker
