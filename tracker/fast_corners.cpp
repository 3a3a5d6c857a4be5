#include "tracker/fast_corners.hpp"

#include <algorithm>
#include <cstdint>

#include "util/logging.hpp"

namespace tracker {
namespace {

/// The circle of radius 3, clockwise from the top, as (column, row).
constexpr int kCircle[16][2] = {{0, 3},   {1, 3},   {2, 2},   {3, 1},  {3, 0},  {3, -1}, {2, -2}, {1, -3},
                                {0, -3},  {-1, -3}, {-2, -2}, {-3, -1}, {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}};

/// 0 for a pixel that is no corner, its score (at least the threshold, at
/// most 254) otherwise. `offsets` holds the 16 circle offsets.
inline int cornerScore(const std::uint8_t *p, const int *offsets, int threshold) {
    const int v = p[0];
    const int bright = v + threshold, dark = v - threshold;
    // Bit 1: darker than v - t, bit 2: brighter than v + t.
    const auto side = [&](int k) {
        const int x = p[offsets[k]];
        return (x < dark ? 1 : 0) | (x > bright ? 2 : 0);
    };
    // Any nine contiguous circle pixels hold one of each opposite pair: a
    // pair with neither side darker (or brighter) rules that side out.
    int sides = side(0) | side(8);
    if (sides == 0) return 0;
    sides &= side(4) | side(12);
    sides &= side(2) | side(10);
    sides &= side(6) | side(14);
    if (sides == 0) return 0;
    sides &= side(1) | side(9);
    sides &= side(3) | side(11);
    sides &= side(5) | side(13);
    sides &= side(7) | side(15);
    if (sides == 0) return 0;

    int d[16 + 8];
    for (int k = 0; k < 16; ++k) d[k] = v - p[offsets[k]];
    for (int k = 0; k < 8; ++k) d[16 + k] = d[k];
    int best = threshold;
    for (int k = 0; k < 16; ++k) {
        int low = d[k], high = d[k];
        for (int i = 1; i < 9; ++i) {
            low = std::min(low, d[k + i]);
            high = std::max(high, d[k + i]);
        }
        best = std::max(best, std::max(low, -high));
    }
    return best > threshold ? best - 1 : 0;
}

}  // namespace

void FastCorners::detect(const cv::Mat &image, const cv::Mat &mask, int threshold, std::vector<cv::KeyPoint> &corners) {
    LUMORIX_CHECK(image.type() == CV_8UC1 && mask.type() == CV_8UC1 && image.size() == mask.size(),
                  "FAST needs an 8-bit grey image and an 8-bit mask of its size");
    LUMORIX_CHECK(threshold >= 0 && threshold <= 255, "FAST threshold %d is outside 0..255", threshold);
    corners.clear();
    const int rows = image.rows, cols = image.cols;
    if (rows < 7 || cols < 7) return;
    if (scores.size() != image.size()) {
        scores.create(rows, cols, CV_8UC1);
        scores.setTo(0);
    }
    columnOpen.resize(std::size_t(cols));
    const auto stride = std::ptrdiff_t(image.step[0]);
    int offsets[16];
    for (int k = 0; k < 16; ++k) offsets[k] = int(kCircle[k][0] + kCircle[k][1] * stride);

    // Scores at every pixel of the detection area with an open mask pixel in
    // its 3 x 3 neighbourhood: all that the suppression of open pixels reads.
    for (int i = 3; i < rows - 3; ++i) {
        const std::uint8_t *m0 = mask.ptr<std::uint8_t>(i - 1);
        const std::uint8_t *m1 = mask.ptr<std::uint8_t>(i);
        const std::uint8_t *m2 = mask.ptr<std::uint8_t>(i + 1);
        std::uint8_t *open = columnOpen.data();
        for (int j = 2; j < cols - 2; ++j) open[j] = std::uint8_t(m0[j] | m1[j] | m2[j]);
        const std::uint8_t *row = image.ptr<std::uint8_t>(i);
        std::uint8_t *score = scores.ptr<std::uint8_t>(i);
        for (int j = 3; j < cols - 3; ++j) {
            if ((open[j - 1] | open[j] | open[j + 1]) == 0) continue;
            score[j] = std::uint8_t(cornerScore(row + j, offsets, threshold));
        }
    }

    // Corners at open pixels above their eight neighbours, in raster order.
    const auto sstride = std::ptrdiff_t(scores.step[0]);
    for (int i = 3; i < rows - 3; ++i) {
        const std::uint8_t *m = mask.ptr<std::uint8_t>(i);
        const std::uint8_t *s = scores.ptr<std::uint8_t>(i);
        for (int j = 3; j < cols - 3; ++j) {
            if (m[j] == 0) continue;
            const int c = s[j];
            if (c == 0) continue;
            const std::uint8_t *above = s + j - sstride, *below = s + j + sstride;
            if (c > s[j - 1] && c > s[j + 1] && c > above[-1] && c > above[0] && c > above[1] && c > below[-1] &&
                c > below[0] && c > below[1]) {
                corners.emplace_back(float(j), float(i), 7.0f, -1.0f, float(c));
            }
        }
    }
}

}  // namespace tracker
