#include "tracker/optical_flow.hpp"

#include <cstdint>

#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.hpp"
#include "tracker/records/feature.hpp"
#include "util/checked.hpp"

namespace tracker {
namespace {

class OpenCvOpticalFlow final : public OpticalFlow {
public:
    explicit OpenCvOpticalFlow(const odometry::TrackerParameters &parameters)
        : parameters(parameters), lucasKanade(cv::SparsePyrLKOpticalFlow::create()) {}

    void flow(const ImagePyramid &previous, const ImagePyramid &next, const std::vector<cv::Point2f> &sourcePoints,
              std::vector<cv::Point2f> &points, std::vector<int> &statuses, bool useInitialFlow,
              int iterations) override {
        // Every setting as it is now; an override replaces the iteration count only.
        const int maxIterations = iterations > 0 ? iterations : parameters.opticalFlowMaxIterations;
        const cv::Mat &target = util::at(next.greyLevels(), 0);
        const float width = float(target.cols), height = float(target.rows);

        errors.clear();
        statuses.assign(sourcePoints.size(), LOST);
        found.assign(sourcePoints.size(), 0);
        if (sourcePoints.empty()) {
            points.clear();
            return;
        }
        // The same work as cv::calcOpticalFlowPyrLK, which makes such an
        // object per call. Every setting is written before each call: they
        // may change between calls, and OpenCV adjusts the termination
        // criteria it holds while it runs.
        const int window = parameters.opticalFlowWindowSize;
        lucasKanade->setWinSize(cv::Size(window, window));
        lucasKanade->setMaxLevel(parameters.opticalFlowPyramidLevels);
        cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, maxIterations,
                                  parameters.opticalFlowEpsilon);
        lucasKanade->setTermCriteria(criteria);
        lucasKanade->setFlags(useInitialFlow ? cv::OPTFLOW_USE_INITIAL_FLOW : 0);
        lucasKanade->setMinEigThreshold(parameters.opticalFlowMinEigenThreshold);
        // The target's derivative images are not read.
        lucasKanade->calc(previous.levels(), next.greyLevels(), sourcePoints, points, found, errors);
        for (std::size_t i = 0; i < sourcePoints.size(); ++i) {
            const cv::Point2f &p = points[i];
            statuses[i] = found[i] ? TRACKED : LOST;
            if (!(p.x >= 0.0f && p.x < width && p.y >= 0.0f && p.y < height)) statuses[i] = OUTSIDE_IMAGE;
        }
    }

private:
    std::vector<float> errors;
    std::vector<std::uint8_t> found;
    const odometry::TrackerParameters &parameters;
    /// Kept across calls: making one per call costs heap allocations every frame.
    cv::Ptr<cv::SparsePyrLKOpticalFlow> lucasKanade;
};

}  // namespace

std::unique_ptr<OpticalFlow> OpticalFlow::build(const odometry::TrackerParameters &parameters) {
    return std::make_unique<OpenCvOpticalFlow>(parameters);
}

}  // namespace tracker
