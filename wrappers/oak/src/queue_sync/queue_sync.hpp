#ifndef LUMORIX_WRAPPERS_OAK_QUEUE_SYNC_HPP
#define LUMORIX_WRAPPERS_OAK_QUEUE_SYNC_HPP

// Groups the messages of several device output queues into sets of one
// instant: one message from every frame queue and every tracked-feature queue,
// plus the decimated-frame ("script") messages that arrived in time. Messages
// match by device sequence number, or by device time within a tolerance.
//
// Sequence numbers start again when a camera restarts or its counter wraps: a
// queue whose numbers go back begins a new run of numbers, and messages pair
// within their run. A queue that missed the step back (its first messages of
// the new run were lost) joins the run with its first message not older (by
// device time) than the run's first one. The first queue to go back warns,
// at most once a second.
//
// No lock: built and filled with queues on one thread, then polled by one
// worker, always with the interpreter lock held.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

namespace lumorix {
namespace daiPlugin {
namespace internal {

namespace py = pybind11;

/// One instant's messages. Copies share the message objects.
struct SyncedSet {
    struct Features {
        py::object message;
        py::object trackedFeatures;
    };
    std::int64_t sequenceNumber = 0;
    /// The run of sequence numbers the set belongs to (sequence matching).
    int run = 0;
    /// Device seconds; -1 means none.
    double time = -1.0;
    bool hasTime = false;
    std::map<std::string, py::object> frames;
    std::map<std::string, Features> features;
};

/// What a freshly read message does to the set being gathered.
enum class SyncAction {
    DROP,       // older than the set
    JOIN,       // belongs to the set
    TAKE_TIME,  // joins and gives the set its time (time matching, set without time)
    RESTART,    // newer: a new set starts with it
};

/// Sequence matching when `timeTolerance` < 0: (run, number) of the message
/// compared with the set's, in that order: below drop, equal join, above
/// restart. Time matching otherwise: a set without time takes
/// the message's, unless the message lies within the tolerance after (or
/// anywhere before) the last taken set's time `takenTime`: that instant was
/// delivered already, and a repeat of it is dropped as sequence matching drops
/// a repeated number. With a time, d = t - set time: d < -tolerance drop,
/// d > tolerance restart, else join.
SyncAction syncAction(const SyncedSet &set, std::int64_t sequenceNumber, double time, double timeTolerance,
                      std::optional<double> takenTime = std::nullopt, int run = 0);

class QueueSync {
public:
    virtual ~QueueSync() = default;
    /// Opens "lumorix_" + name on the device (maxSize, not blocking), as a
    /// frame queue or, with `script`, a script queue that is not waited for.
    virtual void addFrameQueue(const std::string &name, int maxSize, bool script) = 0;
    virtual void addFeatureQueue(const std::string &name, int maxSize) = 0;
    /// Reads at most one message from each queue that has not contributed to
    /// the current set yet; true when a frame or feature queue contributed.
    /// A queue that says it has a message and then gives None (a closed
    /// queue) fails, naming the queue.
    virtual bool poll() = 0;
    /// True when the set holds a message of every frame and feature queue.
    virtual bool ready() const = 0;
    /// The current set; the next one expects the following sequence number
    /// and has no time. Warns "Frames are not synchronized!" when, with
    /// sequence matching, a message reports another number.
    virtual SyncedSet takeSynced() = 0;

    /// `timeTolerance` in seconds (0.01 on boards that match by time), or -1
    /// for sequence-number matching.
    static std::unique_ptr<QueueSync> create(py::object device, double timeTolerance);
};

}  // namespace internal
}  // namespace daiPlugin
}  // namespace lumorix

#endif
