#include "slam/features/orb_filters.hpp"

#include <algorithm>
#include <cmath>

#include "util/cpu_features.hpp"
#include "util/logging.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if LUMORIX_AVX2_VARIANTS
#include <immintrin.h>
#endif

namespace slam {
namespace orb {
namespace {

/// Weights are fractions of 2^11.
constexpr int kWeightOne = 1 << 11;

/// A weight in 1/2048 units rounded to nearest (ties to even), as OpenCV
/// converts float to short.
std::int16_t weight(float fraction) {
    const long rounded = std::lrint(fraction * float(kWeightOne));
    return std::int16_t(std::clamp<long>(rounded, -32768, 32767));
}

/// The source coordinate of a target pixel centre, (i + 0.5) x scale - 0.5,
/// rounded to float. The product is stored before the subtraction: a fused
/// multiply-add would round once where OpenCV rounds twice.
float sourceCoordinate(int i, double scale) {
    volatile double product = (double(i) + 0.5) * scale;
    return float(product - 0.5);
}

/// One target pixel of the vertical pass from the horizontal passes `a` and
/// `b` (values up to 255 x 2048) and the weights of their rows: the two
/// products are taken in 16 bits (the value shifted right by 4, the high half
/// of the product kept), summed and rounded by 2 bits.
inline std::uint8_t blendRows(std::int32_t a, std::int32_t b, int wa, int wb) {
    const int sum = ((std::clamp(a >> 4, -32768, 32767) * wa) >> 16) + ((std::clamp(b >> 4, -32768, 32767) * wb) >> 16);
    return std::uint8_t(std::clamp((std::clamp(sum, -32768, 32767) + 2) >> 2, 0, 255));
}

/// Index of `p` in 0..n-1 mirrored at the edges without repeating them
/// (reflect-101): -1 is 1, n is n - 2.
int reflect101(int p, int n) {
    while (p < 0 || p >= n) p = p < 0 ? -p : 2 * n - 2 - p;
    return p;
}

/// The blur's horizontal sums are kept with the top bit flipped: signed 16-bit
/// values for the multiply-adds of the vertical pass.
constexpr std::uint16_t kFlip = 0x8000;
/// Rounding of the vertical pass, with the flip's 32768 x 256 (the kernel
/// sums to 256) given back.
constexpr int kBlurBias = 32768 * 256 + 32768;

constexpr int k0 = DescriptorBlur::kKernel[0], k1 = DescriptorBlur::kKernel[1];
constexpr int k2 = DescriptorBlur::kKernel[2], k3 = DescriptorBlur::kKernel[3];
static_assert(DescriptorBlur::kKernel[4] == k2 && DescriptorBlur::kKernel[5] == k1 &&
                  DescriptorBlur::kKernel[6] == k0 && k0 + k1 + k2 + k3 + k2 + k1 + k0 == 256,
              "the passes use a symmetric kernel summing to 256");

/// Horizontal blur sums (flipped) of columns from..to-1 of a row of `cols`
/// pixels, mirrored at its ends.
void blurSums(const std::uint8_t *in, std::uint16_t *out, int from, int to, int cols) {
    for (int x = from; x < to; ++x) {
        const auto at = [&](int i) { return int(in[reflect101(x + i, cols)]); };
        out[x] = std::uint16_t((k0 * (at(-3) + at(3)) + k1 * (at(-2) + at(2)) + k2 * (at(-1) + at(1)) + k3 * at(0)) ^ kFlip);
    }
}

/// The vertical blur of columns x..cols-1 from the sums of the seven rows `h`.
void blurColumns(const std::uint16_t *const *h, std::uint8_t *out, int x, int cols) {
    const auto at = [&](int j) { return int(std::int16_t(h[j][x])); };
    for (; x < cols; ++x) {
        const int sum = k0 * (at(0) + at(6)) + k1 * (at(1) + at(5)) + k2 * (at(2) + at(4)) + k3 * at(3);
        out[x] = std::uint8_t(std::min((sum + kBlurBias) >> 16, 255));
    }
}

// The vector loops below take `count` sums from `p` on: sum x of
// p[x] .. p[x + 6], reading up to p[count + 5].

#if defined(__SSE2__)
int blurSumsSse2(const std::uint8_t *p, std::uint16_t *out, int cols) {
    const __m128i zero = _mm_setzero_si128(), flip = _mm_set1_epi16(std::int16_t(kFlip));
    const __m128i w0 = _mm_set1_epi16(k0), w1 = _mm_set1_epi16(k1), w2 = _mm_set1_epi16(k2), w3 = _mm_set1_epi16(k3);
    int x = 0;
    // Sums of up to 255 x 256 fit 16 bits unsigned: the wrapping adds are exact.
    for (; x + 16 <= cols; x += 16) {
        __m128i v[7];
#pragma GCC unroll 7
        for (int i = 0; i < 7; ++i) v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + x + i));
        for (int half = 0; half < 2; ++half) {
            const auto widen = [&](int i) { return half ? _mm_unpackhi_epi8(v[i], zero) : _mm_unpacklo_epi8(v[i], zero); };
            const __m128i sum = _mm_add_epi16(
                _mm_add_epi16(_mm_mullo_epi16(_mm_add_epi16(widen(0), widen(6)), w0),
                              _mm_mullo_epi16(_mm_add_epi16(widen(1), widen(5)), w1)),
                _mm_add_epi16(_mm_mullo_epi16(_mm_add_epi16(widen(2), widen(4)), w2), _mm_mullo_epi16(widen(3), w3)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x + 8 * half), _mm_xor_si128(sum, flip));
        }
    }
    return x;
}

int blurColumnsSse2(const std::uint16_t *const *h, std::uint8_t *out, int cols) {
    const __m128i w01 = _mm_set1_epi32(k0 | (k1 << 16)), w23 = _mm_set1_epi32(k2 | (k3 << 16));
    const __m128i w45 = _mm_set1_epi32(k2 | (k1 << 16)), w6 = _mm_set1_epi32(k0);
    const __m128i bias = _mm_set1_epi32(kBlurBias);
    int x = 0;
    for (; x + 8 <= cols; x += 8) {
        __m128i v[7];
#pragma GCC unroll 7
        for (int j = 0; j < 7; ++j) v[j] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h[j] + x));
        __m128i halves[2];
        for (int half = 0; half < 2; ++half) {
            // Rows paired in 16-bit lanes, multiplied and added in 32 bits.
            const auto pair = [&](int a, int b) { return half ? _mm_unpackhi_epi16(v[a], v[b]) : _mm_unpacklo_epi16(v[a], v[b]); };
            const __m128i sum = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(pair(0, 1), w01), _mm_madd_epi16(pair(2, 3), w23)),
                                              _mm_add_epi32(_mm_madd_epi16(pair(4, 5), w45), _mm_madd_epi16(pair(6, 6), w6)));
            halves[half] = _mm_srai_epi32(_mm_add_epi32(sum, bias), 16);
        }
        const __m128i words = _mm_packs_epi32(halves[0], halves[1]);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + x), _mm_packus_epi16(words, words));
    }
    return x;
}

int blendRowsSse2(const std::int32_t *a, const std::int32_t *b, int wa, int wb, std::uint8_t *out, int dw) {
    const __m128i va = _mm_set1_epi16(std::int16_t(wa)), vb = _mm_set1_epi16(std::int16_t(wb));
    const __m128i two = _mm_set1_epi16(2);
    const auto load = [](const std::int32_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
    int x = 0;
    for (; x + 8 <= dw; x += 8) {
        const __m128i pa = _mm_packs_epi32(_mm_srai_epi32(load(a + x), 4), _mm_srai_epi32(load(a + x + 4), 4));
        const __m128i pb = _mm_packs_epi32(_mm_srai_epi32(load(b + x), 4), _mm_srai_epi32(load(b + x + 4), 4));
        const __m128i sum = _mm_adds_epi16(_mm_mulhi_epi16(pa, va), _mm_mulhi_epi16(pb, vb));
        const __m128i rounded = _mm_srai_epi16(_mm_adds_epi16(sum, two), 2);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + x), _mm_packus_epi16(rounded, rounded));
    }
    return x;
}
#endif

#if LUMORIX_AVX2_VARIANTS
// The loops above, 16 pixels at a time.

LUMORIX_AVX2_TARGET int blurSumsAvx2(const std::uint8_t *p, std::uint16_t *out, int cols) {
    const __m256i flip = _mm256_set1_epi16(std::int16_t(kFlip));
    const __m256i w0 = _mm256_set1_epi16(k0), w1 = _mm256_set1_epi16(k1);
    const __m256i w2 = _mm256_set1_epi16(k2), w3 = _mm256_set1_epi16(k3);
    int x = 0;
    for (; x + 16 <= cols; x += 16) {
        __m256i v[7];
#pragma GCC unroll 7
        for (int i = 0; i < 7; ++i)
            v[i] = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + x + i)));
        const __m256i sum = _mm256_add_epi16(
            _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(v[0], v[6]), w0),
                             _mm256_mullo_epi16(_mm256_add_epi16(v[1], v[5]), w1)),
            _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(v[2], v[4]), w2), _mm256_mullo_epi16(v[3], w3)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x), _mm256_xor_si256(sum, flip));
    }
    return x;
}

LUMORIX_AVX2_TARGET int blurColumnsAvx2(const std::uint16_t *const *h, std::uint8_t *out, int cols) {
    const __m256i w01 = _mm256_set1_epi32(k0 | (k1 << 16)), w23 = _mm256_set1_epi32(k2 | (k3 << 16));
    const __m256i w45 = _mm256_set1_epi32(k2 | (k1 << 16)), w6 = _mm256_set1_epi32(k0);
    const __m256i bias = _mm256_set1_epi32(kBlurBias);
    int x = 0;
    for (; x + 16 <= cols; x += 16) {
        __m256i v[7];
#pragma GCC unroll 7
        for (int j = 0; j < 7; ++j) v[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(h[j] + x));
        // Unpacking and packing within each 128-bit lane keeps the pixel order.
        const __m256i low = _mm256_srai_epi32(
            _mm256_add_epi32(
                _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(v[0], v[1]), w01),
                                                  _mm256_madd_epi16(_mm256_unpacklo_epi16(v[2], v[3]), w23)),
                                 _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(v[4], v[5]), w45),
                                                  _mm256_madd_epi16(_mm256_unpacklo_epi16(v[6], v[6]), w6))),
                bias),
            16);
        const __m256i high = _mm256_srai_epi32(
            _mm256_add_epi32(
                _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(v[0], v[1]), w01),
                                                  _mm256_madd_epi16(_mm256_unpackhi_epi16(v[2], v[3]), w23)),
                                 _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(v[4], v[5]), w45),
                                                  _mm256_madd_epi16(_mm256_unpackhi_epi16(v[6], v[6]), w6))),
                bias),
            16);
        const __m256i words = _mm256_packs_epi32(low, high);
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0xD8);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm256_castsi256_si128(bytes));
    }
    return x;
}

/// 16 horizontal-pass values shifted right by 4 and packed to 16 bits, in order.
LUMORIX_AVX2_TARGET inline __m256i shiftedWords(const std::int32_t *p) {
    const __m256i first = _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), 4);
    const __m256i second = _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 8)), 4);
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(first, second), 0xD8);
}

LUMORIX_AVX2_TARGET int blendRowsAvx2(const std::int32_t *a, const std::int32_t *b, int wa, int wb, std::uint8_t *out,
                                      int dw) {
    const __m256i va = _mm256_set1_epi16(std::int16_t(wa)), vb = _mm256_set1_epi16(std::int16_t(wb));
    const __m256i two = _mm256_set1_epi16(2);
    int x = 0;
    for (; x + 16 <= dw; x += 16) {
        const __m256i sum = _mm256_adds_epi16(_mm256_mulhi_epi16(shiftedWords(a + x), va),
                                              _mm256_mulhi_epi16(shiftedWords(b + x), vb));
        const __m256i rounded = _mm256_srai_epi16(_mm256_adds_epi16(sum, two), 2);
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(rounded, rounded), 0xD8);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm256_castsi256_si128(bytes));
    }
    return x;
}

/// The horizontal pass of the blocks of 16 target columns that have a start:
/// each half of 8 reads 16 source bytes from its start, shuffles them into
/// pairs of 16-bit values and multiplies and adds them with the weights.
LUMORIX_AVX2_TARGET void resizeBlocksAvx2(const std::uint8_t *row, std::int32_t *out, int blocks,
                                          const std::int32_t *starts, const std::uint8_t *shuffles,
                                          const std::int16_t *weights) {
    for (int block = 0; block < blocks; ++block) {
        if (starts[2 * block] < 0) continue;
        const __m256i source = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + starts[2 * block]))),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + starts[2 * block + 1])), 1);
        const __m256i *shuffle = reinterpret_cast<const __m256i *>(shuffles + 64 * block);
        const __m256i *weight = reinterpret_cast<const __m256i *>(weights + 32 * block);
        // Columns 0-3 | 8-11 and 4-7 | 12-15 of the block.
        const __m256i first = _mm256_madd_epi16(_mm256_shuffle_epi8(source, _mm256_loadu_si256(shuffle)),
                                                _mm256_loadu_si256(weight));
        const __m256i second = _mm256_madd_epi16(_mm256_shuffle_epi8(source, _mm256_loadu_si256(shuffle + 1)),
                                                 _mm256_loadu_si256(weight + 1));
        std::int32_t *o = out + 16 * block;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), _mm256_permute2x128_si256(first, second, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + 8), _mm256_permute2x128_si256(first, second, 0x31));
    }
}
#endif

}  // namespace

void BilinearResizer::prepare(cv::Size source, cv::Size target) {
    sourceSize = source;
    targetSize = target;
    const int sw = source.width, sh = source.height, dw = target.width, dh = target.height;
    const double scaleX = 1.0 / (double(dw) / double(sw)), scaleY = 1.0 / (double(dh) / double(sh));
    columns.resize(std::size_t(dw));
    columnWeights.resize(2 * std::size_t(dw));
    edgeColumn = dw;
    for (int dx = 0; dx < dw; ++dx) {
        float fx = sourceCoordinate(dx, scaleX);
        int sx = int(std::floor(fx));
        fx -= float(sx);
        if (sx < 0) fx = 0.0f, sx = 0;
        if (sx + 1 >= sw) {
            // No right neighbour: this column and all after it copy the last one.
            edgeColumn = std::min(edgeColumn, dx);
            if (sx >= sw - 1) fx = 0.0f, sx = sw - 1;
        }
        columns[std::size_t(dx)] = sx;
        columnWeights[2 * std::size_t(dx)] = weight(1.0f - fx);
        columnWeights[2 * std::size_t(dx) + 1] = weight(fx);
    }
    rows.resize(2 * std::size_t(dh));
    rowWeights.resize(2 * std::size_t(dh));
    for (int dy = 0; dy < dh; ++dy) {
        float fy = sourceCoordinate(dy, scaleY);
        const int sy = int(std::floor(fy));
        fy -= float(sy);
        // Rows outside the image are clamped; the weights stay as computed.
        rows[2 * std::size_t(dy)] = std::clamp(sy, 0, sh - 1);
        rows[2 * std::size_t(dy) + 1] = std::clamp(sy + 1, 0, sh - 1);
        rowWeights[2 * std::size_t(dy)] = weight(1.0f - fy);
        rowWeights[2 * std::size_t(dy) + 1] = weight(fy);
    }
    for (std::vector<std::int32_t> &pass : passes) pass.resize(std::size_t(dw));

    // Blocks for the wide variant: both halves inside the row, before the
    // edge columns, and their 8 pairs of source pixels within 16 bytes.
    const std::size_t blocks = std::size_t(dw / 16);
    blockStarts.assign(2 * blocks, -1);
    blockShuffles.assign(64 * blocks, 0x80);  // 0x80: a zero byte
    blockWeights.assign(32 * blocks, 0);
    for (std::size_t block = 0; block < blocks; ++block) {
        bool wide = true;
        for (std::size_t half = 0; half < 2; ++half) {
            const std::size_t first = 16 * block + 8 * half;
            const int start = columns[first];
            wide = wide && int(first) + 8 <= edgeColumn && start + 16 <= sw && columns[first + 7] + 1 - start < 16;
        }
        if (!wide) continue;
        for (std::size_t half = 0; half < 2; ++half) {
            const std::size_t first = 16 * block + 8 * half;
            blockStarts[2 * block + half] = columns[first];
            for (std::size_t m = 0; m < 8; ++m) {
                // Column m of the half: register m / 4, 128-bit lane `half`, 32-bit element m % 4.
                const std::size_t dx = first + m;
                const std::uint8_t offset = std::uint8_t(columns[dx] - columns[first]);
                std::uint8_t *shuffle = &blockShuffles[64 * block + 32 * (m / 4) + 16 * half + 4 * (m % 4)];
                shuffle[0] = offset;
                shuffle[2] = std::uint8_t(offset + 1);
                std::int16_t *w = &blockWeights[32 * block + 16 * (m / 4) + 8 * half + 2 * (m % 4)];
                w[0] = columnWeights[2 * dx];
                w[1] = columnWeights[2 * dx + 1];
            }
        }
    }
}

void BilinearResizer::horizontal(const std::uint8_t *row, std::int32_t *out) const {
    const int dw = targetSize.width;
    const std::int32_t *sx = columns.data();
    const std::int16_t *w = columnWeights.data();
    const auto scalar = [&](int from, int to) {
        int dx = from;
        for (const int end = std::min(to, edgeColumn); dx < end; ++dx) {
            const std::uint8_t *s = row + sx[dx];
            out[dx] = s[0] * w[2 * dx] + s[1] * w[2 * dx + 1];
        }
        for (; dx < to; ++dx) out[dx] = row[sx[dx]] * kWeightOne;
    };
#if LUMORIX_AVX2_VARIANTS
    if (util::useAvx2()) {
        const int blocks = dw / 16;
        resizeBlocksAvx2(row, out, blocks, blockStarts.data(), blockShuffles.data(), blockWeights.data());
        for (int block = 0; block < blocks; ++block)
            if (blockStarts[2 * std::size_t(block)] < 0) scalar(16 * block, 16 * block + 16);
        scalar(16 * blocks, dw);
        return;
    }
#endif
    scalar(0, dw);
}

void BilinearResizer::resize(const cv::Mat &source, cv::Mat &target) {
    LUMORIX_CHECK(source.type() == CV_8UC1 && target.type() == CV_8UC1 && !source.empty() && !target.empty(),
                  "bilinear resize needs two non-empty 8-bit grey images");
    if (source.size() != sourceSize || target.size() != targetSize) prepare(source.size(), target.size());
    passRow[0] = passRow[1] = -1;  // new image content
    // The horizontal pass of a source row, kept in the slot that does not
    // hold `other` (the row the same target row also needs).
    const auto pass = [&](int row, int other) -> const std::int32_t * {
        for (int s = 0; s < 2; ++s)
            if (passRow[s] == row) return passes[s].data();
        const int s = passRow[0] == other ? 1 : 0;
        horizontal(source.ptr<std::uint8_t>(row), passes[s].data());
        passRow[s] = row;
        return passes[s].data();
    };
#if LUMORIX_AVX2_VARIANTS
    const bool avx2 = util::useAvx2();
#endif
    const int dw = targetSize.width;
    for (int dy = 0; dy < targetSize.height; ++dy) {
        const int r0 = rows[2 * std::size_t(dy)], r1 = rows[2 * std::size_t(dy) + 1];
        const std::int32_t *a = pass(r0, r1);
        const std::int32_t *b = pass(r1, r0);
        const int wa = rowWeights[2 * std::size_t(dy)], wb = rowWeights[2 * std::size_t(dy) + 1];
        std::uint8_t *out = target.ptr<std::uint8_t>(dy);
        int x = 0;
#if LUMORIX_AVX2_VARIANTS
        if (avx2) x = blendRowsAvx2(a, b, wa, wb, out, dw);
#endif
#if defined(__SSE2__)
        x += blendRowsSse2(a + x, b + x, wa, wb, out + x, dw - x);
#endif
        for (; x < dw; ++x) out[x] = blendRows(a[x], b[x], wa, wb);
    }
}

void DescriptorBlur::blur(const cv::Mat &source, cv::Mat &target) {
    LUMORIX_CHECK(source.type() == CV_8UC1 && source.rows >= 4 && source.cols >= 4 && source.data != target.data,
                  "the descriptor blur needs an 8-bit grey image of at least 4 x 4 and another target");
    target.create(source.size(), CV_8UC1);
    const int rows = source.rows, cols = source.cols;
    const std::size_t stride = (std::size_t(cols) + 15) & ~std::size_t(15);
    sums.resize(7 * stride);
#if LUMORIX_AVX2_VARIANTS
    const bool avx2 = util::useAvx2();
#endif

    // Row r's horizontal sums go to slot r % 7: the rows one target row reads
    // (r - 3 .. r + 3, mirrored at the edges) are seven consecutive rows at most.
    const auto horizontal = [&](int r) {
        const std::uint8_t *in = source.ptr<std::uint8_t>(r);
        std::uint16_t *out = &sums[std::size_t(r % 7) * stride];
        // Columns 3..cols-4 need no mirrored pixels: from column x - 3 on.
        const int inner = cols - 6;
        int x = 0;
#if LUMORIX_AVX2_VARIANTS
        if (avx2) x = blurSumsAvx2(in, out + 3, inner);
#endif
#if defined(__SSE2__)
        x += blurSumsSse2(in + x, out + 3 + x, inner - x);
#endif
        blurSums(in, out, 0, 3, cols);
        blurSums(in, out, 3 + x, cols, cols);
    };

    int done = -1;  // the last row with its horizontal sums in the ring
    for (int y = 0; y < rows; ++y) {
        while (done < std::min(rows - 1, y + 3)) horizontal(++done);
        const std::uint16_t *h[7];
        for (int j = 0; j < 7; ++j) h[j] = &sums[std::size_t(reflect101(y - 3 + j, rows) % 7) * stride];
        std::uint8_t *out = target.ptr<std::uint8_t>(y);
        int x = 0;
#if LUMORIX_AVX2_VARIANTS
        if (avx2) x = blurColumnsAvx2(h, out, cols);
#endif
#if defined(__SSE2__)
        const std::uint16_t *shifted[7];
        for (int j = 0; j < 7; ++j) shifted[j] = h[j] + x;
        x += blurColumnsSse2(shifted, out + x, cols - x);
#endif
        blurColumns(h, out, x, cols);
    }
}

}  // namespace orb
}  // namespace slam
