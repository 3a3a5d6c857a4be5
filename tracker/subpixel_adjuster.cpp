#include "tracker/subpixel_adjuster.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

/// Corner refinement by the orthogonality of gradients: at the corner q every
/// gradient g(p) of its neighbourhood is orthogonal to p - q (flat pixels
/// have none, edge pixels' gradients are orthogonal to the edge through q),
/// so q solves the least squares sum w g gᵀ q = sum w g gᵀ p, w a Gaussian
/// window (exp(-(dx / n)²) exp(-(dy / n)²), n the window's half side). Each
/// iteration samples the (2n + 3)² neighbourhood bilinearly at the current
/// estimate (the image's edge pixels repeated beyond it), takes central
/// differences and solves the 2 x 2 system; it stops on a step below the
/// epsilon, after the iteration count, on a singular system or when the
/// estimate leaves the image. An estimate more than n pixels (per axis)
/// from the start falls back to the start.
class SubPixelAdjusterImplementation final : public SubPixelAdjuster {
public:
    explicit SubPixelAdjusterImplementation(const odometry::TrackerParameters &parameters) : parameters(parameters) {}

    void adjust(const cv::Mat &image, std::vector<cv::Point2f> &points) override {
        if (points.empty()) return;
        LUMORIX_ASSERT(image.type() == CV_8UC1 && !image.empty(), __LINE__);
        const int half = parameters.subPixelWindow;
        LUMORIX_ASSERT(half >= 1, __LINE__);
        prepare(half);
        const int maxIterations = std::min(std::max(parameters.subPixelIterations, 1), 100);
        const double epsilon = std::max(parameters.subPixelEpsilon, 0.0);
        const double epsilonSquared = epsilon * epsilon;
        const float w = float(image.cols), h = float(image.rows);
        for (cv::Point2f &point : points) {
            const cv::Point2f start = point;
            cv::Point2f estimate = start;
            for (int iteration = 0; iteration < maxIterations; ++iteration) {
                sample(image, estimate, half);
                const int side = 2 * half + 1, stride = side + 2;
                double a = 0.0, b = 0.0, c = 0.0, bb1 = 0.0, bb2 = 0.0;
                for (int i = 0; i < side; ++i) {
                    const float *above = patch.data() + i * stride + 1, *row = above + stride, *below = row + stride;
                    const float *mask = weights.data() + i * side;
                    const double py = double(i - half);
                    for (int j = 0; j < side; ++j) {
                        const double gx = double(row[j + 1] - row[j - 1]), gy = double(below[j] - above[j]);
                        const double m = double(mask[j]);
                        const double gxx = gx * gx * m, gxy = gx * gy * m, gyy = gy * gy * m;
                        const double px = double(j - half);
                        a += gxx;
                        b += gxy;
                        c += gyy;
                        bb1 += gxx * px + gxy * py;
                        bb2 += gxy * px + gyy * py;
                    }
                }
                const double determinant = a * c - b * b;
                if (std::fabs(determinant) <= DBL_EPSILON * DBL_EPSILON) break;
                const double inverse = 1.0 / determinant;
                const cv::Point2f refined(float(double(estimate.x) + inverse * (c * bb1 - b * bb2)),
                                          float(double(estimate.y) + inverse * (a * bb2 - b * bb1)));
                const cv::Point2f step = refined - estimate;
                estimate = refined;
                if (!(estimate.x >= 0.0f && estimate.x < w && estimate.y >= 0.0f && estimate.y < h)) break;
                if (double(step.dot(step)) <= epsilonSquared) break;
            }
            if (std::fabs(estimate.x - start.x) > float(half) || std::fabs(estimate.y - start.y) > float(half)) {
                estimate = start;
            }
            // Negated comparisons also send NaN back.
            point = estimate.x >= 0.0f && estimate.x < w && estimate.y >= 0.0f && estimate.y < h ? estimate : start;
        }
    }

private:
    /// The Gaussian window of half side `half`, computed when it changes.
    void prepare(int half) {
        const int side = 2 * half + 1;
        const std::size_t patchSize = std::size_t(side + 2) * std::size_t(side + 2);
        if (patch.size() < patchSize) patch.resize(patchSize);
        if (columns.size() < std::size_t(side + 3)) columns.resize(std::size_t(side + 3));
        if (half == weightsHalf) return;
        weights.resize(std::size_t(side) * std::size_t(side));
        for (int i = 0; i < side; ++i) {
            const double y = double(i - half) / double(half);
            for (int j = 0; j < side; ++j) {
                const double x = double(j - half) / double(half);
                weights[std::size_t(i * side + j)] = float(std::exp(-x * x) * std::exp(-y * y));
            }
        }
        weightsHalf = half;
    }

    /// The (2 half + 3)² neighbourhood centred at `centre`, bilinear, edge
    /// pixels repeated outside the image.
    void sample(const cv::Mat &image, cv::Point2f centre, int half) {
        const int stride = 2 * half + 3;
        const float left = centre.x - float(half + 1), top = centre.y - float(half + 1);
        const int x0 = int(std::floor(left)), y0 = int(std::floor(top));
        const float ax = left - float(x0), ay = top - float(y0);
        const float w00 = (1.0f - ax) * (1.0f - ay), w01 = ax * (1.0f - ay), w10 = (1.0f - ax) * ay, w11 = ax * ay;
        for (int j = 0; j <= stride; ++j) columns[std::size_t(j)] = std::min(std::max(x0 + j, 0), image.cols - 1);
        for (int i = 0; i < stride; ++i) {
            const std::uint8_t *r0 = image.ptr<std::uint8_t>(std::min(std::max(y0 + i, 0), image.rows - 1));
            const std::uint8_t *r1 = image.ptr<std::uint8_t>(std::min(std::max(y0 + i + 1, 0), image.rows - 1));
            float *out = patch.data() + i * stride;
            for (int j = 0; j < stride; ++j) {
                const int c0 = columns[std::size_t(j)], c1 = columns[std::size_t(j + 1)];
                out[j] = w00 * float(r0[c0]) + w01 * float(r0[c1]) + w10 * float(r1[c0]) + w11 * float(r1[c1]);
            }
        }
    }

    const odometry::TrackerParameters &parameters;
    std::vector<float> patch, weights;
    std::vector<int> columns;
    int weightsHalf = -1;
};

}  // namespace

std::unique_ptr<SubPixelAdjuster> SubPixelAdjuster::build(const odometry::TrackerParameters &parameters) {
    return std::make_unique<SubPixelAdjusterImplementation>(parameters);
}

}  // namespace tracker
