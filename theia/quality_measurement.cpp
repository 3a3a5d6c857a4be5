#include "theia/quality_measurement.hpp"

#include <algorithm>

namespace theia {
namespace {

/// Room for `n` inliers; grows at least twofold, so that lists growing by a
/// few entries per call do not reallocate on every call.
void reserveInliers(std::vector<int> *inliers, std::size_t n) {
    if (inliers->capacity() < n) inliers->reserve(std::max(n, 2 * inliers->capacity()));
}

}  // namespace

double InlierSupport::ComputeCost(const std::vector<double> &residuals, std::vector<int> *inliers) {
    reserveInliers(inliers, residuals.size());
    for (std::size_t i = 0; i < residuals.size(); ++i) {
        if (errorThreshold_ > residuals[i]) inliers->push_back(static_cast<int>(i));
    }
    return static_cast<double>(residuals.size() - inliers->size());
}

double MLEQualityMeasurement::ComputeCost(const std::vector<double> &residuals, std::vector<int> *inliers) {
    reserveInliers(inliers, residuals.size());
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

double InlierSupport::Accumulate(const double *residuals, std::size_t count, int firstIndex, double cost,
                                 std::vector<int> *inliers) const {
    // The outlier count as a running sum: exact in a double, equal to
    // ComputeCost's size difference.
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
            cost += residuals[i];
        } else {
            cost += errorThreshold_;
        }
    }
    return cost;
}

}  // namespace theia
