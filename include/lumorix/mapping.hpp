#ifndef LUMORIX_MAPPING_HPP
#define LUMORIX_MAPPING_HPP

// Mapping outputs as the caller sees them: the map published with every mapper
// output, its key frames, their camera frames, point clouds and the dense mesh.
// The interfaces are implemented by the SDK over SLAM's mapper outputs; they
// are destroyed through their virtual destructors, defined here so that no
// library has to provide them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumorix/bitmap.hpp"
#include "lumorix/camera.hpp"
#include "lumorix/types.hpp"

namespace lumorix {
namespace mapping {

/// Where frameMutex() lives. A process normally has one; a program whose
/// modules each carry their own copy of this header's functions (extension
/// modules loaded side by side) points every slot at one mutex before any
/// frame is shared.
inline std::mutex *&frameMutexSlot() {
    static std::mutex own;
    static std::mutex *slot = &own;
    return slot;
}

/// Guards the two in-place changes of shared frames: the mapper rewrites
/// `cameraPose.pose` on the SLAM thread when the map moves, and drops `image`
/// on the delivery thread once an output was delivered. Readers that may run
/// meanwhile (another thread of the application, the Python module) hold it
/// while they copy a pose or an image pointer out. Never held while calling
/// out; do not hold it across a mapper call.
inline std::mutex &frameMutex() { return *frameMutexSlot(); }

/// One camera image of a key frame.
struct Frame {
    /// The camera's pose and model. The mapper rewrites the pose in place when
    /// the map is updated.
    CameraPose cameraPose;
    /// Empty when no image was kept.
    std::shared_ptr<Bitmap> image;
    /// Metres per depth unit for a depth frame, -1 for every other frame.
    double depthScale = -1.0;
};

/// The frames of one moment, from several cameras.
class FrameSet {
public:
    /// The depth frame re-projected into `target`'s camera (a GRAY16 image of
    /// the target image's size, or depthFrame itself when it already is in
    /// that camera). Throws std::invalid_argument, for every target, when the
    /// depth image is a stereo disparity map (16-bit signed, 1/16 pixel) and
    /// not depth.
    virtual std::shared_ptr<Frame> getAlignedDepthFrame(const std::shared_ptr<Frame> &target) const = 0;
    /// `frame` undistorted to a pinhole camera (the frame itself when it is
    /// already undistorted).
    virtual std::shared_ptr<Frame> getUndistortedFrame(const std::shared_ptr<Frame> &frame) const = 0;
    virtual ~FrameSet() = default;

    /// Always set.
    std::shared_ptr<Frame> primaryFrame;
    /// Set with stereo input whose second image differs from the first.
    std::shared_ptr<Frame> secondaryFrame;
    /// Set with a colour image (primary camera).
    std::shared_ptr<Frame> rgbFrame;
    /// Set with a depth image.
    std::shared_ptr<Frame> depthFrame;
};

/// Points with optional normals and colours.
class PointCloud {
public:
    virtual std::uint64_t size() const = 0;
    virtual bool empty() const = 0;
    virtual bool hasNormals() const = 0;
    virtual bool hasColors() const = 0;
    /// Throw std::out_of_range ("invalid vector subscript") beyond the points.
    virtual Vector3f getPosition(std::uint64_t index) const = 0;
    virtual Vector3f getNormal(std::uint64_t index) const = 0;
    /// Writes red, green, blue of the point; nothing for a cloud without colours.
    virtual void getRGB24(std::uint64_t index, std::uint8_t *rgb) const = 0;
    /// 3 floats per point; null when empty.
    virtual const float *getPositionData() const = 0;
    /// 3 floats per point; null without normals.
    virtual const float *getNormalData() const = 0;
    /// 3 bytes per point; null without colours.
    virtual const std::uint8_t *getRGB24Data() const = 0;
    virtual ~PointCloud() = default;
};

/// A dense triangle mesh.
class Mesh {
public:
    virtual bool empty() const = 0;
    virtual bool hasNormals() const = 0;
    virtual std::uint64_t vertexCount() const = 0;
    /// vertexCount() when the mesh has normals (one per vertex), else 0.
    virtual std::uint64_t normalCount() const = 0;
    virtual std::uint64_t faceCount() const = 0;
    /// The three vertex positions and three normals of triangle `face`. The
    /// normals are the face's own: its flat unit normal, on the side from
    /// which its corners run counter-clockwise, given for all three corners
    /// (zeros without normals). getNormalData's vertex normals average the
    /// faces around a vertex, so a corner's normal here differs from its
    /// vertex normal wherever the surface bends.
    virtual void getTriangle(std::uint64_t face, Vector3f positions[3], Vector3f normals[3]) const = 0;
    /// 3 floats per vertex; null when empty.
    virtual const float *getPositionData() const = 0;
    /// 3 floats per vertex: the unit vertex normal, the area-weighted mean of
    /// the normals of the faces around the vertex, on the side from which the
    /// faces' corners run counter-clockwise; zero for a vertex on no face of
    /// non-zero area. Null without normals. getTriangle gives each face's
    /// flat normal instead.
    virtual const float *getNormalData() const = 0;
    /// 3 vertex indices per triangle, 0-based; null when empty.
    virtual const std::uint32_t *getFaceVertices() const = 0;
    /// 3 normal indices per triangle (the vertex indices: normals are per
    /// vertex); null without normals.
    virtual const std::uint32_t *getFaceNormals() const = 0;
    /// Writes an OBJ file (with material and texture) unless there are no
    /// vertices. Each file is written whole; one that cannot be written keeps
    /// the file that was at its path and is reported as a warning naming it
    /// and the system's reason.
    virtual void serialize(const std::string &objPath) const = 0;
    virtual ~Mesh() = default;
};

struct KeyFrame {
    /// The key frame's id in the SLAM map.
    std::int64_t id = 0;
    std::shared_ptr<FrameSet> frameSet;
    /// In the primary camera's coordinates; empty when the key frame has none.
    std::shared_ptr<PointCloud> pointCloud;
};

struct Map {
    /// Every key frame, by ascending id.
    std::map<std::int64_t, std::shared_ptr<KeyFrame>> keyFrames;
};

/// What the mapper publishes; never changed afterwards.
struct MapperOutput {
    /// Always set.
    std::shared_ptr<Map> map;
    /// Ids created, moved or deleted since the previous output, ascending; an
    /// id missing from `map` names a deleted key frame.
    std::vector<std::int64_t> updatedKeyFrames;
    /// The latest dense mesh; empty while there is none.
    std::shared_ptr<Mesh> mesh;
    /// True only for the last output, published when SLAM shuts down.
    bool finalMap = false;
    /// Loops the session has closed so far.
    std::uint64_t loopClosures = 0;
    /// Times the session has relocalised so far (against a loaded map, or
    /// against its own map after losing it).
    std::uint64_t relocalizations = 0;
};

}  // namespace mapping
}  // namespace lumorix

#endif
