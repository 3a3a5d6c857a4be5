#ifndef LUMORIX_UTIL_EXT_FIND_POSE_HPP
#define LUMORIX_UTIL_EXT_FIND_POSE_HPP

// Camera pose from correspondences between image features and known 3-D points.
//
// The pose comes from PnP sample consensus (three-point solver). With the default
// settings it is then replaced by a refinement that uses every inlier: the direct
// least-squares PnP pose that best reprojects the inliers (`odometry.pnpDlsRefinement`)
// or, when that yields nothing, a rigid alignment of the inliers' world points with
// the same points measured in camera coordinates (`odometry.pnpPointSetAlignment`).
//
// Users: the stereo filter initialisation and loop closure.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters_fwd.hpp"
#include "theia/types.hpp"

namespace util {

class FindPose {
public:
    struct Result {
        /// World-to-camera transform [R t; 0 1]: camera = R * world + t.
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        /// Indices into the correspondences of the sample-consensus inliers, ascending.
        std::vector<int> inliers;
        /// `pose` comes from the direct least-squares refinement.
        bool dlsRefined = false;
        /// `pose` comes from the point-set alignment.
        bool pointSetAligned = false;
        /// Inverse of the sample-consensus pose (for debug output).
        Eigen::Matrix4f ransacCameraToWorld = Eigen::Matrix4f::Identity();
        /// Inverse of the aligned pose (for debug output).
        Eigen::Matrix4f alignedCameraToWorld = Eigen::Matrix4f::Identity();
    };

    virtual ~FindPose() = default;

    /// Finds the world-to-camera pose of the correspondences.
    ///
    /// correspondences: normalized features (the ray (x, y, 1)) with their world points.
    /// cameraPoints: the same points measured in the current camera's coordinates (for
    ///   example by stereo), one per correspondence in the same order. Needed only by
    ///   the point-set alignment: when `odometry.pnpPointSetAlignment` is set and the
    ///   list is shorter than the correspondences, the call returns false.
    /// prior: predicted world-to-camera pose. Among several least-squares poses the
    ///   one with the least squared reprojection error over the inliers is taken,
    ///   each term capped at `tracker.pnpRansacErrorThreshold`; of poses whose
    ///   errors differ by at most that threshold, the one whose camera centre is
    ///   closest to the prior's. The prior may be far off (relocalisation) or
    ///   not finite: it never outweighs a better fit.
    /// useProsac: PROSAC (correspondences sorted best first) instead of RANSAC; only
    ///   the first call that reaches sample consensus decides, later calls reuse it.
    ///
    /// Returns true with `result.pose` set when a pose was found:
    /// - with DLS refinement on: the least-squares pose (`dlsRefined`), else the aligned
    ///   pose (`pointSetAligned`); when neither gives a pose the call returns false even
    ///   though `pose` holds the sample-consensus pose (the refinement was asked for);
    /// - with DLS refinement off: the aligned pose, or the sample-consensus pose when
    ///   alignment is off too.
    /// Returns false, with `result` untouched, when there are fewer correspondences
    /// than minInliers; otherwise `result` is reset first and false is returned for
    /// fewer than 3 correspondences, when no sample gave a model, when there are fewer
    /// than minInliers inliers, or when the alignment keeps fewer than max(3, minInliers).
    /// Never throws for consistent input and never prints.
    ///
    /// Serves one thread at a time. Random numbers come from the calling thread's
    /// engine: the seed given at creation acts on the creating thread only.
    virtual bool findPose(const std::vector<theia::FeatureCorrespondence2D3D> &correspondences,
                          const std::vector<Eigen::Vector3d> &cameraPoints, const Eigen::Matrix4d &prior,
                          Result &result, bool useProsac = false) = 0;

    /// parameters: must outlive the object; the sample-consensus settings are read
    ///   here (tracker section: ransacSeed, pnpRansac*, ransacMinInlierRatio), the two
    ///   refinement switches (core section) on every call.
    /// minInliers: fewest inliers accepted.
    /// fixedMinInlierRatio: assume an inlier ratio of 0.01 for the first iteration bound
    ///   instead of `tracker.ransacMinInlierRatio`.
    /// Reseeds the calling thread's random engine with `tracker.ransacSeed`.
    static std::unique_ptr<FindPose> create(const odometry::Parameters &parameters, int minInliers,
                                            bool fixedMinInlierRatio);
};

}  // namespace util

#endif
