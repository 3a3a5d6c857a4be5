/*
 * Builds small synthetic problems, hands them to the adapter and compares the outcome with answers
 * known in advance: a circular pose graph, a single pose pulled to a prior, and a point seen by a
 * camera. The parameter blocks live in the fixtures and the adapter gets raw pointers to them, so
 * a solve overwrites the fixtures in place and they must not move while a problem is in use. Each
 * problem registers its blocks first, then the residuals over them, and then solves or evaluates;
 * an adapter used again is reset in between. Further tests cover result codes, solver choice,
 * silence and fatal calls.
 */
#include "parameters/parameters.hpp"
#include "slam/optimization/ceres_problem_adapter.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "slam/optimization/residual_fixtures.hpp"
#include "slam/optimization/rotation.hpp"
#include "util/transform.hpp"

namespace slam {
namespace {

using optimization::Quaternion4;
using optimization::quaternionProduct;
using Records = ProblemAdapter::ResidualBlock;

/// Pose as the adapter sees it: position and (x, y, z, w) next to each other.
struct PoseBlock {
    Eigen::Vector3d p = Eigen::Vector3d::Zero();
    // The identity rotation: the scalar part w comes last.
    Quaternion4 q = Quaternion4(0, 0, 0, 1);
};

// Applies b first and then a: b's translation is turned into a's frame before a's own is added.
// The order of the arguments matters, as rotations do not commute.
PoseBlock compose(const PoseBlock &a, const PoseBlock &b) {
    return {a.p + optimization::rotationMatrix(a.q) * b.p, quaternionProduct(a.q, b.q)};
}

// The conjugate is the inverse rotation only for a unit quaternion. The translation is turned by
// it as well, so that compose(inverse(a), a) gives a zero translation and the identity.
PoseBlock inverse(const PoseBlock &a) {
    const Quaternion4 c = optimization::conjugate(a.q);
    return {-(optimization::rotationMatrix(c) * a.p), c};
}

/// Relative pose of a seen from b, as the pose-graph constraint measures it.
Records::PoseGraphConstraint between(PoseBlock &a, PoseBlock &b, const PoseBlock &measured) {
    // The record points into a and b rather than holding their values, hence the non-const
    // references: both poses must stay at the same address for as long as the constraint is in
    // use.
    Records::PoseGraphConstraint c;
    c.relativeTranslation = measured.p;
    c.relativeRotation = optimization::fixtures::toQuaternion(measured.q);
    c.positionA = a.p.data();
    c.orientationA = a.q.data();
    c.positionB = b.p.data();
    c.orientationB = b.q.data();
    return c;
}

// Only the directions are random. Both vectors are normalized before scaling, so each call shifts
// by exactly the given metres and turns by exactly the given radians; the seed decides where to,
// not how far.
PoseBlock perturbation(synthetic::Random &random, double metres, double radians) {
    // Components drawn last to first, one statement each, so that every compiler
    // draws the same perturbations.
    const double tz = random.normal(), ty = random.normal(), tx = random.normal();
    const double rz = random.normal(), ry = random.normal(), rx = random.normal();
    Eigen::Vector3d t(tx, ty, tz);
    Eigen::Vector3d r(rx, ry, rz);
    return {metres * t.normalized(), optimization::so3Exp(radians * r.normalized())};
}

// The angle in radians of the rotation that leads from b to a, zero when they agree. Both
// arguments must be unit quaternions, because the conjugate stands in for the inverse.
double rotationError(const Quaternion4 &a, const Quaternion4 &b) {
    return optimization::so3Log(quaternionProduct(optimization::conjugate(b), a)).norm();
}

/// A loop of poses around a circle of 1 m steps, with a gentle vertical wave.
struct CircleGraph {
    // Parallel by index. The truth stays untouched, while poses starts as the drifted estimate and
    // is overwritten by the solve. Neither poses nor switches may be resized after state(), which
    // hands out pointers to their elements.
    std::vector<PoseBlock> truth, poses;
    std::vector<double> switches;
    // Must be smaller than the number of poses, since state() pairs pose j with pose n - kLoops +
    // j.
    static constexpr int kLoops = 10;

    CircleGraph(int n, double driftMetres, double driftRadians, std::uint64_t seed) {
        // Makes the circumference n metres, so neighbours lie 1 m apart along the arc: 500 poses
        // give a radius of about 79.6 m.
        const double radius = n / (2.0 * M_PI);
        for (int i = 0; i < n; ++i) {
            const double a = 2.0 * M_PI * i / n;
            PoseBlock p;
            p.p = Eigen::Vector3d(radius * std::cos(a), radius * std::sin(a), 0.5 * std::sin(3 * a));
            // The turn about z, a + pi/2, makes the heading follow the tangent of the circle. The
            // small x component tilts the poses, so that the rotations are not purely about one
            // axis.
            p.q = optimization::so3Exp(Eigen::Vector3d(0.05 * std::sin(5 * a), 0.0, a + M_PI / 2));
            truth.push_back(p);
        }
        // Dead reckoning with a small error in every step.
        synthetic::Random random(seed);
        // The first estimate is exact, and state() holds it constant. The solved poses therefore
        // share the frame of the truth and can be compared without any alignment.
        poses.push_back(truth[0]);
        for (int i = 1; i < n; ++i) {
            // The exact motion from pose i - 1 to pose i, in the frame of pose i - 1. The
            // disturbed step is appended to the previous estimate, not to the truth, so the errors
            // add up along the circle.
            const PoseBlock step = compose(inverse(truth[i - 1]), truth[i]);
            poses.push_back(compose(poses.back(), compose(step, perturbation(random, driftMetres, driftRadians))));
        }
        switches.assign(kLoops, 1.0);
    }

    /// Odometry between neighbours and kLoops switchable loop closures from the
    /// end back to the start; measurements perturbed by the given noise.
    void state(ProblemAdapter &adapter, double noiseMetres, double noiseRadians, std::uint64_t seed) {
        synthetic::Random random(seed);
        const int n = int(poses.size());
        // Pose 0 is constant in position and orientation. The constraints fix only relative poses,
        // so without this anchor the whole graph could shift and turn freely at no cost.
        for (int i = 0; i < n; ++i)
            adapter.addPose({poses[size_t(i)].p.data(), poses[size_t(i)].q.data(), i == 0, i == 0});
        // Pose a seen from pose b, the same argument order as between(). With zero metres of noise
        // the exact value is returned, nothing is drawn and the noise angle has no effect.
        auto measure = [&](int a, int b) {
            const PoseBlock exact = compose(inverse(truth[size_t(b)]), truth[size_t(a)]);
            return noiseMetres > 0 ? compose(exact, perturbation(random, noiseMetres, noiseRadians)) : exact;
        };
        for (int i = 1; i < n; ++i) adapter.addPoseGraphConstraint(between(poses[size_t(i)], poses[size_t(i - 1)], measure(i, i - 1)));
        // Ties the first ten poses to the last ten across the seam of the circle. With n = 500,
        // pose 0 is paired with 490 and pose 9 with 499, each pair ten steps apart.
        for (int j = 0; j < kLoops; ++j) {
            const int a = j, b = n - kLoops + j;
            Records::RobustPoseGraphConstraint c;
            const Records::PoseGraphConstraint plain = between(poses[size_t(a)], poses[size_t(b)], measure(a, b));
            // Assigning through the base copies just the measurement part of the record; the block
            // pointers lie outside it and are set one by one below.
            static_cast<optimization::PoseGraphConstraintData &>(c) = plain;
            // About 31.6, whose square is 1000.
            c.switchPriorWeight = float(1.0 / std::sqrt(0.001));
            c.positionA = plain.positionA;
            c.orientationA = plain.orientationA;
            c.positionB = plain.positionB;
            c.orientationB = plain.orientationB;
            c.switchVariable = &switches[size_t(j)];
            adapter.addRobustPoseGraphConstraint(c);
        }
        adapter.emptyHookA();
    }

    // Compares positions directly, with no alignment, which works because pose 0 is fixed at its
    // true value. That pose adds nothing to the sum but still counts in the mean.
    double rmsPositionError() const {
        double sum = 0;
        for (size_t i = 0; i < poses.size(); ++i) sum += (poses[i].p - truth[i].p).squaredNorm();
        return std::sqrt(sum / double(poses.size()));
    }
};

// The measurements are exact, so the true poses with all switches at 1 satisfy every constraint at
// once. That is why the limits can be as tight as 1e-6 although every step drifts by 5 cm and 1
// degree.
TEST(CeresProblemAdapter, SolvesADriftedCircularPoseGraphToTheTruth) {
    CircleGraph graph(500, 0.05, M_PI / 180.0, 3);
    const auto adapter = ProblemAdapter::create(odometry::Parameters());
    graph.state(*adapter, 0.0, 0.0, 0);
    // Makes sure that the start is far from the truth; otherwise the checks below could pass
    // without the solver doing any work.
    ASSERT_GT(graph.rmsPositionError(), 1.0);
    EXPECT_EQ(adapter->solve(100, 0.01), 0);
    double worstPosition = 0, worstRotation = 0;
    for (size_t i = 0; i < graph.poses.size(); ++i) {
        worstPosition = std::max(worstPosition, (graph.poses[i].p - graph.truth[i].p).norm());
        worstRotation = std::max(worstRotation, rotationError(graph.poses[i].q, graph.truth[i].q));
        EXPECT_NEAR(graph.poses[i].q.norm(), 1.0, 1e-15);
    }
    EXPECT_LT(worstPosition, 1e-6);
    EXPECT_LT(worstRotation, 1e-6);
    for (double s : graph.switches) EXPECT_NEAR(s, 1.0, 1e-6);
}

// Measurements are off by 1 cm and 0.2 degrees, a fifth of the drift per step. The optimum no
// longer coincides with the truth, so only a clear improvement is required. The drifted error is
// taken before the solve, which overwrites the poses.
TEST(CeresProblemAdapter, NoisyMeasurementsHalveTheDrift) {
    CircleGraph graph(500, 0.05, M_PI / 180.0, 4);
    const double drifted = graph.rmsPositionError();
    const auto adapter = ProblemAdapter::create(odometry::Parameters());
    graph.state(*adapter, 0.01, 0.2 * M_PI / 180.0, 5);
    EXPECT_EQ(adapter->solve(100, 0.01), 0);
    EXPECT_LT(graph.rmsPositionError(), 0.5 * drifted) << "drifted " << drifted;
}

TEST(CeresProblemAdapter, PlanarModeKeepsHeights) {
    odometry::Parameters parameters;
    parameters.slam.planarMotion = true;
    CircleGraph graph(60, 0.05, M_PI / 180.0, 6);
    std::vector<double> heights;
    for (const PoseBlock &p : graph.poses) heights.push_back(p.p.z());
    const double drifted = (graph.poses.back().p - graph.truth.back().p).head<2>().norm();
    const auto adapter = ProblemAdapter::create(parameters);
    graph.state(*adapter, 0.0, 0.0, 0);
    EXPECT_EQ(adapter->solve(50, 0.01), 0);
    // Exact equality is intended: in planar mode z is not a direction the solver can step in, so
    // the drifted heights must survive bit for bit. They differ from the true heights, hence the
    // horizontal-only error measure.
    for (size_t i = 0; i < graph.poses.size(); ++i) EXPECT_EQ(graph.poses[i].p.z(), heights[i]);
    // The horizontal error shrank nevertheless.
    EXPECT_LT((graph.poses.back().p - graph.truth.back().p).head<2>().norm(), 0.5 * drifted);
}

/// Plus of the adapter's manifolds: Exp(d) (x) q for orientations, x and y only
/// for planar positions.
void plus(double *block, int size, int k, double h) {
    // A block of four is a quaternion, any other a position. Since d has the single entry h, the
    // quaternion built below has sin(h) in component k and cos(h) as scalar, a turn of 2h; h may
    // be negative but not zero, as it is a divisor.
    if (size == 4) {
        Eigen::Vector3d d = Eigen::Vector3d::Zero();
        d[k] = h;
        const Quaternion4 e(std::sin(h) * d.x() / h, std::sin(h) * d.y() / h, std::sin(h) * d.z() / h, std::cos(h));
        Eigen::Map<Quaternion4> q(block);
        q = quaternionProduct(e, Quaternion4(q));
    } else {
        block[k] += h;  // a planar position has columns for x and y only
    }
}

TEST(CeresProblemAdapter, JacobianMatchesCentralDifferencesInTangentCoordinates) {
    for (const bool planar : {false, true}) {
        SCOPED_TRACE(planar ? "planar" : "free");
        odometry::Parameters parameters;
        parameters.slam.planarMotion = planar;
        CeresProblemAdapter adapter(parameters);
        synthetic::Random random(40);
        std::vector<PoseBlock> poses(3);
        for (PoseBlock &p : poses) p = {optimization::fixtures::randomPosition(random, 5.0), optimization::fixtures::randomQuaternion(random)};
        // Lies 4 m along the z axis of pose 1. With the identity camera it projects to (0.05,
        // -0.025), close to the observation below, so the residual stays small.
        Eigen::Vector3d point = poses[1].p + optimization::rotate(poses[1].q, Eigen::Vector3d(0.2, -0.1, 4.0));
        Eigen::Vector3d cameraPosition = Eigen::Vector3d::Zero();
        Quaternion4 cameraOrientation(0, 0, 0, 1);

        // Registration order: pose 0 (constant), point, pose 1, pose 2.
        adapter.addPose({poses[0].p.data(), poses[0].q.data(), true, true});
        adapter.addPoint({point.data(), false});
        adapter.addPose({poses[1].p.data(), poses[1].q.data(), false, false});
        adapter.addPose({poses[2].p.data(), poses[2].q.data(), false, false});
        adapter.addCamera({cameraPosition.data(), cameraOrientation.data(), nullptr, 0, true, true, true});
        for (int i = 1; i < 3; ++i)
            adapter.addPoseGraphConstraint(between(poses[size_t(i)], poses[size_t(i - 1)], perturbation(random, 1.0, 0.3)));
        Records::ReprojectionError r;
        // In the tail of the loss the cost would no longer equal half the squared residual norm,
        // and the check of the cost below would not hold.
        r.observation = Eigen::Vector2f(0.06f, -0.02f);  // within the Huber core
        r.keyFramePosition = poses[1].p.data();
        r.keyFrameOrientation = poses[1].q.data();
        r.point = point.data();
        r.cameraPosition = cameraPosition.data();
        r.cameraOrientation = cameraOrientation.data();
        adapter.addReprojectionError(r);

        Eigen::MatrixXd jacobian, information;
        Eigen::VectorXd residuals, negativeGradient;
        const double cost = adapter.evaluateJacobian(&jacobian, &residuals, &information, &negativeGradient);
        const int positionColumns = planar ? 2 : 3;
        // Three columns for the point and one set for each of the two variable poses: 3 + 2 * 6 =
        // 15 when free, 3 + 2 * 5 = 13 when planar. The constant pose 0 and the constant camera
        // have none.
        ASSERT_EQ(jacobian.cols(), 3 + 2 * (positionColumns + 3));
        // Six rows for each of the two pose-graph constraints and two for the reprojection error.
        ASSERT_EQ(jacobian.rows(), 14);
        EXPECT_NEAR(cost, 0.5 * residuals.squaredNorm(), 1e-12 * cost);
        // The information matrix is the Gauss-Newton product of the Jacobian with itself. The
        // gradient comes back negated, which is why the next check adds the product instead of
        // subtracting it.
        EXPECT_LT((information - jacobian.transpose() * jacobian).norm(), 1e-9 * information.norm());
        EXPECT_LT((negativeGradient + jacobian.transpose() * residuals).norm(), 1e-9 * negativeGradient.norm());

        struct Block {
            double *data;
            int size, columns;
        };
        // Must follow the order of registration, because the running column index relies on it:
        // the point was added before pose 1 and so owns the first three columns.
        const std::vector<Block> blocks = {{point.data(), 3, 3},
                                           {poses[1].p.data(), 3, positionColumns},
                                           {poses[1].q.data(), 4, 3},
                                           {poses[2].p.data(), 3, positionColumns},
                                           {poses[2].q.data(), 4, 3}};
        int column = 0;
        const double h = 1e-6;
        for (const Block &b : blocks) {
            for (int k = 0; k < b.columns; ++k, ++column) {
                // The block is restored from a copy, since stepping back by h would leave rounding
                // errors that leak into the later columns.
                std::vector<double> saved(b.data, b.data + b.size);
                Eigen::VectorXd up, down;
                plus(b.data, b.size, k, h);
                adapter.evaluateJacobian(nullptr, &up, nullptr, nullptr);
                std::copy(saved.begin(), saved.end(), b.data);
                plus(b.data, b.size, k, -h);
                adapter.evaluateJacobian(nullptr, &down, nullptr, nullptr);
                std::copy(saved.begin(), saved.end(), b.data);
                // The error of a central difference shrinks with h squared and its rounding error
                // grows with 1/h; at h = 1e-6 both stay well under the limit.
                EXPECT_LT((jacobian.col(column) - (up - down) / (2 * h)).norm(), 1e-6) << "column " << column;
            }
        }
    }
}

TEST(CeresProblemAdapter, OneVariablePoseHasSixTangentColumnsFiveWhenPlanar) {
    for (const bool planar : {false, true}) {
        odometry::Parameters parameters;
        parameters.slam.planarMotion = planar;
        const auto adapter = ProblemAdapter::create(parameters);
        // A caller's record is solved in place: util::SE3 stores x, y, z, w.
        util::SE3 pose(Eigen::Vector3d(0, 0, 0.5), Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX())));
        adapter->addPose({pose.translation.data(), pose.rotation.coeffs().data(), false, false});
        Records::PosePrior prior;
        prior.priorPosition = Eigen::Vector3d(1, 2, 3);
        prior.position = pose.translation.data();
        prior.orientation = pose.rotation.coeffs().data();
        adapter->addPosePrior(prior);
        Eigen::MatrixXd jacobian;
        adapter->evaluateJacobian(&jacobian, nullptr, nullptr, nullptr);
        // Planar mode removes only the z column of the position; the orientation keeps its three.
        EXPECT_EQ(jacobian.cols(), planar ? 5 : 6);
        EXPECT_EQ(jacobian.rows(), 6);
        EXPECT_EQ(adapter->solve(20, 0.01), 0);
        EXPECT_LT(pose.rotation.angularDistance(Eigen::Quaterniond::Identity()), 1e-3);
        // The prior asks for a height of 3, but a planar pose must stay at its initial 0.5.
        EXPECT_LT((pose.translation - Eigen::Vector3d(1, 2, planar ? 0.5 : 3)).norm(), 1e-3);
    }
}

/// One variable pose pulled towards a prior: a problem the minimiser runs on.
struct PriorProblem {
    // The prior points into this very object, so a PriorProblem must not be copied or moved: the
    // pointers of the copy would still lead to the pose of the original.
    PoseBlock pose;
    Records::PosePrior prior;
    explicit PriorProblem(bool constant = false, double offset = 1.0) {
        prior.priorPosition = Eigen::Vector3d(offset, offset, 0);
        prior.position = pose.p.data();
        prior.orientation = pose.q.data();
        // The parameter hides the member of the same name, so the qualifier is needed.
        this->constant = constant;
    }
    bool constant;
    void state(ProblemAdapter &adapter) {
        adapter.addPose({pose.p.data(), pose.q.data(), constant, constant});
        adapter.addPosePrior(prior);
    }
};

TEST(CeresProblemAdapter, SolveOptionsAndResultCodes) {
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    // Initial trust-region radius from the initial damping.
    for (const auto &c : {std::pair<double, double>{0.01, 100.0}, {0.0, 1e16}, {-1.0, 1e4}}) {
        CeresProblemAdapter adapter{odometry::Parameters()};
        PriorProblem p;
        p.state(adapter);
        EXPECT_EQ(adapter.solve(10, c.first), 0);
        ASSERT_FALSE(adapter.summary().iterations.empty());
        // The radius is the reciprocal of the damping, 0.01 giving 100. Zero damping gives 1e16
        // instead of a division by zero, and a negative value gives 1e4, the default of Ceres.
        EXPECT_EQ(adapter.summary().iterations[0].trust_region_radius, c.second) << c.first;
        EXPECT_EQ(adapter.lastOptions().max_num_iterations, 10);
        EXPECT_EQ(adapter.lastOptions().num_threads, 1);
        EXPECT_EQ(adapter.lastOptions().logging_type, ceres::SILENT);
    }

    // The expected codes, as the rows show: 0 for a solve that ran, 1 when there is nothing
    // variable but the cost is acceptable, 2 when the cost or the norm of a quaternion is out of
    // range.
    struct Case {
        const char *name;
        bool constant;
        double offset;
        Quaternion4 q;
        int expected;
    };
    // Two position rows of 1e5 give a cost of exactly 1e10.
    const Case cases[] = {
        {"constant blocks only", true, 1.0, Quaternion4(0, 0, 0, 1), 1},
        {"cost exactly 1e10 is accepted", true, 1e5, Quaternion4(0, 0, 0, 1), 1},
        {"cost above 1e10", true, 1e5 + 1, Quaternion4(0, 0, 0, 1), 2},
        {"NaN cost", false, kNaN, Quaternion4(0, 0, 0, 1), 2},
        {"squared norm 4 is rescaled", false, 1.0, Quaternion4(0, 0, 0, 2), 0},
        {"squared norm 1e-7", false, 1.0, Quaternion4(0, 0, 0, std::sqrt(1e-7)), 2},
        {"squared norm 1e7", false, 1.0, Quaternion4(0, 0, 0, std::sqrt(1e7)), 2},
    };
    for (const Case &c : cases) {
        CeresProblemAdapter adapter{odometry::Parameters()};
        PriorProblem p(c.constant, c.offset);
        p.pose.q = c.q;
        // The prior's own orientation matches the stored direction.
        p.prior.priorOrientation = Eigen::Quaterniond::Identity();
        p.state(adapter);
        EXPECT_EQ(adapter.solve(20, 0.01), c.expected) << c.name;
        // With codes 0 and 1 the stored quaternion must end up at unit length, even if it started
        // at length 2. After a rejection nothing is required of it.
        if (c.expected != 2) {
            EXPECT_NEAR(p.pose.q.norm(), 1.0, 1e-15) << c.name;
        }
    }

    // Dense Schur for the bundle-adjustment shape only; reset clears the flags.
    CeresProblemAdapter adapter{odometry::Parameters()};
    Eigen::Vector3d point(0, 0, 4);
    Eigen::Matrix<double, 9, 1> speed = Eigen::Matrix<double, 9, 1>::Zero();
    // The pose and the camera are locals, so the solve has to run inside the lambda. Once it
    // returns, the adapter must be reset before its problem is evaluated again.
    auto statePointProblem = [&](bool variableSpeed) {
        PoseBlock pose, camera;
        adapter.addPose({pose.p.data(), pose.q.data(), true, true});
        adapter.addCamera({camera.p.data(), camera.q.data(), nullptr, 0, true, true, true});
        adapter.addPoint({point.data(), false});
        // The second field marks the block as constant, hence the negation.
        adapter.addSpeedAndBiases({speed.data(), !variableSpeed});
        adapter.addNormalPrior(speed.data());
        Records::ReprojectionError r;
        r.observation = Eigen::Vector2f(0.1f, 0.0f);
        r.keyFramePosition = pose.p.data();
        r.keyFrameOrientation = pose.q.data();
        r.point = point.data();
        r.cameraPosition = camera.p.data();
        r.cameraOrientation = camera.q.data();
        adapter.addReprojectionError(r);
        return adapter.solve(10, 0.01);
    };
    EXPECT_EQ(statePointProblem(false), 0);
    EXPECT_EQ(adapter.lastOptions().linear_solver_type, ceres::DENSE_SCHUR);
    adapter.reset();
    // The first solve moved the point in place; it is put back so that the second problem starts
    // from the same state.
    point = Eigen::Vector3d(0, 0, 4);
    EXPECT_EQ(statePointProblem(true), 0);
    EXPECT_EQ(adapter.lastOptions().linear_solver_type, ceres::SPARSE_NORMAL_CHOLESKY);
    adapter.reset();
    // This problem has no variable point and no variable speed. A point flag left over from the
    // previous problem would select the dense Schur solver here.
    PriorProblem p;
    p.state(adapter);
    adapter.solve(10, 0.01);
    EXPECT_EQ(adapter.lastOptions().linear_solver_type, ceres::SPARSE_NORMAL_CHOLESKY);
}

TEST(CeresProblemAdapter, ResidualCostIgnoresTheLoss) {
    CeresProblemAdapter adapter{odometry::Parameters()};
    PoseBlock pose, camera;
    Eigen::Vector3d point(0, 0, 1);
    adapter.addPose({pose.p.data(), pose.q.data(), true, true});
    adapter.addCamera({camera.p.data(), camera.q.data(), nullptr, 0, true, true, true});
    adapter.addPoint({point.data(), true});
    Records::ReprojectionError r;
    r.observation = Eigen::Vector2f(3.0f, 4.0f);  // |r| = 5, deep in the Huber tail
    r.keyFramePosition = pose.p.data();
    r.keyFrameOrientation = pose.q.data();
    r.point = point.data();
    r.cameraPosition = camera.p.data();
    r.cameraOrientation = camera.q.data();
    const auto id = adapter.addReprojectionError(r);
    // The point projects to (0, 0), so the residual has components of size 3 and 4 and the plain
    // cost is 0.5 * (9 + 16).
    EXPECT_DOUBLE_EQ(adapter.residualCost(id), 12.5);
    // The whole-problem cost applies the Huber loss: 0.5 (2 a |r| - a^2).
    const double a = 1.5;
    // Here the same residual costs 0.5 * (15 - 2.25) = 6.375, about half the plain value.
    EXPECT_NEAR(adapter.evaluateJacobian(nullptr, nullptr, nullptr, nullptr), 0.5 * (2 * a * 5 - a * a), 1e-12);
}

/// Everything written to standard output and error while `f` runs.
template <class F>
std::string captureOutput(F f) {
    // Empties the buffers first, so that text printed earlier does not end up in the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    FILE *file = std::tmpfile();
    // Redirects the descriptors themselves, which also catches output that bypasses the C++
    // streams. The duplicates keep the real targets for restoring them later. Both streams share
    // one file offset, so neither overwrites the other.
    const int out = dup(1), err = dup(2);
    dup2(fileno(file), 1);
    dup2(fileno(file), 2);
    f();
    // Must come before the descriptors are restored, or text still in the buffers would go to the
    // real output and be missed.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    std::string text;
    std::rewind(file);
    // The character is held in an int so that EOF stays distinct from every byte value.
    for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(char(c));
    std::fclose(file);
    return text;
}

// Covers a solve that runs normally and one rejected for its NaN cost, since a failure is a likely
// moment for a library to print something. The reset drops the graph, so the second solve sees
// only the failing problem.
TEST(CeresProblemAdapter, SolvesSilently) {
    const std::string output = captureOutput([] {
        CircleGraph graph(100, 0.05, M_PI / 180.0, 7);
        const auto adapter = ProblemAdapter::create(odometry::Parameters());
        graph.state(*adapter, 0.01, 0.003, 8);
        adapter->solve(50, 0.01);
        adapter->reset();
        PriorProblem failing(false, std::numeric_limits<double>::quiet_NaN());
        failing.state(*adapter);
        adapter->solve(10, 0.01);
    });
    EXPECT_EQ(output, "");
}

TEST(CeresProblemAdapterDeathTest, UnsupportedOperationsAreFatal) {
    // This style runs each death statement in a freshly started process. The adapter here is
    // unaffected, so several fatal calls can be checked in a row.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto adapter = ProblemAdapter::create(odometry::Parameters());
    EXPECT_DEATH(adapter->unsupportedOperationA(), "Lumorix ERROR: x:323");
    EXPECT_DEATH(adapter->unsupportedOperationB(), "Lumorix ERROR: x:383");
    Records::ReprojectionErrorWithVariableCamera r;
    r.intrinsicCount = 5;
    EXPECT_DEATH(adapter->addReprojectionErrorWithVariableCamera(r), "unsupported number of intrinsics 5");
}

}  // namespace
}  // namespace slam
