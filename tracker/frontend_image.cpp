// Bitmap images whose corner detection and tracking a caller-supplied
// front end does.

#include "tracker/image_factory.hpp"
#include "tracker/image_implementation.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

/// Owned by the factory and shared with its images, which may outlive it.
struct FrontendState {
    std::unique_ptr<lumorix::Frontend> frontend;
    /// Flags of the latest tracking call.
    std::vector<bool> tracked;
};

// Wraps an image made by the mono factory: pixels, size and debug views come from the wrapped
// image, while corner detection and tracking go to the shared front end.
class FrontendBase final : public CpuImage {
public:
    // The body must read the member `inner`, because `innerImage` has been moved from by then; it
    // must not be null, as its size is copied.
    FrontendBase(std::shared_ptr<Image> innerImage, std::shared_ptr<const Camera> camera, int index,
                 std::shared_ptr<FrontendState> state)
        : inner(std::move(innerImage)), camera(std::move(camera)), state(std::move(state)) {
        width = inner->width;
        height = inner->height;
        cameraIndex = index;
    }

    void detectFeatures(const std::vector<cv::Point2f> &, int, std::vector<cv::Point2f> &corners,
                        odometry::FrameVisualization *) override {
        const util::Bitmap &bitmap = *inner->getBitmapPointer();
        // The front end reads packed rows.
        LUMORIX_ASSERT(bitmap.getMat().isContinuous(), __LINE__);
        state->frontend->detect(bitmap.getWidth(), bitmap.getHeight(), bitmap.constData(), corners);
    }

    void trackFeatures(const Image &source, const std::vector<cv::Point2f> &sourcePoints,
                       std::vector<cv::Point2f> &points, std::vector<int> &statuses, bool useInitialGuess,
                       int) override {
        // The source must be a FrontendBase too, since its wrapped bitmap is read directly; other
        // image types give null here and trip the assertion.
        const auto *previous = dynamic_cast<const FrontendBase *>(&source);
        LUMORIX_ASSERT(previous != nullptr, __LINE__);
        const util::Bitmap &from = *previous->inner->getBitmapPointer();
        const util::Bitmap &to = *inner->getBitmapPointer();
        // Source and target must be different buffers, so an image cannot be tracked into itself.
        LUMORIX_ASSERT(from.constData() != to.constData(), 165);
        LUMORIX_ASSERT(from.getMat().isContinuous() && to.getMat().isContinuous(), __LINE__);
        // Refers to the factory-wide vector, so the next tracking call through an image of the
        // same factory overwrites it; the flags are turned into statuses before returning.
        std::vector<bool> &tracked = state->tracked;
        state->frontend->track(from.getWidth(), from.getHeight(), from.constData(), to.constData(), sourcePoints,
                               points, tracked, useInitialGuess);
        // One entry per source point whatever the front end wrote: a missing
        // position is the source point, a missing flag is "lost".
        const std::size_t n = sourcePoints.size();
        // Counted before the resize, which hides how many positions were written. With 5 source
        // points and 3 written, entries 3 and 4 become source points; with 7 written, the last 2
        // are dropped.
        const std::size_t written = std::min(points.size(), n);
        points.resize(n);
        for (std::size_t i = written; i < n; ++i) points[i] = sourcePoints[i];
        statuses.assign(n, LOST);
        // Entries without a flag keep the LOST just assigned: 4 points with flags true, false give
        // TRACKED, LOST, LOST, LOST.
        for (std::size_t i = 0; i < n && i < tracked.size(); ++i) statuses[i] = tracked[i] ? TRACKED : LOST;
    }

    bool hasDepth() const override { return false; }
    // Fatal rather than a negative distance, so callers must ask hasDepth first.
    float getDepth(const Eigen::Vector2f &) const override { LUMORIX_FATAL("x:%d", 116); }
    bool hasBitmap() const override { return true; }
    bool isPreTracked() const override { return false; }
    bool supportsStereoCheck() const override { return true; }
    // Answers true for whatever image it is given, so this image does not count as a duplicate
    // frame.
    bool differsFrom(const Image &) const override { return true; }
    const util::Bitmap *getBitmapPointer() const override { return inner->getBitmapPointer(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override { return inner->getSharedBitmap(); }
    std::shared_ptr<const Camera> getCamera() const override { return camera; }
    std::shared_ptr<DepthFrame> getDepthFrame() const override { return nullptr; }
    void visualize(cv::Mat &out, int kind) const override { inner->visualize(out, kind); }
    // The cast is unchecked and relies on createMono returning a CpuImage.
    const cv::Mat &getMat() const override { return static_cast<const CpuImage &>(*inner).getMat(); }

private:
    const std::shared_ptr<Image> inner;
    const std::shared_ptr<const Camera> camera;
    const std::shared_ptr<FrontendState> state;
};

class FrontendFactoryImplementation final : public Image::FrontendFactory {
public:
    FrontendFactoryImplementation(std::unique_ptr<lumorix::Frontend> frontend, const odometry::Parameters &parameters)
        : imageFactory(Image::Factory::build(parameters)), state(std::make_shared<FrontendState>()) {
        // Checked before the move, so a missing front end is reported at construction and not at
        // the first detection.
        LUMORIX_CHECK(frontend != nullptr, "No front end given");
        state->frontend = std::move(frontend);
    }

    std::unique_ptr<Image> create(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int cameraIndex,
                                  const std::vector<Eigen::Matrix4d> &imuToCameras) override {
        // `camera` is passed without a move because the wrapper still needs it below.
        std::shared_ptr<Image> inner = imageFactory->createMono(bitmap, camera, cameraIndex, imuToCameras);
        return std::make_unique<FrontendBase>(std::move(inner), std::move(camera), cameraIndex, state);
    }

private:
    std::unique_ptr<Image::Factory> imageFactory;
    std::shared_ptr<FrontendState> state;
};

}  // namespace

Image::FrontendFactory::~FrontendFactory() = default;

std::unique_ptr<Image::FrontendFactory> Image::FrontendFactory::build(std::unique_ptr<lumorix::Frontend> frontend,
                                                                      const odometry::Parameters &parameters) {
    return std::make_unique<FrontendFactoryImplementation>(std::move(frontend), parameters);
}

}  // namespace tracker
