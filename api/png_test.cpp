#include "api/png.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <opencv2/core.hpp>

#include "util/test_support.hpp"

namespace {

class PngFile : public util_test::TempDirTest {};

// The pictures' writer, cut off part-way by a file-size limit: the picture
// that was at the path stays byte for byte, no temporary is left, and the
// error names the path and the system's reason. Without the limit the same
// call writes a picture that reads back.
TEST_F(PngFile, FailingWritesLeaveTheOldPictureAndNameThePathAndTheReason) {
    const struct Row {
        const char *name;
        int type;
    } rows[] = {{"RGB picture (trajectory, tracking)", CV_8UC3}, {"RGBA picture", CV_8UC4}, {"grey picture", CV_8UC1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        cv::Mat image(60, 80, row.type);
        cv::randu(image, 0, 255);
        const std::string path = root + "/picture.png";
        const std::string old = std::string("the old ") + row.name + "\n";
        std::ofstream(path, std::ios::binary) << old;
        const auto write = [&] {
            std::string error;
            return api::writePng(path, image, &error) ? std::string("written") : "error: " + error;
        };
        const std::string message = util_test::writeUnderSizeLimit(1000, write);
        util_test::expectFailedWrite(path, old, message);
        ASSERT_EQ(write(), "written");
        const cv::Mat back = api::readPng(path, row.type == CV_8UC4);
        ASSERT_FALSE(back.empty());
        if (row.type != CV_8UC1) {
            EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0);
        }
    }
    std::string error;
    EXPECT_FALSE(api::writePng(root + "/deep.png", cv::Mat(2, 2, CV_16UC1), &error));
    EXPECT_EQ(error, "cannot write " + root + "/deep.png: PNG images must be 8-bit grey, RGB or RGBA");
}

}  // namespace
