#ifndef LUMORIX_TRACKER_OPTICAL_FLOW_HPP
#define LUMORIX_TRACKER_OPTICAL_FLOW_HPP

// Pyramidal Lucas-Kanade flow between two image pyramids, with the tracker's
// observation statuses: TRACKED, LOST (not found) and OUTSIDE_IMAGE (the
// tracked position lies outside the target image, found or not). Reads the
// grey levels of both pyramids only (never their derivative images) and
// allocates nothing once its scratch has grown to the window.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters_fwd.hpp"
#include "tracker/image_pyramid.hpp"

namespace tracker {

class OpticalFlow {
public:
    virtual ~OpticalFlow() = default;
    /// Tracks every source point from `previous` into `next` (pyramids of
    /// ImagePyramid::Factory built with the same settings). On return `points`
    /// and `statuses` hold one entry per source point, in order. With
    /// `useInitialFlow` `points` holds one initial guess per source point on
    /// entry; a guess that level 0 alone confirms within a pixel is not
    /// tracked through the coarser levels. `iterations` above 0 replaces opticalFlowMaxIterations for this
    /// call only.
    virtual void flow(const ImagePyramid &previous, const ImagePyramid &next,
                      const std::vector<cv::Point2f> &sourcePoints, std::vector<cv::Point2f> &points,
                      std::vector<int> &statuses, bool useInitialFlow, int iterations) = 0;

    /// `parameters` must outlive the object.
    static std::unique_ptr<OpticalFlow> build(const odometry::TrackerParameters &parameters);
};

}  // namespace tracker

#endif
