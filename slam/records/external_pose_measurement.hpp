#ifndef LUMORIX_SLAM_EXTERNAL_POSE_MEASUREMENT_HPP
#define LUMORIX_SLAM_EXTERNAL_POSE_MEASUREMENT_HPP

// An absolute position or pose measurement attached to a key frame. The
// inertial filter's external-pose and GNSS code builds it into the SLAM input;
// the key-frame creator copies it into the map.

#include <Eigen/Core>

namespace slam {

class ExternalPoseMeasurement {
public:
    /// Everything from the measurement time on.
    struct Data {
        /// Seconds.
        double time = 0.0;
        /// Measured position in the world frame of the measurement.
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
        /// Whether orientation and orientationCovariance are valid.
        bool hasOrientation = false;
        /// Quaternion stored x, y, z, w.
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
        Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Zero();
        /// From the VIO pose trail: the key frame's body pose to the body pose at
        /// the measurement time (identity when they coincide), column-major. The
        /// optimizer uses it whole in the pose prior and its translation as the
        /// lever arm of the position prior.
        Eigen::Matrix4f keyFrameToMeasurement = Eigen::Matrix4f::Zero();
    };

    /// `kPrior` (1): external pose or GNSS position, turned into a prior;
    /// `kIgnored` (2): accepted and ignored by the optimizer; `kNone` (0): the
    /// producers' empty record (no measurement).
    static constexpr int kNone = 0;
    static constexpr int kPrior = 1;
    static constexpr int kIgnored = 2;

    int kind() const { return kind_; }
    void setKind(int kind) { kind_ = kind; }
    const Data &data() const { return data_; }
    Data &data() { return data_; }

    ExternalPoseMeasurement() = default;
    ExternalPoseMeasurement(int kind, const Data &data) : kind_(kind), data_(data) {}

private:
    int kind_ = kNone;
    Data data_;
};

}  // namespace slam

#endif
