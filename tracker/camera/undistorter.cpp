/*
 * Two factories settle the target camera, and one implementation serves both. It learns the input
 * side from its first frame: that call creates the pool, records the accepted format and fills the
 * remap table by sending each target pixel through the target camera to a ray and through the
 * source camera to a pixel. Later calls check the format, take a bitmap and apply the table.
 */
#include "tracker/camera/undistorter.hpp"

#include <cmath>

#include "parameters/parameters.hpp"
#include "tracker/camera/camera_models.hpp"
#include "util/allocator.hpp"
#include "util/image_remap.hpp"
#include "util/logging.hpp"

namespace tracker {

Undistorter::~Undistorter() = default;

namespace {

// The target side is fixed at construction, the source side by the first undistort call. Nothing
// is reset afterwards, so another input format needs a new object.
class UndistorterImplementation final : public Undistorter {
public:
    explicit UndistorterImplementation(std::shared_ptr<const Camera> target) : targetCamera(std::move(target)) {
        // Reads the member because `target` has been moved from by now.
        targetCamera->getImageSize(targetWidth, targetHeight);
    }

    std::shared_ptr<const Camera> getTargetCamera() const override { return targetCamera; }

    Result undistort(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera) override {
        LUMORIX_CHECK(camera != nullptr, "Undistorter needs the camera of the input image");
        const int width = bitmap.getWidth(), height = bitmap.getHeight();
        const int channels = bitmap.channels(), dataType = bitmap.dataType();
        // An empty pool marks the first frame. The format is recorded before the check below, so a
        // first frame passes it whatever its format.
        if (!pool) {
            pool = std::make_unique<util::Allocator<util::Bitmap>>(
                [w = targetWidth, h = targetHeight, channels] {
                    return util::Bitmap::createZeroed(w, h, channels, util::Bitmap::UINT8);
                },
                "Undistorter image", 0);
            sourceWidth = width;
            sourceHeight = height;
            sourceChannels = channels;
            sourceDataType = dataType;
        }
        // The table and the pooled bitmaps are sized by the first frame: any
        // other input would be read or written out of bounds.
        LUMORIX_CHECK(width == sourceWidth && height == sourceHeight && channels == sourceChannels &&
                          dataType == sourceDataType,
                      "Undistorter set up for %dx%d images with %d channels of type %d, got %dx%d with %d of type %d",
                      sourceWidth, sourceHeight, sourceChannels, sourceDataType, width, height, channels, dataType);
        std::shared_ptr<util::Bitmap> output = pool->next();

        if (sourceCamera) {
            // Measured against the first camera and not the previous one, so small steps add up:
            // 400, 400.0000008, 400.0000016 warns on the third frame.
            const double d = std::abs(sourceCamera->getFocalLength() - camera->getFocalLength());
            if (d > 1e-6) util::warn("Per-frame camera parameters ignored in undistortion (diff %g)", d);
        } else {
            // `camera` is empty after this move; use sourceCamera from here on.
            sourceCamera = std::move(camera);
            const Camera &target = *targetCamera;
            const Camera &source = *sourceCamera;
            // The mapping runs from target to source so that each output pixel gets exactly one
            // entry. For centred pinhole cameras, target 640x360 with focal length 500 and source
            // 1280x720 with 1000, pixel (420, 180) gives x / z = 100 / 500 = 0.2 and so source
            // pixel (640 + 200, 360).
            table = util::ImageRemap::create(width, height, targetWidth, targetHeight, [&](int x, int y) {
                Eigen::Vector3d ray;
                Eigen::Vector2d p;
                // The order matters: `ray` is set only if the first call succeeds, and `p` only if
                // the second does. A failure at any stage yields (-1, -1), a point outside the
                // source image, which comes out black.
                if (!target.pixelToRay(Eigen::Vector2d(x, y), ray) || !source.rayToPixel(ray, p) ||
                    !p.allFinite()) {
                    return util::ImageRemap::Point{-1.0f, -1.0f};
                }
                return util::ImageRemap::Point{float(p.x()), float(p.y())};
            });
        }

        // The remap reads packed rows; a bitmap with padded rows is packed into
        // a scratch matrix kept across frames.
        const cv::Mat &mat = bitmap.getMat();
        const cv::Mat *src = &mat;
        if (!mat.isContinuous()) {
            // copyTo reallocates only when size or type changes, and the check above has fixed
            // both, so the buffer is allocated once.
            mat.copyTo(packed);
            src = &packed;
        }
        table->remap(src->data, channels, bitmap.bytesPerChannel(), true, output->getMat().data);
        return {targetCamera, output};
    }

private:
    int targetWidth = 0;
    int targetHeight = 0;
    std::unique_ptr<util::Allocator<util::Bitmap>> pool;
    std::shared_ptr<const Camera> sourceCamera;
    std::shared_ptr<const Camera> targetCamera;
    std::unique_ptr<util::ImageRemap> table;
    int sourceWidth = 0, sourceHeight = 0, sourceChannels = 0, sourceDataType = 0;
    cv::Mat packed;
};

}  // namespace

std::unique_ptr<Undistorter> Undistorter::build(int width, int height, float focalLength,
                                                const odometry::TrackerParameters &parameters) {
    if (!parameters.useRectification) return nullptr;
    LUMORIX_ASSERT(!parameters.skipImageUndistortion, 115);
    const auto [targetWidth, targetHeight, scale] =
        camera_detail::targetSize(width, height, parameters.undistortedFrameWidth);
    // The focal length has to shrink with the width or the view would narrow. Input 1280x720 with
    // focal length 1000 and output width 640 gives scale 0.5, so 500 pixels if
    // undistortedFocalLengthScale is 1.
    const float f = focalLength * parameters.undistortedFocalLengthScale * scale;
    api::CameraIntrinsics intrinsics;
    intrinsics.focalLengthX = f;
    intrinsics.focalLengthY = f;
    // Multiplied in floating point to keep half pixels: a height of 721 gives 360.5.
    intrinsics.principalPointX = float(targetWidth) * 0.5f;
    intrinsics.principalPointY = float(targetHeight) * 0.5f;
    intrinsics.model =
        std::int32_t(parameters.useCylindricalRectification ? CameraModel::CYLINDRICAL : CameraModel::PINHOLE);
    std::shared_ptr<const Camera> target = Camera::build(intrinsics, targetWidth, targetHeight);
    return std::make_unique<UndistorterImplementation>(std::move(target));
}

std::unique_ptr<Undistorter> Undistorter::buildForTarget(int, int, std::shared_ptr<const Camera> target,
                                                         const odometry::TrackerParameters &parameters) {
    // The switches are tested before the target, so a null target is accepted while they turn
    // undistortion off.
    if (!parameters.useRectification || parameters.skipImageUndistortion) return nullptr;
    LUMORIX_CHECK(target != nullptr, "Undistorter needs a target camera");
    return std::make_unique<UndistorterImplementation>(std::move(target));
}

}  // namespace tracker
