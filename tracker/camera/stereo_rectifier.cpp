/*
 * Computes two virtual cameras with aligned rows for a stereo pair, and a matrix that takes an
 * image position with its disparity to a point in the first camera's frame. The constructor does
 * all the work: it derives the relative pose, lets OpenCV find the rectifying rotations, then
 * scales and shifts the resulting intrinsics. Afterwards the object just hands out its results.
 * The two cameras need a non-zero translation between them, which hasBaseline can tell beforehand.
 */
#include "tracker/camera/stereo_rectifier.hpp"

#include <Eigen/LU>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include "parameters/parameters.hpp"
#include "tracker/camera/camera_models.hpp"
#include "util/logging.hpp"

namespace tracker {

StereoRectifier::~StereoRectifier() = default;

namespace {

class RectifierImplementation final : public StereoRectifier {
public:
    RectifierImplementation(int width, int height, const std::array<api::CameraIntrinsics, 2> &intrinsics,
                            const std::vector<Eigen::Matrix4d> &imuToCameras,
                            const odometry::TrackerParameters &parameters) {
        // Must precede the access to entries 0 and 1 below; further entries are ignored.
        LUMORIX_CHECK(imuToCameras.size() >= 2, "Stereo rectifier needs two IMU-to-camera transforms, got %zu",
                      imuToCameras.size());
        // Both camera matrices are always filled: a rectifier only exists for a pair.
        const double g = parameters.undistortedFocalLengthScale;
        cv::Matx33d K[2];
        for (int i = 0; i < 2; ++i) {
            // The scale g acts on the focal lengths alone; the principal points stay where they
            // are.
            K[i] = cv::Matx33d(intrinsics[i].focalLengthX * g, 0.0, intrinsics[i].principalPointX, 0.0,
                               intrinsics[i].focalLengthY * g, intrinsics[i].principalPointY, 0.0, 0.0, 1.0);
        }
        // firstToSecond maps points from the first camera's frame to the second's.
        const Eigen::Matrix4d firstToSecond = imuToCameras[1] * imuToCameras[0].inverse();
        const Eigen::Matrix3d rotation = firstToSecond.topLeftCorner<3, 3>();
        const Eigen::Vector3d translation = firstToSecond.block<3, 1>(0, 3);
        // Without a translation there is no baseline direction to align the rows with, and q below
        // would have no finite value.
        LUMORIX_CHECK(hasBaseline(imuToCameras[0], imuToCameras[1]),
                      "Stereo rectifier requires non-zero translation between cameras.");

        cv::Mat R, T, R0, R1, P0, P1, Q;
        cv::eigen2cv(rotation, R);
        cv::eigen2cv(translation, T);
        // The distortion of the inputs is left out, so the rectification rests on the scaled
        // camera matrices and the relative pose.
        const cv::Mat zeros = cv::Mat::zeros(5, 1, CV_64F);
        // The flag gives both cameras the same principal point, so any difference between cx[0]
        // and cx[1] comes from the shifts below.
        cv::stereoRectify(K[0], zeros, K[1], zeros, cv::Size(width, height), R, T, R0, R1, P0, P1, Q,
                          cv::CALIB_ZERO_DISPARITY, -1, cv::Size(0, 0));

        // Output size and scale, the same as the undistorter's.
        const auto [outWidth, outHeight, scale] =
            camera_detail::targetSize(width, height, parameters.undistortedFrameWidth);

        Eigen::Matrix3d rectifying[2];
        cv::cv2eigen(R0, rectifying[0]);
        cv::cv2eigen(R1, rectifying[1]);
        const cv::Mat *P[2] = {&P0, &P1};
        double fx[2], fy[2], cx[2], cy[2];
        for (int i = 0; i < 2; ++i) {
            // The horizontal shift moves the two principal points in opposite directions. With a
            // shift of 0.1 and fx = 400 they move by +40 and -40 pixels, which adds 80 to cx[0] -
            // cx[1].
            const double sign = i == 0 ? 1.0 : -1.0;
            fx[i] = scale * P[i]->at<double>(0, 0);
            fy[i] = scale * P[i]->at<double>(1, 1);
            cx[i] = sign * parameters.rectifiedPrincipalPointShiftX * fx[i] + scale * P[i]->at<double>(0, 2);
            // The vertical shift has the same sign for both cameras, since matching points must
            // stay on the same row.
            cy[i] = parameters.rectifiedPrincipalPointShiftY * fy[i] + scale * P[i]->at<double>(1, 2);
            api::CameraIntrinsics rectified;
            rectified.focalLengthX = fx[i];
            rectified.focalLengthY = fy[i];
            rectified.principalPointX = cx[i];
            rectified.principalPointY = cy[i];
            rectified.model = std::int32_t(parameters.useCylindricalRectification ? CameraModel::CYLINDRICAL
                                                                                  : CameraModel::PINHOLE);
            // The camera's rotation maps rectified rays to input-camera rays.
            const Eigen::Matrix3d rectifiedToCamera = rectifying[i].transpose();
            cameras[i] = Camera::build(rectified, outWidth, outHeight, &rectifiedToCamera);
        }

        // q = -1 / Tx with Tx the second rectified camera's x offset; neither the
        // scale nor the shifts change it.
        const double q = Q.at<double>(3, 2);
        Eigen::Matrix4d reprojection;
        // Maps (u, v, d, 1) to (u - cx0, v - cy0, fx0, q * (d - (cx0 - cx1))), so the last entry
        // takes the opposite shifts out of the disparity. With q = 10, fx0 = 400, equal centres
        // and d = 8, the depth is 400 / 80 = 5. A single focal length suffices because
        // stereoRectify makes fx and fy equal.
        reprojection << 1.0, 0.0, 0.0, -cx[0], 0.0, 1.0, 0.0, -cy[0], 0.0, 0.0, 0.0, fx[0], 0.0, 0.0, q,
            (cx[0] - cx[1]) * -q;
        Eigen::Matrix4d rectifiedToFirst = Eigen::Matrix4d::Identity();
        // The transpose turns points from the rectified frame back into that of the first input
        // camera.
        rectifiedToFirst.topLeftCorner<3, 3>() = rectifying[0].transpose();
        disparityToDepth = rectifiedToFirst * reprojection;
    }

    std::array<std::shared_ptr<const Camera>, 2> getCameras() const override { return cameras; }

    // The product with (u, v, d, 1) is homogeneous: divide by its fourth component to get the
    // point.
    Eigen::Matrix4d getTransform() const override { return disparityToDepth; }

private:
    Eigen::Matrix4d disparityToDepth = Eigen::Matrix4d::Identity();
    std::array<std::shared_ptr<const Camera>, 2> cameras;
};

}  // namespace

// Same derivation as in the constructor, so both agree. The comparison with zero is exact: even a
// tiny translation counts as a baseline.
bool StereoRectifier::hasBaseline(const Eigen::Matrix4d &imuToFirst, const Eigen::Matrix4d &imuToSecond) {
    const Eigen::Matrix4d firstToSecond = imuToSecond * imuToFirst.inverse();
    return firstToSecond.block<3, 1>(0, 3).norm() != 0.0;
}

std::unique_ptr<StereoRectifier> StereoRectifier::build(int width, int height,
                                                        const std::array<api::CameraIntrinsics, 2> &intrinsics,
                                                        const std::vector<Eigen::Matrix4d> &imuToCameras,
                                                        const odometry::TrackerParameters &parameters) {
    // The checks and the whole computation run inside this call.
    return std::make_unique<RectifierImplementation>(width, height, intrinsics, imuToCameras, parameters);
}

}  // namespace tracker
