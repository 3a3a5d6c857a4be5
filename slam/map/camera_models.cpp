// The projection models of SLAM map cameras: the normalized, pinhole and BAL
// models, their pixel-coordinate (stand-alone) and wrapped (tracker-camera)
// forms, and the factories.

#include <algorithm>
#include <array>
#include <cmath>

#include "parameters/parameters.hpp"
#include "slam/map/camera.hpp"
#include "tracker/camera/camera.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

// Smallest focal length, in magnitude, that unproject will divide by. The tests use the absolute
// value, so a negative focal length passes.
constexpr double kMinFocal = 1e-6;

/// N double parameters and the type tag.
template <int N, int T>
class ModelBase : public Camera::Model {
public:
    int type() const override { return T; }
    int parameterCount() const override { return N; }
    // With N = 0 there is no element to point at, hence the null that callers must expect from
    // type 0.
    double *parameters() override { return N > 0 ? params_.data() : nullptr; }

    /// Copies the parameters; a count other than N is the check x:29.
    void setParameters(const double *parameters, int count) {
        // Checked before the copy, which reads exactly N values. For N = 0 nothing is read, so the
        // pointer may be null.
        LUMORIX_ASSERT(count == N, 29);
        std::copy(parameters, parameters + N, params_.begin());
    }

protected:
    // Starts as zeros, so pinhole and BAL models need setParameters before use; with a zero focal
    // length their unproject returns false.
    std::array<double, N> params_{};
};

// Model coordinates equal normalized coordinates here. There are no parameters, so project leaves
// the parameter Jacobian argument untouched.
class NormalizedModel : public ModelBase<0, 0> {
public:
    /// A stand-alone normalized model has no image geometry: a copied or loaded
    /// camera of type 0 answers "no" instead of ending the process.
    bool modelToImage(const Eigen::Vector2f &, Eigen::Vector2f *) const override { return false; }
    bool imageToModel(const Eigen::Vector2f &, Eigen::Vector2f *) const override { return false; }

    bool project(const Eigen::Vector2d &normalized, Eigen::Vector2d *model, Eigen::Matrix2d *dModelDNormalized,
                 double *) const override {
        if (model) *model = normalized;
        if (dModelDNormalized) dModelDNormalized->setIdentity();
        return true;
    }
    bool unproject(const Eigen::Vector2f &model, Eigen::Vector2d *normalized) const override {
        *normalized = model.cast<double>();
        return true;
    }
    Eigen::Matrix2f pixelScale() const override { return Eigen::Matrix2f::Identity(); }
};

// Scales and shifts each axis on its own. The wrapped form uses this class directly, while the
// pixel form adds the image mapping and replaces pixelScale.
class NormalizedPinholeModel : public ModelBase<4, 1> {
public:
    bool project(const Eigen::Vector2d &n, Eigen::Vector2d *model, Eigen::Matrix2d *dModelDNormalized,
                 double *dModelDParameters) const override {
        const double fx = params_[0], fy = params_[1], cx = params_[2], cy = params_[3];
        if (model) *model = Eigen::Vector2d(fx * n.x() + cx, fy * n.y() + cy);
        // The stream form fills the matrix row by row, unlike the parameter Jacobian below.
        if (dModelDNormalized) *dModelDNormalized << fx, 0.0, 0.0, fy;
        if (dModelDParameters) {
            double *j = dModelDParameters;  // column-major 2x4
            // Each pair is one parameter's effect on (x, y). At n = (0.5, -0.25) the fx column is
            // (0.5, 0) and the fy column is (0, -0.25).
            j[0] = n.x(), j[1] = 0.0;
            j[2] = 0.0, j[3] = n.y();
            j[4] = 1.0, j[5] = 0.0;
            j[6] = 0.0, j[7] = 1.0;
        }
        return true;
    }
    bool unproject(const Eigen::Vector2f &model, Eigen::Vector2d *normalized) const override {
        const double fx = params_[0], fy = params_[1], cx = params_[2], cy = params_[3];
        // Both axes are divided, so the smaller magnitude decides.
        if (std::min(std::abs(fx), std::abs(fy)) < kMinFocal) return false;
        *normalized = Eigen::Vector2d((double(model.x()) - cx) / fx, (double(model.y()) - cy) / fy);
        return true;
    }
    Eigen::Matrix2f pixelScale() const override { return Eigen::Matrix2f::Identity(); }
};

// Radial model without an offset: a point is scaled along its own direction, so the origin maps to
// the origin. Projection is closed-form, but the inverse needs an iteration.
class NormalizedBALModel : public ModelBase<3, 2> {
public:
    bool project(const Eigen::Vector2d &n, Eigen::Vector2d *model, Eigen::Matrix2d *dModelDNormalized,
                 double *dModelDParameters) const override {
        const double f = params_[0], k1 = params_[1], k2 = params_[2];
        const double r2 = n.squaredNorm(), r4 = r2 * r2;
        // With f = 500, k1 = 0.1, k2 = 0 and n = (0.5, 0), r2 is 0.25 and d is 1.025, so the model
        // point is (256.25, 0).
        const double d = 1.0 + k1 * r2 + k2 * r4;
        if (model) *model = f * d * n;
        if (dModelDNormalized) {
            // The gradient of d with respect to n is g * n. The product rule then adds d on the
            // diagonal only, and both off-diagonal terms equal f * g * x * y.
            const double g = 2.0 * (k1 + 2.0 * k2 * r2);
            *dModelDNormalized << f * (d + n.x() * g * n.x()), f * n.x() * g * n.y(),  //
                f * n.y() * g * n.x(), f * (d + n.y() * g * n.y());
        }
        if (dModelDParameters) {
            double *j = dModelDParameters;  // column-major 2x3
            // Columns for f, k1 and k2 in that order; the k columns carry f because the distortion
            // is applied before the focal scaling.
            j[0] = d * n.x(), j[1] = d * n.y();
            j[2] = f * r2 * n.x(), j[3] = f * r2 * n.y();
            j[4] = f * r4 * n.x(), j[5] = f * r4 * n.y();
        }
        return true;
    }

    bool unproject(const Eigen::Vector2f &model, Eigen::Vector2d *normalized) const override {
        const double f = params_[0], k1 = params_[1], k2 = params_[2];
        if (std::abs(f) < kMinFocal) return false;
        // Still distorted, but on the same line through the origin as the wanted point, so only
        // the radius has to be solved for.
        const Eigen::Vector2d d = model.cast<double>() / f;
        // |d| without overflow.
        const double scale = std::max(std::abs(d.x()), std::abs(d.y()));
        // At the exact center scale is 0, and the test avoids 0 / 0. The result below is then the
        // zero vector.
        const double rd = scale > 0.0 ? scale * (d / scale).norm() : 0.0;
        // Newton iteration on r (1 + k1 r² + k2 r⁴) = rd.
        double r = rd;
        // Starting from rd is exact without distortion: the first residual is 0 and the loop ends
        // at once.
        bool converged = false;
        for (int step = 0; step < 20; ++step) {
            const double r2 = r * r, r4 = r2 * r2;
            // Derivative of r + k1 r³ + k2 r⁵, the left side of the equation being solved.
            const double h = 1.0 + 3.0 * k1 * r2 + 5.0 * k2 * r4;
            // A step divided by a derivative this small would throw r far away, so the search
            // stops before the output is written.
            if (std::abs(h) < 1e-6) return false;
            const double e = r * (1.0 + k1 * r2 + k2 * r4) - rd;
            r -= e / h;
            // The residual belongs to r before this step, so the returned r is one update better
            // than the one tested. With k1 = 0.1, k2 = 0 and rd = 0.5125, r goes to about 0.50002,
            // and the second step passes the test and ends near 0.5.
            if (std::abs(e) < 1e-4) {
                converged = true;
                break;
            }
        }
        *normalized = rd > 0.0 ? Eigen::Vector2d(r * d / rd) : Eigen::Vector2d::Zero();
        return converged;
    }
    Eigen::Matrix2f pixelScale() const override { return Eigen::Matrix2f::Identity(); }
};

/// Freezes the focal length at the first pixelScale() call, so that later
/// edits of the parameters by the optimizer do not change residual weights.
template <class X>
class StoreInitialFocalLengthHack : public X {
public:
    Eigen::Matrix2f pixelScale() const override {
        // The first call must come after setParameters, or a zero focal length is frozen. If f is
        // 500 now and is later refined to 510, the scale stays 500. The state belongs to the
        // object, so a copied camera freezes the value it was copied with.
        if (!initialFocalStored_) {
            initialFocal_ = float(this->params_[0]);
            initialFocalStored_ = true;
        }
        return focalScale(initialFocal_);
    }
    // Turns the frozen focal length into the weight matrix; the derived class decides its shape.
    virtual Eigen::Matrix2f focalScale(float focal) const = 0;

private:
    // Mutable because pixelScale is const yet has to record its first call.
    mutable bool initialFocalStored_ = false;
    mutable float initialFocal_ = -1.0f;
};

/// Model coordinates are image pixels.
template <class X>
class PixelCoordinateModel : public StoreInitialFocalLengthHack<X> {
public:
    bool modelToImage(const Eigen::Vector2f &model, Eigen::Vector2f *image) const override {
        *image = model;
        return true;
    }
    bool imageToModel(const Eigen::Vector2f &image, Eigen::Vector2f *model) const override {
        *model = image;
        return true;
    }
    Eigen::Matrix2f focalScale(float s) const override {
        Eigen::Matrix2f m;
        // The same scale serves both axes, so a pinhole's fy has no influence. The off-diagonal
        // products are 0 for a finite s.
        m << s, s * 0.0f, s * 0.0f, s;
        return m;
    }
};

// Takes its projection from the normalized class and its image mapping and frozen scale from the
// layers above it.
class PinholeModel final : public PixelCoordinateModel<NormalizedPinholeModel> {};
class BALModel final : public PixelCoordinateModel<NormalizedBALModel> {};

/// Attached to a live tracker camera: model coordinates are its normalized
/// (undistorted) coordinates.
template <class X>
class WrappedModel final : public X {
public:
    // Shared ownership keeps the tracker camera alive as long as the model. It must not be null,
    // since both conversions dereference it.
    explicit WrappedModel(std::shared_ptr<const tracker::Camera> camera) : camera_(std::move(camera)) {}

    bool modelToImage(const Eigen::Vector2f &model, Eigen::Vector2f *image) const override {
        // The model point is read as lying on the plane Z = 1; the tracker camera is given a unit
        // ray.
        const Eigen::Vector3d ray = Eigen::Vector3d(model.x(), model.y(), 1.0).normalized();
        Eigen::Vector2d pixel;
        if (!camera_->rayToPixel(ray, pixel)) return false;
        *image = pixel.cast<float>();
        return true;
    }
    bool imageToModel(const Eigen::Vector2f &image, Eigen::Vector2f *model) const override {
        Eigen::Vector2d normalized;
        // On failure the output keeps its old value.
        if (!camera_->pixelToNormalized(image.cast<double>(), normalized)) return false;
        *model = normalized.cast<float>();
        return true;
    }

private:
    std::shared_ptr<const tracker::Camera> camera_;
};

}  // namespace

Camera::Model::~Model() = default;

// Dividing by the length of (x, y, 1) gives the unit ray: n = (0.75, 0) has length 1.25 and yields
// (0.6, 0, 0.8).
bool Camera::Model::pixelToRay(const Eigen::Vector2f &model, Eigen::Vector3d *ray) const {
    Eigen::Vector2d n;
    // This also drops a BAL estimate that did not converge, although n has been written by then.
    if (!unproject(model, &n)) return false;
    *ray = Eigen::Vector3d(n.x(), n.y(), 1.0) / std::sqrt(n.squaredNorm() + 1.0);
    return true;
}

bool Camera::Model::projectToPixel(const Eigen::Vector3d &point, Eigen::Vector2f *model) const {
    // Guards the division by Z and rejects points behind the camera.
    if (point.z() < 1e-6) return false;
    Eigen::Vector2d m;
    // The point (1, 2, 4) is projected from (0.25, 0.5). No Jacobians are wanted, hence the nulls.
    if (!project(point.head<2>() / point.z(), &m, nullptr, nullptr)) return false;
    *model = m.cast<float>();
    return true;
}

// Types 1 and 2 become the pixel-coordinate classes, whose pixelScale follows the first parameter.
std::unique_ptr<Camera::Model> Camera::Model::create(int type, const double *parameters, int count) {
    switch (type) {
    case odometry::CameraModelType::NORMALIZED: {
        auto model = std::make_unique<NormalizedModel>();
        model->setParameters(parameters, count);
        return model;
    }
    case odometry::CameraModelType::PINHOLE: {
        auto model = std::make_unique<PinholeModel>();
        model->setParameters(parameters, count);
        return model;
    }
    case odometry::CameraModelType::BAL: {
        auto model = std::make_unique<BALModel>();
        model->setParameters(parameters, count);
        return model;
    }
    }
    LUMORIX_FATAL("not implemented");
}

// Wraps the normalized classes, not the pixel ones, so pixelScale stays the identity even after
// the parameters are refined.
std::unique_ptr<Camera::Model> Camera::Model::createWrapped(const odometry::SlamParameters &parameters,
                                                            std::shared_ptr<const tracker::Camera> camera) {
    switch (parameters.cameraModelType) {
    case odometry::CameraModelType::NORMALIZED:
        return std::make_unique<WrappedModel<NormalizedModel>>(std::move(camera));
    case odometry::CameraModelType::PINHOLE: {
        auto model = std::make_unique<WrappedModel<NormalizedPinholeModel>>(std::move(camera));
        // Unit focal lengths and no offset make project return its input, so the correction starts
        // neutral.
        const double initial[4] = {1.0, 1.0, 0.0, 0.0};
        model->setParameters(initial, 4);
        return model;
    }
    case odometry::CameraModelType::BAL: {
        auto model = std::make_unique<WrappedModel<NormalizedBALModel>>(std::move(camera));
        // With f = 1 and both coefficients 0, d is 1 and the mapping is again the identity.
        const double initial[3] = {1.0, 0.0, 0.0};
        model->setParameters(initial, 3);
        return model;
    }
    }
    LUMORIX_FATAL("not supported");
}

Camera::Camera(const Camera &other) : id(other.id), pose(other.pose) {
    // Rebuilding by type keeps the projection, but a wrapped pinhole or BAL model comes back as a
    // pixel-coordinate one: modelToImage then copies its input and pixelScale reads the first
    // parameter.
    if (other.model) model = Model::create(other.model->type(), other.model->parameters(), other.model->parameterCount());
}

Camera &Camera::operator=(const Camera &other) {
    // Self-assignment must skip the rebuild, which would detach a wrapped model from its tracker
    // camera.
    if (this != &other) {
        id = other.id;
        pose = other.pose;
        model = other.model ? Model::create(other.model->type(), other.model->parameters(),
                                            other.model->parameterCount())
                            : nullptr;
    }
    return *this;
}

}  // namespace slam
