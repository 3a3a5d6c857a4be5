#ifndef LUMORIX_SLAM_IMAGE_PYRAMID_HPP
#define LUMORIX_SLAM_IMAGE_PYRAMID_HPP

// The scale levels of one 8-bit image for ORB key-point detection.
//
// Level sizes are fixed when the pyramid is created: level i is the creation
// size divided by orbScaleFactor^i, each side rounded half up. `build` only
// fills them: level 0 becomes a copy of the image (taking the image's size,
// even when it differs from the creation size), and every further level is a
// bilinear resize of the level before it, not of the image, bit for bit what
// cv::resize with INTER_LINEAR gives. Level buffers are allocated at creation
// and reused by every build; a build of an image of the size seen before
// allocates nothing.
//
// Out-of-range level access, and building or drawing a pyramid without levels,
// throw std::out_of_range("invalid vector subscript").
//
// A pyramid is used by one thread at a time.

#include <cstddef>
#include <memory>

#include <opencv2/core.hpp>

#include "parameters/parameters_fwd.hpp"

namespace slam {

class ImagePyramid {
public:
    virtual ~ImagePyramid() = default;
    /// Fills every level from `image` (CV_8UC1 expected; level 0 copies it as is).
    virtual void build(const cv::Mat &image) = 0;
    virtual std::size_t levelCount() const = 0;
    /// Level `index`, 0 the finest.
    virtual cv::Mat &level(std::size_t index) = 0;
    /// A new image for display: level 0 with every coarser level copied over
    /// its top-left corner, the smallest last.
    virtual cv::Mat levelImage() const = 0;

    /// Levels for images of `width` x `height`: orbLevelCount levels (none for
    /// 0), sizes by orbScaleFactor.
    static std::unique_ptr<ImagePyramid> create(int width, int height, const odometry::SlamParameters &parameters);
};

}  // namespace slam

#endif
