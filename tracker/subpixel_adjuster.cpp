#include "tracker/subpixel_adjuster.hpp"

#include <algorithm>
#include <cmath>

#include "parameters/parameters.hpp"

namespace tracker {
namespace {

// Corner refinement as cv::cornerSubPix does it: the corner c is where every
// image gradient g(p) of a window around it is orthogonal to p - c, solved in
// the least-squares sense with Gaussian window weights, the window re-sampled
// (bilinearly, borders replicated) at each new estimate until a step is below
// epsilon or the iterations are used up. Gradients are central differences on
// the re-sampled patch. All scratch is kept by the adjuster (grow-only).
class SubPixelAdjusterImplementation final : public SubPixelAdjuster {
public:
    explicit SubPixelAdjusterImplementation(const odometry::TrackerParameters &parameters) : parameters(parameters) {}

    void adjust(const cv::Mat &image, std::vector<cv::Point2f> &points) override {
        if (points.empty()) return;
        const int half = parameters.subPixelWindow;
        const int side = 2 * half + 1;
        const int patchSide = side + 2;  // one more pixel each way for the central differences
        if (half != weightsHalf) {
            weights.resize(std::size_t(side));
            for (int i = 0; i < side; ++i) {
                const float x = float(i - half) / float(half);
                weights[std::size_t(i)] = std::exp(-x * x);
            }
            weightsHalf = half;
        }
        patch.resize(std::size_t(patchSide) * std::size_t(patchSide));
        const int iterations = std::max(1, parameters.subPixelIterations);
        const double epsilon = std::max(parameters.subPixelEpsilon, 0.0);
        const double epsilonSq = epsilon * epsilon;
        const float w = float(image.cols), h = float(image.rows);
        for (cv::Point2f &point : points) {
            // A start outside the image (or NaN) is left as it is.
            if (!(point.x >= 0.0f && point.x < w && point.y >= 0.0f && point.y < h)) continue;
            const cv::Point2f before = point;
            cv::Point2f c = point;
            for (int iteration = 0; iteration < iterations; ++iteration) {
                sample(image, c, half + 1, patchSide);
                double a = 0, b = 0, d = 0, r1 = 0, r2 = 0;
                for (int i = 0; i < side; ++i) {
                    // One row in float (vectorises), the rows summed in double.
                    const float *above = &patch[std::size_t(i) * std::size_t(patchSide)];
                    const float *row = above + patchSide;
                    const float *below = row + patchSide;
                    const float *weight = weights.data();
                    float sxx = 0, sxy = 0, syy = 0, sxxPx = 0, sxyPx = 0, syyPx = 0;
                    for (int j = 0; j < side; ++j) {
                        const float px = float(j - half);
                        const float gx = row[j + 2] - row[j];
                        const float gy = below[j + 1] - above[j + 1];
                        const float gxx = gx * gx * weight[j], gxy = gx * gy * weight[j], gyy = gy * gy * weight[j];
                        sxx += gxx;
                        sxy += gxy;
                        syy += gyy;
                        sxxPx += gxx * px;
                        sxyPx += gxy * px;
                        syyPx += gyy * px;
                    }
                    const double m = weights[std::size_t(i)], py = double(i - half);
                    a += m * sxx;
                    b += m * sxy;
                    d += m * syy;
                    r1 += m * (sxxPx + sxy * py);
                    r2 += m * (sxyPx + syy * py);
                }
                const double det = a * d - b * b;
                if (std::abs(det) <= 1e-12 * std::max(1.0, a * d)) break;  // no corner structure: stay
                const cv::Point2f next(float(c.x + (d * r1 - b * r2) / det), float(c.y + (a * r2 - b * r1) / det));
                const double dx = next.x - c.x, dy = next.y - c.y;
                c = next;
                if (!(c.x >= 0.0f && c.x < w && c.y >= 0.0f && c.y < h)) break;
                if (dx * dx + dy * dy <= epsilonSq) break;
            }
            // Negated comparisons also send NaN back.
            point = (c.x >= 0.0f && c.x < w && c.y >= 0.0f && c.y < h) ? c : before;
        }
    }

private:
    // patch(i, j) = image at centre + (j - offset, i - offset), bilinear, with
    // coordinates clamped to the image (replicated border).
    void sample(const cv::Mat &image, cv::Point2f centre, int offset, int patchSide) {
        const float x0 = centre.x - float(offset), y0 = centre.y - float(offset);
        const float fx = std::floor(x0), fy = std::floor(y0);
        const float ax = x0 - fx, ay = y0 - fy;
        const float w00 = (1 - ax) * (1 - ay), w01 = ax * (1 - ay), w10 = (1 - ax) * ay, w11 = ax * ay;
        const int ix = int(fx), iy = int(fy);
        const int lastX = image.cols - 1, lastY = image.rows - 1;
        if (ix >= 0 && iy >= 0 && ix + patchSide < image.cols && iy + patchSide < image.rows) {
            for (int i = 0; i < patchSide; ++i) {
                const uchar *r0 = image.ptr<uchar>(iy + i) + ix;
                const uchar *r1 = image.ptr<uchar>(iy + i + 1) + ix;
                float *out = &patch[std::size_t(i) * std::size_t(patchSide)];
                for (int j = 0; j < patchSide; ++j) {
                    out[j] = w00 * float(r0[j]) + w01 * float(r0[j + 1]) + w10 * float(r1[j]) + w11 * float(r1[j + 1]);
                }
            }
            return;
        }
        for (int i = 0; i < patchSide; ++i) {
            const uchar *r0 = image.ptr<uchar>(std::min(std::max(iy + i, 0), lastY));
            const uchar *r1 = image.ptr<uchar>(std::min(std::max(iy + i + 1, 0), lastY));
            float *out = &patch[std::size_t(i) * std::size_t(patchSide)];
            for (int j = 0; j < patchSide; ++j) {
                const int xa = std::min(std::max(ix + j, 0), lastX);
                const int xb = std::min(std::max(ix + j + 1, 0), lastX);
                out[j] = w00 * float(r0[xa]) + w01 * float(r0[xb]) + w10 * float(r1[xa]) + w11 * float(r1[xb]);
            }
        }
    }

    const odometry::TrackerParameters &parameters;
    int weightsHalf = -1;
    std::vector<float> weights;
    std::vector<float> patch;
};

}  // namespace

std::unique_ptr<SubPixelAdjuster> SubPixelAdjuster::build(const odometry::TrackerParameters &parameters) {
    return std::make_unique<SubPixelAdjusterImplementation>(parameters);
}

}  // namespace tracker
