#ifndef LUMORIX_THEIA_QUALITY_MEASUREMENT_HPP
#define LUMORIX_THEIA_QUALITY_MEASUREMENT_HPP

// Quality measurements of sample consensus: they turn the residuals of one
// candidate model into a cost (lower is better) and an inlier list.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace theia {

/// Room for `n` inliers; grows at least twofold, so that lists growing by a
/// few entries per call do not reallocate on every call.
inline void reserveInliers(std::vector<int> *inliers, std::size_t n) {
    if (inliers->capacity() < n) inliers->reserve(std::max(n, 2 * inliers->capacity()));
}

class QualityMeasurement {
public:
    explicit QualityMeasurement(double errorThreshold) : errorThreshold_(errorThreshold) {}
    virtual ~QualityMeasurement() = default;

    virtual bool Initialize() { return true; }

    /// Appends to `inliers` (passed empty) the indices i, ascending, with
    /// residuals[i] strictly below the threshold (NaN never is), and returns the
    /// cost. Reserves residuals.size() entries first (no allocation when the capacity suffices).
    double ComputeCost(const std::vector<double> &residuals, std::vector<int> *inliers) const {
        reserveInliers(inliers, residuals.size());
        return Accumulate(residuals.data(), residuals.size(), 0, 0.0, inliers);
    }

    /// Scoring by stretches: adds the terms of residuals[0..count), the residuals
    /// of data firstIndex.., to `cost` in index order and returns the sum; appends
    /// the inliers among them to `inliers`. Starting at cost 0 with firstIndex 0,
    /// stretch after stretch, gives ComputeCost's cost to the bit (ComputeCost is
    /// the whole list as one stretch).
    virtual double Accumulate(const double *residuals, std::size_t count, int firstIndex, double cost,
                              std::vector<int> *inliers) const = 0;

    /// Whether the running cost of Accumulate never falls, given whether the
    /// residuals are all >= 0 (NaN aside).
    virtual bool CostNeverFalls(bool nonNegativeResiduals) const = 0;

    double errorThreshold() const { return errorThreshold_; }

protected:
    double errorThreshold_;
};

/// Cost = number of outliers (residuals not below the threshold).
class InlierSupport final : public QualityMeasurement {
public:
    using QualityMeasurement::QualityMeasurement;
    double Accumulate(const double *residuals, std::size_t count, int firstIndex, double cost,
                      std::vector<int> *inliers) const override;
    /// Terms are 0 or 1.
    bool CostNeverFalls(bool /*nonNegativeResiduals*/) const override { return true; }
};

/// Cost = sum over all residuals of min(residual, threshold), in index order
/// (a NaN residual contributes the threshold).
class MLEQualityMeasurement final : public QualityMeasurement {
public:
    using QualityMeasurement::QualityMeasurement;
    double Accumulate(const double *residuals, std::size_t count, int firstIndex, double cost,
                      std::vector<int> *inliers) const override;
    bool CostNeverFalls(bool nonNegativeResiduals) const override {
        return nonNegativeResiduals && errorThreshold_ >= 0.0;
    }
};

}  // namespace theia

#endif
