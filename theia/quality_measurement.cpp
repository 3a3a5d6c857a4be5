/*
 * Adds the terms of one stretch of residuals to a running cost and appends its inliers, so a
 * caller must pass stretches in index order and hand each returned cost to the next call.
 */
#include "theia/quality_measurement.hpp"

namespace theia {

double InlierSupport::Accumulate(const double *residuals, std::size_t count, int firstIndex, double cost,
                                 std::vector<int> *inliers) const {
    // The outlier count as a running sum: exact in a double.
    std::size_t outliers = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (errorThreshold_ > residuals[i]) {
            inliers->push_back(firstIndex + static_cast<int>(i));
        } else {
            ++outliers;
        }
    }
    return cost + static_cast<double>(outliers);
}

double MLEQualityMeasurement::Accumulate(const double *residuals, std::size_t count, int firstIndex, double cost,
                                         std::vector<int> *inliers) const {
    for (std::size_t i = 0; i < count; ++i) {
        if (errorThreshold_ > residuals[i]) {
            inliers->push_back(firstIndex + static_cast<int>(i));
            // With threshold 4, residuals 1, 4 and 9 cost 1 + 4 + 4 = 9, and only the first is an
            // inlier.
            cost += residuals[i];
        } else {
            cost += errorThreshold_;
        }
    }
    return cost;
}

}  // namespace theia
