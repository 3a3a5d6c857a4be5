/*
 * Checks the point cloud handler against synthetic data whose right answers can be worked out
 * separately: rendered depth and stereo images, hand-placed tracks and map points, and small lidar
 * sweeps. The tests build frames with a known camera and IMU-to-camera matrix, run one handler
 * operation and recompute the expected result from the same inputs. Clouds the handler reports
 * through the debug hooks are recorded and compared with its direct output. Counters and size
 * checks beside the loops make sure that the interesting cases occurred, so that no loop passes on
 * empty data.
 */
#include "odometry/session/point_cloud_handler.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "odometry/session/lidar_test_support.hpp"
#include "odometry/tracks/output.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/tracks/vio_adapter_test_support.hpp"
#include "parameters/parameters.hpp"
#include "testing/world.hpp"
#include "tracker/camera/depth_frame.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/camera/frame_camera_info.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/records/debug_api.hpp"
#include "util/point_cloud.hpp"

namespace {

using odometry::Parameters;
using odometry::PointCloudHandler;

constexpr int kWidth = 320, kHeight = 240;
constexpr double kFocal = 250.0;

std::shared_ptr<const tracker::Camera> camera() {
    return synthetic::makeCamera(synthetic::pinholeIntrinsics(kWidth, kHeight, kFocal), kWidth, kHeight);
}

// One hook call; the cloud is held by value because the hook receives it only by reference.
struct Published {
    int frameNumber;
    int kind;
    util::PointCloud cloud;
};

// Keeps the calls in arrival order, which the lidar test relies on to tell the first published
// cloud from the second.
class RecordingHooks : public odometry::DebugHooks {
public:
    void pointCloud(int frameNumber, const util::PointCloud &cloud, int kind) override {
        published.push_back({frameNumber, kind, cloud});
    }
    std::vector<Published> published;
};

// One frame with its camera record, camera and IMU-to-camera matrix.
struct FrameWithRecord {
    explicit FrameWithRecord(const Eigen::Matrix4d &imuToCamera, int index = 0) : frame(tracker::Frame::create()) {
        record.imuToCamera = imuToCamera;
        record.cameraIndex = std::uint64_t(index);
        record.width = kWidth;
        record.height = kHeight;
        frame->setCameraInfo(&record);
        frame->camera = camera();
    }
    // Declared before `frame`, which is given its address, so the record is destroyed after the
    // frame. Moving this object would leave that address pointing at the old record.
    tracker::FrameCameraInfo record;
    std::unique_ptr<tracker::Frame> frame;
};

// IMU-to-camera matrix of an unrotated camera placed at +x on the IMU's x axis, hence the minus
// sign: translation(0.1) maps the IMU point (0.1, 0, 0) to the camera's origin.
Eigen::Matrix4d translation(double x) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m(0, 3) = -x;
    return m;
}

// The shift is multiplied on the right, so it acts before the pose's rotation, along the x axis of
// the coordinates the pose maps from and not of those it maps to.
util::SE3 shifted(const util::SE3 &pose, double offset) {
    Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
    shift(0, 3) = offset;
    return util::SE3::fromMatrix(pose.matrix() * shift);
}

const util::SE3 kView = synthetic::lookAt({0.5, -0.3, 1.4}, {3.0, 1.0, 1.0});

// Projects each cloud position back through the camera, truncates the pixel to whole numbers and
// compares the cloud's colour with the image bytes there. One, three and four channels are
// covered.
TEST(PointCloudHandler, DepthCloudColoursAreTheImageBytesAtTheTruncatedProjection) {
    Parameters p;
    p.tracker.colorizeDepthPointCloud = true;
    p.tracker.pointCloudStride = 3;
    const synthetic::Scene scene = synthetic::Scene::room();
    synthetic::Renderer renderer(scene, camera());
    synthetic::RenderOptions options;
    options.depth = true;
    synthetic::RenderResult rendered;
    renderer.render(kView, options, rendered);

    for (int channels : {1, 3, 4}) {
        SCOPED_TRACE(channels);
        FrameWithRecord f(Eigen::Matrix4d::Identity());
        auto depth = tracker::DepthFrame::create(p);
        // The unit 1e-4 undoes the factor 1e4 given to toDepth16: a depth of 2 is stored as 20000
        // and reads back as 2. Changing one without the other rescales the cloud.
        depth->set(kWidth, kHeight, 1e-4, 1, f.frame->camera, f.frame->camera, nullptr, nullptr);
        depth->setDepthSource(synthetic::toBitmap(synthetic::toDepth16(rendered.depth, 1e4)), nullptr);
        f.frame->depthFrame = std::move(depth);
        // A colour image narrower than the camera: points right of it get 0.
        cv::Mat image(kHeight, kWidth - 60, CV_8UC(channels));
        // A fixed seed per channel count keeps the image repeatable. The upper bound 256 is
        // exclusive, so the bytes span 0 to 255.
        cv::RNG rng(channels);
        rng.fill(image, cv::RNG::UNIFORM, 0, 256);
        f.frame->bitmap = synthetic::toBitmap(image);

        // The handler does not own the hooks; `hooks` and `api` are declared before it and so
        // outlive it.
        RecordingHooks hooks;
        odometry::DebugAPI api;
        api.hooks = &hooks;
        auto handler = PointCloudHandler::build(p);
        handler->connectDebugAPI(&api);
        tracker::FrameSet set;
        set.frameNumber = 12;
        handler->colorizeDepthCloud(set, {f.frame.get()});

        const std::shared_ptr<util::PointCloud> cloud = f.frame->depthFrame->getPointCloud();
        // Keeps the loop below from passing on an empty or nearly empty cloud.
        ASSERT_GT(cloud->size(), 1000u);
        ASSERT_EQ(cloud->colors.size(), cloud->size());
        // A grey image leaves one colour channel in the cloud; getRgb still has to deliver three
        // equal values for it.
        EXPECT_EQ(cloud->colors.channels(), channels == 1 ? 1 : 3);
        const cv::Mat &stored = f.frame->bitmap->getMat();
        int outside = 0;
        for (std::size_t i = 0; i < cloud->size(); ++i) {
            Eigen::Vector2d pixel;
            ASSERT_TRUE(f.frame->camera->rayToPixel(cloud->positions[i].cast<double>(), pixel));
            const int x = int(pixel.x()), y = int(pixel.y());
            std::uint8_t expected[3] = {0, 0, 0};
            // The image is 320 - 60 = 260 columns wide: a projection at x = 259.9 truncates to 259
            // and takes a colour, one at 260.0 must be black.
            if (x < stored.cols && y < stored.rows) {
                // Channels are interleaved, so pixel x starts at byte x * channels, for example
                // byte 30 for x = 10 with three channels. Grey repeats its one byte, and a fourth
                // channel is ignored.
                const std::uint8_t *b = stored.ptr<std::uint8_t>(y) + x * channels;
                for (int c = 0; c < 3; ++c) expected[c] = b[channels == 1 ? 0 : c];
            } else {
                ++outside;
            }
            std::uint8_t got[3];
            cloud->colors.getRgb(got, i);
            ASSERT_EQ(got[0], expected[0]) << i;
            ASSERT_EQ(got[1], expected[1]) << i;
            ASSERT_EQ(got[2], expected[2]) << i;
        }
        EXPECT_GT(outside, 100);
        ASSERT_EQ(hooks.published.size(), 1u);
        EXPECT_EQ(hooks.published[0].frameNumber, 12);
        EXPECT_EQ(hooks.published[0].kind, 0);
        // Equal bytes show that the cloud was published after it had been coloured.
        EXPECT_EQ(hooks.published[0].cloud.colors.bytes(), cloud->colors.bytes());
    }

    // Without depth only the hooks hear of it, with an empty cloud.
    FrameWithRecord bare(Eigen::Matrix4d::Identity());
    RecordingHooks hooks;
    odometry::DebugAPI api;
    api.hooks = &hooks;
    auto handler = PointCloudHandler::build(p);
    handler->connectDebugAPI(&api);
    tracker::FrameSet set;
    handler->colorizeDepthCloud(set, {bare.frame.get()});
    ASSERT_EQ(hooks.published.size(), 1u);
    EXPECT_EQ(hooks.published[0].cloud.size(), 0u);
}

// EXPECT_DEATH runs the call in a child process and matches its error output, so this process
// carries on. The constant depth 20000 at unit 1e-4 is 2.
TEST(PointCloudHandlerDeathTest, TwoChannelColourImages) {
    Parameters p;
    p.tracker.colorizeDepthPointCloud = true;
    FrameWithRecord f(Eigen::Matrix4d::Identity());
    cv::Mat depth(kHeight, kWidth, CV_16UC1, cv::Scalar(20000));
    auto d = tracker::DepthFrame::create(p);
    d->set(kWidth, kHeight, 1e-4, 1, f.frame->camera, f.frame->camera, nullptr, nullptr);
    d->setDepthSource(synthetic::toBitmap(depth), nullptr);
    f.frame->depthFrame = std::move(d);
    f.frame->bitmap = synthetic::toBitmap(cv::Mat(kHeight, kWidth, CV_8UC2, cv::Scalar(1, 2)));
    auto handler = PointCloudHandler::build(p);
    tracker::FrameSet set;
    EXPECT_DEATH(handler->colorizeDepthCloud(set, {f.frame.get()}), "invalid number of channels");
}

// Renders one scene from two viewpoints 0.1 apart and compares the depth given to a grid of tracks
// with the rendered truth. Matching may fail for single tracks, so only the totals are asserted.
TEST(PointCloudHandler, StereoTrackDepthsFollowTheRenderedDepth) {
    Parameters p;
    p.tracker.trackDepthFromDepthFrames = true;
    p.tracker.useRectification = true;
    const synthetic::Scene scene = synthetic::Scene::room();
    FrameWithRecord left(translation(0.0), 0), right(translation(0.1), 1);
    // Maps (u, v, disparity, 1) to homogeneous coordinates, giving depth 250 * 0.1 / disparity: 10
    // pixels mean 2.5. The 0.1 here must agree with the right camera's matrix and with the shifted
    // view rendered for it.
    Eigen::Matrix4d q = Eigen::Matrix4d::Zero();
    const api::CameraIntrinsics intrinsics = synthetic::pinholeIntrinsics(kWidth, kHeight, kFocal);
    q(0, 0) = q(1, 1) = 1;
    q(0, 3) = -intrinsics.principalPointX;
    q(1, 3) = -intrinsics.principalPointY;
    q(2, 3) = kFocal;
    q(3, 2) = 1 / 0.1;
    left.frame->disparityToDepth = q;
    synthetic::Renderer renderer(scene, camera());
    synthetic::RenderOptions options;
    options.range = true;
    synthetic::RenderResult l, r;
    renderer.render(kView, options, l);
    renderer.render(shifted(kView, 0.1), options, r);
    left.frame->bitmap = synthetic::toBitmap(l.image);
    right.frame->bitmap = synthetic::toBitmap(r.image);

    odometry::TrackerControl::Output output;
    int id = 0;
    // 20 rows of 28 points, 560 tracks, staying at least 20 pixels from the borders.
    for (int y = 20; y < kHeight - 20; y += 10) {
        for (int x = 20; x < kWidth - 20; x += 10) {
            tracker::Feature f;
            f.id = id++;
            f.cameraIndex[0] = 0;
            f.cameraIndex[1] = 1;
            f.point[0].x = float(x);
            f.point[0].y = float(y);
            output.features.push_back(f);
        }
    }
    // A track whose primary camera is the second one; it must keep its initial value even in the
    // stereo call.
    tracker::Feature other;
    other.id = id++;
    other.cameraIndex[0] = 1;
    output.features.push_back(other);

    auto handler = PointCloudHandler::build(p);
    tracker::FrameSet set;
    // One tracker frame: nothing happens.
    handler->attachTrackDepths(set, {left.frame.get()}, output);
    // This check has to precede the stereo call, which writes depths into the same output.
    for (const tracker::Feature &f : output.features) EXPECT_EQ(f.reservedValue, -1.0f);

    handler->attachTrackDepths(set, {left.frame.get(), right.frame.get()}, output);
    int defined = 0, close = 0;
    for (const tracker::Feature &f : output.features) {
        if (f.cameraIndex[0] != 0) {
            EXPECT_EQ(f.reservedValue, -1.0f);
            continue;
        }
        // A value that is not positive counts as no depth and lowers `defined` rather than failing
        // the test by itself.
        if (f.reservedValue <= 0.0f) continue;
        ++defined;
        // Matrix access takes the row first, hence y before x. The track coordinates are whole
        // numbers, so the casts lose nothing.
        const double truth = l.range.at<double>(int(f.point[0].y), int(f.point[0].x));
        if (std::abs(f.reservedValue - truth) < 0.02 * truth) ++close;
    }
    std::printf("stereo track depths: %d of %zu defined, %d within 2 %%\n", defined, output.features.size(), close);
    EXPECT_GT(defined, int(output.features.size()) / 2);
    // Of the tracks with a depth, nine in ten must be within 2 %: with 400 defined, at least 360.
    EXPECT_GE(close, 0.9 * defined);
}

// Mixes tracks that differ in primary camera and in whether the adapter has a point for them. Of
// ids 0 to 39, 21 must remain: 5 stays, 4 belongs to camera 1, 3 has no point, and 9 fails on both
// counts.
TEST(PointCloudHandler, TrackPointsAreTheCameraZeroObservationsThatTriangulate) {
    Parameters p;
    odometry::TrackStore store(p);
    FrameWithRecord f(translation(0.05));
    odometry_test::TruthAdapter adapter;
    synthetic::TrajectoryState pose;
    pose.position = Eigen::Vector3d(1, 2, 0.5);
    adapter.setPoses(pose, pose);
    // The camera sits 0.05 from the IMU, so its centre differs from the pose's position; the
    // exclusion tested below concerns the camera's centre.
    const Eigen::Vector3d centre = adapter.cameraToWorld(f.frame->getImuToCamera()).block<3, 1>(0, 3);

    std::set<int> expected;
    for (int id = 0; id < 40; ++id) {
        odometry::TrackObservation &o = store.newestTracks()[id];
        o.cameraIndex[0] = id % 5 == 4 ? 1 : 0;
        o.views[0].pixel = Eigen::Vector2d(10.0 + id, 20.0 + 2 * id);
        if (id % 3 == 0) continue;  // does not triangulate
        // The offset of 3 in z keeps these points clear of the camera centre, so none is dropped
        // for that reason.
        adapter.points[id] = centre + Eigen::Vector3d(0.1 * id, 1.0, 3.0);
        if (o.cameraIndex[0] == 0) expected.insert(id);
    }
    // Exactly at the camera centre: left out.
    store.newestTracks()[100].cameraIndex[0] = 0;
    // This track is in camera 0 and has a point, so its zero distance from the camera is the only
    // ground for leaving it out.
    adapter.points[100] = centre;

    auto handler = PointCloudHandler::build(p);
    tracker::FrameSet set;
    // Starts with three stale entries, which the call must replace and not append to.
    std::vector<odometry::PointFeature> points(3);
    handler->triangulateTrackPoints(adapter, store, *f.frame->camera, {f.frame.get()}, set, points);
    std::set<int> got;
    for (const odometry::PointFeature &point : points) {
        got.insert(point.id);
        EXPECT_EQ(point.kind, 1);
        EXPECT_EQ(point.position, adapter.points[point.id]);
        EXPECT_EQ(point.x, float(10.0 + point.id));
        EXPECT_EQ(point.y, float(20.0 + 2 * point.id));
    }
    EXPECT_EQ(got, expected);
    // The set hides repeated ids; comparing sizes as well shows that each track gave one point.
    EXPECT_EQ(points.size(), expected.size());
}

TEST(PointCloudHandler, MapPointsProjectIntoEveryFrame) {
    odometry_test::TruthAdapter adapter;
    synthetic::TrajectoryState pose;
    pose.position = Eigen::Vector3d(0.3, -0.2, 1.0);
    pose.imuToWorld = Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.2, 0.3, 1).normalized()).toRotationMatrix();
    adapter.setPoses(pose, pose);
    // Cameras looking along the IMU's x axis, the second 10 cm to its side.
    Eigen::Matrix4d look = Eigen::Matrix4d::Identity();
    // Camera x is IMU -y, camera y is IMU -z and camera z is IMU x: the IMU point (3, 0.5, 0.2)
    // becomes (-0.5, -0.2, 3).
    look.topLeftCorner<3, 3>() << 0, -1, 0, 0, 0, -1, 1, 0, 0;
    FrameWithRecord a(look), b(translation(0.1) * look, 1);
    std::vector<slam::Slam::Result::MapPoint> mapPoints(100);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (slam::Slam::Result::MapPoint &m : mapPoints) {
        // Most in front of the device, some behind it. Drawn z, y, x in a fixed order,
        // so that every compiler places the same points.
        const double z = 1.0 * u(rng), y = 1.5 * u(rng), x = 3.0 + 2.0 * u(rng);
        const Eigen::Vector3d local(x, y, z);
        // About one point in ten is mirrored to negative x. As x is drawn from 1 to 5, every point
        // lies at least 1 from the camera plane, and the division by depth below stays well
        // conditioned.
        const double side = u(rng) < -0.8 ? -1.0 : 1.0;
        m.position = pose.position + pose.imuToWorld * Eigen::Vector3d(side * local.x(), local.y(), local.z());
    }
    // Five lists go in, so the size check after the call shows that the surplus ones are removed.
    std::vector<std::vector<Eigen::Vector2f>> out(5);
    odometry::projectMapPoints(adapter, {a.frame.get(), b.frame.get()}, mapPoints, out);
    ASSERT_EQ(out.size(), 2u);
    const api::CameraIntrinsics k = synthetic::pinholeIntrinsics(kWidth, kHeight, kFocal);
    int behind = 0;
    for (int f = 0; f < 2; ++f) {
        ASSERT_EQ(out[std::size_t(f)].size(), mapPoints.size());
        const Eigen::Matrix4d imuToCamera = f == 0 ? look : Eigen::Matrix4d(translation(0.1) * look);
        for (std::size_t i = 0; i < mapPoints.size(); ++i) {
            // Inverse of the pose: the position is subtracted first, then the transpose undoes the
            // rotation.
            const Eigen::Vector3d inImu = pose.imuToWorld.transpose() * (mapPoints[i].position - pose.position);
            const Eigen::Vector3d c = (imuToCamera * inImu.homogeneous()).head<3>();
            const Eigen::Vector2f got = out[std::size_t(f)][i];
            if (c.z() <= 0.0) {
                EXPECT_EQ(got, Eigen::Vector2f(-1.0f, -1.0f));
                ++behind;
                continue;
            }
            // No image bounds apply: a point at y = -1.5 and x = 1 lands 375 pixels from the
            // principal point, outside the 320-pixel width, and still gets its pixel instead of
            // the (-1, -1) marker.
            EXPECT_NEAR(got.x(), k.focalLengthX * c.x() / c.z() + k.principalPointX, 1e-3);
            EXPECT_NEAR(got.y(), k.focalLengthY * c.y() / c.z() + k.principalPointY, 1e-3);
        }
    }
    EXPECT_GT(behind, 0);
    // Without map points each frame still gets its list, emptied of the previous call's pixels.
    odometry::projectMapPoints(adapter, {a.frame.get(), b.frame.get()}, {}, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].empty() && out[1].empty());
}

// A sweep lasting 0.05 with three points, timed at `end` and 0.01 and 0.02 before it. The shared
// `x` serves as a label that tells which sweep a resulting cloud came from.
std::shared_ptr<util::LidarSample> sweepEnding(double end, float x) {
    auto s = std::make_shared<util::LidarSample>();
    s->model = int(util::LidarModel::LIVOX_MID_70);
    s->time = end - 0.05;
    s->endTime = end;
    for (int i = 0; i < 3; ++i) {
        util::LidarPoint q;
        q.x = x;
        q.y = 0.1f * float(i);
        q.time = end - 0.01 * i;
        q.valid = 1;
        s->points.push_back(q);
    }
    return s;
}

TEST(PointCloudHandler, LidarSampleChoiceAndPublishedClouds) {
    Parameters p;
    p.odometry.lidarPointStride = 1;
    p.lidars.push_back({int(util::LidarModel::LIVOX_MID_70), Eigen::Matrix4d::Identity()});
    const Eigen::Vector4d identity(1, 0, 0, 0);
    // The device rests at the origin from time 0 to 2, which spans the sweeps below, so motion
    // correction moves no point and the x labels survive.
    const odometry_test::TrajectoryTrailAdapter adapter(
        {{2.0, Eigen::Vector3d::Zero(), identity}, {0.0, Eigen::Vector3d::Zero(), identity}});
    RecordingHooks hooks;
    odometry::DebugAPI api;
    api.hooks = &hooks;
    auto handler = PointCloudHandler::build(p);
    handler->connectDebugAPI(&api);
    util::PointCloud out;

    // Three sweeps ending before t: the older two go, the newest is used, then removed.
    odometry::LidarBuffer buffer = {sweepEnding(0.5, 1), sweepEnding(0.7, 2), sweepEnding(0.9, 3)};
    handler->processLidar(adapter, buffer, out, 4, 1.5, Eigen::Matrix4d::Identity());
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out.positions[0].x(), 3.0f);
    EXPECT_TRUE(buffer.empty());
    // One call publishes two clouds, kind 0 and then kind 1; with stride 1 both keep all three
    // points.
    ASSERT_EQ(hooks.published.size(), 2u);
    EXPECT_EQ(hooks.published[0].kind, 0);
    EXPECT_EQ(hooks.published[0].cloud.size(), 3u);
    EXPECT_EQ(hooks.published[1].kind, 1);
    EXPECT_EQ(hooks.published[1].cloud.size(), 3u);
    EXPECT_EQ(hooks.published[1].frameNumber, 4);

    // A sweep still covering t is kept for it.
    buffer = {sweepEnding(0.5, 1), sweepEnding(1.7, 2), sweepEnding(1.9, 3)};
    handler->processLidar(adapter, buffer, out, 5, 1.0, Eigen::Matrix4d::Identity());
    // With t = 1.0 the sweep ending at 0.5 is passed over and the one ending at 1.7 is used. Both
    // leave the buffer, and the sweep ending at 1.9 remains for a later key frame.
    EXPECT_EQ(out.positions[0].x(), 2.0f);
    EXPECT_EQ(buffer.size(), 1u);

    // Without a key-frame time the newest sweep is used.
    buffer = {sweepEnding(0.5, 1), sweepEnding(0.7, 2), sweepEnding(0.9, 3)};
    handler->processLidar(adapter, buffer, out, 6, -1.0, Eigen::Matrix4d::Identity());
    EXPECT_EQ(out.positions[0].x(), 3.0f);
    EXPECT_TRUE(buffer.empty());
}

TEST(PointCloudHandlerDeathTest, LidarWithoutCalibration) {
    Parameters p;
    const Eigen::Vector4d identity(1, 0, 0, 0);
    const odometry_test::TrajectoryTrailAdapter adapter(
        {{2.0, Eigen::Vector3d::Zero(), identity}, {0.0, Eigen::Vector3d::Zero(), identity}});
    auto handler = PointCloudHandler::build(p);
    odometry::LidarBuffer buffer = {sweepEnding(0.9, 3)};
    // `p.lidars` is empty, so no matrix exists for this model; the number has to reappear in the
    // message matched below.
    buffer[0]->model = 3;
    util::PointCloud out;
    EXPECT_DEATH(handler->processLidar(adapter, buffer, out, 1, 1.0, Eigen::Matrix4d::Identity()),
                 "Missing `imuToLidar` matrix \\(kind 3\\)\\. Include it in `calibration.json`\\.");
}

}  // namespace
