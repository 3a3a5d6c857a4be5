#include "tracker/fast_corners.hpp"

#include <algorithm>
#include <cstdint>

#include "util/cpu_features.hpp"
#include "util/logging.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if LUMORIX_AVX2_VARIANTS
#include <immintrin.h>
#endif

namespace tracker {
namespace {

/// The circle of radius 3, clockwise from the top, as (column, row).
constexpr int kCircle[16][2] = {{0, 3},   {1, 3},   {2, 2},   {3, 1},  {3, 0},  {3, -1}, {2, -2}, {1, -3},
                                {0, -3},  {-1, -3}, {-2, -2}, {-3, -1}, {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}};
/// Circle positions with the first nine repeated, so that every arc of nine is contiguous.
constexpr int kRing = 25;

/// The score of a pixel known to be a corner: the largest, over the 16 arcs
/// of nine, of min(v - x) or of min(x - v) on the arc, less one.
inline int scoreOfCorner(const std::uint8_t *p, const int *offsets) {
    const int v = p[0];
#if defined(__SSE2__)
    std::int16_t d[kRing];
    for (int k = 0; k < kRing; ++k) d[k] = std::int16_t(v - p[offsets[k]]);
    const auto at = [&](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + k)); };
    // Lane k: the arcs starting at k (low) and at k + 8 (high).
    __m128i low0 = at(8), high0 = low0, low1 = low0, high1 = low0;
    for (int shift = 0; shift < 8; ++shift) {
        const __m128i a = at(shift), b = at(9 + shift);
        low0 = _mm_min_epi16(low0, a);
        high0 = _mm_max_epi16(high0, a);
        low1 = _mm_min_epi16(low1, b);
        high1 = _mm_max_epi16(high1, b);
    }
    __m128i best = _mm_max_epi16(_mm_max_epi16(low0, low1),
                                 _mm_sub_epi16(_mm_setzero_si128(), _mm_min_epi16(high0, high1)));
    best = _mm_max_epi16(best, _mm_srli_si128(best, 8));
    best = _mm_max_epi16(best, _mm_srli_si128(best, 4));
    best = _mm_max_epi16(best, _mm_srli_si128(best, 2));
    return int(std::int16_t(_mm_cvtsi128_si32(best))) - 1;
#else
    int d[kRing];
    for (int k = 0; k < kRing; ++k) d[k] = v - p[offsets[k]];
    int best = 0;
    for (int k = 0; k < 16; ++k) {
        int low = d[k], high = d[k];
        for (int i = 1; i < 9; ++i) {
            low = std::min(low, d[k + i]);
            high = std::max(high, d[k + i]);
        }
        best = std::max(best, std::max(low, -high));
    }
    return best - 1;
#endif
}

/// 0 for a pixel that is no corner, its score (at least the threshold, at
/// most 254) otherwise.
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
    // Runs of nine on either side.
    int brighter = 0, darker = 0;
    for (int k = 0; k < kRing; ++k) {
        const int x = p[offsets[k]];
        brighter = x > bright ? brighter + 1 : 0;
        darker = x < dark ? darker + 1 : 0;
        if (brighter >= 9 || darker >= 9) return scoreOfCorner(p, offsets);
    }
    return 0;
}

#if defined(__SSE2__)
inline __m128i load16(const std::uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

/// Whether one of the 16 pixels from `p` on may be a corner: nine contiguous
/// circle pixels hold two neighbouring ones of the four compass points, so a
/// corner has such a pair both brighter than v + t or both darker than v - t.
inline bool mayHoldCorners16(const std::uint8_t *p, const int *offsets, __m128i threshold) {
    const __m128i flip = _mm_set1_epi8(char(0x80));
    const __m128i v = load16(p);
    // Unsigned order through signed comparisons of values with the top bit flipped;
    // v + t and v - t saturate, where no pixel can lie beyond them anyway.
    const __m128i bright = _mm_xor_si128(_mm_adds_epu8(v, threshold), flip);
    const __m128i dark = _mm_xor_si128(_mm_subs_epu8(v, threshold), flip);
    const auto at = [&](int k) { return _mm_xor_si128(load16(p + offsets[k]), flip); };
    const __m128i x0 = at(0), x1 = at(4), x2 = at(8), x3 = at(12);
    const __m128i b0 = _mm_cmpgt_epi8(x0, bright), b1 = _mm_cmpgt_epi8(x1, bright);
    const __m128i b2 = _mm_cmpgt_epi8(x2, bright), b3 = _mm_cmpgt_epi8(x3, bright);
    const __m128i d0 = _mm_cmplt_epi8(x0, dark), d1 = _mm_cmplt_epi8(x1, dark);
    const __m128i d2 = _mm_cmplt_epi8(x2, dark), d3 = _mm_cmplt_epi8(x3, dark);
    const __m128i pairs =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_and_si128(b0, b1), _mm_and_si128(b1, b2)),
                                  _mm_or_si128(_mm_and_si128(b2, b3), _mm_and_si128(b3, b0))),
                     _mm_or_si128(_mm_or_si128(_mm_and_si128(d0, d1), _mm_and_si128(d1, d2)),
                                  _mm_or_si128(_mm_and_si128(d2, d3), _mm_and_si128(d3, d0))));
    return _mm_movemask_epi8(pairs) != 0;
}

/// Per lane, the largest over the 16 arcs of nine circle positions of the
/// smallest of `d` on the arc: minima of pairs, fours and eights, then the
/// ninth.
inline __m128i largestArcMinimum(const __m128i *d) {
    __m128i two[16], four[16];
    #pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) two[k] = _mm_min_epu8(d[k], d[(k + 1) & 15]);
    #pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) four[k] = _mm_min_epu8(two[k], two[(k + 2) & 15]);
    __m128i best = _mm_setzero_si128();
    #pragma GCC unroll 16
    for (int k = 0; k < 16; ++k)
        best = _mm_max_epu8(best, _mm_min_epu8(_mm_min_epu8(four[k], four[(k + 4) & 15]), d[(k + 8) & 15]));
    return best;
}

/// The scores (cornerScore) of the 16 pixels from `p` on. With v - x and
/// x - v cut at 0 (saturating differences), the largest arc minimum of either
/// is the score plus one of a corner, and a pixel is a corner exactly when it
/// exceeds the threshold: a corner's best arc has all differences above t >= 0,
/// which the cut does not touch.
inline __m128i scores16(const std::uint8_t *p, const int *offsets, __m128i threshold) {
    const __m128i v = load16(p);
    __m128i darker[16], brighter[16];
    #pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) {
        const __m128i x = load16(p + offsets[k]);
        darker[k] = _mm_subs_epu8(v, x);
        brighter[k] = _mm_subs_epu8(x, v);
    }
    const __m128i best = _mm_max_epu8(largestArcMinimum(darker), largestArcMinimum(brighter));
    const __m128i notCorner = _mm_cmpeq_epi8(_mm_subs_epu8(best, threshold), _mm_setzero_si128());
    return _mm_andnot_si128(notCorner, _mm_sub_epi8(best, _mm_set1_epi8(1)));
}
#endif

#if LUMORIX_AVX2_VARIANTS
// The 16-pixel functions above for 32 pixels at a time.

LUMORIX_AVX2_TARGET inline __m256i load32(const std::uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

LUMORIX_AVX2_TARGET inline bool mayHoldCorners32(const std::uint8_t *p, const int *offsets, __m256i threshold) {
    const __m256i flip = _mm256_set1_epi8(char(0x80));
    const __m256i v = load32(p);
    const __m256i bright = _mm256_xor_si256(_mm256_adds_epu8(v, threshold), flip);
    const __m256i dark = _mm256_xor_si256(_mm256_subs_epu8(v, threshold), flip);
    __m256i b[4], d[4];
    #pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
        const __m256i x = _mm256_xor_si256(load32(p + offsets[4 * c]), flip);
        b[c] = _mm256_cmpgt_epi8(x, bright);
        d[c] = _mm256_cmpgt_epi8(dark, x);
    }
    __m256i pairs = _mm256_setzero_si256();
    #pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
        pairs = _mm256_or_si256(pairs, _mm256_and_si256(b[c], b[(c + 1) & 3]));
        pairs = _mm256_or_si256(pairs, _mm256_and_si256(d[c], d[(c + 1) & 3]));
    }
    return _mm256_movemask_epi8(pairs) != 0;
}

LUMORIX_AVX2_TARGET inline __m256i largestArcMinimum32(const __m256i *d) {
    __m256i two[16], four[16];
    #pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) two[k] = _mm256_min_epu8(d[k], d[(k + 1) & 15]);
    #pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) four[k] = _mm256_min_epu8(two[k], two[(k + 2) & 15]);
    __m256i best = _mm256_setzero_si256();
    #pragma GCC unroll 16
    for (int k = 0; k < 16; ++k)
        best = _mm256_max_epu8(best, _mm256_min_epu8(_mm256_min_epu8(four[k], four[(k + 4) & 15]), d[(k + 8) & 15]));
    return best;
}

LUMORIX_AVX2_TARGET inline __m256i scores32(const std::uint8_t *p, const int *offsets, __m256i threshold) {
    const __m256i v = load32(p);
    __m256i darker[16], brighter[16];
    #pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) {
        const __m256i x = load32(p + offsets[k]);
        darker[k] = _mm256_subs_epu8(v, x);
        brighter[k] = _mm256_subs_epu8(x, v);
    }
    const __m256i best = _mm256_max_epu8(largestArcMinimum32(darker), largestArcMinimum32(brighter));
    const __m256i notCorner = _mm256_cmpeq_epi8(_mm256_subs_epu8(best, threshold), _mm256_setzero_si256());
    return _mm256_andnot_si256(notCorner, _mm256_sub_epi8(best, _mm256_set1_epi8(1)));
}

/// Per column from 2 on, in 32-column steps: whether one of the three mask
/// rows is open there; returns the first column left to do.
LUMORIX_AVX2_TARGET int openColumns32(const std::uint8_t *m0, const std::uint8_t *m1, const std::uint8_t *m2,
                                      std::uint8_t *open, int cols) {
    int j = 2;
    for (; j + 32 <= cols - 2; j += 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(open + j),
                            _mm256_or_si256(_mm256_or_si256(load32(m0 + j), load32(m1 + j)), load32(m2 + j)));
    }
    return j;
}

/// The suppression of row `i` (scores `s`, mask `m`) in 32-pixel steps from
/// column 3 on, as the 16-pixel loop of detect does it; returns the first
/// column left to do.
LUMORIX_AVX2_TARGET int suppressRow32(const std::uint8_t *s, const std::uint8_t *m, std::ptrdiff_t stride, int cols,
                                      int i, std::vector<cv::KeyPoint> &corners) {
    const __m256i zero = _mm256_setzero_si256();
    int j = 3;
    for (; j + 32 <= cols - 3; j += 32) {
        const __m256i c = load32(s + j);
        const unsigned closed = unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(load32(m + j), zero)));
        const unsigned none = unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(c, zero)));
        unsigned bits = ~(closed | none);
        if (bits == 0) continue;
        const std::uint8_t *above = s + j - stride, *below = s + j + stride;
        const std::uint8_t *neighbours[8] = {s + j - 1, s + j + 1, above - 1, above, above + 1, below - 1, below, below + 1};
        __m256i beaten = zero;
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n)
            beaten = _mm256_or_si256(beaten, _mm256_cmpeq_epi8(_mm256_subs_epu8(c, load32(neighbours[n])), zero));
        for (bits &= ~unsigned(_mm256_movemask_epi8(beaten)); bits != 0; bits &= bits - 1) {
            const int k = j + __builtin_ctz(bits);
            corners.emplace_back(float(k), float(i), 7.0f, -1.0f, float(s[k]));
        }
    }
    return j;
}

/// The scores of one row in 32-pixel steps from column 3 on, as the 16-pixel
/// loop of detect computes them; returns the first column left to do.
LUMORIX_AVX2_TARGET int scoreRow32(const std::uint8_t *row, const std::uint8_t *open, std::uint8_t *score, int cols,
                                   const int *offsets, int threshold) {
    const __m256i t = _mm256_set1_epi8(char(threshold));
    const __m256i zero = _mm256_setzero_si256();
    int j = 3;
    for (; j + 32 <= cols - 3; j += 32) {
        const __m256i near = _mm256_or_si256(_mm256_or_si256(load32(open + j - 1), load32(open + j)), load32(open + j + 1));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(near, zero)) == -1) continue;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(score + j),
                            mayHoldCorners32(row + j, offsets, t) ? scores32(row + j, offsets, t) : zero);
    }
    return j;
}
#endif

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
    int offsets[kRing];
    for (int k = 0; k < kRing; ++k) offsets[k] = int(kCircle[k % 16][0] + kCircle[k % 16][1] * stride);
#if LUMORIX_AVX2_VARIANTS
    const bool avx2 = util::useAvx2();
#endif
#if defined(__SSE2__)
    const __m128i threshold16 = _mm_set1_epi8(char(threshold));
    const __m128i zero = _mm_setzero_si128();
#endif

    // Scores at every pixel of the detection area with an open mask pixel in
    // its 3 x 3 neighbourhood: all that the suppression of open pixels reads.
    // (Pixels beside them may be written too; nothing reads them.)
    for (int i = 3; i < rows - 3; ++i) {
        const std::uint8_t *m0 = mask.ptr<std::uint8_t>(i - 1);
        const std::uint8_t *m1 = mask.ptr<std::uint8_t>(i);
        const std::uint8_t *m2 = mask.ptr<std::uint8_t>(i + 1);
        std::uint8_t *open = columnOpen.data();
        int j = 2;
#if LUMORIX_AVX2_VARIANTS
        if (avx2) j = openColumns32(m0, m1, m2, open, cols);
#endif
#if defined(__SSE2__)
        for (; j + 16 <= cols - 2; j += 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(open + j),
                             _mm_or_si128(_mm_or_si128(load16(m0 + j), load16(m1 + j)), load16(m2 + j)));
        }
#endif
        for (; j < cols - 2; ++j) open[j] = std::uint8_t(m0[j] | m1[j] | m2[j]);
        const std::uint8_t *row = image.ptr<std::uint8_t>(i);
        std::uint8_t *score = scores.ptr<std::uint8_t>(i);
        j = 3;
#if LUMORIX_AVX2_VARIANTS
        if (avx2) j = scoreRow32(row, open, score, cols, offsets, threshold);
#endif
#if defined(__SSE2__)
        for (; j + 16 <= cols - 3; j += 16) {
            const __m128i near =
                _mm_or_si128(_mm_or_si128(load16(open + j - 1), load16(open + j)), load16(open + j + 1));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(near, zero)) == 0xFFFF) continue;
            _mm_storeu_si128(reinterpret_cast<__m128i *>(score + j),
                             mayHoldCorners16(row + j, offsets, threshold16) ? scores16(row + j, offsets, threshold16)
                                                                             : zero);
        }
#endif
        for (; j < cols - 3; ++j) {
            if ((open[j - 1] | open[j] | open[j + 1]) == 0) continue;
            score[j] = std::uint8_t(cornerScore(row + j, offsets, threshold));
        }
    }

    // Corners at open pixels above their eight neighbours, in raster order.
    const auto sstride = std::ptrdiff_t(scores.step[0]);
    const auto keep = [&](const std::uint8_t *s, int i, int j) {
        const int c = s[j];
        const std::uint8_t *above = s + j - sstride, *below = s + j + sstride;
        if (c > s[j - 1] && c > s[j + 1] && c > above[-1] && c > above[0] && c > above[1] && c > below[-1] &&
            c > below[0] && c > below[1]) {
            corners.emplace_back(float(j), float(i), 7.0f, -1.0f, float(c));
        }
    };
    for (int i = 3; i < rows - 3; ++i) {
        const std::uint8_t *m = mask.ptr<std::uint8_t>(i);
        const std::uint8_t *s = scores.ptr<std::uint8_t>(i);
        int j = 3;
#if LUMORIX_AVX2_VARIANTS
        if (avx2) j = suppressRow32(s, m, sstride, cols, i, corners);
#endif
#if defined(__SSE2__)
        for (; j + 16 <= cols - 3; j += 16) {
            const __m128i c = load16(s + j);
            const int closed = _mm_movemask_epi8(_mm_cmpeq_epi8(load16(m + j), zero));
            const int none = _mm_movemask_epi8(_mm_cmpeq_epi8(c, zero));
            int bits = ~(closed | none) & 0xFFFF;
            if (bits == 0) continue;
            // Lanes with a neighbour at least as high: c - n (saturating) is 0.
            const std::uint8_t *above = s + j - sstride, *below = s + j + sstride;
            const auto notAbove = [&](const std::uint8_t *n) { return _mm_cmpeq_epi8(_mm_subs_epu8(c, load16(n)), zero); };
            const __m128i beaten =
                _mm_or_si128(_mm_or_si128(_mm_or_si128(notAbove(s + j - 1), notAbove(s + j + 1)),
                                          _mm_or_si128(notAbove(above - 1), notAbove(above))),
                             _mm_or_si128(_mm_or_si128(notAbove(above + 1), notAbove(below - 1)),
                                          _mm_or_si128(notAbove(below), notAbove(below + 1))));
            for (bits &= ~_mm_movemask_epi8(beaten); bits != 0; bits &= bits - 1) {
                const int k = j + __builtin_ctz(unsigned(bits));
                corners.emplace_back(float(k), float(i), 7.0f, -1.0f, float(s[k]));
            }
        }
#endif
        for (; j < cols - 3; ++j) {
            if (m[j] != 0 && s[j] != 0) keep(s, i, j);
        }
    }
}

}  // namespace tracker
