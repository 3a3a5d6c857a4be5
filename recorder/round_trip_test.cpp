// A whole recording of a synthetic session: every kind of record, interleaved
// as a session feeds them, read back line by line and compared with what was fed.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "lumorix/vio_output.hpp"
#include "recorder/recorder.hpp"
#include "recorder/recorder_test_support.hpp"
#include "testing/world.hpp"
#include "util/json_writer.hpp"

namespace {

using lumorix::ColorFormat;
using recorder_test::sameJson;
using nlohmann::json;

json vec(const lumorix::Vector3d &v) { return {{"x", v.x}, {"y", v.y}, {"z", v.z}}; }
json quat(const lumorix::Quaternion &q) { return {{"w", q.w}, {"x", q.x}, {"y", q.y}, {"z", q.z}}; }

lumorix::Vector3d toVector(const Eigen::Vector3d &v) { return {v.x(), v.y(), v.z()}; }

// The orientation goes through an Eigen quaternion and is stored as x, y, z, w, the order of the
// target struct, while Eigen's own constructor takes w first. quat() then reads the parts by name.
lumorix::Pose poseOf(const synthetic::TrajectoryState &state) {
    lumorix::Pose pose;
    pose.time = state.time;
    pose.position = toVector(state.position);
    const Eigen::Quaterniond q(state.imuToWorld);
    pose.orientation = {q.x(), q.y(), q.z(), q.w()};
    return pose;
}

// Its JSON has one key, "output", with the time inside it. Such a record therefore has no "time"
// key at the top, unlike the other records fed here, and the test takes its kind from that first
// key.
class PoseOutput : public lumorix::VioOutput {
public:
    lumorix::CameraPose getCameraPose(int) const override { return {}; }
    std::string asJson() const override {
        return util::compactJson({{"output", {{"position", vec(pose.position)}, {"time", pose.time}}}});
    }
};

constexpr int kWidth = 64, kHeight = 40;

/// What was fed to the recorder: the line each record should read back as,
/// in order, and how many records of each kind.
struct Fed {
    // The recorder is held by reference and must outlive this object; the test declares both in
    // one block, recorder first.
    explicit Fed(recorder::Recorder &r) : recorder(r) {}

    recorder::Recorder &recorder;
    // In the methods below each record call has its expected line pushed in the same order, so
    // entry i here stands for line i + 1 of data.jsonl, after the version line.
    std::vector<json> expected;
    std::map<std::string, int> perKind;
    // Counts image and feature records together, two per step: step 7 gets 14 for its images and
    // 15 for its features. The "number" inside an image's camera entries counts image frames
    // alone, so there it is 7.
    int frameNumber = 0;

    void imu(std::size_t index, const synthetic::ImuSample &sample) {
        // One gap in the data: NaN reads back as null.
        const lumorix::Vector3d gyro = index == 100 ? lumorix::Vector3d{NAN, 0, 0} : toVector(sample.gyroscope);
        recorder.recordGyro(sample.time, gyro);
        // At index 100 this entry holds the NaN itself while the line read back holds null, so a
        // plain == would not match them; the comparison goes through sameJson.
        expected.push_back({{"sensor", {{"type", "gyroscope"}, {"values", {gyro.x, gyro.y, gyro.z}}}},
                            {"time", sample.time}});
        recorder.recordAcc(sample.time, toVector(sample.accelerometer));
        const Eigen::Vector3d &a = sample.accelerometer;
        expected.push_back({{"sensor", {{"type", "accelerometer"}, {"values", {a.x(), a.y(), a.z()}}}},
                            {"time", sample.time}});
        perKind["gyroscope"]++;
        perKind["accelerometer"]++;
    }

    /// Stereo frame with its features.
    void frames(int step, double t, const synthetic::TrajectoryState &state, std::vector<std::uint8_t> &left,
                std::vector<std::uint8_t> &right) {
        // Values wrap at 256 and shift by one with the step, so neighbouring frames differ. Both
        // buffers must already hold kWidth * kHeight bytes, which feedSession allocates once.
        for (int i = 0; i < kWidth * kHeight; ++i) {
            left[i] = std::uint8_t(i + step);
            right[i] = std::uint8_t(i * 3 + step);
        }
        // The focal length changes with time, 302.5 at t = 2.5, so parameters kept from an earlier
        // frame would not match the expected entry.
        const recorder::Intrinsics intrinsics{300.0 + t, 300.0 + t, 31.5, 19.5};
        recorder.recordStereoFrame(t, kWidth, kHeight, left.data(), right.data(), &intrinsics, &intrinsics,
                                   ColorFormat::GRAY, 20.0);
        json entries = json::array();
        for (int camera = 0; camera < 2; ++camera) {
            entries.push_back({{"cameraInd", camera},
                               {"cameraParameters",
                                {{"focalLengthX", 300.0 + t},
                                 {"focalLengthY", 300.0 + t},
                                 {"principalPointX", 31.5},
                                 {"principalPointY", 19.5}}},
                               {"colorFormat", "gray"},
                               {"height", kHeight},
                               {"number", step},
                               {"width", kWidth}});
        }
        expected.push_back({{"frames", entries}, {"number", frameNumber++}, {"time", t}});
        perKind["frame"]++;
        std::vector<lumorix::StereoFeature> features;
        for (int k = 0; k < 5; ++k) {
            // Coordinates are rounded to float here and widened to double for the expected JSON;
            // expected values computed in double throughout could differ in the last digits.
            const float x = float(state.position.x() * 100 + k * 7.3), y = float(state.position.y() * 50 + k);
            // Ids stay distinct over the session because k is below 10: step 7 gives 70 to 74.
            features.push_back({step * 10 + k, {x, y}, {x - 3.25f, y}});
        }
        recorder.recordStereoFeatures(t, kWidth, kHeight, features.data(), features.size());
        json leftFeatures = json::array(), rightFeatures = json::array();
        for (const auto &f : features) {
            leftFeatures.push_back({{"id", f.id}, {"point", {double(f.left.x), double(f.left.y)}}});
            rightFeatures.push_back({{"id", f.id}, {"point", {double(f.right.x), double(f.right.y)}}});
        }
        expected.push_back(
            {{"frames",
              {{{"cameraInd", 0}, {"features", leftFeatures}, {"height", kHeight}, {"width", kWidth}},
               {{"cameraInd", 1}, {"features", rightFeatures}, {"height", kHeight}, {"width", kWidth}}}},
             {"number", frameNumber++},
             {"time", t}});
        perKind["frame"]++;
    }

    /// Every other step: an external pose and an altitude.
    void externalPoseAndAltitude(double t, const synthetic::TrajectoryState &state, const lumorix::Pose &pose) {
        lumorix::Matrix3d covariance{};
        for (int r = 0; r < 3; ++r) covariance[r][r] = 0.01 * (r + 1) + t * 1e-7;
        recorder.recordExternalPose(pose, covariance, 1e-4 * t);
        expected.push_back({{"externalPose",
                             {{"orientation", quat(pose.orientation)},
                              {"orientationVariance", 1e-4 * t},
                              {"position", vec(pose.position)},
                              {"positionCovariance", covariance}}},
                            {"time", pose.time}});
        perKind["externalPose"]++;
        // Passed on as a float, so the expected value is the widened float and not the double sum,
        // which can differ from it in the last digits.
        const float altitude = float(state.position.z() + 100.1);
        recorder.recordAltitude(t, altitude);
        expected.push_back({{"sensor", {{"type", "altitude"}, {"values", {double(altitude)}}}}, {"time", t}});
        perKind["altitude"]++;
    }

    /// Once a second: a GNSS fix, a visual-positioning sample, a trigger,
    /// two reference poses and an odometry output.
    void oncePerSecond(int step, double t, const synthetic::TrajectoryState &state, const lumorix::Pose &pose) {
        const lumorix::WgsCoordinates wgs{60.0 + state.position.x() * 1e-5, 24.0 + state.position.y() * 1e-5,
                                          state.position.z()};
        lumorix::Matrix3d covariance{{{1.5, 0.1, 0.0}, {0.1, 1.5, 0.0}, {0.0, 0.0, 4.0}}};
        recorder.recordGnss(t, wgs, covariance, 1.5 + t / 7);
        expected.push_back({{"gps",
                             {{"accuracy", 1.5 + t / 7},
                              {"altitude", wgs.altitude},
                              {"enuPositionCovariance", covariance},
                              {"latitude", wgs.latitude},
                              {"longitude", wgs.longitude}}},
                            {"time", t}});
        std::vector<lumorix::CameraRayTo3DMatch> matches = {
            {{0.1, -0.2, 1.0}, toVector(state.position + Eigen::Vector3d(1, 2, 3))},
            {{0.3, 0.0, 1.0 / 3}, toVector(state.velocity)}};
        recorder.recordVps(t, matches);
        json points = json::array(), rays = json::array();
        for (const auto &m : matches) {
            points.push_back({m.point.x, m.point.y, m.point.z});
            rays.push_back({m.ray.x, m.ray.y, m.ray.z});
        }
        expected.push_back({{"time", t}, {"vps", {{"points", points}, {"rays", rays}}}});
        recorder.recordJson({{"time", t}, {"trigger", {{"tag", step}}}});
        expected.push_back({{"time", t}, {"trigger", {{"tag", step}}}});
        recorder.recordPose("groundTruth", pose);
        expected.push_back({{"groundTruth", {{"orientation", quat(pose.orientation)}, {"position", vec(pose.position)}}},
                            {"time", pose.time}});
        recorder.recordPoseWithVelocity("realsense", pose, toVector(state.velocity));
        expected.push_back({{"realsense",
                             {{"orientation", quat(pose.orientation)},
                              {"position", vec(pose.position)},
                              {"velocity", vec(toVector(state.velocity))}}},
                            {"time", pose.time}});
        auto output = std::make_shared<PoseOutput>();
        output->pose = pose;
        recorder.recordVioOutput(output);
        expected.push_back({{"output", {{"position", vec(pose.position)}, {"time", pose.time}}}});
        // Six records were made above, one of each kind; the names are the keys by which the test
        // recognises the lines it reads back.
        for (const char *kind : {"gps", "vps", "trigger", "groundTruth", "realsense", "output"}) perKind[kind]++;
    }
};

/// A session's records of `duration` seconds at 20 steps a second,
/// interleaved as a session feeds them.
void feedSession(Fed &fed, const synthetic::Trajectory &motion, const std::vector<synthetic::ImuSample> &imu,
                 double duration) {
    // Ends up in calibration.json and not in data.jsonl, so nothing is added to the expected
    // lines.
    fed.recorder.recordCalibrationJson("{\"cameras\":[]}");
    std::vector<std::uint8_t> left(kWidth * kHeight), right(kWidth * kHeight);
    std::size_t next = 0;
    // The end is included: 20 seconds give steps 0 to 400, which makes 401 stereo frames, 201
    // external poses on the even steps and 21 once-per-second groups.
    for (int step = 0; step <= int(duration * 20); ++step) {
        const double t = step / 20.0;
        // Samples up to and including t come before the frame at t. The index carries on from the
        // previous step, so no sample is fed twice; samples later than the last step would stay
        // unfed, which the accelerometer count in the test would show.
        for (; next < imu.size() && imu[next].time <= t; ++next) fed.imu(next, imu[next]);
        const synthetic::TrajectoryState state = motion.at(t);
        const lumorix::Pose pose = poseOf(state);
        fed.frames(step, t, state, left, right);
        if (step % 2 == 0) fed.externalPoseAndAltitude(t, state, pose);
        if (step % 20 == 0) fed.oncePerSecond(step, t, state, pose);
    }
}

TEST(RecorderRoundTrip, EveryRecordReadsBackAsFed) {
    recorder_test::TempFolder folder;
    const synthetic::Trajectory motion = synthetic::Trajectory::handheld(11);
    synthetic::ImuNoise noise;
    noise.gyroscopeNoise = 0.003;
    noise.accelerometerNoise = 0.02;
    noise.seed = 5;
    constexpr double kDuration = 20.0;
    const auto imu = synthetic::simulateImu(motion, 0, kDuration, 200, noise);

    std::vector<json> expected;
    std::map<std::string, int> fedPerKind;
    {
        // The recorder lives only in this block, so it is destroyed before its files are read. The
        // expected data are moved out of fed first because they would go with it.
        auto recorder = recorder::Recorder::build(folder.path, recorder_test::rawParameters());
        Fed fed(*recorder);
        feedSession(fed, motion, imu, kDuration);
        expected = std::move(fed.expected);
        fedPerKind = std::move(fed.perKind);
    }
    const auto lines = recorder_test::readLines(folder.path + "/data.jsonl");
    // A fatal check, because the loop below indexes lines[i + 1]; the extra line is the version
    // header.
    ASSERT_EQ(lines.size(), expected.size() + 1);
    EXPECT_EQ(lines[0], "{\"version\":\"1.0.0\"}");
    std::map<std::string, int> readPerKind;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const json line = json::parse(lines[i + 1]);
        ASSERT_TRUE(sameJson(line, expected[i], "line " + std::to_string(i + 1)));
        // The kind is taken from the text read back, not from the expected entry. Sensor lines go
        // by their type; otherwise the first key that is not "time" names it. nlohmann objects
        // keep their keys sorted, so "gps" comes before "time" but "trigger" and "vps" come after
        // it.
        std::string kind = line.contains("sensor") ? line["sensor"]["type"].get<std::string>()
                                                   : (line.begin().key() == "time" ? (++line.begin()).key()
                                                                                   : line.begin().key());
        if (kind == "frames") kind = "frame";
        readPerKind[kind]++;
    }
    // Comparing the maps also catches a kind that is missing or extra. After 20 seconds both
    // should hold 802 for "frame", two for each of the 401 steps.
    EXPECT_EQ(readPerKind, fedPerKind);
    EXPECT_EQ(fedPerKind["accelerometer"], int(imu.size()));
    // The size is that of one camera's images: 401 frames of 64 x 40 gray bytes, 1,026,560 in all.
    // The other camera's images are not in this file.
    EXPECT_EQ(recorder_test::readText(folder.path + "/data.bin").size(), std::size_t(401) * kWidth * kHeight);
    EXPECT_EQ(recorder_test::readText(folder.path + "/calibration.json"), "{\"cameras\":[]}\n");
}

}  // namespace
