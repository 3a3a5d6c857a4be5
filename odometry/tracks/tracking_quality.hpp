#ifndef LUMORIX_ODOMETRY_TRACKING_QUALITY_HPP
#define LUMORIX_ODOMETRY_TRACKING_QUALITY_HPP

// Turns the visual update's per-frame results into the session's tracking
// state: INIT until enough consecutive update frames were good, then GOOD,
// DEGRADED or LOST. Two windows of per-frame success values drive it: a short
// recovery window (leaving INIT, DEGRADED or LOST) and a long degradation
// window (dropping to DEGRADED or LOST). Windows count update frames, sized
// from the frame rate and `visualUpdateInterval`.
//
// Used by the one thread that processes the session's samples.

#include <memory>
#include <string>

#include "odometry/tracks/visual_update_stats.hpp"

namespace odometry {

struct Parameters;

class TrackingQualityEstimator {
public:
    enum State : int { INIT = 0, GOOD = 1, DEGRADED = 2, LOST = 3 };

    virtual ~TrackingQualityEstimator() = default;
    /// Back-end status (BackEndStatus): INIT, TRACKING while GOOD or DEGRADED, LOST.
    virtual int trackingState() const = 0;
    virtual bool isGood() const = 0;
    /// One update frame at time t (seconds). The frame is a success when
    /// `forcedSuccess` (the camera stands still) or when enough tracks updated
    /// the filter and few enough were rejected.
    virtual void update(bool forcedSuccess, const VisualUpdateStats &stats, double t) = 0;
    /// "INIT", "" (GOOD), "DEGRADED" or "LOST".
    virtual std::string stateText() const = 0;
    /// The internal state (State).
    virtual int state() const = 0;

    /// Windows of f / u · `trackingQualityDegradeWindow` and f / u ·
    /// `trackingQualityRecoverWindow` frames (truncated, at least 1), with f =
    /// `frameRate` when positive, else 30, and u = `visualUpdateInterval`.
    /// Fatal when `visualUpdateInterval` < 1. The record must outlive the
    /// estimator.
    static std::unique_ptr<TrackingQualityEstimator> build(const Parameters &parameters);
};

}  // namespace odometry

#endif
