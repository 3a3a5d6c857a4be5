/*
 * Turns a rectified image pair into a map of fixed-point disparities with OpenCV's block matcher,
 * and reads points, distances and colour views from such maps. compute fills a pooled map, and the
 * other calls take any map handed to them, converting stored values to pixels before applying the
 * reprojection matrix. The readers depend only on the configured size, matrix and disparity count,
 * so they work before the first compute. The matcher and the pool are the state that changes
 * between calls.
 */
#include "tracker/stereo_disparity.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <opencv2/calib3d.hpp>

#include "util/allocator.hpp"

namespace tracker {

namespace {

constexpr float kDisparityScale = 0.0625f;  // four fractional bits
constexpr std::uint32_t kGrey = 0xffaaaaaau;
constexpr std::uint32_t kRed = 0xffff0000u;

std::uint32_t channelValue(float value) {
    // Truncated toward zero, clamped to a byte (NaN counts as 0).
    if (!(value > 0.0f)) return 0;
    // The clamp comes before the cast because converting a float beyond the integer's range is
    // undefined; infinity ends here as 255.
    if (value >= 255.0f) return 255;
    return std::uint32_t(value);
}

// v is the value already multiplied by 255, so a channel reaches 255 when the value equals its
// divisor. For disparity 4 with divisors 10.67, 21.33 and 32, v = 1020 gives 95, 47 and 31.
std::uint32_t colourWord(float v, float d2, float d1, float d0) {
    return 0xff000000u | (channelValue(v / d2) << 16) | (channelValue(v / d1) << 8) | channelValue(v / d0);
}

// The canvas must have four 8-bit channels and contain (x, y). Writing byte by byte keeps the
// layout independent of the host's byte order.
void writeWord(cv::Mat &canvas, int x, int y, std::uint32_t word) {
    std::uint8_t *pixel = canvas.ptr<std::uint8_t>(y) + 4 * x;
    // Channel k is byte k of the little-endian word.
    for (int k = 0; k < 4; ++k) pixel[k] = std::uint8_t(word >> (8 * k));
}

class OpenCvStereoDisparity final : public StereoDisparity {
public:
    // The disparity count is a multiple of 32 because the matcher accepts only multiples of 16.
    // Width 752 gives 75.2 / 32 = 2.35, rounded up to 3, so 96. The pool's factory copies the
    // sizes and does not refer back to this object.
    OpenCvStereoDisparity(int width, int height, const Eigen::Matrix4d &Q)
        : width(width),
          height(height),
          Q(Q),
          Qf(Q.cast<float>()),
          numDisparities(int(std::ceil(float(width) * 0.1f * 0.03125f) * 32.0f)),
          pool([width, height] { return util::Bitmap::create(width, height, 1, util::Bitmap::INT16); },
               "disparity image factory") {}

    std::unique_ptr<util::Bitmap> createBitmap() const override {
        return util::Bitmap::create(width, height, 4, util::Bitmap::UINT8);
    }

    std::shared_ptr<util::Bitmap> compute(const util::Bitmap &left, const util::Bitmap &right) override {
        if (!matcher) {
            // The block side, 21 pixels, has to be odd so that it has a centre pixel. The speckle
            // settings below discard small isolated patches of disparity as no match.
            matcher = cv::StereoBM::create(numDisparities, 21);
            matcher->setSpeckleWindowSize(500);
            matcher->setSpeckleRange(10);
        }
        std::shared_ptr<util::Bitmap> disparity = pool.next();
        // The pooled map already has the size and 16-bit type of the result, so OpenCV writes into
        // its buffer instead of allocating a new one.
        matcher->compute(left.getMat(), right.getMat(), disparity->getMat());
        return disparity;
    }

    float pointAt(const util::Bitmap &disparity, const Eigen::Vector2f &pixel, Eigen::Vector3f &point) const override {
        // Truncation toward zero: -0.5 reads column 0, -1.0 is outside. The
        // bounds are those of the configured size and of the bitmap itself, so
        // a disparity map of another size is never read past its end. (NaN
        // fails every comparison and is refused here too.)
        const float columns = float(std::min(width, disparity.getWidth()));
        const float rows = float(std::min(height, disparity.getHeight()));
        if (!(pixel.x() > -1.0f && pixel.x() < columns && pixel.y() > -1.0f && pixel.y() < rows)) return -1.0f;
        // The casts rely on the range test above: converting NaN or 1e30 to int would be
        // undefined.
        const int x = int(pixel.x()), y = int(pixel.y());
        const cv::Mat &mat = disparity.getMat();
        // Reading another element type as 16-bit values would give meaningless numbers.
        if (mat.type() != CV_16SC1) return -1.0f;
        const float d = float(mat.at<std::int16_t>(y, x)) * kDisparityScale;
        if (d < 1.0f) return -1.0f;
        // Uses the truncated pixel, the one whose disparity was read. With focal length 500,
        // baseline 0.1 and d = 25, w is 250 and the depth 500 / 250 = 2.
        const Eigen::Vector4f h = Qf * Eigen::Vector4f(float(x), float(y), d, 1.0f);
        if (h.w() == 0.0f) return -1.0f;
        const Eigen::Vector3f p = h.head<3>() / h.w();
        const float squared = p.squaredNorm();
        // A finite point can still have a square too large for a float, so both are tested before
        // the caller's point is written.
        if (!p.allFinite() || !std::isfinite(squared)) return -1.0f;
        point = p;
        return squared;
    }

    float distanceAt(const util::Bitmap &disparity, const Eigen::Vector2f &pixel) const override {
        Eigen::Vector3f scratch;
        const float squared = pointAt(disparity, pixel, scratch);
        // The -1 marker is passed on as it is, since its square root would be NaN.
        return squared >= 0.0f ? std::sqrt(squared) : squared;
    }

    void visualize(const util::Bitmap &disparity, util::Bitmap &canvas) const override {
        const cv::Mat &in = disparity.getMat();
        cv::Mat &out = canvas.getMat();
        // A third of the search range. For 32 disparities the channels saturate at 10.67, 21.33
        // and 32.
        const double e = double(float(numDisparities)) / 3.0;
        const float d2 = float(e), d1 = float(2.0 * e), d0 = float(3.0 * e);
        for (int j = 0; j < std::min(height, in.rows); ++j) {
            const std::int16_t *row = in.ptr<std::int16_t>(j);
            for (int i = 0; i < std::min(width, in.cols); ++i) {
                const float d = float(row[i]) * kDisparityScale;
                std::uint32_t word;
                if (d <= 0.0f) word = kGrey;
                else if (d < 1.0f) word = kRed;
                else word = colourWord(d * 255.0f, d2, d1, d0);
                writeWord(out, i, j, word);
            }
        }
    }

    void visualizeDepth(const util::Bitmap &disparity, util::Bitmap &canvas) const override {
        const cv::Mat &in = disparity.getMat();
        cv::Mat &out = canvas.getMat();
        for (int j = 0; j < std::min(height, in.rows); ++j) {
            const std::int16_t *row = in.ptr<std::int16_t>(j);
            for (int i = 0; i < std::min(width, in.cols); ++i) {
                // Unlike pointAt, this keeps disparities below one pixel. A zero disparity can
                // give an infinite depth, which saturates every channel, and a negative one can
                // give a negative depth, shown grey.
                const double d = double(float(row[i]) * kDisparityScale);
                // Only rows 2 and 3 of Q are needed, because the depth is the third homogeneous
                // coordinate divided by the fourth.
                const double numerator = Q(2, 0) * i + Q(2, 1) * j + Q(2, 2) * d + Q(2, 3);
                const double denominator = Q(3, 0) * i + Q(3, 1) * j + Q(3, 2) * d + Q(3, 3);
                const float z = float(numerator / denominator);
                std::uint32_t word;
                // A NaN depth (0 / 0) is no depth.
                if (!(z > 0.0f)) word = kGrey;
                else if (z < 1.0f) word = kRed;
                else word = colourWord(z * 255.0f, 13.333333f, 26.666666f, 40.0f);
                writeWord(out, i, j, word);
            }
        }
    }

private:
    const int width;
    const int height;
    // The depth view computes in double with this matrix; pointAt uses the float copy.
    const Eigen::Matrix4d Q;
    const Eigen::Matrix4f Qf;
    // Shared by the matcher and the disparity view, so the colour scale always spans the searched
    // range.
    const int numDisparities;
    util::Allocator<util::Bitmap> pool;
    // Null until the first compute.
    cv::Ptr<cv::StereoBM> matcher;
};

}  // namespace

std::unique_ptr<StereoDisparity> StereoDisparity::build(int width, int height, const Eigen::Matrix4d &Q) {
    return std::make_unique<OpenCvStereoDisparity>(width, height, Q);
}

}  // namespace tracker
