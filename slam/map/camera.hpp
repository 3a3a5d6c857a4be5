#ifndef LUMORIX_SLAM_CAMERA_HPP
#define LUMORIX_SLAM_CAMERA_HPP

// A camera of the SLAM map and its projection model.
//
// A model maps between three coordinate spaces:
//  - normalized coordinates (x, y) = (X / Z, Y / Z) of a camera-frame point;
//  - model coordinates: the two floats in which the map stores key points and
//    in which reprojection errors are measured;
//  - image pixels of the tracker camera that produced the key points, when the
//    model is attached ("wrapped") to one.
//
// Wrapped models (createWrapped) use the tracker camera's normalized
// coordinates as model coordinates; their parameters are a small correction
// the map optimizer may refine. Stand-alone models (create) are built from a
// type and a parameter vector, e.g. when a map is loaded or a camera copied:
// type 0 is the normalized model, 1 the pinhole and 2 the BAL model, whose
// model coordinates are pixels. project / unproject depend only on the type
// and the parameters, so a reloaded map projects its key points as before;
// only modelToImage / imageToModel of a wrapped model are not carried over.
//
// Types and parameters:
//   0 normalized  (none)
//   1 pinhole     fx, fy, cx, cy
//   2 BAL         f, k1, k2   (one focal length, two radial coefficients)
//
// Models are used from the SLAM thread only; the first pixelScale() call of a
// pixel-coordinate model writes its frozen focal length.

#include <memory>

#include <Eigen/Core>

#include "util/transform.hpp"

namespace odometry {
struct SlamParameters;
}
namespace tracker {
class Camera;
}

namespace slam {

/// One camera of the rig. Copying copies id and pose and clones the model as
/// a stand-alone model of the same type and parameters (a wrapped model's copy
/// is no longer attached to the tracker camera).
struct Camera {
    class Model {
    public:
        /// 0 normalized, 1 pinhole, 2 BAL.
        virtual int type() const = 0;
        virtual int parameterCount() const = 0;
        /// The parameter array, edited in place by the optimizer; null for the
        /// normalized models.
        virtual double *parameters() = 0;
        const double *parameters() const { return const_cast<Model *>(this)->parameters(); }

        /// Model coordinates to image pixels. Pixel-coordinate models copy the
        /// input; wrapped models go through the tracker camera (the model's
        /// parameters are not applied). False when the tracker camera cannot
        /// project, and for a stand-alone normalized model, which has no image
        /// geometry.
        virtual bool modelToImage(const Eigen::Vector2f &model, Eigen::Vector2f *image) const = 0;
        /// Image pixels to model coordinates; false as above.
        virtual bool imageToModel(const Eigen::Vector2f &image, Eigen::Vector2f *model) const = 0;

        /// Normalized coordinates to model coordinates. Optional Jacobians (null
        /// = not wanted): dModelDNormalized (2x2) and dModelDParameters, 2 x
        /// parameterCount() doubles stored column by column (columns in
        /// parameter order). Always true for the built-in models.
        virtual bool project(const Eigen::Vector2d &normalized, Eigen::Vector2d *model,
                             Eigen::Matrix2d *dModelDNormalized, double *dModelDParameters) const = 0;
        /// Model coordinates to normalized coordinates. False on a focal length
        /// below 1e-6 in magnitude, and for BAL on a vanishing Newton derivative
        /// (output untouched) or a Newton iteration that did not converge within
        /// 20 steps (output written all the same).
        virtual bool unproject(const Eigen::Vector2f &model, Eigen::Vector2d *normalized) const = 0;

        /// Weight basis of reprojection residuals: identity for normalized and
        /// wrapped models; for pixel-coordinate models the first parameter (fx or
        /// f) at the first call times the identity, frozen from then on.
        virtual Eigen::Matrix2f pixelScale() const = 0;

        virtual ~Model();

        /// Unit ray (x, y, 1) / |(x, y, 1)| of the unprojected model point;
        /// false when unproject fails.
        bool pixelToRay(const Eigen::Vector2f &model, Eigen::Vector3d *ray) const;
        /// Model coordinates of a camera-frame point; false when Z < 1e-6 (the
        /// model is not asked) or project fails.
        bool projectToPixel(const Eigen::Vector3d &point, Eigen::Vector2f *model) const;

        /// Stand-alone model of the type with the given parameters. Fatal
        /// "not implemented" for an unknown type, "x:29" for a parameter count
        /// that does not match the type.
        static std::unique_ptr<Model> create(int type, const double *parameters, int count);
        /// Model attached to a live tracker camera, of the kind `cameraModelType`
        /// selects: 0 normalized, 1 pinhole (1, 1, 0, 0), 2 BAL (1, 0, 0); fatal
        /// "not supported" otherwise.
        static std::unique_ptr<Model> createWrapped(const odometry::SlamParameters &parameters,
                                                    std::shared_ptr<const tracker::Camera> camera);
    };

    int id = 0;
    /// Key-frame body coordinates to this camera's coordinates.
    util::SE3 pose;
    /// Null until set.
    std::unique_ptr<Model> model;

    Camera() = default;
    Camera(const Camera &other);
    Camera &operator=(const Camera &other);
    Camera(Camera &&) = default;
    Camera &operator=(Camera &&) = default;
};

}  // namespace slam

#endif
