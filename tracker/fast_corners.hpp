#ifndef LUMORIX_TRACKER_FAST_CORNERS_HPP
#define LUMORIX_TRACKER_FAST_CORNERS_HPP

// FAST-9 corners (segment test on the 16-pixel circle of radius 3) with
// non-maximum suppression, computed only where a mask is open.
//
// A pixel p of value v, at least 3 pixels from every image edge, is a corner
// when 9 contiguous circle pixels are all brighter than v + t or all darker
// than v - t. Its score is the largest t' for which it still is one, less
// one: max over the 16 arcs of nine of min(v - x) or min(x - v) on the arc,
// minus 1. A corner is kept when its score exceeds the scores of its eight
// neighbours (non-corners score 0). These are exactly the keypoints, with
// their responses and in their raster order, of OpenCV's FAST (TYPE_9_16,
// non-maximum suppression on) after removing those on closed mask pixels;
// the work, however, is done only at open pixels and the ring of pixels
// around them, so a mask closed by existing tracks costs next to nothing.
// Scores are computed for 16 pixels at a time in vector registers (32 where
// the processor runs AVX2), with saturating differences; only the last
// columns of a row are scored one by one.
//
// The scratch is kept across calls (no allocation once the image size and the
// corner count have been seen). One thread at a time.

#include <vector>

#include <opencv2/core.hpp>

namespace tracker {

class FastCorners {
public:
    /// Replaces `corners` with the corners of the 8-bit grey `image` at
    /// non-zero pixels of `mask` (8-bit, the image's size). Keypoints carry
    /// the position (column, row), size 7 and the score as response. The
    /// threshold must lie in 0..255.
    void detect(const cv::Mat &image, const cv::Mat &mask, int threshold, std::vector<cv::KeyPoint> &corners);

private:
    /// Scores of the last call where they were needed; zero on the 3-pixel
    /// border, which is never written.
    cv::Mat scores;
    /// Per column: the mask open in one of the three rows around the current one.
    std::vector<unsigned char> columnOpen;
};

}  // namespace tracker

#endif
