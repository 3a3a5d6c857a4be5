// Eigen objects crossing between our code and Ceres (built for baseline
// x86-64, ours possibly for x86-64-v3): matrices Ceres fills and we free, and
// matrices we build that Ceres copies and frees. Either freed by the wrong
// side aborts (glibc: invalid pointer; AddressSanitizer: free of a foreign
// address), so the checks here are also the crash reproducers.

#include "slam/optimization/ceres_eigen.hpp"

#include <memory>
#include <random>
#include <vector>

#include <ceres/manifold.h>
#include <ceres/normal_prior.h>
#include <ceres/problem.h>
#include <gtest/gtest.h>

namespace slam {
namespace optimization {
namespace {

/// r = A x + B q: A on a plain block, B on a quaternion; large enough that
/// every Jacobian lives on the heap.
class Linear final : public ceres::CostFunction {
public:
    Linear(const Eigen::MatrixXd &a, const Eigen::MatrixXd &b) : a_(a), b_(b) {
        set_num_residuals(int(a.rows()));
        mutable_parameter_block_sizes()->push_back(int(a.cols()));
        mutable_parameter_block_sizes()->push_back(4);
    }
    bool Evaluate(const double *const *x, double *r, double **jacobians) const override {
        Eigen::Map<Eigen::VectorXd>(r, a_.rows()) = a_ * Eigen::Map<const Eigen::VectorXd>(x[0], a_.cols()) +
                                                    b_ * Eigen::Map<const Eigen::Vector4d>(x[1]);
        using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
        if (jacobians && jacobians[0]) Eigen::Map<RowMajor>(jacobians[0], a_.rows(), a_.cols()) = a_;
        if (jacobians && jacobians[1]) Eigen::Map<RowMajor>(jacobians[1], b_.rows(), 4) = b_;
        return true;
    }

private:
    Eigen::MatrixXd a_, b_;
};

Eigen::MatrixXd randomMatrix(std::mt19937 &random, int rows, int cols) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::MatrixXd m(rows, cols);
    for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = u(random);
    return m;
}

// The Jacobians Ceres hands back: its own copy of ours (to the bit), Ridders'
// differences of a linear function (to round-off), and both on the
// quaternion's tangent space (Ceres multiplies by the manifold's
// plus-Jacobian). ProbeResults returns all of them as Ceres allocated them.
TEST(CeresEigen, GradientCheckerResultsAreReadAndFreedSoundly) {
    std::mt19937 random(5);
    const int rows = 40, cols = 30;
    const Eigen::MatrixXd a = randomMatrix(random, rows, cols), b = randomMatrix(random, rows, 4);
    const Linear cost(a, b);
    const ceres::EigenQuaternionManifold quaternion;
    const std::vector<const ceres::Manifold *> manifolds = {nullptr, &quaternion};
    const ceres::GradientChecker checker(&cost, &manifolds, ceres::NumericDiffOptions());
    std::vector<double> x(cols, 0.25);
    Eigen::Vector4d q = Eigen::Vector4d(0.1, -0.2, 0.3, 0.9).normalized();  // (x, y, z, w)
    const double *blocks[] = {x.data(), q.data()};
    for (int probe = 0; probe < 3; ++probe) {  // Ceres refills (frees and allocates) on each probe
        ceres_eigen::ProbeResults results;
        checker.Probe(blocks, 1e-7, &results);
        ASSERT_TRUE(results.return_value);
        ASSERT_EQ(results.jacobians.size(), 2u);
        EXPECT_EQ(ceres_eigen::view(results.jacobians[0]), a);
        EXPECT_EQ(ceres_eigen::view(results.jacobians[1]), b);
        EXPECT_LT((ceres_eigen::view(results.numeric_jacobians[0]) - a).cwiseAbs().maxCoeff(), 1e-9);
        Eigen::Matrix<double, 4, 3, Eigen::RowMajor> plus;
        quaternion.PlusJacobian(q.data(), plus.data());
        const Eigen::MatrixXd local = b * plus;
        EXPECT_LT((ceres_eigen::view(results.local_jacobians[1]) - local).cwiseAbs().maxCoeff(), 1e-14);
        EXPECT_LT((ceres_eigen::view(results.local_numeric_jacobians[1]) - local).cwiseAbs().maxCoeff(), 1e-8);
        EXPECT_EQ(ceres_eigen::view(results.residuals).size(), rows);
        x[size_t(probe)] += 1.0;
    }
}

// A prior's matrices go the other way: we allocate them, NormalPrior's
// constructor copies them inside Ceres, and the problem frees its copies there.
TEST(CeresEigen, NormalPriorCopiesAreCeresOwn) {
    std::mt19937 random(7);
    for (int n : {3, 9, 40}) {
        const ceres::Matrix a = randomMatrix(random, n + 2, n);
        const ceres::Vector b = randomMatrix(random, n, 1);
        std::vector<double> x(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) x[size_t(i)] = 0.1 * i;
        double cost = -1.0;
        {
            ceres::Problem problem;
            problem.AddResidualBlock(new ceres::NormalPrior(a, b), nullptr, x.data());
            ASSERT_TRUE(problem.Evaluate(ceres::Problem::EvaluateOptions(), &cost, nullptr, nullptr, nullptr));
        }
        long double expected = 0;
        for (int r = 0; r < n + 2; ++r) {
            long double s = 0;
            for (int c = 0; c < n; ++c) s += (long double)a(r, c) * ((long double)x[size_t(c)] - b[c]);
            expected += s * s;
        }
        EXPECT_NEAR(cost, double(expected / 2), 1e-13 * double(expected)) << n;
    }
}

}  // namespace
}  // namespace optimization
}  // namespace slam
