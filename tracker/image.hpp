#ifndef LUMORIX_TRACKER_IMAGE_HPP
#define LUMORIX_TRACKER_IMAGE_HPP

// One camera's image inside a frame set, in the form the feature tracker works
// with: corner detection, carrying points into another image, duplicate test,
// pixels, camera and depth.
//
//   Image                 the interface (four public fields)
//   CpuImage              adds the 8-bit grey pixel matrix
//   ImageWithDepthMap     adds a pooled depth frame and the factory's shared
//                         data, and answers every depth operation through the
//                         depth frame
//
// The families (bitmap, pre-tracked, RGB-D and front-end images) derive from
// these. An image is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "parameters/parameters_fwd.hpp"
#include "tracker/camera/camera.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/point_cloud.hpp"

namespace odometry {
struct FrameVisualization;
}

namespace tracker {

class DepthFrame;
class ImagePyramid;

struct Image {
    /// Factories of the four families (image_factory.hpp).
    class Factory;
    class PreTrackedFactory;
    class RGBDFactory;
    class FrontendFactory;

    /// Size in pixels of the processed image (after undistortion or rectification).
    std::int32_t width = 0;
    std::int32_t height = 0;
    /// Position in the frame set's image pair: 0 primary, 1 secondary.
    std::int32_t cameraIndex = 0;
    /// Colour copy of the input frame attached by the SDK interface; read for
    /// drawing and point-cloud colours, never by the image itself.
    std::shared_ptr<util::Bitmap> frameData;

    /// Replaces `corners` with new corners for new tracks, away from `existing`.
    virtual void detectFeatures(const std::vector<cv::Point2f> &existing, int minDistance,
                                std::vector<cv::Point2f> &corners, odometry::FrameVisualization *visualization) = 0;
    /// Called on the target image: carries every source point from `source`
    /// into this image. On return `points` and `statuses` hold one entry per
    /// source point, in source order (statuses: 1 found, 3 lost, 5 outside the
    /// image); `points` holds initial guesses on entry when `useInitialGuess`.
    /// `iterations` above 0 overrides the optical flow's iteration count.
    virtual void trackFeatures(const Image &source, const std::vector<cv::Point2f> &sourcePoints,
                               std::vector<cv::Point2f> &points, std::vector<int> &statuses, bool useInitialGuess,
                               int iterations) = 0;
    /// Called on the primary image: attaches depth computed from the stereo pair.
    virtual void computeStereoDepth(const Image &secondary);
    virtual bool hasDepth() const;
    /// The depth as 3-D points. Fatal for images without depth support.
    virtual std::shared_ptr<util::PointCloud> getPointCloud();
    /// Distance in metres to the surface seen at the pixel; negative when none.
    virtual float getDepth(const Eigen::Vector2f &pixel) const = 0;
    virtual ~Image();
    /// The image carries pixels of its own.
    virtual bool hasBitmap() const = 0;
    /// Its features were tracked outside the system.
    virtual bool isPreTracked() const = 0;
    /// Stereo matches made from it go through the epipolar consistency test.
    virtual bool supportsStereoCheck() const = 0;
    /// False when both images are the same frame (duplicate-frame test).
    virtual bool differsFrom(const Image &other) const = 0;
    virtual const util::Bitmap *getBitmapPointer() const = 0;
    /// Fatal "This image type doesn't support bitmap!" unless overridden.
    virtual std::shared_ptr<util::Bitmap> getSharedBitmap() const;
    virtual std::shared_ptr<util::Bitmap> getFrameData() const;
    /// The image pyramid when tracking has built it already; null otherwise.
    /// Never builds one, so a reader on another thread does not race a lazy build.
    virtual std::shared_ptr<const ImagePyramid> builtPyramid() const;
    virtual void setFrameData(std::shared_ptr<util::Bitmap> bitmap);
    /// The attached depth data (depth image or disparity map); empty when none.
    virtual std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const;
    /// Metres per stored depth unit. Fatal unless overridden.
    virtual double getDepthScale() const;
    /// The camera whose pixels the image holds.
    virtual std::shared_ptr<const Camera> getCamera() const = 0;
    /// The camera of the depth image; empty unless overridden.
    virtual std::shared_ptr<const Camera> getDepthCamera() const;
    virtual std::shared_ptr<DepthFrame> getDepthFrame() const = 0;
    /// Debug views (`kind` of visualize).
    static constexpr int kPyramidView = 0;
    static constexpr int kDetectionMaskView = 1;
    static constexpr int kDisparityView = 2;
    static constexpr int kDepthView = 3;
    /// Debug view of kind kPyramidView, kDetectionMaskView, kDisparityView or
    /// kDepthView; other kinds draw nothing.
    virtual void visualize(cv::Mat &out, int kind) const = 0;
};

struct CpuImage : Image {
    /// The 8-bit single-channel grey pixels.
    virtual const cv::Mat &getMat() const = 0;
};

class ImageWithDepthMap : public CpuImage {
public:
    class SharedDataBase;

    /// Takes a depth frame from the shared data's pool and sets it up for
    /// `camera` (and `depthCamera`, `camera` when empty) with the shared
    /// transforms 0 and, when given, 1. The image keeps the shared data alive.
    /// Throws std::out_of_range when the shared data holds no transform.
    ImageWithDepthMap(int width, int height, int cameraIndex, std::shared_ptr<const Camera> camera,
                      std::shared_ptr<const Camera> depthCamera, double depthScale, int aligned,
                      std::shared_ptr<SharedDataBase> shared);

    bool hasDepth() const override;
    std::shared_ptr<util::PointCloud> getPointCloud() override;
    float getDepth(const Eigen::Vector2f &pixel) const override;
    std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const override;
    double getDepthScale() const override;
    std::shared_ptr<const Camera> getCamera() const override;
    std::shared_ptr<const Camera> getDepthCamera() const override;
    std::shared_ptr<DepthFrame> getDepthFrame() const override;

    /// The depth frame's point at an integer camera pixel.
    void getDepthPoint(int x, int y, Eigen::Vector3f &point) const;
    /// The depth frame's point at a depth-image pixel: its squared distance, negative when none.
    float getDepthAt(int x, int y, Eigen::Vector3f &point) const;
    /// Carries camera pixels into the second camera through their depth: per
    /// point, the projected pixel and status 1, or the point itself and status
    /// 3 when it has no depth or does not project. Both outputs are replaced.
    void projectThroughDepth(const std::vector<cv::Point2f> &points, std::vector<cv::Point2f> &projected,
                             std::vector<int> &statuses) const;
    const odometry::TrackerParameters &trackerParameters() const;

protected:
    std::shared_ptr<DepthFrame> depthFrame;
    std::shared_ptr<SharedDataBase> shared;
};

/// What the images of one factory share: the parameters, the calibration's
/// IMU-to-camera transforms and the pools of depth frames and depth images.
/// Used by one thread at a time.
class ImageWithDepthMap::SharedDataBase {
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    /// `parameters` must outlive the shared data.
    SharedDataBase(const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &imuToCameras);
    virtual ~SharedDataBase();

    /// A pooled 16-bit copy of a depth image. 16-bit unsigned images are
    /// copied, 8-bit unsigned ones converted with their values unchanged; any
    /// other image is fatal. Pooled copies have the first image's size.
    std::shared_ptr<util::Bitmap> copyDepthImage(const util::Bitmap &depth);

    const odometry::Parameters &parameters;
    const std::vector<Eigen::Matrix4d> imuToCameras;
    /// Maps first-camera coordinates to second-camera coordinates; identity
    /// with fewer than two cameras.
    Eigen::Matrix4d firstToSecond;
    Eigen::Matrix4d secondToFirst;
    std::unique_ptr<util::Allocator<util::Bitmap>> depthImages;
    util::Allocator<DepthFrame> depthFrames;
};

}  // namespace tracker

#endif
