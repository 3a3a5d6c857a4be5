#ifndef LUMORIX_SLAM_RECORDS_MAPPER_OUTPUT_SINK_HPP
#define LUMORIX_SLAM_RECORDS_MAPPER_OUTPUT_SINK_HPP

// Where SLAM's mapper hands its outputs for delivery to the caller. SLAM owns
// the interface; whoever runs SLAM implements it (the SDK over its output
// processor, the odometry over its output sink), so that SLAM never depends
// on the delivery threads.

#include <functional>
#include <memory>

namespace slam {

struct MapperOutput;

class MapperOutputSink {
public:
    virtual ~MapperOutputSink() = default;

    /// Queues a mapper output for delivery (the caller's objects are made from
    /// it here, on the SLAM thread); `onDelivered` runs once the caller's
    /// mapper callback has seen it (or the output was released without
    /// delivery).
    virtual void addMapperOutput(std::shared_ptr<const MapperOutput> output,
                                 std::function<void()> onDelivered) = 0;
    /// Whether the caller takes mapper outputs at all. The mapper completes
    /// its outputs itself when nobody takes them.
    virtual bool takesMapperOutputs() = 0;
};

}  // namespace slam

#endif
