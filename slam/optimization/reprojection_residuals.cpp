// Reprojection residuals: a map point observed by a camera of a key frame.
//
// A world point X reaches the camera as x_b = R(q)^T (X - p) (key frame) and
// x_c = R(q_c) x_b + t_c (camera), both with the stored-quaternion rotation of
// slam/optimization/rotation.hpp.

#include "slam/optimization/residuals.hpp"
#include "slam/optimization/rotation.hpp"

namespace slam {
namespace optimization {
namespace {

/// The point in key-frame and camera coordinates.
struct CameraPoint {
    // The intermediate vectors are kept because the quaternion derivatives need the vector before
    // rotation: delta for the key frame, body for the camera.
    Eigen::Vector3d delta;  // X - p
    Eigen::Vector3d body;
    Eigen::Vector3d camera;
};

// With identity rotations, p = (1, 0, 0), X = (1, 0, 2) and a camera translation of (0.1, 0, 0),
// delta and body are (0, 0, 2) and camera is (0.1, 0, 2), which projects to (0.05, 0).
inline CameraPoint transformPoint(const double *position, const Quaternion4 &q, const double *point,
                                  const Quaternion4 &cameraRotation, const Eigen::Vector3d &cameraTranslation) {
    CameraPoint c;
    c.delta = Eigen::Map<const Eigen::Vector3d>(point) - Eigen::Map<const Eigen::Vector3d>(position);
    c.body = rotate(conjugate(q), c.delta);
    c.camera = rotate(cameraRotation, c.body) + cameraTranslation;
    return c;
}

/// d(x/z, y/z) / d(x, y, z).
inline Eigen::Matrix<double, 2, 3> projectionDerivative(const Eigen::Vector3d &x) {
    // For x = (1, 2, 2), iz is 0.5 and the rows are (0.5, 0, -0.25) and (0, 0.5, -0.5).
    const double iz = 1.0 / x.z();
    Eigen::Matrix<double, 2, 3> d;
    d << iz, 0.0, -x.x() * iz * iz, 0.0, iz, -x.y() * iz * iz;
    return d;
}

/// Chains M = d residual / d x_c (R rows) to the key-frame, point and camera
/// blocks that are requested (block order: position, orientation, point,
/// camera position, camera orientation).
template <int R>
void chainRigid(const Eigen::Matrix<double, R, 3> &m, const Quaternion4 &q, const Quaternion4 &cameraRotation,
                const CameraPoint &c, double **jacobians, bool cameraBlocks) {
    // Ceres passes a null array when it wants residuals only, and a null entry for a block held
    // constant, so each slot is tested before it is written.
    if (!jacobians) return;
    if (jacobians[0] || jacobians[1] || jacobians[2]) {
        // This is the derivative with respect to the point in key-frame coordinates, shared by the
        // three blocks below and computed only if one of them is wanted.
        const Eigen::Matrix<double, R, 3> mc = m * crossRotationMatrix(cameraRotation);
        if (jacobians[0] || jacobians[2]) {
            const Eigen::Matrix<double, R, 3> point = mc * crossRotationMatrix(conjugate(q));
            // The residual depends on X and p only through X - p, so the two Jacobians differ just
            // in sign and one product serves both.
            if (jacobians[0]) rowMajor<R, 3>(jacobians[0]) = -point;
            if (jacobians[2]) rowMajor<R, 3>(jacobians[2]) = point;
        }
        // These are four columns, one per stored quaternion coefficient; the reduction to three
        // tangent directions is left to the solver's quaternion manifold.
        if (jacobians[1]) rowMajor<R, 4>(jacobians[1]) = mc * inverseRotateDerivative(q, c.delta);
    }
    // Slots 3 and 4 are read only when the caller says the residual has camera blocks; a shorter
    // Jacobian array must pass false.
    if (!cameraBlocks) return;
    // The camera translation is added last, so its derivative is m itself.
    if (jacobians[3]) rowMajor<R, 3>(jacobians[3]) = m;
    if (jacobians[4]) rowMajor<R, 4>(jacobians[4]) = m * rotateDerivative(cameraRotation, c.body);
}

}  // namespace

// The residual is the weighted difference in normalized image coordinates, with no intrinsics
// involved. The parameter order must match the slots chainRigid fills: key-frame position and
// orientation, point, camera position and orientation.
bool ReprojectionErrorResidual::evaluate(const Data &data, double const *const *parameters, double *residuals,
                                         double **jacobians) {
    const Quaternion4 q = load(parameters[1]);
    const Quaternion4 qc = load(parameters[4]);
    const CameraPoint c =
        transformPoint(parameters[0], q, parameters[2], qc, Eigen::Map<const Eigen::Vector3d>(parameters[3]));
    const Eigen::Vector2d n(c.camera.x() / c.camera.z(), c.camera.y() / c.camera.z());
    const Eigen::Matrix2d w = data.weight.cast<double>();
    rowMajor<2, 1>(residuals) = w * (n - data.observation.cast<double>());
    if (jacobians) {
        const Eigen::Matrix<double, 2, 3> m = w * projectionDerivative(c.camera);
        chainRigid<2>(m, q, qc, c, jacobians, true);
    }
    return true;
}

// Unlike the fixed-camera residual, this one compares in the projection's output coordinates,
// because the intrinsics in slot 5 are variables too. N is the length of that block.
template <int N>
bool ReprojectionErrorWithVariableCameraResidual<N>::evaluate(const Data &data, double const *const *parameters,
                                                              double *residuals, double **jacobians) {
    const Quaternion4 q = load(parameters[1]);
    const Quaternion4 qc = load(parameters[4]);
    const CameraPoint c =
        transformPoint(parameters[0], q, parameters[2], qc, Eigen::Map<const Eigen::Vector3d>(parameters[3]));
    const Eigen::Vector2d n(c.camera.x() / c.camera.z(), c.camera.y() / c.camera.z());
    Eigen::Vector2d pixel;
    Eigen::Matrix2d dPixelDNormalized;
    Eigen::Matrix<double, 2, N> dPixelDIntrinsics;
    // The array itself has to be tested first, as it may be null.
    const bool wantIntrinsics = jacobians && jacobians[5];
    // A failed projection returns false before any residual is written, which tells Ceres that the
    // evaluation is invalid at these values. Derivatives are requested only where they will be
    // used.
    if (!(*data.projection)(n, parameters[5], pixel, jacobians ? &dPixelDNormalized : nullptr,
                            wantIntrinsics ? dPixelDIntrinsics.data() : nullptr))
        return false;
    const Eigen::Matrix2d w = data.weight.cast<double>();
    rowMajor<2, 1>(residuals) = w * (pixel - data.observation.cast<double>());
    if (jacobians) {
        const Eigen::Matrix<double, 2, 3> m = w * dPixelDNormalized * projectionDerivative(c.camera);
        chainRigid<2>(m, q, qc, c, jacobians, true);
        // The local matrix is column-major, Eigen's default, while Ceres expects row-major blocks;
        // assigning through the rowMajor map reorders the entries.
        if (wantIntrinsics) rowMajor<2, N>(jacobians[5]) = w * dPixelDIntrinsics;
    }
    return true;
}

// The template body lives in this source file, so other translation units can link only the sizes
// instantiated here. They match the 3 or 4 intrinsics the adapter accepts.
template struct ReprojectionErrorWithVariableCameraResidual<3>;
template struct ReprojectionErrorWithVariableCameraResidual<4>;

// Does the work that does not depend on the variables once: float data is widened to double and
// the camera rotation is expanded to a matrix. This is possible because the camera pose is data
// here, not a parameter block.
ReprojectionErrorWithDepthResidual::Prepared::Prepared(const Data &data)
    : rayRotation(data.rayRotation.cast<double>()),
      weight(data.weight.cast<double>()),
      cameraRotationMatrix(crossRotationMatrix(data.cameraPose.rotation.coeffs())),
      cameraRotation(data.cameraPose.rotation.coeffs()),
      cameraTranslation(data.cameraPose.translation),
      inverseDepth(double(data.inverseDepth)) {}

// Rebuilds the prepared data on every call; repeated evaluations of one residual can keep a
// Prepared and use the other overload.
bool ReprojectionErrorWithDepthResidual::evaluate(const Data &data, double const *const *parameters,
                                                  double *residuals, double **jacobians) {
    return evaluate(Prepared(data), parameters, residuals, jacobians);
}

bool ReprojectionErrorWithDepthResidual::evaluate(const Prepared &prepared, double const *const *parameters,
                                                  double *residuals, double **jacobians) {
    const Quaternion4 q = load(parameters[1]);
    const CameraPoint c =
        transformPoint(parameters[0], q, parameters[2], prepared.cameraRotation, prepared.cameraTranslation);
    // The ray rotation takes the place of subtracting an observation: the first two residuals
    // vanish when the rotated point lies on the z axis.
    const Eigen::Vector3d a = prepared.rayRotation * c.camera;
    // Not "a.z < floor": a NaN depth takes the floor too.
    const double d = a.z() > kDepthFloor ? a.z() : kDepthFloor;
    // With a = (0.02, 0, 2) and a stored inverse depth of 0.5, e is (0.01, 0, 0). At a = (0, 0, 4)
    // the last entry is 0.25 - 0.5 = -0.25.
    const Eigen::Vector3d e(a.x() / d, a.y() / d, 1.0 / d - prepared.inverseDepth);
    rowMajor<3, 1>(residuals) = prepared.weight * e;
    if (jacobians && (jacobians[0] || jacobians[1] || jacobians[2])) {
        // Derivative of (a.x/a.z, a.y/a.z, 1/a.z) at the actual a.z: the floor
        // shapes the residual only.
        const double iz = 1.0 / a.z();
        Eigen::Matrix3d p;
        // The third row is the derivative of 1/z, which is -1/z^2. For a = (1, 0, 2) the rows are
        // (0.5, 0, -0.25), (0, 0.5, 0) and (0, 0, -0.25).
        p << iz, 0.0, -a.x() * iz * iz, 0.0, iz, -a.y() * iz * iz, 0.0, 0.0, -iz * iz;
        const Eigen::Matrix3d m = prepared.weight * p * prepared.rayRotation;
        // chainRigid without camera blocks, the camera's matrix taken as prepared.
        const Eigen::Matrix3d mc = m * prepared.cameraRotationMatrix;
        if (jacobians[0] || jacobians[2]) {
            const Eigen::Matrix3d point = mc * crossRotationMatrix(conjugate(q));
            if (jacobians[0]) rowMajor<3, 3>(jacobians[0]) = -point;
            if (jacobians[2]) rowMajor<3, 3>(jacobians[2]) = point;
        }
        if (jacobians[1]) rowMajor<3, 4>(jacobians[1]) = mc * inverseRotateDerivative(q, c.delta);
    }
    return true;
}

}  // namespace optimization
}  // namespace slam
