/*
 * Turns stereo tracks into point-to-ray correspondences and runs RANSAC over them to find which
 * tracks agree on one upright motion. The implementation class triangulates each previous point
 * from both cameras, rotates it and the current ray of camera a into world orientation, and passes
 * the pairs to the estimator. The estimator proposes poses from two correspondences and scores
 * each by reprojection into the current camera. Only the inlier set reaches the caller; the fitted
 * pose stays local.
 */
#include "tracker/stereo_upright2p.hpp"

#include <cfloat>

#include <Eigen/LU>

#include "parameters/parameters.hpp"
#include "theia/sample_consensus_estimator.hpp"
#include "theia/upright_two_point.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/geometry/triangulation.hpp"
#include "util/checked.hpp"

namespace tracker {

bool UprightEstimator::EstimateModel(const std::vector<UprightCorrespondence> &data,
                                     std::vector<UprightPose> *models) const {
    if (data.size() < 2) return false;
    Eigen::Quaterniond rotations[2];
    Eigen::Vector3d translations[2];
    // The solver can return two poses for one sample, so both are offered as candidates and
    // scoring picks between them.
    const int count = theia::UprightTwoPointPose(axis, data[0].point, data[1].point, data[0].ray, data[1].ray,
                                                 rotations, translations);
    for (int k = 0; k < count; ++k) models->push_back(UprightPose{rotations[k], translations[k]});
    return count > 0;
}

double UprightEstimator::Error(const UprightCorrespondence &datum, const UprightPose &pose) const {
    const Eigen::Vector3d y = cameraFromUpright * (pose.rotation * datum.point + pose.translation);
    // The negated test also rejects a NaN depth, which a plain z <= 0 would let through.
    if (!(y.z() > 0.0)) return DBL_MAX;
    const double dx = y.x() / y.z() - datum.feature.x();
    const double dy = y.y() / y.z() - datum.feature.y();
    // Squared distance: a projection off by 0.01 in x alone scores 0.0001.
    return dx * dx + dy * dy;
}

namespace {

class StereoUpright2pImplementation final : public StereoUpright2p {
public:
    explicit StereoUpright2pImplementation(const odometry::Parameters &parameters) {
        const odometry::TrackerParameters &p = parameters.tracker;
        settings = ransacStageSettings(p, p.uprightRansacErrorThreshold, p.uprightRansacFailureProbability,
            p.uprightRansacMinIterations, p.uprightRansacMaxIterations, p.uprightRansacUseMle);
    }

    bool estimate(const std::vector<const Frame *> &previousFrames, const std::vector<const Frame *> &currentFrames,
                  const std::vector<PointListPair> &points, const Eigen::Matrix4d *posePrediction,
                  RansacPipeline::Result &result, std::vector<bool> &mask) override {
        const Frame &previousA = *util::at(previousFrames, 0);
        const Frame &previousB = *util::at(previousFrames, 1);
        const Frame &currentA = *util::at(currentFrames, 0);
        const PointListPair &a = util::at(points, 0);
        const PointListPair &b = util::at(points, 1);
        // Chains camera b to the IMU and on to camera a, so triangulated points come out in camera
        // a's coordinates.
        const Eigen::Matrix4d bToA = previousA.getImuToCamera() * previousB.getImuToCamera().inverse();
        // Only the predicted rotations are used. Points therefore stay centred on the previous
        // camera a, and the translation is left for RANSAC to find.
        const Eigen::Matrix3d previousToWorld = posePrediction[0].topLeftCorner<3, 3>();
        const Eigen::Matrix3d currentToWorld = posePrediction[1].topLeftCorner<3, 3>();

        correspondences.clear();
        trackIndices.clear();
        const std::size_t n = a.previous->size();
        for (std::size_t i = 0; i < n; ++i) {
            const Feature::Point &pa = (*a.previous)[i];
            const Feature::Point &pb = (*b.previous)[i];
            const Feature::Point &ca = (*a.current)[i];
            Eigen::Vector2d p, q;
            if (!previousA.camera->pixelToNormalized(Eigen::Vector2d(pa.x, pa.y), p)) continue;
            if (!previousB.camera->pixelToNormalized(Eigen::Vector2d(pb.x, pb.y), q)) continue;
            Eigen::Vector3d inverseDepth;
            if (!odometry::triangulateTwoView(p, q, bToA, inverseDepth)) continue;
            // From (x/z, y/z, 1/z) back to a point: (0.1, -0.05, 0.5) becomes (0.2, -0.1, 2).
            const Eigen::Vector3d X(inverseDepth.x() / inverseDepth.z(), inverseDepth.y() / inverseDepth.z(),
                                    1.0 / inverseDepth.z());
            if (!(X.z() > 0.0)) continue;
            Eigen::Vector3d r;
            if (!currentA.camera->pixelToRay(Eigen::Vector2d(ca.x, ca.y), r)) continue;
            UprightCorrespondence c;
            c.point = previousToWorld * X;
            c.ray = currentToWorld * r;
            // Taken from the unrotated ray, since Error compares in the camera's own axes.
            c.feature = Eigen::Vector2d(r.x() / r.z(), r.y() / r.z());
            correspondences.push_back(c);
            // Skipped tracks shift the numbering: if only tracks 1 and 3 survive, inlier 1 must
            // mark mask entry 3.
            trackIndices.push_back(i);
        }
        if (correspondences.size() < 2) return false;

        const UprightEstimator estimator(Eigen::Vector3d::UnitZ(), currentToWorld.inverse());
        auto ransac = theia::CreateRansacVariant(theia::kRansac, settings, estimator);
        UprightPose pose;
        theia::RansacSummary summary;
        if (!ransac->Estimate(correspondences, &pose, &summary) || !summary.modelFound) return false;
        result.method = 4;
        result.inlierCount = summary.inliers.size();
        // Entries are only ever set, so the caller supplies a mask already sized to the tracks and
        // cleared.
        for (int k : summary.inliers) mask[trackIndices[std::size_t(k)]] = true;
        return true;
    }

private:
    theia::RansacSettings settings;
    std::vector<UprightCorrespondence> correspondences;
    std::vector<std::size_t> trackIndices;
};

}  // namespace

std::unique_ptr<StereoUpright2p> StereoUpright2p::build(const odometry::Parameters &parameters) {
    return std::make_unique<StereoUpright2pImplementation>(parameters);
}

}  // namespace tracker
