/*
 * Computes the orientation and the binary descriptor of a key point, and shares out a feature
 * count over pyramid levels. The half-width table bounds the circular patch whose intensity
 * moments give the angle; that angle then rotates the sampling pattern, whose point pairs are
 * compared in the blurred image. Both steps have an SSE2 and a plain version that must agree, so a
 * change to one belongs in the other. Neither checks bounds: the centre has to satisfy
 * insideBorder. Lookup tables derived at run time are built on first use and only read afterwards.
 */
#include "slam/features/orb.hpp"

#include <cmath>
#include <cstdlib>

#include <opencv2/core.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace slam {
namespace orb {
namespace {

// Row 8k + i decides bit i of byte k, so reordering or editing rows makes new descriptors
// incomparable with stored ones.
const std::array<std::array<int, 4>, 256> kPattern = {{
#include "slam/features/orb_pattern.inc"
}};

std::array<int, kPatchRadius + 1> makeHalfWidths() {
    std::array<int, kPatchRadius + 1> umax{};
    // Rows near the centre from the circle; the others mirror the columns so
    // that the patch is symmetric about its diagonals.
    const int vmax = int(std::floor(kPatchRadius * std::sqrt(2.0) / 2 + 1));
    // For radius 15 both limits come to 11: floor(10.61 + 1) and ceil(10.61). Row 11 is therefore
    // set by both loops, to 10 each time.
    const int vmin = int(std::ceil(kPatchRadius * std::sqrt(2.0) / 2));
    const double squared = double(kPatchRadius * kPatchRadius);
    for (int v = 0; v <= vmax; ++v) umax[std::size_t(v)] = int(std::lround(std::sqrt(squared - v * v)));
    // Each outer row takes the last index of a run of equal half-widths. Rows 0..3 are all 15
    // wide, so row 15 gets 3; rows 4..6 are 14 wide, so row 14 gets 6; then row 13 gets 8 and row
    // 12 gets 9.
    for (int v = kPatchRadius, c = 0; v >= vmin; --v) {
        while (umax[std::size_t(c)] == umax[std::size_t(c + 1)]) ++c;
        umax[std::size_t(v)] = c;
        // Steps into the next run, so that the following row starts its search there.
        ++c;
    }
    return umax;
}

#if defined(__SSE2__)
/// The sample points of the pattern as floats, first and second point of
/// each pair one after the other (x1, x2 of pair 0, then of pair 1, ...; y alike).
struct PatternPoints {
    // The alignment is required by the aligned loads in `describe`.
    alignas(16) float x[512];
    alignas(16) float y[512];
};

PatternPoints makePatternPoints() {
    PatternPoints points{};
    for (std::size_t i = 0; i < 256; ++i) {
        points.x[2 * i] = float(kPattern[i][0]);
        points.y[2 * i] = float(kPattern[i][1]);
        points.x[2 * i + 1] = float(kPattern[i][2]);
        points.y[2 * i + 1] = float(kPattern[i][3]);
    }
    return points;
}

/// Per row offset v = 0..15 of the orientation patch, 32 byte masks over the
/// columns -16..15: 0xff where |u| <= umax[v].
struct PatchMasks {
    alignas(16) std::uint8_t bytes[kPatchRadius + 1][32];
};

PatchMasks makePatchMasks(const std::array<int, kPatchRadius + 1> &umax) {
    // Column -16 is masked out in every row, as no half-width exceeds 15. It is included so that a
    // row fills exactly two 16-byte registers.
    PatchMasks masks{};
    for (int v = 0; v <= kPatchRadius; ++v)
        for (int u = -16; u < 16; ++u) masks.bytes[v][u + 16] = std::abs(u) <= umax[std::size_t(v)] ? 0xff : 0;
    return masks;
}
#endif

}  // namespace

const std::array<int, kPatchRadius + 1> &patchHalfWidths() {
    // Initialisation of a local static is thread-safe, so several threads may make the first call
    // at once.
    static const std::array<int, kPatchRadius + 1> umax = makeHalfWidths();
    return umax;
}

const std::array<std::array<int, 4>, 256> &samplingPattern() { return kPattern; }

// For levels of 100 x 100 and 50 x 50 and 1001 features, the coarser level's share is 200.2,
// truncated to 200, and the finest gets the remaining 801.
void levelBudgets(const std::vector<cv::Size> &levelSizes, std::uint32_t featureCount, std::vector<int> &budgets) {
    budgets.assign(levelSizes.size(), 0);
    // Without this return, size() - 1 would wrap around and budgets[0] would not exist.
    if (levelSizes.empty()) return;
    double area = 0.0;
    for (const cv::Size &size : levelSizes) area += double(size.width) * double(size.height);
    // With no area at all the shares are zero and the whole count falls to the finest level.
    const float perPixel = area > 0.0 ? float(featureCount) / float(area) : 0.0f;
    long long given = 0;
    for (std::size_t l = levelSizes.size() - 1; l > 0; --l) {
        const float pixels = float(levelSizes[l].height) * float(levelSizes[l].width);
        budgets[l] = int(perPixel * pixels);
        given += budgets[l];
    }
    // Taking the remainder here makes the budgets add up to the requested count despite
    // truncation; the maximum keeps this one from going negative.
    budgets[0] = int(std::max<long long>(0, (long long)featureCount - given));
}

float patchAngle(const cv::Mat &image, cv::Point centre) {
    const std::uint8_t *middle = image.ptr<std::uint8_t>(centre.y) + centre.x;
    // Signed, because the rows above the centre lie at negative offsets.
    const std::ptrdiff_t step = std::ptrdiff_t(image.step1());
    int m01 = 0, m10 = 0;
#if defined(__SSE2__)
    // Columns -16..15 of rows v and -v in 16-bit lanes, those outside the
    // circle masked to 0: m10 takes u x (below + above), m01 v x (below -
    // above). The sums are exact integers, in any order.
    static const PatchMasks masks = makePatchMasks(patchHalfWidths());
    const __m128i zero = _mm_setzero_si128();
    __m128i u[4];
    // The four registers hold columns -16..-9, -8..-1, 0..7 and 8..15, matching the low and high
    // unpacked halves of the two 16-byte loads.
    for (int k = 0; k < 4; ++k) u[k] = _mm_setr_epi16(std::int16_t(8 * k - 16), std::int16_t(8 * k - 15), std::int16_t(8 * k - 14),
                                                      std::int16_t(8 * k - 13), std::int16_t(8 * k - 12), std::int16_t(8 * k - 11),
                                                      std::int16_t(8 * k - 10), std::int16_t(8 * k - 9));
    const auto load = [](const std::uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
    __m128i first = zero, second = zero;
    for (int v = 0; v <= kPatchRadius; ++v) {
        const std::uint8_t *mask = masks.bytes[v];
        const std::uint8_t *below = middle + v * step - 16, *above = middle - v * step - 16;
        for (int half = 0; half < 2; ++half) {
            const __m128i m = load(mask + 16 * half);
            const __m128i b = _mm_and_si128(load(below + 16 * half), m);
            // The centre row counts once.
            const __m128i a = v == 0 ? zero : _mm_and_si128(load(above + 16 * half), m);
            // Two bytes add up to at most 510, which fits a 16-bit lane; the multiply-add then
            // widens the products to 32 bits.
            const __m128i sumLow = _mm_add_epi16(_mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(a, zero));
            const __m128i sumHigh = _mm_add_epi16(_mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(a, zero));
            first = _mm_add_epi32(first, _mm_add_epi32(_mm_madd_epi16(sumLow, u[2 * half]),
                                                       _mm_madd_epi16(sumHigh, u[2 * half + 1])));
            // Differences range from -255 to 255 and need the signed lanes that the multiply-add
            // assumes.
            const __m128i differenceLow = _mm_sub_epi16(_mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(a, zero));
            const __m128i differenceHigh = _mm_sub_epi16(_mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(a, zero));
            const __m128i weight = _mm_set1_epi16(std::int16_t(v));
            second = _mm_add_epi32(second, _mm_add_epi32(_mm_madd_epi16(differenceLow, weight),
                                                         _mm_madd_epi16(differenceHigh, weight)));
        }
    }
    alignas(16) std::int32_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), first);
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes + 4), second);
    m10 = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    m01 = lanes[4] + lanes[5] + lanes[6] + lanes[7];
#else
    const std::array<int, kPatchRadius + 1> &umax = patchHalfWidths();
    // The centre row has v = 0 and so adds to m10 only.
    for (int u = -kPatchRadius; u <= kPatchRadius; ++u) m10 += u * middle[u];
    // Rows v and -v together: their column sums weigh +v and -v.
    for (int v = 1; v <= kPatchRadius; ++v) {
        int rowDifference = 0;
        const int d = umax[std::size_t(v)];
        for (int u = -d; u <= d; ++u) {
            const int below = middle[u + v * step], above = middle[u - v * step];
            rowDifference += below - above;
            m10 += u * (below + above);
        }
        m01 += v * rowDifference;
    }
#endif
    // Both moments stay below 961 x 255 x 15, about 3.7 million, so the conversion to float is
    // exact. Rows grow downwards: a patch brighter below its centre has a positive m01 and an
    // angle near 90. A uniform patch has two zero moments and gets angle 0.
    return cv::fastAtan2(float(m01), float(m10));
}

// Writes kDescriptorBytes bytes to `descriptor`, which the caller provides. The exact angle is
// used, not one snapped to fixed steps.
void describe(const cv::Mat &blurred, cv::Point centre, float angleDegrees, std::uint8_t *descriptor) {
    const float radians = angleDegrees * 0.017453292f;
    // A point (x, y) moves to row x * b + y * a and column x * a - y * b. At 90 degrees (3, 0)
    // lands on row 3, column 0.
    const float a = std::cos(radians), b = std::sin(radians);
    const std::uint8_t *middle = blurred.ptr<std::uint8_t>(centre.y) + centre.x;
    const std::ptrdiff_t step = std::ptrdiff_t(blurred.step1());
#if defined(__SSE2__)
    // The offsets of all 512 sample points, four at a time with the same
    // float operations as one at a time (row x step + column is exact in
    // float: well below 2^24).
    static const PatternPoints points = makePatternPoints();
    alignas(16) std::int32_t offsets[512];
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 va = _mm_set1_ps(a), vb = _mm_set1_ps(b), vstep = _mm_set1_ps(float(step));
    for (int i = 0; i < 512; i += 4) {
        const __m128 fx = _mm_load_ps(points.x + i), fy = _mm_load_ps(points.y + i);
        // The conversion truncates towards zero just as the int casts of the plain version do: 3 +
        // 0.5 gives 3, but -3 + 0.5 gives -2.
        const __m128i row = _mm_cvttps_epi32(
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(fx, vb), _mm_mul_ps(fy, va)), half));
        const __m128i column = _mm_cvttps_epi32(
            _mm_add_ps(_mm_sub_ps(_mm_mul_ps(fx, va), _mm_mul_ps(fy, vb)), half));
        const __m128 offset = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(row), vstep), _mm_cvtepi32_ps(column));
        _mm_store_si128(reinterpret_cast<__m128i *>(offsets + i), _mm_cvttps_epi32(offset));
    }
    for (std::size_t k = 0; k < kDescriptorBytes; ++k) {
        // Eight pairs of two offsets make up each byte, so byte k starts at offset 16k.
        const std::int32_t *o = offsets + 16 * k;
        int byte = 0;
        // The comparison is strict, so equal samples leave the bit at 0.
        for (int i = 0; i < 8; ++i) byte |= int(middle[o[2 * i]] < middle[o[2 * i + 1]]) << i;
        descriptor[k] = std::uint8_t(byte);
    }
#else
    const auto sample = [&](int x, int y) {
        const float fx = float(x), fy = float(y);
        // Keep single precision and this order of additions: a last-digit difference can push a
        // coordinate across a whole number and select another pixel than the vector version.
        const int row = int(fx * b + fy * a + 0.5f);
        const int column = int(fx * a - fy * b + 0.5f);
        return middle[row * step + column];
    };
    for (std::size_t k = 0; k < kDescriptorBytes; ++k) {
        int byte = 0;
        for (int i = 0; i < 8; ++i) {
            const std::array<int, 4> &pair = kPattern[8 * k + std::size_t(i)];
            byte |= int(sample(pair[0], pair[1]) < sample(pair[2], pair[3])) << i;
        }
        descriptor[k] = std::uint8_t(byte);
    }
#endif
}

}  // namespace orb
}  // namespace slam
