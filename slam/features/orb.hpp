#ifndef LUMORIX_SLAM_ORB_HPP
#define LUMORIX_SLAM_ORB_HPP

// The arithmetic of ORB key points, shared by the detector (descriptors.cpp),
// its tests and benchmarks: the circular orientation patch, the per-level
// feature budget, the border rule, the intensity-centroid angle and the
// 256-bit rBRIEF descriptor.
//
// Sample offsets of the descriptor are rounded by truncating value + 0.5 (so
// -2.5 gives -2 and -0.7 gives 0, where OpenCV's ORB rounds to nearest): stored
// maps hold descriptors made this way, so the rule must not change.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace slam {
namespace orb {

/// Radius of the orientation patch; the patch is 31 x 31.
constexpr int kPatchRadius = 15;
/// Descriptor length in bytes (256 bits).
constexpr std::size_t kDescriptorBytes = 32;
/// A key point needs this many pixels to the left and top of its integer
/// position (and one more to the right and bottom) for its patch and samples.
constexpr int kBorder = 19;

/// Half-widths of the circular patch of radius 15, one per row offset 0..15:
/// 15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10, 9, 8, 6, 3.
const std::array<int, kPatchRadius + 1> &patchHalfWidths();

/// Feature budget of each level of the given sizes (cols, rows), finest first:
/// every level but the finest gets its area's share of `featureCount`,
/// truncated; the finest gets the rest.
void levelBudgets(const std::vector<cv::Size> &levelSizes, std::uint32_t featureCount, std::vector<int> &budgets);

/// Integer position of a corner: truncate(value + 0.5) per coordinate.
inline cv::Point centrePixel(float x, float y) { return {int(x + 0.5f), int(y + 0.5f)}; }

/// Whether a corner at (x, y) is far enough from the border of a cols x rows
/// image for its patch and descriptor samples.
inline bool insideBorder(float x, float y, int cols, int rows) {
    const cv::Point p = centrePixel(x, y);
    return p.x > kBorder - 1 && p.y > kBorder - 1 && p.x < cols - kBorder && p.y < rows - kBorder;
}

/// Orientation in degrees [0, 360) of the patch of `image` (CV_8UC1) around
/// the pixel `centre`: the direction of its intensity centroid. The rows of
/// the patch are read from 16 columns left of the centre to 15 right of it:
/// those must lie in the image (insideBorder's positions do).
float patchAngle(const cv::Mat &image, cv::Point centre);

/// The descriptor of a key point at the pixel `centre` of the blurred image
/// `blurred` (CV_8UC1), rotated by `angleDegrees`: bit i of byte k is set when
/// the first sample of pair 8k + i is darker than the second. The rotated
/// samples lie up to kBorder pixels from the centre (one more to the right and
/// bottom): those must lie in the image (insideBorder's positions do).
void describe(const cv::Mat &blurred, cv::Point centre, float angleDegrees, std::uint8_t *descriptor);

/// The 256 sampling pairs {x1, y1, x2, y2}, in bit order.
const std::array<std::array<int, 4>, 256> &samplingPattern();

}  // namespace orb
}  // namespace slam

#endif
