// SLAM through the public interface: a session with a mapper callback on the
// synthetic room's rendered stereo (noisy, biased 200 Hz IMU) maps, delivers
// mapper outputs and saves its map; its key-frame poses are compared with the
// odometry-only run's poses at the same times.
//
// The suite runs a short cut (12 s, 8 s under the sanitizers);
// LUMORIX_SLAM_TEST_SECONDS=60 runs the full sequence.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map.hpp"
#include "slam/map_file.hpp"
#include "testing/synthetic_dataset.hpp"
#include "tools/dataset_runner.hpp"
#include "tools/trajectory_error.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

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

    static const Sequence &get() {
        static Sequence sequence = [] {
            Sequence s;
            synthetic_dataset::Options options;
            options.duration = sequenceSeconds();
            s.calibration = synthetic_dataset::write(s.folder.path, options);
            s.dataset = dataset_runner::readAsl(s.folder.path);
            s.truth = dataset_runner::readGroundTruth(s.folder.path + "/mav0/state_groundtruth_estimate0/data.csv",
                                                      s.dataset.originNs);
            return s;
        }();
        return sequence;
    }

    Sequence() = default;
    Sequence(Sequence &&) = default;
};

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
    const std::vector<dataset_runner::OutputRow> slamRows = dataset_runner::run(sequence.dataset, slamRun);

    ASSERT_FALSE(slamRows.empty());
    for (const auto &row : slamRows) EXPECT_NE(row.status, "LOST_TRACKING") << row.ns;
    // One mapper output per key frame, the last one final.
    ASSERT_GT(mapper.outputs, 0u);
    EXPECT_TRUE(mapper.lastFinal);
    const std::size_t keyFrames = mapper.keyFrames.size();
    const double seconds = sequenceSeconds();
    // A candidate every 8th frame of 20 Hz, while the device moves.
    EXPECT_GT(double(keyFrames), 0.5 * (seconds - 3.0) * 20.0 / 8.0);

    std::vector<std::int64_t> times;
    for (const auto &row : mapper.keyFrames) times.push_back(row.ns);
    const auto slam =
        trajectory_error::evaluate(dataset_runner::positionsOf(mapper.keyFrames, sequence.dataset.originNs),
                                   sequence.truth);
    const auto vio = trajectory_error::evaluate(
        dataset_runner::positionsOf(dataset_runner::rowsNearest(vioRows, times), sequence.dataset.originNs),
        sequence.truth);
    std::cout << "key frames " << keyFrames << ", mapper outputs " << mapper.outputs << "; key-frame ATE "
              << slam.rmse << " m with SLAM, " << vio.rmse << " m odometry only, path " << vio.pathLength
              << " m\n";
    EXPECT_EQ(slam.matched, int(keyFrames));
    // The key frames' map poses are no worse than the odometry's own. Over
    // the short cuts both errors are a few millimetres and either may win
    // (measured: 10 s 2.8 mm with SLAM vs 4.2 mm without, 12 s 4.9 vs
    // 3.9 mm), so the 10 % margin gets 5 mm of slack there.
    EXPECT_LE(slam.rmse, 1.1 * vio.rmse + 0.005);

    // The saved map loads, with the key frames the final output listed.
    std::unique_ptr<slam::Map> map = slam::Map::create();
    slam::loadMap(*map, mapPath);
    EXPECT_EQ(map->keyFrameCount(), keyFrames);
    EXPECT_GT(map->mapPointCount(), 100u);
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

}  // namespace
