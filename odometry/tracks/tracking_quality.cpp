/*
 * Reduces each update frame to one success value, 0 or 1, and steps a four-state machine with it.
 * Every update pushes that value into both rings; the recovery ring may first lift a state other
 * than GOOD to GOOD, then the degradation ring is consulted in the same call and can overrule the
 * promotion. Only update() changes the state, and the remaining methods translate it for callers.
 * build() turns frame rate and update interval into update frames per second, from which both ring
 * sizes follow.
 */
#include "odometry/tracks/tracking_quality.hpp"

#include <cstddef>
#include <vector>

#include "odometry/tracks/output.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace {

/// Success values (0 or 1) of the last `capacity` update frames.
class SuccessWindow {
public:
    // The capacity must be at least 1, because push() takes a remainder by it; windowSize()
    // guarantees that.
    explicit SuccessWindow(std::size_t capacity) : values_(capacity, 0.0f) {}

    void push(float value) {
        values_[writePos_] = value;
        writePos_ = (writePos_ + 1) % values_.size();
        if (count_ < values_.size()) ++count_;
    }

    /// Mean of the stored values; 0 when empty.
    float mean() const {
        if (count_ == 0) return 0.0f;
        float sum = 0.0f;
        // Before the ring wraps, the values fill indexes 0 to count_ - 1; afterwards count_ is the
        // full size, so this range holds exactly the stored values.
        for (std::size_t i = 0; i < count_; ++i) sum += values_[i];
        return sum / float(count_);
    }

    std::size_t count() const { return count_; }
    std::size_t capacity() const { return values_.size(); }

private:
    std::vector<float> values_;
    std::size_t writePos_ = 0;
    std::size_t count_ = 0;
};

std::size_t windowSize(double framesPerUpdate, float seconds) {
    const double n = framesPerUpdate * double(seconds);
    // Testing n before the cast keeps negative and NaN products out of the unsigned conversion.
    // For example, 15 frames per second over 0.3 s is 4.5, giving 4 frames.
    const std::size_t size = n >= 1.0 ? std::size_t(n) : 0;
    return size == 0 ? 1 : size;
}

class TrackingQualityEstimatorImpl final : public TrackingQualityEstimator {
public:
    TrackingQualityEstimatorImpl(const Parameters &parameters, double framesPerUpdate)
        : core_(parameters.odometry),
          degradeWindow_(windowSize(framesPerUpdate, core_.trackingQualityDegradeWindow)),
          recoverWindow_(windowSize(framesPerUpdate, core_.trackingQualityRecoverWindow)) {}

    int trackingState() const override {
        switch (state_) {
        case INIT: return BackEndStatus::INIT;
        case GOOD:
        case DEGRADED: return BackEndStatus::TRACKING;
        case LOST: return BackEndStatus::LOST;
        }
        LUMORIX_FATAL("invalid state %d", state_);
    }

    bool isGood() const override { return state_ == GOOD; }

    std::string stateText() const override {
        switch (state_) {
        case INIT: return "INIT";
        case GOOD: return "";
        case DEGRADED: return "DEGRADED";
        case LOST: return "LOST";
        }
        LUMORIX_FATAL("invalid state %d", state_);
    }

    int state() const override { return state_; }

    void update(bool forcedSuccess, const VisualUpdateStats &stats, double t) override {
        const float needed = float(core_.maxSuccessfulVisualUpdates) * core_.visualUpdateSuccessRatio;
        const float rejectedLimit = float(stats.tried) * core_.visualUpdateMaxRejectedRatio;
        // The rejection test is strict: at a ratio of 0.5, 8 tried with 4 successful gives 4 > 4
        // and fails. Nothing tried fails too, unless forced.
        const bool success = forcedSuccess || (float(stats.successful) >= needed &&
                                               rejectedLimit > float(stats.tried - stats.successful));
        if (!started_) {
            started_ = true;
            earliestExit_ = t + double(core_.trackingQualityMinInitTime);
        }
        const float value = success ? 1.0f : 0.0f;
        degradeWindow_.push(value);
        recoverWindow_.push(value);

        // Kept because a promotion overwrites state_, while the fallback below needs the state
        // from before this call.
        const int old = state_;
        bool promoted = false;
        if (old != GOOD) {
            const float threshold =
                old == INIT ? core_.trackingQualityInitThreshold : core_.trackingQualityRecoverThreshold;
            const bool filled = float(recoverWindow_.count()) >=
                                float(recoverWindow_.capacity()) * core_.trackingQualityRecoverFill;
            if (filled && recoverWindow_.mean() >= threshold && t > earliestExit_) {
                state_ = GOOD;
                promoted = true;
            }
        }
        // INIT and LOST are left only by promotion, so failures alone cannot turn INIT into LOST.
        if (!promoted && (old == INIT || old == LOST)) return;

        // Up to half full, the long window has no say and a promotion stands; a 60-frame window
        // first counts at 31 values.
        if (double(degradeWindow_.count()) > double(degradeWindow_.capacity()) * 0.5) {
            const float m = degradeWindow_.mean();
            if (m < core_.trackingQualityLostThreshold) {
                state_ = LOST;
            } else if (m < core_.trackingQualityDegradedThreshold) {
                // A frame just promoted out of INIT or LOST falls back to where it was.
                state_ = (old == GOOD || old == DEGRADED) ? int(DEGRADED) : old;
            } else {
                // This also lifts DEGRADED to GOOD without the recovery window's consent.
                state_ = GOOD;
            }
        }
    }

private:
    // Declared before the windows because their initializers read it.
    const CoreParameters &core_;
    SuccessWindow degradeWindow_;
    SuccessWindow recoverWindow_;
    int state_ = INIT;
    bool started_ = false;
    double earliestExit_ = 0.0;
};

}  // namespace

std::unique_ptr<TrackingQualityEstimator> TrackingQualityEstimator::build(const Parameters &parameters) {
    const int interval = parameters.odometry.visualUpdateInterval;
    LUMORIX_CHECK(interval >= 1, "odometry.visualUpdateInterval must be at least 1, got %d", interval);
    const double frameRate = parameters.tracker.frameRate > 0.0 ? parameters.tracker.frameRate : 30.0;
    return std::make_unique<TrackingQualityEstimatorImpl>(parameters, frameRate / double(interval));
}

}  // namespace odometry
