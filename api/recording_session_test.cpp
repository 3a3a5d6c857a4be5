// A session recording through the public API: 640 x 400 stereo frames at
// 20 Hz, 200 Hz IMU of a handheld motion, GNSS, altitude, visual positioning,
// external poses and triggers. Each data.jsonl line, parsed on its own, must
// be what was fed (doubles to the bit, floats widened, in call order, with
// exact counts per kind), the raw frames must be the pixels fed, and a
// processing session's output lines must be the outputs it delivered.

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/internal_api_implementation.hpp"
#include "lumorix/vio.hpp"
#include "odometry/records/gnss_accuracy.hpp"
#include "recorder/recorder_test_support.hpp"
#include "testing/world.hpp"
#include "util/sanitizers.hpp"

namespace {

using nlohmann::json;
using recorder_test::sameJson;

using util::kSanitized;

constexpr int kWidth = 640, kHeight = 400;

std::string recordingCalibrationJson() {
    auto camera = [](double x) {
        return "{\"model\": \"pinhole\", \"focalLengthX\": 400, \"focalLengthY\": 400, \"principalPointX\": 320, "
               "\"principalPointY\": 200, \"imageWidth\": 640, \"imageHeight\": 400, \"imuToCamera\": [[1,0,0," +
               std::to_string(x) + "],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}";
    };
    return "{\"cameras\": [" + camera(0.0) + ", " + camera(-0.1) + "]}";
}

json xyz(const lumorix::Vector3d &v) { return {{"x", v.x}, {"y", v.y}, {"z", v.z}}; }
lumorix::Vector3d toPublic(const Eigen::Vector3d &v) { return {v.x(), v.y(), v.z()}; }
json rows(const lumorix::Matrix3d &m) {
    json out = json::array();
    for (const auto &row : m) out.push_back({row[0], row[1], row[2]});
    return out;
}

// Grey texture that moves with the frame, different per camera.
void fillFrame(std::vector<std::uint8_t> &pixels, int frame, int camera) {
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const int u = x + frame * 2 + camera * 9, v = y + frame;
            pixels[std::size_t(y * kWidth + x)] =
                std::uint8_t((u * 7 + v * 13 + ((u / 16 + v / 16) % 2) * 100 + (u * v) % 17) & 0xff);
        }
}

struct Fed {
    std::vector<json> lines;
    std::map<std::string, int> perKind;
    std::string left, right;
};

// Feeds `seconds` of every input kind and returns what the recording must hold.
Fed feed(lumorix::Vio &vio, double seconds) {
    Fed fed;
    const synthetic::Trajectory motion = synthetic::Trajectory::handheld(3);
    synthetic::ImuNoise noise;
    noise.gyroscopeNoise = 0.003;
    noise.accelerometerNoise = 0.02;
    noise.seed = 9;
    const auto imu = synthetic::simulateImu(motion, 0.0, seconds, 200.0, noise);
    std::vector<std::uint8_t> left(kWidth * kHeight), right(kWidth * kHeight);
    std::size_t next = 0;
    int frameNumber = 0;
    const int steps = int(std::llround(seconds * 20.0));
    for (int step = 0; step <= steps; ++step) {
        const double t = step / 20.0;
        for (; next < imu.size() && imu[next].time <= t; ++next) {
            const synthetic::ImuSample &s = imu[next];
            // One gap in the gyroscope data: NaN is recorded as null.
            const lumorix::Vector3d gyro = next == 50 ? lumorix::Vector3d{NAN, 0, 0} : toPublic(s.gyroscope);
            vio.addGyro(s.time, gyro);
            fed.lines.push_back(
                {{"sensor", {{"type", "gyroscope"}, {"values", {gyro.x, gyro.y, gyro.z}}}}, {"time", s.time}});
            const lumorix::Vector3d acc = toPublic(s.accelerometer);
            vio.addAcc(s.time, acc);
            fed.lines.push_back(
                {{"sensor", {{"type", "accelerometer"}, {"values", {acc.x, acc.y, acc.z}}}}, {"time", s.time}});
            fed.perKind["gyroscope"]++;
            fed.perKind["accelerometer"]++;
        }
        fillFrame(left, step, 0);
        fillFrame(right, step, 1);
        vio.addStereoFrame(t, kWidth, kHeight, left.data(), right.data(), lumorix::ColorFormat::GRAY, step);
        fed.left.append(left.begin(), left.end());
        fed.right.append(right.begin(), right.end());
        json entries = json::array();
        for (int camera = 0; camera < 2; ++camera) {
            entries.push_back({{"cameraInd", camera},
                               {"colorFormat", "gray"},
                               {"height", kHeight},
                               {"number", step},
                               {"width", kWidth}});
        }
        fed.lines.push_back({{"frames", entries}, {"number", frameNumber++}, {"time", t}});
        fed.perKind["frames"]++;

        const synthetic::TrajectoryState state = motion.at(t);
        if (step % 2 == 1) {
            lumorix::Pose pose;
            pose.time = t + 0.001;
            pose.position = toPublic(state.position);
            const Eigen::Quaterniond q(state.imuToWorld);
            pose.orientation = {q.x(), q.y(), q.z(), q.w()};
            lumorix::Matrix3d covariance{};
            for (int r = 0; r < 3; ++r) covariance[r][r] = 0.01 * (r + 1) + t * 1e-7;
            vio.addAbsolutePose(pose, covariance, 1e-4 * t);
            fed.lines.push_back({{"externalPose",
                                  {{"orientation", {{"w", q.w()}, {"x", q.x()}, {"y", q.y()}, {"z", q.z()}}},
                                   {"orientationVariance", 1e-4 * t},
                                   {"position", xyz(pose.position)},
                                   {"positionCovariance", rows(covariance)}}},
                                 {"time", pose.time}});
            fed.perKind["externalPose"]++;
            const float altitude = float(state.position.z() + 100.1);
            vio.addAltitude(t, altitude);
            fed.lines.push_back({{"sensor", {{"type", "altitude"}, {"values", {double(altitude)}}}}, {"time", t}});
            fed.perKind["altitude"]++;
        }
        if (step % 20 == 10) {
            const lumorix::WgsCoordinates wgs{60.0 + state.position.x() * 1e-5, 24.0 + state.position.y() * 1e-5,
                                              state.position.z()};
            const lumorix::Matrix3d covariance{{{2.25, 0.1, 0.0}, {0.1, 2.25, 0.0}, {0.0, 0.0, 4.0 + t}}};
            vio.addGnss(t, wgs, covariance);
            fed.lines.push_back({{"gps",
                                  {{"accuracy", api::horizontalAccuracy(covariance)},
                                   {"altitude", wgs.altitude},
                                   {"enuPositionCovariance", rows(covariance)},
                                   {"latitude", wgs.latitude},
                                   {"longitude", wgs.longitude}}},
                                 {"time", t}});
            const std::vector<lumorix::CameraRayTo3DMatch> matches = {
                {{0.1, -0.2, 1.0}, toPublic(state.position + Eigen::Vector3d(1, 2, 3))},
                {{0.3, 0.0, 1.0 / 3}, toPublic(state.velocity)}};
            vio.addVps(t, matches);
            json points = json::array(), rays = json::array();
            for (const auto &m : matches) {
                points.push_back({m.point.x, m.point.y, m.point.z});
                rays.push_back({m.ray.x, m.ray.y, m.ray.z});
            }
            fed.lines.push_back({{"time", t}, {"vps", {{"points", points}, {"rays", rays}}}});
            vio.addTrigger(t, step);
            fed.lines.push_back({{"time", t}, {"trigger", {{"tag", step}}}});
            for (const char *kind : {"gps", "vps", "trigger"}) fed.perKind[kind]++;
        }
    }
    return fed;
}

std::string kindOf(const json &line) {
    // An output line is the output's own JSON: pose, motion and status at the top.
    if (line.contains("status") && line.contains("position")) return "output";
    if (line.contains("sensor")) return line["sensor"]["type"].get<std::string>();
    for (const auto &item : line.items())
        if (item.key() != "time") return item.key();
    return "time";
}

void checkRecording(const std::string &folder, const Fed &fed, const std::vector<std::string> &outputs) {
    const auto lines = recorder_test::readLines(folder + "/data.jsonl");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "{\"version\":\"1.0.0\"}");
    std::size_t input = 0, output = 0;
    std::map<std::string, int> perKind;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const json line = json::parse(lines[i]);
        const std::string kind = kindOf(line);
        if (kind == "output") {
            // Output lines come in delivery order, each the output's own JSON.
            ASSERT_LT(output, outputs.size()) << "line " << i;
            EXPECT_EQ(lines[i], outputs[output]) << "line " << i;
            ++output;
            continue;
        }
        perKind[kind]++;
        ASSERT_LT(input, fed.lines.size()) << "line " << i;
        ASSERT_TRUE(sameJson(line, fed.lines[input], "line " + std::to_string(i)));
        ++input;
    }
    EXPECT_EQ(input, fed.lines.size());
    EXPECT_EQ(output, outputs.size());
    EXPECT_EQ(perKind, fed.perKind);
    EXPECT_TRUE(recorder_test::readText(folder + "/data.bin") == fed.left);
    EXPECT_TRUE(recorder_test::readText(folder + "/data2.bin") == fed.right);
    EXPECT_EQ(recorder_test::readText(folder + "/calibration.json"), recordingCalibrationJson() + "\n");
}

const char *kYaml = "recordRawFrames: true\nvioThread: false\noutputQueueOverwrite: false\nuseAltitude: true\n"
                    "useVps: true\nexternalPoseEnabled: true\n";

TEST(RecordingSession, RecordingOnlyKeepsEveryInputAsFed) {
    recorder_test::TempFolder folder;
    {
        auto vio = lumorix::Vio::builder()
                       .setCalibrationJSON(recordingCalibrationJson())
                       .setConfigurationYAML(kYaml)
                       .setRecordingFolder(folder.path)
                       .setRecordingOnly(true)
                       .build();
        const Fed fed = feed(*vio, kSanitized ? 5.0 : 20.0);
        vio.reset();  // returns once everything is on disk
        checkRecording(folder.path, fed, {});
        EXPECT_EQ(recorder_test::readText(folder.path + "/vio_config.yaml"), std::string(kYaml) + "\n");
    }
}

TEST(RecordingSession, ProcessingSessionAlsoRecordsItsOutputs) {
    recorder_test::TempFolder folder;
    std::mutex mutex;
    std::vector<std::string> outputs;
    auto vio = lumorix::Vio::builder()
                   .setCalibrationJSON(recordingCalibrationJson())
                   .setConfigurationYAML(kYaml)
                   .setRecordingFolder(folder.path)
                   .build();
    vio->setOutputCallback([&](std::shared_ptr<const lumorix::VioOutput> out) {
        std::lock_guard<std::mutex> lock(mutex);
        outputs.push_back(out->asJson());
    });
    // Under ThreadSanitizer 1.5 s, where the odometry's work on this thread
    // takes most of the time: the outputs start at about half a second, and
    // the cut still feeds every input kind, a trigger among the outputs and
    // about twenty outputs recorded here between the inputs while the output
    // thread delivers them, as the longer runs do.
    const Fed fed = feed(*vio, util::kThreadSanitizer ? 1.5 : kSanitized ? 3.0 : 10.0);
    // Outputs are made inline (vioThread off), recorded, then delivered by the
    // output thread: wait for the last of them before the session goes.
    const std::size_t queued = static_cast<api::InternalAPIImplementation &>(*vio).outputsQueued();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (outputs.size() >= queued) break;
        }
        std::this_thread::yield();
    }
    vio->setOutputCallback(nullptr);
    vio.reset();
    std::lock_guard<std::mutex> lock(mutex);
    // At least one output per trigger, besides those of the frames.
    EXPECT_GE(outputs.size(), std::size_t(fed.perKind.at("trigger")));
    checkRecording(folder.path, fed, outputs);
}

}  // namespace
