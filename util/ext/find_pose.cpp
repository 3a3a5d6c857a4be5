#include "util/ext/find_pose.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "parameters/parameters.hpp"
#include "theia/dls_pnp.hpp"
#include "theia/pose_estimators.hpp"
#include "theia/random.hpp"
#include "theia/ransac_settings.hpp"
#include "util/transform.hpp"

namespace util {
namespace {

Eigen::Matrix4d poseMatrix(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = R;
    m.topRightCorner<3, 1>() = t;
    return m;
}

// Camera centre in world coordinates of a world-to-camera transform.
Eigen::Vector3d cameraCentre(const Eigen::Matrix4d &m) {
    return -m.topLeftCorner<3, 3>().transpose() * m.topRightCorner<3, 1>();
}

class FindPoseImplementation final : public FindPose {
public:
    FindPoseImplementation(const odometry::Parameters &parameters, int minInliers, bool fixedMinInlierRatio)
        : parameters_(parameters), minInliers_(minInliers) {
        const auto &tracker = parameters.tracker;
        settings_.rng = std::make_shared<theia::RandomNumberGenerator>(
            static_cast<std::uint32_t>(tracker.ransacSeed));
        settings_.errorThreshold = tracker.pnpRansacErrorThreshold;
        settings_.failureProbability = tracker.pnpRansacFailureProbability;
        settings_.minInlierRatio = fixedMinInlierRatio ? 0.01 : tracker.ransacMinInlierRatio;
        settings_.minIterations = tracker.pnpRansacMinIterations;
        settings_.maxIterations = tracker.pnpRansacMaxIterations;
        settings_.useMle = tracker.pnpRansacUseMle;
        settings_.extraSampleInBound = false;
    }

    bool findPose(const std::vector<theia::FeatureCorrespondence2D3D> &correspondences,
                  const std::vector<Eigen::Vector3d> &cameraPoints, const Eigen::Matrix4d &prior,
                  Result &result, bool useProsac) override {
        const int n = static_cast<int>(correspondences.size());
        if (n < minInliers_) return false;

        result.pose.setIdentity();
        result.ransacCameraToWorld.setIdentity();
        result.alignedCameraToWorld.setIdentity();
        result.inliers.clear();
        result.dlsRefined = false;
        result.pointSetAligned = false;
        if (n < 3) return false;

        // Read the switches once per call so that a call sees one consistent setting.
        const bool dlsRefinement = parameters_.odometry.pnpDlsRefinement;
        const bool pointSetAlignment = parameters_.odometry.pnpPointSetAlignment;
        if (pointSetAlignment && cameraPoints.size() < correspondences.size()) return false;

        if (!estimator_) {
            estimator_ = theia::ReusableCalibratedAbsolutePoseEstimator::Create(
                settings_, useProsac ? theia::kProsac : theia::kRansac);
        }
        // Defined start value; it is used only when the engine accepted a model.
        theia::CalibratedAbsolutePose ransacPose;
        if (!estimator_->Estimate(correspondences, &ransacPose, &summary_)) return false;
        if (!summary_.modelFound) return false;

        result.inliers.assign(summary_.inliers.begin(), summary_.inliers.end());
        const int inlierCount = static_cast<int>(result.inliers.size());
        if (inlierCount < minInliers_) return false;

        const Eigen::Matrix3d &R = ransacPose.rotation;
        result.pose = poseMatrix(R, -R * ransacPose.position);
        result.ransacCameraToWorld = inverseTransform(result.pose).cast<float>();

        if (dlsRefinement && inlierCount >= 4 && refineLeastSquares(correspondences, prior, result)) return true;
        if (pointSetAlignment) return alignPointSets(correspondences, cameraPoints, result);
        return !dlsRefinement;
    }

private:
    // Least-squares PnP on all inliers; among the candidates in front of the
    // camera the one with the least reprojection error wins, the prior breaking
    // near-ties. False when no candidate is kept.
    bool refineLeastSquares(const std::vector<theia::FeatureCorrespondence2D3D> &correspondences,
                            const Eigen::Matrix4d &prior, Result &result) {
        features_.clear();
        worldPoints_.clear();
        for (int i : result.inliers) {
            features_.push_back(correspondences[i].feature);
            worldPoints_.push_back(correspondences[i].worldPoint);
        }
        rotations_.clear();
        translations_.clear();
        theia::DirectLeastSquaresPnp(features_, worldPoints_, settings_.rng->RandomVector4(), &rotations_,
                                     &translations_);

        candidates_.clear();
        for (size_t k = 0; k < rotations_.size() && k < translations_.size(); ++k) {
            const Eigen::Matrix4d T = poseMatrix(rotations_[k].toRotationMatrix(), translations_[k]);
            if (!T.allFinite()) continue;
            bool inFront = true;
            for (const Eigen::Vector3d &X : worldPoints_) {
                if (T.row(2).head<3>().dot(X) + T(2, 3) < 0.0) {
                    inFront = false;
                    break;
                }
            }
            if (inFront) candidates_.push_back(T);
        }

        // The candidate that best explains the inliers wins: least truncated
        // squared reprojection error (each term held at the sample-consensus
        // threshold, so a correspondence a candidate does not explain costs
        // what an outlier does). The prior only separates candidates that fit
        // alike, within one correspondence's threshold: during relocalisation
        // it may lie metres from the truth, and a wrong stationary point of
        // the least-squares cost nearer to it must not win.
        costs_.clear();
        int kept = -1;
        for (size_t k = 0; k < candidates_.size(); ++k) {
            costs_.push_back(truncatedCost(candidates_[k]));
            if (kept < 0 || costs_[k] < costs_[size_t(kept)]) kept = static_cast<int>(k);
        }
        if (kept < 0) return false;
        const double tie = costs_[size_t(kept)] + tieMargin();
        const Eigen::Vector3d priorCentre = cameraCentre(prior);
        double bestDistance = (cameraCentre(candidates_[size_t(kept)]) - priorCentre).squaredNorm();
        for (size_t k = 0; k < candidates_.size(); ++k) {
            if (!(costs_[k] <= tie)) continue;
            const double d = (cameraCentre(candidates_[k]) - priorCentre).squaredNorm();
            if (d < bestDistance) {
                bestDistance = d;
                kept = static_cast<int>(k);
            }
        }
        result.pose = candidates_[kept];
        result.dlsRefined = true;
        return true;
    }

    // Squared reprojection error of the least-squares inputs at a candidate,
    // each term at most the sample-consensus threshold (points behind the
    // camera count in full).
    double truncatedCost(const Eigen::Matrix4d &T) const {
        const double limit = tieMargin();
        const Eigen::Matrix3d R = T.topLeftCorner<3, 3>();
        const Eigen::Vector3d t = T.topRightCorner<3, 1>();
        double sum = 0.0;
        for (size_t i = 0; i < worldPoints_.size(); ++i) {
            const Eigen::Vector3d y = R * worldPoints_[i] + t;
            const double e = y.z() > 0.0 ? (y.head<2>() / y.z() - features_[i]).squaredNorm() : limit;
            sum += std::min(e, limit);
        }
        return sum;
    }

    // One correspondence at the threshold: the cost difference below which
    // two candidates fit alike (unbounded when no threshold is set).
    double tieMargin() const {
        return settings_.errorThreshold > 0.0 ? settings_.errorThreshold : std::numeric_limits<double>::infinity();
    }

    // Rigid alignment (Kabsch) of the inliers' world points with their camera points,
    // after dropping points far beyond the typical distance of the world points.
    bool alignPointSets(const std::vector<theia::FeatureCorrespondence2D3D> &correspondences,
                        const std::vector<Eigen::Vector3d> &cameraPoints, Result &result) {
        const int n = static_cast<int>(correspondences.size());
        double inverseSum = 0;
        for (const auto &c : correspondences) inverseSum += 1.0 / std::max(c.worldPoint.norm(), 0.001);
        // Twice the harmonic mean of the world points' distances from the origin.
        const double limit = 2.0 / (inverseSum / n);
        const double limit2 = limit * limit;

        aligned_.clear();
        for (int i : result.inliers) {
            const double d2 = std::max(correspondences[i].worldPoint.squaredNorm(), cameraPoints[i].squaredNorm());
            if (!(d2 > limit2)) aligned_.push_back(i);
        }
        const int k = static_cast<int>(aligned_.size());
        // Fewer than three points do not fix a rotation.
        if (k < std::max(3, minInliers_)) return false;

        Eigen::Vector3d meanX = Eigen::Vector3d::Zero(), meanY = Eigen::Vector3d::Zero();
        for (int i : aligned_) {
            meanX += correspondences[i].worldPoint / k;
            meanY += cameraPoints[i] / k;
        }
        Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
        for (int i : aligned_)
            H += (correspondences[i].worldPoint - meanX) * (cameraPoints[i] - meanY).transpose();
        const Eigen::JacobiSVD<Eigen::Matrix3d> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
        Eigen::Matrix3d M = svd.matrixU() * svd.matrixV().transpose();
        if (M.determinant() < 0) {
            const Eigen::Vector3d flip(1, 1, -1);
            M = svd.matrixU() * flip.asDiagonal() * svd.matrixV().transpose();
        }
        const Eigen::Matrix3d R = M.transpose();
        const Eigen::Matrix4d pose = poseMatrix(R, meanY - R * meanX);
        if (!pose.allFinite()) return false;
        result.pose = pose;
        result.pointSetAligned = true;
        result.alignedCameraToWorld = inverseTransform(pose).cast<float>();
        return true;
    }

    const odometry::Parameters &parameters_;
    const int minInliers_;
    theia::RansacSettings settings_;
    std::unique_ptr<theia::ReusableCalibratedAbsolutePoseEstimator> estimator_;
    theia::RansacSummary summary_;
    std::vector<Eigen::Vector2d> features_;
    std::vector<Eigen::Vector3d> worldPoints_;
    std::vector<Eigen::Quaterniond> rotations_;
    std::vector<Eigen::Vector3d> translations_;
    std::vector<Eigen::Matrix4d> candidates_;
    std::vector<double> costs_;
    std::vector<int> aligned_;
};

}  // namespace

std::unique_ptr<FindPose> FindPose::create(const odometry::Parameters &parameters, int minInliers,
                                           bool fixedMinInlierRatio) {
    return std::make_unique<FindPoseImplementation>(parameters, minInliers, fixedMinInlierRatio);
}

}  // namespace util
