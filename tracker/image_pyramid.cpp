#include "tracker/image_pyramid.hpp"

#include <cstring>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.hpp"
#include "util/allocator.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

/// Zeroes the margin of a level that views the middle of a larger matrix: the
/// constant border OpenCV's copyMakeBorder writes, without the row buffer it
/// allocates for every call on wide images.
void zeroMargin(const cv::Mat &level) {
    cv::Size whole;
    cv::Point offset;
    level.locateROI(whole, offset);
    const std::size_t pixel = level.elemSize();
    const std::size_t rowBytes = std::size_t(whole.width) * pixel;
    const std::size_t leftBytes = std::size_t(offset.x) * pixel;
    const std::size_t rightStart = std::size_t(offset.x + level.cols) * pixel;
    uchar *start = const_cast<uchar *>(level.datastart);
    for (int row = 0; row < whole.height; ++row) {
        uchar *line = start + std::size_t(row) * level.step[0];
        if (row < offset.y || row >= offset.y + level.rows) {
            std::memset(line, 0, rowBytes);
        } else {
            std::memset(line, 0, leftBytes);
            std::memset(line + rightStart, 0, rowBytes - rightStart);
        }
    }
}

class CpuImagePyramid final : public ImagePyramid {
public:
    void reservedOperation0() override { LUMORIX_FATAL("TODO"); }
    void reservedOperation1() override { LUMORIX_FATAL("TODO"); }
    std::vector<cv::Mat> &levels() override { return levelList; }

private:
    std::vector<cv::Mat> levelList;
};

class CpuImagePyramidFactory final : public ImagePyramid::Factory {
public:
    explicit CpuImagePyramidFactory(const odometry::TrackerParameters &parameters)
        : parameters(parameters),
          pool([] { return std::make_unique<CpuImagePyramid>(); }, "CPU image pyramid", 0, 5, 100) {}

    std::shared_ptr<ImagePyramid> buildPyramid(const cv::Mat &image) const override {
        std::shared_ptr<CpuImagePyramid> pyramid = pool.next();
        const int window = parameters.opticalFlowWindowSize;
        // Matrices of a reused pyramid keep their memory when the size
        // repeats. The derivative images get a zero border (BORDER_CONSTANT),
        // written here rather than by OpenCV.
        std::vector<cv::Mat> &levels = pyramid->levels();
        cv::buildOpticalFlowPyramid(image, levels, cv::Size(window, window), parameters.opticalFlowPyramidLevels,
                                    true, cv::BORDER_REFLECT_101, cv::BORDER_TRANSPARENT, true);
        for (std::size_t i = 1; i < levels.size(); i += 2) zeroMargin(levels[i]);
        return pyramid;
    }

    std::shared_ptr<ImagePyramid> buildFromBitmap(const util::Bitmap &bitmap) const override {
        return buildPyramid(bitmap.getMat());
    }

    void visualize(const ImagePyramid &pyramid, cv::Mat &out) const override {
        out.setTo(cv::Scalar::all(0));
        const bool fourChannels = out.channels() == 4;
        const std::vector<cv::Mat> &levels = pyramid.levels();
        int derivatives = 0;
        for (const cv::Mat &level : levels) {
            if (level.channels() == 1) {
                cv::Mat region = out(cv::Rect(0, 0, level.cols, level.rows));
                cv::cvtColor(level, region, fourChannels ? cv::COLOR_GRAY2BGRA : cv::COLOR_GRAY2BGR);
            } else if (level.channels() == 2) {
                if (++derivatives != 2) continue;
                // Level 1's derivatives, drawn at the bottom left of level 0.
                cv::Mat region = out(cv::Rect(0, levels[0].rows - level.rows, level.cols, level.rows));
                cv::Mat parts[2];
                cv::split(level, parts);
                cv::Mat dx, dy;
                parts[0].convertTo(dx, CV_8U, 0.09375, 127);
                parts[1].convertTo(dy, CV_8U, 0.09375, 127);
                cv::Mat fill(level.rows, level.cols, CV_8UC1, cv::Scalar(127));
                if (fourChannels) {
                    cv::Mat opaque(level.rows, level.cols, CV_8UC1, cv::Scalar(255));
                    const cv::Mat channels[4] = {fill, dx, dy, opaque};
                    cv::merge(channels, 4, region);
                } else {
                    const cv::Mat channels[3] = {fill, dx, dy};
                    cv::merge(channels, 3, region);
                }
            } else if (level.channels() == 4) {
                level.copyTo(out(cv::Rect(0, 0, level.cols, level.rows)));
            }
        }
    }

private:
    const odometry::TrackerParameters &parameters;
    // Building is logically const; the pool's cursor and growth are not.
    mutable util::Allocator<CpuImagePyramid> pool;
};

}  // namespace

std::unique_ptr<ImagePyramid::Factory> ImagePyramid::Factory::build(const odometry::TrackerParameters &parameters) {
    return std::make_unique<CpuImagePyramidFactory>(parameters);
}

}  // namespace tracker
