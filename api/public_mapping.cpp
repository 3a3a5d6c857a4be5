/*
 * Turns SLAM's frames, point clouds and meshes into the public mapping types and does the image
 * work callers ask of them. publicMapperOutput wraps a key frame once and keeps the view with
 * SLAM's frame set, so later pose changes and dropped images reach outputs already handed out.
 * FrameSetWrapper copies a frame under the frame mutex, then works on the copy with a cached
 * Aligner, which re-projects depth into another camera, or a cached Undistorter, which resamples
 * an image to a centred camera. Cloud and mesh wrappers expose the underlying arrays and compute
 * packed colours or vertex normals on first request.
 */
#include "api/public_mapping.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <opencv2/core.hpp>

#include "tracker/camera/camera.hpp"
#include "tracker/camera/public_camera.hpp"
#include "util/logging.hpp"
#include "util/matrix_conversion.hpp"

namespace api {
namespace {

using lumorix::mapping::Frame;
using util::toEigen;

// Size zero rejects every index, so an absent array throws just like an index past the end.
void checkIndex(std::uint64_t index, std::size_t size) {
    if (index >= size) throw std::out_of_range("invalid vector subscript");
}

// Rows of `image` as one packed block (a copy only for a strided image).
cv::Mat packed(const lumorix::Bitmap &image) {
    cv::Mat m = image.asOpenCV(false);
    // Callers index the pixels as y * width + x, so padding at the end of a row would shift all
    // rows after it.
    return m.isContinuous() ? m : m.clone();
}

}  // namespace

// ---- point cloud -------------------------------------------------------------

PointCloudWrapper::PointCloudWrapper(std::shared_ptr<const util::PointCloud> cloud) : cloud_(std::move(cloud)) {}

std::uint64_t PointCloudWrapper::size() const { return cloud_->size(); }
bool PointCloudWrapper::empty() const { return cloud_->positions.empty(); }
bool PointCloudWrapper::hasNormals() const { return cloud_->hasNormals(); }
bool PointCloudWrapper::hasColors() const { return cloud_->hasColors(); }

lumorix::Vector3f PointCloudWrapper::getPosition(std::uint64_t index) const {
    checkIndex(index, cloud_->positions.size());
    const Eigen::Vector3f &p = cloud_->positions[index];
    return {p.x(), p.y(), p.z()};
}

lumorix::Vector3f PointCloudWrapper::getNormal(std::uint64_t index) const {
    // Checked against the normals, not the positions: a cloud without normals throws here even for
    // a valid point index.
    checkIndex(index, cloud_->normals.size());
    const Eigen::Vector3f &n = cloud_->normals[index];
    return {n.x(), n.y(), n.z()};
}

void PointCloudWrapper::getRGB24(std::uint64_t index, std::uint8_t *rgb) const {
    // Without colours rgb is left as the caller had it.
    if (!hasColors()) return;
    cloud_->colors.getRgb(rgb, std::size_t(index));
}

// Points into the cloud itself, three floats a point, and stays valid while the wrapper holds the
// cloud.
const float *PointCloudWrapper::getPositionData() const {
    return cloud_->positions.empty() ? nullptr : cloud_->positions.front().data();
}

const float *PointCloudWrapper::getNormalData() const {
    return cloud_->normals.empty() ? nullptr : cloud_->normals.front().data();
}

const std::uint8_t *PointCloudWrapper::getRGB24Data() const {
    if (!hasColors()) return nullptr;
    // The colours are unpacked once, on first request, with point i at bytes 3i to 3i + 2.
    // call_once makes concurrent first callers wait for the finished buffer, which is not resized
    // afterwards, so the returned pointer stays valid as long as the wrapper.
    std::call_once(rgbOnce_, [this] {
        const std::size_t n = cloud_->size();
        rgbCache_.resize(3 * n);
        for (std::size_t i = 0; i < n; ++i) cloud_->colors.getRgb(&rgbCache_[3 * i], i);
    });
    return rgbCache_.empty() ? nullptr : rgbCache_.data();
}

// ---- depth alignment ---------------------------------------------------------------

Aligner::Aligner(std::shared_ptr<const lumorix::Camera> depthCamera, const Eigen::Matrix4d &depthToTarget,
                 int targetWidth, int targetHeight, int depthWidth, int depthHeight)
    : depthCamera_(std::move(depthCamera)),
      rays_(std::size_t(std::max(0, depthWidth)) * std::size_t(std::max(0, depthHeight)), Eigen::Vector2d(-1, -1)),
      depthToTarget_(depthToTarget),
      targetWidth_(targetWidth),
      targetHeight_(targetHeight),
      depthWidth_(depthWidth),
      depthHeight_(depthHeight),
      spreadX_(std::max(0, int(double(targetWidth) / double(depthWidth) - 0.01))),
      spreadY_(std::max(0, int(double(targetHeight) / double(depthHeight) - 0.01))) {
    // Tabulates the ray of each depth pixel as x/z and y/z, so that align only has to multiply by
    // the depth. Entries left at (-1, -1) mark pixels without a usable ray. The spreads set above
    // say how many neighbours a projected pixel fills on each side: 640 target columns over 256
    // depth columns give int(2.5 - 0.01) = 2, and equal sizes give int(0.99) = 0.
    for (int x = 0; x < depthWidth; ++x) {
        for (int y = 0; y < depthHeight; ++y) {
            lumorix::Vector3d ray;
            // A ray with z at or below zero cannot be scaled by a depth along z, and z = 0 would
            // divide by zero.
            if (depthCamera_->pixelToRay({float(x), float(y)}, ray) && ray.z > 0.0) {
                rays_[std::size_t(x) + std::size_t(y) * std::size_t(depthWidth)] =
                    Eigen::Vector2d(ray.x / ray.z, ray.y / ray.z);
            }
        }
    }
}

// Compares sizes alone. A reused aligner keeps the depth-to-target matrix it was built with, so
// reuse relies on the two cameras being fixed to each other.
bool Aligner::fits(int targetWidth, int targetHeight, int depthWidth, int depthHeight) const {
    return targetWidth == targetWidth_ && targetHeight == targetHeight_ && depthWidth == depthWidth_ &&
           depthHeight == depthHeight_;
}

// Projects each depth pixel forward into the target camera and keeps the nearest value where
// several land on one target pixel. The result has the target's size, camera and pose but the
// depth frame's scale.
std::shared_ptr<Frame> Aligner::align(const Frame &depth, const Frame &target) const {
    std::shared_ptr<lumorix::Bitmap> out(
        lumorix::Bitmap::create(targetWidth_, targetHeight_, lumorix::ColorFormat::GRAY16).release());
    cv::Mat outMat = out->asOpenCV(false);
    // Zero means no depth, both for pixels that nothing reaches and for the nearest-value test
    // below.
    outMat.setTo(0);
    const cv::Mat in = packed(*depth.image);
    // Depth values are 16-bit unsigned with the frame's scale; any other
    // storage (a stereo disparity map) read as such would be wrong depths.
    if (in.type() != CV_16UC1 || in.cols != depthWidth_ || in.rows != depthHeight_) {
        throw std::invalid_argument("getAlignedDepthFrame: the depth image is not a " + std::to_string(depthWidth_) +
                                    "x" + std::to_string(depthHeight_) + " image of 16-bit depth values");
    }
    const std::uint16_t *raw = reinterpret_cast<const std::uint16_t *>(in.data);
    const double scale = depth.depthScale;
    const lumorix::Camera &targetCamera = *target.cameraPose.camera;
    for (int x = 0; x < depthWidth_; ++x) {
        for (int y = 0; y < depthHeight_; ++y) {
            const std::uint16_t r = raw[std::size_t(y) * std::size_t(depthWidth_) + std::size_t(x)];
            const Eigen::Vector2d &uv = rays_[std::size_t(x) + std::size_t(y) * std::size_t(depthWidth_)];
            if (r == 0 || uv.x() == -1.0) continue;
            // Raw units become a distance: a raw value of 2000 at scale 0.001 gives z = 2.0.
            const double z = double(float(r * scale));
            // Multiplying the tabulated ratios by z gives the point in the depth camera, which the
            // matrix moves into the target camera.
            const Eigen::Vector4d q = depthToTarget_ * Eigen::Vector4d(z * uv.x(), z * uv.y(), z, 1.0);
            const Eigen::Vector3d qn = q.head<3>() / q.w();
            lumorix::PixelCoordinates pixel;
            if (!targetCamera.rayToPixel({qn.x(), qn.y(), qn.z()}, pixel)) continue;
            // Tested before the conversion to int, which would turn -0.5 into column 0. The
            // negated form also rejects NaN.
            if (!(pixel.x >= 0.0f && pixel.y >= 0.0f)) continue;
            const int px = int(pixel.x), py = int(pixel.y);
            if (px >= targetWidth_ || py >= targetHeight_) continue;
            // The depth seen from the target camera, back in raw units: 2.05 at scale 0.001
            // becomes about 2050. It differs from r when the cameras are offset along the viewing
            // direction or rotated.
            const double value = qn.z() / scale;
            // Beyond the 16-bit range a value would wrap to a near depth.
            if (!(value >= 0.0 && value <= 65535.0)) continue;
            const std::uint16_t v = std::uint16_t(value);
            // Fills a block around the hit, clipped to the image, so that a coarse depth image
            // leaves no gaps in a finer target. With a spread of 2, a hit at column 1 fills
            // columns 0 to 3.
            for (int k = std::max(0, px - spreadX_); k <= px + spreadX_ && k < targetWidth_; ++k) {
                for (int l = std::max(0, py - spreadY_); l <= py + spreadY_ && l < targetHeight_; ++l) {
                    std::uint16_t &t = outMat.at<std::uint16_t>(l, k);
                    // A nearer surface hides a farther one, whatever order the depth pixels are
                    // visited in.
                    if (t == 0 || t > v) t = v;
                }
            }
        }
    }
    auto frame = std::make_shared<Frame>();
    frame->cameraPose = target.cameraPose;  // the target's camera and pose
    frame->image = std::move(out);
    // The values were divided by this scale, so it has to travel with them.
    frame->depthScale = depth.depthScale;
    return frame;
}

// ---- undistortion --------------------------------------------------------------------

Undistorter::Undistorter(std::shared_ptr<const lumorix::Camera> sourceCamera, int width, int height)
    : sourceCamera_(std::move(sourceCamera)), width_(width), height_(height) {
    LUMORIX_ASSERT(width >= 1, 444);
    LUMORIX_ASSERT(height >= 1, 445);
    const lumorix::Matrix3d k = sourceCamera_->getIntrinsicMatrix();
    // Integer halves, the same centre that buildUndistortedCamera uses: a width of 641 gives 320.
    const double cx0 = double(width / 2), cy0 = double(height / 2);
    // A centred source with equal focal lengths passes through: distorted_ stays false, no camera
    // or remap is made, and undistort returns before it would need them.
    if (k[0][2] == cx0 && k[1][2] == cy0 && k[0][0] == k[1][1]) return;
    distorted_ = true;
    // Built twice on purpose. computeFocalScale needs an undistorted camera to project the borders
    // into, and the camera then has to be rebuilt with the scale it found. The remap must come
    // last because it reads the final camera.
    buildUndistortedCamera(k);
    computeFocalScale();
    buildUndistortedCamera(k);
    // Works backwards: for each output pixel it finds the source position to read, so the output
    // has no holes. (-1, -1) marks an output pixel with no source position.
    remap_ = util::ImageRemap::create(width_, height_, width_, height_, [this](int x, int y) {
        lumorix::Vector3d ray;
        lumorix::PixelCoordinates source;
        if (undistortedCamera_->pixelToRay({float(x), float(y)}, ray) && ray.z > 0.0 &&
            sourceCamera_->rayToPixel(ray, source)) {
            return util::ImageRemap::Point{source.x, source.y};
        }
        return util::ImageRemap::Point{-1.0f, -1.0f};
    });
}

void Undistorter::buildUndistortedCamera(const lumorix::Matrix3d &k) {
    api::CameraIntrinsics intrinsics;
    intrinsics.model = 0;
    // One focal length for both axes, the mean of the source's two times the current scale: 500
    // and 510 with scale 1.1 give 505 * 1.1 = 555.5.
    intrinsics.focalLengthX = intrinsics.focalLengthY = (k[0][0] + k[1][1]) * focalScale_ * 0.5;
    intrinsics.principalPointX = double(width_ / 2);
    intrinsics.principalPointY = double(height_ / 2);
    std::shared_ptr<const tracker::Camera> camera = tracker::Camera::build(intrinsics, width_, height_);
    undistortedCamera_ = std::make_shared<tracker::PublicCamera>(std::move(camera));
}

// Finds how far to zoom so that the curved borders of the source fall roughly on or outside the
// edges of the undistorted image. It measures against the undistortedCamera_ of the moment, so
// that camera must have been built already.
void Undistorter::computeFocalScale() {
    // Border pixels of the source mapped into the undistorted image; samples
    // whose conversion fails are left out.
    std::vector<float> top, bottom, left, right;
    const auto sample = [this](float x, float y, bool wantY, std::vector<float> &out) {
        lumorix::Vector3d ray;
        lumorix::PixelCoordinates pixel;
        if (!sourceCamera_->pixelToRay({x, y}, ray)) return;
        if (!undistortedCamera_->rayToPixel(ray, pixel)) return;
        const float v = wantY ? pixel.y : pixel.x;
        // Infinite values carry no border position, and NaN would break the ordering that
        // std::sort needs.
        if (std::isfinite(v)) out.push_back(v);
    };
    // For the top and bottom borders the y coordinate matters, for left and right the x
    // coordinate.
    for (int x = 0; x < width_; ++x) {
        sample(float(x), 0.0f, true, top);
        sample(float(x), float(height_ - 1), true, bottom);
    }
    for (int y = 0; y < height_; ++y) {
        sample(0.0f, float(y), false, left);
        sample(float(width_ - 1), float(y), false, right);
    }
    // Each border gives the share of the half image it keeps, (0, 1] for one
    // that maps between the image edge and the centre. A border without a
    // sample (a fisheye whose image reaches beyond its field of view, a
    // circular fisheye) or one that maps to the far side of the centre (a
    // principal point outside the image) does not bound the view; with no
    // border left the undistorted camera keeps the source's focal length.
    const auto pick = [](std::vector<float> &v, bool ascending) {
        if (ascending) std::sort(v.begin(), v.end());
        else std::sort(v.begin(), v.end(), std::greater<float>());
        // Takes the value 95% of the way towards the image centre, so a few extreme samples do not
        // decide the zoom: of 640 samples, index int(0.95 * 639) = 607. An empty vector would make
        // size() - 1 wrap, which is why keep tests for that first.
        return v[std::size_t(0.95f * float(v.size() - 1))];
    };
    const float hH = float(height_) * 0.5f, hW = float(width_) * 0.5f;
    float smallest = 0.0f;
    // Keeps the smallest positive ratio, the border that intrudes furthest. Zero stands for none
    // found yet.
    const auto keep = [&smallest](std::vector<float> &v, const auto &ratioOf) {
        if (v.empty()) return;
        const float ratio = ratioOf(v);
        if (ratio > 0.0f && (smallest == 0.0f || ratio < smallest)) smallest = ratio;
    };
    // The 2 pixels are a margin towards the centre. With height 480 and a top border at y = 22,
    // the ratio is (240 - 24) / 240 = 0.9.
    keep(top, [&](std::vector<float> &v) { return (hH - (pick(v, true) + 2.0f)) / hH; });
    keep(left, [&](std::vector<float> &v) { return (hW - (pick(v, true) + 2.0f)) / hW; });
    // Mirrors the top case, with the distance measured below the centre: a bottom border at y =
    // 459 gives (459 - 2 - 480 - 1 + 240) / 240 = 0.9.
    keep(bottom, [&](std::vector<float> &v) { return (pick(v, false) - 2.0f - float(height_) - 1.0f + hH) / hH; });
    keep(right, [&](std::vector<float> &v) { return (pick(v, false) - 2.0f - float(width_) - 1.0f + hW) / hW; });
    // The inverse of the kept share stretches it to the full half image: 0.9 gives a focal length
    // about 1.11 times as long. A ratio above 1, where the borders all map outside the image,
    // shortens it instead.
    focalScale_ = smallest > 0.0f ? 1.0 / double(smallest) : 1.0;
    LUMORIX_ASSERT(focalScale_ > 0.0, 435);
}

// The frame is returned itself when nothing needs correcting, so the caller may get the same
// object back. Otherwise the pixels, pose and scale come from contents, the copy taken under the
// mutex.
std::shared_ptr<Frame> Undistorter::undistort(const std::shared_ptr<Frame> &frame, const Frame &contents) const {
    if (!distorted_) return frame;
    // The element size and channel count of the pixels themselves: a float
    // depth image has four bytes a pixel, a disparity map two, whatever their
    // colour format says.
    const cv::Mat in = packed(*contents.image);
    const int bytes = int(in.elemSize1()), channels = in.channels();
    // Three 8-bit channels make 3 bytes and pass, as does one float; three 16-bit channels make 6
    // and are refused.
    if (channels * bytes > 4) {
        throw std::invalid_argument("getUndistortedFrame: images of " + std::to_string(channels * bytes) +
                                    " bytes a pixel cannot be undistorted (at most 4)");
    }
    cv::Mat pixels(height_, width_, in.type());
    // The bitmap refers to the buffer of pixels, so what remap writes below appears in out.
    std::shared_ptr<lumorix::Bitmap> out(lumorix::Bitmap::createReference(pixels).release());
    remap_->remap(in.data, channels, bytes, bytes == 1, pixels.data);
    auto result = std::make_shared<Frame>();
    // Resampling leaves the camera where it was: the pose is kept and just the camera model
    // changes.
    result->cameraPose.pose = contents.cameraPose.pose;
    result->cameraPose.camera = undistortedCamera_;
    result->image = std::move(out);
    result->depthScale = contents.depthScale;
    return result;
}

// ---- frame set --------------------------------------------------------------------------

namespace {

/// What a frame holds now, copied under the frame mutex (the mapper may move
/// the pose or drop the image meanwhile). An empty frame for null.
Frame snapshot(const std::shared_ptr<Frame> &frame) {
    // Returning an empty frame lets callers take the copy first and check for null afterwards.
    if (!frame) return Frame{};
    std::lock_guard<std::mutex> lock(lumorix::mapping::frameMutex());
    return *frame;
}

}  // namespace

const char *const FrameSetWrapper::kDisparityRefusal =
    "getAlignedDepthFrame: this key frame's depthFrame holds a stereo disparity map (16-bit signed, 1/16 pixel), "
    "not depth; the key frame's pointCloud holds its points in metres";

FrameSetWrapper::FrameSetWrapper(bool depthAligned, std::shared_ptr<AlignerCache> aligners,
                                 std::shared_ptr<UndistorterCache> undistorters)
    : depthAligned_(depthAligned), aligners_(std::move(aligners)), undistorters_(std::move(undistorters)) {}

// Order matters here: null checks, then the refusal of disparity maps, then the shortcut for depth
// already aligned, so that a disparity map is refused even when the shortcut would apply.
std::shared_ptr<Frame> FrameSetWrapper::getAlignedDepthFrame(const std::shared_ptr<Frame> &target) const {
    const Frame t = snapshot(target);
    LUMORIX_CHECK(target && t.image && t.cameraPose.camera, "getAlignedDepthFrame called with null target");
    // The copies share ownership of their images, so the long projection runs without the mutex
    // even if the mapper drops the images meanwhile.
    const Frame d = snapshot(depthFrame);
    LUMORIX_CHECK(depthFrame && d.image && d.cameraPose.camera, "getAlignedDepthFrame called with null depth frame");
    // Stereo key frames carry the pair's disparity map as their depth image:
    // neither it nor anything re-projected from it is depth.
    if (d.image->asOpenCV(false).type() == CV_16SC1) throw std::invalid_argument(kDisparityRefusal);
    // Depth aligned to the primary camera needs no projection for a target with that same camera
    // object; the caller gets the depth frame itself, not a copy.
    if (depthAligned_ && primaryFrame && t.cameraPose.camera == primaryFrame->cameraPose.camera) {
        return depthFrame;
    }
    const int tw = t.image->getWidth(), th = t.image->getHeight();
    const int dw = d.image->getWidth(), dh = d.image->getHeight();
    // Looked up by target camera. An aligner of other image sizes does not fit, and the second
    // function builds a new one with its ray table.
    const std::shared_ptr<const Aligner> aligner = aligners_->get(
        t.cameraPose.camera, [&](const Aligner &a) { return a.fits(tw, th, dw, dh); },
        [&] {
            const Eigen::Matrix4d mt = toEigen(t.cameraPose.pose.asMatrix());
            const Eigen::Matrix4d md = toEigen(d.cameraPose.pose.asMatrix());
            // Depth camera to world, then world to target camera. With equal orientations, a depth
            // camera 0.05 to the right of the target moves the point (0, 0, 1) to (0.05, 0, 1).
            return std::make_shared<const Aligner>(d.cameraPose.camera, Eigen::Matrix4d(mt.inverse() * md), tw, th,
                                                   dw, dh);
        });
    return aligner->align(d, t);
}

std::shared_ptr<Frame> FrameSetWrapper::getUndistortedFrame(const std::shared_ptr<Frame> &frame) const {
    const Frame contents = snapshot(frame);
    LUMORIX_CHECK(frame && contents.image && contents.cameraPose.camera,
                  "getUndistortedFrame called with null distortedFrame");
    const int w = contents.image->getWidth(), h = contents.image->getHeight();
    // The remap table depends on the camera and the image size, not on the pose, so frames from
    // one camera can share it.
    const std::shared_ptr<const Undistorter> undistorter = undistorters_->get(
        contents.cameraPose.camera, [&](const Undistorter &u) { return u.width() == w && u.height() == h; },
        [&] { return std::make_shared<const Undistorter>(contents.cameraPose.camera, w, h); });
    return undistorter->undistort(frame, contents);
}

// ---- mesh ---------------------------------------------------------------------------------

MeshWrapper::MeshWrapper(std::shared_ptr<const reconstruction::Mesh> mesh) : mesh_(std::move(mesh)) {}

bool MeshWrapper::empty() const { return mesh_->empty(); }
bool MeshWrapper::hasNormals() const { return !mesh_->normals.empty(); }
std::uint64_t MeshWrapper::vertexCount() const { return mesh_->vertices.size(); }
// Counts what getNormalData returns, one normal per vertex, and not the entries of the mesh's own
// normal list.
std::uint64_t MeshWrapper::normalCount() const { return hasNormals() ? mesh_->vertices.size() : 0; }
std::uint64_t MeshWrapper::faceCount() const { return mesh_->faceVertices.size(); }

MeshWrapper::Face MeshWrapper::face(std::uint64_t index) const {
    const reconstruction::Mesh::Face corners = mesh_->getFace(index, true);
    Face out;
    for (int i = 0; i < 3; ++i) {
        out.positions[i] = corners.positions[i];
        // Flat normals only where the mesh indexes normals.
        out.normals[i] = mesh_->faceNormals.empty() ? std::array<float, 3>{0.0f, 0.0f, 0.0f} : corners.normals[i];
    }
    return out;
}

// The same data as face, in the public vector type. Each array must have room for three entries.
void MeshWrapper::getTriangle(std::uint64_t index, lumorix::Vector3f positions[3], lumorix::Vector3f normals[3]) const {
    const Face f = face(index);
    for (int i = 0; i < 3; ++i) {
        positions[i] = {f.positions[i][0], f.positions[i][1], f.positions[i][2]};
        normals[i] = {f.normals[i][0], f.normals[i][1], f.normals[i][2]};
    }
}

const float *MeshWrapper::getPositionData() const {
    return mesh_->vertices.empty() ? nullptr : mesh_->vertices.front().data();
}
// Normals per vertex, in the same order as getPositionData, computed once on first request. They
// are derived from the faces; the mesh's stored normals just decide whether there are any to
// return.
const float *MeshWrapper::getNormalData() const {
    if (!hasNormals() || mesh_->vertices.empty()) return nullptr;
    std::call_once(normalsOnce_, [this] {
        // Each face's cross product has the face's winding and twice its
        // area as length: their sum at a vertex is the area-weighted mean
        // direction.
        std::vector<Eigen::Vector3d> sums(mesh_->vertices.size(), Eigen::Vector3d::Zero());
        const auto position = [this](std::uint32_t i) {
            const std::array<float, 3> &p = mesh_->vertices[i];
            return Eigen::Vector3d(p[0], p[1], p[2]);
        };
        for (const std::array<std::uint32_t, 3> &corners : mesh_->faceVertices) {
            const Eigen::Vector3d a = position(corners[0]);
            // For corners (0,0,0), (2,0,0) and (0,2,0) this is (0,0,4): length 4 for an area of 2.
            // Larger faces therefore weigh more in the sum.
            const Eigen::Vector3d n = (position(corners[1]) - a).cross(position(corners[2]) - a);
            for (const std::uint32_t corner : corners) sums[corner] += n;
        }
        vertexNormals_.resize(sums.size());
        for (std::size_t i = 0; i < sums.size(); ++i) {
            const double length = sums[i].norm();
            // A vertex without faces, or whose faces cancel out, gets a zero normal instead of a
            // division by zero.
            const Eigen::Vector3d unit = length > 0.0 ? Eigen::Vector3d(sums[i] / length) : Eigen::Vector3d::Zero();
            vertexNormals_[i] = {float(unit.x()), float(unit.y()), float(unit.z())};
        }
    });
    // front() is valid because there is one normal per vertex and an empty vertex list has
    // returned above.
    return vertexNormals_.front().data();
}
const std::uint32_t *MeshWrapper::getFaceVertices() const {
    return mesh_->empty() || mesh_->faceVertices.empty() ? nullptr : mesh_->faceVertices.front().data();
}
const std::uint32_t *MeshWrapper::getFaceNormals() const {
    // Normals are laid out per vertex, so the position indices serve for them as well.
    return hasNormals() ? getFaceVertices() : nullptr;
}

void MeshWrapper::serialize(const std::string &objPath) const {
    // An empty mesh writes no file.
    if (mesh_->empty()) return;
    mesh_->writeObj(objPath);
}

// ---- outputs ------------------------------------------------------------------------------

namespace {

/// What the views of one mapper's outputs share.
struct SharedState {
    // Kept across outputs so that ray tables and remaps are built once for the mapper, not again
    // for each output.
    std::shared_ptr<AlignerCache> aligners = std::make_shared<AlignerCache>();
    std::shared_ptr<UndistorterCache> undistorters = std::make_shared<UndistorterCache>();
    /// The view of the latest mesh (SLAM thread only).
    std::shared_ptr<MeshWrapper> mesh;
};

/// One frame of SLAM's as the caller sees it (the same pose, camera, image
/// and scale); null for null.
std::shared_ptr<Frame> publicFrame(const std::shared_ptr<slam::MapperFrame> &frame) {
    if (!frame) return nullptr;
    auto out = std::make_shared<Frame>();
    out->cameraPose = frame->cameraPose;
    // The image is shared, not copied. The pose is a copy, which is why posesChanged has to carry
    // later corrections over.
    out->image = frame->image;
    out->depthScale = frame->depthScale;
    return out;
}

/// A key frame's public frames and cloud, shared by every output that holds
/// the key frame, following the changes of SLAM's frames.
class KeyFrameView final : public slam::MapperFrameSetView {
public:
    /// Under slam::mapperFrameMutex() (reads SLAM's images).
    KeyFrameView(const slam::MapperKeyFrame &keyFrame, const SharedState &shared)
        : frames(std::make_shared<FrameSetWrapper>(keyFrame.frameSet->depthAligned, shared.aligners,
                                                   shared.undistorters)) {
        const slam::MapperFrameSet &source = *keyFrame.frameSet;
        frames->primaryFrame = publicFrame(source.primaryFrame);
        frames->secondaryFrame = publicFrame(source.secondaryFrame);
        frames->rgbFrame = publicFrame(source.rgbFrame);
        frames->depthFrame = publicFrame(source.depthFrame);
        if (keyFrame.pointCloud) pointCloud = std::make_shared<PointCloudWrapper>(keyFrame.pointCloud);
    }

    // Changes the public frames in place, so outputs delivered earlier see the corrected poses
    // too. The mutex is the one snapshot takes, which keeps a reader from copying a half-written
    // pose.
    void posesChanged(const slam::MapperFrameSet &source) override {
        std::lock_guard<std::mutex> lock(lumorix::mapping::frameMutex());
        const auto copy = [](const std::shared_ptr<Frame> &to, const std::shared_ptr<slam::MapperFrame> &from) {
            // Image and camera stay as they are. A slot that is null on either side is skipped.
            if (to && from) to->cameraPose.pose = from->cameraPose.pose;
        };
        copy(frames->primaryFrame, source.primaryFrame);
        copy(frames->secondaryFrame, source.secondaryFrame);
        copy(frames->rgbFrame, source.rgbFrame);
        copy(frames->depthFrame, source.depthFrame);
    }

    void imagesDropped() override {
        std::lock_guard<std::mutex> lock(lumorix::mapping::frameMutex());
        for (Frame *frame : {frames->primaryFrame.get(), frames->secondaryFrame.get(), frames->rgbFrame.get(),
                             frames->depthFrame.get()}) {
            // Releases this view's hold on the image. A snapshot taken before still owns it and
            // can finish its work; one taken later finds a null image and fails the check in
            // FrameSetWrapper.
            if (frame) frame->image.reset();
        }
    }

    /// Copied into each output (a copy shares the frames).
    const std::shared_ptr<FrameSetWrapper> frames;
    std::shared_ptr<PointCloudWrapper> pointCloud;
};

}  // namespace

// Builds the public form of one SLAM output. Key frames are converted under the mapper's frame
// mutex, because making a view reads SLAM's frames; the mesh follows after the lock is released.
std::shared_ptr<const lumorix::mapping::MapperOutput> publicMapperOutput(const slam::MapperOutput &output) {
    auto out = std::make_shared<lumorix::mapping::MapperOutput>();
    out->finalMap = output.finalMap;
    out->loopClosures = output.loopClosures;
    out->relocalizations = output.relocalizations;
    out->updatedKeyFrames = output.updatedKeyFrames;
    auto map = std::make_shared<lumorix::mapping::Map>();
    std::shared_ptr<SharedState> shared;
    {
        std::lock_guard<std::mutex> lock(slam::mapperFrameMutex());
        // The first output creates the shared state, and later outputs with the same views object
        // find it there. The cast below must name the type stored here.
        if (!output.views->state) output.views->state = std::make_shared<SharedState>();
        shared = std::static_pointer_cast<SharedState>(output.views->state);
        for (const slam::MapperKeyFrame &entry : output.keyFrames) {
            // Only this file makes views.
            std::shared_ptr<slam::MapperFrameSetView> &slot = entry.frameSet->view;
            // Made once per frame set and reused by later outputs, which therefore hand out the
            // same frames and point cloud objects.
            if (!slot) slot = std::make_shared<KeyFrameView>(entry, *shared);
            const KeyFrameView &view = static_cast<const KeyFrameView &>(*slot);
            auto keyFrame = std::make_shared<lumorix::mapping::KeyFrame>();
            keyFrame->id = entry.id;
            // Each output gets its own wrapper around the shared frames: replacing a frame pointer
            // in one output leaves the others alone, while a pose change reaches them all.
            keyFrame->frameSet = std::make_shared<FrameSetWrapper>(*view.frames);
            keyFrame->pointCloud = view.pointCloud;
            map->keyFrames.emplace_hint(map->keyFrames.end(), entry.id, std::move(keyFrame));
        }
    }
    out->map = std::move(map);
    if (output.mesh) {
        // The wrapper is reused while SLAM still delivers the same mesh object, so vertex normals
        // already computed are kept. A new mesh gets a new wrapper, and older outputs keep the one
        // they hold.
        if (!shared->mesh || shared->mesh->mesh() != output.mesh) shared->mesh = std::make_shared<MeshWrapper>(output.mesh);
        out->mesh = shared->mesh;
    }
    return out;
}

}  // namespace api
