#ifndef LUMORIX_SLAM_FRAME_SET_ACCESS_HPP
#define LUMORIX_SLAM_FRAME_SET_ACCESS_HPP

// How SLAM reads the frames of a key-frame candidate, whichever road made the
// frame set: the data images of the SDK's mono, stereo and RGB-D inputs
// (`tracker::FrameSet::images`, frame count 1 or 2 by whether the second is
// set), or the tracker frames of a frame set given whole
// (`tracker::FrameSet::getTrackerFrames`, their number; the index in that
// list is the SLAM camera id).
//
// Each accessor takes a scratch list for the tracker frames, owned by the
// caller and reused between calls. With data images an index above 1 throws
// std::out_of_range; with tracker frames an index beyond the list does (both
// "invalid vector subscript").
//
// Nothing here builds anything: in particular no image pyramid is built on an
// image the odometry may still read.

#include <cstddef>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "tracker/camera/camera.hpp"
#include "tracker/camera/frame_set.hpp"
#include "util/bitmap.hpp"

namespace tracker {
class DepthFrame;
class ImagePyramid;
}  // namespace tracker

namespace slam {

using FrameList = std::vector<tracker::Frame *>;

/// Frames in the set: 1 or 2 data images, else the number of tracker frames.
std::size_t frameSetFrameCount(const tracker::FrameSet &frameSet, FrameList &scratch);

/// The pixels of frame `index`: the data image's bitmap, else the frame's
/// bitmap. Null when the frame has none.
const util::Bitmap *frameSetImage(const tracker::FrameSet &frameSet, std::size_t index, FrameList &scratch);

/// The pixel matrix of frame `index`: the data image's 8-bit grey matrix, else
/// the frame's bitmap matrix as given. Null when the frame has no pixels.
const cv::Mat *frameSetImageView(const tracker::FrameSet &frameSet, std::size_t index, FrameList &scratch);

/// The camera of frame `index`.
std::shared_ptr<const tracker::Camera> frameSetSharedCamera(const tracker::FrameSet &frameSet, std::size_t index,
                                                            FrameList &scratch);

/// The pixels the SDK stored with data image `index` (its shared bitmap); null
/// without data images or when the image keeps no pixels.
std::shared_ptr<util::Bitmap> frameSetApiData(const tracker::FrameSet &frameSet, std::size_t index);

/// The shared image of frame `index`: the colour copy kept with data image
/// `index` (only with keepColorImages), else the frame's bitmap.
std::shared_ptr<util::Bitmap> frameSetSharedImage(const tracker::FrameSet &frameSet, std::size_t index,
                                                  FrameList &scratch);

/// Frame 0's depth source; null when none.
std::shared_ptr<tracker::DepthFrame> frameSetDepthSource(const tracker::FrameSet &frameSet, FrameList &scratch);

/// The 16-bit depth image of frame 0's depth source; null without a depth
/// source, without depth, or with depth from a disparity map.
std::shared_ptr<util::Bitmap> frameSetDepthImage(const tracker::FrameSet &frameSet, FrameList &scratch);

/// Whether frame 0 has a depth source that holds depth.
bool frameSetHasDepth(const tracker::FrameSet &frameSet, FrameList &scratch);

/// The image pyramid of frame `index` when the tracker has built it already
/// (the frame's pyramid, or the data image's); null otherwise, and then the
/// caller builds its own.
std::shared_ptr<const tracker::ImagePyramid> frameSetPyramid(const tracker::FrameSet &frameSet, std::size_t index,
                                                             FrameList &scratch);

}  // namespace slam

#endif
