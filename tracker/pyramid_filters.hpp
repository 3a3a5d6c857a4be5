#ifndef LUMORIX_TRACKER_PYRAMID_FILTERS_HPP
#define LUMORIX_TRACKER_PYRAMID_FILTERS_HPP

// The two filters of an optical-flow pyramid, writing into matrices the
// caller keeps and using scratch rows the caller keeps: no allocation once
// the scratch has grown to the widest row.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace tracker {

/// Halves an 8-bit single-channel image as cv::pyrDown does with its default
/// border, to the bit: the 5 x 5 binomial filter ((1 4 6 4 1) / 16 in each
/// direction) on the image mirrored at its edges without repeating the edge
/// pixel, taken at every second pixel and rounded half up ((sum + 128) >> 8).
/// `dst` must be 8-bit single-channel of ((cols + 1) / 2, (rows + 1) / 2); it
/// may view part of a larger matrix (only its own pixels are written).
/// Pixels outside `src` are never read.
void halveImage(const cv::Mat &src, cv::Mat &dst, std::vector<std::uint16_t> &scratch);

/// The Scharr derivatives pyramidal Lucas-Kanade flow reads, to the bit of
/// OpenCV's: per pixel (dx, dy) as two signed 16-bit channels, dx the
/// horizontal difference of the vertical (3 10 3) smoothing, dy the vertical
/// difference smoothed horizontally, the image mirrored at its edges without
/// repeating the edge pixel. `dst` must be CV_16SC2 of the size of `src`; it
/// may view part of a larger matrix (only its own pixels are written).
void scharrDerivatives(const cv::Mat &src, cv::Mat &dst, std::vector<std::int16_t> &scratch);

}  // namespace tracker

#endif
