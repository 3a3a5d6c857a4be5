#ifndef LUMORIX_THEIA_POSE_ESTIMATORS_HPP
#define LUMORIX_THEIA_POSE_ESTIMATORS_HPP

// Robust absolute pose (three-point solver) and robust relative pose (five-point
// solver with essential-matrix decomposition) by sample consensus.
// All image coordinates are normalized (see types.hpp).

#include <memory>
#include <vector>

#include "theia/estimator.hpp"
#include "theia/ransac_settings.hpp"
#include "theia/types.hpp"

namespace theia {

/// Three-point absolute-pose estimator. Sample size 3; EstimateModel uses the
/// first three data of the sample; Error is the squared reprojection error in
/// normalized coordinates (the sign of the depth is not tested: a point behind the
/// camera is scored by its mirrored projection; depth 0 gives a non-finite value).
/// Non-finite solver candidates are dropped. Stateless.
class CalibratedAbsolutePoseEstimator final
    : public Estimator<FeatureCorrespondence2D3D, CalibratedAbsolutePose> {
public:
    double SampleSize() const override { return 3.0; }
    bool EstimateModel(const std::vector<FeatureCorrespondence2D3D> &data,
                       std::vector<CalibratedAbsolutePose> *models) const override;
    double Error(const FeatureCorrespondence2D3D &datum, const CalibratedAbsolutePose &pose) const override;
    /// Same values as the default (Error of every datum), in one devirtualised loop.
    void Residuals(const std::vector<FeatureCorrespondence2D3D> &data, const CalibratedAbsolutePose &pose,
                   std::vector<double> *residuals) const override;
    void ResidualsRange(const std::vector<FeatureCorrespondence2D3D> &data, const CalibratedAbsolutePose &pose,
                        std::size_t begin, std::size_t end, double *out) const override;
    /// Squared errors.
    bool NonNegativeResiduals() const override { return true; }
    /// Levenberg-Marquardt on the squared reprojection errors of `data` (rotation
    /// and position, at most 10 iterations). False when fewer than 3 data are given
    /// or no step lowered the cost; `*pose` is changed only on true.
    bool RefineModel(const std::vector<FeatureCorrespondence2D3D> &data,
                     CalibratedAbsolutePose *pose) const override;
};

/// Five-point relative-pose estimator. Sample size 5; each essential matrix of
/// the five-point solver is decomposed, and kept only when at least 4 of the
/// sample's correspondences lie in front of both cameras. Error is the squared
/// Sampson error for a correspondence in front of both cameras of the model, and
/// the largest double otherwise. Stateless.
class RelativePoseEstimator final : public Estimator<FeatureCorrespondence, RelativePose> {
public:
    double SampleSize() const override { return 5.0; }
    bool EstimateModel(const std::vector<FeatureCorrespondence> &data,
                       std::vector<RelativePose> *models) const override;
    double Error(const FeatureCorrespondence &correspondence, const RelativePose &pose) const override;
    /// Same values as the default (Error of every datum), in one devirtualised loop.
    void Residuals(const std::vector<FeatureCorrespondence> &data, const RelativePose &pose,
                   std::vector<double> *residuals) const override;
    void ResidualsRange(const std::vector<FeatureCorrespondence> &data, const RelativePose &pose,
                        std::size_t begin, std::size_t end, double *out) const override;
    /// Squared errors.
    bool NonNegativeResiduals() const override { return true; }
    /// Levenberg-Marquardt on the Sampson errors of `data` (rotation and unit
    /// baseline direction, at most 10 iterations); rewrites the essential matrix,
    /// rotation and unit position. False when fewer than 5 data are given or no
    /// step lowered the cost; `*pose` is changed only on true.
    bool RefineModel(const std::vector<FeatureCorrespondence> &data, RelativePose *pose) const override;
};

/// Long-lived PnP sample consensus whose engine, sampler state and scratch lists
/// survive between calls. Serves one thread at a time.
class ReusableCalibratedAbsolutePoseEstimator {
public:
    virtual ~ReusableCalibratedAbsolutePoseEstimator() = default;

    /// Builds the engine of `type` over `settings` (held by reference: it must
    /// outlive the object) and initialises it.
    static std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator> Create(const RansacSettings &settings,
                                                                           RansacType type);

    /// Runs sample consensus. False only when there are fewer than 3 correspondences;
    /// otherwise true, with `summary->modelFound` telling whether `*pose` was written.
    virtual bool Estimate(const std::vector<FeatureCorrespondence2D3D> &correspondences,
                          CalibratedAbsolutePose *pose, RansacSummary *summary) = 0;
};

/// Long-lived five-point sample consensus: RobustRelativePose with the
/// estimator, engine and scratch lists kept between calls (the same results for
/// the same settings and random stream). Serves one thread at a time.
class ReusableRelativePoseEstimator {
public:
    virtual ~ReusableRelativePoseEstimator() = default;

    /// Builds the engine of `type` over `settings` (held by reference: it must
    /// outlive the object) and initialises it.
    static std::unique_ptr<ReusableRelativePoseEstimator> Create(const RansacSettings &settings, RansacType type);

    /// Runs sample consensus. False only when there are fewer than 5 correspondences;
    /// otherwise true, with `summary->modelFound` telling whether `*pose` was written.
    virtual bool Estimate(const std::vector<FeatureCorrespondence> &correspondences, RelativePose *pose,
                          RansacSummary *summary) = 0;
};

/// One-shot robust relative pose: builds a RelativePoseEstimator and the engine of
/// `type`, runs it and returns its result (false only for fewer than 5
/// correspondences; see RansacSummary::modelFound). Keeps nothing between calls.
bool RobustRelativePose(const RansacSettings &settings, RansacType type,
                        const std::vector<FeatureCorrespondence> &correspondences, RelativePose *pose,
                        RansacSummary *summary);

}  // namespace theia

#endif
