// RGB-D images: the colour image's pixel work is done by a bitmap image; the
// partner image turns the primary's points into stereo matches through the
// depth image.

#include "tracker/camera/depth_frame.hpp"
#include "tracker/image_factory.hpp"
#include "tracker/image_implementation.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

// Wraps the image made from the colour bitmap: pixel, bitmap and drawing requests are forwarded to
// `inner`, while the ImageWithDepthMap base is set up with the cameras, the depth scale and the
// shared data. The primary and the partner differ only in the overrides they add on top.
class RGBDBase : public ImageWithDepthMap {
public:
    // Base classes are initialised before members, so `inner->width` and `inner->height` are read
    // from the parameter before it is moved into the member. `inner` must not be null.
    RGBDBase(std::shared_ptr<ImageImplementation> inner, std::shared_ptr<const Camera> camera,
             std::shared_ptr<const Camera> depthCamera, int cameraIndex, double depthScale, int aligned,
             std::shared_ptr<SharedDataBase> data)
        : ImageWithDepthMap(inner->width, inner->height, cameraIndex, std::move(camera), std::move(depthCamera),
                            depthScale, aligned, std::move(data)),
          inner(std::move(inner)) {}

    // Nothing to compute from an image pair here: the factory hands the depth in as an input
    // image.
    void computeStereoDepth(const Image &) override {}
    bool isPreTracked() const override { return false; }
    bool supportsStereoCheck() const override { return false; }
    const util::Bitmap *getBitmapPointer() const override { return inner->getBitmapPointer(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override { return inner->getSharedBitmap(); }
    void visualize(cv::Mat &out, int kind) const override { inner->visualize(out, kind); }
    const cv::Mat &getMat() const override { return inner->getMat(); }

    /// Shared by the primary and its partner: either may outlive the other.
    const std::shared_ptr<ImageImplementation> inner;
};

// The colour side of the pair. Detection and frame-to-frame tracking run on the wrapped image, so
// another image passed to it must also be an RGBDPrimary; innerOf enforces this.
class RGBDPrimary final : public RGBDBase {
public:
    using RGBDBase::RGBDBase;

    void detectFeatures(const std::vector<cv::Point2f> &existing, int minDistance, std::vector<cv::Point2f> &corners,
                        odometry::FrameVisualization *visualization) override {
        inner->detectFeatures(existing, minDistance, corners, visualization);
    }
    void trackFeatures(const Image &source, const std::vector<cv::Point2f> &sourcePoints,
                       std::vector<cv::Point2f> &points, std::vector<int> &statuses, bool useInitialGuess,
                       int iterations) override {
        // The wrapped image is given the source's wrapped image rather than the RGB-D object
        // around it, so both ends of the tracking are of the factory's mono kind.
        inner->trackFeatures(*innerOf(source), sourcePoints, points, statuses, useInitialGuess, iterations);
    }
    bool hasBitmap() const override { return true; }
    bool differsFrom(const Image &other) const override { return inner->differsFrom(*innerOf(other)); }
    std::shared_ptr<const ImagePyramid> builtPyramid() const override { return inner->builtPyramid(); }

private:
    // The pointer form of dynamic_cast gives null for another image type, a partner included, and
    // the assertion catches that. The result is borrowed and lives as long as something still
    // holds the wrapped image.
    static const ImageImplementation *innerOf(const Image &image) {
        const auto *primary = dynamic_cast<const RGBDPrimary *>(&image);
        LUMORIX_ASSERT(primary != nullptr, __LINE__);
        return primary->inner.get();
    }
};

// The second view of the pair, with no pixels of its own. It holds the primary's wrapped image, so
// the inherited bitmap getters lead to the colour image, while hasBitmap reports false.
class RGBDSecondary final : public RGBDBase {
public:
    using RGBDBase::RGBDBase;

    void detectFeatures(const std::vector<cv::Point2f> &, int, std::vector<cv::Point2f> &,
                        odometry::FrameVisualization *) override {
        // New features come from the primary alone; a detection request on the partner fails this
        // assertion.
        LUMORIX_ASSERT(false, 82);
    }
    void trackFeatures(const Image &source, const std::vector<cv::Point2f> &sourcePoints,
                       std::vector<cv::Point2f> &points, std::vector<int> &statuses, bool, int) override {
        // The depth comes from the source, not from this object, so the source must carry a depth
        // map. The initial-guess flag and the iteration count are ignored because no iterative
        // search takes place.
        const auto *primary = dynamic_cast<const ImageWithDepthMap *>(&source);
        LUMORIX_ASSERT(primary != nullptr, __LINE__);
        primary->projectThroughDepth(sourcePoints, points, statuses);
    }
    bool hasBitmap() const override { return false; }
    bool differsFrom(const Image &) const override { return true; }
};

// Builds both images of a frame. The shared data is created once per factory and handed to each
// image it makes.
class RGBDFactoryImplementation final : public Image::RGBDFactory {
public:
    RGBDFactoryImplementation(const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &imuToCameras)
        : imageFactory(Image::Factory::build(parameters)),
          shared(std::make_shared<ImageWithDepthMap::SharedDataBase>(parameters, imuToCameras)) {}

    // Returns the primary first and the partner second. `depth` is required even though it is a
    // pointer; `depthCamera` may be null, which selects the aligned case.
    ImagePair create(std::shared_ptr<const Camera> colourCamera, const util::Bitmap &colour,
                     std::shared_ptr<const Camera> depthCamera, const util::Bitmap *depth, double depthScale,
                     const std::vector<Eigen::Matrix4d> &imuToCameras) override {
        LUMORIX_CHECK(depth != nullptr, "RGB-D input without a depth image");
        // The static cast has no run-time check, so it relies on createMono returning an
        // ImageImplementation.
        const std::shared_ptr<ImageImplementation> inner = std::static_pointer_cast<ImageImplementation>(
            imageFactory->createMono(colour, colourCamera, 0, imuToCameras));
        // Without a depth camera the depth image is taken to share the colour camera's pixel grid:
        // `aligned` becomes 1 and the colour camera serves as the depth side. With one, `aligned`
        // is 0 and the two cameras stay separate.
        const int aligned = depthCamera ? 0 : 1;
        const std::shared_ptr<const Camera> depthSide = depthCamera ? depthCamera : colourCamera;
        auto primary =
            std::make_unique<RGBDPrimary>(inner, colourCamera, depthSide, 0, depthScale, aligned, shared);
        // Only the primary receives the depth image. This has to come before the return, which
        // moves `primary` away.
        primary->getDepthFrame()->setDepthSource(shared->copyDepthImage(*depth), nullptr);
        // Camera index 1, with the depth side in both camera roles. That is why its `aligned` is 1
        // and its scale 1.0, whatever the primary was given.
        auto partner = std::make_unique<RGBDSecondary>(inner, depthSide, depthSide, 1, 1.0, 1, shared);
        return {std::move(primary), std::move(partner)};
    }

private:
    std::unique_ptr<Image::Factory> imageFactory;
    // Shared ownership lets images go on using this data after the factory is gone.
    std::shared_ptr<ImageWithDepthMap::SharedDataBase> shared;
};

}  // namespace

Image::RGBDFactory::~RGBDFactory() = default;

std::unique_ptr<Image::RGBDFactory> Image::RGBDFactory::build(const odometry::Parameters &parameters,
                                                              const std::vector<Eigen::Matrix4d> &imuToCameras) {
    return std::make_unique<RGBDFactoryImplementation>(parameters, imuToCameras);
}

}  // namespace tracker
