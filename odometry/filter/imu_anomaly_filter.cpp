/*
 * Two queues carry the stream: addSample puts each finite sample into one of them, and pop drains
 * the accepted one from the front. The reference for the jump test moves only on acceptance, so
 * held samples are never compared with each other.
 */
#include "odometry/filter/imu_anomaly_filter.hpp"

#include <cstdint>
#include <deque>

namespace odometry {

namespace {

struct Sample {
    double t;
    Eigen::Vector3d v;
};

class ImuAnomalyFilterImpl final : public ImuAnomalyFilter {
public:
    ImuAnomalyFilterImpl(double maxJump, unsigned maxSuspects)
        : maxJumpSquared(maxJump * maxJump), maxSuspectSamples(maxSuspects) {}

    void addSample(double t, const Eigen::Vector3d &v) override {
        if (!v.allFinite()) return;
        // Without hasLast, the first finite sample would be measured against the zero vector.
        const bool jump = hasLast && (v - last.v).squaredNorm() > maxJumpSquared;
        // With maxJump 1 and a limit of 2, inputs 0, 5, 5, 5 hold two samples; the third 5 finds
        // the queue full and releases all three. A limit of 0 holds nothing.
        if (jump && suspects.size() < maxSuspectSamples) {
            suspects.push_back({t, v});
            return;
        }
        if (jump) {
            // The change persisted: release the held samples, oldest first.
            accepted.insert(accepted.end(), suspects.begin(), suspects.end());
        }
        // After a persistent jump these are already copied to accepted; otherwise clearing them is
        // what discards the spike.
        suspects.clear();
        accepted.push_back({t, v});
        last = {t, v};
        hasLast = true;
    }

    bool pop(double *t, Eigen::Vector3d *v) override {
        // Samples accepted earlier but not yet popped also wait here until the suspects are
        // resolved.
        if (!suspects.empty() || accepted.empty()) return false;
        *t = accepted.front().t;
        *v = accepted.front().v;
        accepted.pop_front();
        return true;
    }

private:
    double maxJumpSquared;
    std::uint64_t maxSuspectSamples;
    Sample last{0.0, Eigen::Vector3d::Zero()};
    std::deque<Sample> accepted;
    std::deque<Sample> suspects;
    bool hasLast = false;
};

}  // namespace

std::unique_ptr<ImuAnomalyFilter> ImuAnomalyFilter::build(double maxJump, unsigned maxSuspectSamples) {
    return std::make_unique<ImuAnomalyFilterImpl>(maxJump, maxSuspectSamples);
}

}  // namespace odometry
