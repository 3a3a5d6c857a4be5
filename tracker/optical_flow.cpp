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
        : parameters(parameters), overridden(parameters) {}

    void flow(const ImagePyramid &previous, const ImagePyramid &next, const std::vector<cv::Point2f> &sourcePoints,
              std::vector<cv::Point2f> &points, std::vector<int> &statuses, bool useInitialFlow,
              int iterations) override {
        const odometry::TrackerParameters *settings = &parameters;
        if (iterations > 0) {
            overridden.opticalFlowMaxIterations = iterations;
            settings = &overridden;
        }
        const cv::Mat &target = util::at(next.levels(), 0);
        const float width = float(target.cols), height = float(target.rows);

        errors.clear();
        statuses.assign(sourcePoints.size(), LOST);
        found.assign(sourcePoints.size(), 0);
        if (sourcePoints.empty()) {
            points.clear();
            return;
        }
        const int window = settings->opticalFlowWindowSize;
        cv::calcOpticalFlowPyrLK(previous.levels(), next.levels(), sourcePoints, points, found, errors,
                                 cv::Size(window, window), settings->opticalFlowPyramidLevels,
                                 cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS,
                                                  settings->opticalFlowMaxIterations, settings->opticalFlowEpsilon),
                                 useInitialFlow ? cv::OPTFLOW_USE_INITIAL_FLOW : 0,
                                 settings->opticalFlowMinEigenThreshold);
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
    /// Settings of calls with an iteration override.
    odometry::TrackerParameters overridden;
};

}  // namespace

std::unique_ptr<OpticalFlow> OpticalFlow::build(const odometry::TrackerParameters &parameters) {
    return std::make_unique<OpenCvOpticalFlow>(parameters);
}

}  // namespace tracker
