#ifndef LUMORIX_SLAM_RECORDS_MAPPER_OUTPUT_HPP
#define LUMORIX_SLAM_RECORDS_MAPPER_OUTPUT_HPP

// The mapper's outputs as SLAM makes them: every held key frame with its
// camera frames and point cloud, the ids changed since the previous output,
// the latest dense mesh and the session's counts.
//
// Frames are shared, never copied: the mapper rewrites a frame's pose in place
// when the map moves (SLAM thread) and drops its image once an output that
// holds it was delivered (delivery thread). Whoever delivers the outputs may
// keep a view of a frame set (its own objects over the same images); the
// mapper tells that view about both changes. Images and views are read and
// replaced under mapperFrameMutex(); poses change on the SLAM thread only.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "lumorix/bitmap.hpp"
#include "lumorix/camera.hpp"
#include "util/point_cloud.hpp"

namespace reconstruction {
struct Mesh;
}

namespace slam {

/// Guards the images of mapper frames and the views of mapper frame sets.
/// Never held while calling out.
inline std::mutex &mapperFrameMutex() {
    static std::mutex mutex;
    return mutex;
}

/// One camera image of a key frame.
struct MapperFrame {
    /// The camera's pose in the map and its model.
    lumorix::CameraPose cameraPose;
    /// Empty once dropped, or when no image was kept.
    std::shared_ptr<lumorix::Bitmap> image;
    /// Metres per depth unit for a depth frame, -1 for every other frame.
    double depthScale = -1.0;
};

struct MapperFrameSet;

/// What a deliverer makes of a frame set and keeps in line with it.
class MapperFrameSetView {
public:
    virtual ~MapperFrameSetView() = default;
    /// The frame set's poses were rewritten (SLAM thread).
    virtual void posesChanged(const MapperFrameSet &frames) = 0;
    /// The frame set's images were dropped (delivery thread).
    virtual void imagesDropped() = 0;
};

/// The frames of one key frame, from several cameras.
struct MapperFrameSet {
    /// Always set.
    std::shared_ptr<MapperFrame> primaryFrame;
    /// Set with stereo input whose second image differs from the first.
    std::shared_ptr<MapperFrame> secondaryFrame;
    /// Set with a colour image (primary camera).
    std::shared_ptr<MapperFrame> rgbFrame;
    /// Set with a depth image.
    std::shared_ptr<MapperFrame> depthFrame;
    /// The depth image is in the primary camera's geometry.
    bool depthAligned = false;
    /// The deliverer's view, made at most once; under mapperFrameMutex().
    std::shared_ptr<MapperFrameSetView> view;
};

struct MapperKeyFrame {
    /// The key frame's id in the SLAM map.
    std::int64_t id = 0;
    /// Always set; the key frame's own (its view also keeps the cloud's).
    std::shared_ptr<MapperFrameSet> frameSet;
    /// In the primary camera's coordinates; empty when the key frame has none.
    std::shared_ptr<const util::PointCloud> pointCloud;
};

/// What the deliverer's views of one mapper's outputs share (opaque to SLAM):
/// one per mapper, handed out with each of its outputs; under
/// mapperFrameMutex().
struct MapperViewsShared {
    std::shared_ptr<void> state;
};

/// What the mapper publishes; never changed once handed over.
struct MapperOutput {
    /// Every held key frame, by ascending id.
    std::vector<MapperKeyFrame> keyFrames;
    /// Ids created, moved or deleted since the previous output, ascending; an
    /// id missing from `keyFrames` names a deleted key frame.
    std::vector<std::int64_t> updatedKeyFrames;
    /// The latest dense mesh; empty while there is none.
    std::shared_ptr<const reconstruction::Mesh> mesh;
    /// True only for the last output, published when SLAM shuts down.
    bool finalMap = false;
    /// Loops the session has closed so far.
    std::uint64_t loopClosures = 0;
    /// Times the session has relocalised so far.
    std::uint64_t relocalizations = 0;
    /// Always set; the same for every output of one mapper.
    std::shared_ptr<MapperViewsShared> views;
};

}  // namespace slam

#endif
