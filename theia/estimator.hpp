#ifndef LUMORIX_THEIA_ESTIMATOR_HPP
#define LUMORIX_THEIA_ESTIMATOR_HPP

// The model-estimator interface that sample consensus drives.
//
// An estimator turns a minimal sample of data into zero or more candidate models
// and scores one datum against a model. All operations are const: an estimator
// does not change while it is used and may be shared by several engines and
// threads, provided its implementation keeps no mutable state.

#include <cstddef>
#include <vector>

namespace theia {

template <typename DatumType, typename ModelType>
class Estimator {
public:
    using Datum = DatumType;
    using Model = ModelType;

    virtual ~Estimator() = default;

    /// Minimal number of data from which EstimateModel computes models.
    virtual double SampleSize() const = 0;

    /// Appends zero or more candidate models computed from `data` (a minimal
    /// sample) to `models`. Returns false when no model could be computed.
    virtual bool EstimateModel(const std::vector<Datum> &data, std::vector<Model> *models) const = 0;

    /// Models from more than the minimal number of data. Default: EstimateModel.
    virtual bool EstimateModelNonMinimal(const std::vector<Datum> &data,
                                         std::vector<Model> *models) const {
        return EstimateModel(data, models);
    }

    /// Refines `model` on `data`. Default: leaves it unchanged and returns true.
    virtual bool RefineModel(const std::vector<Datum> & /*data*/, Model * /*model*/) const { return true; }

    /// The residual of one datum; sample consensus compares it with its threshold
    /// (an inlier is strictly below). A NaN residual is never an inlier.
    virtual double Error(const Datum &datum, const Model &model) const = 0;

    /// Resizes `residuals` to data.size() and sets residuals[i] = Error(data[i], model)
    /// in index order. Allocates only when the list must grow.
    virtual void Residuals(const std::vector<Datum> &data, const Model &model,
                           std::vector<double> *residuals) const {
        residuals->resize(data.size());
        ResidualsRange(data, model, 0, data.size(), residuals->data());
    }

    /// Sets out[k] = Error(data[begin + k], model) for begin + k < end: the
    /// residuals of one stretch of the data, so that sample consensus can stop
    /// scoring a model that can no longer win. An override must give the same
    /// values as Error (Residuals goes through it).
    virtual void ResidualsRange(const std::vector<Datum> &data, const Model &model, std::size_t begin,
                                std::size_t end, double *out) const {
        for (std::size_t i = begin; i < end; ++i) out[i - begin] = Error(data[i], model);
    }

    /// Whether every residual is >= 0 (or NaN), as squared errors are: sample
    /// consensus may then stop scoring a model once its running cost shows it
    /// cannot win. Default: false.
    virtual bool NonNegativeResiduals() const { return false; }

    /// Whether `model` is acceptable. Default: true.
    virtual bool ValidModel(const Model & /*model*/) const { return true; }
};

}  // namespace theia

#endif
