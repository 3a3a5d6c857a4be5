#include "tools/dataset_runner.hpp"

#include <cstdlib>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tools/synthetic_dataset.hpp"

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

// One written sequence shared by the tests of this file.
struct Sequence {
    std::string folder;
    std::string calibration;
    static const Sequence &get() {
        static const Sequence sequence = [] {
            Sequence s;
            s.folder = tempFolder("stereo");
            synthetic_dataset::Options options;
            options.duration = kSanitized ? 10.0 : 20.0;
            // Longer runs (60 s, say) on request; the suite keeps the short one.
            if (const char *seconds = std::getenv("LUMORIX_RUNNER_TEST_SECONDS")) options.duration = std::atof(seconds);
            options.sixteenBit = true;
            s.calibration = synthetic_dataset::write(s.folder, options);
            return s;
        }();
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

}  // namespace
