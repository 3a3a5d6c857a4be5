#ifndef LUMORIX_ODOMETRY_VPS_UPDATE_HPP
#define LUMORIX_ODOMETRY_VPS_UPDATE_HPP

// The visual-positioning (VPS) update: camera rays of one camera matched to
// known world points, fused into the filter as reprojections of fixed points
// against the camera pose of the stored frame nearest the sample's time.
// Matches are gated and applied one at a time, in input order; a rejected
// match widens the gate for the rest of the sample.
//
// Runs in the thread that processes the session's samples; the visual update
// object owns the scratch and calls it (VisualUpdate::vpsUpdate).

#include <vector>

#include <Eigen/Core>

#include "odometry/records/triangulation_records.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

class EKF;
class TrackStore;
struct FrameVisualization;
struct Parameters;
struct VpsSample;

/// Per-match outcomes, as written to the visualization's `vpsFlags`.
enum VpsMatchStatus : int {
    VPS_APPLIED = 0,
    /// Not usable: a non-finite ray or point, a ray with z <= 0, or a point
    /// behind (or in the plane of) the camera.
    VPS_SKIPPED = 1,
    VPS_REJECTED = 2,
};

/// Results of vpsUpdate.
enum VpsResult : int {
    /// At least one match applied, or the sample had no matches (warned).
    VPS_RESULT_APPLIED = 0,
    /// Processed, but no match applied.
    VPS_RESULT_NONE_APPLIED = 1,
    /// Farther than 0.2 s from every stored frame (warned); nothing done.
    VPS_RESULT_TOO_OLD = 2,
    /// `vpsCameraIndex` names no frame of the frame set; nothing done.
    VPS_RESULT_INVALID_CAMERA = 3,
};

/// Storage reused from call to call, and the once-only warning flag.
struct VpsUpdateScratch {
    bool warned = false;
    std::vector<FrameCameraPair> pairs;
    std::vector<Eigen::Vector2d> velocities;
    std::vector<TrailCameraPose> poses;
    TriangulationResult result;
    Eigen::MatrixXd jacobian;
    Eigen::VectorXd predicted;
    Eigen::VectorXd measured;
};

/// Fuses one VPS sample. frames: the current frame set's frames (must not be
/// empty); the rays belong to frames[`vpsCameraIndex`]. Pixel noise and gate
/// settings are divided by frames[0]'s focal length. With `visualization`,
/// its VPS lists are rewritten with one entry per match: measured pixel,
/// predicted and corrected projections ((-1, -1) when they fail) and status.
/// An invalid camera index is warned about once per scratch.
int vpsUpdate(EKF &ekf, const TrackStore &store, const std::vector<tracker::Frame *> &frames, const VpsSample &sample,
              FrameVisualization *visualization, const Parameters &parameters, VpsUpdateScratch &scratch);

}  // namespace odometry

#endif
