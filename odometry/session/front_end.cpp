/*
 * Answers trigger times with a device state dead-reckoned from IMU samples on top of the last
 * merged back-end output. IMU samples, triggers, frames and back-end outputs are queued under
 * stateMutex_, and each such call then runs update(), which first merges the outputs that are old
 * enough and then tries to answer the earliest trigger. A merge moves the anchor, discards the
 * samples before it and replays the later ones, optionally fading out the jump this causes.
 * Finished answers pass through readyOutputs_ under a mutex of its own, so popOutput() does not
 * wait for integration.
 */
#include "odometry/session/front_end.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "odometry/session/imu_sample_sync.hpp"
#include "odometry/tracks/output.hpp"
#include "parameters/parameters.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "util/allocator.hpp"
#include "util/logging.hpp"
#include "util/transform.hpp"

namespace odometry {
namespace {

// A first-in-first-out ring over a vector: indexable from the oldest entry,
// allocation-free while it stays within its capacity. Bounded users check
// full() before pushing; the others let it double.
template <class T>
class Ring {
public:
    // At least one slot: with none, the index modulo would divide by zero and doubling would stay
    // at zero.
    explicit Ring(std::size_t capacity) : items_(std::max<std::size_t>(capacity, 1)) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == items_.size(); }
    // i must be below size(); it is not checked, and a larger one reads an empty slot or wraps
    // around to a live entry.
    T &operator[](std::size_t i) { return items_[(head_ + i) % items_.size()]; }
    T &front() { return items_[head_]; }

    template <class U>
    void push(U &&value) {
        // Must come before the write: in a full ring the next free index is the head, so the
        // oldest entry would be overwritten.
        if (full()) grow();
        items_[(head_ + size_) % items_.size()] = std::forward<U>(value);
        ++size_;
    }
    /// Removes the n oldest entries; their slots are reset so that shared
    /// data they held is released.
    void popFront(std::size_t n = 1) {
        n = std::min(n, size_);
        for (std::size_t i = 0; i < n; ++i) {
            items_[head_] = T();
            head_ = (head_ + 1) % items_.size();
        }
        size_ -= n;
    }

private:
    void grow() {
        std::vector<T> bigger(items_.size() * 2);
        // Unrolls the ring through the old head and size, so the swap has to wait. With 4 slots
        // and the head at 3, slots 3, 0, 1, 2 become 0, 1, 2, 3 and the head restarts at 0.
        for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
        items_.swap(bigger);
        head_ = 0;
    }

    std::vector<T> items_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// The device at one time. Orientation (w, x, y, z) is the filter's: R(q)
// maps world to IMU. Rates and acceleration in world axes. An all-zero
// orientation stands for "no prediction" (and, in a correction, "off").
struct Prediction {
    double time = 0.0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();

    // Zero tolerance makes this an exact test, so a quaternion with any nonzero component counts
    // as valid.
    bool valid() const { return !orientation.isZero(0.0); }
};

// Exp(v) = (cos(|v|/2), sin(|v|/2) v/|v|).
Eigen::Vector4d quaternionExp(const Eigen::Vector3d &v) {
    const double angle = v.norm();
    // Avoids 0/0 in the axis scale below; no rotation is the identity.
    if (angle == 0.0) return Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
    const Eigen::Vector3d axis = v * (std::sin(0.5 * angle) / angle);
    return Eigen::Vector4d(std::cos(0.5 * angle), axis.x(), axis.y(), axis.z());
}

// Counts drops from a bounded buffer; warns on the first and every 1000th.
class DropWarning {
public:
    explicit DropWarning(const char *what) : what_(what) {}
    void dropped(std::size_t capacity) {
        // Tests the count before this drop but prints it after: drops 1, 1001 and 2001 are
        // reported under those numbers.
        if (count_++ % 1000 == 0) {
            util::warn("The low-latency front end's %s buffer is full (%zu entries, no back-end output merged to "
                       "trim it): dropping the oldest (%zu dropped so far).",
                       what_, capacity, count_);
        }
    }

private:
    const char *const what_;
    std::size_t count_ = 0;
};

// A time to answer and the tag copied into its answer. Equal times are ordered by tag, which keeps
// the order of answers independent of arrival.
struct Trigger {
    double time = 0.0;
    int tag = 0;
    // Earliest first in a std::*_heap over this order.
    bool operator>(const Trigger &o) const { return time > o.time || (time == o.time && tag > o.tag); }
};

// A back-end output waiting until IMU time has passed it by more than the delay.
struct PendingOutput {
    Output output;
    bool deliverable = false;
};

// The time has the frame time shift already subtracted, so it equals the time of the frame's own
// trigger bit for bit.
struct PendingVisualization {
    double time = 0.0;
    std::shared_ptr<FrameVisualization> visualization;
};

class FrontEndImpl final : public FrontEnd {
public:
    // Members are initialised in declaration order: parameters_ has to stay declared first, and
    // imuCapacity_ ahead of imuBuffer_, because later initialisers read them.
    explicit FrontEndImpl(const Parameters &parameters)
        : parameters_(parameters),
          delay_(parameters_.odometry.frontEndDelay),
          smoothing_(parameters_.odometry.frontEndSmoothing),
          smoothingRatio_(parameters_.odometry.frontEndSmoothingRatio),
          smoothingMaxJump_(parameters_.odometry.frontEndSmoothingMaxJump),
          gravity_(0.0, 0.0, -parameters_.odometry.gravity),
          imuCapacity_(std::max<std::size_t>(parameters_.odometry.imuBufferSize, 1)),
          triggerCapacity_(std::max<std::size_t>(parameters_.odometry.triggerBufferSize, 1)),
          imuBuffer_(imuCapacity_),
          pendingVisualizations_(16),
          pendingOutputs_(8),
          pointFeatures_([] { return std::make_unique<std::vector<PointFeature>>(); }, "front end point features",
                         0, 4, 0),
          readyOutputs_(16) {
        state_.orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
        // The heap is kept within this bound, so adding triggers does not allocate.
        pendingTriggers_.reserve(triggerCapacity_);
    }

    void addImu(const ImuSample &sample) override {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // The maximum keeps a late sample from moving IMU time back.
        latestImuTime_ = std::max(latestImuTime_, sample.gyroscopeTime);
        if (imuBuffer_.full()) {
            imuBuffer_.popFront();
            // The dropped sample is already part of state_, so only the index of the first sample
            // still to integrate shifts: 400 integrated of 1000 become 399 of 999.
            if (integratedCount_ > 0) --integratedCount_;
            imuDrops_.dropped(imuCapacity_);
        }
        imuBuffer_.push(sample);
        update();
    }

    void addBackEndOutput(const Output &output, bool deliverable) override {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // The copy still shares its point list with the caller's output; the merge replaces it
        // with a list of its own.
        pendingOutputs_.push(PendingOutput{output, deliverable});
        update();
    }

    // Relaxed order is enough because no other data is published through this number. Frames
    // already queued keep the shift they were added with.
    void setTimeShift(double seconds) override { frameTimeShift_.store(seconds, std::memory_order_relaxed); }

    void addFrameVisualization(double time, int tag, std::unique_ptr<FrameVisualization> visualization) override {
        const double t = time - frameTimeShift_.load(std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (visualization) {
            if (pendingVisualizations_.size() >= triggerCapacity_) {
                pendingVisualizations_.popFront();
                visualizationDrops_.dropped(triggerCapacity_);
            }
            pendingVisualizations_.push(PendingVisualization{t, std::move(visualization)});
        }
        // Comes after the visualization is queued, since this call may answer the trigger at once
        // and looks for the visualization then.
        addTriggerLocked(t, tag);
    }

    void addTrigger(double time, int tag) override {
        std::lock_guard<std::mutex> lock(stateMutex_);
        addTriggerLocked(time, tag);
    }

    bool popOutput(Output &out) override {
        std::lock_guard<std::mutex> lock(outputMutex_);
        if (readyOutputs_.empty()) return false;
        out = std::move(readyOutputs_.front());
        readyOutputs_.popFront();
        return true;
    }

private:
    // Everything below runs under stateMutex_.

    void addTriggerLocked(double time, int tag) {
        latestTriggerTime_ = std::max(latestTriggerTime_, time);
        // Makes room by giving up the earliest pending time, even when the new one is earlier
        // still.
        if (pendingTriggers_.size() >= triggerCapacity_) {
            popTrigger();
            triggerDrops_.dropped(triggerCapacity_);
        }
        pendingTriggers_.push_back(Trigger{time, tag});
        std::push_heap(pendingTriggers_.begin(), pendingTriggers_.end(), std::greater<Trigger>());
        update();
    }

    const Trigger &earliestTrigger() const { return pendingTriggers_.front(); }
    // The heap must not be empty. pop_heap moves the earliest trigger to the back, where it can be
    // removed.
    void popTrigger() {
        std::pop_heap(pendingTriggers_.begin(), pendingTriggers_.end(), std::greater<Trigger>());
        pendingTriggers_.pop_back();
    }

    void update() {
        // Strictly later: with a delay of 0.05 an output at 1.00 needs an IMU time beyond 1.05.
        // Only the front is examined, so an output with a late time holds back those queued behind
        // it.
        while (!pendingOutputs_.empty() && latestImuTime_ - delay_ > pendingOutputs_.front().output.time) {
            mergeBackEndOutput(pendingOutputs_.front());
            pendingOutputs_.popFront();
        }
        if (!merged_) return;
        if (!pendingTriggers_.empty()) {
            // One attempt per call, so a second trigger covered by the same sample is answered by
            // the next input call. On failure the trigger stays pending.
            emitTrigger();
        } else {
            // The result is dropped; the call serves to integrate the samples before the latest
            // trigger time, for instance after a first merge has left them all unintegrated.
            predictAt(latestTriggerTime_);
        }
    }

    void mergeBackEndOutput(PendingOutput &entry) {
        const Output &e = entry.output;
        // Read before the loop below can set it, so that an answer made during this merge does not
        // turn smoothing on for it.
        const bool answeredBefore = answeredAny_;
        // Triggers before this time have no anchor to start from. On the first merge that is
        // everything before e; later it is everything before the previous output.
        const double reference = merged_ ? lastOutput_.time : e.time;
        while (!pendingTriggers_.empty() && earliestTrigger().time < reference) popTrigger();
        // Triggers between the two outputs are answered from the old anchor now, because rebase()
        // discards the samples they need. Each pass removes one trigger, so the loop ends.
        while (!pendingTriggers_.empty() && earliestTrigger().time < e.time) {
            const double t = earliestTrigger().time;
            // Answers go out in time order, so a trigger older than the last answer is dropped.
            if (lastEmittedTime_ > t) {
                util::warn("unexpected trigger time, discarding");
                popTrigger();
            } else if (!emitTrigger()) {
                util::warn("discarding trigger %g", t);
                popTrigger();
            }
        }
        double blend = 0.0;
        // The fade lasts the gap between outputs divided by the ratio: outputs 0.1 s apart with
        // ratio 0.1 give about 1.0 s.
        if (smoothing_ && answeredBefore) blend = (e.time - lastOutput_.time) / double(smoothingRatio_);
        // Has to precede the moves below, since e refers to entry.output.
        rebase(e, blend, smoothingMaxJump_);

        // The output is shared from here on (with every answer made from it):
        // its point list gets its unknown pixels now, on a copy of our own, so
        // that nobody writes a list someone else may be reading.
        std::shared_ptr<std::vector<PointFeature>> points = std::move(entry.output.pointFeatures);
        lastOutput_ = std::move(entry.output);
        lastDeliverable_ = entry.deliverable;
        if (points) {
            std::shared_ptr<std::vector<PointFeature>> own = pointFeatures_.next();
            own->assign(points->begin(), points->end());
            for (PointFeature &p : *own) p.x = p.y = -1.0f;
            lastOutput_.pointFeatures = std::move(own);
        }
        merged_ = true;
    }

    void rebase(const Output &e, double blend, double maxJump) {
        std::size_t walked = 0;
        while (walked < imuBuffer_.size() && imuBuffer_[walked].gyroscopeTime < e.time) {
            // Brings the old state up to the new anchor by integrating the samples it still lacks;
            // those already integrated are only counted.
            if (anchored_ && walked == integratedCount_) {
                integrate(imuBuffer_[walked]);
                ++integratedCount_;
            }
            ++walked;
        }
        imuBuffer_.popFront(walked);
        // Happens only without an earlier anchor, as the loop above otherwise integrates whatever
        // it walks over. There is no old prediction to fade from, and later samples are integrated
        // on demand.
        if (integratedCount_ < walked) {
            integratedCount_ = 0;
            setState(e);
        } else {
            // With 7 samples integrated and 4 of them before the anchor, 3 remain to be replayed
            // on the new state.
            integratedCount_ -= walked;
            // Taken before setState() overwrites the state and clears the running correction, so a
            // fade in progress continues from the pose last shown.
            const Prediction previous = extrapolate();
            setState(e);
            // Replaying the remaining samples takes the new state to the same sample as previous,
            // leaving the jump as their difference.
            for (std::size_t i = 0; i < integratedCount_; ++i) integrate(imuBuffer_[i]);
            if (blend > 0.0) {
                const Prediction next = extrapolate();
                correction_.position = previous.position - next.position;
                correction_.velocity = previous.velocity - next.velocity;
                correction_.angularVelocity = previous.angularVelocity - next.angularVelocity;
                correction_.acceleration = previous.acceleration - next.acceleration;
                // previous = D ⊗ next.
                correction_.orientation =
                    util::quaternionProduct(previous.orientation, util::quaternionConjugate(next.orientation) /
                                                                      next.orientation.squaredNorm())
                        .normalized();
                // Only the position decides. With a limit of 0.15, a jump of 0.1 fades (0.01 <
                // 0.0225) and one of 0.2 shows at once.
                if (correction_.position.squaredNorm() < maxJump * maxJump) {
                    correctionDuration_ = correctionRemaining_ = blend;
                } else {
                    correction_ = Prediction();
                }
            }
        }
        anchored_ = true;
    }

    void setState(const Output &e) {
        state_.time = e.time;
        state_.position = e.position();
        state_.orientation = e.orientation();
        state_.velocity = e.velocity();
        state_.angularVelocity = e.angularVelocity.cast<double>();
        state_.acceleration = e.acceleration.cast<double>();
        accelerometerBias_ = e.accelerometerBiasMean();
        gyroscopeBias_ = e.gyroscopeBiasMean();
        // Ends a running fade. correctionRemaining_ may keep its old value, since extrapolate()
        // ignores it while the correction is all zero.
        correction_ = Prediction();
    }

    void integrate(const ImuSample &s) {
        const double dt = s.gyroscopeTime - state_.time;
        state_.time = s.gyroscopeTime;
        // A zero or negative step sets only the clock; the motion is left alone.
        if (dt <= 0.0) return;
        const Eigen::Vector3d w = s.gyroscope - gyroscopeBias_;
        // The rate is negated because q maps world to IMU. A yaw rate of 1 rad/s over 0.01 s gives
        // the step (cos 0.005, 0, 0, -sin 0.005).
        const Eigen::Vector4d q = util::quaternionProduct(quaternionExp(-w * dt), state_.orientation);
        const Eigen::Matrix3d r = util::quaternionToRotation(q);
        // The order is part of the rule: position uses the velocity from before this sample, while
        // velocity uses the acceleration rotated by the new orientation.
        state_.position += dt * state_.velocity;
        // At rest and level with gravity 9.819, the reading (0, 0, 9.819) and gravity_ cancel to
        // zero.
        state_.acceleration = r.transpose() * (s.accelerometer - accelerometerBias_) + gravity_;
        state_.velocity += dt * state_.acceleration;
        state_.orientation = q;
        state_.angularVelocity = r.transpose() * w;
        // The fade runs in IMU time. Clearing the correction at its end makes predictions equal
        // the state exactly.
        if (correctionRemaining_ > 0.0) {
            correctionRemaining_ -= dt;
            if (correctionRemaining_ <= 0.0) {
                correctionRemaining_ = 0.0;
                correction_ = Prediction();
            }
        }
    }

    Prediction extrapolate() const {
        if (!correction_.valid()) return state_;
        // The share of the jump still shown: 1 right after the merge, 0 at the end.
        const double c = correctionRemaining_ / correctionDuration_;
        Prediction r;
        r.time = state_.time;
        r.position = state_.position + c * correction_.position;
        r.velocity = state_.velocity + c * correction_.velocity;
        const Eigen::Vector4d &d = correction_.orientation;
        const double absD = std::abs(d(0));
        double a = 1.0 - c, b = c;
        // Spherical interpolation from the identity to d by c. Near |d(0)| = 1 the sine would
        // vanish as a divisor, so the linear weights stay, such as 0.75 and 0.25 for c = 0.25.
        if (absD < 0.9999999999999998) {
            const double theta = std::acos(absD);
            const double sinTheta = std::sin(theta);
            a = std::sin((1.0 - c) * theta) / sinTheta;
            b = std::sin(c * theta) / sinTheta;
        }
        // d and -d are the same rotation; flipping one weight takes the shorter way round.
        if (d(0) < 0.0) a = -a;
        const Eigen::Vector4d blendQ = a * Eigen::Vector4d(1.0, 0.0, 0.0, 0.0) + b * d;
        Eigen::Vector4d q = util::quaternionProduct(blendQ, state_.orientation);
        const double n2 = q.squaredNorm();
        if (n2 > 0.0) q /= std::sqrt(n2);
        r.orientation = q;
        // Turns the world rate into IMU axes with the unblended orientation and back with the
        // blended one, so the body rate is unchanged.
        r.angularVelocity = util::quaternionToRotation(q).transpose() *
                            util::quaternionToRotation(state_.orientation) * state_.angularVelocity;
        r.acceleration = state_.acceleration;
        return r;
    }

    // The state after the last IMU sample before `x`; invalid when there is none.
    Prediction predictAt(double x) {
        // With all buffered samples integrated, none is left that could cover x, so the caller has
        // to wait for the next one.
        if (!anchored_ || integratedCount_ >= imuBuffer_.size()) return Prediction();
        if (imuBuffer_[integratedCount_].gyroscopeTime >= x) {
            const Prediction r = extrapolate();
            // No sample needs adding. With 0.0075 integrated and 0.015 next, a trigger at 0.011
            // gets the state at 0.0075.
            if (integratedCount_ > 0 && x > imuBuffer_[integratedCount_ - 1].gyroscopeTime) return r;
            // Also covers a fresh anchor with no sample integrated yet. An x before the state's
            // time fails, as integration cannot be undone.
            if (r.valid() && x >= r.time) return r;
            return Prediction();
        }
        while (integratedCount_ < imuBuffer_.size() && imuBuffer_[integratedCount_].gyroscopeTime < x) {
            integrate(imuBuffer_[integratedCount_]);
            ++integratedCount_;
        }
        return extrapolate();
    }

    bool emitTrigger() {
        if (pendingTriggers_.empty()) return false;
        // A copy, because the heap entry is gone after popTrigger() below.
        const Trigger trigger = earliestTrigger();
        const Prediction r = predictAt(trigger.time);
        // The trigger must also be covered by a sample at or after its time. Samples integrated by
        // a failed attempt stay counted, so the next attempt continues from there.
        if (!r.valid() || trigger.time > latestImuTime_) return false;

        Output &out = scratchOutput_;
        // Fields not overwritten below, such as the point list, are those of the last merged
        // output.
        out = lastOutput_;
        const bool deliverable = lastDeliverable_;
        lastEmittedTime_ = trigger.time;
        answeredAny_ = true;
        out.setPosition(r.position);
        out.setOrientation(r.orientation);
        out.setVelocity(r.velocity);
        out.angularVelocity = r.angularVelocity.cast<float>();
        out.acceleration = r.acceleration.cast<float>();
        out.time = trigger.time;
        out.tag = trigger.tag;
        out.enuOutput.reset();
        out.frameVisualization.reset();
        while (!pendingVisualizations_.empty() && pendingVisualizations_.front().time <= trigger.time) {
            // Only an exact match is attached. Older entries are discarded, as later answers have
            // later times.
            if (pendingVisualizations_.front().time == trigger.time) {
                out.frameVisualization = std::move(pendingVisualizations_.front().visualization);
            }
            pendingVisualizations_.popFront();
        }
        popTrigger();
        // Withholding starts one answer late: flags true, false, false deliver the first two
        // answers.
        if (deliverable || previousDeliverable_) {
            // Taken inside stateMutex_; popOutput() takes this mutex alone, so the two cannot
            // deadlock.
            std::lock_guard<std::mutex> lock(outputMutex_);
            readyOutputs_.push(std::move(out));
        }
        // Lets go of shared data, also when the answer was withheld.
        out = Output();
        previousDeliverable_ = deliverable;
        return true;
    }

    const Parameters parameters_;
    const double delay_;
    const bool smoothing_;
    const float smoothingRatio_;
    const double smoothingMaxJump_;
    const Eigen::Vector3d gravity_;
    const std::size_t imuCapacity_;
    const std::size_t triggerCapacity_;

    std::mutex stateMutex_;
    Ring<ImuSample> imuBuffer_;
    // The first this many entries of imuBuffer_ are already in state_; it must be adjusted
    // whenever entries leave the front.
    std::size_t integratedCount_ = 0;
    // The prediction without the fade; extrapolate() adds the correction on top.
    Prediction state_;
    Eigen::Vector3d accelerometerBias_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeBias_ = Eigen::Vector3d::Zero();
    Prediction correction_;
    double correctionDuration_ = 1.0;
    double correctionRemaining_ = 0.0;
    bool anchored_ = false;
    std::vector<Trigger> pendingTriggers_;
    Ring<PendingVisualization> pendingVisualizations_;
    Ring<PendingOutput> pendingOutputs_;
    Output lastOutput_;
    bool lastDeliverable_ = false;
    // Lies below real times, so nothing merges before the first sample and the first maximum takes
    // effect.
    double latestImuTime_ = -1e100;
    double latestTriggerTime_ = -1e100;
    double lastEmittedTime_ = -1e100;
    bool answeredAny_ = false;
    bool previousDeliverable_ = false;
    bool merged_ = false;
    Output scratchOutput_;
    util::Allocator<std::vector<PointFeature>> pointFeatures_;
    DropWarning imuDrops_{"IMU"};
    DropWarning triggerDrops_{"trigger"};
    DropWarning visualizationDrops_{"frame visualization"};

    // Written by the processing thread, read by the caller's.
    std::atomic<double> frameTimeShift_{0.0};

    // Guards readyOutputs_ alone.
    std::mutex outputMutex_;
    Ring<Output> readyOutputs_;
};

}  // namespace

std::unique_ptr<FrontEnd> FrontEnd::build(const Parameters &parameters) {
    return std::make_unique<FrontEndImpl>(parameters);
}

}  // namespace odometry
