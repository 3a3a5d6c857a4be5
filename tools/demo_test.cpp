// The demo that ends scripts/setup.sh, run as setup runs it (scripts/demo.sh)
// into a temporary folder: it must succeed, its printed error must stay within
// the end-to-end bound, both pictures must show what they promise and the
// recording of the run must be there.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "api/png.hpp"
#include "tools/test_support.hpp"
#include "util/sanitizers.hpp"

namespace {

using util::kSanitized;

using tools_test::runLogged;

int countPixels(const cv::Mat &image, const cv::Vec3b &value) {
    int count = 0;
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) count += image.at<cv::Vec3b>(y, x) == value;
    return count;
}

TEST(Demo, SetupDemoRunsAndDrawsItsPictures) {
    const char *base = std::getenv("TMPDIR");
    std::string folder = std::string(base ? base : "/tmp") + "/lumorix-demo-XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string demo = folder + "/demo";
    const std::string log = folder + "/log.txt";
    // The sanitizer builds run a 10 s cut (about 40 s under AddressSanitizer;
    // the full 20 s would take well over a minute there).
    std::vector<std::string> environment;
    if (kSanitized) environment.push_back("LUMORIX_DEMO_SECONDS=10");
    const int status = runLogged({"/bin/bash", LUMORIX_SOURCE_ROOT "/scripts/demo.sh", LUMORIX_BINARY_ROOT, demo},
                                 log, environment);
    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    const std::string printed = text.str();
    ASSERT_EQ(status, 0) << printed;

    // "... final error 0.02 m = 0.3 % of 7 m"
    const std::size_t line = printed.find("final error ");
    ASSERT_NE(line, std::string::npos) << printed;
    const std::size_t equals = printed.find(" m = ", line);
    ASSERT_NE(equals, std::string::npos) << printed;
    const double percent = std::strtod(printed.c_str() + equals + 5, nullptr);
    ASSERT_EQ(printed.compare(printed.find(' ', equals + 5), 6, " % of "), 0) << printed;
    RecordProperty("finalErrorPercent", std::to_string(percent));
    // The end-to-end bound (measured 0.23 %). The sanitizer cut ends after
    // 8 s of motion, 3.6 m, where 4 cm are already over 1 %: its bound is
    // 2 % (measured 1.12 %).
    EXPECT_LT(percent, kSanitized ? 2.0 : 0.5) << printed;
    EXPECT_NE(printed.find("trajectory plot: " + demo + "/trajectory.png"), std::string::npos) << printed;
    EXPECT_NE(printed.find("tracked features: " + demo + "/tracking.png"), std::string::npos) << printed;

    std::string error;
    const cv::Mat plot = api::readPng(demo + "/trajectory.png", false, &error);
    ASSERT_FALSE(plot.empty()) << error;
    EXPECT_EQ(plot.size(), cv::Size(1200, 900));
    EXPECT_GT(countPixels(plot, cv::Vec3b(0, 0, 255)), 100);    // the estimate
    EXPECT_GT(countPixels(plot, cv::Vec3b(255, 165, 0)), 100);  // the ground truth

    const cv::Mat tracking = api::readPng(demo + "/tracking.png", false, &error);
    ASSERT_FALSE(tracking.empty()) << error;
    EXPECT_EQ(tracking.size(), cv::Size(1280, 480 + 32));  // the images and the legend below
    // The cameras are grey: pure green and magenta come only from the
    // feature circles.
    EXPECT_GT(countPixels(tracking, cv::Vec3b(0, 255, 0)) + countPixels(tracking, cv::Vec3b(255, 0, 255)), 100);

    // The demo records itself: the recording the README's Python example replays.
    EXPECT_TRUE(std::ifstream(demo + "/recording/data.jsonl").good());
    EXPECT_TRUE(std::ifstream(demo + "/recording/calibration.json").good());

    std::filesystem::remove_all(folder);
}

}  // namespace
