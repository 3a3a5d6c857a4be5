#include "slam/features/image_pyramid.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/features/orb_filters.hpp"
#include "util/checked.hpp"

namespace slam {
namespace {

class ImagePyramidImpl final : public ImagePyramid {
public:
    ImagePyramidImpl(int width, int height, const odometry::SlamParameters &parameters) {
        double scale = 1.0;
        levels.reserve(parameters.orbLevelCount);
        for (std::uint32_t i = 0; i < parameters.orbLevelCount; ++i) {
            // Truncation of value + 0.5: sizes are rounded half up.
            const int rows = int(double(height) * scale + 0.5);
            const int cols = int(double(width) * scale + 0.5);
            levels.emplace_back(rows, cols, CV_8UC1);
            scale /= double(parameters.orbScaleFactor);
        }
        resizers.resize(levels.size());
    }

    void build(const cv::Mat &image) override {
        util::at(levels, 0);  // nothing to build into
        image.copyTo(levels[0]);
        for (std::size_t i = 1; i < levels.size(); ++i) {
            // The destination keeps its buffer: its size and type already match.
            resizers[i].resize(levels[i - 1], levels[i]);
        }
    }

    std::size_t levelCount() const override { return levels.size(); }

    cv::Mat &level(std::size_t index) override { return util::at(levels, index); }

    cv::Mat levelImage() const override {
        cv::Mat out = util::at(levels, 0).clone();
        for (std::size_t i = 1; i < levels.size(); ++i) {
            const cv::Mat &source = levels[i];
            // A level larger than level 0 (after a smaller image) is cut to fit.
            const int cols = std::min(source.cols, out.cols), rows = std::min(source.rows, out.rows);
            source(cv::Rect(0, 0, cols, rows)).copyTo(out(cv::Rect(0, 0, cols, rows)));
        }
        return out;
    }

private:
    std::vector<cv::Mat> levels;
    /// Resizer i fills level i (none for level 0); each keeps its own tables.
    std::vector<orb::BilinearResizer> resizers;
};

}  // namespace

std::unique_ptr<ImagePyramid> ImagePyramid::create(int width, int height,
                                                   const odometry::SlamParameters &parameters) {
    return std::make_unique<ImagePyramidImpl>(width, height, parameters);
}

}  // namespace slam
