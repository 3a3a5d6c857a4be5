/*
 * Exercises the SLAM camera models through their factories: type 0 passes coordinates through,
 * type 1 is a pinhole with four parameters, type 2 a radial (BAL) model with three. A model turns
 * normalized coordinates into model coordinates and back, while one wrapped around a tracker
 * camera also converts between image pixels and model coordinates. The tests set projection
 * against unprojection, analytic derivatives against numeric ones, and wrapped models against the
 * copies taken of them. Random points come from fixed seeds, so a failure repeats.
 */
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map/camera.hpp"
#include "tracker/camera/camera.hpp"

namespace {

using slam::Camera;

// The count handed to the factory is the vector's length, so it must match the type: none for type
// 0, four for type 1, three for type 2. A wrong count ends the process, as the death test shows.
std::unique_ptr<Camera::Model> model(int type, std::vector<double> p) {
    return Camera::Model::create(type, p.data(), int(p.size()));
}

odometry::SlamParameters withModelType(int type) {
    odometry::SlamParameters p;
    p.cameraModelType = type;
    return p;
}

// Builds a 752 x 480 camera whose axes differ: f = 400 gives 404 along y, and the principal point
// lies slightly off the image centre (376, 240). A swap of x and y would therefore change the
// results.
std::shared_ptr<const tracker::Camera> trackerCamera(int model, double f, std::vector<double> coefficients,
                                                     float fieldOfView = 180.0f) {
    api::CameraIntrinsics i;
    i.model = model;
    i.focalLengthX = f;
    i.focalLengthY = f * 1.01;
    i.principalPointX = 376.3;
    i.principalPointY = 239.6;
    i.distortionCoefficients = std::move(coefficients);
    i.fieldOfView = fieldOfView;
    return tracker::Camera::build(i, 752, 480);
}

TEST(SlamCameraModels, PinholeProjectsAndUnprojectsTheExample) {
    auto pinhole = model(1, {500, 500, 320, 240});
    Eigen::Vector2d projected;
    // 500 * 0.1 + 320 = 370 and 500 * -0.2 + 240 = 140. The null pointers mean that no derivatives
    // are wanted.
    ASSERT_TRUE(pinhole->project({0.1, -0.2}, &projected, nullptr, nullptr));
    EXPECT_NEAR(projected.x(), 370.0, 1e-12);
    EXPECT_NEAR(projected.y(), 140.0, 1e-12);
    Eigen::Vector2d normalized;
    ASSERT_TRUE(pinhole->unproject({370.0f, 140.0f}, &normalized));
    EXPECT_NEAR(normalized.x(), 0.1, 1e-12);
    EXPECT_NEAR(normalized.y(), -0.2, 1e-12);
    EXPECT_EQ(pinhole->type(), 1);
    EXPECT_EQ(pinhole->parameterCount(), 4);
}

TEST(SlamCameraModels, UnprojectionEdgeCases) {
    struct Case {
        const char *name;
        int type;
        std::vector<double> parameters;
        Eigen::Vector2f model;
        bool ok;
        Eigen::Vector2d normalized;
    };
    // The first row works out as 4 / 2 = 2 and the negative focal length as 4 / -2 = -2, so a
    // minus sign is no ground for refusal. A focal length of 1e-7 is refused although it is not
    // zero: the limit is on how small it is.
    const Case cases[] = {
        {"BAL without distortion: one Newton step", 2, {2, 0, 0}, {4, 0}, true, {2, 0}},
        {"BAL at the origin", 2, {300, -0.3, 0.1}, {0, 0}, true, {0, 0}},
        {"BAL focal length 1e-7", 2, {1e-7, 0, 0}, {4, 0}, false, {0, 0}},
        {"BAL negative focal length", 2, {-2, 0, 0}, {4, 0}, true, {-2, 0}},
        {"pinhole fx = 0", 1, {0, 500, 320, 240}, {370, 140}, false, {0, 0}},
        {"pinhole fy = 1e-7", 1, {500, 1e-7, 320, 240}, {370, 140}, false, {0, 0}},
        {"normalized", 0, {}, {0.25f, -3.5f}, true, {0.25, -3.5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = model(c.type, c.parameters);
        // Starts at a value that no row expects, so a model that reports success without writing
        // its result fails the comparison.
        Eigen::Vector2d out(7, 7);
        EXPECT_EQ(m->unproject(c.model, &out), c.ok);
        if (c.ok) {
            EXPECT_LT((out - c.normalized).norm(), 1e-12);
        }
    }
}

TEST(SlamCameraModels, BalNewtonFailsWhereTheDistortionFoldsOver) {
    // With k1 = -1 the derivative 1 - 3 r² vanishes at r = 1/sqrt(3): a model
    // point beyond the fold has no preimage and the iteration cannot converge.
    auto bal = model(2, {1.0, -1.0, 0.0});
    Eigen::Vector2d out;
    // The distorted radius r - r³ peaks at r = 0.577 with about 0.385, so no radius reaches 0.5.
    EXPECT_FALSE(bal->unproject({0.5f, 0.0f}, &out));
}

TEST(SlamCameraModels, BalUnprojectInvertsProject) {
    // Before scaling by the focal length, the slope of the distorted radius is 1 - 0.9 r² + 0.5
    // r⁴, which stays above 0.59 for every r. The radius thus grows steadily and has no fold,
    // unlike in the test before.
    auto bal = model(2, {400.0, -0.3, 0.1});
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> radius(0.0, 1.5), angle(-M_PI, M_PI);
    for (int i = 0; i < 2000; ++i) {
        const double r = radius(rng), a = angle(rng);
        const Eigen::Vector2d normalized(r * std::cos(a), r * std::sin(a));
        Eigen::Vector2d projected, back;
        ASSERT_TRUE(bal->project(normalized, &projected, nullptr, nullptr));
        ASSERT_TRUE(bal->unproject(projected.cast<float>(), &back)) << r;
        // Float model coordinates limit the round trip to about 1e-7 here.
        EXPECT_LT((back - normalized).norm(), 1e-6) << r;
    }
}

TEST(SlamCameraModels, ProjectJacobiansMatchCentralDifferences) {
    // Each entry pairs a list holding the model type with the list of its parameters.
    const std::vector<std::vector<double>> models[] = {{{1}, {480.0, 510.0, 320.5, 241.0}},
                                                       {{2}, {420.0, -0.3, 0.1}},
                                                       {{2}, {1.3, 0.05, -0.02}},
                                                       {{0}, {}}};
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> coordinate(-1.0, 1.0);
    for (const auto &spec : models) {
        const int type = int(spec[0][0]);
        auto m = model(type, spec[1]);
        SCOPED_TRACE(type);
        const int n = m->parameterCount();
        // Rounding limits how small h can be: values near 800 carry an error of about 1e-13, which
        // divided by 2h = 2e-5 gives 5e-9. A much smaller h would push that past the 1e-7
        // tolerance.
        const double h = 1e-5;
        for (int i = 0; i < 1000; ++i) {
            // y drawn first, in a statement of its own (here and below), so
            // that every compiler tests the same points.
            const double y = coordinate(rng);
            const Eigen::Vector2d x(coordinate(rng), y);
            Eigen::Matrix2d dNormalized;
            // Two numbers per parameter, x before y. Type 0 has no parameters but still gets a
            // non-empty vector; the call passes null for it.
            std::vector<double> dParameters(2 * std::max(n, 1), 0.0);
            Eigen::Vector2d value;
            ASSERT_TRUE(m->project(x, &value, &dNormalized, n ? dParameters.data() : nullptr));
            // Relative above 1, absolute below: a derivative of 480 may be off by 4.8e-5, one of
            // 0.3 by 1e-7.
            auto near = [](double analytic, double numeric) {
                return std::abs(analytic - numeric) <= 1e-7 * std::max(1.0, std::abs(analytic));
            };
            for (int j = 0; j < 2; ++j) {
                Eigen::Vector2d plus, minus;
                m->project(x + h * Eigen::Vector2d::Unit(j), &plus, nullptr, nullptr);
                m->project(x - h * Eigen::Vector2d::Unit(j), &minus, nullptr, nullptr);
                const Eigen::Vector2d numeric = (plus - minus) / (2 * h);
                for (int r = 0; r < 2; ++r) ASSERT_TRUE(near(dNormalized(r, j), numeric(r))) << r << j;
            }
            for (int j = 0; j < n; ++j) {
                double *p = m->parameters();
                const double saved = p[j];
                Eigen::Vector2d plus, minus;
                p[j] = saved + h;
                m->project(x, &plus, nullptr, nullptr);
                p[j] = saved - h;
                m->project(x, &minus, nullptr, nullptr);
                // Puts back the saved number itself; adding and subtracting h could leave a
                // rounding error that builds up over the 1000 points.
                p[j] = saved;
                const Eigen::Vector2d numeric = (plus - minus) / (2 * h);
                for (int r = 0; r < 2; ++r) ASSERT_TRUE(near(dParameters[2 * j + r], numeric(r))) << r << j;
            }
        }
    }
}

TEST(SlamCameraModels, PixelScaleIsFrozenAtFirstUse) {
    auto pinhole = model(1, {400, 420, 320, 240});
    auto bal = model(2, {300, 0, 0});
    // This first call fixes the scale at the x focal length, 400; the y focal length 420 plays no
    // part.
    EXPECT_TRUE(pinhole->pixelScale().isApprox(400.0f * Eigen::Matrix2f::Identity()));
    pinhole->parameters()[0] = 410;
    EXPECT_TRUE(pinhole->pixelScale().isApprox(400.0f * Eigen::Matrix2f::Identity()));
    // Not asked before the change: the scale is taken at the first call.
    bal->parameters()[0] = 310;
    EXPECT_TRUE(bal->pixelScale().isApprox(310.0f * Eigen::Matrix2f::Identity()));

    auto wrapped = Camera::Model::createWrapped(withModelType(1), trackerCamera(0, 400, {}));
    // A wrapped model works on normalized coordinates, so the tracker camera's focal length of 400
    // does not enter its scale.
    EXPECT_TRUE(wrapped->pixelScale().isIdentity());
    EXPECT_TRUE(model(0, {})->pixelScale().isIdentity());
}

TEST(SlamCameraModels, WrappedModelsStartAsTheIdentityCorrection) {
    const int counts[] = {0, 4, 3};
    for (int type = 0; type < 3; ++type) {
        auto wrapped = Camera::Model::createWrapped(withModelType(type), trackerCamera(0, 400, {}));
        EXPECT_EQ(wrapped->type(), type);
        EXPECT_EQ(wrapped->parameterCount(), counts[type]);
        for (const Eigen::Vector2d &n : {Eigen::Vector2d(0.3, -0.7), Eigen::Vector2d(-1.2, 0.05)}) {
            Eigen::Vector2d projected;
            ASSERT_TRUE(wrapped->project(n, &projected, nullptr, nullptr));
            EXPECT_LT((projected - n).norm(), 1e-15) << type;
        }
    }
}

TEST(SlamCameraModels, WrappedModelRoundTripsFisheyePixels) {
    // Kannala-Brandt with a 150 degree field of view.
    auto camera = trackerCamera(1, 350, {0.012, -0.035, 0.011, -0.0015}, 150.0f);
    auto wrapped = Camera::Model::createWrapped(withModelType(2), camera);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> x(0.0f, 751.0f), y(0.0f, 479.0f);
    int converted = 0;
    for (int i = 0; i < 10000; ++i) {
        const float row = y(rng);
        const Eigen::Vector2f pixel(x(rng), row);
        Eigen::Vector2f m, back;
        // Pixels that cannot be converted are skipped, and the count after the loop keeps the test
        // from passing on too few.
        if (!wrapped->imageToModel(pixel, &m)) continue;
        ++converted;
        // Model coordinates are the tracker camera's normalized coordinates.
        Eigen::Vector3d ray;
        ASSERT_TRUE(camera->pixelToRay(pixel.cast<double>(), ray));
        // Dividing by z brings the ray to the plane z = 1, where x and y are the normalized
        // coordinates.
        EXPECT_LT((m.cast<double>() - ray.head<2>() / ray.z()).norm(), 1e-5);
        ASSERT_TRUE(wrapped->modelToImage(m, &back));
        EXPECT_LT((back - pixel).norm(), 1e-4) << pixel.transpose();
    }
    EXPECT_GT(converted, 9000);
}

TEST(SlamCameraModels, CopiesBecomeStandAloneModels) {
    auto tracker = trackerCamera(0, 400, {});
    for (int type = 0; type < 3; ++type) {
        SCOPED_TRACE(type);
        Camera original;
        original.id = 7;
        original.pose.translation = Eigen::Vector3d(0.1, 0.2, 0.3);
        original.model = Camera::Model::createWrapped(withModelType(type), tracker);
        // Type 0 has no parameter to write. For the others 1.25 differs from the identity start,
        // so a copy that fell back to the starting values would be noticed.
        if (type > 0) original.model->parameters()[0] = 1.25;

        const Camera copy(original);
        Camera assigned;
        assigned = original;
        for (const Camera *c : {&copy, const_cast<const Camera *>(&assigned)}) {
            EXPECT_EQ(c->id, 7);
            EXPECT_EQ(c->pose.translation, original.pose.translation);
            ASSERT_TRUE(c->model);
            // Different addresses show that the copy has a model of its own instead of sharing the
            // original's.
            EXPECT_NE(c->model.get(), original.model.get());
            EXPECT_EQ(c->model->type(), type);
            ASSERT_EQ(c->model->parameterCount(), original.model->parameterCount());
            for (int i = 0; i < c->model->parameterCount(); ++i) {
                EXPECT_EQ(c->model->parameters()[i], original.model->parameters()[i]);
            }
            // For types 1 and 2 a copy's image and model coordinates coincide, even at a negative
            // y outside the image.
            const Eigen::Vector2f point(123.5f, -4.25f);
            Eigen::Vector2f image(0, 0);
            if (type == 0) {
                // The stand-alone normalized model has no image geometry.
                EXPECT_FALSE(c->model->modelToImage(point, &image));
                EXPECT_FALSE(c->model->imageToModel(point, &image));
            } else {
                ASSERT_TRUE(c->model->modelToImage(point, &image));
                EXPECT_EQ(image, point);
                ASSERT_TRUE(c->model->imageToModel(point, &image));
                EXPECT_EQ(image, point);
            }
        }
    }
    // A camera without a model must copy to one without a model instead of following the null
    // pointer.
    Camera empty;
    const Camera emptyCopy(empty);
    EXPECT_FALSE(emptyCopy.model);
}

/// Counts project calls; projects as the normalized model.
class CountingModel final : public Camera::Model {
public:
    // Mutable because project is const and yet has to count.
    mutable int projections = 0;
    int type() const override { return 0; }
    int parameterCount() const override { return 0; }
    double *parameters() override { return nullptr; }
    bool modelToImage(const Eigen::Vector2f &, Eigen::Vector2f *) const override { return false; }
    bool imageToModel(const Eigen::Vector2f &, Eigen::Vector2f *) const override { return false; }
    bool project(const Eigen::Vector2d &n, Eigen::Vector2d *m, Eigen::Matrix2d *, double *) const override {
        ++projections;
        *m = n;
        return true;
    }
    bool unproject(const Eigen::Vector2f &m, Eigen::Vector2d *n) const override {
        *n = m.cast<double>();
        return true;
    }
    Eigen::Matrix2f pixelScale() const override { return Eigen::Matrix2f::Identity(); }
};

TEST(SlamCameraModels, RaysAndPointProjection) {
    CountingModel counting;
    Eigen::Vector2f out(9, 9);
    // Depths 0, 9e-7 and -3 are refused before the model is asked, which the count of 0 below
    // confirms. 9e-7 shows that the limit lies a little above zero.
    EXPECT_FALSE(counting.projectToPixel({1, 2, 0}, &out));
    EXPECT_FALSE(counting.projectToPixel({1, 2, 9e-7}, &out));
    EXPECT_FALSE(counting.projectToPixel({1, 2, -3}, &out));
    EXPECT_EQ(counting.projections, 0);
    ASSERT_TRUE(counting.projectToPixel({1, 2, 4}, &out));
    EXPECT_EQ(out, Eigen::Vector2f(0.25f, 0.5f));
    EXPECT_EQ(counting.projections, 1);

    auto pinhole = model(1, {500, 400, 320, 240});
    Eigen::Vector3d ray;
    ASSERT_TRUE(pinhole->pixelToRay({370, 160}, &ray));
    EXPECT_NEAR(ray.norm(), 1.0, 1e-12);
    // (370 - 320) / 500 = 0.1 and (160 - 240) / 400 = -0.2 at depth 1, then scaled to length 1.
    EXPECT_LT((ray - Eigen::Vector3d(0.1, -0.2, 1.0).normalized()).norm(), 1e-12);
    // The factor 3 cancels in the division by depth. The looser 1e-4 fits float pixels, whose
    // spacing near 370 is about 3e-5.
    ASSERT_TRUE(pinhole->projectToPixel(3.0 * ray, &out));
    EXPECT_LT((out - Eigen::Vector2f(370, 160)).norm(), 1e-4);
    EXPECT_FALSE(model(1, {0, 400, 320, 240})->pixelToRay({370, 160}, &ray));
}

// EXPECT_DEATH runs its statement in a child process and matches the error output, so the aborts
// leave this process running.
TEST(SlamCameraModelsDeathTest, FactoriesRefuseWhatTheyCannotBuild) {
    const double p[4] = {500, 500, 320, 240};
    EXPECT_DEATH(Camera::Model::create(1, p, 3), "Lumorix ERROR: x:29");
    EXPECT_DEATH(Camera::Model::create(0, p, 1), "Lumorix ERROR: x:29");
    // 3 and -1 lie just outside the range 0 to 2 on either side.
    EXPECT_DEATH(Camera::Model::create(3, p, 0), "Lumorix ERROR: not implemented");
    EXPECT_DEATH(Camera::Model::create(-1, p, 0), "Lumorix ERROR: not implemented");
    EXPECT_DEATH(Camera::Model::createWrapped(withModelType(3), trackerCamera(0, 400, {})),
                 "Lumorix ERROR: not supported");
}

}  // namespace
