#include "wrappers/oak/src/queue_sync/queue_sync.hpp"

#include <chrono>
#include <utility>

#include "wrappers/oak/src/device_values.hpp"
#include "wrappers/oak/src/messages.hpp"

namespace lumorix {
namespace daiPlugin {
namespace internal {
namespace {

// The place of a check in the source tree, from the repository's root: the
// build machine's folders are no part of a message.
std::string sourceLocation(const char *file, int line) {
    const std::string path = file;
    const std::size_t root = path.rfind("wrappers/oak/");
    return (root == std::string::npos ? path.substr(path.find_last_of('/') + 1) : path.substr(root)) + ":" +
           std::to_string(line);
}

#define LUMORIX_DAI_MESSAGE_CHECK(message, queue)                                                               \
    if (!(message) || (message).is_none())                                                                      \
    fail(sourceLocation(__FILE__, __LINE__) + ": the device queue \"lumorix_" + (queue) +                       \
         "\" returned None in place of a message (a closed queue)")

class QueueSyncImpl final : public QueueSync {
public:
    QueueSyncImpl(py::object device, double timeTolerance) : device_(std::move(device)), timeTolerance_(timeTolerance) {}

    void addFrameQueue(const std::string &name, int maxSize, bool script) override {
        (script ? scriptQueues_ : frameQueues_)[name].queue = open(name, maxSize);
    }

    void addFeatureQueue(const std::string &name, int maxSize) override {
        featureQueues_[name].queue = open(name, maxSize);
    }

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
        startSet(taken.run, taken.sequenceNumber + 1, -1.0);
        if (timeTolerance_ < 0.0) {
            bool synchronized = true;
            for (const auto &f : taken.frames) {
                synchronized = synchronized && sequenceOf(f.second, f.first) == taken.sequenceNumber;
            }
            for (const auto &f : taken.features) {
                synchronized = synchronized && sequenceOf(f.second.message, f.first) == taken.sequenceNumber;
            }
            if (!synchronized) warn("Frames are not synchronized!\n");
        }
        return taken;
    }

private:
    // A device queue and the numbers it delivered (sequence matching).
    struct Queue {
        py::object queue;
        bool read = false;
        std::int64_t last = 0;  // the number and device time of its last message
        double lastTime = 0.0;
        int run = 0;
    };

    py::object open(const std::string &name, int maxSize) {
        return device_.attr("getOutputQueue")("lumorix_" + name, maxSize, false);
    }

    static std::int64_t sequenceOf(const py::object &message, const std::string &name) {
        return deviceValue<std::int64_t>(message.attr("getSequenceNum")(), "lumorix_" + name, "getSequenceNum()");
    }

    static double timeOf(const py::object &message, const std::string &name) {
        return deviceSeconds(message.attr("getTimestampDevice")(), "lumorix_" + name, "getTimestampDevice()");
    }

    void startSet(int run, std::int64_t sequenceNumber, double time) {
        SyncedSet fresh;
        fresh.run = run;
        fresh.sequenceNumber = sequenceNumber;
        fresh.time = time;
        fresh.hasTime = time != -1.0;
        current_ = std::move(fresh);
    }

    // Sequence matching: the run of a message numbered `s` at device time `t`
    // from `queue`. A queue whose numbers go back starts a new run, unless the
    // other queues started it already; a queue still in an older run joins the
    // current one with a message not older than the run's first (its own step
    // back was among the messages the device dropped).
    int runOf(Queue &queue, std::int64_t s, double t) {
        if (queue.read && s < queue.last) {
            if (queue.run == run_) startRun(queue, s, t);
            queue.run = run_;
        } else if (queue.run < run_ && t >= runStart_) {
            queue.run = run_;
        }
        queue.read = true;
        queue.last = s;
        queue.lastTime = t;
        return queue.run;
    }

    // A new run, first seen in `queue` at number `s`, time `t`. Queues that
    // read messages of it already, without a step back (theirs was dropped),
    // join it now, and so does the set they gathered.
    void startRun(const Queue &queue, std::int64_t s, double t) {
        ++run_;
        runStart_ = t;
        warnRestart(queue.last, s);
        for (auto *queues : {&frameQueues_, &scriptQueues_, &featureQueues_}) {
            for (auto &q : *queues) {
                if (&q.second != &queue && q.second.read && q.second.lastTime >= t) q.second.run = run_;
            }
        }
        bool gatheredInRun = !current_.frames.empty() || !current_.features.empty();
        for (const auto &f : current_.frames) {
            const auto it = frameQueues_.count(f.first) ? frameQueues_.find(f.first) : scriptQueues_.find(f.first);
            gatheredInRun = gatheredInRun && it->second.run == run_;
        }
        for (const auto &f : current_.features) gatheredInRun = gatheredInRun && featureQueues_.at(f.first).run == run_;
        if (gatheredInRun) current_.run = run_;
    }

    void warnRestart(std::int64_t from, std::int64_t to) {
        const auto now = std::chrono::steady_clock::now();
        if (warnedRestart_ && now - lastRestartWarning_ < std::chrono::seconds(1)) {
            ++restartsNotWarned_;
            return;
        }
        std::string more;
        if (restartsNotWarned_ > 0) more = " (" + std::to_string(restartsNotWarned_) + " more since the last report)";
        warn("Frame sequence numbers went back from %lld to %lld (a camera restart or a counter wrap): pairing the "
             "new numbers%s\n",
             static_cast<long long>(from), static_cast<long long>(to), more.c_str());
        warnedRestart_ = true;
        lastRestartWarning_ = now;
        restartsNotWarned_ = 0;
    }

    bool accept(Queue &queue, std::int64_t s, double t) {
        const int run = timeTolerance_ < 0.0 ? runOf(queue, s, t) : 0;
        switch (syncAction(current_, s, t, timeTolerance_, takenTime_, run)) {
        case SyncAction::DROP: return false;
        case SyncAction::JOIN: return true;
        case SyncAction::TAKE_TIME:
            current_.time = t;
            current_.hasTime = true;
            return true;
        case SyncAction::RESTART:
            startSet(run, s, t);
            return true;
        }
        return false;
    }

    // Reads the next message of a queue that has not contributed yet; returns
    // it when it belongs to the (possibly restarted) current set.
    py::object read(const std::string &name, const Queue &queue) {
        if (!deviceValue<bool>(queue.queue.attr("has")(), "lumorix_" + name, "has()")) return py::object();
        py::object message = queue.queue.attr("get")();
        return message;
    }

    bool pollFrameQueue(const std::string &name, Queue &queue) {
        if (current_.frames.count(name)) return false;
        py::object message = read(name, queue);
        if (!message) return false;
        LUMORIX_DAI_MESSAGE_CHECK(message, name);
        const double t = timeOf(message, name);
        const std::int64_t s = sequenceOf(message, name);
        if (!accept(queue, s, t)) return false;
        current_.frames[name] = std::move(message);
        return true;
    }

    bool pollFeatureQueue(const std::string &name, Queue &queue) {
        if (current_.features.count(name)) return false;
        py::object message = read(name, queue);
        if (!message) return false;
        LUMORIX_DAI_MESSAGE_CHECK(message, name);
        py::object tracked = message.attr("trackedFeatures");
        const double t = timeOf(message, name);
        const std::int64_t s = sequenceOf(message, name);
        if (!accept(queue, s, t)) return false;
        current_.features[name] = {std::move(message), std::move(tracked)};
        return true;
    }

    py::object device_;
    const double timeTolerance_;
    std::map<std::string, Queue> frameQueues_, scriptQueues_, featureQueues_;
    SyncedSet current_;
    // Time of the last taken set (time matching).
    std::optional<double> takenTime_;
    // The current run of sequence numbers and the device time of its first
    // message (sequence matching).
    int run_ = 0;
    double runStart_ = 0.0;
    bool warnedRestart_ = false;
    std::chrono::steady_clock::time_point lastRestartWarning_;
    std::size_t restartsNotWarned_ = 0;
};

}  // namespace

SyncAction syncAction(const SyncedSet &set, std::int64_t s, double t, double timeTolerance,
                      std::optional<double> takenTime, int run) {
    if (timeTolerance < 0.0) {
        if (run != set.run) return run < set.run ? SyncAction::DROP : SyncAction::RESTART;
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
