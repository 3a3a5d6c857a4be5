#ifndef LUMORIX_SLAM_RECORDS_MAPPER_OUTPUT_SINK_HPP
#define LUMORIX_SLAM_RECORDS_MAPPER_OUTPUT_SINK_HPP

// Where SLAM's mapper hands its outputs for delivery to the caller. SLAM owns
// the interface; whoever runs SLAM implements it (the SDK over its output
// processor, the odometry over its output sink), so that SLAM never depends
// on the delivery threads.

#include <functional>
#include <memory>
#include <string>

namespace slam {

struct MapperOutput;

/// The maps one session has saved at `mapSavePath` so far. A session may
/// make several SLAM pipelines in turn, each with a map of its own (a reset of
/// the odometry's back end starts a new one): each pipeline's map is a
/// segment, numbered 1, 2, ... in the order they were saved.
struct MapSegments {
    /// Segments saved so far (the path or its numbered file written).
    int saved = 0;
    /// The segment whose map `mapSavePath` holds; 0 for none of this session.
    int atSavePath = 0;
};

/// A map file SLAM wrote as a pipeline ended, or could not write.
struct MapFileReport {
    std::string path;
    /// The segment whose map it holds (or was to hold).
    int segment = 1;
    /// `path` is `mapSavePath` itself, not a segment's numbered file.
    bool atSavePath = true;
    /// Empty when the file was written; else the message ("the map was not
    /// saved to <path>: <reason>"), which was also warned.
    std::string error;
};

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

    /// The maps the session saved before this pipeline's (see MapSegments);
    /// asked as the pipeline ends. A sink that serves one pipeline only
    /// answers none.
    virtual MapSegments mapSegments() { return {}; }
    /// Each map file the pipeline wrote, or could not write, as it ended;
    /// called on the thread that ends it (the session's end, or the
    /// odometry's processing thread at a reset of its back end).
    virtual void mapFileWritten(const MapFileReport &report) { (void)report; }
};

}  // namespace slam

#endif
