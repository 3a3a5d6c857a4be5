/*
 * Reads frames out of a frame set that can be filled in two ways, and picks the way anew on every
 * call. If the first data image is set, the answer comes from the data images and the scratch list
 * is left untouched. Otherwise the scratch list is refilled from the set and indexed, so its
 * earlier contents don't matter. Raw pointers returned here own nothing and last only as long as
 * the image or frame behind them.
 */
#include "slam/features/frame_set_access.hpp"

#include <stdexcept>

#include "tracker/camera/depth_frame.hpp"
#include "tracker/image.hpp"
#include "tracker/image_pyramid.hpp"
#include "util/checked.hpp"

namespace slam {
namespace {

// Slot 0 alone decides: a set holding only `images[1]` is read as tracker frames.
bool hasDataImages(const tracker::FrameSet &frameSet) { return frameSet.images[0] != nullptr; }

/// Data image `index` (0 or 1; may be null for 1).
const tracker::Image *dataImage(const tracker::FrameSet &frameSet, std::size_t index) {
    // The data images answer as a list of two, with the list's text.
    if (index >= frameSet.images.size()) throw std::out_of_range("invalid vector subscript");
    return frameSet.images[index].get();
}

// The reference is to the frame itself, not to a slot of `scratch`, so refilling the list later
// doesn't invalidate it.
const tracker::Frame &trackerFrame(const tracker::FrameSet &frameSet, std::size_t index, FrameList &scratch) {
    frameSet.getTrackerFrames(scratch);
    return *util::at(scratch, index);
}

}  // namespace

std::size_t frameSetFrameCount(const tracker::FrameSet &frameSet, FrameList &scratch) {
    // A second image counts even without pixels: an RGB-D set has two frames, though only the
    // first shows a picture.
    if (hasDataImages(frameSet)) return frameSet.images[1] ? 2 : 1;
    frameSet.getTrackerFrames(scratch);
    return scratch.size();
}

const util::Bitmap *frameSetImage(const tracker::FrameSet &frameSet, std::size_t index, FrameList &scratch) {
    if (hasDataImages(frameSet)) {
        const tracker::Image *image = dataImage(frameSet, index);
        // With a mono set, index 1 is in range but null, so it gives null instead of throwing.
        return image && image->hasBitmap() ? image->getBitmapPointer() : nullptr;
    }
    return trackerFrame(frameSet, index, scratch).bitmap.get();
}

const cv::Mat *frameSetImageView(const tracker::FrameSet &frameSet, std::size_t index, FrameList &scratch) {
    if (hasDataImages(frameSet)) {
        // The cast gives null both for a null image and for one that is not a `CpuImage`.
        const auto *image = dynamic_cast<const tracker::CpuImage *>(dataImage(frameSet, index));
        return image && image->hasBitmap() ? &image->getMat() : nullptr;
    }
    const util::Bitmap *bitmap = trackerFrame(frameSet, index, scratch).bitmap.get();
    return bitmap ? &bitmap->getMat() : nullptr;
}

std::shared_ptr<const tracker::Camera> frameSetSharedCamera(const tracker::FrameSet &frameSet, std::size_t index,
                                                            FrameList &scratch) {
    if (hasDataImages(frameSet)) {
        const tracker::Image *image = dataImage(frameSet, index);
        return image ? image->getCamera() : nullptr;
    }
    return trackerFrame(frameSet, index, scratch).camera;
}

std::shared_ptr<util::Bitmap> frameSetApiData(const tracker::FrameSet &frameSet, std::size_t index) {
    // Without data images the index is never checked, so any value gives null.
    if (!hasDataImages(frameSet)) return nullptr;
    const tracker::Image *image = dataImage(frameSet, index);
    return image && image->hasBitmap() ? image->getSharedBitmap() : nullptr;
}

std::shared_ptr<util::Bitmap> frameSetSharedImage(const tracker::FrameSet &frameSet, std::size_t index,
                                                  FrameList &scratch) {
    if (hasDataImages(frameSet)) {
        const tracker::Image *image = dataImage(frameSet, index);
        // Not tied to `hasBitmap()`: an image with grey pixels still gives null here when no
        // colour copy was stored.
        return image ? image->getFrameData() : nullptr;
    }
    return trackerFrame(frameSet, index, scratch).bitmap;
}

std::shared_ptr<tracker::DepthFrame> frameSetDepthSource(const tracker::FrameSet &frameSet, FrameList &scratch) {
    if (hasDataImages(frameSet)) return frameSet.images[0]->getDepthFrame();
    // An empty frame list throws here instead of reporting no depth.
    return trackerFrame(frameSet, 0, scratch).depthFrame;
}

std::shared_ptr<util::Bitmap> frameSetDepthImage(const tracker::FrameSet &frameSet, FrameList &scratch) {
    const std::shared_ptr<tracker::DepthFrame> depth = frameSetDepthSource(frameSet, scratch);
    // The bitmap can still be null when `hasDepth()` holds, so `frameSetHasDepth` may be true
    // while this returns null.
    return depth && depth->hasDepth() ? depth->getSharedDepthBitmap() : nullptr;
}

bool frameSetHasDepth(const tracker::FrameSet &frameSet, FrameList &scratch) {
    const std::shared_ptr<tracker::DepthFrame> depth = frameSetDepthSource(frameSet, scratch);
    return depth && depth->hasDepth();
}

std::shared_ptr<const tracker::ImagePyramid> frameSetPyramid(const tracker::FrameSet &frameSet, std::size_t index,
                                                             FrameList &scratch) {
    if (hasDataImages(frameSet)) {
        const tracker::Image *image = dataImage(frameSet, index);
        return image ? image->builtPyramid() : nullptr;
    }
    return trackerFrame(frameSet, index, scratch).pyramid;
}

}  // namespace slam
