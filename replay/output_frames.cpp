/*
 * Pairs each odometry output with the images it was computed from and hands them over as frames
 * with camera poses. Collecting copies a frame set's bitmaps into a bounded queue under its tag; a
 * later request for an output finds the entry with the same tag, removes it and attaches poses
 * from that output. Colour video frames take another path: they are read on demand, by tag, from
 * the video itself. The mutex guards the queue between the two sides, while the colour state has
 * no lock, so requests must not overlap and must come in ascending tag order.
 */
#include "replay/output_frames.hpp"

#include <stdexcept>

#include "tracker/camera/public_camera.hpp"
#include "api/internal_api.hpp"
#include "parameters/parameters.hpp"
#include "replay/reader/video_input.hpp"
#include "replay/record_dispatch.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/camera/undistorter.hpp"
#include "tracker/image.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace replay {

namespace {

constexpr std::size_t kFrameSetQueueLength = 5;
constexpr std::size_t kCopyPoolCapacity = 100;
constexpr std::size_t kCopyPoolGrowth = 5;

lumorix::Matrix4d identityMatrix4() {
    lumorix::Matrix4d m{};
    for (int i = 0; i < 4; ++i) m[i][i] = 1.0;
    return m;
}

// Row-by-column product a * b, so the result applies b first; the sums rely on out starting at
// zero.
lumorix::Matrix4d multiply(const lumorix::Matrix4d &a, const lumorix::Matrix4d &b) {
    lumorix::Matrix4d out{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) out[i][j] += a[i][k] * b[k][j];
    return out;
}

}  // namespace

OutputFrames::OutputFrames(const odometry::Parameters &parameters, const RecordDispatch &dispatch)
    : parameters_(parameters), dispatch_(dispatch), rgbToPrimary_(identityMatrix4()) {}

OutputFrames::~OutputFrames() = default;

// Call before the first colour frame is made: the undistorter is built once, from this camera's
// focal length, and is not rebuilt here.
void OutputFrames::setColorCamera(const AuxiliaryCamera &camera) {
    rgbToPrimary_ = camera.rgbToPrimary;
    colorModel_ = camera.intrinsics.model;
    colorTrackerCamera_ = tracker::Camera::build(camera.intrinsics, camera.width, camera.height);
    colorCamera_ = std::make_shared<api::InternalAPI::CameraImpl>(colorTrackerCamera_);
}

// Copies the bitmaps, so the queued entry does not depend on the frame set's own images. Frame
// sets must arrive in ascending tag order, because the lookup discards from the front.
void OutputFrames::collect(const tracker::FrameSet &frameSet) {
    // Enough frame sets for every output that can still wait in the session's
    // output queue: a receiver slower than the odometry (a replay at full
    // speed) otherwise gets outputs without their frames.
    const std::size_t capacity = kFrameSetQueueLength + parameters_.odometry.vioOutputQueueSize;
    // Held through the copying too, which also covers the copy pools. Evicting down to capacity -
    // 1 leaves room for the new entry: with an output queue size of 10, at most 15 frame sets are
    // kept.
    std::lock_guard<std::mutex> lock(frameSetMutex_);
    while (frameSets_.size() >= capacity) frameSets_.pop_front();
    Collected collected;
    collected.tag = frameSet.tag;
    const auto add = [&](int index, int poseIndex, const util::Bitmap *bitmap) {
        std::shared_ptr<util::Bitmap> copy;
        // A null or empty bitmap still yields an entry, so the receiver gets the frame's pose
        // without an image.
        if (bitmap && !bitmap->empty()) copy = copyBitmap(*bitmap);
        collected.frames.push_back({index, poseIndex, std::move(copy)});
    };
    const std::shared_ptr<tracker::Image> &primary = frameSet.images[0];
    if (primary) {
        // Stereo images carry a depth frame of their own (disparity): only a
        // record fed with a depth image gives a depth frame here.
        if (dispatch_.depthFed() && primary->getDepthFrame()) {
            if (!dispatch_.depthAsFeatures()) add(0, 0, primary->getBitmapPointer());
            std::shared_ptr<util::Bitmap> depth = primary->getSharedDepthBitmap();
            // A depth image aligned to the primary camera shares pose 0; otherwise it has the pose
            // of camera 1. Its frame index is 1 in both cases.
            add(1, dispatch_.depthAligned() ? 0 : 1, depth.get());
        } else {
            for (int i = 0; i < 2; ++i) {
                const std::shared_ptr<tracker::Image> &image = frameSet.images[std::size_t(i)];
                const util::Bitmap *bitmap = image ? image->getBitmapPointer() : nullptr;
                if (bitmap) add(i, i, bitmap);
            }
        }
    } else if (frameSet.hasEffectiveFrames()) {
        frameSet.getEffectiveFrames(effectiveFrames_);
        for (std::size_t i = 0; i < effectiveFrames_.size(); ++i) {
            add(int(i), int(i), effectiveFrames_[i]->bitmap.get());
        }
    }
    frameSets_.push_back(std::move(collected));
}

// Appends to out without clearing it, the colour frame first. An output with tag 0 gets no frames.
void OutputFrames::framesOf(const lumorix::VioOutput &output, VideoInput *colorVideo,
                            std::vector<std::shared_ptr<const lumorix::Frame>> &out) {
    if (colorVideo && output.tag > 0) out.push_back(colorFrame(output, *colorVideo));
    if (output.tag >= 1) appendFrameSetFrames(output, out);
}

lumorix::CameraPose OutputFrames::cameraPoseOf(const lumorix::VioOutput &output, int index) {
    try {
        return output.getCameraPose(index);
    } catch (const std::out_of_range &) {
        if (!poseFallbackWarned_) {
            poseFallbackWarned_ = true;
            util::warn("Replay: the session has no camera %d; its frames carry camera 0's pose.", index);
        }
        // Only a missing index ends up here with a usable pose; if camera 0 is missing as well,
        // the exception reaches the caller.
        return output.getCameraPose(0);
    }
}

std::shared_ptr<const lumorix::Frame> OutputFrames::colorFrame(const lumorix::VioOutput &output,
                                                               VideoInput &colorVideo) {
    std::shared_ptr<util::Bitmap> image;
    // Reads the video forward up to the output's tag, keeping only the last image. With the
    // counter at 3 and a tag of 5, video frames 2, 3 and 4 are read, 4 is kept and the counter
    // becomes 6. A tag below the counter reads nothing, and the frame then has no image.
    while (output.tag >= colorFrameCounter_) {
        image = colorVideo.nextFrame(colorFrameCounter_ - 1);
        ++colorFrameCounter_;
    }
    if (image && image->empty()) image.reset();

    auto frame = std::make_shared<lumorix::Frame>();
    frame->index = 2;
    // Without a colour camera the frame reports camera 0's pose and no camera.
    lumorix::CameraPose base = cameraPoseOf(output, 0);
    frame->cameraPose.pose = base.pose;
    frame->cameraPose.pose.time = output.pose.time;
    if (colorCamera_) {
        // Colour camera to primary, then primary to world, gives the colour camera's own pose in
        // the world.
        frame->cameraPose.pose =
            lumorix::detail::poseOfMatrix(output.pose.time, multiply(base.getCameraToWorldMatrix(), rgbToPrimary_));
        frame->cameraPose.camera = colorCamera_;
        if (image && parameters_.tracker.useRectification && colorModel_ != 0) {
            // Built from the first image's size and then reused. If building gives nothing, the
            // image stays as it was, with the original colour camera, and the next image tries
            // again.
            if (!undistorter_) {
                undistorter_ = tracker::Undistorter::build(image->getWidth(), image->getHeight(),
                                                           float(colorTrackerCamera_->getFocalLength()),
                                                           parameters_.tracker);
                if (undistorter_) {
                    const api::CameraIntrinsics target = undistorter_->getTargetCamera()->getParameters();
                    const lumorix::Matrix3d k = {{{target.focalLengthX, 0.0, target.principalPointX},
                                                  {0.0, target.focalLengthY, target.principalPointY},
                                                  {0.0, 0.0, 1.0}}};
                    undistortedCamera_ = lumorix::Camera::buildPinhole(k, image->getWidth(), image->getHeight());
                }
            }
            if (undistorter_) {
                image = undistorter_->undistort(*image, colorTrackerCamera_).bitmap;
                // The camera must change together with the image, since the undistorted pixels
                // follow the pinhole model of the undistorter's target.
                frame->cameraPose.camera = undistortedCamera_;
            }
        }
    }
    frame->image = image;
    return frame;
}

void OutputFrames::appendFrameSetFrames(const lumorix::VioOutput &output,
                                        std::vector<std::shared_ptr<const lumorix::Frame>> &out) {
    Collected collected;
    {
        // With tags 4, 5 and 7 queued, output 5 drops 4 and takes 5. Output 6 would drop 4 and 5,
        // find 7 and return without frames, leaving 7 for its own output.
        std::lock_guard<std::mutex> lock(frameSetMutex_);
        while (!frameSets_.empty() && frameSets_.front().tag < output.tag) frameSets_.pop_front();
        if (frameSets_.empty() || frameSets_.front().tag != output.tag) return;
        // Moving the entry out lets the frames be built without the lock, so collecting is not
        // held up; a second request for the same tag finds nothing.
        collected = std::move(frameSets_.front());
        frameSets_.pop_front();
    }
    for (CollectedFrame &entry : collected.frames) {
        auto frame = std::make_shared<lumorix::Frame>();
        frame->index = entry.index;
        frame->cameraPose = cameraPoseOf(output, entry.poseIndex);
        frame->image = std::move(entry.image);
        out.push_back(std::move(frame));
    }
}

std::shared_ptr<util::Bitmap> OutputFrames::copyBitmap(const util::Bitmap &source) {
    const int format = int(source.getColorFormat());
    // One pool per colour format, created on first use with the size of that first bitmap.
    std::unique_ptr<util::Allocator<util::Bitmap>> &pool = copyPools_[format];
    if (!pool) {
        const int width = source.getWidth();
        const int height = source.getHeight();
        const lumorix::ColorFormat colorFormat = source.getColorFormat();
        pool = std::make_unique<util::Allocator<util::Bitmap>>(
            [width, height, colorFormat]() { return util::Bitmap::createZeroed(width, height, colorFormat); },
            "Replay API copyBitmap()", 0, kCopyPoolGrowth, kCopyPoolCapacity, util::AllocatorReport::SILENT);
    }
    // A receiver that keeps every frame would exhaust the pool: beyond its
    // capacity the copies are plain allocations.
    if (pool->heldCount() >= pool->size() && pool->size() + kCopyPoolGrowth > kCopyPoolCapacity) {
        if (!copyPoolWarned_) {
            copyPoolWarned_ = true;
            util::warn("Replay: the receiver holds more than %zu frames; further frames are copied without a pool.",
                       pool->size());
        }
        // Reached when all pooled bitmaps are held and another 5 would pass the limit of 100: at
        // size 95 the pool may still grow, at 100 it may not.
        std::shared_ptr<util::Bitmap> copy = util::Bitmap::createEmpty();
        copy->copyFrom(source);
        return copy;
    }
    std::shared_ptr<util::Bitmap> copy = pool->next();
    copy->copyFrom(source);
    return copy;
}

}  // namespace replay
