#ifndef LUMORIX_TRACKER_IMAGE_PYRAMID_HPP
#define LUMORIX_TRACKER_IMAGE_PYRAMID_HPP

// Image pyramids with derivative images, the input of pyramidal optical flow.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters_fwd.hpp"
#include "util/bitmap.hpp"

namespace tracker {

class ImagePyramid {
public:
    class Factory;

    /// Two operations reserved for other kinds of pyramid; the tracker does
    /// not use them.
    virtual void reservedOperation0() = 0;
    virtual void reservedOperation1() = 0;
    /// For each level from 0 to L: the 8-bit grey level image, then its
    /// derivative image (two signed 16-bit channels).
    virtual std::vector<cv::Mat> &levels() = 0;
    const std::vector<cv::Mat> &levels() const { return const_cast<ImagePyramid *>(this)->levels(); }
    /// The same list for readers of the grey levels and of the coarsest
    /// level's derivatives only (the target image of the flow, the duplicate
    /// test): the other derivative images may not be computed yet (their
    /// matrices are there, of their size and type, holding any values) until
    /// levels() is called. Default: levels().
    virtual const std::vector<cv::Mat> &greyLevels() const { return levels(); }
    virtual ~ImagePyramid() = default;
};

/// Builds pyramids from a pool: a pyramid handed out is reused only after
/// every holder released it. Building is const (frames hold a constant
/// factory) but not thread-safe: a factory is used by one thread at a time.
class ImagePyramid::Factory {
public:
    /// The pyramid of an 8-bit single-channel image.
    virtual std::shared_ptr<ImagePyramid> buildPyramid(const cv::Mat &image) const = 0;
    /// buildPyramid of the bitmap's matrix.
    virtual std::shared_ptr<ImagePyramid> buildFromBitmap(const util::Bitmap &bitmap) const = 0;
    /// Draws the pyramid into an 8-bit 3- or 4-channel image at least as large as level 0.
    virtual void visualize(const ImagePyramid &pyramid, cv::Mat &out) const = 0;
    virtual ~Factory() = default;

    /// Pyramids as pyramidal Lucas-Kanade flow reads them: window side
    /// opticalFlowWindowSize, levels 0 to opticalFlowPyramidLevels, derivative
    /// images included. The settings are read at every build; `parameters`
    /// must outlive the factory. Pyramids come from the pool "CPU image
    /// pyramid" (grows by 5, at most 100 held at once: fatal beyond).
    static std::unique_ptr<Factory> build(const odometry::TrackerParameters &parameters);
};

}  // namespace tracker

#endif
