#include "util/covariance.hpp"

#include <cmath>
#include <limits>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Eigen::Matrix3d diagonal(double a, double b, double c) { return Eigen::Vector3d(a, b, c).asDiagonal(); }

// The information W^T W of a covariance built from its eigenvalues in
// known axes: the inverse variance along each positive one (held at the
// floor), nothing along a zero or negative one, and nothing at all for a
// covariance of zeros or one with a value that is not a number. An axis of
// infinite variance weighs nothing and leaves the others theirs.
TEST(Covariance, InformationDirectionByDirection) {
    const Eigen::Matrix3d axes =
        Eigen::AngleAxisd(0.7, Eigen::Vector3d(1.0, 2.0, -0.5).normalized()).toRotationMatrix();
    const auto turned = [&](double a, double b, double c) {
        return Eigen::Matrix3d(axes * diagonal(a, b, c) * axes.transpose());
    };
    const double floor = 1e-4;  // the variance floor is 1e-8
    struct Case {
        const char *name;
        Eigen::Matrix3d covariance;
        Eigen::Matrix3d information;
    };
    Eigen::Matrix3d infiniteOffDiagonal = diagonal(kInf, 0.01, 0.01);
    infiniteOffDiagonal(0, 1) = infiniteOffDiagonal(1, 0) = kInf;
    Eigen::Matrix3d correlatedWithInfinite = diagonal(kInf, 0.04, 0.01);
    correlatedWithInfinite(0, 1) = correlatedWithInfinite(1, 0) = 0.5;
    Eigen::Matrix3d nanEntry = diagonal(0.01, 0.01, 0.01);
    nanEntry(1, 2) = kNaN;
    const Case cases[] = {
        {"positive, turned", turned(0.04, 0.01, 0.0025), turned(25.0, 100.0, 400.0)},
        {"one negative, turned", turned(0.04, -0.01, 0.0025), turned(25.0, 0.0, 400.0)},
        {"one zero, turned", turned(0.04, 0.0, 0.0025), turned(25.0, 0.0, 400.0)},
        {"two zero, turned", turned(0.0, 0.0, 0.0025), turned(0.0, 0.0, 400.0)},
        {"negative definite", -Eigen::Matrix3d::Identity(), Eigen::Matrix3d::Zero()},
        {"tiny negative", -1e-6 * Eigen::Matrix3d::Identity(), Eigen::Matrix3d::Zero()},
        {"zeros", Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero()},
        {"tiny, held at the floor", 1e-14 * Eigen::Matrix3d::Identity(), 1e8 * Eigen::Matrix3d::Identity()},
        {"tiny beside others", diagonal(0.01, 1e-10, 0.01), diagonal(100.0, 1e8, 100.0)},
        {"infinite vertical", diagonal(0.01, 0.04, kInf), diagonal(100.0, 25.0, 0.0)},
        {"infinite, correlated rest", correlatedWithInfinite, diagonal(0.0, 25.0, 100.0)},
        {"infinite off the diagonal", infiniteOffDiagonal, Eigen::Matrix3d::Zero()},
        {"minus infinity", diagonal(0.01, 0.01, -kInf), Eigen::Matrix3d::Zero()},
        {"not a number", nanEntry, Eigen::Matrix3d::Zero()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::Matrix3d w = util::informationSquareRoot(c.covariance, floor);
        const Eigen::Matrix3d information = w.transpose() * w;
        EXPECT_LT((information - c.information).norm(), 1e-9 * std::max(1.0, c.information.norm()))
            << information << "\nwant\n"
            << c.information;
    }
}

TEST(Covariance, DefectsOfACallersMatrix) {
    const Eigen::Matrix3d axes =
        Eigen::AngleAxisd(0.7, Eigen::Vector3d(1.0, 2.0, -0.5).normalized()).toRotationMatrix();
    // A singular covariance turned in single precision: off symmetric and
    // off semi-definite by its rounding only.
    const Eigen::Matrix3f singleAxes = axes.cast<float>();
    const Eigen::Matrix3d single =
        (singleAxes * Eigen::Vector3f(0.04f, 0.0f, 0.0025f).asDiagonal() * singleAxes.transpose()).cast<double>();
    Eigen::Matrix3d skew = diagonal(0.01, 0.01, 0.01);
    skew(0, 1) = 0.001;
    Eigen::Matrix3d nan = diagonal(0.01, 0.01, 0.01);
    nan(2, 2) = kNaN;
    struct Case {
        const char *name;
        Eigen::Matrix3d covariance;
        std::string defect;
    };
    const Case cases[] = {
        {"zeros", Eigen::Matrix3d::Zero(), ""},
        {"positive", axes * diagonal(0.04, 0.01, 0.0025) * axes.transpose(), ""},
        {"singular in single precision", single, ""},
        {"negative diagonal", diagonal(-0.01, -0.01, -0.01), "is not positive semi-definite (eigenvalue -0.01)"},
        {"one negative, turned", axes * diagonal(0.04, -0.01, 0.0025) * axes.transpose(),
         "is not positive semi-definite (eigenvalue -0.01)"},
        {"not symmetric", skew, "is not symmetric"},
        {"not finite", nan, "is not finite"},
    };
    for (const Case &c : cases) EXPECT_EQ(util::covarianceDefect(c.covariance), c.defect) << c.name;
}

}  // namespace
