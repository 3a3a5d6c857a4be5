// SLAM through the public interface: a session with a mapper callback on the
// synthetic room's rendered stereo (noisy, biased 200 Hz IMU) maps, delivers
// mapper outputs and saves its map; its key-frame poses are compared with the
// odometry-only run's poses at the same times.
//
// The suite runs a short cut (12 s, 8 s under the sanitizers);
// LUMORIX_SLAM_TEST_SECONDS=60 runs the full sequence.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/session/session.hpp"
#include "slam/camera.hpp"
#include "slam/map.hpp"
#include "slam/map_file.hpp"
#include "testing/random.hpp"
#include "testing/scene.hpp"
#include "testing/synthetic_dataset.hpp"
#include "tools/dataset_runner.hpp"
#include "tools/trajectory_error.hpp"
#include "util/sanitizers.hpp"

namespace {

using util::kSanitized;

double sequenceSeconds() {
    if (const char *seconds = std::getenv("LUMORIX_SLAM_TEST_SECONDS")) return std::atof(seconds);
    return kSanitized ? 8.0 : 12.0;
}

struct TempFolder {
    std::string path;
    TempFolder() {
        const char *base = std::getenv("TMPDIR");
        path = std::string(base ? base : "/tmp") + "/lumorix-slam-session-XXXXXX";
        if (!mkdtemp(path.data())) throw std::runtime_error("mkdtemp");
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

struct Sequence {
    TempFolder folder;
    std::string calibration;
    dataset_runner::Dataset dataset;
    std::vector<trajectory_error::TimedPosition> truth;

    /// The handheld run, written once.
    static const Sequence &get() {
        static Sequence sequence = make(synthetic_dataset::Motion::HANDHELD);
        return sequence;
    }
    /// The figure eight, written once.
    static const Sequence &figureEight() {
        static Sequence sequence = make(synthetic_dataset::Motion::FIGURE_EIGHT);
        return sequence;
    }
    static Sequence make(synthetic_dataset::Motion motion) {
        Sequence s;
        synthetic_dataset::Options options;
        options.duration = sequenceSeconds();
        options.motion = motion;
        s.calibration = synthetic_dataset::write(s.folder.path, options);
        s.dataset = dataset_runner::readAsl(s.folder.path);
        s.truth = dataset_runner::readGroundTruth(s.truthCsv(), s.dataset.originNs);
        return s;
    }
    std::string truthCsv() const { return folder.path + "/mav0/state_groundtruth_estimate0/data.csv"; }

    Sequence() = default;
    Sequence(Sequence &&) = default;
};

/// The real SLAM back end of the session, seen from outside: every result's
/// `localized` flag is noted, in input order, as the odometry takes the
/// result; results pass on unchanged (the odometry waits for each one at the
/// same frame as without the wrapper).
class LocalizedFlags {
public:
    LocalizedFlags() {
        previous_ = odometry::setDefaultSlamFactory(
            [this](const odometry::Parameters &parameters, api::OutputProcessor &outputProcessor) {
                return std::make_unique<Observed>(slam::Slam::create(parameters, outputProcessor), *this);
            });
    }
    ~LocalizedFlags() { odometry::setDefaultSlamFactory(std::move(previous_)); }

    std::vector<bool> flags() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return flags_;
    }

private:
    class Observed : public slam::Slam {
    public:
        Observed(std::unique_ptr<slam::Slam> slam, LocalizedFlags &owner) : slam_(std::move(slam)), owner_(owner) {}
        std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) override {
            std::shared_ptr<AsyncResult> real = slam_->process(std::move(input));
            auto seen = std::make_shared<AsyncResult>();
            seen->future = std::async(std::launch::deferred, [real, &owner = owner_] {
                std::shared_ptr<Result> result = real->future.get();
                std::lock_guard<std::mutex> lock(owner.mutex_);
                owner.flags_.push_back(result->localized);
                return result;
            });
            return seen;
        }
        void setDebugPublisher(slam::DebugPublisher *debug) override { slam_->setDebugPublisher(debug); }

    private:
        std::unique_ptr<slam::Slam> slam_;
        LocalizedFlags &owner_;
    };

    odometry::SlamFactory previous_;
    mutable std::mutex mutex_;
    std::vector<bool> flags_;
};

/// Distance from `p` to the nearest surface of the scene (each a closed rectangle).
double distanceToScene(const synthetic::Scene &scene, const Eigen::Vector3d &p) {
    double best = std::numeric_limits<double>::infinity();
    for (const synthetic::Surface &surface : scene.surfaces()) {
        const Eigen::Vector3d d = p - surface.origin;
        const double a = std::clamp(d.dot(surface.axisU), 0.0, surface.width);
        const double b = std::clamp(d.dot(surface.axisV), 0.0, surface.height);
        best = std::min(best, (p - surface.pointAt(a, b)).norm());
    }
    return best;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

/// Focal length of the rendered rig's cameras, pixels.
constexpr double kFocalLength = 400.0;

/// RMS reprojection error (pixels) of every stored key point of the map: the
/// map point projected through its key frame's map pose and the key point's
/// camera, against the key point. Models in normalized coordinates (the
/// default) are scaled by the rig's focal length. `count` receives the
/// number of key points measured.
double reprojectionRms(const slam::Map &map, std::size_t &count) {
    double squared = 0.0;
    count = 0;
    for (const slam::KeyFrame &keyFrame : map.keyFrames()) {
        const util::SE3 mapToBody = keyFrame.pose.inverse();
        for (const slam::MapPointObservation &observation : map.keyFrameObservations(keyFrame.id)) {
            const Eigen::Vector3d body = mapToBody * map.mapPoint(observation.mapPointId).position;
            for (const auto &keyPoint : observation.keyPoints) {
                const slam::Camera &camera = map.camera(keyPoint.cameraId);
                const double scale = camera.model->type() == 0 ? kFocalLength : 1.0;
                Eigen::Vector2f projected;
                if (!camera.model->projectToPixel(camera.pose * body, &projected)) {
                    // Behind the camera: counts as a large error.
                    projected = keyPoint.point + Eigen::Vector2f(1e3f / float(scale), 0.0f);
                }
                squared += (projected - keyPoint.point).cast<double>().squaredNorm() * scale * scale;
                ++count;
            }
        }
    }
    return count ? std::sqrt(squared / double(count)) : 0.0;
}

/// The final map's key frames against the truth, beside the odometry-only
/// run's outputs nearest the same times.
struct KeyFrameErrors {
    std::vector<std::int64_t> times;
    trajectory_error::Result slam, vio;
};

KeyFrameErrors keyFrameErrors(const Sequence &sequence, const dataset_runner::MapperRun &mapper,
                              const std::vector<dataset_runner::OutputRow> &vioRows) {
    KeyFrameErrors e;
    for (const auto &row : mapper.keyFrames) e.times.push_back(row.ns);
    e.slam = trajectory_error::evaluate(dataset_runner::positionsOf(mapper.keyFrames, sequence.dataset.originNs),
                                        sequence.truth);
    e.vio = trajectory_error::evaluate(
        dataset_runner::positionsOf(dataset_runner::rowsNearest(vioRows, e.times), sequence.dataset.originNs),
        sequence.truth);
    return e;
}

TEST(SlamSession, MapsTheRoomDeliversMapperOutputsAndSavesTheMap) {
    const Sequence &sequence = Sequence::get();
    TempFolder out;
    const std::string mapPath = out.path + "/map.bin";

    dataset_runner::RunOptions vioOnly;
    vioOnly.calibrationJson = sequence.calibration;
    const std::vector<dataset_runner::OutputRow> vioRows = dataset_runner::run(sequence.dataset, vioOnly);

    dataset_runner::MapperRun mapper;
    dataset_runner::RunOptions slamRun;
    slamRun.calibrationJson = sequence.calibration;
    slamRun.configurationYaml = "localBundleAdjustmentEnabled: true\nmapSavePath: \"" + mapPath + "\"\n";
    slamRun.mapper = &mapper;
    std::vector<bool> localized;
    std::vector<dataset_runner::OutputRow> slamRows;
    {
        LocalizedFlags observed;
        slamRows = dataset_runner::run(sequence.dataset, slamRun);
        localized = observed.flags();
    }

    ASSERT_FALSE(slamRows.empty());
    for (const auto &row : slamRows) EXPECT_NE(row.status, "LOST_TRACKING") << row.ns;
    // Mapper outputs came, the last one final.
    ASSERT_GT(mapper.outputs, 0u);
    ASSERT_FALSE(mapper.keyFrames.empty());
    EXPECT_TRUE(mapper.lastFinal);
    const std::size_t keyFrames = mapper.keyFrames.size();
    const double seconds = sequenceSeconds();
    // An input every 8th frame of 20 Hz, while the device moves. The map
    // keeps fewer key frames once the device comes back to places it has
    // mapped (measured: 18 of 23 inputs over 12 s, 45 of 143 over 60 s).
    EXPECT_GT(double(localized.size()), 0.5 * (seconds - 3.0) * 20.0 / 8.0);
    EXPECT_GT(4 * keyFrames, localized.size());
    // The map is localized (the key frames track against it) from one of the
    // first five inputs on, and stays so.
    const auto firstLocalized = std::find(localized.begin(), localized.end(), true);
    const std::ptrdiff_t firstLocalizedInput = firstLocalized - localized.begin();
    EXPECT_LT(firstLocalizedInput, 5);
    EXPECT_EQ(std::count(firstLocalized, localized.end(), false), 0);
    // One mapper output per input (the final one is made at the end).
    EXPECT_EQ(mapper.outputs, localized.size() + 1);

    const KeyFrameErrors errors = keyFrameErrors(sequence, mapper, vioRows);
    const std::vector<std::int64_t> &times = errors.times;
    const trajectory_error::Result &slam = errors.slam;
    const trajectory_error::Result &vio = errors.vio;
    std::cout << "key frames " << keyFrames << " (" << 1e-9 * double(times.front() - sequence.dataset.originNs)
              << " s to " << 1e-9 * double(times.back() - sequence.dataset.originNs) << " s), mapper outputs "
              << mapper.outputs << "; key-frame ATE "
              << slam.rmse << " m with SLAM, " << vio.rmse << " m odometry only, path " << vio.pathLength
              << " m\n";
    EXPECT_EQ(slam.matched, int(keyFrames));
    // The key frames' map poses are no worse than the odometry's own. Over
    // the short cuts both errors are a few millimetres and either may win
    // (measured: 10 s 2.8 mm with SLAM vs 4.2 mm without, 12 s 4.9 vs
    // 3.9 mm), so the 10 % margin gets 5 mm of slack there; over the whole
    // minute SLAM holds 6.0 mm where the odometry drifts to 26.8 mm.
    EXPECT_LE(slam.rmse, 1.1 * vio.rmse + 0.005);

    // The saved map loads, with the key frames the final output listed.
    std::unique_ptr<slam::Map> map = slam::Map::create();
    slam::loadMap(*map, mapPath);
    EXPECT_EQ(map->keyFrameCount(), keyFrames);
    EXPECT_GT(map->mapPointCount(), 100u);

    // The map's geometry, in the room's frame through the key frames'
    // yaw-and-translation alignment: points lie on the room's surfaces
    // (measured median 11.7 mm over 12 s, 10.5 mm over 60 s), and the final
    // map reprojects its key points within a pixel (0.72 px and 0.82 px RMS;
    // the images carry 1 grey level of noise).
    const synthetic::Scene room = synthetic::Scene::room();
    const Eigen::Matrix3d yaw = Eigen::AngleAxisd(slam.yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    std::vector<double> distances;
    for (const slam::MapPoint &point : map->mapPoints()) {
        distances.push_back(distanceToScene(room, yaw * point.position + slam.translation));
    }
    const double medianDistance = median(distances);
    std::size_t keyPoints = 0;
    const double rms = reprojectionRms(*map, keyPoints);
    std::cout << "localized from input " << firstLocalizedInput << " of " << localized.size() << "; "
              << map->mapPointCount() << " map points, median distance to the room's surfaces " << medianDistance
              << " m; reprojection RMS " << rms << " px over " << keyPoints << " key points\n";
    ::testing::Test::RecordProperty("key_frame_ate_mm", int(std::lround(slam.rmse * 1e3)));
    ::testing::Test::RecordProperty("vio_ate_mm", int(std::lround(vio.rmse * 1e3)));
    ::testing::Test::RecordProperty("map_point_median_distance_mm", int(std::lround(medianDistance * 1e3)));
    ::testing::Test::RecordProperty("reprojection_rms_millipixels", int(std::lround(rms * 1e3)));
    EXPECT_LE(medianDistance, 0.03);
    EXPECT_GT(keyPoints, map->mapPointCount());
    EXPECT_LE(rms, 1.5);
    // Its sparse export has one vertex per map point.
    const std::string plyPath = out.path + "/map.sparse.ply";
    slam::saveMap(*map, plyPath);
    std::ifstream ply(plyPath);
    std::string line;
    std::size_t vertices = 0;
    while (std::getline(ply, line)) {
        if (line.rfind("element vertex ", 0) == 0) vertices = std::stoul(line.substr(15));
    }
    EXPECT_EQ(vertices, map->mapPointCount());

    if (kSanitized) return;
    // SLAM on its own thread or inline: the same outputs, bit for bit (the
    // odometry waits for each result at the same frame either way).
    dataset_runner::MapperRun inlineMapper;
    dataset_runner::RunOptions inlineRun = slamRun;
    inlineRun.configurationYaml = "localBundleAdjustmentEnabled: true\nasyncSlam: false\n";
    inlineRun.mapper = &inlineMapper;
    const std::vector<dataset_runner::OutputRow> inlineRows = dataset_runner::run(sequence.dataset, inlineRun);
    ASSERT_EQ(inlineRows.size(), slamRows.size());
    for (std::size_t i = 0; i < slamRows.size(); ++i) {
        EXPECT_EQ(std::memcmp(inlineRows[i].position, slamRows[i].position, sizeof(double) * 3), 0) << i;
        EXPECT_EQ(std::memcmp(inlineRows[i].orientation, slamRows[i].orientation, sizeof(double) * 4), 0) << i;
    }
    EXPECT_EQ(inlineMapper.outputs, mapper.outputs);
    ASSERT_EQ(inlineMapper.keyFrames.size(), mapper.keyFrames.size());
    for (std::size_t i = 0; i < mapper.keyFrames.size(); ++i) {
        EXPECT_EQ(inlineMapper.keyFrames[i].ns, mapper.keyFrames[i].ns);
        EXPECT_EQ(std::memcmp(inlineMapper.keyFrames[i].position, mapper.keyFrames[i].position, sizeof(double) * 3),
                  0)
            << i;
    }
}

// External poses of a device's output frame (0.1 m from the IMU), 2 cm and
// 0.5 degrees of noise at 2 Hz, used by SLAM only as absolute priors of its
// key frames (not fused into the odometry): the key frames hold to them, so
// the map's trajectory no longer drifts with the odometry's.
TEST(SlamSession, AbsolutePosePriorsHoldTheKeyFramesOnTheFigureEight) {
    if (kSanitized) GTEST_SKIP() << "two more whole runs: left to the plain build";
    const Sequence &sequence = Sequence::figureEight();
    TempFolder out;

    dataset_runner::RunOptions vioOnly;
    vioOnly.calibrationJson = sequence.calibration;
    const std::vector<dataset_runner::OutputRow> vioRows = dataset_runner::run(sequence.dataset, vioOnly);

    // The output frame: 0.1 m ahead of the IMU along its x axis.
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    imuToOutput(0, 3) = -0.1;
    std::string calibration = sequence.calibration;
    calibration.insert(calibration.rfind('}'), ", \"imuToOutput\": [[1, 0, 0, -0.1], [0, 1, 0, 0], [0, 0, 1, 0], "
                                               "[0, 0, 0, 1]]");

    constexpr double kPositionNoise = 0.02;
    const double angleNoise = 0.5 * M_PI / 180.0;
    synthetic::Random random(7);
    dataset_runner::RunOptions slamRun;
    slamRun.calibrationJson = calibration;
    slamRun.configurationYaml = "localBundleAdjustmentEnabled: true\nfuseExternalPose: false\n"
                                "externalPoseNoiseScale: 1\nuseAbsolutePosePrior: true\n"
                                "absolutePriorAlignDistance: 1\n";
    // Every 100th truth pose (200 Hz): 2 Hz.
    const std::vector<lumorix::Pose> truthPoses =
        dataset_runner::readGroundTruthPoses(sequence.truthCsv(), sequence.dataset.originNs);
    for (std::size_t i = 0; i < truthPoses.size(); i += 100) {
        const lumorix::Pose &truth = truthPoses[i];
        const Eigen::Quaterniond imuToWorldRotation(truth.orientation.w, truth.orientation.x, truth.orientation.y,
                                                    truth.orientation.z);
        Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
        imuToWorld.topLeftCorner<3, 3>() = imuToWorldRotation.toRotationMatrix();
        imuToWorld.topRightCorner<3, 1>() = Eigen::Vector3d(truth.position.x, truth.position.y, truth.position.z);
        const Eigen::Matrix4d outputToWorld = imuToWorld * imuToOutput.inverse();
        const Eigen::Vector3d rotationNoise(angleNoise * random.normal(), angleNoise * random.normal(),
                                            angleNoise * random.normal());
        const Eigen::Quaterniond orientation(
            Eigen::Matrix3d(outputToWorld.topLeftCorner<3, 3>()) *
            Eigen::AngleAxisd(rotationNoise.norm(), rotationNoise.normalized()).toRotationMatrix());
        dataset_runner::RunOptions::AbsolutePose absolute;
        absolute.ns = sequence.dataset.originNs + std::int64_t(std::llround(truth.time * 1e9));
        absolute.pose.position = {outputToWorld(0, 3) + kPositionNoise * random.normal(),
                                  outputToWorld(1, 3) + kPositionNoise * random.normal(),
                                  outputToWorld(2, 3) + kPositionNoise * random.normal()};
        absolute.pose.orientation = {orientation.x(), orientation.y(), orientation.z(), orientation.w()};
        for (int k = 0; k < 3; ++k) absolute.positionCovariance[k][k] = kPositionNoise * kPositionNoise;
        absolute.orientationVariance = angleNoise * angleNoise;
        slamRun.absolutePoses.push_back(absolute);
    }
    dataset_runner::MapperRun mapper;
    slamRun.mapper = &mapper;
    std::vector<bool> localized;
    {
        LocalizedFlags observed;
        dataset_runner::run(sequence.dataset, slamRun);
        localized = observed.flags();
    }
    ASSERT_TRUE(mapper.lastFinal);
    ASSERT_FALSE(mapper.keyFrames.empty());
    const KeyFrameErrors errors = keyFrameErrors(sequence, mapper, vioRows);
    const std::vector<std::int64_t> &times = errors.times;
    const trajectory_error::Result &slam = errors.slam;
    const trajectory_error::Result &vio = errors.vio;
    const auto firstLocalized = std::find(localized.begin(), localized.end(), true);
    std::cout << "figure eight: " << mapper.keyFrames.size() << " key frames ("
              << 1e-9 * double(times.front() - sequence.dataset.originNs) << " s to "
              << 1e-9 * double(times.back() - sequence.dataset.originNs) << " s), localized from input "
              << (firstLocalized - localized.begin()) << " of " << localized.size() << "; key-frame ATE "
              << slam.rmse << " m with absolute priors, " << vio.rmse << " m odometry only, path "
              << vio.pathLength << " m\n";
    ::testing::Test::RecordProperty("prior_key_frame_ate_mm", int(std::lround(slam.rmse * 1e3)));
    ::testing::Test::RecordProperty("prior_vio_ate_mm", int(std::lround(vio.rmse * 1e3)));
    EXPECT_EQ(slam.matched, int(mapper.keyFrames.size()));
    // Localized once the priors lie more than 1 m apart.
    EXPECT_NE(firstLocalized, localized.end());
    EXPECT_LE(slam.rmse, 0.03);
    // Over the whole minute the odometry drifts and the priors halve the
    // error at least (measured: 22.8 mm with priors vs 68.0 mm without).
    // Over the suite's cut the odometry has not drifted yet (16.3 mm vs
    // 16.5 mm over 12 s) and the priors' 2 cm noise is what limits the
    // key frames, so there they are only held to the odometry's error.
    if (sequenceSeconds() >= 60.0) {
        EXPECT_LT(slam.rmse, 0.5 * vio.rmse);
    } else {
        EXPECT_LE(slam.rmse, 1.1 * vio.rmse + 0.005);
    }
}

}  // namespace
