#include "slam/features/orb.hpp"

#include <cmath>

#include <opencv2/core.hpp>

namespace slam {
namespace orb {
namespace {

const std::array<std::array<int, 4>, 256> kPattern = {{
#include "slam/features/orb_pattern.inc"
}};

std::array<int, kPatchRadius + 1> makeHalfWidths() {
    std::array<int, kPatchRadius + 1> umax{};
    // Rows near the centre from the circle; the others mirror the columns so
    // that the patch is symmetric about its diagonals.
    const int vmax = int(std::floor(kPatchRadius * std::sqrt(2.0) / 2 + 1));
    const int vmin = int(std::ceil(kPatchRadius * std::sqrt(2.0) / 2));
    const double squared = double(kPatchRadius * kPatchRadius);
    for (int v = 0; v <= vmax; ++v) umax[std::size_t(v)] = int(std::lround(std::sqrt(squared - v * v)));
    for (int v = kPatchRadius, c = 0; v >= vmin; --v) {
        while (umax[std::size_t(c)] == umax[std::size_t(c + 1)]) ++c;
        umax[std::size_t(v)] = c;
        ++c;
    }
    return umax;
}

}  // namespace

const std::array<int, kPatchRadius + 1> &patchHalfWidths() {
    static const std::array<int, kPatchRadius + 1> umax = makeHalfWidths();
    return umax;
}

const std::array<std::array<int, 4>, 256> &samplingPattern() { return kPattern; }

void levelBudgets(const std::vector<cv::Size> &levelSizes, std::uint32_t featureCount, std::vector<int> &budgets) {
    budgets.assign(levelSizes.size(), 0);
    if (levelSizes.empty()) return;
    double area = 0.0;
    for (const cv::Size &size : levelSizes) area += double(size.width) * double(size.height);
    const float perPixel = area > 0.0 ? float(featureCount) / float(area) : 0.0f;
    long long given = 0;
    for (std::size_t l = levelSizes.size() - 1; l > 0; --l) {
        const float pixels = float(levelSizes[l].height) * float(levelSizes[l].width);
        budgets[l] = int(perPixel * pixels);
        given += budgets[l];
    }
    budgets[0] = int(std::max<long long>(0, (long long)featureCount - given));
}

float patchAngle(const cv::Mat &image, cv::Point centre) {
    const std::array<int, kPatchRadius + 1> &umax = patchHalfWidths();
    const std::uint8_t *middle = image.ptr<std::uint8_t>(centre.y) + centre.x;
    const std::ptrdiff_t step = std::ptrdiff_t(image.step1());
    int m01 = 0, m10 = 0;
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
    return cv::fastAtan2(float(m01), float(m10));
}

void describe(const cv::Mat &blurred, cv::Point centre, float angleDegrees, std::uint8_t *descriptor) {
    const float radians = angleDegrees * 0.017453292f;
    const float a = std::cos(radians), b = std::sin(radians);
    const std::uint8_t *middle = blurred.ptr<std::uint8_t>(centre.y) + centre.x;
    const std::ptrdiff_t step = std::ptrdiff_t(blurred.step1());
    const auto sample = [&](int x, int y) {
        const float fx = float(x), fy = float(y);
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
}

}  // namespace orb
}  // namespace slam
