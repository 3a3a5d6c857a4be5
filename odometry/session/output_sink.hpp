#ifndef LUMORIX_ODOMETRY_OUTPUT_SINK_HPP
#define LUMORIX_ODOMETRY_OUTPUT_SINK_HPP

// Where the odometry hands results that are made off its own output path (the
// mapper's outputs from SLAM) for delivery to the caller. The odometry owns
// the interface; the SDK implements it over its output processor, so the
// odometry never depends on the SDK's delivery threads.

#include <functional>
#include <memory>
#include <string>

namespace slam {
struct MapperOutput;
}

namespace odometry {

class OutputSink {
public:
    virtual ~OutputSink() = default;

    /// Queues SLAM's mapper output for delivery (the caller's objects are made
    /// from it there); `onDelivered` runs after the
    /// caller's mapper callback has seen it. Dropped when the caller takes no
    /// mapper outputs.
    virtual void addMapperOutput(std::shared_ptr<const slam::MapperOutput> output,
                                 std::function<void()> onDelivered) = 0;
    /// Whether the caller takes mapper outputs at all.
    virtual bool takesMapperOutputs() = 0;
    /// A map file SLAM could not write (`mapSavePath`, or an earlier
    /// segment's numbered file beside it): its path and the message naming
    /// the reason, which was also warned. Called on the thread that ends SLAM
    /// (the session's end, or the processing thread at a reset).
    virtual void mapNotSaved(const std::string &path, const std::string &message) {
        (void)path;
        (void)message;
    }
};

}  // namespace odometry

#endif
