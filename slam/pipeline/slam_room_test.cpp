// The SLAM back end alone on the synthetic room: rendered stereo frame sets
// every 8th frame at 20 Hz, stereo tracks of the room's landmarks with 0.5 px
// noise and the depths of their noisy disparities, and a pose trail that
// drifts from the truth by 1 % of the path travelled, fed to slam::Slam with
// local bundle adjustment on, a mapper on the real output processor and a map
// save path.
//
// Three sessions take the same inputs in lock step: the worker thread, the
// caller's thread (asyncSlam off) and, in the caller's thread, one without
// the VIO absolute prior. The default run is a 15 s cut; under the sanitizers
// a 5 s cut without the third session (the same code paths, and the
// sanitizers slow the pipeline about tenfold). LUMORIX_SLAM_ROOM_SECONDS sets
// another length (60 for the whole minute; the third session then runs under
// the sanitizers too).

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/output_processor.hpp"
#include "api/slam_mapper_outputs.hpp"
#include "lumorix/mapping.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"
#include "slam/records/slam.hpp"
#include "slam/map/test_support.hpp"
#include "util/sanitizers.hpp"

namespace {

using slam_test::SyntheticInputs;

using util::kSanitized;

const char *roomSecondsText() { return std::getenv("LUMORIX_SLAM_ROOM_SECONDS"); }

double roomSeconds() {
    if (const char *text = roomSecondsText()) return std::max(2.0, std::atof(text));
    return kSanitized ? 5.0 : 15.0;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// One slam::Slam with its output processor and mapper callback.
struct RoomSession {
    odometry::Parameters parameters;
    std::atomic<int> outputs{0}, finalOutputs{0};
    std::atomic<std::size_t> finalKeyFrames{0};
    // Declared after what its callback touches, and before the session that
    // feeds it: destroyed in between.
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create(4, 4, false, true);
    api::ProcessorMapperOutputs mapperOutputs{*processor};
    std::unique_ptr<slam::Slam> slam;

    RoomSession(const odometry::Parameters &base, bool async, bool vioAbsolutePrior, const std::string &savePath)
        : parameters(base) {
        parameters.slam.asyncSlam = async;
        parameters.slam.useVioAbsolutePrior = vioAbsolutePrior;
        parameters.slam.mapSavePath = savePath;
        processor->setMapperOutputCallback([this](std::shared_ptr<const lumorix::mapping::MapperOutput> output) {
            ++outputs;
            if (output->finalMap) {
                ++finalOutputs;
                finalKeyFrames = output->map->keyFrames.size();
            }
        });
        slam = slam::Slam::create(parameters, mapperOutputs);
    }

    std::shared_ptr<slam::Slam::Result> process(const std::shared_ptr<slam::Slam::Input> &input) {
        return slam->process(input)->future.get();
    }
};

struct Errors {
    double squaredSum = 0.0;
    int count = 0;
    void add(double e) {
        squaredSum += e * e;
        ++count;
    }
    double rms() const { return count ? std::sqrt(squaredSum / count) : 0.0; }
};

/// Position of the processed key frame as a result reports it.
Eigen::Vector3d reportedPosition(const slam::Slam::Result &result) {
    return util::SE3::fromMatrix(result.keyFrames.front().worldToCamera).inverse().translation;
}

/// The count a PLY or PCD header announces, and the number of data lines.
void countPoints(const std::string &text, const std::string &key, std::size_t &announced, std::size_t &lines) {
    std::istringstream in(text);
    std::string line;
    announced = 0;
    lines = 0;
    bool data = false;
    while (std::getline(in, line)) {
        if (data) {
            lines += !line.empty();
        } else if (line.rfind(key, 0) == 0) {
            announced = std::size_t(std::stoul(line.substr(key.size())));
        } else if (line == "end_header" || line.rfind("DATA", 0) == 0) {
            data = true;
        }
    }
}

TEST(SlamRoom, TracksTheRoomAndCorrectsTheDriftingTrail) {
    SyntheticInputs inputs;
    inputs.render = true;
    inputs.framesPerInput = 8;
    inputs.frameInterval = 0.05;
    inputs.trailLength = 10;
    inputs.pixelNoise = 0.5;
    inputs.drift = 0.01;
    inputs.parameters.slam.localBundleAdjustmentEnabled = true;
    const int count = int(roomSeconds() / (inputs.frameInterval * inputs.framesPerInput));

    const std::string dir = ::testing::TempDir();
    const std::string savedAsync = dir + "slam_room_async.bin", savedSync = dir + "slam_room_sync.bin";
    const bool withoutPriorRun = !kSanitized || roomSecondsText();
    Errors trail, withPrior, withoutPrior;
    {
        RoomSession async(inputs.parameters, true, true, savedAsync);
        RoomSession sync(inputs.parameters, false, true, savedSync);
        std::unique_ptr<RoomSession> noPrior;
        if (withoutPriorRun) noPrior = std::make_unique<RoomSession>(inputs.parameters, false, false, "");
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            std::shared_ptr<slam::Slam::Input> input = inputs.make(i);
            const std::shared_ptr<slam::Slam::Result> a = async.process(input);
            const std::shared_ptr<slam::Slam::Result> s = sync.process(input);
            const std::shared_ptr<slam::Slam::Result> n = noPrior ? noPrior->process(input) : s;
            slam_test::expectSameResult(*a, *s, i);
            for (const slam::Slam::Result *result : {s.get(), n.get()}) {
                ASSERT_FALSE(result->keyFrames.empty());
                EXPECT_LE(result->keyFrames.size(), 5u);
                EXPECT_EQ(result->keyFrames.front().frameNumber, input->frameNumber);
                if (i > 2) {
                    // Tracked: the processed key frame comes with its predecessors
                    // and the map points it sees.
                    EXPECT_TRUE(result->localized);
                    EXPECT_GE(result->keyFrames.size(), 2u);
                    EXPECT_GT(result->mapPoints.size(), 50u);
                }
            }
            if (i == 0) continue;
            const Eigen::Vector3d truth = inputs.cameraToWorld(input->frameNumber, 0).translation;
            trail.add((inputs.vioCameraToWorld(input->frameNumber).translation - truth).norm());
            withPrior.add((reportedPosition(*s) - truth).norm());
            if (noPrior) withoutPrior.add((reportedPosition(*n) - truth).norm());
        }
        // The end of a session saves the map and delivers the final mapper output.
        async.slam.reset();
        sync.slam.reset();
        if (noPrior) noPrior->slam.reset();
        for (RoomSession *session : {&async, &sync, noPrior.get()}) {
            if (!session) continue;
            EXPECT_GE(session->outputs.load(), count);
            EXPECT_EQ(session->finalOutputs.load(), 1);
            EXPECT_GT(session->finalKeyFrames.load(), 1u);
        }
    }
    std::printf("%d inputs, path %.2f m; key-frame position RMS error: drifting trail %.4f m, SLAM %.4f m\n", count,
                inputs.pathLength(inputs.framesPerInput * (count - 1)), trail.rms(), withPrior.rms());
    if (withoutPriorRun) std::printf("SLAM without the VIO absolute prior: %.4f m\n", withoutPrior.rms());
    ::testing::Test::RecordProperty("trail_rms_mm", int(std::lround(trail.rms() * 1e3)));
    ::testing::Test::RecordProperty("slam_rms_mm", int(std::lround(withPrior.rms() * 1e3)));
    ::testing::Test::RecordProperty("slam_no_vio_prior_rms_mm", int(std::lround(withoutPrior.rms() * 1e3)));
    EXPECT_LE(withPrior.rms(), trail.rms());
    if (withoutPriorRun) {
        EXPECT_LT(withoutPrior.rms(), 0.7 * trail.rms());
    }

    // Both runs saved the same map; save -> load -> save repeats the file
    // exactly from the second cycle on.
    const std::string first = readFile(savedSync);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(readFile(savedAsync), first);
    std::unique_ptr<slam::Map> map = slam::Map::create();
    slam::loadMap(*map, savedSync);
    const std::size_t keyFrames = map->keyFrameCount(), mapPoints = map->mapPointCount();
    EXPECT_GT(keyFrames, 1u);
    EXPECT_GT(mapPoints, 100u);
    EXPECT_TRUE(slam_test::checkMapInvariants(*map));
    std::string previous;
    for (int cycle = 1; cycle <= 3; ++cycle) {
        const std::string path = dir + "slam_room_cycle" + std::to_string(cycle) + ".bin";
        slam::saveMap(*map, path);
        const std::string written = readFile(path);
        if (cycle > 1) {
            EXPECT_EQ(written, previous) << "cycle " << cycle;
        }
        previous = written;
        map = slam::Map::create();
        slam::loadMap(*map, path);
        EXPECT_EQ(map->keyFrameCount(), keyFrames);
        EXPECT_EQ(map->mapPointCount(), mapPoints);
        std::remove(path.c_str());
    }

    // The key frames carry no clouds: the exports list the map points.
    for (const char *suffix : {".ply", ".pcd"}) {
        const std::string path = dir + "slam_room_export" + suffix;
        slam::saveMap(*map, path);
        std::size_t announced = 0, lines = 0;
        countPoints(readFile(path), std::string(suffix) == ".ply" ? "element vertex " : "POINTS ", announced, lines);
        EXPECT_EQ(announced, mapPoints) << suffix;
        EXPECT_EQ(lines, mapPoints) << suffix;
        std::remove(path.c_str());
    }
    std::remove(savedAsync.c_str());
    std::remove(savedSync.c_str());
}

}  // namespace
