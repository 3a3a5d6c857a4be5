#ifndef LUMORIX_TRACKER_STEREO_UPRIGHT2P_HPP
#define LUMORIX_TRACKER_STEREO_UPRIGHT2P_HPP

// Upright two-point RANSAC for the stereo tracks of a camera pair: with the
// camera orientations taken from the filter's prediction, the motion left
// between two frame sets is a rotation about the world z axis and a translation.

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "theia/estimator.hpp"
#include "tracker/ransac_pipeline.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;

/// A stereo track's previous point and its current viewing ray, both in world
/// orientation, and the ray's normalized image coordinates in its own camera.
struct UprightCorrespondence {
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    Eigen::Vector3d ray = Eigen::Vector3d::UnitZ();
    Eigen::Vector2d feature = Eigen::Vector2d::Zero();
};

/// Maps a correspondence's point into the current camera's world-oriented
/// frame: rotation * point + translation. Rotation about the z axis.
struct UprightPose {
    Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

class UprightEstimator final : public theia::Estimator<UprightCorrespondence, UprightPose> {
public:
    UprightEstimator(const Eigen::Vector3d &axis, const Eigen::Matrix3d &cameraFromUpright)
        : axis(axis), cameraFromUpright(cameraFromUpright) {}

    double SampleSize() const override { return 2.0; }
    bool EstimateModel(const std::vector<UprightCorrespondence> &data, std::vector<UprightPose> *models) const override;
    /// Squared reprojection error in normalized coordinates; the largest double
    /// for a point at or behind the current camera.
    double Error(const UprightCorrespondence &datum, const UprightPose &pose) const override;
    bool NonNegativeResiduals() const override { return true; }

    Eigen::Vector3d axis;
    Eigen::Matrix3d cameraFromUpright;
};

class StereoUpright2p {
public:
    /// Reads the upright settings; reseeds the calling thread's sample-consensus
    /// generator with `ransacSeed`.
    static std::unique_ptr<StereoUpright2p> build(const odometry::Parameters &parameters);

    virtual ~StereoUpright2p() = default;

    /// Frames: entries 0 and 1 are the pair's cameras a and b. Points: entry 0
    /// camera a, entry 1 camera b (previous and current; the current points of
    /// b are not used). `posePrediction`: previous and current camera-to-world
    /// transforms (not null). On success writes `result` (method 4 and the
    /// inlier count; `flags` untouched), sets the mask entries of the inliers
    /// and returns true. False (nothing written) with fewer than two usable
    /// tracks or when no model was found.
    virtual bool estimate(const std::vector<const Frame *> &previousFrames,
                          const std::vector<const Frame *> &currentFrames, const std::vector<PointListPair> &points,
                          const Eigen::Matrix4d *posePrediction, RansacPipeline::Result &result,
                          std::vector<bool> &mask) = 0;
};

}  // namespace tracker

#endif
