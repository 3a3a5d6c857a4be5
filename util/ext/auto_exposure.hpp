#ifndef LUMORIX_UTIL_EXT_AUTO_EXPOSURE_HPP
#define LUMORIX_UTIL_EXT_AUTO_EXPOSURE_HPP

// Automatic exposure: watches the brightness of incoming camera images and
// proposes exposure changes that keep the mean gray level near a target. It does
// not drive a camera: each proposal goes to a callback, which acts on it.
//
// The law is proportional-integral on the brightness error e = target - mean gray
// level, measured at most once per aeMinInterval seconds, with the integral
// clamped to [-255, 255] and the proposal u = (integral / aeIntegralTime + e) *
// aeDampingFactor clamped to [-255, 255]. A proposal is made whenever |e| exceeds
// aeTolerance; the first measured frame within the tolerance marks the controller
// converged for the rest of its life.

#include <cstdint>
#include <functional>
#include <memory>

#include "lumorix/bitmap.hpp"
#include "lumorix/types.hpp"

namespace odometry {
struct Parameters;
}

namespace util {

class AutoExposure {
public:
    using Callback = std::function<void(const lumorix::AutoExposureOutput &)>;

    /// One frame. `time` in seconds of the caller's clock; `data` the top-left
    /// pixel of a width x height image of `format` (GRAY, RGB, RGBA or the blue-first
    /// 5 and 6; others are fatal when the frame is measured); `stride` the row
    /// distance in bytes, 0 or negative meaning packed rows; `tag` is passed through
    /// to the output.
    ///
    /// The first frame (and the first after time went backwards, as when a replay
    /// restarts) only starts the clock. Later frames closer than aeMinInterval to the
    /// last measured one are skipped. A measured frame samples every aeStride-th
    /// pixel of every aeStride-th row, aeBorder pixels away from every edge; color
    /// pixels count as the mean of their first three bytes. A frame that yields no
    /// sample (smaller than twice the border) changes nothing and proposes nothing.
    /// When a proposal is made and a callback is installed, the callback runs
    /// synchronously in this thread before update returns.
    virtual void update(double time, int width, int height, const std::uint8_t *data, lumorix::ColorFormat format,
                        int stride, int tag) = 0;

    /// True once a measured frame was within aeTolerance of the target.
    virtual bool isConverged() const = 0;

    /// Stores an opaque pointer for debugging displays; the controller never reads
    /// it. The caller keeps it alive.
    virtual void setDebugOutput(void *debugOutput) = 0;

    virtual ~AutoExposure();

    /// Reads the ae* settings of the core section once. `callback` may be empty:
    /// the controller then only tracks convergence. Fatal, in this order, for a
    /// target above 255 ("Auto-exposure: invalid target brightness value %d
    /// (0-255)"), a damping factor outside [0.1, 1.0] ("Auto-exposure:
    /// aeDampingFactor (%f) must be in interval (0.1, 1.0)") and a zero stride
    /// ("Auto-exposure: aeStride must be > 0").
    ///
    /// Threads: one thread at a time (the one that delivers frames).
    static std::unique_ptr<AutoExposure> create(const odometry::Parameters &parameters, Callback callback);
};

}  // namespace util

#endif
