#include "tools/dataset_runner.hpp"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "api/internal_api.hpp"
#include "lumorix/vio.hpp"
#include "odometry/debug_api.hpp"
#include "tools/synthetic_dataset.hpp"

#include <map>
#include <mutex>
#include <Eigen/Geometry>
#include <opencv2/imgcodecs.hpp>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string tempFolder(const std::string &name) {
    const char *base = std::getenv("TMPDIR");
    std::string folder = std::string(base ? base : "/tmp") + "/lumorix-runner-" + name + "-XXXXXX";
    if (!mkdtemp(folder.data())) throw std::runtime_error("mkdtemp");
    return folder;
}

// One written sequence shared by the tests of this file, removed at exit.
struct Sequence {
    std::string folder;
    std::string calibration;
    ~Sequence() {
        if (!folder.empty()) std::filesystem::remove_all(folder);
    }
    static const Sequence &get() {
        static Sequence sequence;
        if (sequence.folder.empty()) {
            synthetic_dataset::Options options;
            options.duration = kSanitized ? 10.0 : 20.0;
            // Longer runs (60 s, say) on request; the suite keeps the short one.
            if (const char *seconds = std::getenv("LUMORIX_RUNNER_TEST_SECONDS")) options.duration = std::atof(seconds);
            options.sixteenBit = true;
            sequence.folder = tempFolder("stereo");
            sequence.calibration = synthetic_dataset::write(sequence.folder, options);
        }
        return sequence;
    }
};

TEST(DatasetRunner, ReadsTheAslLayoutAndPairsCameras) {
    const Sequence &sequence = Sequence::get();
    const auto dataset = dataset_runner::readAsl(sequence.folder);
    EXPECT_TRUE(dataset.stereo);
    EXPECT_EQ(dataset.originNs, synthetic_dataset::stampOf(0.0));
    ASSERT_FALSE(dataset.frames.empty());
    EXPECT_EQ(dataset.frames[1].ns, synthetic_dataset::stampOf(0.05));
    EXPECT_FALSE(dataset.frames[0].cam1.empty());
    EXPECT_THROW(dataset_runner::readAsl(sequence.folder + "/nothing"), std::runtime_error);
}

TEST(DatasetRunner, StereoSequenceEndToEnd) {
    const Sequence &sequence = Sequence::get();
    const auto dataset = dataset_runner::readAsl(sequence.folder);
    dataset_runner::RunOptions options;
    options.calibrationJson = sequence.calibration;
    const auto rows = dataset_runner::run(dataset, options);
    ASSERT_FALSE(rows.empty());

    // TUM lines parse back to the frame stamps of the data set's clock.
    std::set<std::int64_t> stamps;
    for (const auto &imu : dataset.imu) stamps.insert(imu.ns);
    std::stringstream tum;
    dataset_runner::writeTum(tum, rows);
    std::string line;
    std::size_t lines = 0;
    while (std::getline(tum, line)) {
        std::istringstream in(line);
        std::string time;
        double values[7];
        in >> time;
        for (double &v : values) ASSERT_TRUE(in >> v) << line;
        const auto dot = time.find('.');
        ASSERT_NE(dot, std::string::npos);
        const std::int64_t ns = std::stoll(time.substr(0, dot)) * 1000000000LL + std::stoll(time.substr(dot + 1));
        EXPECT_EQ(stamps.count(ns), 1u) << line;
        ++lines;
    }
    EXPECT_EQ(lines, rows.size());

    EXPECT_LT(double(rows.front().ns - dataset.originNs) * 1e-9, 3.0);
    for (const auto &row : rows) EXPECT_EQ(row.status, "TRACKING");
    const auto truth = dataset_runner::readGroundTruth(
        sequence.folder + "/mav0/state_groundtruth_estimate0/data.csv", dataset.originNs);
    const auto result = trajectory_error::evaluate(dataset_runner::positionsOf(rows, dataset.originNs), truth);
    RecordProperty("finalErrorPercent", std::to_string(result.finalErrorPercent));
    std::cout << "outputs " << rows.size() << " matched " << result.matched << " rmse " << result.rmse
              << " final " << result.finalError << " path " << result.pathLength << " (" << result.finalErrorPercent
              << " %)\n";
    EXPECT_EQ(result.matched, int(rows.size()));
    // The bound holds for the full-length run; the sanitizer cut ends after
    // 8 s of motion (about 3 m), where a few centimetres are already over 1 %.
    EXPECT_LT(result.finalErrorPercent, kSanitized ? 5.0 : 0.5);
}

TEST(DatasetRunner, ARecordedRunReplaysToTheSameOutputs) {
    const std::string folder = tempFolder("short");
    synthetic_dataset::Options shortRun;
    shortRun.duration = 4.0;
    const std::string calibration = synthetic_dataset::write(folder, shortRun);
    const auto dataset = dataset_runner::readAsl(folder);
    dataset_runner::RunOptions options;
    options.calibrationJson = calibration;
    options.configurationYaml = "videoRecordingEncoder: ffv1\n";
    options.recordingFolder = folder + "/recording";
    const auto live = dataset_runner::run(dataset, options);
    ASSERT_TRUE(dataset_runner::isRecording(options.recordingFolder));
    EXPECT_FALSE(dataset_runner::isRecording(folder));
    // The recording's own calibration and configuration.
    const auto replayed = dataset_runner::replayRecording(options.recordingFolder, dataset_runner::RunOptions());
    ASSERT_EQ(replayed.size(), live.size());
    ASSERT_FALSE(live.empty());
    for (std::size_t i = 0; i < live.size(); ++i) {
        EXPECT_EQ(replayed[i].ns, live[i].ns - dataset.originNs) << i;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(replayed[i].position[k], live[i].position[k]) << i;
        EXPECT_EQ(replayed[i].status, live[i].status);
    }
    // Given texts replace the recording's: an unknown key is refused.
    dataset_runner::RunOptions bad;
    bad.configurationYaml = "notAKeyOfThisSystem: 1\n";
    EXPECT_THROW(dataset_runner::replayRecording(options.recordingFolder, bad), std::runtime_error);
    std::filesystem::remove_all(folder);
}

// With imuToOutput = 0.1 m + 30 degrees, every output pose is the odometry's
// pose (as the debug hooks see it) times imuToOutput^-1.
struct PoseHooks : odometry::DebugHooks {
    std::mutex mutex;
    std::map<double, Eigen::Matrix4d> poses;
    void outputPose(double time, const Eigen::Vector3d &p, const Eigen::Vector4d &q) override {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() = Eigen::Quaterniond(q(0), -q(1), -q(2), -q(3)).toRotationMatrix();
        m.topRightCorner<3, 1>() = p;
        std::lock_guard<std::mutex> lock(mutex);
        poses[time] = m;
    }
};

TEST(DatasetRunner, OutputPosesAreTheOdometryPosesInTheOutputFrame) {
    const Sequence &sequence = Sequence::get();
    const auto dataset = dataset_runner::readAsl(sequence.folder);
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    imuToOutput.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 6, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    imuToOutput.topRightCorner<3, 1>() = Eigen::Vector3d(0.1, 0.0, 0.0);
    std::ostringstream matrix;
    matrix.precision(17);
    matrix << "\"imuToOutput\": [";
    for (int r = 0; r < 4; ++r) {
        matrix << (r ? ", [" : "[");
        for (int c = 0; c < 4; ++c) matrix << (c ? ", " : "") << imuToOutput(r, c);
        matrix << "]";
    }
    matrix << "], ";
    const std::string calibration = "{" + matrix.str() + sequence.calibration.substr(1);
    auto vio = lumorix::Vio::builder()
                   .setCalibrationJSON(calibration)
                   .setConfigurationYAML("vioThread: false\noutputQueueOverwrite: false\n")
                   .build();
    PoseHooks hooks;
    odometry::DebugAPI debug;
    debug.hooks = &hooks;
    static_cast<api::InternalAPI &>(*vio).connectDebugAPI(debug);
    std::mutex mutex;
    std::vector<lumorix::Pose> outputs;
    vio->setOutputCallback([&](std::shared_ptr<const lumorix::VioOutput> out) {
        std::lock_guard<std::mutex> lock(mutex);
        outputs.push_back(out->pose);
    });
    auto seconds = [&](std::int64_t ns) { return double(ns - dataset.originNs) * 1e-9; };
    std::size_t imu = 0;
    const std::size_t frames = std::min<std::size_t>(dataset.frames.size(), 120);
    for (std::size_t f = 0; f < frames; ++f) {
        const cv::Mat left = cv::imread(dataset.frames[f].cam0, cv::IMREAD_UNCHANGED);
        const cv::Mat right = cv::imread(dataset.frames[f].cam1, cv::IMREAD_GRAYSCALE);
        cv::Mat left8;
        left.convertTo(left8, CV_8U, left.depth() == CV_16U ? 1.0 / 256.0 : 1.0);
        vio->addStereoFrame(seconds(dataset.frames[f].ns), 640, 480, left8.data, right.data,
                            lumorix::ColorFormat::GRAY, int(f));
        const std::int64_t until = f + 1 < frames ? dataset.frames[f + 1].ns : dataset.frames[f].ns + 1;
        for (; imu < dataset.imu.size() && dataset.imu[imu].ns < until; ++imu) {
            const auto &s = dataset.imu[imu];
            vio->addGyro(seconds(s.ns), {s.gyro[0], s.gyro[1], s.gyro[2]});
            vio->addAcc(seconds(s.ns), {s.acc[0], s.acc[1], s.acc[2]});
        }
    }
    vio->setOutputCallback(nullptr);
    vio.reset();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GT(outputs.size(), 50u);
    std::size_t compared = 0;
    for (const lumorix::Pose &pose : outputs) {
        auto found = hooks.poses.find(pose.time);
        if (found == hooks.poses.end()) continue;
        const Eigen::Matrix4d expected = found->second * imuToOutput.inverse();
        const lumorix::Matrix4d got = pose.asMatrix();
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) ASSERT_NEAR(got[r][c], expected(r, c), 1e-12) << pose.time;
        ++compared;
    }
    EXPECT_GT(compared, 50u);
}

}  // namespace
