#ifndef LUMORIX_API_OUTPUT_PROCESSOR_HPP
#define LUMORIX_API_OUTPUT_PROCESSOR_HPP

// Delivery of VIO and mapper outputs to the caller's callbacks on threads of
// their own, so that producers (the odometry, the mapper) never run user code.

#include <cstddef>
#include <functional>
#include <memory>

namespace lumorix {
class VioOutput;
namespace mapping {
struct MapperOutput;
}
}  // namespace lumorix

namespace api {

/// One entry of the mapper queue, made by the mapper.
struct MapperOutputTask {
    std::shared_ptr<const lumorix::mapping::MapperOutput> output;
    /// The mapper's completion action: runs once on the delivery thread after
    /// the mapper callback (also when it threw); at once on the producer's
    /// thread when no mapper callback is set or the processor is closing; for
    /// tasks still queued at destruction, in the destructor. A task discarded
    /// in overwrite mode is not completed, unless its output is final.
    std::function<void()> onDelivered;
};

/// Two bounded queues (VIO outputs, mapper outputs) and their delivery
/// threads: one thread "allOutput" that alternates between the queues, or
/// with separate threads "vioOutput" and "mapperOutput".
///
/// A full queue either drops its oldest entry with a warning (overwrite mode)
/// or makes the producer wait for room. Callbacks run on the delivery threads,
/// one output at a time, in queue order. An exception escaping a callback is
/// reported as "Lumorix WARN: output callback threw: <what>" and delivery goes
/// on.
///
/// The VIO callback runs under the callback mutex, which the setters also
/// take: once setVioOutputCallback returns, the old callback is neither
/// running nor called again. Producers do not take it, so a slow callback
/// never holds up the odometry. A VIO callback may replace the VIO callback;
/// the new one takes effect when the running call returns. A callback must not
/// destroy the processor (the destructor joins the delivery threads), and in
/// blocking mode must not add outputs of its own kind (only its own thread
/// could make room for them).
///
/// Destruction closes both queues: outputs still queued are released without
/// delivery (mapper tasks are completed), a producer waiting for room returns
/// without queueing, and later pushes drop their entry.
class OutputProcessor {
public:
    using VioCallback = std::function<void(std::shared_ptr<const lumorix::VioOutput>)>;
    using MapperCallback = std::function<void(std::shared_ptr<const lumorix::mapping::MapperOutput>)>;

    virtual ~OutputProcessor() = default;

    /// Queues the task, or completes it at once when no mapper callback is set.
    virtual void addMapperOutput(std::shared_ptr<MapperOutputTask> task) = 0;
    /// Queues the output, or drops it when no VIO callback is set.
    virtual void addVioOutput(std::shared_ptr<const lumorix::VioOutput> output) = 0;
    virtual void setVioOutputCallback(VioCallback callback) = 0;
    virtual void setMapperOutputCallback(MapperCallback callback) = 0;
    virtual bool hasMapperOutputCallback() = 0;
    /// Whether the calling thread is one of the delivery threads (that is, a
    /// callback or what it calls).
    virtual bool onDeliveryThread() const = 0;

    /// Builds both queues and starts the delivery threads. Capacities below 1
    /// are fatal, naming their keys (vioOutputQueueSize, mapperOutputQueueSize).
    static std::unique_ptr<OutputProcessor> create(std::size_t vioCapacity, std::size_t mapperCapacity,
                                                   bool overwrite, bool separateThreads);
};

}  // namespace api

#endif
