#ifndef LUMORIX_ODOMETRY_EKF_VIO_ADAPTER_HPP
#define LUMORIX_ODOMETRY_EKF_VIO_ADAPTER_HPP

// The VIO adapter over the session's filter and track store. Poses and the
// trail are read from the filter live; track points are triangulated from
// the store's observations with camera poses taken at the last `refresh`.
//
// Trail index i is filter trail pose i and track-store entry i + 1; entry 0
// is the frame being processed (the filter's current pose).

#include <memory>
#include <vector>

#include "odometry/tracks/vio_adapter.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

class EKF;
class TrackStore;

class EKFVioAdapter : public VioAdapter {
public:
    /// Remakes the camera poses of every store entry for each of `frames` (the
    /// current frame set's tracker frames, whose IMU-to-camera transforms are
    /// used for every entry). Cameras beyond `frames` are forgotten: their
    /// tracks no longer triangulate.
    virtual void refresh(const std::vector<tracker::Frame *> &frames) = 0;

    /// The adapter keeps both pointers (not owned) and the record; all three
    /// must outlive it.
    static std::unique_ptr<EKFVioAdapter> build(const EKF *ekf, const TrackStore *store, const Parameters &parameters);
};

}  // namespace odometry

#endif
