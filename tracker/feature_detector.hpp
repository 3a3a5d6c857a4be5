#ifndef LUMORIX_TRACKER_FEATURE_DETECTOR_HPP
#define LUMORIX_TRACKER_FEATURE_DETECTOR_HPP

// Corner detection for new tracks: FAST or good-features-to-track under a
// mask that keeps new corners away from the points already tracked.
//
// Around every existing point (x, y) with 0 < x < width and 0 < y < height a
// square of the mask is cleared: columns trunc(x) - r up to (excluding)
// trunc(x) + r, rows alike, cut to the image without its last column and row,
// r being the minimum distance of the call. FAST corners are also spaced: no
// two returned corners are closer than r, strongest first, at most
// targetFeatureCount of them.
//
// A detector is built for one image size and used by one thread at a time.

#include <cstddef>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters_fwd.hpp"
#include "util/bitmap.hpp"

namespace odometry {
struct FrameVisualization;
}

namespace tracker {

struct CpuImage;

class FeatureDetector {
public:
    virtual ~FeatureDetector();
    /// Replaces `corners` with new corners of the 8-bit grey image (the
    /// detector's size) away from `existing`. With storeDetectionMasks and a
    /// visualization record, the mask used is copied into the record's
    /// detectionMasks at the detector's camera index (the list must be long
    /// enough).
    virtual void detect(const util::Bitmap &image, std::vector<cv::Point2f> &corners,
                        const std::vector<cv::Point2f> &existing, int minDistance,
                        odometry::FrameVisualization *visualization) = 0;
    /// The same on the image's grey matrix.
    virtual void detectInImage(const CpuImage &image, std::vector<cv::Point2f> &corners,
                               const std::vector<cv::Point2f> &existing, int minDistance,
                               odometry::FrameVisualization *visualization) = 0;
    /// Reserved query; false for every detector.
    virtual bool reservedQuery() const { return false; }
    /// Fatal "not supported" for every detector here.
    virtual void visualize(cv::Mat &out) = 0;

    /// featureDetector "FAST" (buildFast) or "GFTT", compared exactly; any
    /// other value is fatal ("invalid feature detector <value>"). `mask`
    /// (8-bit, image size; non-zero allows corners) may be null. `parameters`
    /// must outlive the detector.
    static std::unique_ptr<FeatureDetector> build(int width, int height, const odometry::TrackerParameters &parameters,
                                                  const cv::Mat *mask, std::size_t cameraIndex);
    /// A FAST detector whatever featureDetector says.
    static std::unique_ptr<FeatureDetector> buildFast(int width, int height,
                                                      const odometry::TrackerParameters &parameters,
                                                      const cv::Mat *mask, std::size_t cameraIndex);
};

}  // namespace tracker

#endif
