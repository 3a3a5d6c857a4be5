/*
 * Turns the mean gray level of camera frames into exposure change proposals with a
 * proportional-integral rule. create checks the settings and hands them to a private
 * implementation that keeps its own copies. Each update passes the clock checks first, then
 * measures the sampled pixels, adds the error to the integral and either calls the callback or
 * marks convergence. The integral, the last accepted time and the convergence flag carry over
 * between calls, so frames must arrive in time order.
 */
#include "util/ext/auto_exposure.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "parameters/parameters.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"
#include "util/profiler.hpp"

namespace util {

AutoExposure::~AutoExposure() = default;

namespace {

constexpr float kLimit = 255.0f;

int bytesPerPixelOf(lumorix::ColorFormat format) {
    const int channels = eightBitChannels(format);
    if (channels == 0) LUMORIX_FATAL("Auto-exposure: Unsupported color format: %d", int(format));
    return channels;
}

class AutoExposureImpl final : public AutoExposure {
public:
    // An integral time of zero or less gives a gain of 0, which leaves a purely proportional rule;
    // 0.5 s gives a gain of 2.
    AutoExposureImpl(const odometry::CoreParameters &p, Callback callback)
        : callback(std::move(callback)),
          target(float(p.aeTargetBrightness)),
          tolerance(float(p.aeTolerance)),
          integralGain(p.aeIntegralTime > 0.0f ? 1.0f / p.aeIntegralTime : 0.0f),
          minInterval(p.aeMinInterval),
          stride(p.aeStride),
          border(p.aeBorder),
          damping(p.aeDampingFactor),
          minExposure(p.aeMinExposure),
          maxExposure(p.aeMaxExposure),
          minSensitivity(p.aeMinSensitivity),
          maxSensitivity(p.aeMaxSensitivity) {}

    void update(double time, int width, int height, const std::uint8_t *data, lumorix::ColorFormat format,
                int rowStride, int tag) final {
        if (Profiler *profiler = globalProfiler(GlobalProfiler::AUTO_EXPOSURE)) profiler->startFrame();
        LUMORIX_CHECK(data != nullptr || width <= 0 || height <= 0, "Auto-exposure: no pixels for a %dx%d frame",
                      width, height);
        // A NaN or infinite time would stop the clock for good.
        if (!std::isfinite(time)) return;
        // Only the clock restarts here: the integral and the convergence flag survive a jump back
        // in time.
        if (!started || time < lastTime) {
            // First frame, or time went backwards: start the clock again.
            started = true;
            lastTime = time;
            return;
        }
        // Subtracting in double before narrowing keeps short intervals exact enough when
        // timestamps are large.
        const float dt = float(time - lastTime);
        if (minInterval > dt) return;
        // The clock advances before measuring, so a frame without samples still uses up its
        // interval and the next dt does not span it.
        lastTime = time;

        float brightness = 0.0f;
        if (!measureBrightness(width, height, data, format, rowStride, brightness)) return;
        const float error = target - brightness;
        // The integral also grows on frames within the tolerance. An error of 100 over 0.2 s adds
        // 20.
        integral = std::clamp(integral + error * dt, -kLimit, kLimit);

        // The comparison is strict: with target 127 and tolerance 10, a mean of 117 converges and
        // 116 proposes.
        if (std::abs(error) > tolerance) {
            if (callback) {
                const float u = std::clamp((integral * integralGain + error) * damping, -kLimit, kLimit);
                lumorix::AutoExposureOutput output;
                output.exposureChange = std::int32_t(std::roundf(u));
                // The cast drops the fraction, so a mean of 27.9 is reported as 27.
                output.brightness = std::uint8_t(brightness);
                output.minExposure = minExposure;
                output.maxExposure = maxExposure;
                output.minSensitivity = minSensitivity;
                output.maxSensitivity = maxSensitivity;
                output.time = time;
                output.tag = tag;
                callback(output);
            }
        } else {
            converged = true;
        }
    }

    bool isConverged() const final { return converged; }

    void setDebugOutput(void *output) final { debugOutput = output; }

private:
    // Mean gray level of the sampled pixels; false when no pixel was sampled.
    // Bounds are signed 64-bit: a border wider than half the image samples nothing.
    bool measureBrightness(int width, int height, const std::uint8_t *data, lumorix::ColorFormat format,
                           int rowStride, float &brightness) const {
        const std::int64_t bpp = bytesPerPixelOf(format);
        const std::int64_t step = rowStride > 0 ? std::int64_t(rowStride) : std::int64_t(width) * bpp;
        const std::int64_t b = border;
        const std::int64_t s = stride;
        const std::int64_t endY = std::int64_t(height) - b;
        const std::int64_t endX = std::int64_t(width) - b;
        std::uint64_t sum = 0;
        std::uint64_t count = 0;
        for (std::int64_t y = b; y < endY; y += s) {
            const std::uint8_t *row = data + y * step;
            if (bpp == 1) {
                for (std::int64_t x = b; x < endX; x += s) sum += row[x];
            } else {
                for (std::int64_t x = b; x < endX; x += s) {
                    const std::uint8_t *p = row + x * bpp;
                    // The integer division rounds down per pixel: bytes 10, 40, 72 count as 40.
                    // Summing makes red-first and blue-first orders equal, and a fourth byte is
                    // ignored.
                    sum += (unsigned(p[0]) + unsigned(p[1]) + unsigned(p[2])) / 3u;
                }
            }
            // Rounded-up division matches the loop's steps: width 64, border 10 and stride 5 give
            // (44 + 4) / 5 = 9 columns. Without the guard, a negative span could wrap to a huge
            // unsigned count.
            if (endX > b) count += std::uint64_t((endX - b + s - 1) / s);
        }
        // Dividing 0 by 0 would give NaN, which std::clamp passes on, so the integral would never
        // recover.
        if (count == 0) return false;
        brightness = float(sum) / float(count);
        return true;
    }

    const Callback callback;
    void *debugOutput = nullptr;
    const float target;
    const float tolerance;
    const float integralGain;
    const float minInterval;
    const std::uint32_t stride;
    const std::uint32_t border;
    const float damping;
    const std::uint32_t minExposure;
    const std::uint32_t maxExposure;
    const std::uint32_t minSensitivity;
    const std::uint32_t maxSensitivity;
    float integral = 0.0f;
    bool started = false;  // a frame was seen; lastTime is valid
    double lastTime = 0.0;
    bool converged = false;
};

}  // namespace

std::unique_ptr<AutoExposure> AutoExposure::create(const odometry::Parameters &parameters, Callback callback) {
    const odometry::CoreParameters &p = parameters.odometry;
    LUMORIX_CHECK(p.aeTargetBrightness <= 255u, "Auto-exposure: invalid target brightness value %d (0-255)",
                  int(p.aeTargetBrightness));
    const double damping = double(p.aeDampingFactor);
    // NaN fails both comparisons and is rejected too.
    LUMORIX_CHECK(damping >= 0.1 && damping <= 1.0, "Auto-exposure: aeDampingFactor (%f) must be in interval (0.1, 1.0)",
                  damping);
    // The stride is both loop step and divisor in measureBrightness, so zero would never finish a
    // row.
    LUMORIX_CHECK(p.aeStride != 0u, "Auto-exposure: aeStride must be > 0");
    return std::make_unique<AutoExposureImpl>(p, std::move(callback));
}

}  // namespace util
