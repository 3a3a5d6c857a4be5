#include "tracker/optical_flow.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "parameters/parameters.hpp"
#include "tracker/records/feature.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

/// True when a window whose top-left corner is `corner` starts at a pixel
/// floor(corner) in [-window, cols) x [-window, rows). Compared in floating
/// point, so that NaN and positions beyond int's range are refused before
/// anything converts them.
bool flowWindowInRange(cv::Point2f corner, int window, int cols, int rows) {
    return corner.x >= float(-window) && corner.x < float(cols) && corner.y >= float(-window) &&
           corner.y < float(rows);
}

/// One pyramid level as the flow reads it: the grey image with the margins
/// its pyramid keeps around it (at least the window side on every side).
struct Level {
    const std::uint8_t *origin = nullptr;  // pixel (0, 0)
    std::ptrdiff_t step = 0;
    int cols = 0, rows = 0;
    int right = 0;  // margin columns right of the image

    const std::uint8_t *row(int y) const { return origin + std::ptrdiff_t(y) * step; }
};

Level levelOf(const cv::Mat &grey, int window) {
    LUMORIX_ASSERT(grey.type() == CV_8UC1, __LINE__);
    cv::Size whole;
    cv::Point offset;
    grey.locateROI(whole, offset);
    // The window reads up to its side beyond the image, the derivatives one
    // pixel more: pyramids of ImagePyramid::Factory have that margin.
    LUMORIX_ASSERT(offset.x >= window && offset.y >= window && whole.width - offset.x - grey.cols >= window &&
                       whole.height - offset.y - grey.rows >= window,
                   __LINE__);
    return Level{grey.data, std::ptrdiff_t(grey.step[0]), grey.cols, grey.rows, whole.width - offset.x - grey.cols};
}

/// One row of the template's grid at the image's edge: grey values and
/// Scharr derivatives (3 10 3 smoothing across the difference; the kernel's
/// weight of 32 divided out: grey levels per pixel) for the columns [first,
/// last) inside the image.
inline void gridRow(const std::uint8_t *__restrict up, const std::uint8_t *__restrict row,
                    const std::uint8_t *__restrict down, float *__restrict g, float *__restrict dx,
                    float *__restrict dy, int first, int last) {
    for (int c = first; c < last; ++c) {
        const int h = 3 * (int(up[c + 1]) - int(up[c - 1]) + int(down[c + 1]) - int(down[c - 1])) +
                      10 * (int(row[c + 1]) - int(row[c - 1]));
        const int v = 3 * (int(down[c - 1]) - int(up[c - 1]) + int(down[c + 1]) - int(up[c + 1])) +
                      10 * (int(down[c]) - int(up[c]));
        g[c] = float(row[c]);
        dx[c] = float(h) * (1.0f / 32.0f);
        dy[c] = float(v) * (1.0f / 32.0f);
    }
}

/// One template row at the image's edge: bilinear samples of the grey values
/// and gradients of two grid rows, and the structure tensor's per-column sums.
/// `Window` above 0 is the window side known when compiling (the loop then
/// unrolls).
template <int Window>
inline void interpolateTemplateRow(const float *__restrict g0, const float *__restrict dx0, const float *__restrict dy0,
                                   int side, float w00, float w01, float w10, float w11, float *__restrict t,
                                   float *__restrict tx, float *__restrict ty, float *__restrict sxx,
                                   float *__restrict sxy, float *__restrict syy, int window) {
    const float *__restrict g1 = g0 + side;
    const float *__restrict dx1 = dx0 + side;
    const float *__restrict dy1 = dy0 + side;
    const int n = Window > 0 ? Window : window;
    for (int c = 0; c < n; ++c) {
        t[c] = w00 * g0[c] + w01 * g0[c + 1] + w10 * g1[c] + w11 * g1[c + 1];
        const float ix = w00 * dx0[c] + w01 * dx0[c + 1] + w10 * dx1[c] + w11 * dx1[c + 1];
        const float iy = w00 * dy0[c] + w01 * dy0[c + 1] + w10 * dy1[c] + w11 * dy1[c + 1];
        tx[c] = ix;
        ty[c] = iy;
        sxx[c] += ix * ix;
        sxy[c] += ix * iy;
        syy[c] += iy * iy;
    }
}

/// The target window's rows blended horizontally: row r of `out` holds
/// (1 - fx) J(x, y + r) + fx J(x + 1, y + r) for the window's columns, for
/// the window's rows and one more.
template <int Window>
inline void blendTargetRows(const std::uint8_t *origin, std::ptrdiff_t step, float fx, float *__restrict out,
                            int window) {
    const int n = Window > 0 ? Window : window;
    const float gx = 1.0f - fx;
    for (int r = 0; r <= n; ++r) {
        const std::uint8_t *__restrict row = origin + std::ptrdiff_t(r) * step;
        float *__restrict o = out + r * n;
        for (int c = 0; c < n; ++c) o[c] = gx * float(row[c]) + fx * float(row[c + 1]);
    }
}

/// Mixes two blended rows vertically: (1 - fy) h0 + fy h1.
template <int Window>
inline void mixRows(const float *__restrict h0, const float *__restrict h1, float fy, float *__restrict out,
                    int window) {
    const int n = Window > 0 ? Window : window;
    const float gy = 1.0f - fy;
    for (int c = 0; c < n; ++c) out[c] = gy * h0[c] + fy * h1[c];
}

/// One template row from a sampled grid one pixel wider on every side (row
/// `p` is the grid row above the template row): grey values, Scharr
/// derivatives in grey levels per pixel, the structure tensor's per-column
/// sums.
template <int Window>
inline void templateRow(const float *__restrict p, int wide, float *__restrict t, float *__restrict tx,
                        float *__restrict ty, float *__restrict sxx, float *__restrict sxy, float *__restrict syy,
                        int window) {
    const int n = Window > 0 ? Window : window;
    const int stride = Window > 0 ? Window + 2 : wide;
    const float *__restrict up = p;
    const float *__restrict row = p + stride;
    const float *__restrict down = p + 2 * stride;
    for (int c = 0; c < n; ++c) {
        const float ix =
            (3.0f * (up[c + 2] - up[c] + down[c + 2] - down[c]) + 10.0f * (row[c + 2] - row[c])) * (1.0f / 32.0f);
        const float iy =
            (3.0f * (down[c] - up[c] + down[c + 2] - up[c + 2]) + 10.0f * (down[c + 1] - up[c + 1])) * (1.0f / 32.0f);
        t[c] = row[c + 1];
        tx[c] = ix;
        ty[c] = iy;
        sxx[c] += ix * ix;
        sxy[c] += ix * iy;
        syy[c] += iy * iy;
    }
}

/// One target row (two blended rows mixed vertically) against the template:
/// per-column sums of the residual times the template's gradients.
template <int Window>
inline void accumulateRow(const float *__restrict h0, const float *__restrict h1, float fy, const float *__restrict t,
                          const float *__restrict tx, const float *__restrict ty, float *__restrict bx,
                          float *__restrict by, int window) {
    const int n = Window > 0 ? Window : window;
    const float gy = 1.0f - fy;
    for (int c = 0; c < n; ++c) {
        const float difference = gy * h0[c] + fy * h1[c] - t[c];
        bx[c] += difference * tx[c];
        by[c] += difference * ty[c];
    }
}

#if defined(__SSE2__)
// Window 11 (the default) in SSE2: template rows of 12 floats, three vectors,
// the twelfth column a pad whose grey value and gradients are zero. Each lane
// does the float operations of the scalar helpers above in their order (no
// sum is reordered; the per-column sums are reduced in double, column by
// column, as there): the results equal theirs to the bit.
constexpr int kPitch11 = 12;

/// Sixteen bytes as floats: columns 0-3, 4-7, 8-11 and 12-15.
inline void bytesToFloats(__m128i bytes, __m128 out[4]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
    out[0] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(low, zero));
    out[1] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(low, zero));
    out[2] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(high, zero));
    out[3] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(high, zero));
}

/// (1 - fx) row[c] + fx row[c + 1] for the columns 0 to 4 Vectors - 1, as
/// blendTargetRows. Reads the sixteen bytes row[0..15]; row[16] counts as 0
/// (only a pad column reads it).
template <int Vectors>
inline void blendRow(const std::uint8_t *row, __m128 gx, __m128 fx, __m128 out[]) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row));
    __m128 left[4], right[4];
    bytesToFloats(bytes, left);
    bytesToFloats(_mm_srli_si128(bytes, 1), right);
    for (int v = 0; v < Vectors; ++v) out[v] = _mm_add_ps(_mm_mul_ps(gx, left[v]), _mm_mul_ps(fx, right[v]));
}

/// The template of window 11 inside the image, as the scalar inside path
/// computes it: the grid one pixel wider on every side sampled at the
/// window's sub-pixel position (`corner` is its top-left byte, (ax, ay) the
/// fraction), the template rows at pitch 12 (pad column zero) and the
/// structure tensor. Reads rows 0-13 and bytes 0-15 from `corner`.
inline void template11(const std::uint8_t *corner, std::ptrdiff_t step, float ax, float ay, float *__restrict t,
                       float *__restrict tx, float *__restrict ty, double &a11, double &a12, double &a22) {
    constexpr int kWide = 13;
    alignas(16) float grid[kWide][16];
    const __m128 axv = _mm_set1_ps(ax), gxv = _mm_set1_ps(1.0f - ax);
    const __m128 ayv = _mm_set1_ps(ay), gyv = _mm_set1_ps(1.0f - ay);
    __m128 h0[4], h1[4];
    blendRow<4>(corner, gxv, axv, h0);
    for (int r = 0; r < kWide; ++r) {
        blendRow<4>(corner + std::ptrdiff_t(r + 1) * step, gxv, axv, h1);
        for (int v = 0; v < 4; ++v) {
            _mm_store_ps(grid[r] + 4 * v, _mm_add_ps(_mm_mul_ps(gyv, h0[v]), _mm_mul_ps(ayv, h1[v])));
            h0[v] = h1[v];
        }
    }
    const __m128 three = _mm_set1_ps(3.0f), ten = _mm_set1_ps(10.0f), scale = _mm_set1_ps(1.0f / 32.0f);
    const __m128 keep[3] = {_mm_castsi128_ps(_mm_set1_epi32(-1)), _mm_castsi128_ps(_mm_set1_epi32(-1)),
                            _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0))};
    __m128 sxx[3], sxy[3], syy[3];
    for (int v = 0; v < 3; ++v) sxx[v] = sxy[v] = syy[v] = _mm_setzero_ps();
    for (int r = 0; r < 11; ++r) {
        const float *up = grid[r], *row = grid[r + 1], *down = grid[r + 2];
        for (int v = 0; v < 3; ++v) {
            const int c = 4 * v;
            const __m128 u0 = _mm_loadu_ps(up + c), u1 = _mm_loadu_ps(up + c + 1), u2 = _mm_loadu_ps(up + c + 2);
            const __m128 d0 = _mm_loadu_ps(down + c), d1 = _mm_loadu_ps(down + c + 1), d2 = _mm_loadu_ps(down + c + 2);
            const __m128 r0 = _mm_loadu_ps(row + c), r1 = _mm_loadu_ps(row + c + 1), r2 = _mm_loadu_ps(row + c + 2);
            const __m128 ix =
                _mm_and_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(three, _mm_sub_ps(_mm_add_ps(_mm_sub_ps(u2, u0), d2), d0)),
                                                 _mm_mul_ps(ten, _mm_sub_ps(r2, r0))),
                                      scale),
                           keep[v]);
            const __m128 iy =
                _mm_and_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(three, _mm_sub_ps(_mm_add_ps(_mm_sub_ps(d0, u0), d2), u2)),
                                                 _mm_mul_ps(ten, _mm_sub_ps(d1, u1))),
                                      scale),
                           keep[v]);
            float *out = t + r * kPitch11 + c;
            _mm_storeu_ps(out, _mm_and_ps(r1, keep[v]));
            _mm_storeu_ps(tx + r * kPitch11 + c, ix);
            _mm_storeu_ps(ty + r * kPitch11 + c, iy);
            sxx[v] = _mm_add_ps(sxx[v], _mm_mul_ps(ix, ix));
            sxy[v] = _mm_add_ps(sxy[v], _mm_mul_ps(ix, iy));
            syy[v] = _mm_add_ps(syy[v], _mm_mul_ps(iy, iy));
        }
    }
    alignas(16) float xx[kPitch11], xy[kPitch11], yy[kPitch11];
    for (int v = 0; v < 3; ++v) {
        _mm_store_ps(xx + 4 * v, sxx[v]);
        _mm_store_ps(xy + 4 * v, sxy[v]);
        _mm_store_ps(yy + 4 * v, syy[v]);
    }
    a11 = a12 = a22 = 0.0;
    for (int c = 0; c < 11; ++c) {
        a11 += xx[c];
        a12 += xy[c];
        a22 += yy[c];
    }
}

/// One Gauss-Newton right-hand side of window 11, as blendTargetRows and
/// accumulateRow compute it: the target window at `origin` (its top-left
/// byte) shifted by (fx, fy), against the template at pitch 12. Reads rows
/// 0-11 and bytes 0-15 from `origin`.
inline void rightHandSide11(const std::uint8_t *origin, std::ptrdiff_t step, float fx, float fy,
                            const float *__restrict t, const float *__restrict tx, const float *__restrict ty,
                            double &b1, double &b2) {
    const __m128 fxv = _mm_set1_ps(fx), gxv = _mm_set1_ps(1.0f - fx);
    const __m128 fyv = _mm_set1_ps(fy), gyv = _mm_set1_ps(1.0f - fy);
    __m128 bx[3], by[3], h0[3], h1[3];
    for (int v = 0; v < 3; ++v) bx[v] = by[v] = _mm_setzero_ps();
    blendRow<3>(origin, gxv, fxv, h0);
    for (int r = 0; r < 11; ++r) {
        blendRow<3>(origin + std::ptrdiff_t(r + 1) * step, gxv, fxv, h1);
        const int at = r * kPitch11;
        for (int v = 0; v < 3; ++v) {
            const __m128 difference =
                _mm_sub_ps(_mm_add_ps(_mm_mul_ps(gyv, h0[v]), _mm_mul_ps(fyv, h1[v])), _mm_loadu_ps(t + at + 4 * v));
            bx[v] = _mm_add_ps(bx[v], _mm_mul_ps(difference, _mm_loadu_ps(tx + at + 4 * v)));
            by[v] = _mm_add_ps(by[v], _mm_mul_ps(difference, _mm_loadu_ps(ty + at + 4 * v)));
            h0[v] = h1[v];
        }
    }
    alignas(16) float sx[kPitch11], sy[kPitch11];
    for (int v = 0; v < 3; ++v) {
        _mm_store_ps(sx + 4 * v, bx[v]);
        _mm_store_ps(sy + 4 * v, by[v]);
    }
    b1 = b2 = 0.0;
    for (int c = 0; c < 11; ++c) {
        b1 += sx[c];
        b2 += sy[c];
    }
}
#endif

/// Pyramidal Lucas-Kanade flow (Bouguet's formulation) on the grey levels of
/// two pyramids. Per point, from the coarsest level to level 0: the template
/// is the source window sampled bilinearly at the point, with the gradients
/// of the Scharr kernel (3 10 3) computed for the window only (zero outside
/// the image, the image mirrored at its edge as the pyramid's margins hold
/// it: the values of the derivative images OpenCV's flow reads, sampled the
/// same way); its 2 x 2 structure tensor must have a smallest
/// eigenvalue per window pixel of at least opticalFlowMinEigenThreshold
/// (gradients in grey levels per pixel, divided by 1024 as the flow has
/// always measured it) or the point is not found (at level 0; a coarser
/// level is skipped). Gauss-Newton steps on the bilinearly sampled target
/// window follow until a step is below opticalFlowEpsilon, the iteration
/// count is spent, or two steps cancel (then half of the last one is taken
/// back). A window whose top-left pixel leaves the image by more than its
/// side is not found at level 0. A point with a guess is first tracked on
/// level 0 alone; when that finds it within a pixel of the guess the coarser
/// levels are skipped. Float arithmetic, per-column partial sums the compiler
/// vectorises (window 11 in SSE2), scratch that only grows: no allocation
/// once the window and point count have been seen.
class LucasKanadeFlow final : public OpticalFlow {
public:
    explicit LucasKanadeFlow(const odometry::TrackerParameters &parameters) : parameters(parameters) {}

    void flow(const ImagePyramid &previous, const ImagePyramid &next, const std::vector<cv::Point2f> &sourcePoints,
              std::vector<cv::Point2f> &points, std::vector<int> &statuses, bool useInitialFlow,
              int iterations) override {
        const std::size_t count = sourcePoints.size();
        statuses.assign(count, LOST);
        if (count == 0) {
            points.clear();
            return;
        }
        if (useInitialFlow) {
            LUMORIX_ASSERT(points.size() == count, __LINE__);
        } else {
            points.resize(count);
        }
        const std::vector<cv::Mat> &from = previous.levels();
        const std::vector<cv::Mat> &to = next.levels();
        const int window = parameters.opticalFlowWindowSize;
        LUMORIX_ASSERT(window >= 3 && from.size() >= 2 && to.size() >= 2, __LINE__);
        const int maxLevel =
            std::min({parameters.opticalFlowPyramidLevels, int(from.size() / 2) - 1, int(to.size() / 2) - 1});
        LUMORIX_ASSERT(maxLevel >= 0 && maxLevel < kMostLevels, __LINE__);
        for (int level = 0; level <= maxLevel; ++level) {
            sources[std::size_t(level)] = levelOf(from[std::size_t(2 * level)], window);
            targets[std::size_t(level)] = levelOf(to[std::size_t(2 * level)], window);
        }
        // Settings as the flow always had them: at most 100 iterations, a
        // step of at most 10 pixels as the epsilon.
        const int maxIterations =
            std::min(std::max(iterations > 0 ? iterations : parameters.opticalFlowMaxIterations, 0), 100);
        const double epsilon = std::min(std::max(parameters.opticalFlowEpsilon, 0.0), 10.0);
        const float epsilonSquared = float(epsilon * epsilon);
        const float minEigen = float(parameters.opticalFlowMinEigenThreshold);
        reserve(window);

        const float half = float(window - 1) * 0.5f;
        const float width = float(targets[0].cols), height = float(targets[0].rows);
        // From the coarsest level `top` to level 0 from the estimate at `top`
        // (updated in place): whether level 0 found the point.
        auto track = [&](std::size_t i, int top, cv::Point2f &estimate) {
            bool found = true;
            for (int level = top; level >= 0; --level) {
                const float scale = 1.0f / float(1 << level);
                const cv::Point2f source = sourcePoints[i] * scale;
                if (level != top) estimate *= 2.0f;
                const bool tracked = window == 11
                                         ? trackOnLevel<11>(sources[std::size_t(level)], targets[std::size_t(level)],
                                                            window, source - cv::Point2f(half, half), estimate, half,
                                                            maxIterations, epsilonSquared, minEigen)
                                         : trackOnLevel<0>(sources[std::size_t(level)], targets[std::size_t(level)],
                                                           window, source - cv::Point2f(half, half), estimate, half,
                                                           maxIterations, epsilonSquared, minEigen);
                if (level == 0) found = tracked;
            }
            return found;
        };
        for (std::size_t i = 0; i < count; ++i) {
            // The estimate: the window's centre.
            cv::Point2f estimate;
            bool found = false, done = false;
            if (useInitialFlow && maxLevel > 0) {
                // A well-predicted point: level 0 alone from the guess, kept
                // when it found the point within kWellPredicted of the guess
                // (deep inside the window's reach, where the coarser levels
                // lead to the same optimum; in the session ~95 % of the
                // guessed points). The others start again from the coarsest
                // level.
                estimate = points[i];
                found = track(i, 0, estimate);
                const cv::Point2f moved = estimate - points[i];
                done = found && moved.dot(moved) <= kWellPredicted * kWellPredicted;
            }
            if (!done) {
                const float scale = 1.0f / float(1 << maxLevel);
                estimate = useInitialFlow ? points[i] * scale : sourcePoints[i] * scale;
                found = track(i, maxLevel, estimate);
            }
            points[i] = estimate;
            const cv::Point2f &p = estimate;
            statuses[i] = found ? TRACKED : LOST;
            if (!(p.x >= 0.0f && p.x < width && p.y >= 0.0f && p.y < height)) statuses[i] = OUTSIDE_IMAGE;
        }
    }

private:
    void reserve(int window) {
        // The sampled grid of the inside case is the larger: (window + 3) blended
        // rows of window + 2.
        const std::size_t grid = std::size_t(window + 3) * std::size_t(window + 2);
        const std::size_t patch = std::size_t(window) * std::size_t(window + 1);  // window 11 at pitch 12
        if (gridGrey.size() < grid) {
            gridGrey.resize(grid);
            gridDx.resize(grid);
            gridDy.resize(grid);
        }
        if (patchGrey.size() < patch) {
            patchGrey.resize(patch);
            patchDx.resize(patch);
            patchDy.resize(patch);
        }
        if (sums.size() < 3 * std::size_t(window)) sums.resize(3 * std::size_t(window));
        if (targetRows.size() < std::size_t(window + 1) * std::size_t(window)) {
            targetRows.resize(std::size_t(window + 1) * std::size_t(window));
        }
    }

    /// Tracks the window (side known when compiling if `Window` > 0) with
    /// top-left corner `corner` in `source` into `target`, `estimate` (window
    /// centre) updated in place; `half` is the centre's offset from the corner.
    /// False when the window leaves the image or is too flat to track.
    template <int Window>
    bool trackOnLevel(const Level &source, const Level &target, int windowSide, cv::Point2f corner,
                      cv::Point2f &estimate, float half, int maxIterations, float epsilonSquared, float minEigen) {
        const int window = Window > 0 ? Window : windowSide;
        // Bounds first, in floating point: a far, infinite or NaN position
        // has no int.
        if (!flowWindowInRange(corner, window, source.cols, source.rows)) return false;
        // Template rows at `pitch` floats: window 11's SIMD pitch of 12 (the
        // pad column zero) whether or not the SIMD paths run.
        const int pitch = Window == 11 ? 12 : window;
        double a11 = 0.0, a12 = 0.0, a22 = 0.0;
        windowTemplate<Window>(source, window, pitch, corner, a11, a12, a22);
        // The threshold's scale: the tensor of gradients in grey levels per
        // pixel divided by 1024, its smaller eigenvalue per window pixel.
        const double scaled11 = a11 / 1024.0, scaled12 = a12 / 1024.0, scaled22 = a22 / 1024.0;
        const double determinant = scaled11 * scaled22 - scaled12 * scaled12;
        const double smallest = (scaled22 + scaled11 -
                                 std::sqrt((scaled11 - scaled22) * (scaled11 - scaled22) + 4.0 * scaled12 * scaled12)) /
                                (2.0 * double(window) * double(window));
        if (!(smallest >= double(minEigen)) || determinant < double(std::numeric_limits<float>::epsilon())) {
            return false;
        }
        return iterateOnLevel<Window>(target, window, pitch, a11, a12, a22, estimate, half, maxIterations,
                                      epsilonSquared);
    }

    /// The template of the window with top-left corner `corner` (inside
    /// `source`'s margins): grey values and Scharr derivatives at the window's
    /// sub-pixel position, rows at `pitch` floats, and its structure tensor.
    template <int Window>
    void windowTemplate(const Level &source, int window, int pitch, cv::Point2f corner, double &a11, double &a12,
                        double &a22) {
        const int x0 = int(std::floor(corner.x)), y0 = int(std::floor(corner.y));
        const int side = window + 1;
        float *patchT = patchGrey.data(), *patchX = patchDx.data(), *patchY = patchDy.data();
        // The window's pixels and one more row and column (for the bilinear
        // weights): grey values and Scharr derivatives, zero outside the image.
        const float ax = corner.x - float(x0), ay = corner.y - float(y0);
        float *sxx = sums.data(), *sxy = sxx + window, *syy = sxy + window;
        std::fill(sxx, sxx + 3 * window, 0.0f);
        bool summed = false;
        if (x0 >= 0 && y0 >= 0 && x0 + window < source.cols && y0 + window < source.rows) {
            // Inside the image shifting and differentiating commute: the grey
            // values sampled at the window's sub-pixel position on a grid one
            // pixel wider on every side, the derivatives taken on those.
#if defined(__SSE2__)
            if (Window == 11) {
                // Bytes 0-15 of the rows from (x0 - 1, y0 - 1): x0 + 14 lies
                // at most 2 columns into the right margin.
                template11(source.row(y0 - 1) + x0 - 1, source.step, ax, ay, patchT, patchX, patchY, a11, a12, a22);
                summed = true;
            }
#endif
            if (!summed) {
                const int wide = window + 2;
                float *blended = gridDx.data(), *sampled = gridGrey.data();
                blendTargetRows<(Window > 0 ? Window + 2 : 0)>(source.row(y0 - 1) + x0 - 1, source.step, ax, blended,
                                                               wide);
                for (int r = 0; r < wide; ++r) {
                    mixRows<(Window > 0 ? Window + 2 : 0)>(blended + r * wide, blended + (r + 1) * wide, ay,
                                                           sampled + r * wide, wide);
                }
                for (int r = 0; r < window; ++r) {
                    templateRow<Window>(sampled + r * wide, wide, patchT + r * pitch, patchX + r * pitch,
                                        patchY + r * pitch, sxx, sxy, syy, window);
                }
            }
        } else {
            const int first = std::max(0, -x0), last = std::min(side, source.cols - x0);
            float *grey = gridGrey.data(), *gx = gridDx.data(), *gy = gridDy.data();
            for (int r = 0; r < side; ++r) {
                const int y = y0 + r;
                const std::uint8_t *row = source.row(y) + x0;
                float *g = grey + r * side, *dx = gx + r * side, *dy = gy + r * side;
                for (int c = 0; c < side; ++c) g[c] = float(row[c]);
                std::fill(dx, dx + side, 0.0f);
                std::fill(dy, dy + side, 0.0f);
                if (y >= 0 && y < source.rows && first < last) {
                    gridRow(source.row(y - 1) + x0, row, source.row(y + 1) + x0, g, dx, dy, first, last);
                }
            }
            // The template: bilinear samples at the window's sub-pixel position,
            // and its structure tensor from per-column partial sums.
            const float w00 = (1.0f - ax) * (1.0f - ay), w01 = ax * (1.0f - ay), w10 = (1.0f - ax) * ay, w11 = ax * ay;
            for (int r = 0; r < window; ++r) {
                interpolateTemplateRow<Window>(grey + r * side, gx + r * side, gy + r * side, side, w00, w01, w10, w11,
                                               patchT + r * pitch, patchX + r * pitch, patchY + r * pitch, sxx, sxy,
                                               syy, window);
            }
        }
        if (pitch > window) {
            for (int r = 0; r < window; ++r) {
                for (int c = window; c < pitch; ++c)
                    patchT[r * pitch + c] = patchX[r * pitch + c] = patchY[r * pitch + c] = 0.0f;
            }
        }
        if (!summed) {
            for (int c = 0; c < window; ++c) {
                a11 += sxx[c];
                a12 += sxy[c];
                a22 += syy[c];
            }
        }
    }

    /// The Lucas-Kanade iterations of one level against the window's template
    /// (structure tensor a11, a12, a22): `estimate` (window centre) updated in
    /// place. False when the window leaves `target`.
    template <int Window>
    bool iterateOnLevel(const Level &target, int window, int pitch, double a11, double a12, double a22,
                        cv::Point2f &estimate, float half, int maxIterations, float epsilonSquared) {
        const float *patchT = patchGrey.data(), *patchX = patchDx.data(), *patchY = patchDy.data();
        const double inverse = 1.0 / (a11 * a22 - a12 * a12);

        cv::Point2f position = estimate - cv::Point2f(half, half);
        cv::Point2f previousStep(0.0f, 0.0f);
        float *bx = sums.data(), *by = bx + window;
        for (int iteration = 0; iteration < maxIterations; ++iteration) {
            if (!flowWindowInRange(position, window, target.cols, target.rows)) return false;
            const int x1 = int(std::floor(position.x)), y1 = int(std::floor(position.y));
            const float bxf = position.x - float(x1), byf = position.y - float(y1);
            double b1 = 0.0, b2 = 0.0;
            bool done = false;
#if defined(__SSE2__)
            // Bytes 0-15 of the window's rows: 4 past its columns and the one
            // the blend reads, in the margin unless at the right edge.
            if (Window == 11 && x1 + 16 <= target.cols + target.right) {
                rightHandSide11(target.row(y1) + x1, target.step, bxf, byf, patchT, patchX, patchY, b1, b2);
                done = true;
            }
#endif
            if (!done) {
                std::fill(bx, bx + 2 * window, 0.0f);
                float *blended = targetRows.data();
                blendTargetRows<Window>(target.row(y1) + x1, target.step, bxf, blended, window);
                for (int r = 0; r < window; ++r) {
                    accumulateRow<Window>(blended + r * window, blended + (r + 1) * window, byf, patchT + r * pitch,
                                          patchX + r * pitch, patchY + r * pitch, bx, by, window);
                }
                for (int c = 0; c < window; ++c) {
                    b1 += bx[c];
                    b2 += by[c];
                }
            }
            const cv::Point2f step(float((a12 * b2 - a22 * b1) * inverse), float((a12 * b1 - a11 * b2) * inverse));
            position += step;
            estimate = position + cv::Point2f(half, half);
            if (step.dot(step) <= epsilonSquared) break;
            // Two steps that cancel: oscillation about the optimum, met halfway.
            if (iteration > 0 && std::fabs(step.x + previousStep.x) < 0.01f &&
                std::fabs(step.y + previousStep.y) < 0.01f) {
                estimate -= step * 0.5f;
                break;
            }
            previousStep = step;
        }
        return true;
    }

    const odometry::TrackerParameters &parameters;
    static constexpr int kMostLevels = 11;
    /// How far (level-0 pixels) level 0 alone may move a guess for the
    /// coarser levels to be skipped.
    static constexpr float kWellPredicted = 1.0f;
    Level sources[kMostLevels], targets[kMostLevels];
    std::vector<float> gridGrey, gridDx, gridDy, patchGrey, patchDx, patchDy, sums, targetRows;
};

}  // namespace

std::unique_ptr<OpticalFlow> OpticalFlow::build(const odometry::TrackerParameters &parameters) {
    return std::make_unique<LucasKanadeFlow>(parameters);
}

}  // namespace tracker
