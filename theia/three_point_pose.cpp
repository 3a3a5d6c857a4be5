/*
 * Finds the camera poses that fit three viewing rays to three world points. It builds one frame on
 * the first two rays and one on the first two points, which leaves two unknown angles, theta and
 * alpha. A quartic gives the cosine of theta, alpha follows from it, and each root then yields a
 * camera centre and a rotation. The output lists stay untouched until the world points have passed
 * the collinearity test.
 */
#include "theia/three_point_pose.hpp"

#include <cmath>
#include <complex>
#include <utility>

#include <Eigen/Geometry>

#include "theia/polynomial.hpp"

namespace theia {
namespace {

// Leaves a zero vector as it is instead of dividing by zero. For two identical rays the frame then
// has a zero z row, and the pose is refused later by the check on the coefficients.
void normalizeIfNonZero(Eigen::Vector3d &v) {
    const double squaredNorm = v.squaredNorm();
    if (squaredNorm > 0.0) v /= std::sqrt(squaredNorm);
}

// Intermediate frame (rows tx, ty, tz) of the unit vector f0 and the vector f1:
// tx = f0, tz the unit normal of their plane, ty = tz x f0. The camera frame T of
// the rays f0, f1, and the world frame N of the point edges.
Eigen::Matrix3d intermediateFrame(const Eigen::Vector3d &f0, const Eigen::Vector3d &f1) {
    Eigen::Vector3d tz = f0.cross(f1);
    normalizeIfNonZero(tz);
    const Eigen::Vector3d ty = tz.cross(f0);
    Eigen::Matrix3d t;
    t.row(0) = f0.transpose();
    t.row(1) = ty.transpose();
    t.row(2) = tz.transpose();
    return t;
}

}  // namespace

bool ThreePointPose(const Eigen::Vector2d imagePoints[3], const Eigen::Vector3d worldPoints[3],
                    std::vector<Eigen::Matrix3d> *rotations, std::vector<Eigen::Vector3d> *translations) {
    Eigen::Vector3d f0 = imagePoints[0].homogeneous().normalized();
    Eigen::Vector3d f1 = imagePoints[1].homogeneous().normalized();
    const Eigen::Vector3d f2 = imagePoints[2].homogeneous().normalized();
    Eigen::Vector3d w0 = worldPoints[0];
    Eigen::Vector3d w1 = worldPoints[1];
    const Eigen::Vector3d w2 = worldPoints[2];

    Eigen::Vector3d a = w1 - w0;
    Eigen::Vector3d c = w2 - w0;
    // The squared norm is the same for either order of the first two points, so the swap below
    // needs no second test. NaN compares false here and is caught by the coefficient check.
    if (a.cross(c).squaredNorm() < 1e-6) return false;

    Eigen::Matrix3d t = intermediateFrame(f0, f1);
    Eigen::Vector3d j = t * f2;
    if (j.z() > 0.0) {
        // Orient the frame so that the third ray lies on the negative z side.
        std::swap(f0, f1);
        t = intermediateFrame(f0, f1);
        j = t * f2;
        // The points swap along with the rays so that each ray keeps its own point. The pose does
        // not depend on their numbering, so nothing is swapped back.
        std::swap(w0, w1);
        a = w1 - w0;
        c = w2 - w0;
    }

    // Intermediate world frame N (rows nx, ny, nz) of the edges a, c: built like T.
    Eigen::Vector3d nx = a;
    normalizeIfNonZero(nx);
    const Eigen::Matrix3d nMatrix = intermediateFrame(nx, c);
    // In this frame the third point is (p1, p2, 0) and the second (d, 0, 0). With w0 = (0,0,5), w1
    // = (2,0,5), w2 = (1,3,5): d = 2, p1 = 1, p2 = 3.
    const double p1 = nx.dot(c);
    const double p2 = nMatrix.row(1).dot(c);
    const double d = a.norm();

    const double phi1 = j.x() / j.z();
    const double phi2 = j.y() / j.z();
    const double cosBeta = f0.dot(f1);
    // Cotangent of the angle between the first two rays, with its sign taken from the cosine. For
    // 60 degrees: sqrt(1 / 0.75 - 1) = 0.577.
    double b = std::sqrt(1.0 / (1.0 - cosBeta * cosBeta) - 1.0);
    if (cosBeta < 0.0) b = -b;

    const double phi1Sq = phi1 * phi1, phi2Sq = phi2 * phi2;
    const double p1Sq = p1 * p1, p1Cb = p1Sq * p1, p1Qd = p1Cb * p1;
    const double p2Sq = p2 * p2, p2Cb = p2Sq * p2, p2Qd = p2Cb * p2;
    const double dSq = d * d, bSq = b * b;

    double k[5];
    // Coefficient of the fourth power, equal to -(1 + phi1^2 + phi2^2) * p2^4. p2 is the distance
    // of the third point from the line through the first two, which the collinearity test keeps
    // from being zero.
    k[0] = -phi2Sq * p2Qd - phi1Sq * p2Qd - p2Qd;
    k[1] = 2.0 * p2Cb * d * b + 2.0 * phi2Sq * p2Cb * d * b - 2.0 * phi1 * phi2 * p2Cb * d;
    k[2] = -phi2Sq * p1Sq * p2Sq - phi2Sq * p2Sq * dSq * bSq - phi2Sq * p2Sq * dSq + phi2Sq * p2Qd +
           phi1Sq * p2Qd + 2.0 * p1 * p2Sq * d + 2.0 * phi1 * phi2 * p1 * p2Sq * d * b -
           phi1Sq * p1Sq * p2Sq + 2.0 * phi2Sq * p1 * p2Sq * d - p2Sq * dSq * bSq - 2.0 * p1Sq * p2Sq;
    k[3] = 2.0 * p1Sq * p2 * d * b + 2.0 * phi1 * phi2 * p2Cb * d - 2.0 * phi2Sq * p2Cb * d * b -
           2.0 * p1 * p2 * dSq * b;
    k[4] = -2.0 * phi1 * phi2 * p1 * p2Sq * d * b + phi2Sq * p2Sq * dSq + 2.0 * p1Cb * d - p1Sq * dSq +
           phi2Sq * p1Sq * p2Sq - p1Qd - 2.0 * phi2Sq * p1 * p2Sq * d + phi1Sq * p1Sq * p2Sq +
           phi2Sq * p2Sq * dSq * bSq;

    // Rays in one plane give j.z = 0, so phi1 and phi2 are not finite and end up here, before the
    // root finder runs.
    for (const double coefficient : k) {
        if (!std::isfinite(coefficient)) {
            rotations->clear();
            translations->clear();
            return false;
        }
    }
    std::complex<double> roots[4];
    const int numRoots = QuarticRootsComplex(k, roots);
    rotations->resize(static_cast<std::size_t>(numRoots));
    translations->resize(static_cast<std::size_t>(numRoots));

    for (int r = 0; r < numRoots; ++r) {
        const double cosTheta = roots[r].real();
        const double cotAlpha =
            (-phi1 * p1 / phi2 - cosTheta * p2 + d * b) / (p1 - cosTheta * phi1 * p2 / phi2 - d);
        // The non-negative root is the right one: the third point has z = -p2 * sinTheta in the
        // ray frame, and the swap above put its ray on the negative side.
        const double sinTheta = std::sqrt(1.0 - cosTheta * cosTheta);
        const double sinAlpha = std::sqrt(1.0 / (cotAlpha * cotAlpha + 1.0));
        double cosAlpha = std::sqrt(1.0 - sinAlpha * sinAlpha);
        // sinAlpha is never negative, so the sign of the cotangent belongs to the cosine: cotAlpha
        // = -1 gives 0.707 and -0.707.
        if (cotAlpha < 0.0) cosAlpha = -cosAlpha;

        // By the law of sines, d * m is the distance from w0 to the camera centre. With both
        // angles at 60 degrees m is 1, an equilateral triangle.
        const double m = sinAlpha * b + cosAlpha;
        const Eigen::Vector3d centreInFrame(d * cosAlpha * m, cosTheta * d * sinAlpha * m,
                                            sinTheta * d * sinAlpha * m);
        const Eigen::Vector3d centre = w0 + nMatrix.transpose() * centreInFrame;

        Eigen::Matrix3d q;
        q << -cosAlpha, -sinAlpha * cosTheta, -sinAlpha * sinTheta,  //
            sinAlpha, -cosAlpha * cosTheta, -cosAlpha * sinTheta,    //
            0.0, -sinTheta, cosTheta;
        // Equals t^T * q * nMatrix: world to point frame, to ray frame, to camera.
        const Eigen::Matrix3d rotation = (nMatrix.transpose() * q.transpose() * t).transpose();
        (*rotations)[static_cast<std::size_t>(r)] = rotation;
        (*translations)[static_cast<std::size_t>(r)] = -rotation * centre;
    }
    return numRoots > 0;
}

}  // namespace theia
