/*
 * Computes the two steps of an image pyramid, a halved image and its derivatives, both as
 * separable filters. For each output row the vertical filter is first written to a scratch row,
 * the scratch columns beyond the edges are then filled with mirrored ones, and the horizontal
 * filter runs over the result. With SSE2 the bulk of a row is done in vectors and a scalar loop
 * finishes it; without SSE2 the scalar loops do the whole row. All arithmetic is on integers, so
 * both ways give the same values.
 */
#include "tracker/pyramid_filters.hpp"

#include "util/logging.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tracker {
namespace {

/// Room after the scratch rows for whole vector reads past their ends.
constexpr std::size_t kPadding = 32;

// Mirrors without repeating the edge: for length 5, -1 becomes 1, -2 becomes 2 and 5 becomes 3.
// Lengths too short for one reflection also end inside: for length 2, index 2 becomes 0, and for
// length 1 everything becomes 0.
inline int mirrored(int index, int length) { return cv::borderInterpolate(index, length, cv::BORDER_REFLECT_101); }

}  // namespace

// `dst` must already have its type and size, since its rows are written directly. `scratch` only
// grows and its contents carry nothing from one call to the next.
void halveImage(const cv::Mat &src, cv::Mat &dst, std::vector<std::uint16_t> &scratch) {
    LUMORIX_CHECK(src.type() == CV_8UC1 && dst.type() == CV_8UC1 && !src.empty(),
                  "halving needs 8-bit single-channel images");
    // Odd sizes round up: 5 columns give 3 outputs, centred on columns 0, 2 and 4.
    LUMORIX_CHECK(dst.cols == (src.cols + 1) / 2 && dst.rows == (src.rows + 1) / 2,
                  "a halved %d x %d image is %d x %d, not %d x %d", src.cols, src.rows, (src.cols + 1) / 2,
                  (src.rows + 1) / 2, dst.cols, dst.rows);
    const int width = src.cols, height = src.rows;
    // Two mirrored columns on each side make the 4. The padding is needed by the horizontal vector
    // loop: for width 15 its last load covers from[12] to from[19], while the row ends at
    // from[18]. The extra value falls in an odd place that is masked off.
    if (scratch.size() < std::size_t(width) + 4 + kPadding) scratch.resize(std::size_t(width) + 4 + kPadding);
    // sums[j] (j from -2 to width + 1): the vertical filter of column j, the
    // columns outside mirrored.
    std::uint16_t *const sums = scratch.data() + 2;
    const int left2 = mirrored(-2, width), left1 = mirrored(-1, width);
    const int right0 = mirrored(width, width), right1 = mirrored(width + 1, width);
    // Output row y is centred on source row 2y. For y = 0 the five rows are 2, 1, 0, 1, 2.
    for (int y = 0; y < dst.rows; ++y) {
        const std::uint8_t *r0 = src.ptr<std::uint8_t>(mirrored(2 * y - 2, height));
        const std::uint8_t *r1 = src.ptr<std::uint8_t>(mirrored(2 * y - 1, height));
        const std::uint8_t *r2 = src.ptr<std::uint8_t>(mirrored(2 * y, height));
        const std::uint8_t *r3 = src.ptr<std::uint8_t>(mirrored(2 * y + 1, height));
        const std::uint8_t *r4 = src.ptr<std::uint8_t>(mirrored(2 * y + 2, height));
        int x = 0;
#if defined(__SSE2__)
        // At most 16 * 255: the sums fit 16 bits.
        const __m128i zero = _mm_setzero_si128();
        // Runs only while 16 whole pixels remain, so no load passes the end of a source row.
        for (; x + 16 <= width; x += 16) {
            const auto load = [&](const std::uint8_t *row) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x));
            };
            const __m128i a0 = load(r0), a1 = load(r1), a2 = load(r2), a3 = load(r3), a4 = load(r4);
            for (int half = 0; half < 2; ++half) {
                const auto widen = [&](__m128i a) {
                    return half == 0 ? _mm_unpacklo_epi8(a, zero) : _mm_unpackhi_epi8(a, zero);
                };
                const __m128i b0 = widen(a0), b1 = widen(a1), b2 = widen(a2), b3 = widen(a3), b4 = widen(a4);
                const __m128i outer = _mm_add_epi16(b0, b4);
                // Four times (b1 + b2 + b3); the two further b2 added in the next line make up its
                // weight of 6, with shifts instead of multiplications.
                const __m128i inner = _mm_slli_epi16(_mm_add_epi16(_mm_add_epi16(b1, b3), b2), 2);
                const __m128i sum = _mm_add_epi16(_mm_add_epi16(outer, inner), _mm_slli_epi16(b2, 1));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(sums + x + 8 * half), sum);
            }
        }
#endif
        // Finishes the columns left over by the vector loop.
        for (; x < width; ++x) sums[x] = std::uint16_t(r0[x] + r4[x] + 4 * (r1[x] + r3[x]) + 6 * r2[x]);
        // The mirrored columns are copies of finished sums, so this has to follow the whole
        // vertical pass.
        sums[-2] = sums[left2];
        sums[-1] = sums[left1];
        sums[width] = sums[right0];
        sums[width + 1] = sums[right1];

        // Output x is the horizontal filter of sums[2x - 2 .. 2x + 2].
        const std::uint16_t *const from = sums - 2;
        std::uint8_t *out = dst.ptr<std::uint8_t>(y);
        x = 0;
#if defined(__SSE2__)
        // Pairs (even, odd) of sums as 32-bit lanes: four outputs per vector.
        const __m128i low16 = _mm_set1_epi32(0xffff), rounding = _mm_set1_epi32(128);
        // Computes outputs at to at + 3. In each 32-bit lane the even sum is the low half and the
        // odd one the high half, so for one output a holds s[0] and s[1], b holds s[2] and s[3],
        // and c holds s[4]. The weighted total can reach 256 * 255 = 65280, too much for signed
        // 16-bit lanes.
        const auto four = [&](int at) {
            const auto load = [&](int k) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + 2 * at + k));
            };
            const __m128i a = load(0), b = load(2), c = load(4);
            const __m128i evenB = _mm_and_si128(b, low16);
            const __m128i fours = _mm_add_epi32(_mm_add_epi32(_mm_srli_epi32(a, 16), _mm_srli_epi32(b, 16)), evenB);
            __m128i sum = _mm_add_epi32(_mm_and_si128(a, low16), _mm_and_si128(c, low16));
            sum = _mm_add_epi32(sum, _mm_slli_epi32(fours, 2));
            sum = _mm_add_epi32(sum, _mm_slli_epi32(evenB, 1));
            return _mm_srli_epi32(_mm_add_epi32(sum, rounding), 8);
        };
        for (; x + 8 <= dst.cols; x += 8) {
            // Each value is at most 255 after the shift, so the saturating packs change nothing.
            // The store writes exactly 8 bytes and leaves pixels after the row alone when `dst` is
            // a view.
            const __m128i words = _mm_packs_epi32(four(x), four(x + 4));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out + x), _mm_packus_epi16(words, words));
        }
#endif
        for (; x < dst.cols; ++x) {
            const std::uint16_t *s = from + 2 * x;
            // The weights add up to 256 over both directions. A flat area of 200 gives sums of
            // 3200 and a total of 51200; (51200 + 128) >> 8 is 200 again.
            out[x] = std::uint8_t((s[0] + 4 * (s[1] + s[3]) + 6 * s[2] + s[4] + 128) >> 8);
        }
    }
}

void scharrDerivatives(const cv::Mat &src, cv::Mat &dst, std::vector<std::int16_t> &scratch) {
    LUMORIX_CHECK(src.type() == CV_8UC1 && dst.type() == CV_16SC2 && src.size() == dst.size() && !src.empty(),
                  "derivatives need an 8-bit single-channel image and a 16-bit two-channel one of its size");
    const int width = src.cols, height = src.rows;
    const std::size_t stride = std::size_t(width) + 2 + kPadding;
    // Both rows share one buffer, `difference` starting one stride after `smooth`, so each has its
    // own mirrored columns and padding.
    if (scratch.size() < 2 * stride) scratch.resize(2 * stride);
    // smooth[j], difference[j] for j from -1 to width: the vertical (3 10 3)
    // smoothing and the vertical difference, the columns outside mirrored.
    std::int16_t *const smooth = scratch.data() + 1, *const difference = smooth + stride;
    // The columns copied to -1 and `width`. A single column is its own neighbour on both sides,
    // which makes dx 0.
    const int left = width > 1 ? 1 : 0, right = width > 1 ? width - 2 : 0;
    for (int y = 0; y < height; ++y) {
        // On the first row the row above is row 1, the same as the one below, so the vertical
        // difference and dy are 0 there. The last row behaves alike, and an image of one row uses
        // row 0 throughout.
        const std::uint8_t *above = src.ptr<std::uint8_t>(y > 0 ? y - 1 : height > 1 ? 1 : 0);
        const std::uint8_t *here = src.ptr<std::uint8_t>(y);
        const std::uint8_t *below = src.ptr<std::uint8_t>(y < height - 1 ? y + 1 : height > 1 ? height - 2 : 0);
        int x = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128(), three = _mm_set1_epi16(3), ten = _mm_set1_epi16(10);
        for (; x + 8 <= width; x += 8) {
            const auto load = [&](const std::uint8_t *row) {
                return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(row + x)), zero);
            };
            const __m128i a = load(above), b = load(here), c = load(below);
            // The smoothing is at most 16 * 255 = 4080 and the difference lies within 255 of zero,
            // so signed 16 bits hold both, and also dx and dy below.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(smooth + x),
                             _mm_add_epi16(_mm_mullo_epi16(_mm_add_epi16(a, c), three), _mm_mullo_epi16(b, ten)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(difference + x), _mm_sub_epi16(c, a));
        }
#endif
        for (; x < width; ++x) {
            smooth[x] = std::int16_t((above[x] + below[x]) * 3 + here[x] * 10);
            difference[x] = std::int16_t(below[x] - above[x]);
        }
        smooth[-1] = smooth[left];
        smooth[width] = smooth[right];
        difference[-1] = difference[left];
        difference[width] = difference[right];

        std::int16_t *out = dst.ptr<std::int16_t>(y);
        x = 0;
#if defined(__SSE2__)
        for (; x + 8 <= width; x += 8) {
            const auto load = [&](const std::int16_t *row) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i *>(row));
            };
            // The furthest load ends at index x + 8, at most `width`, which is the mirrored column
            // just filled.
            const __m128i dx = _mm_sub_epi16(load(smooth + x + 1), load(smooth + x - 1));
            const __m128i dy = _mm_add_epi16(
                _mm_mullo_epi16(_mm_add_epi16(load(difference + x - 1), load(difference + x + 1)), three),
                _mm_mullo_epi16(load(difference + x), ten));
            // Interleaves the two results into (dx, dy) pairs, the low four pixels first.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * x), _mm_unpacklo_epi16(dx, dy));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * x + 8), _mm_unpackhi_epi16(dx, dy));
        }
#endif
        for (; x < width; ++x) {
            // The result is not normalised: brightness rising by 1 per column gives smooth values
            // 16 apart and a dx of 32; rising by 1 per row gives a dy of (2 + 2) * 3 + 2 * 10 =
            // 32.
            out[2 * x] = std::int16_t(smooth[x + 1] - smooth[x - 1]);
            out[2 * x + 1] = std::int16_t((difference[x + 1] + difference[x - 1]) * 3 + difference[x] * 10);
        }
    }
}

}  // namespace tracker
