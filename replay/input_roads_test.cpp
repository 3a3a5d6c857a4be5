// Every camera input of the public API through a real session on the rendered
// room: the device rests, then moves by hand; IMU samples with noise and a
// small bias, and per road the frames the input takes (images, RGB-D pairs
// with a depth sensor's holes and noise, pre-tracked features with or without
// depth, frame sets of three and four cameras). Each road is measured against
// the truth: the first output's time, the share of frames answered with a
// TRACKING output, the final position error after a 4-DoF alignment in % of
// the path, and the rotation RMSE.
//
// The suite runs an 8 s cut of each road (2 s at rest, 6 s of motion; 4 s
// under the sanitizers, the monocular road 5 s); LUMORIX_ROADS_SECONDS asks
// for another length (60: the full run, several minutes per road).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "api/internal_api.hpp"
#include "lumorix/mapping.hpp"
#include "lumorix/replay.hpp"
#include "lumorix/vio.hpp"
#include "odometry/session/vio_test_support.hpp"
#include "reconstruction/test_support.hpp"
#include "recorder/recorder_test_support.hpp"
#include "replay/input_roads_test_support.hpp"
#include "testing/depth_sensor.hpp"
#include "testing/world.hpp"
#include "util/counting_new.hpp"
#include "util/sanitizers.hpp"
#include "util/thread.hpp"

namespace {

using input_roads_test::durationSeconds;
using input_roads_test::Figures;
using input_roads_test::Road;
using input_roads_test::RoadCase;
using input_roads_test::RoadRun;

class InputRoads : public testing::TestWithParam<RoadCase> {};

TEST_P(InputRoads, PosesFollowTheTruth) {
    const RoadCase &road = GetParam();
    const double duration = durationSeconds(road.road);
    RoadRun run(road.road, duration);
    // Under ThreadSanitizer only the session's threads are checked (no vio
    // thread: its output delivery thread, and closing the session), and they
    // run the same way for every output, at rest or in motion: the road stops
    // once it has delivered kThreadCheckOutputs TRACKING outputs, five times
    // the two that the checks below need. AddressSanitizer runs the whole cut.
    constexpr std::size_t kThreadCheckOutputs = 10;
    if (util::kThreadSanitizer && !std::getenv("LUMORIX_ROADS_SECONDS")) {
        run.setStopWhen(0.0, [&run] { return run.trackingOutputs() >= kThreadCheckOutputs; });
    }
    const Figures f = run.run();
    std::printf("road %-24s %.0f s: %d frames, %d outputs, first output %.2f s, TRACKING %.1f %%, final error "
                "%.4f m over %.2f m (%.3f %%), rotation RMSE %.3f deg (yaw %.3f), CPU %.1f ms per frame\n",
                road.name, duration, f.frames, f.outputs, f.firstOutput, 100.0 * f.trackingShare, f.finalError,
                f.distance, 100.0 * f.relativeError(), f.rotationRmse, f.yawRmse, 1e3 * f.cpuPerFrame);
    testing::Test::RecordProperty("first_output_s", std::to_string(f.firstOutput));
    testing::Test::RecordProperty("tracking_share", std::to_string(f.trackingShare));
    testing::Test::RecordProperty("final_error_percent", std::to_string(100.0 * f.relativeError()));
    testing::Test::RecordProperty("rotation_rmse_deg", std::to_string(f.rotationRmse));
    ASSERT_GT(f.outputs, 0) << "no outputs";
    EXPECT_GE(f.firstOutput, 0.0);
    // The sanitizers' cut (4 s: 2 s of motion, half a metre; the monocular
    // road's 5 s, its first output near the end) checks that every road runs
    // clean and delivers; the figures are held from the suite's 8 s on.
    if (duration < 8.0) return;
    EXPECT_GT(f.trackingShare, 0.95);
    // The bounds hold over 20 s and more. The short cuts cover 2 to 2.5 m of
    // motion, where the centimetre of the start's error is 0.2 to 0.8 % of
    // the path (measured over 8 s: 0.20 to 0.45 %, three cameras 0.76 %,
    // monocular 0.37 %): they are held to twice the bound.
    const double errorBound = duration >= 20.0 ? road.maxError : 2.0 * road.maxError;
    EXPECT_LT(f.relativeError(), errorBound);
    // Over 60 s the heading drifts slowly (measured rotation RMSE 0.13 to
    // 0.33 deg: stereo 0.22, unaligned RGB-D 0.26, unaligned depth features
    // 0.33, three cameras 0.33, monocular 0.28), beyond the 0.2 deg that holds
    // over 20 s (0.12 to 0.19): the long runs are held to 0.35 deg.
    EXPECT_LE(f.rotationRmse, duration > 30.0 ? std::max(road.maxRotation, 0.35) : road.maxRotation);
}

/// The JSON lines of a replay of `folder` at full speed.
std::vector<std::string> replayOf(const std::string &folder) {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::unique_ptr<lumorix::Replay> replay = lumorix::Replay::builder(folder, lumorix::Vio::builder()).build();
    replay->setPlaybackSpeed(-1.0);
    replay->setOutputCallback([&](std::shared_ptr<const lumorix::VioOutput> output) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(output->asJson());
    });
    replay->runReplay();
    replay.reset();
    return lines;
}

// What the live session took, the recording holds, and its replay gives the
// same outputs bit for bit (lossless video, no vio thread). A shorter cut
// than the accuracy runs: 3 s (2.5 s under the sanitizers) of which 2 at
// rest; the monocular road 6.5 s (6 s), as its outputs start in the motion.
// Until the replay took them, a recording of stereo features gave no output
// ("no image of camera 0"), one of three or four cameras replayed as the
// stereo pair of its first two, and one of unaligned depth features scaled
// camera 0 by the width of the depth video (its first).
TEST_P(InputRoads, ReplayEqualsLive) {
    const RoadCase &road = GetParam();
#if LUMORIX_SANITIZED
    const double duration = road.road == Road::MONO ? 6.0 : 2.5;
#else
    const double duration = road.road == Road::MONO ? 6.5 : 3.0;
#endif
    recorder_test::TempFolder folder;
    RoadRun run(road.road, duration);
    const Figures f = run.run(folder.path);
    ASSERT_GT(f.outputs, 0);
    const std::vector<std::string> replayed = replayOf(folder.path);
    std::printf("road %-24s live %zu outputs, replayed %zu\n", road.name, run.json().size(), replayed.size());
    ASSERT_EQ(replayed.size(), run.json().size());
    for (std::size_t i = 0; i < replayed.size(); ++i) ASSERT_EQ(replayed[i], run.json()[i]) << i;
}

const RoadCase kRoads[] = {
    {"addMonoFrame", Road::MONO, 0.01, 0.3},
    {"addStereoFrame", Road::STEREO, 0.005, 0.2},
    {"addStereoFeatures", Road::STEREO_FEATURES, 0.005, 0.2},
    {"addRGBDFrame", Road::RGBD, 0.005, 0.2},
    {"addRGBDFrameSameSize", Road::RGBD_SAME_SIZE, 0.005, 0.2},
    {"addUnalignedRGBDFrame", Road::UNALIGNED_RGBD, 0.005, 0.2},
    {"addStereoDepthFeatures", Road::STEREO_DEPTH_FEATURES, 0.005, 0.2},
    {"addUnalignedStereoDepth", Road::UNALIGNED_STEREO_DEPTH, 0.005, 0.2},
    {"addFrameSet3", Road::FRAME_SET_3, 0.005, 0.2},
    {"addFrameSet4", Road::FRAME_SET_4, 0.005, 0.2},
};

INSTANTIATE_TEST_SUITE_P(Roads, InputRoads, testing::ValuesIn(kRoads),
                         [](const testing::TestParamInfo<RoadCase> &info) { return std::string(info.param.name); });

}  // namespace
