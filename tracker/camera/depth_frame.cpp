/*
 * Answers depth queries for a camera image from a depth image or a stereo disparity image, and
 * turns the depth image into a point cloud. A depth frame is used in a fixed order: set() stores
 * the geometry and drops the old depth, setDepthSource() then supplies the new image, and queries
 * follow. Aligned depth is looked up directly, while unaligned depth is searched along the viewing
 * ray. Results are points in the camera's frame, and failure is a negative return value. The
 * factory at the end fills such a frame from a stereo pair.
 */
#include "tracker/camera/depth_frame.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "parameters/parameters.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/stereo_disparity.hpp"
#include "util/allocator.hpp"
#include "util/logging.hpp"

namespace tracker {

namespace {

// Works in double precision and divides by the fourth component, which stays 1 for a rigid
// transform.
Eigen::Vector3f transformPoint(const Eigen::Matrix4d &transform, const Eigen::Vector3f &p) {
    const Eigen::Vector4d h = transform * p.cast<double>().homogeneous();
    return (h.head<3>() / h.w()).cast<float>();
}

class DepthFrameImpl final : public DepthFrame {
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    explicit DepthFrameImpl(const odometry::Parameters &parameters) : parameters(&parameters) {}

    // Must come before setDepthSource(), because it clears the image and its source. The cached
    // cloud is emptied in place, so a caller that still holds the pointer from getPointCloud()
    // sees it change.
    void set(std::int32_t w, std::int32_t h, double scale, std::int32_t isAligned,
             std::shared_ptr<const Camera> imageCamera, std::shared_ptr<const Camera> imageDepthCamera,
             const Eigen::Matrix4d *imuToCamera, const Eigen::Matrix4d *imuToDepthCamera) override {
        width = w;
        height = h;
        depthScale = scale;
        aligned = isAligned;
        camera = std::move(imageCamera);
        depthCamera = std::move(imageDepthCamera);
        if (imuToDepthCamera != nullptr && imuToCamera != nullptr) {
            // A camera point goes back to the IMU and from there to the depth camera. If either
            // transform is missing, both cameras are taken to share one frame.
            cameraToDepth = *imuToDepthCamera * imuToCamera->inverse();
        } else {
            cameraToDepth.setIdentity();
        }
        depthToCamera = cameraToDepth.inverse();
        if (pointCloud) {
            pointCloud->positions.clear();
            pointCloud->normals.clear();
            pointCloud->colors.clear();
            pointCloud->centroid.setZero();
        }
        pointCloudReady = false;
        depthBitmap.reset();
        depthSource = nullptr;
    }

    void setDepthSource(std::shared_ptr<util::Bitmap> depth, StereoDisparity *source) override {
        // Depth images are read as 16-bit values: anything else would be read
        // as the wrong bytes (and past the row end for 8-bit images).
        LUMORIX_CHECK(source != nullptr || !depth || depth->getMat().type() == CV_16UC1,
                      "Depth image must be 16-bit unsigned with one channel (OpenCV type %d given)",
                      depth ? depth->getMat().type() : -1);
        depthBitmap = std::move(depth);
        depthSource = source;
    }

    // getPoint() returns a squared distance, so the root is taken here, but a negative failure
    // value is passed on as it is. A point (3, 0, 4) gives 25 there and 5 here: the distance from
    // the camera, not the depth along its axis.
    float getDepth(const Eigen::Vector2f &pixel) const override {
        if (depthSource != nullptr) {
            if (!depthBitmap) return -1.0f;
            return depthSource->distanceAt(*depthBitmap, pixel);
        }
        Eigen::Vector3f point;
        const float r = getPoint(pixel, point);
        return r < 0.0f ? r : std::sqrt(r);
    }

    float getPoint(const Eigen::Vector2f &pixel, Eigen::Vector3f &point) const override {
        if (!depthBitmap) return -1.0f;
        if (!aligned) return epipolarSearch(pixel, point);
        // Converting a float outside the int range is undefined, so huge values are refused first.
        // The negated form also refuses NaN, for which both comparisons are false.
        if (!(std::abs(pixel.x()) < 1e9f && std::abs(pixel.y()) < 1e9f)) return -1.0f;
        return pointAtCameraPixel(int(pixel.x()), int(pixel.y()), point);
    }

    // The cloud is built on the first request after set() and then served from the cache. Without
    // a depth image the result is an empty cloud, not a null pointer.
    std::shared_ptr<util::PointCloud> getPointCloud() override {
        if (pointCloudReady) return pointCloud;
        if (!pointCloud) pointCloud = std::make_shared<util::PointCloud>();
        util::PointCloud &cloud = *pointCloud;
        cloud.positions.clear();
        cloud.normals.clear();
        cloud.colors.clear();
        if (depthBitmap) fillPointCloud(cloud);
        cloud.updateCentroid();
        pointCloudReady = true;
        return pointCloud;
    }

    bool hasDepth() const override { return depthBitmap != nullptr; }
    std::shared_ptr<const Camera> getCamera() const override { return camera; }
    std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const override { return depthBitmap; }
    double getDepthScale() const override { return depthScale; }
    std::shared_ptr<const Camera> getDepthCamera() const override { return depthCamera; }

    // Has no way to report failure: without a depth image, point keeps the value the caller gave
    // it.
    void getPointAt(std::int32_t x, std::int32_t y, Eigen::Vector3f &point) const override {
        if (depthBitmap) pointAtCameraPixel(x, y, point);
    }

    float getDepthAt(std::int32_t dx, std::int32_t dy, Eigen::Vector3f &point) const override {
        if (!depthBitmap) return -1.0f;
        if (depthSource != nullptr) return depthSource->pointAt(*depthBitmap, Eigen::Vector2f(dx, dy), point);
        int cx = dx, cy = dy;
        // Here the depth pixel is given and the camera pixel is derived, the reverse of
        // pointAtCameraPixel(). With a camera width of 1280 and a depth width of 640, dx = 100
        // becomes cx = 200. The ray needs the camera pixel because aligned depth follows the
        // camera's geometry.
        if (aligned && sizesDiffer()) {
            cx = int(float(width) * (float(dx) / float(depthBitmap->getWidth())));
            cy = int(float(height) * (float(dy) / float(depthBitmap->getHeight())));
        }
        return lookup(dx, dy, cx, cy, point);
    }

private:
    bool sizesDiffer() const { return depthBitmap->getWidth() != width || depthBitmap->getHeight() != height; }

    /// The aligned branches of getPoint at an integer camera pixel. Unaligned
    /// depth is read at the same pixel (no size scaling) and moved into the
    /// camera's frame.
    float pointAtCameraPixel(int cx, int cy, Eigen::Vector3f &point) const {
        if (depthSource != nullptr) return depthSource->pointAt(*depthBitmap, Eigen::Vector2f(cx, cy), point);
        int dx = cx, dy = cy;
        if (aligned && sizesDiffer()) {
            // Scales to the depth image's size and truncates: column 200 of 1280 becomes 100 of
            // 640.
            dx = int(float(cx) / float(width) * float(depthBitmap->getWidth()));
            dy = int(float(cy) / float(height) * float(depthBitmap->getHeight()));
        }
        return lookup(dx, dy, cx, cy, point);
    }

    /// The depth value at depth pixel (dx, dy) along the depth camera's ray of
    /// camera pixel (cx, cy), in the camera's frame.
    float lookup(int dx, int dy, int cx, int cy, Eigen::Vector3f &point) const {
        const float raw = depthBitmap->getUint16(dx, dy, 1);
        // A raw value of zero marks a pixel without a measurement. As on the other failure path
        // below, point is left untouched.
        if (raw <= 0.0f) return -1.0f;
        const float d = float(raw * depthScale);
        Eigen::Vector3d ray;
        // A ray with z at or below zero cannot reach a positive depth, and the division in the
        // next step would fail or flip the point.
        if (!depthCamera->pixelToRay(Eigen::Vector2d(cx, cy), ray) || ray.z() <= 0.0) return -1.0f;
        // The stored value is depth along the optical axis, so the ray is stretched until its z
        // equals d. For the ray (0.6, 0, 0.8) and d = 2 the factor is 2.5 and the point is (1.5,
        // 0, 2), with a squared distance of 6.25.
        Eigen::Vector3f p = (ray * (double(d) / ray.z())).cast<float>();
        if (!aligned) p = transformPoint(depthToCamera, p);
        point = p;
        return p.squaredNorm();
    }

    /// Unaligned depth: walks the camera pixel's viewing ray, as a segment in
    /// the depth image between the nearest and farthest usable distances, and
    /// returns the point where the depth surface crosses the ray.
    float epipolarSearch(const Eigen::Vector2f &pixel, Eigen::Vector3f &point) const {
        Eigen::Vector3d rayD;
        if (!camera->pixelToRay(pixel.cast<double>(), rayD)) return -1.0f;
        const Eigen::Vector3f ray = rayD.cast<float>();
        // The larger of the two lower limits and the smaller of the two upper ones bound the
        // search. With a depth scale of 0.001, the upper end is at most 32.768.
        const float nearest = std::max(float(parameters->odometry.triangulationMinDistance),
                                       parameters->tracker.lidarMinRange);
        const float farthest = float(std::min(depthScale * 32768.0, parameters->odometry.triangulationMaxDistance));
        const Eigen::Vector3f a = transformPoint(cameraToDepth, ray * nearest);
        const Eigen::Vector3f b = transformPoint(cameraToDepth, ray * farthest);
        Eigen::Vector2d pa, pb;
        // A segment that cannot be projected gives no depth.
        if (!depthCamera->rayToPixel(a.cast<double>(), pa) || !depthCamera->rayToPixel(b.cast<double>(), pb)) {
            return -1.0f;
        }
        const Eigen::Vector2f start = pa.cast<float>();
        Eigen::Vector2f dir = (pb - pa).cast<float>();
        // The lower bound avoids a division by zero when both ends project to the same place. The
        // loop then still tests the start pixel once.
        const float length = std::max(dir.norm(), 0.000001f);
        dir /= length;
        bool haveReference = false;
        Eigen::Vector3f reference = Eigen::Vector3f::Zero();
        int previousX = 0, previousY = 0;
        bool havePrevious = false;
        // Moves one pixel per step from the near end to the far end, with a cap on the number of
        // steps for segments that project very far out.
        for (int t = 0; t < 10000 && float(t) < length; ++t) {
            const Eigen::Vector2f q = start + float(t) * dir;
            if (!depthCamera->isValidPixel(q.cast<double>())) {
                // The segment may start outside the image and enter it later, so such samples are
                // skipped. Once a surface point has been seen, leaving the image means that no
                // crossing was found.
                if (haveReference) return -1.0f;
                continue;
            }
            const int ix = int(q.x()), iy = int(q.y());
            // Steps along a slanted segment can truncate to the same pixel twice, which would only
            // repeat the previous lookup.
            if (havePrevious && ix == previousX && iy == previousY) continue;
            previousX = ix;
            previousY = iy;
            havePrevious = true;
            const float raw = depthBitmap->getUint16(ix, iy, 1);
            if (raw <= 0.0f) continue;
            const float d = float(raw * depthScale);
            Eigen::Vector3d r;
            if (!depthCamera->pixelToRay(q.cast<double>(), r) || r.z() <= 0.0) continue;
            // The measured surface point of this sample, brought into the camera's frame so that
            // it can be compared with the viewing ray.
            const Eigen::Vector3f s = transformPoint(depthToCamera, (r * (double(d) / r.z())).cast<float>());
            // The cross product is zero on the ray and reverses its direction when the surface
            // points change sides. For the ray (0, 0, 1), the points (0.01, 0, 2) and (-0.01, 0,
            // 2) give y = -0.01 and y = 0.01. Their dot product is negative, so the surface was
            // crossed between them.
            const Eigen::Vector3f c = s.cross(ray);
            if (!haveReference) {
                reference = c;
                haveReference = true;
            } else if (c.dot(reference) < 0.0f) {
                // Projects the sample onto the ray, which relies on the ray having unit length. In
                // the example above this gives (0, 0, 2) and a return value of 4.
                point = ray * s.dot(ray);
                return point.squaredNorm();
            }
        }
        return -1.0f;
    }

    void fillPointCloud(util::PointCloud &cloud) {
        const odometry::TrackerParameters &tracker = parameters->tracker;
        const int W = depthBitmap->getWidth(), H = depthBitmap->getHeight();
        const int stride = std::max(1, int(tracker.pointCloudStride));
        // Limits are squared once here, because getDepthAt() returns squared distances for image
        // depth and no root is then needed per pixel.
        const float minD2 = float(double(tracker.lidarMinRange) * double(tracker.lidarMinRange));
        const float maxD2 = float(double(tracker.lidarMaxRange) * double(tracker.lidarMaxRange));
        const bool normals = tracker.lidarNormalsEnabled;
        const int R = tracker.pointCloudNormalRadius;
        const float maxNeighbour2 = tracker.pointCloudNormalMaxDistance * tracker.pointCloudNormalMaxDistance;
        for (int y = 0; y < H; y += stride) {
            for (int x = 0; x < W; x += stride) {
                Eigen::Vector3f p;
                const float d2 = getDepthAt(x, y, p);
                // This also drops failed lookups, since -1 is never above a squared limit. It has
                // to come before any use of p, which a failed lookup may leave unset.
                if (!(minD2 < d2 && d2 < maxD2)) continue;
                if (!normals) {
                    cloud.positions.push_back(p);
                    continue;
                }
                // Support points: p and its neighbours within the radius whose
                // points lie close to it.
                support.clear();
                support.push_back(p);
                for (int i = -R; i <= R; ++i) {
                    for (int j = -R; j <= R; ++j) {
                        // Keeps the offsets within a disc: a radius of 2 gives 12 neighbours
                        // besides the centre. They are taken at single-pixel spacing whatever the
                        // stride.
                        if ((i == 0 && j == 0) || i * i + j * j > R * R) continue;
                        const int nx = x + i, ny = y + j;
                        if (nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
                        Eigen::Vector3f q;
                        if (!(getDepthAt(nx, ny, q) > 0.0f)) continue;
                        // Neighbours across a depth edge belong to another surface and would tilt
                        // the normal.
                        if ((q - p).squaredNorm() >= maxNeighbour2) continue;
                        support.push_back(q);
                    }
                }
                // A point with too little support is dropped altogether, not just its normal, so
                // both lists stay the same length. With a radius of 1, all four neighbours must be
                // usable to reach 5.
                if (support.size() < 5) continue;
                Eigen::Vector3d mean = Eigen::Vector3d::Zero();
                for (const Eigen::Vector3f &q : support) mean += q.cast<double>();
                mean /= double(support.size());
                Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
                for (const Eigen::Vector3f &q : support) {
                    const Eigen::Vector3d e = q.cast<double>() - mean;
                    scatter += e * e.transpose();
                }
                // The direction of least spread.
                const Eigen::JacobiSVD<Eigen::Matrix3d> svd(scatter, Eigen::ComputeFullU);
                Eigen::Vector3f n = svd.matrixU().col(2).cast<float>();
                // The sign of a singular vector is arbitrary, so the normal is turned towards the
                // camera at the origin. For p = (0, 0, 2), the normal (0, 0, 1) gives -2 and is
                // flipped to (0, 0, -1).
                if (n.dot(-p) < 0.0f) n = -n;
                if (n.norm() > 0.0f) n.normalize();
                // Normal and position are added together, so equal indices belong to the same
                // point.
                cloud.normals.push_back(n);
                cloud.positions.push_back(p);
            }
        }
    }

    // Not owned: the parameters must outlive this object.
    const odometry::Parameters *parameters;
    /// Scratch list of the normal estimation, kept between calls.
    std::vector<Eigen::Vector3f> support;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double depthScale = 1.0;
    std::int32_t aligned = 1;
    std::shared_ptr<const Camera> camera;
    std::shared_ptr<const Camera> depthCamera;
    Eigen::Matrix4d cameraToDepth = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d depthToCamera = Eigen::Matrix4d::Identity();
    bool pointCloudReady = false;
    std::shared_ptr<util::PointCloud> pointCloud;
    std::shared_ptr<util::Bitmap> depthBitmap;
    StereoDisparity *depthSource = nullptr;
};

// Owns the matcher and the pool of depth frames. A frame filled here keeps a plain pointer to the
// matcher, so its depth must not be queried after the factory is gone.
class DepthFrameFactoryImpl final : public DepthFrameFactory {
public:
    explicit DepthFrameFactoryImpl(const odometry::Parameters &parameters)
        : depthFrames([&parameters] { return DepthFrame::create(parameters); }, "depth frame") {}

    // Only the first frame of the list receives depth, matched against the second. It is left
    // alone if it already has a depth frame or if either image is missing.
    void attachStereoDepth(const std::vector<Frame *> &frames) override {
        if (frames.size() < 2) return;
        Frame &first = *frames[0];
        const Frame &second = *frames[1];
        if (first.depthFrame || !first.bitmap || !second.bitmap) return;
        // Only the first image of a rectified pair carries this matrix.
        if (first.disparityToDepth.isZero(0.0)) return;
        const int w = first.bitmap->getWidth(), h = first.bitmap->getHeight();
        // The matcher is built on first use with the size and matrix of that pair, and later calls
        // reuse it.
        if (!matcher) matcher = StereoDisparity::build(w, h, first.disparityToDepth);
        std::shared_ptr<util::Bitmap> disparity = matcher->compute(*first.bitmap, *second.bitmap);
        first.depthFrame = depthFrames.next();
        const Eigen::Matrix4d imuToFirst = first.getImuToCamera();
        const Eigen::Matrix4d imuToSecond = second.getImuToCamera();
        first.depthFrame->set(w, h, 1.0, 1, first.camera, first.camera, &imuToFirst, &imuToSecond);
        // Has to follow set(), which would otherwise discard the disparity image. With a source
        // given, the image is exempt from the 16-bit check and is read through the matcher.
        first.depthFrame->setDepthSource(std::move(disparity), matcher.get());
    }

private:
    std::unique_ptr<StereoDisparity> matcher;
    util::Allocator<DepthFrame> depthFrames;
};

}  // namespace

std::unique_ptr<DepthFrame> DepthFrame::create(const odometry::Parameters &parameters) {
    return std::make_unique<DepthFrameImpl>(parameters);
}

std::unique_ptr<DepthFrameFactory> DepthFrameFactory::build(const odometry::Parameters &parameters) {
    return std::make_unique<DepthFrameFactoryImpl>(parameters);
}

}  // namespace tracker
