#ifndef LUMORIX_API_PUBLIC_MAPPING_HPP
#define LUMORIX_API_PUBLIC_MAPPING_HPP

// The public mapping objects (include/lumorix/mapping.hpp) made from SLAM's
// mapper outputs where they are delivered: the point-cloud view of a key
// frame's cloud, the mesh view, and a frame set with its two image
// operations, depth alignment and undistortion, which use per-camera aligners
// and undistorters cached for every frame set of one mapper.
//
// publicMapperOutput makes the caller's output. Each key frame's public frames
// are made once, on its first output, and shared by every later output: the
// frame set's view keeps them in line with SLAM's frames (poses rewritten in
// place, images dropped after delivery, both under
// lumorix::mapping::frameMutex()). A mesh keeps its view until a new mesh
// arrives.
//
// Aligner: for a depth camera rigidly mounted beside a target camera, the ray
// of every depth pixel is computed once; align() is then one pass over the
// depth image, splatting each sample into a square of the target image, the
// nearest surface winning. The depth-to-target transform is taken from the
// first pair of frames a target camera is asked for: valid for rigid rigs.
//
// Undistorter: resamples frames of a camera into a centred pinhole camera of
// the same size whose focal length is scaled so that the view lies inside
// what the source camera sees (95 % of each border); a centred pinhole with
// equal focal lengths is passed through unchanged.
//
// Threads: the caches take a mutex for lookups and inserts; aligners and
// undistorters never change once built, so several threads may align and
// undistort at once. The frame operations copy what a frame holds (pose,
// image pointer) under lumorix::mapping::frameMutex(), as the frame set's
// view changes both in place (the pose on the SLAM thread, the image on the
// delivery thread). publicMapperOutput runs on the SLAM thread.
// PointCloudWrapper::getRGB24Data fills its cache once.

#include <array>
#include <map>
#include <memory>
#include <string>
#include <mutex>
#include <vector>

#include <Eigen/Core>

#include "lumorix/mapping.hpp"
#include "reconstruction/mesh.hpp"
#include "slam/records/mapper_output.hpp"
#include "util/image_remap.hpp"
#include "util/point_cloud.hpp"

namespace api {

/// The public view of a key frame's cloud (which no longer changes).
class PointCloudWrapper : public lumorix::mapping::PointCloud {
public:
    explicit PointCloudWrapper(std::shared_ptr<const util::PointCloud> cloud);

    std::uint64_t size() const override;
    bool empty() const override;
    bool hasNormals() const override;
    bool hasColors() const override;
    /// Throw std::out_of_range ("invalid vector subscript") beyond their lists.
    lumorix::Vector3f getPosition(std::uint64_t index) const override;
    lumorix::Vector3f getNormal(std::uint64_t index) const override;
    /// Red, green, blue (gray repeated); nothing without colours.
    void getRGB24(std::uint64_t index, std::uint8_t *rgb) const override;
    const float *getPositionData() const override;
    const float *getNormalData() const override;
    /// 3 bytes per point, built on first use; null without colours.
    const std::uint8_t *getRGB24Data() const override;

    const util::PointCloud &cloud() const { return *cloud_; }

private:
    std::shared_ptr<const util::PointCloud> cloud_;
    mutable std::once_flag rgbOnce_;
    mutable std::vector<std::uint8_t> rgbCache_;
};

/// Re-projects depth images of one depth camera into one target camera.
class Aligner {
public:
    Aligner(std::shared_ptr<const lumorix::Camera> depthCamera, const Eigen::Matrix4d &depthToTarget, int targetWidth,
            int targetHeight, int depthWidth, int depthHeight);

    /// A GRAY16 frame of the target's size with the depth frame's scale and
    /// the target's camera and pose; 0 where no sample landed. Throws
    /// std::invalid_argument when the depth image is not 16-bit unsigned
    /// depth of the aligner's depth size (a stereo disparity map).
    std::shared_ptr<lumorix::mapping::Frame> align(const lumorix::mapping::Frame &depth,
                                                   const lumorix::mapping::Frame &target) const;

    bool fits(int targetWidth, int targetHeight, int depthWidth, int depthHeight) const;
    int spreadX() const { return spreadX_; }
    int spreadY() const { return spreadY_; }

private:
    std::shared_ptr<const lumorix::Camera> depthCamera_;
    std::vector<Eigen::Vector2d> rays_;  // x + y * depthWidth; (-1, -1) without a ray
    Eigen::Matrix4d depthToTarget_;
    int targetWidth_, targetHeight_, depthWidth_, depthHeight_;
    int spreadX_, spreadY_;
};

/// Undistorts frames of one source camera and image size.
class Undistorter {
public:
    /// Fatal "x:444" / "x:445" for a width / height below 1. The undistorted
    /// camera is a centred pinhole whose focal length keeps 95 % of each image
    /// border that maps between the image edge and the centre; borders beyond
    /// the source's field of view, or mapping past the centre, are left out,
    /// and with none left it has the source's mean focal length.
    Undistorter(std::shared_ptr<const lumorix::Camera> sourceCamera, int width, int height);

    /// `frame` itself when the camera is a centred pinhole; else a new frame
    /// (same pose, the undistorted camera) made from `contents`, a copy of
    /// what `frame` holds, in its own pixel storage: 8-bit images interpolated
    /// bilinearly, others (16-bit, float) nearest; 0 where the source has no
    /// pixel. Throws std::invalid_argument for pixels of more than 4 bytes.
    std::shared_ptr<lumorix::mapping::Frame> undistort(const std::shared_ptr<lumorix::mapping::Frame> &frame,
                                                       const lumorix::mapping::Frame &contents) const;

    bool distorted() const { return distorted_; }
    double focalScale() const { return focalScale_; }
    int width() const { return width_; }
    int height() const { return height_; }
    /// Null when not distorted.
    const std::shared_ptr<const lumorix::Camera> &undistortedCamera() const { return undistortedCamera_; }

private:
    void buildUndistortedCamera(const lumorix::Matrix3d &k);
    void computeFocalScale();

    std::shared_ptr<const lumorix::Camera> undistortedCamera_;
    std::shared_ptr<const lumorix::Camera> sourceCamera_;
    std::unique_ptr<util::ImageRemap> remap_;
    bool distorted_ = false;
    double focalScale_ = 1.0;
    int width_, height_;
};

/// Per-camera objects shared by every frame set of one mapper, keyed by the
/// camera handle (one handle per tracker camera, reused).
template <class T>
class CameraCache {
public:
    /// The cached object when `keep(object)` holds, else a new one from
    /// `build()`, which replaces it.
    template <class Keep, class Build>
    std::shared_ptr<const T> get(const std::shared_ptr<const lumorix::Camera> &camera, Keep keep, Build build) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::shared_ptr<const T> &slot = objects_[camera];
        if (!slot || !keep(*slot)) slot = build();
        return slot;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return objects_.size();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::shared_ptr<const lumorix::Camera>, std::shared_ptr<const T>> objects_;
};

using AlignerCache = CameraCache<Aligner>;
using UndistorterCache = CameraCache<Undistorter>;

/// A key frame's camera frames with the two image operations.
class FrameSetWrapper : public lumorix::mapping::FrameSet {
public:
    /// `depthAligned`: the depth image is already in the primary camera's
    /// geometry. No frames.
    FrameSetWrapper(bool depthAligned, std::shared_ptr<AlignerCache> aligners,
                    std::shared_ptr<UndistorterCache> undistorters);
    FrameSetWrapper(const FrameSetWrapper &) = default;

    /// Fatal "getAlignedDepthFrame called with null target" for a null target
    /// or one without an image, "... with null depth frame" without a depth
    /// image. Throws std::invalid_argument (kDisparityRefusal) for every
    /// target when the depth image is a stereo disparity map (16-bit signed),
    /// and (from the aligner) when it is not 16-bit depth. With the depth
    /// aligned to the primary camera and a target of that camera, the depth
    /// frame itself. A cached aligner whose sizes differ from these images is
    /// rebuilt.
    std::shared_ptr<lumorix::mapping::Frame> getAlignedDepthFrame(
        const std::shared_ptr<lumorix::mapping::Frame> &target) const override;
    /// Fatal "getUndistortedFrame called with null distortedFrame" for a null
    /// frame or one without an image.
    std::shared_ptr<lumorix::mapping::Frame> getUndistortedFrame(
        const std::shared_ptr<lumorix::mapping::Frame> &frame) const override;

    bool depthAligned() const { return depthAligned_; }

    /// What getAlignedDepthFrame throws for a frame set whose depth is a
    /// stereo disparity map.
    static const char *const kDisparityRefusal;

private:
    bool depthAligned_;
    std::shared_ptr<AlignerCache> aligners_;
    std::shared_ptr<UndistorterCache> undistorters_;
};

/// The public view of a dense mesh (which no longer changes once published).
/// The reconstruction stores one normal per face; the view gives one per
/// vertex, made from the faces on first use.
class MeshWrapper : public lumorix::mapping::Mesh {
public:
    /// Three corner positions, then three normals: the unit face normal
    /// repeated when the mesh indexes normals, else zeros.
    struct Face {
        std::array<float, 3> positions[3];
        std::array<float, 3> normals[3];
    };

    explicit MeshWrapper(std::shared_ptr<const reconstruction::Mesh> mesh);

    bool empty() const override;
    bool hasNormals() const override;
    std::uint64_t vertexCount() const override;
    std::uint64_t normalCount() const override;
    std::uint64_t faceCount() const override;
    /// Throws std::out_of_range for a face beyond the list.
    Face face(std::uint64_t index) const;
    void getTriangle(std::uint64_t index, lumorix::Vector3f positions[3], lumorix::Vector3f normals[3]) const override;
    const float *getPositionData() const override;
    /// Vertex normals (see lumorix::mapping::Mesh), built once on first use.
    const float *getNormalData() const override;
    const std::uint32_t *getFaceVertices() const override;
    /// The face vertex indices (normals are per vertex); null without normals.
    const std::uint32_t *getFaceNormals() const override;
    /// OBJ with material and textures; nothing for a mesh without vertices.
    /// The file keeps the reconstruction's flat face normals.
    void serialize(const std::string &objPath) const override;

    const std::shared_ptr<const reconstruction::Mesh> &mesh() const { return mesh_; }

private:
    std::shared_ptr<const reconstruction::Mesh> mesh_;
    mutable std::once_flag normalsOnce_;
    mutable std::vector<std::array<float, 3>> vertexNormals_;
};

/// The caller's objects of one mapper output, on the thread that hands it
/// over (SLAM's). The public key frames' frames are made on the key frame's
/// first output and shared afterwards.
std::shared_ptr<const lumorix::mapping::MapperOutput> publicMapperOutput(const slam::MapperOutput &output);

}  // namespace api

#endif
