#include "tracker/subpixel_adjuster.hpp"

#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"

namespace tracker {
namespace {

class SubPixelAdjusterImplementation final : public SubPixelAdjuster {
public:
    explicit SubPixelAdjusterImplementation(const odometry::TrackerParameters &parameters) : parameters(parameters) {}

    void adjust(const cv::Mat &image, std::vector<cv::Point2f> &points) override {
        if (points.empty()) return;
        before.assign(points.begin(), points.end());
        const int window = parameters.subPixelWindow;
        cv::cornerSubPix(image, points, cv::Size(window, window), cv::Size(-1, -1),
                         cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS,
                                          parameters.subPixelIterations, parameters.subPixelEpsilon));
        const float w = float(image.cols), h = float(image.rows);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const cv::Point2f &p = points[i];
            // Negated comparisons also send NaN back.
            if (!(p.x >= 0.0f && p.x < w && p.y >= 0.0f && p.y < h)) points[i] = before[i];
        }
    }

private:
    const odometry::TrackerParameters &parameters;
    std::vector<cv::Point2f> before;
};

}  // namespace

std::unique_ptr<SubPixelAdjuster> SubPixelAdjuster::build(const odometry::TrackerParameters &parameters) {
    return std::make_unique<SubPixelAdjusterImplementation>(parameters);
}

}  // namespace tracker
