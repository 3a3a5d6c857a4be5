#include "util/image_remap.hpp"

#include <cstddef>
#include <cstring>
#include <vector>

#include "util/logging.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace util {

ImageRemap::~ImageRemap() = default;

namespace {

// Exact truncating division by 255 for every sum of four weighted bytes
// (at most 255 * 255): (s * 0x8081) >> 23 equals s / 255 for s < 2^16.
inline std::uint8_t div255(std::uint32_t s) { return std::uint8_t((s * 0x8081u) >> 23); }

class ImageRemapImpl final : public ImageRemap {
public:
    ImageRemapImpl(int srcWidth, int srcHeight, int dstWidth, int dstHeight, const MapFunction &map)
        : srcWidth(srcWidth), srcHeight(srcHeight) {
        table.resize(std::size_t(dstWidth) * std::size_t(dstHeight));
        // Usable positions keep all four samples inside the source.
        const double maxX = double(srcWidth) - 1.0;
        const double maxY = double(srcHeight) - 1.0;
        std::size_t k = 0;
        for (int i = 0; i < dstHeight; ++i) {
            for (int j = 0; j < dstWidth; ++j, ++k) {
                const Point p = map(j, i);
                Entry &e = table[k];
                // Written so that NaN fails every comparison.
                if (!(p.x >= 0.0f && p.y >= 0.0f && double(p.x) < maxX && double(p.y) < maxY)) {
                    e = Entry{kNoSource, 0, {0, 0, 0, 0}};
                    continue;
                }
                const int x0 = int(p.x);
                const int y0 = int(p.y);
                const float fx = p.x - float(x0);
                const float fy = p.y - float(y0);
                const int w00 = int((1.0f - fx) * (1.0f - fy) * 255.0f);
                const int w10 = int((1.0f - fy) * fx * 255.0f);
                const int w01 = int((1.0f - fx) * fy * 255.0f);
                int w11 = 255 - w00 - w10 - w01;
                if (w11 < 0) w11 = 0;
                e.x0 = std::uint16_t(x0);
                e.y0 = std::uint16_t(y0);
                e.w[0] = std::uint8_t(w00);
                e.w[1] = std::uint8_t(w10);
                e.w[2] = std::uint8_t(w01);
                e.w[3] = std::uint8_t(w11);
            }
        }
    }

    void remap(const std::uint8_t *src, int channels, int bytesPerChannel, bool bilinear,
               std::uint8_t *dst) const final {
        LUMORIX_ASSERT(!bilinear || bytesPerChannel == 1, 140);
        const int bytesPerPixel = channels * bytesPerChannel;
        switch (bytesPerPixel) {
        case 1: return bilinear ? remapBilinear<1>(src, dst) : remapNearest<1>(src, dst);
        case 2: return bilinear ? remapBilinear<2>(src, dst) : remapNearest<2>(src, dst);
        case 3: return bilinear ? remapBilinear<3>(src, dst) : remapNearest<3>(src, dst);
        case 4: return bilinear ? remapBilinear<4>(src, dst) : remapNearest<4>(src, dst);
        default: break;
        }
        LUMORIX_FATAL("unsupported bytes per pixel");
    }

private:
    template <int B>
    void remapBilinear(const std::uint8_t *src, std::uint8_t *dst) const {
        const std::size_t rowBytes = std::size_t(srcWidth) * B;
        // Colour pixels take a vector path that reads 4 bytes at the pixel (x0 + 1) of
        // each row, one past its end for 3 bytes per pixel; only the very end of the
        // source cannot allow that.
        const std::size_t sourceBytes = rowBytes * std::size_t(srcHeight);
        const std::size_t vectorLimit = sourceBytes >= 4 ? sourceBytes - 4 : 0;
        const Entry *e = table.data();
        const Entry *const end = e + table.size();
        for (; e != end; ++e, dst += B) {
            if (e->x0 == kNoSource) {
                for (int b = 0; b < B; ++b) dst[b] = 0;
                continue;
            }
            const std::uint8_t *p = src + (std::size_t(e->y0) * std::size_t(srcWidth) + e->x0) * B;
            const std::uint8_t *q = p + rowBytes;
#if defined(__SSE2__)
            if constexpr (B >= 3) {
                if (std::size_t(q - src) + B <= vectorLimit) {
                    bilinearPixelSse2<B>(p, q, e->w, dst);
                    continue;
                }
            }
#endif
            const std::uint32_t w0 = e->w[0], w1 = e->w[1], w2 = e->w[2], w3 = e->w[3];
            for (int b = 0; b < B; ++b) {
                dst[b] = div255(w0 * p[b] + w1 * p[B + b] + w2 * q[b] + w3 * q[B + b]);
            }
        }
    }

#if defined(__SSE2__)
    // One pixel of 3 or 4 bytes: the four bytes at p, p + B, q and q + B go to the
    // 16-bit lanes, are weighted and summed (every partial sum is at most 255 * 255,
    // so 16 bits hold it) and divided by 255 exactly as div255 does.
    template <int B>
    static void bilinearPixelSse2(const std::uint8_t *p, const std::uint8_t *q, const std::uint8_t *weights,
                                  std::uint8_t *out) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i w = _mm_unpacklo_epi8(_mm_cvtsi32_si128(load32(weights)), zero);
        const __m128i w01 = _mm_unpacklo_epi16(w, w);     // w0 w0 w1 w1 w2 w2 w3 w3
        const __m128i upper = _mm_unpacklo_epi32(w01, w01);  // w0 x4, w1 x4
        const __m128i lower = _mm_unpackhi_epi32(w01, w01);  // w2 x4, w3 x4
        const __m128i a = _mm_unpacklo_epi8(
            _mm_unpacklo_epi32(_mm_cvtsi32_si128(load32(p)), _mm_cvtsi32_si128(load32(p + B))), zero);
        const __m128i b = _mm_unpacklo_epi8(
            _mm_unpacklo_epi32(_mm_cvtsi32_si128(load32(q)), _mm_cvtsi32_si128(load32(q + B))), zero);
        __m128i sum = _mm_add_epi16(_mm_mullo_epi16(a, upper), _mm_mullo_epi16(b, lower));
        sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 8));
        sum = _mm_srli_epi16(_mm_mulhi_epu16(sum, _mm_set1_epi16(std::int16_t(0x8081))), 7);
        const int packed = _mm_cvtsi128_si32(_mm_packus_epi16(sum, sum));
        std::memcpy(out, &packed, B);
    }

    static int load32(const std::uint8_t *p) {
        int v;
        std::memcpy(&v, p, sizeof(v));
        return v;
    }
#endif

    template <int B>
    void remapNearest(const std::uint8_t *src, std::uint8_t *dst) const {
        const Entry *e = table.data();
        const Entry *const end = e + table.size();
        for (; e != end; ++e, dst += B) {
            if (e->x0 == kNoSource) {
                std::memset(dst, 0, B);
                continue;
            }
            std::memcpy(dst, src + (std::size_t(e->y0) * std::size_t(srcWidth) + e->x0) * B, B);
        }
    }

    const int srcWidth;
    const int srcHeight;
    std::vector<Entry> table;
};

}  // namespace

std::unique_ptr<ImageRemap> ImageRemap::create(int srcWidth, int srcHeight, int dstWidth, int dstHeight,
                                               const MapFunction &map) {
    LUMORIX_CHECK(srcWidth >= 0 && srcHeight >= 0 && dstWidth >= 0 && dstHeight >= 0,
                  "ImageRemap: negative size: source %dx%d, output %dx%d", srcWidth, srcHeight, dstWidth,
                  dstHeight);
    LUMORIX_CHECK(srcWidth <= kMaxSourceSize && srcHeight <= kMaxSourceSize,
                  "ImageRemap: source %dx%d exceeds %dx%d pixels", srcWidth, srcHeight, kMaxSourceSize,
                  kMaxSourceSize);
    return std::make_unique<ImageRemapImpl>(srcWidth, srcHeight, dstWidth, dstHeight, map);
}

}  // namespace util
