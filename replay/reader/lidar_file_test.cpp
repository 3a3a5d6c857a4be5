// Lidar scan files: the five models' records, and lines that read their data
// file with the configured offset.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "parameters/command_line_parameters.hpp"
#include "recorder/recorder.hpp"
#include "replay/reader/input_jsonl.hpp"
#include "replay/reader/lidar_file.hpp"
#include "replay/reader/replay_test_support.hpp"
#include "util/test_mutation.hpp"

namespace {

using odometry::InputRecord;
using replay_test::TempFolder;

std::vector<InputRecord> readAllScanRecords(odometry::InputI &input) {
    std::vector<InputRecord> records;
    InputRecord record;
    while (input.next(record)) records.push_back(record);
    return records;
}

template <class T>
void put(std::string &bytes, std::size_t offset, T value) {
    if (bytes.size() < offset + sizeof value) bytes.resize(offset + sizeof value);
    std::memcpy(&bytes[offset], &value, sizeof value);
}

std::string records(int size, int count) { return std::string(std::size_t(size) * count, '\0'); }

TEST(LidarScan, FiveModels) {
    // Livox: time offsets in ns, reflectivity; a trailing partial record is ignored.
    {
        std::string bytes = records(19, 2);
        put(bytes, 0, 1.0f);
        put(bytes, 12, std::uint32_t(5000000));
        bytes[16] = char(200);
        put(bytes, 19 + 8, 3.0f);
        put(bytes, 19 + 12, std::uint32_t(1000000000));
        bytes += std::string(10, '\x7f');
        const util::LidarSample scan = replay::decodeLidarScan(bytes, 0, 10.0, 0.0);
        ASSERT_EQ(scan.points.size(), 2u);
        EXPECT_EQ(scan.points[0].x, 1.0f);
        EXPECT_DOUBLE_EQ(scan.points[0].time, 10.005);
        EXPECT_EQ(scan.points[0].reflectivity, 200.0f);
        EXPECT_EQ(scan.points[1].z, 3.0f);
        EXPECT_DOUBLE_EQ(scan.endTime, 11.0);
        EXPECT_EQ(scan.time, 10.0);
        EXPECT_TRUE(scan.points[0].valid && scan.points[1].valid);
    }
    // Ouster: points at the origin are dropped.
    {
        std::string bytes = records(48, 3);
        put(bytes, 48 + 4, 2.0f);
        put(bytes, 48 + 16, 0.75f);
        put(bytes, 48 + 20, std::uint32_t(2000));
        put(bytes, 48 + 24, std::uint16_t(513));
        const util::LidarSample scan = replay::decodeLidarScan(bytes, 1, 1.0, 0.0);
        ASSERT_EQ(scan.points.size(), 1u);
        EXPECT_EQ(scan.points[0].y, 2.0f);
        EXPECT_EQ(scan.points[0].intensity, 0.75f);
        EXPECT_EQ(scan.points[0].reflectivity, 513.0f);
        EXPECT_DOUBLE_EQ(scan.points[0].time, 1.000002);
    }
    // Hesai: a scan starting at ring 3 begins with three placeholders at the
    // line's time; a gap of rings is filled at the previous point's time.
    {
        std::string bytes = records(48, 2);
        put(bytes, 0, 1.0f);
        put(bytes, 16, 9.0f);
        put(bytes, 24, 5.5);
        put(bytes, 32, std::uint16_t(3));
        put(bytes, 48 + 24, 5.6);
        put(bytes, 48 + 32, std::uint16_t(5));
        const util::LidarSample scan = replay::decodeLidarScan(bytes, 2, 5.0, 0.0);
        ASSERT_EQ(scan.points.size(), 3u + 1u + 1u + 1u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(scan.points[std::size_t(i)].valid);
            EXPECT_EQ(scan.points[std::size_t(i)].time, 5.0);
        }
        EXPECT_TRUE(scan.points[3].valid);
        EXPECT_EQ(scan.points[3].intensity, 9.0f);
        EXPECT_FALSE(scan.points[4].valid);
        EXPECT_EQ(scan.points[4].time, 5.5);
        EXPECT_EQ(scan.points[5].time, 5.6);
        EXPECT_EQ(scan.endTime, 5.6);
    }
    // A Hesai ring number beyond the 32 rings must not hang the reader.
    {
        std::string bytes = records(48, 1);
        put(bytes, 32, std::uint16_t(40));
        EXPECT_EQ(replay::decodeLidarScan(bytes, 2, 5.0, 0.0).points.size(), 1u);
    }
    // RoboSense M1: intensity 0 dropped; times shifted so that the first point
    // is at the line's time.
    {
        std::string bytes = records(32, 3);
        put(bytes, 24, 100.0);  // intensity 0: dropped
        put(bytes, 32 + 16, 1.0f);
        put(bytes, 32 + 24, 100.5);
        put(bytes, 64 + 16, 2.0f);
        put(bytes, 64 + 24, 100.75);
        const util::LidarSample scan = replay::decodeLidarScan(bytes, 3, 7.0, 0.0);
        ASSERT_EQ(scan.points.size(), 2u);
        EXPECT_EQ(scan.points[0].time, 7.0);
        EXPECT_EQ(scan.points[1].time, 7.25);
        EXPECT_EQ(scan.endTime, 7.25);
    }
    // RoboSense M1 XYZIRT: the scan starts at the earliest point, plus the offset.
    {
        std::string bytes = records(23, 3);
        bytes[12] = 5;
        put(bytes, 15, 20.5);
        bytes[23 + 12] = 0;  // dropped
        put(bytes, 23 + 15, 1.0);
        bytes[46 + 12] = 9;
        put(bytes, 46 + 15, 20.25);
        const util::LidarSample scan = replay::decodeLidarScan(bytes, 4, 7.0, 0.5);
        ASSERT_EQ(scan.points.size(), 2u);
        EXPECT_EQ(scan.time, 20.75);
        EXPECT_EQ(scan.points[0].time, 21.0);
        EXPECT_EQ(scan.points[1].time, 20.75);
        EXPECT_EQ(scan.points[1].intensity, 9.0f);
        EXPECT_EQ(scan.endTime, 20.75);
    }
}

TEST(LidarScan, LinesReadTheirDataFileWithTheConfiguredOffset) {
    TempFolder folder;
    std::string bytes = records(23, 1);
    bytes[12] = 5;
    put(bytes, 15, 3.0);
    replay_test::writeText(folder.path + "/scan 1.bin", bytes);
    replay_test::writeLines(folder.path, {R"({"lidar":{"dataFile":"scan 1.bin","model":"RoboSense M1 XYZIRT"},"time":2})",
                                          R"({"lidar":{"dataFile":"missing.bin","model":"Livox MID-70"},"time":3})",
                                          R"({"lidar":{"dataFile":".","model":"Livox MID-70"},"time":4})"});
    CommandLineParameters parameters;
    parameters.parameters.odometry.lidarTimeOffset = 0.5;
    auto input = odometry::InputI::build(folder.path, parameters);
    const std::vector<InputRecord> got = readAllScanRecords(*input);
    ASSERT_EQ(got.size(), 3u);
    ASSERT_TRUE(got[0].lidar);
    EXPECT_EQ(got[0].lidar->model, 4);
    EXPECT_EQ(got[0].lidar->time, 3.5);
    // A missing file (or a folder) gives a record with only its time.
    EXPECT_FALSE(got[1].lidar);
    EXPECT_EQ(got[1].time, 3.0);
    EXPECT_FALSE(got[2].lidar);
}

}  // namespace
