/*
 * Supplies the defaults for image types without depth or bitmap, the depth-carrying image, and the
 * data that images of one factory share. The base defaults either do nothing, answer with an empty
 * result or fail hard. An ImageWithDepthMap draws a depth frame from the shared pool when
 * constructed and forwards its depth queries to it. The shared data must therefore exist first,
 * holding at least one transform, and it supplies the first-to-second camera mapping used to carry
 * points through their depth.
 */
#include "tracker/image.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "parameters/parameters.hpp"
#include "tracker/camera/depth_frame.hpp"
#include "tracker/records/feature.hpp"
#include "util/checked.hpp"
#include "util/logging.hpp"

namespace tracker {

Image::~Image() = default;

// Does nothing by default, so it can be called on image types that compute no stereo depth.
void Image::computeStereoDepth(const Image &) {}
bool Image::hasDepth() const { return false; }

std::shared_ptr<util::PointCloud> Image::getPointCloud() {
    // Asking an image without depth support for points is a caller's error; the null return only
    // completes the signature.
    LUMORIX_ASSERT(false, 365);
    return nullptr;
}

std::shared_ptr<util::Bitmap> Image::getSharedBitmap() const {
    LUMORIX_FATAL("This image type doesn't support bitmap!");
}

std::shared_ptr<util::Bitmap> Image::getFrameData() const { return frameData; }
std::shared_ptr<const ImagePyramid> Image::builtPyramid() const { return nullptr; }
void Image::setFrameData(std::shared_ptr<util::Bitmap> bitmap) { frameData = std::move(bitmap); }
std::shared_ptr<util::Bitmap> Image::getSharedDepthBitmap() const { return nullptr; }

double Image::getDepthScale() const {
    LUMORIX_FATAL("Depth image not supported. Check that getSharedDepthBitmap() exists first");
}

std::shared_ptr<const Camera> Image::getDepthCamera() const { return nullptr; }

ImageWithDepthMap::ImageWithDepthMap(int w, int h, int index, std::shared_ptr<const Camera> camera,
                                     std::shared_ptr<const Camera> depthCamera, double depthScale, int aligned,
                                     std::shared_ptr<SharedDataBase> sharedData)
    : shared(std::move(sharedData)) {
    width = w;
    height = h;
    cameraIndex = index;
    depthFrame = shared->depthFrames.next();
    const Eigen::Matrix4d &imuToFirst = util::at(shared->imuToCameras, 0);
    // Points into the shared vector, which is const and kept alive by `shared`; null stands for a
    // missing second transform.
    const Eigen::Matrix4d *imuToSecond = shared->imuToCameras.size() > 1 ? &shared->imuToCameras[1] : nullptr;
    // Must come before the next line, which moves `camera` away.
    if (!depthCamera) depthCamera = camera;
    depthFrame->set(w, h, depthScale, aligned, std::move(camera), std::move(depthCamera), &imuToFirst, imuToSecond);
}

bool ImageWithDepthMap::hasDepth() const { return depthFrame->hasDepth(); }
std::shared_ptr<util::PointCloud> ImageWithDepthMap::getPointCloud() { return depthFrame->getPointCloud(); }
float ImageWithDepthMap::getDepth(const Eigen::Vector2f &pixel) const { return depthFrame->getDepth(pixel); }
std::shared_ptr<util::Bitmap> ImageWithDepthMap::getSharedDepthBitmap() const {
    return depthFrame->getSharedDepthBitmap();
}
double ImageWithDepthMap::getDepthScale() const { return depthFrame->getDepthScale(); }
std::shared_ptr<const Camera> ImageWithDepthMap::getCamera() const { return depthFrame->getCamera(); }
std::shared_ptr<const Camera> ImageWithDepthMap::getDepthCamera() const { return depthFrame->getDepthCamera(); }
std::shared_ptr<DepthFrame> ImageWithDepthMap::getDepthFrame() const { return depthFrame; }

void ImageWithDepthMap::getDepthPoint(int x, int y, Eigen::Vector3f &point) const {
    depthFrame->getPointAt(x, y, point);
}

float ImageWithDepthMap::getDepthAt(int x, int y, Eigen::Vector3f &point) const {
    return depthFrame->getDepthAt(x, y, point);
}

void ImageWithDepthMap::projectThroughDepth(const std::vector<cv::Point2f> &points,
                                            std::vector<cv::Point2f> &projected, std::vector<int> &statuses) const {
    // `projected` must not be the same vector as `points`, or the input is emptied before it is
    // read.
    projected.clear();
    statuses.clear();
    const std::shared_ptr<const Camera> target = depthFrame->getDepthCamera();
    for (const cv::Point2f &p : points) {
        Eigen::Vector3f point;
        if (depthFrame->getPoint(Eigen::Vector2f(p.x, p.y), point) > 0.0f) {
            const Eigen::Vector3d x = (shared->firstToSecond * point.cast<double>().homogeneous()).head<3>();
            Eigen::Vector2d pixel;
            if (target->rayToPixel(x, pixel)) {
                projected.emplace_back(float(pixel.x()), float(pixel.y()));
                statuses.push_back(TRACKED);
                // Skips the fallback below, so a point adds exactly one entry to each output and
                // indices stay aligned with `points`.
                continue;
            }
        }
        projected.push_back(p);
        statuses.push_back(LOST);
    }
}

const odometry::TrackerParameters &ImageWithDepthMap::trackerParameters() const {
    return shared->parameters.tracker;
}

namespace {

// Goes from the first camera back to the IMU and on to the second. With the first at identity and
// the second shifting x by -0.1, (0, 0, 2) maps to (-0.1, 0, 2).
Eigen::Matrix4d firstToSecondOf(const std::vector<Eigen::Matrix4d> &imuToCameras) {
    if (imuToCameras.size() < 2) return Eigen::Matrix4d::Identity();
    return imuToCameras[1] * imuToCameras[0].inverse();
}

}  // namespace

// Members are initialised in declaration order, so secondToFirst can invert the finished
// firstToSecond; declaring it earlier would read an unset matrix. The pool's lambda keeps a
// reference to `parameters`, not a copy.
ImageWithDepthMap::SharedDataBase::SharedDataBase(const odometry::Parameters &parameters,
                                                  const std::vector<Eigen::Matrix4d> &imuToCameras)
    : parameters(parameters),
      imuToCameras(imuToCameras),
      firstToSecond(firstToSecondOf(imuToCameras)),
      secondToFirst(firstToSecond.inverse()),
      depthFrames([&parameters] { return DepthFrame::create(parameters); }, "depth frame") {}

ImageWithDepthMap::SharedDataBase::~SharedDataBase() = default;

std::shared_ptr<util::Bitmap> ImageWithDepthMap::SharedDataBase::copyDepthImage(const util::Bitmap &depth) {
    const cv::Mat &source = depth.getMat();
    // 8-bit depth is a supported input and is widened with its values
    // unchanged; everything is stored as 16-bit so that lookups read it right.
    LUMORIX_CHECK(source.type() == CV_16UC1 || source.type() == CV_8UC1,
                  "Depth image must have one channel of 16-bit or 8-bit unsigned values (%d channels, OpenCV depth %d "
                  "given)",
                  source.channels(), source.depth());
    // Created on first use because the size is only known from the first depth image.
    if (!depthImages) {
        const int w = source.cols, h = source.rows;
        depthImages = std::make_unique<util::Allocator<util::Bitmap>>(
            [w, h] { return util::Bitmap::create(w, h, 1, util::Bitmap::UINT16); }, "depth image");
    }
    std::shared_ptr<util::Bitmap> copy = depthImages->next();
    if (source.type() == CV_16UC1) {
        source.copyTo(copy->getMat());
    } else {
        // No scale factor is given, so a stored 200 stays 200 and the metres per unit remain
        // valid.
        source.convertTo(copy->getMat(), CV_16U);
    }
    return copy;
}

}  // namespace tracker
