#ifndef LUMORIX_TRACKER_IMAGE_PYRAMID_HPP
#define LUMORIX_TRACKER_IMAGE_PYRAMID_HPP

// Image pyramids, the input of pyramidal optical flow: grey levels with margins
// and the coarsest level's derivative image.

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
    /// For each level from 0 to L: the 8-bit grey level image, then a slot
    /// for its derivative image (two signed 16-bit channels, Scharr). Only
    /// the coarsest level's slot holds its derivatives (the duplicate-frame
    /// test reads them); the other slots are empty matrices: the flow reads
    /// the grey levels only, and a reader of another level's derivatives
    /// computes them (scharrDerivatives of tracker/pyramid_filters.hpp).
    virtual const std::vector<cv::Mat> &levels() const = 0;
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
    /// opticalFlowWindowSize, levels 0 to opticalFlowPyramidLevels, the
    /// coarsest level's derivative image included. The settings are read at every build; `parameters`
    /// must outlive the factory. Pyramids come from the pool "CPU image
    /// pyramid" (grows by 5, at most 100 held at once: fatal beyond).
    static std::unique_ptr<Factory> build(const odometry::TrackerParameters &parameters);
};

}  // namespace tracker

#endif
