#ifndef LUMORIX_API_VISUALIZATION_TEST_SUPPORT_HPP
#define LUMORIX_API_VISUALIZATION_TEST_SUPPORT_HPP

// Helpers of the visualization tests: outputs, and pixel-exact comparison with
// the golden PNG images under api/testdata/visualization/. Run a test with
// LUMORIX_UPDATE_GOLDENS=1 to (re)write its goldens instead; look at them
// before committing.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "api/png.hpp"
#include "api/vio_output_impl.hpp"
#include "lumorix/camera.hpp"
#include "lumorix/vio_output.hpp"

namespace api_test {

/// OpenCV's worker pool (TBB) is not instrumented for ThreadSanitizer: the
/// visualization tests draw in their own threads only.
inline const bool kSequentialOpenCv = [] {
    cv::setNumThreads(0);
    return true;
}();

struct TestGnssVioOutput : lumorix::GnssVioOutput {
    lumorix::CameraPose getEnuCameraPose(int, lumorix::WgsCoordinates) const override { return {}; }
};

inline std::shared_ptr<api::InternalAPI::Output> outputAt(double time, double x, double y, double z,
                                                          lumorix::Quaternion q = {0, 0, 0, 1}) {
    auto output = std::make_shared<api::InternalAPI::Output>();
    output->pose.time = time;
    output->pose.position = {x, y, z};
    output->pose.orientation = q;
    output->accelerometerTransformMean = {1.0, 1.0, 1.0};
    return output;
}

inline std::filesystem::path goldenDirectory() {
    if (const char *root = std::getenv("LUMORIX_SOURCE_DIR")) {
        return std::filesystem::path(root) / "api" / "testdata" / "visualization";
    }
    return std::filesystem::path(__FILE__).parent_path() / "testdata" / "visualization";
}

/// Compares an 8-bit RGB or RGBA image with its golden PNG, pixel by pixel.
inline void expectMatchesGolden(const cv::Mat &image, const std::string &name) {
    const std::filesystem::path path = goldenDirectory() / (name + ".png");
    ASSERT_TRUE(image.type() == CV_8UC3 || image.type() == CV_8UC4) << name;
    if (std::getenv("LUMORIX_UPDATE_GOLDENS") != nullptr) {
        std::filesystem::create_directories(path.parent_path());
        std::string error;
        ASSERT_TRUE(api::writePng(path.string(), image, &error)) << error;
        return;
    }
    std::string error;
    const cv::Mat golden = api::readPng(path.string(), image.channels() == 4, &error);
    ASSERT_FALSE(golden.empty()) << path << ": " << error;
    ASSERT_EQ(golden.size(), image.size()) << name;
    cv::Mat difference;
    cv::compare(golden.reshape(1), image.reshape(1), difference, cv::CMP_NE);
    const int differing = cv::countNonZero(difference);
    if (differing != 0) {
        const auto actual = std::filesystem::temp_directory_path() / (name + ".actual.png");
        api::writePng(actual.string(), image);
        ADD_FAILURE() << name << ": " << differing << " channel values differ from the golden image; this run's image is "
                      << actual;
    }
}

inline cv::Vec3b pixel(const cv::Mat &image, int x, int y) { return image.at<cv::Vec3b>(y, x); }

}  // namespace api_test

#endif
