#include "theia/quality_measurement.hpp"

namespace theia {

double InlierSupport::ComputeCost(const std::vector<double> &residuals, std::vector<int> *inliers) {
    inliers->reserve(residuals.size());
    for (std::size_t i = 0; i < residuals.size(); ++i) {
        if (errorThreshold_ > residuals[i]) inliers->push_back(static_cast<int>(i));
    }
    return static_cast<double>(residuals.size() - inliers->size());
}

double MLEQualityMeasurement::ComputeCost(const std::vector<double> &residuals, std::vector<int> *inliers) {
    inliers->reserve(residuals.size());
    double cost = 0.0;
    for (std::size_t i = 0; i < residuals.size(); ++i) {
        if (errorThreshold_ > residuals[i]) {
            inliers->push_back(static_cast<int>(i));
            cost += residuals[i];
        } else {
            cost += errorThreshold_;
        }
    }
    return cost;
}

}  // namespace theia
