#include "tracker/image_pyramid.hpp"

#include <cstdint>
#include <cstring>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.hpp"
#include "tracker/pyramid_filters.hpp"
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
    const std::vector<cv::Mat> &levels() const override { return levelList; }
    /// The list as it is, for building.
    std::vector<cv::Mat> &list() { return levelList; }

    /// Level 0 is the caller's image itself (it had room for the margins).
    bool levelZeroBorrowed = false;

    /// Drops a level 0 borrowed from an earlier caller: that caller's memory
    /// is never written into.
    void releaseBorrowedLevel() {
        if (levelZeroBorrowed) levelList[0] = cv::Mat();
        levelZeroBorrowed = false;
    }

private:
    std::vector<cv::Mat> levelList;
};

/// Makes `level` the middle of a matrix with margins `margin` on every side
/// that keeps its memory when the whole size and type repeat.
cv::Mat &withMargins(cv::Mat &level, cv::Size size, cv::Size margin, int type) {
    if (!level.empty()) level.adjustROI(margin.height, margin.height, margin.width, margin.width);
    if (level.type() != type || level.cols != size.width + 2 * margin.width ||
        level.rows != size.height + 2 * margin.height) {
        level.create(size.height + 2 * margin.height, size.width + 2 * margin.width, type);
    }
    return level;
}

/// cv::buildOpticalFlowPyramid(image, levels, window, maxLevel, true,
/// BORDER_REFLECT_101, BORDER_CONSTANT, true) to the bit, margins included,
/// for 8-bit single-channel images, but for the derivative images: only the
/// coarsest level's is computed, the other slots are left empty. The same
/// level count, the same reuse of matrices; the filters write into the kept
/// matrices with kept scratch rows (OpenCV's allocate row buffers on every
/// call).
void buildLevels(const cv::Mat &image, CpuImagePyramid &pyramid, cv::Size window, int maxLevel,
                 std::vector<std::uint16_t> &halveScratch, std::vector<std::int16_t> &derivativeScratch) {
    std::vector<cv::Mat> &levels = pyramid.list();
    levels.resize(std::size_t(2 * (maxLevel + 1)));
    pyramid.releaseBorrowedLevel();
    if (image.isSubmatrix()) {
        cv::Size whole;
        cv::Point offset;
        image.locateROI(whole, offset);
        if (offset.x >= window.width && offset.y >= window.height &&
            offset.x + image.cols + window.width <= whole.width &&
            offset.y + image.rows + window.height <= whole.height) {
            levels[0] = image;
            pyramid.levelZeroBorrowed = true;
        }
    }
    if (!pyramid.levelZeroBorrowed) {
        cv::Mat &level = withMargins(levels[0], image.size(), window, CV_8UC1);
        cv::copyMakeBorder(image, level, window.height, window.height, window.width, window.width,
                           cv::BORDER_REFLECT_101);
        level.adjustROI(-window.height, -window.height, -window.width, -window.width);
    }

    cv::Size size = image.size();
    cv::Mat previous = levels[0], current = previous;
    for (int level = 0; level <= maxLevel; ++level) {
        if (level != 0) {
            cv::Mat &grey = withMargins(levels[std::size_t(2 * level)], size, window, CV_8UC1);
            current = grey(cv::Rect(window.width, window.height, size.width, size.height));
            halveImage(previous, current, halveScratch);
            cv::copyMakeBorder(current, grey, window.height, window.height, window.width, window.width,
                               cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED);
            grey.adjustROI(-window.height, -window.height, -window.width, -window.width);
        }
        const cv::Size levelSize = size;
        size = cv::Size((size.width + 1) / 2, (size.height + 1) / 2);
        const bool last = level == maxLevel || size.width <= window.width || size.height <= window.height;
        cv::Mat &derivatives = levels[std::size_t(2 * level + 1)];
        if (last) {
            // The coarsest derivatives (the duplicate test reads them).
            withMargins(derivatives, levelSize, window, CV_16SC2);
            derivatives.adjustROI(-window.height, -window.height, -window.width, -window.width);
            scharrDerivatives(current, derivatives, derivativeScratch);
            zeroMargin(derivatives);
            levels.resize(std::size_t(2 * (level + 1)));
            return;
        }
        derivatives.release();
        previous = current;
    }
}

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
        // written here rather than by OpenCV (its row buffer per call).
        const int maxLevel = parameters.opticalFlowPyramidLevels;
        if (image.type() == CV_8UC1 && !image.empty() && window > 2 && maxLevel >= 0) {
            buildLevels(image, *pyramid, cv::Size(window, window), maxLevel, halveScratch, derivativeScratch);
            return pyramid;
        }
        // Other images (and settings OpenCV refuses): OpenCV's build.
        std::vector<cv::Mat> &levels = pyramid->list();
        pyramid->releaseBorrowedLevel();
        cv::buildOpticalFlowPyramid(image, levels, cv::Size(window, window), maxLevel, true, cv::BORDER_REFLECT_101,
                                    cv::BORDER_TRANSPARENT, true);
        pyramid->levelZeroBorrowed = !levels.empty() && levels[0].datastart == image.datastart;
        // The coarsest derivatives only, as from buildLevels.
        for (std::size_t i = 1; i + 1 < levels.size(); i += 2) levels[i].release();
        if (!levels.empty()) zeroMargin(levels.back());
        return pyramid;
    }

    std::shared_ptr<ImagePyramid> buildFromBitmap(const util::Bitmap &bitmap) const override {
        return buildPyramid(bitmap.getMat());
    }

    void visualize(const ImagePyramid &pyramid, cv::Mat &out) const override {
        out.setTo(cv::Scalar::all(0));
        const bool fourChannels = out.channels() == 4;
        const std::vector<cv::Mat> &levels = pyramid.levels();
        for (std::size_t i = 0; i < levels.size(); ++i) {
            const cv::Mat &level = levels[i];
            if (i == 3) {
                // Level 1's derivatives, computed here (the pyramid keeps the
                // coarsest level's only), drawn at the bottom left of level 0.
                const cv::Mat &grey = levels[2];
                if (grey.empty() || grey.type() != CV_8UC1) continue;
                cv::Mat derivatives(grey.size(), CV_16SC2);
                std::vector<std::int16_t> scratch;
                scharrDerivatives(grey, derivatives, scratch);
                cv::Mat region = out(cv::Rect(0, levels[0].rows - grey.rows, grey.cols, grey.rows));
                cv::Mat parts[2];
                cv::split(derivatives, parts);
                cv::Mat dx, dy;
                parts[0].convertTo(dx, CV_8U, 0.09375, 127);
                parts[1].convertTo(dy, CV_8U, 0.09375, 127);
                cv::Mat fill(grey.rows, grey.cols, CV_8UC1, cv::Scalar(127));
                if (fourChannels) {
                    cv::Mat opaque(grey.rows, grey.cols, CV_8UC1, cv::Scalar(255));
                    const cv::Mat channels[4] = {fill, dx, dy, opaque};
                    cv::merge(channels, 4, region);
                } else {
                    const cv::Mat channels[3] = {fill, dx, dy};
                    cv::merge(channels, 3, region);
                }
            } else if (i % 2 == 1 || level.empty()) {
                continue;  // derivative images: only level 1's is drawn
            } else if (level.channels() == 1) {
                cv::Mat region = out(cv::Rect(0, 0, level.cols, level.rows));
                cv::cvtColor(level, region, fourChannels ? cv::COLOR_GRAY2BGRA : cv::COLOR_GRAY2BGR);
            } else if (level.channels() == 4) {
                level.copyTo(out(cv::Rect(0, 0, level.cols, level.rows)));
            }
        }
    }

private:
    const odometry::TrackerParameters &parameters;
    // Building is logically const; the pool's cursor and growth and the
    // filters' scratch rows are not.
    mutable util::Allocator<CpuImagePyramid> pool;
    mutable std::vector<std::uint16_t> halveScratch;
    mutable std::vector<std::int16_t> derivativeScratch;
};

}  // namespace

std::unique_ptr<ImagePyramid::Factory> ImagePyramid::Factory::build(const odometry::TrackerParameters &parameters) {
    return std::make_unique<CpuImagePyramidFactory>(parameters);
}

}  // namespace tracker
