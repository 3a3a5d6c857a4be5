#ifndef LUMORIX_SLAM_MAPPER_HPP
#define LUMORIX_SLAM_MAPPER_HPP

// The mapper turns the SLAM map into mapper outputs (slam/records/
// mapper_output.hpp): one record per SLAM key frame, with its camera frames
// (images, depth, poses) and point cloud, kept in line with the map as key
// frames move or disappear, and one snapshot output per processing step with
// the ids that changed since the previous one. Whoever delivers the outputs
// makes the caller's objects from them.
//
// Calls, all from the thread that runs the SLAM pipeline: addKeyFrame for a
// committed key frame; at the end of every step updateMap, setMesh,
// triggerCallback(false); at shutdown updateMap, triggerCallback(true),
// waitUntilDone, then destruction. The output function given at creation runs
// inside triggerCallback before the output is delivered; it may call setMesh,
// and the output then carries that mesh.
//
// Images. A key frame's frames hold the SDK's bitmaps (pooled) only until an
// output that contains the key frame has been delivered: the completion of an
// output, on the delivery thread, drops the images of every key frame added up
// to that output. An output the sink discards carries none of that work
// away: the next delivered output releases them. When the sink takes no
// mapper outputs, an output completes at once.
//
// Shared frames. Poses are rewritten in place on the SLAM thread when the map
// moves and images dropped on the delivery thread; a frame set's view (the
// deliverer's objects) is told of both.
//
// Loaded maps: key frames of the SLAM map the mapper never held (read from a
// map file) are passed over; only held key frames are reported as moved or
// removed.

#include <cstdint>
#include <functional>
#include <memory>


namespace reconstruction {
struct Mesh;
}
namespace tracker {
class FrameSet;
}

namespace slam {

struct KeyFrame;
class Map;
class MapperOutputSink;
struct MapperOutput;

class Mapper {
public:
    /// Called synchronously with every output, before it is queued, while the
    /// new key frames' images are still attached (the dense reconstruction).
    using OutputFunction = std::function<void(std::shared_ptr<const MapperOutput>)>;

    virtual ~Mapper() = default;

    /// A key frame has just been committed; `frameSet` is the input it was
    /// made from (read now, not kept).
    virtual void addKeyFrame(const KeyFrame &keyFrame, const tracker::FrameSet &frameSet) = 0;
    /// Brings the held key frames in line with the map: held key frames that
    /// are gone are removed, those whose pose changed in any bit are moved.
    virtual void updateMap(const Map &map) = 0;
    /// The latest dense mesh; empty keeps the previous one.
    virtual void setMesh(std::shared_ptr<const reconstruction::Mesh> mesh) = 0;
    /// The session's loop closures and relocalisations so far, carried by
    /// the outputs from the next one on.
    virtual void setCounts(std::uint64_t loopClosures, std::uint64_t relocalizations) = 0;
    /// Builds one output (every held key frame; the ids changed since the
    /// previous output, ascending) and hands it to `onOutput` and the mapper
    /// output sink.
    virtual void triggerCallback(bool finalMap) = 0;
    /// Returns once the final output has completed (delivered, or released by
    /// the sink, as the SDK's output processor does when it closes).
    virtual void waitUntilDone() = 0;

    /// `firstFrameSet` gives the fixed transforms between the cameras (its
    /// tracker frames). `mapperOutputs` must outlive the mapper.
    static std::unique_ptr<Mapper> create(MapperOutputSink &mapperOutputs, const OutputFunction &onOutput,
                                          const tracker::FrameSet &firstFrameSet);
};

}  // namespace slam

#endif
