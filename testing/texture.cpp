#include "testing/texture.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "testing/random.hpp"
#include "testing/unchecked.hpp"
#include "util/logging.hpp"

namespace synthetic {

namespace {

// Smooth noise of the given period: random lattice values, upsampled bicubically.
// The upsampling is written into scratch, reused between calls.
void addValueNoise(cv::Mat &image, double period, double amplitude, Random &random, cv::Mat &scratch) {
    const int gw = std::max(2, int(std::ceil(image.cols / period)) + 2);
    const int gh = std::max(2, int(std::ceil(image.rows / period)) + 2);
    cv::Mat lattice(gh, gw, CV_32F);
    for (int y = 0; y < gh; ++y) {
        for (int x = 0; x < gw; ++x) lattice.at<float>(y, x) = float(random.uniform(-amplitude, amplitude));
    }
    // Upsample the lattice to its natural size and crop, so that the period
    // does not depend on the rounding of the lattice size.
    const cv::Size size(int(gw * period), int(gh * period));
    const std::size_t area = std::size_t(size.width) * std::size_t(size.height);
    if (scratch.type() != CV_32F || !scratch.isContinuous() || scratch.total() < area) {
        scratch.create(1, int(area), CV_32F);
    }
    cv::Mat up(size, CV_32F, scratch.ptr());  // resize keeps a destination of the right size and type
    cv::resize(lattice, up, size, 0, 0, cv::INTER_CUBIC);
    const int ox = random.index(std::max(1, up.cols - image.cols));
    const int oy = random.index(std::max(1, up.rows - image.rows));
    image += up(cv::Rect(ox, oy, image.cols, image.rows));
}

}  // namespace

cv::Mat makeTexture(int width, int height, std::uint64_t seed) {
    cv::Mat scratch;
    return makeTexture(width, height, seed, scratch);
}

cv::Mat makeTexture(int width, int height, std::uint64_t seed, cv::Mat &scratch) {
    LUMORIX_CHECK(width > 0 && height > 0, "texture size %d x %d is not positive", width, height);
    UncheckedByThreadSanitizer unchecked;
    Random random(seed * 0x9E3779B97F4A7C15ull + 0x1234567ull);
    cv::Mat image(height, width, CV_32F, cv::Scalar(0.0f));

    const double periods[] = {256, 128, 64, 32, 16, 8};
    const double amplitudes[] = {0.30, 0.22, 0.16, 0.11, 0.07, 0.05};
    for (int i = 0; i < 6; ++i) addValueNoise(image, periods[i], amplitudes[i], random, scratch);

    // Shapes: sizes log-uniform in [3, 60] texels, about one per 250 texels of area
    // so that the corners are dense but most shapes stay partly visible.
    const int shapes = std::max(4, int(double(width) * height / 250.0));
    std::vector<cv::Point> polygon;
    constexpr int kShift = 4;  // sub-texel vertex precision of the drawing calls
    for (int s = 0; s < shapes; ++s) {
        const double size = 3.0 * std::pow(20.0, random.uniform());
        const double cx = random.uniform(-size, width + size);
        const double cy = random.uniform(-size, height + size);
        const double value = random.uniform(-0.9, 0.9);
        const int kind = random.index(3);
        if (kind == 0) {
            cv::circle(image, cv::Point(int(cx * (1 << kShift)), int(cy * (1 << kShift))),
                       int(0.5 * size * (1 << kShift)), cv::Scalar(value), cv::FILLED, cv::LINE_8, kShift);
            continue;
        }
        // Rotated rectangle (kind 1) or irregular convex polygon (kind 2).
        const int n = kind == 1 ? 4 : 3 + random.index(3);
        const double angle0 = random.uniform(0.0, 2.0 * M_PI);
        const double aspect = random.uniform(0.4, 1.0);
        polygon.clear();
        for (int k = 0; k < n; ++k) {
            double a = angle0 + 2.0 * M_PI * k / n;
            if (kind == 2) a += random.uniform(-0.4, 0.4) * M_PI / n;
            const double r = 0.5 * size;
            const double px = r * std::cos(a), py = r * std::sin(a) * aspect;
            const double rx = px * std::cos(angle0) - py * std::sin(angle0);
            const double ry = px * std::sin(angle0) + py * std::cos(angle0);
            polygon.emplace_back(int((cx + rx) * (1 << kShift)), int((cy + ry) * (1 << kShift)));
        }
        cv::fillConvexPoly(image, polygon, cv::Scalar(value), cv::LINE_8, kShift);
    }

    // The drawing calls have no anti-aliasing on float images: a light blur
    // softens the texel steps of the shape edges without rounding the corners.
    cv::GaussianBlur(image, image, cv::Size(3, 3), 0.6, 0.6, cv::BORDER_REFLECT);

    // Stretch the 1st..99th percentile to 16..239.
    std::vector<float> values(image.begin<float>(), image.end<float>());
    const std::size_t lo = values.size() / 100, hi = values.size() - 1 - values.size() / 100;
    std::nth_element(values.begin(), values.begin() + lo, values.end());
    const float vlo = values[lo];
    std::nth_element(values.begin(), values.begin() + hi, values.end());
    const float vhi = values[hi];
    const double scale = vhi > vlo ? 223.0 / (vhi - vlo) : 1.0;
    cv::Mat texture;
    image.convertTo(texture, CV_8U, scale, 16.0 - vlo * scale);
    return texture;
}

}  // namespace synthetic
