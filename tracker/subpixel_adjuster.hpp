#ifndef LUMORIX_TRACKER_SUBPIXEL_ADJUSTER_HPP
#define LUMORIX_TRACKER_SUBPIXEL_ADJUSTER_HPP

// Sub-pixel refinement of detected corners (the gradient-orthogonality least
// squares of cv::cornerSubPix, with no allocation once its window is sized).

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters_fwd.hpp"

namespace tracker {

class SubPixelAdjuster {
public:
    virtual ~SubPixelAdjuster() = default;
    /// Refines `points` in place against the 8-bit grey image they were
    /// detected in. A point refined to a position outside the image keeps its
    /// position from before. No points: nothing is computed.
    virtual void adjust(const cv::Mat &image, std::vector<cv::Point2f> &points) = 0;

    /// Window half side subPixelWindow, at most subPixelIterations iterations
    /// or a step below subPixelEpsilon. `parameters` must outlive the adjuster.
    static std::unique_ptr<SubPixelAdjuster> build(const odometry::TrackerParameters &parameters);
};

}  // namespace tracker

#endif
