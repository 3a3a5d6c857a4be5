#ifndef LUMORIX_SLAM_ORB_FILTERS_HPP
#define LUMORIX_SLAM_ORB_FILTERS_HPP

// The two image filters of ORB detection, written so that a detector that has
// seen its image sizes once allocates nothing: the bilinear resize between
// pyramid levels and the 7 x 7 Gaussian blur under the descriptors. Both give
// the very bytes of OpenCV's functions (cv::resize with INTER_LINEAR and
// cv::GaussianBlur with sigma 2 and a reflect-101 border on 8-bit images),
// whose integer arithmetic they repeat; OpenCV's own calls allocate scratch
// on every call.
//
// One thread at a time per object.

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace slam {
namespace orb {

/// Bilinear resize of 8-bit grey images, equal to cv::resize(source, target,
/// target.size(), 0, 0, cv::INTER_LINEAR): fixed-point weights of 11 bits per
/// axis, the horizontal pass exact in 32 bits, the vertical pass as OpenCV's
/// vector code rounds it. The coordinate tables are kept for the last pair of
/// sizes.
class BilinearResizer {
public:
    /// Fills `target` (CV_8UC1, its size and buffer kept) from `source`
    /// (CV_8UC1, any size of at least 1 x 1).
    void resize(const cv::Mat &source, cv::Mat &target);

private:
    void prepare(cv::Size source, cv::Size target);
    /// The horizontal pass of source row `row` into `out` (target width).
    void horizontal(const std::uint8_t *row, std::int32_t *out) const;

    cv::Size sourceSize{0, 0}, targetSize{0, 0};
    /// Per target column: the left source column and its two weights.
    std::vector<std::int32_t> columns;
    std::vector<std::int16_t> columnWeights;
    /// Target columns from here on read only their source column (the last).
    int edgeColumn = 0;
    /// Per target row: the two source rows (clamped) and their weights.
    std::vector<std::int32_t> rows;
    std::vector<std::int16_t> rowWeights;
    /// Horizontal passes of two source rows, and which rows they hold.
    std::vector<std::int32_t> passes[2];
    int passRow[2] = {-1, -1};
    /// For the wide variant of the horizontal pass, per 16 target columns:
    /// the source columns the two halves of 8 start at (-1: not for the wide
    /// variant), and byte shuffles and weights laid out for 256-bit registers.
    std::vector<std::int32_t> blockStarts;
    std::vector<std::uint8_t> blockShuffles;
    std::vector<std::int16_t> blockWeights;
};

/// The Gaussian blur of the descriptors: 7 x 7, sigma 2, reflect-101 border,
/// equal to cv::GaussianBlur(source, target, cv::Size(7, 7), 2.0, 2.0,
/// cv::BORDER_REFLECT_101) on 8-bit images.
class DescriptorBlur {
public:
    /// The separable kernel in 1/256 units: the normalised Gaussian rounded
    /// with the rounding error carried from tap to tap, the centre taking what
    /// is left of 256.
    static constexpr std::array<int, 7> kKernel = {18, 34, 48, 56, 48, 34, 18};

    /// Fills `target` (CV_8UC1, reallocated only when its size differs) from
    /// `source` (CV_8UC1, at least 4 x 4, not `target` itself).
    void blur(const cv::Mat &source, cv::Mat &target);

private:
    /// Horizontal sums (16 bits, 8 fraction bits) of the 7 most recent source
    /// rows, stored with the top bit flipped (as signed values less 32768).
    std::vector<std::uint16_t> sums;
};

}  // namespace orb
}  // namespace slam

#endif
