#include "wrappers/oak/src/queue_sync/queue_sync.hpp"

#include <utility>

#include "wrappers/oak/src/messages.hpp"

namespace lumorix {
namespace daiPlugin {
namespace internal {
namespace {

#define LUMORIX_DAI_STRINGIFY2(x) #x
#define LUMORIX_DAI_STRINGIFY(x) LUMORIX_DAI_STRINGIFY2(x)
#define LUMORIX_DAI_MESSAGE_CHECK(message) \
    if (!(message) || (message).is_none()) fail(__FILE__ ":" LUMORIX_DAI_STRINGIFY(__LINE__))

class QueueSyncImpl final : public QueueSync {
public:
    QueueSyncImpl(py::object device, double timeTolerance) : device_(std::move(device)), timeTolerance_(timeTolerance) {}

    void addFrameQueue(const std::string &name, int maxSize, bool script) override {
        (script ? scriptQueues_ : frameQueues_)[name] = open(name, maxSize);
    }

    void addFeatureQueue(const std::string &name, int maxSize) override { featureQueues_[name] = open(name, maxSize); }

    bool poll() override {
        bool any = false;
        for (auto &q : frameQueues_) any = pollFrameQueue(q.first, q.second) || any;
        for (auto &q : scriptQueues_) pollFrameQueue(q.first, q.second);
        for (auto &q : featureQueues_) any = pollFeatureQueue(q.first, q.second) || any;
        return any;
    }

    bool ready() const override {
        for (const auto &q : frameQueues_) {
            if (!current_.frames.count(q.first)) return false;
        }
        for (const auto &q : featureQueues_) {
            if (!current_.features.count(q.first)) return false;
        }
        return true;
    }

    SyncedSet takeSynced() override {
        SyncedSet taken = current_;
        if (taken.hasTime) takenTime_ = taken.time;
        startSet(taken.sequenceNumber + 1, -1.0);
        if (timeTolerance_ < 0.0) {
            bool synchronized = true;
            for (const auto &f : taken.frames) synchronized = synchronized && sequenceOf(f.second) == taken.sequenceNumber;
            for (const auto &f : taken.features) {
                synchronized = synchronized && sequenceOf(f.second.message) == taken.sequenceNumber;
            }
            if (!synchronized) warn("Frames are not synchronized!\n");
        }
        return taken;
    }

private:
    py::object open(const std::string &name, int maxSize) {
        return device_.attr("getOutputQueue")("lumorix_" + name, maxSize, false);
    }

    static std::int64_t sequenceOf(const py::object &message) {
        return message.attr("getSequenceNum")().cast<std::int64_t>();
    }

    void startSet(std::int64_t sequenceNumber, double time) {
        SyncedSet fresh;
        fresh.sequenceNumber = sequenceNumber;
        fresh.time = time;
        fresh.hasTime = time != -1.0;
        current_ = std::move(fresh);
    }

    bool accept(std::int64_t s, double t) {
        switch (syncAction(current_, s, t, timeTolerance_, takenTime_)) {
        case SyncAction::DROP: return false;
        case SyncAction::JOIN: return true;
        case SyncAction::TAKE_TIME:
            current_.time = t;
            current_.hasTime = true;
            return true;
        case SyncAction::RESTART:
            startSet(s, t);
            return true;
        }
        return false;
    }

    // Reads the next message of a queue that has not contributed yet; returns
    // it when it belongs to the (possibly restarted) current set.
    py::object read(const py::object &queue) {
        if (!queue.attr("has")().cast<bool>()) return py::object();
        py::object message = queue.attr("get")();
        return message;
    }

    bool pollFrameQueue(const std::string &name, const py::object &queue) {
        if (current_.frames.count(name)) return false;
        py::object message = read(queue);
        if (!message) return false;
        LUMORIX_DAI_MESSAGE_CHECK(message);
        const double t = message.attr("getTimestampDevice")().attr("total_seconds")().cast<double>();
        const std::int64_t s = sequenceOf(message);
        if (!accept(s, t)) return false;
        current_.frames[name] = std::move(message);
        return true;
    }

    bool pollFeatureQueue(const std::string &name, const py::object &queue) {
        if (current_.features.count(name)) return false;
        py::object message = read(queue);
        if (!message) return false;
        LUMORIX_DAI_MESSAGE_CHECK(message);
        py::object tracked = message.attr("trackedFeatures");
        const double t = message.attr("getTimestampDevice")().attr("total_seconds")().cast<double>();
        const std::int64_t s = sequenceOf(message);
        if (!accept(s, t)) return false;
        current_.features[name] = {std::move(message), std::move(tracked)};
        return true;
    }

    py::object device_;
    const double timeTolerance_;
    std::map<std::string, py::object> frameQueues_, scriptQueues_, featureQueues_;
    SyncedSet current_;
    // Time of the last taken set (time matching).
    std::optional<double> takenTime_;
};

}  // namespace

SyncAction syncAction(const SyncedSet &set, std::int64_t s, double t, double timeTolerance,
                      std::optional<double> takenTime) {
    if (timeTolerance < 0.0) {
        if (s < set.sequenceNumber) return SyncAction::DROP;
        return s == set.sequenceNumber ? SyncAction::JOIN : SyncAction::RESTART;
    }
    if (!set.hasTime) {
        if (takenTime && t - *takenTime <= timeTolerance) return SyncAction::DROP;
        return SyncAction::TAKE_TIME;
    }
    const double d = t - set.time;
    if (d < -timeTolerance) return SyncAction::DROP;
    if (d > timeTolerance) return SyncAction::RESTART;
    return SyncAction::JOIN;
}

std::unique_ptr<QueueSync> QueueSync::create(py::object device, double timeTolerance) {
    return std::make_unique<QueueSyncImpl>(std::move(device), timeTolerance);
}

}  // namespace internal
}  // namespace daiPlugin
}  // namespace lumorix
