// Measurement updates against a dense textbook Kalman update, and their edge cases.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_test_support.hpp"
#include "odometry/filter/measurement_compression.hpp"

namespace {

using odometry::EKF;
using odometry::EkfVariable;
using odometry_test::filterParameters;
using Pose = EKF::PoseMeasurement;

// The filter keeps its covariance in units larger by this factor, so a noise argument must be
// multiplied by it before it can stand as R beside P. A variance of 0.02 passed to the filter
// becomes 0.02 · 250000 = 5000 in the dense reference.
constexpr double kScale = 250000.0;

// Reference mean and covariance that the tests transform step by step in the order the filter is
// expected to follow. P is in the scaled units of kScale, so it compares directly with the
// filter's covariance().
struct Expected {
    Eigen::VectorXd x;
    Eigen::MatrixXd P;
};

// Normalises the quaternion at each listed index and carries the covariance
// through the normalisation's Jacobian (I - u uᵀ) / |q|, u = q / |q|.
void normalizeAt(Expected &e, const std::vector<int> &indices) {
    // Quaternions are handled one after another, each with a Jacobian that is the identity outside
    // its own 4x4 block. The cross-covariances with the rest of the state are therefore
    // transformed too.
    for (int i : indices) {
        // The norm must be taken before the division, because the Jacobian needs both the old
        // length and the new unit vector.
        const double norm = e.x.segment<4>(i).norm();
        e.x.segment<4>(i) /= norm;
        const Eigen::Vector4d u = e.x.segment<4>(i);
        Eigen::MatrixXd J = Eigen::MatrixXd::Identity(e.x.size(), e.x.size());
        // For q = (2, 0, 0, 0) the norm is 2 and u = (1, 0, 0, 0), so the block is diag(0, 0.5,
        // 0.5, 0.5). The variance along q vanishes and the variances across it fall to a quarter.
        J.block<4, 4>(i, i) = (Eigen::Matrix4d::Identity() - u * u.transpose()) / norm;
        e.P = (J * e.P * J.transpose()).eval();
    }
}

// x + K (y - H x), with K = P Hᵀ (H P Hᵀ + R)⁻¹ by an explicit inverse, and
// P - K H P or the Joseph form (I - K H) P (I - K H)ᵀ + K R Kᵀ. With
// `headingLocked` quaternions, the gain's rows of each lose their component
// along q ⊗ (0, 0, 0, 1) (a turn about the world's vertical), and the Joseph
// form is used.
Expected denseUpdate(const Eigen::VectorXd &x, const Eigen::MatrixXd &P, const Eigen::MatrixXd &H,
                     const Eigen::VectorXd &y, const Eigen::MatrixXd &R, bool joseph,
                     const std::vector<int> &headingLocked = {}) {
    // K has one row per state element and one column per measurement row. The explicit inverse is
    // acceptable for a reference on small well-conditioned problems, and shares no factorisation
    // code with the filter.
    Eigen::MatrixXd K = P * H.transpose() * (H * P * H.transpose() + R).inverse();
    for (int i : headingLocked) {
        const Eigen::Vector4d q = x.segment<4>(i);
        // With the scalar part first, q = (1, 0, 0, 0) gives t = (0, 0, 0, 1), so the projection
        // clears the last of the four gain rows and leaves the other three. Normalising t matters
        // because the states under test hold quaternions that need not have unit length.
        const Eigen::Vector4d t = Eigen::Vector4d(-q[3], q[2], -q[1], q[0]).normalized();
        K.middleRows(i, 4) = ((Eigen::Matrix4d::Identity() - t * t.transpose()) * K.middleRows(i, 4)).eval();
        // P - K H P holds just for the optimal gain. Once rows of K have been projected the gain
        // is no longer optimal, and the Joseph form, which is valid for any gain, has to replace
        // it whatever the caller asked for.
        joseph = true;
    }
    // The mean uses the gain after projection, so a locked heading is kept out of both the mean
    // and the covariance. P is put in here as a placeholder and overwritten below.
    Expected e{x + K * (y - H * x), P};
    const Eigen::MatrixXd A = Eigen::MatrixXd::Identity(x.size(), x.size()) - K * H;
    // The two forms are different Eigen expression types, so both are wrapped in MatrixXd to give
    // the conditional operator one common type.
    e.P = joseph ? Eigen::MatrixXd(A * P * A.transpose() + K * R * K.transpose()) : Eigen::MatrixXd(P - K * H * P);
    return e;
}

// A filter with a random but reproducible mean and covariance, together with copies of both from
// before any update. The expected results are computed from x0 and P0, since the filter's own
// state has already moved by then.
struct UpdateFixture {
    odometry::Parameters p;
    std::unique_ptr<EKF> filter;
    Eigen::VectorXd x0;
    Eigen::MatrixXd P0;
    int n = 0;
    std::vector<int> allQuaternions;
    int current = 0;

    // The same seed gives the same x0 and P0, whatever the covariance form. That is what lets a
    // test compare the means of two fixtures, or run two filters from one starting point.
    explicit UpdateFixture(bool joseph, unsigned seed = 1) {
        p = filterParameters(3, 1, true, true);
        // The form has to be chosen before build(), which receives the parameters.
        p.odometry.useJosephForm = joseph;
        filter = EKF::build(p);
        n = filter->stateSize();
        std::mt19937 rng(seed);
        // The state is drawn before the covariance from one generator, so swapping these two lines
        // would change both for a given seed.
        x0 = odometry_test::randomState(*filter, rng);
        P0 = odometry_test::randomSpd(n, rng, 0.01 * kScale);
        filter->setState(x0);
        filter->setCovariance(P0);
        // Index -1 is passed beside the trail poses 0 to 2, so the list holds four quaternion
        // positions. The 3 in the loop has to agree with the 3 given to filterParameters.
        for (int j = -1; j < 3; ++j) allQuaternions.push_back(filter->stateLayout().trailOrientationIndex(j));
        // The quaternion that is normalised alone after the updates whose case leaves normalizeAll
        // false.
        current = filter->stateLayout().index(EkfVariable::ORI);
    }
    int pos(int i) const { return filter->stateLayout().trailPositionIndex(i); }
    int ori(int i) const { return filter->stateLayout().trailOrientationIndex(i); }
    // Builds a Jacobian that reads `rows` consecutive state elements starting at `column`: sign
    // times the identity there and zero elsewhere. The range must fit, so column + rows may not
    // exceed n. One row at pos(i) + 2 picks a single height.
    Eigen::MatrixXd block(int rows, int column, double sign = 1.0) const {
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(rows, n);
        H.block(0, column, rows, rows).diagonal().setConstant(sign);
        return H;
    }
};

// q and -q are the same rotation, but a linear residual q - reference sees them as far apart.
// Flipping q into the reference's half-space keeps the residual short. Just the sign of the dot
// product counts, so the reference need not be of unit length; a product of exactly zero flips q.
Eigen::Vector4d aligned(const Eigen::Vector4d &q, const Eigen::Vector4d &reference) {
    return q.dot(reference) > 0.0 ? q : Eigen::Vector4d(-q);
}

struct UpdateCase {
    std::string name;
    std::function<void(UpdateFixture &)> apply;
    // The dense measurement: H, y, R; and the normalisations and symmetrisation that follow.
    std::function<void(const UpdateFixture &, Eigen::MatrixXd &, Eigen::VectorXd &, Eigen::MatrixXd &)> measurement;
    // normalizeAll chooses between normalising every quaternion in the fixture's list and just the
    // current one. symmetrize averages the expected P with its transpose afterwards. Both have to
    // mirror what the filter's method does, or the covariance comparison fails.
    bool normalizeAll, symmetrize;
};

// The orientation measured by the orientation case and by the first pose of the pose cases.
Eigen::Vector4d caseOrientation() { return Eigen::Vector4d(0.8, 0.2, -0.3, 0.4).normalized(); }

// Velocity, bias, position, altitude and orientation measurements.
void addVectorCases(std::vector<UpdateCase> &cases) {
    const Eigen::Vector3d v(0.3, -0.2, 0.1), b(0.01, 0.02, -0.01), position(1.0, 2.0, -1.5);
    Eigen::Matrix3d C;
    // Symmetric with nonzero off-diagonal terms, so an update that used just the diagonal of the
    // position covariance would not match the reference.
    C << 0.04, 0.01, 0.0, 0.01, 0.05, 0.002, 0.0, 0.002, 0.03;
    const Eigen::Vector4d q = caseOrientation();
    // The lambdas capture by copy because v, b, C and q are locals that are gone by the time the
    // cases run. The second argument of updateVelocity is a variance: it enters R as 0.02 ·
    // kScale, without squaring.
    cases.push_back({"velocity", [=](UpdateFixture &f) { f.filter->updateVelocity(v, 0.02); },
                     [=](const UpdateFixture &f, Eigen::MatrixXd &H, Eigen::VectorXd &y, Eigen::MatrixXd &R) {
                         H = f.block(3, 3);
                         y = v;
                         R = 0.02 * kScale * Eigen::MatrixXd::Identity(3, 3);
                     },
                     false, false});
    cases.push_back({"zero velocity", [=](UpdateFixture &f) { f.filter->updateZeroVelocity(0.03); },
                     [=](const UpdateFixture &f, Eigen::MatrixXd &H, Eigen::VectorXd &y, Eigen::MatrixXd &R) {
                         // Same rows as the velocity case with a zero measurement. The difference
                         // lies in the gain: the test locks the headings for this case, so a plain
                         // velocity update to zero would have another result.
                         H = f.block(3, 3);
                         y = Eigen::VectorXd::Zero(3);
                         R = 0.03 * kScale * Eigen::MatrixXd::Identity(3, 3);
                     },
                     false, false});
    cases.push_back({"gyroscope bias", [=](UpdateFixture &f) { f.filter->updateGyroscopeBias(b, 0.01); },
                     [=](const UpdateFixture &f, Eigen::MatrixXd &H, Eigen::VectorXd &y, Eigen::MatrixXd &R) {
                         // The gyroscope bias occupies state elements 10 to 12. This update is
                         // treated as a sign of rest too, so its gain may not turn a heading
                         // either.
                         H = f.block(3, 10);
                         y = b;
                         R = 0.01 * kScale * Eigen::MatrixXd::Identity(3, 3);
                     },
                     false, false});
    // Runs the position updates once for index -1 and once for a pose inside the trail, so that a
    // wrong column offset for trail poses shows up.
    for (int i : {-1, 1}) {
        cases.push_back({"position of pose " + std::to_string(i),
                         [=](UpdateFixture &f) { f.filter->updatePosition(position, C, i); },
                         [=](const UpdateFixture &f, Eigen::MatrixXd &H, Eigen::VectorXd &y, Eigen::MatrixXd &R) {
                             H = f.block(3, f.pos(i));
                             y = position;
                             R = kScale * C;
                         },
                         false, true});
        cases.push_back({"isotropic position of pose " + std::to_string(i),
                         [=](UpdateFixture &f) { f.filter->updatePositionIsotropic(position, 0.05, i); },
                         [=](const UpdateFixture &f, Eigen::MatrixXd &H, Eigen::VectorXd &y, Eigen::MatrixXd &R) {
                             H = f.block(3, f.pos(i));
                             y = position;
                             R = 0.05 * kScale * Eigen::MatrixXd::Identity(3, 3);
                         },
                         false, true});
        cases.push_back({"altitude of pose " + std::to_string(i),
                         [=](UpdateFixture &f) { f.filter->updateAltitude(1.25f, 0.2, i); },
                         [=](const UpdateFixture &f, Eigen::MatrixXd &H, Eigen::VectorXd &y, Eigen::MatrixXd &R) {
                             // Altitude is the third position component, hence the offset of 2 and
                             // a single row.
                             H = f.block(1, f.pos(i) + 2);
                             // The filter takes the altitude as a float. 1.25 is exact in binary,
                             // so the float and this double are equal and no conversion error
                             // enters the comparison.
                             y = Eigen::VectorXd::Constant(1, 1.25);
                             // Here the noise argument is a standard deviation, unlike the
                             // variances above: 0.2 squared gives the 0.04, and scaled it is
                             // 10000.
                             R = Eigen::MatrixXd::Constant(1, 1, 0.04 * kScale);
                         },
                         false, true});
    }
    cases.push_back({"orientation", [=](UpdateFixture &f) { f.filter->updateOrientation(q, 0.01); },
                     [=](const UpdateFixture &f, Eigen::MatrixXd &H, Eigen::VectorXd &y, Eigen::MatrixXd &R) {
                         H = f.block(4, 6);
                         // The measured quaternion is aligned with the quaternion before the
                         // update, since the filter makes that choice of sign before it moves the
                         // state.
                         y = aligned(q, f.x0.segment<4>(6));
                         R = 0.01 * kScale * Eigen::MatrixXd::Identity(4, 4);
                     },
                     true, true});
}

// Absolute and relative poses, with and without their orientations.
void addPoseCases(std::vector<UpdateCase> &cases) {
    // The indices -1, 1 and 2 skip pose 0, so a filter that used the position in the list in place
    // of poseIndex would update the wrong columns.
    const std::vector<Pose> poses = {{Eigen::Vector3d(0.1, 0.2, 0.3), caseOrientation(), -1},
                                     {Eigen::Vector3d(0.5, -0.2, 1.0), Eigen::Vector4d(-0.2, 0.9, 0.1, 0.3).normalized(), 1},
                                     {Eigen::Vector3d(-1.0, 0.4, 0.2), Eigen::Vector4d(0.5, -0.5, 0.5, 0.5), 2}};
    for (bool useOrientation : {false, true}) {
        const std::string suffix = useOrientation ? " with orientation" : " without orientation";
        cases.push_back({"poses" + suffix,
                         [=](UpdateFixture &f) { f.filter->updatePoses(poses, 0.02, useOrientation); },
                         [=](const UpdateFixture &f, Eigen::MatrixXd &H, Eigen::VectorXd &y, Eigen::MatrixXd &R) {
                             // Seven rows for each of the three poses, three for position and four
                             // for orientation. Without orientation the last four rows stay zero
                             // in H and y; a zero row yields a zero gain column, so it leaves the
                             // result as if it were absent.
                             H = Eigen::MatrixXd::Zero(21, f.n);
                             y = Eigen::VectorXd::Zero(21);
                             for (int j = 0; j < 3; ++j) {
                                 H.block(7 * j, 0, 3, f.n) = f.block(3, f.pos(poses[j].poseIndex));
                                 y.segment<3>(7 * j) = poses[j].position;
                                 if (!useOrientation) continue;
                                 H.block(7 * j + 3, 0, 4, f.n) = f.block(4, f.ori(poses[j].poseIndex));
                                 y.segment<4>(7 * j + 3) =
                                     aligned(poses[j].orientation, f.x0.segment<4>(f.ori(poses[j].poseIndex)));
                             }
                             // One variance serves both position and quaternion rows, and the
                             // poses are treated as independent of one another.
                             R = 0.02 * kScale * Eigen::MatrixXd::Identity(21, 21);
                         },
                         true, true});
        cases.push_back({"relative poses" + suffix,
                         [=](UpdateFixture &f) { f.filter->updateRelativePoses(poses, 0.02, useOrientation); },
                         [=](const UpdateFixture &f, Eigen::MatrixXd &H, Eigen::VectorXd &y, Eigen::MatrixXd &R) {
                             // Three poses make two consecutive pairs, -1 to 1 and 1 to 2, at
                             // seven rows each.
                             H = Eigen::MatrixXd::Zero(14, f.n);
                             y = Eigen::VectorXd::Zero(14);
                             for (int k = 1; k < 3; ++k) {
                                 const Pose &a = poses[k - 1], &c = poses[k];
                                 const int t = 7 * (k - 1);
                                 // The pair measures the later pose minus the earlier one, so its
                                 // rows hold +1 at c and -1 at a. For the first pair the measured
                                 // difference is (0.5, -0.2, 1.0) - (0.1, 0.2, 0.3) = (0.4, -0.4,
                                 // 0.7).
                                 H.block(t, 0, 3, f.n) = f.block(3, f.pos(c.poseIndex)) - f.block(3, f.pos(a.poseIndex));
                                 y.segment<3>(t) = c.position - a.position;
                                 if (!useOrientation) continue;
                                 H.block(t + 3, 0, 4, f.n) =
                                     f.block(4, f.ori(c.poseIndex)) - f.block(4, f.ori(a.poseIndex));
                                 // Each quaternion is aligned with its own state quaternion before
                                 // the subtraction. Aligning the difference afterwards could not
                                 // repair a pair in which just one member has the opposite sign.
                                 y.segment<4>(t + 3) = aligned(c.orientation, f.x0.segment<4>(f.ori(c.poseIndex))) -
                                                       aligned(a.orientation, f.x0.segment<4>(f.ori(a.poseIndex)));
                             }
                             // R is diagonal, so the two pairs count as independent although both
                             // contain pose 1.
                             R = 0.02 * kScale * Eigen::MatrixXd::Identity(14, 14);
                         },
                         true, true});
    }
}

// The initial zero-velocity prior and the horizontal speed.
void addPriorAndSpeedCases(std::vector<UpdateCase> &cases) {
    cases.push_back({"initial zero-velocity prior",
                     [=](UpdateFixture &f) {
                         // The elapsed time has to be set before the prior is applied, because the
                         // prior's variance depends on it. The cast is unchecked and relies on
                         // build() having returned an EKFImplementation.
                         odometry::EkfTestAccess::setElapsedTime(static_cast<odometry::EKFImplementation &>(*f.filter),
                                                                 1.5);
                         f.filter->applyInitialZeroVelocityPrior();
                     },
                     [=](const UpdateFixture &f, Eigen::MatrixXd &H, Eigen::VectorXd &y, Eigen::MatrixXd &R) {
                         H = f.block(3, 3);
                         y = Eigen::VectorXd::Zero(3);
                         // The variance starts at 1e-4 and grows by exp(t / 2). At t = 1.5 the
                         // factor is exp(0.75), about 2.117, which gives roughly 52.9 in scaled
                         // units against 25 at time zero.
                         R = 1e-4 * kScale * std::exp(2.0 * 1.5 / 4.0) * Eigen::MatrixXd::Identity(3, 3);
                     },
                     false, false});
    cases.push_back({"horizontal speed", [=](UpdateFixture &f) { f.filter->updateHorizontalSpeed(2.5, 0.1); },
                     [=](const UpdateFixture &f, Eigen::MatrixXd &H, Eigen::VectorXd &y, Eigen::MatrixXd &R) {
                         // The speed is the length of the first two velocity components. Its
                         // gradient is their unit vector, so h must not be zero; the random state
                         // provides for that here.
                         const double h = f.x0.segment<2>(3).norm();
                         H = Eigen::MatrixXd::Zero(1, f.n);
                         H(0, 3) = f.x0[3] / h;
                         H(0, 4) = f.x0[4] / h;
                         // Linearised at x0: y - H x0 = speed - h.
                         y = Eigen::VectorXd::Constant(1, 2.5 - h + H.row(0).dot(f.x0));
                         R = Eigen::MatrixXd::Constant(1, 1, 0.1 * kScale);
                     },
                     false, false});
}

std::vector<UpdateCase> updateCases() {
    std::vector<UpdateCase> cases;
    addVectorCases(cases);
    addPoseCases(cases);
    addPriorAndSpeedCases(cases);
    return cases;
}

// Each case runs on a fresh fixture in the short form and then in the Joseph form. The expected
// result goes through the steps in the filter's order: dense update, normalisation, then
// symmetrisation.
TEST(EkfUpdate, DirectUpdatesEqualADenseKalmanUpdate) {
    for (const UpdateCase &c : updateCases()) {
        // Filled by the short-form pass and read by the Joseph pass, so `false` must stay first in
        // the loop below.
        Eigen::VectorXd standardMean;
        for (bool joseph : {false, true}) {
            SCOPED_TRACE(c.name + (joseph ? ", Joseph form" : ""));
            UpdateFixture f(joseph);
            c.apply(f);
            Eigen::MatrixXd H, R;
            Eigen::VectorXd y;
            c.measurement(f, H, y, R);
            // The horizontal-speed update always uses the short form.
            const bool josephHere = joseph && c.name != "horizontal speed";
            // The pseudo-measurements of rest never turn a heading.
            const bool rest = c.name == "zero velocity" || c.name == "gyroscope bias" ||
                              c.name == "initial zero-velocity prior";
            // For the rest measurements denseUpdate switches to the Joseph form by itself, so
            // josephHere has no effect on them.
            Expected e = denseUpdate(f.x0, f.P0, H, y, R, josephHere, rest ? f.allQuaternions : std::vector<int>{});
            normalizeAt(e, c.normalizeAll ? f.allQuaternions : std::vector<int>{f.current});
            if (c.symmetrize) e.P = (0.5 * (e.P + e.P.transpose())).eval();
            // Covariance entries are in the thousands because of kScale, so their tolerance has to
            // be relative to the largest one.
            const double scale = e.P.cwiseAbs().maxCoeff();
            EXPECT_LT((f.filter->state() - e.x).cwiseAbs().maxCoeff(), 1e-10 * std::max(1.0, e.x.cwiseAbs().maxCoeff()));
            EXPECT_LT((f.filter->covariance() - e.P).cwiseAbs().maxCoeff(), 1e-10 * scale);
            // The choice of form changes how P is computed but not the gain, hence the equal
            // means.
            if (joseph) {
                // Both forms give the same mean; Joseph keeps P symmetric positive semi-definite.
                EXPECT_LT((f.filter->state() - standardMean).cwiseAbs().maxCoeff(), 1e-10);
                const Eigen::MatrixXd &P = f.filter->covariance();
                EXPECT_LT((P - P.transpose()).cwiseAbs().maxCoeff(), 1e-12 * scale);
                // Normalisation leaves P singular along a normalised quaternion, so an eigenvalue
                // of zero is expected and rounding may push it slightly below. The bound therefore
                // allows a tiny negative value.
                EXPECT_GT(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(P).eigenvalues().minCoeff(), -1e-12 * scale);
            } else {
                standardMean = f.filter->state();
            }
        }
    }
}

TEST(EkfUpdate, GeneralUpdateWithTruncatedJacobian) {
    for (bool joseph : {false, true}) {
        SCOPED_TRACE(joseph);
        UpdateFixture f(joseph, 5);
        std::mt19937 rng(8);
        const int m = 6, k = 30;
        // H covers just the first 30 state elements. The filter must treat the missing columns as
        // zero, which the reference does explicitly by padding H to the full width.
        const Eigen::MatrixXd H = odometry_test::randomSpd(k, rng).topRows(m);
        const Eigen::VectorXd predicted = odometry_test::randomVector(m, rng);
        const Eigen::VectorXd measured = predicted + 0.1 * odometry_test::randomVector(m, rng);
        f.filter->update(H, predicted, measured, 0.05);
        Eigen::MatrixXd full = Eigen::MatrixXd::Zero(m, f.n);
        full.leftCols(k) = H;
        // Linearised: y - H x0 = measured - predicted.
        Expected e = denseUpdate(f.x0, f.P0, full, measured - predicted + full * f.x0,
                                 0.05 * 0.05 * kScale * Eigen::MatrixXd::Identity(m, m), joseph);
        // The covariance then follows the mean along the unobservable directions.
        const Eigen::MatrixXd T = odometry_test::unobservableTransport(*f.filter, f.x0, e.x);
        // The transport is computed from the mean before normalisation and applied before it.
        // Calling normalizeAt first would change e.x and with it the directions that the
        // covariance is carried along.
        e.P = (T * e.P * T.transpose()).eval();
        normalizeAt(e, f.allQuaternions);
        EXPECT_LT((f.filter->state() - e.x).cwiseAbs().maxCoeff(), 1e-10 * e.x.cwiseAbs().maxCoeff());
        EXPECT_LT((f.filter->covariance() - e.P).cwiseAbs().maxCoeff(), 1e-10 * e.P.cwiseAbs().maxCoeff());
    }
}

// The textbook update in long double: K = P Hᵀ (H P Hᵀ + c I)⁻¹, x + K r, P - K H P.
Expected longDoubleUpdate(const Eigen::VectorXd &x, const Eigen::MatrixXd &P, const Eigen::MatrixXd &H,
                          const Eigen::VectorXd &r, double noise) {
    using MatrixL = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
    using VectorL = Eigen::Matrix<long double, Eigen::Dynamic, 1>;
    // Higher precision where the platform's long double offers it keeps the reference's rounding
    // below the filter's, so the tolerance measures the filter. The residual r is passed directly,
    // and `noise` is a variance already multiplied by kScale.
    const MatrixL Pl = P.cast<long double>(), Hl = H.cast<long double>();
    const MatrixL S = Hl * Pl * Hl.transpose() + (long double)noise * MatrixL::Identity(H.rows(), H.rows());
    const MatrixL K = Pl * Hl.transpose() * S.inverse();
    const VectorL xl = x.cast<long double>() + K * r.cast<long double>();
    // H P is formed first, which keeps the product at measurement-row size instead of building the
    // full n x n matrix K H.
    const MatrixL Pn = Pl - K * (Hl * Pl);
    return {xl.cast<double>(), Pn.cast<double>()};
}

// The cases of GatedUpdatesEqualALongDoubleKalmanUpdate: what precedes the
// update and how its Jacobian is handed over.
enum class GateBefore { NOTHING, GATE_SAME_NOISE, GATE_WIDER_NOISE, GATE_THEN_NEW_COVARIANCE, GATE_OTHER_JACOBIAN };
// One row of the table below. `before` selects the call that precedes the update, and the
// remaining fields change how the same mathematical problem is presented, so none of them may
// change the posterior.
struct GatedCase {
    const char *name;
    GateBefore before;
    int columns;  // of H; the rest count as zero
    // H, predicted and measured handed over as blocks of larger scratch
    // (the columns of H apart in memory), as the visual update does.
    bool views = false;
    // H = B + F·G (B two rows per block of 7 columns, F m x 3, G 3 x k)
    // and the gate takes its products through these factors.
    bool factored = false;
    // gatedDistance at this noise after the gate (0: not asked); the
    // update at 0.05 follows.
    double distanceNoise = 0.0;
};
// A `columns` value of 0 stands for the full state width. Entries that end early keep the
// defaults: no views, no factors and no distance check.
const GatedCase kGatedCases[] = {
    {"factored gate, distance at the update's noise", GateBefore::GATE_WIDER_NOISE, 0, false, true, 0.05},
    {"gate, narrow Jacobian, distance at the update's noise", GateBefore::GATE_WIDER_NOISE, 30, false, false, 0.05},
    {"views: gate, distance at another noise", GateBefore::GATE_WIDER_NOISE, 0, true, false, 0.4},
    {"factored gate with the update's noise", GateBefore::GATE_SAME_NOISE, 0, false, true},
    {"factored gate with a wider noise", GateBefore::GATE_WIDER_NOISE, 0, false, true},
    {"factored gate, narrow Jacobian", GateBefore::GATE_WIDER_NOISE, 30, false, true},
    {"views: factored gate, narrow Jacobian", GateBefore::GATE_WIDER_NOISE, 30, true, true},
    {"factored gate of another Jacobian", GateBefore::GATE_OTHER_JACOBIAN, 0, false, true},
    {"update alone", GateBefore::NOTHING, 0},
    {"gate with the update's noise", GateBefore::GATE_SAME_NOISE, 0},
    {"gate with a wider noise", GateBefore::GATE_WIDER_NOISE, 0},
    {"gate, narrow Jacobian", GateBefore::GATE_WIDER_NOISE, 30},
    {"covariance replaced after the gate", GateBefore::GATE_THEN_NEW_COVARIANCE, 0},
    {"gate of another Jacobian", GateBefore::GATE_OTHER_JACOBIAN, 0},
    {"views: update alone", GateBefore::NOTHING, 0, true},
    {"views: gate with the update's noise", GateBefore::GATE_SAME_NOISE, 0, true},
    {"views: gate, narrow Jacobian", GateBefore::GATE_WIDER_NOISE, 30, true},
    // The other Jacobian is written into the same scratch before the update.
    {"views: gate of another Jacobian", GateBefore::GATE_OTHER_JACOBIAN, 0, true},
};

// One case: the gate (if any), the distance (if asked) and the update, then the
// filter's mean and covariance against the long-double textbook update.
void checkGatedUpdate(const GatedCase &c) {
    SCOPED_TRACE(c.name);
    UpdateFixture f(false, 11);
    std::mt19937 rng(12);
    // The padding and the corner of P used further down both depend on k, the number of columns
    // actually handed to the filter.
    const int m = 14, k = c.columns > 0 ? c.columns : f.n;
    Eigen::MatrixXd H(m, k);
    for (int i = 0; i < H.size(); ++i) H.data()[i] = odometry_test::randomVector(1, rng)[0];
    // F and G receive values just in the factored cases, the ones in which `gate` hands them to
    // the filter.
    Eigen::MatrixXd B = Eigen::MatrixXd::Zero(m, k), F(m, 3), G(3, k);
    if (c.factored) {
        for (int i = 0; i < m; i += 2) {
            // Each pair of rows gets its own seven columns, wrapped to stay inside H. With k = 30
            // the starts run 2, 9, 16, 0, 7, 14, 21; the last block ends at column 27. The start
            // is at most k - 8, so the block always fits.
            const int start = (7 * (i / 2) + 2) % (k - 7);
            B.block(i, start, 2, 7) = H.block(i, start, 2, 7);
        }
        // F and G are copied out of the random H before it is overwritten, since they are its own
        // first columns and last rows. From then on H is exactly the matrix the factors describe.
        F = H.leftCols(3);
        G = H.bottomRows(3);
        H = B + F * G;
    }
    const Eigen::VectorXd predicted = odometry_test::randomVector(m, rng);
    const Eigen::VectorXd measured = predicted + 0.1 * odometry_test::randomVector(m, rng);
    // The measurement sits inside larger arrays filled with 9. A column of the view is m = 14
    // long, but the next one starts 19 entries later, so code that assumed packed storage would
    // read the filler and miss the reference.
    Eigen::MatrixXd jacobianScratch = Eigen::MatrixXd::Constant(m + 5, k + 7, 9.0);
    Eigen::VectorXd predictedScratch = Eigen::VectorXd::Constant(m + 4, 9.0), measuredScratch = predictedScratch;
    predictedScratch.segment(2, m) = predicted;
    measuredScratch.segment(2, m) = measured;
    const auto gate = [&](const Eigen::MatrixXd &J, double stddev) {
        // Factors of another Jacobian describe J by a change of B.
        const Eigen::MatrixXd otherB = B + (J - H);
        // J equals otherB + F G because H equals B + F G: B + (J - H) + F G = J. For J = H the
        // correction is zero. otherB is a named local so that it outlives the filter call that
        // uses the factors.
        const odometry::EKF::JacobianFactors factors{otherB, F, G};
        if (!c.views) {
            return c.factored ? f.filter->testFactoredMeasurement(J, factors, predicted, measured, stddev, -1.0)
                              : f.filter->testMeasurement(J, predicted, measured, stddev, -1.0);
        }
        jacobianScratch.block(2, 3, m, k) = J;
        // This is a view of the scratch and not a copy. A later write to the scratch changes what
        // it shows, which is how one case puts two different Jacobians at the same address.
        const auto view = jacobianScratch.block(2, 3, m, k);
        return c.factored ? f.filter->testFactoredMeasurement(view, factors, predictedScratch.segment(2, m),
                                                              measuredScratch.segment(2, m), stddev, -1.0)
                          : f.filter->testMeasurement(view, predictedScratch.segment(2, m),
                                                      measuredScratch.segment(2, m), stddev, -1.0);
    };
    // The covariance as it stands when the update runs. It differs from P0 just in the case that
    // replaces it after the gate.
    Eigen::MatrixXd P = f.P0;
    // A gate result of 0 means accepted. The noise 0.05 equals that of the update, so a kept
    // factorisation can serve it. With 2.5 the products H P and H P Hᵀ remain usable, but the
    // factorisation belongs to another noise.
    switch (c.before) {
    case GateBefore::NOTHING: break;
    case GateBefore::GATE_SAME_NOISE: ASSERT_EQ(gate(H, 0.05), 0); break;
    case GateBefore::GATE_WIDER_NOISE: ASSERT_EQ(gate(H, 2.5), 0); break;
    case GateBefore::GATE_THEN_NEW_COVARIANCE:
        ASSERT_EQ(gate(H, 0.05), 0);
        // Products kept from the gate were formed with P0 and are stale after setCovariance. An
        // update that still used them would miss the reference, which takes the new P.
        P = odometry_test::randomSpd(f.n, rng, 0.02 * kScale);
        f.filter->setCovariance(P);
        break;
    case GateBefore::GATE_OTHER_JACOBIAN: {
        Eigen::MatrixXd other = H;
        // One entry changes by 0.25 while size and, with views, address stay the same. The filter
        // can therefore recognise a different Jacobian just by its contents.
        other(3, 5) += 0.25;
        ASSERT_EQ(gate(other, 0.05), 0);
        break;
    }
    }
    if (c.distanceNoise > 0.0) {
        // rᵀ·(H·P·Hᵀ + σ²·s·I)⁻¹·r·s in long double.
        using MatrixL = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
        const MatrixL Hl = H.cast<long double>();
        // The columns of H beyond k are zero, so the top left k x k corner of P is enough for H P
        // Hᵀ.
        MatrixL S = Hl * P.topLeftCorner(k, k).cast<long double>() * Hl.transpose();
        // The noise is a standard deviation: 0.4 becomes 0.16 · 250000 = 40000 on the diagonal.
        S.diagonal().array() += (long double)(c.distanceNoise * c.distanceNoise * kScale);
        const Eigen::Matrix<long double, Eigen::Dynamic, 1> r = (measured - predicted).cast<long double>();
        // S carries the factor kScale, so its inverse is too small by that factor. Multiplying by
        // kScale brings the distance back to unscaled units.
        const double expected = double(r.dot(S.llt().solve(r)) * (long double)kScale);
        // This has to come before the update, which clears the gate's products and leaves the
        // distance as NaN.
        EXPECT_NEAR(f.filter->gatedDistance(c.distanceNoise), expected, 1e-9 * expected);
    }
    if (c.views) {
        // Writes the true Jacobian over whatever the gate left in the scratch, or for the first
        // time when there was no gate.
        jacobianScratch.block(2, 3, m, k) = H;
        f.filter->update(jacobianScratch.block(2, 3, m, k), predictedScratch.segment(2, m),
                         measuredScratch.segment(2, m), 0.05);
    } else {
        f.filter->update(H, predicted, measured, 0.05);
    }
    Eigen::MatrixXd full = Eigen::MatrixXd::Zero(m, f.n);
    full.leftCols(k) = H;
    // Uses the tracked P and not f.P0, so the replaced covariance is taken into account. The noise
    // is 0.05² · 250000 = 625.
    Expected e = longDoubleUpdate(f.x0, P, full, measured - predicted, 0.05 * 0.05 * kScale);
    // The covariance then follows the mean along the unobservable directions.
    const Eigen::MatrixXd T = odometry_test::unobservableTransport(*f.filter, f.x0, e.x);
    e.P = (T * e.P * T.transpose()).eval();
    normalizeAt(e, f.allQuaternions);
    const Eigen::MatrixXd &updated = f.filter->covariance();
    EXPECT_LT((f.filter->state() - e.x).cwiseAbs().maxCoeff(), 1e-9 * e.x.cwiseAbs().maxCoeff());
    EXPECT_LT((updated - e.P).cwiseAbs().maxCoeff(), 1e-9 * e.P.cwiseAbs().maxCoeff());
    // Exact equality is intended here: the update has to produce mirrored entries that agree bit
    // for bit, not merely within rounding.
    EXPECT_TRUE(updated == updated.transpose());
}

// The general update after the gate reuses the gate's H·P, H·P·Hᵀ and, for the
// same noise, the factorisation; whatever the order of calls, the result is the
// textbook update of the covariance as it is at the update, P stays exactly symmetric.
TEST(EkfUpdate, GatedUpdatesEqualALongDoubleKalmanUpdate) {
    for (const GatedCase &c : kGatedCases) {
        checkGatedUpdate(c);
        // A failed ASSERT in checkGatedUpdate leaves just that helper, so the loop has to stop
        // here itself.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Gated out: nothing changes, and the update that follows anyway is still exact.
TEST(EkfUpdate, GatedOutMeasurementChangesNothingAndTheUpdateStaysExact) {
    UpdateFixture f(false, 13);
    std::mt19937 rng(14);
    const int m = 6;
    const Eigen::MatrixXd H = odometry_test::randomSpd(f.n, rng).topRows(m);
    const Eigen::VectorXd predicted = odometry_test::randomVector(m, rng);
    const Eigen::VectorXd outlier = predicted + Eigen::VectorXd::Constant(m, 1e4);
    // The result 3 is the gate's rejection. The outlier is 1e4 away in all six rows, far beyond
    // the random state's spread.
    EXPECT_EQ(f.filter->testMeasurement(H, predicted, outlier, 0.05, -1.0), 3);
    const Eigen::MatrixXd none = Eigen::MatrixXd::Zero(3, H.cols());
    // The factorisation is trivial, B = H with F and G zero, so the factored gate must reach the
    // same verdict as the plain one.
    EXPECT_EQ(f.filter->testFactoredMeasurement(H, {H, Eigen::MatrixXd::Zero(m, 3), none}, predicted, outlier, 0.05, -1.0),
              3);
    EXPECT_EQ(f.filter->state(), f.x0);
    EXPECT_EQ(f.filter->covariance(), f.P0);
    // The gate's products stay after a rejection; an update clears them.
    EXPECT_GT(f.filter->gatedDistance(0.05), 1e8);
    // update() does not gate. It applies the measurement it is given even after a rejection, so a
    // caller that wants the outlier left out has to skip this call.
    f.filter->update(H, predicted, outlier, 0.05);
    EXPECT_TRUE(std::isnan(f.filter->gatedDistance(0.05)));
    Expected e = longDoubleUpdate(f.x0, f.P0, H, outlier - predicted, 0.05 * 0.05 * kScale);
    const Eigen::MatrixXd T = odometry_test::unobservableTransport(*f.filter, f.x0, e.x);
    e.P = (T * e.P * T.transpose()).eval();
    normalizeAt(e, f.allQuaternions);
    EXPECT_LT((f.filter->state() - e.x).cwiseAbs().maxCoeff(), 1e-9 * e.x.cwiseAbs().maxCoeff());
    EXPECT_LT((f.filter->covariance() - e.P).cwiseAbs().maxCoeff(), 1e-9 * e.P.cwiseAbs().maxCoeff());
}

// Tracks applied one by one and the same tracks stacked, compressed and
// applied once give one posterior: the textbook update of the whole stack.
// The measurements see only the bias and time-shift columns, which share no
// covariance with the poses, so no update moves a pose: the filter is linear
// there and the order of the updates cannot matter.
TEST(EkfUpdate, CompressedStackEqualsTracksOneByOne) {
    struct Case {
        const char *name;
        std::vector<int> trackRows;
        bool views;  // the stack as a block of larger scratch, as the visual update keeps it
    };
    // There are ten measured columns, one of them never touched, so at most nine rows can remain.
    // The stacks of 39, 5, 12 and 36 rows should come down to 9, 5, 9 and 9.
    const Case cases[] = {{"more rows than columns", {7, 9, 4, 8, 6, 5}, false},
                          {"fewer rows than columns", {3, 2}, false},
                          {"one track", {12}, true},
                          {"more rows than columns, views", {9, 9, 9, 9}, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both fixtures use the same seed, so the two filters start from identical means and
        // covariances.
        UpdateFixture sequential(false, 31), batched(false, 31);
        const odometry::EkfStateLayout &layout = sequential.filter->stateLayout();
        std::vector<int> measuredColumns;
        for (EkfVariable v : {EkfVariable::BGA, EkfVariable::BAA, EkfVariable::BAT})
            for (int i = 0; i < 3; ++i) measuredColumns.push_back(layout.index(v) + i);
        measuredColumns.push_back(layout.index(EkfVariable::SFT));
        // One measured column no track touches: it must get no row.
        const int untouched = measuredColumns[4];
        // k is the smallest width that reaches the last measured column. The Jacobians are cut
        // there, and the columns in between that belong to other variables stay zero.
        const int n = sequential.n, k = *std::max_element(measuredColumns.begin(), measuredColumns.end()) + 1;
        std::mt19937 rng(32);
        Eigen::MatrixXd P = sequential.P0;
        const Eigen::MatrixXd block = odometry_test::randomSpd(int(measuredColumns.size()), rng, 0.01 * kScale);
        // Clearing the rows and columns removes the covariance with the rest of the state. The
        // block written back is symmetric positive definite, so P stays a valid covariance.
        for (int a : measuredColumns) {
            P.row(a).setZero();
            P.col(a).setZero();
        }
        for (std::size_t i = 0; i < measuredColumns.size(); ++i)
            for (std::size_t j = 0; j < measuredColumns.size(); ++j)
                P(measuredColumns[i], measuredColumns[j]) = block(Eigen::Index(i), Eigen::Index(j));
        sequential.filter->setCovariance(P);
        batched.filter->setCovariance(P);

        int total = 0;
        for (int rows : c.trackRows) total += rows;
        Eigen::MatrixXd stack = Eigen::MatrixXd::Zero(total, k);
        Eigen::VectorXd predicted = odometry_test::randomVector(total, rng);
        Eigen::VectorXd measured = predicted + 0.01 * odometry_test::randomVector(total, rng);
        int row = 0;
        for (int rows : c.trackRows) {
            for (int a : measuredColumns)
                if (a != untouched) stack.block(row, a, rows, 1) = odometry_test::randomVector(rows, rng);
            // Predicted at the mean the earlier tracks left, as a linear measurement is.
            const Eigen::VectorXd moved = (sequential.filter->state() - sequential.x0).head(k);
            // The filter uses measured - predicted at its current mean. Adding H times the shift
            // so far accounts for what the earlier tracks already explained; without it each track
            // would count that correction again and the result would drift from the stacked
            // update.
            const Eigen::VectorXd prediction = predicted.segment(row, rows) + stack.middleRows(row, rows) * moved;
            sequential.filter->update(stack.middleRows(row, rows), prediction, measured.segment(row, rows), 0.05);
            row += rows;
        }
        // The padded copy and the reference are made before the compression, which overwrites the
        // stack and its vectors in place.
        Eigen::MatrixXd full = Eigen::MatrixXd::Zero(total, n);
        full.leftCols(k) = stack;
        Expected e = longDoubleUpdate(sequential.x0, P, full, measured - predicted, 0.05 * 0.05 * kScale);
        const Eigen::MatrixXd T = odometry_test::unobservableTransport(*sequential.filter, sequential.x0, e.x);
        e.P = (T * e.P * T.transpose()).eval();
        normalizeAt(e, sequential.allQuaternions);

        // The block starts at row 3 and column 2 of scratch filled with 7, so writes outside it
        // can be detected afterwards.
        Eigen::MatrixXd scratch = Eigen::MatrixXd::Constant(total + 6, k + 5, 7.0);
        Eigen::VectorXd predictedScratch = Eigen::VectorXd::Constant(total + 6, 7.0), measuredScratch = predictedScratch;
        scratch.block(3, 2, total, k) = stack;
        predictedScratch.segment(3, total) = predicted;
        measuredScratch.segment(3, total) = measured;
        Eigen::VectorXd work;
        Eigen::Index kept = 0;
        if (c.views) {
            kept = odometry::compressMeasurements(scratch.block(3, 2, total, k), predictedScratch.segment(3, total),
                                                  measuredScratch.segment(3, total), work);
            // Just the first `kept` rows go to the filter. The compression rotates the information
            // of the stack into them without changing the noise, so the same 0.05 applies.
            batched.filter->update(scratch.block(3, 2, kept, k), predictedScratch.segment(3, kept),
                                   measuredScratch.segment(3, kept), 0.05);
        } else {
            kept = odometry::compressMeasurements(stack, predicted, measured, work);
            batched.filter->update(stack.topRows(kept), predicted.head(kept), measured.head(kept), 0.05);
        }
        // At most one row per touched column, and no fewer than the stack's rank.
        EXPECT_EQ(kept, std::min<Eigen::Index>(total, Eigen::Index(measuredColumns.size()) - 1));
        if (c.views) {
            // The rows after the kept ones have to be zero, not leftovers of the original stack.
            EXPECT_TRUE((scratch.block(3 + kept, 2, total - kept, k).array() == 0.0).all());
            // The entries directly above and below the block's first column must still hold the
            // filler.
            EXPECT_EQ(scratch(2, 2), 7.0);
            EXPECT_EQ(scratch(3 + total, 2), 7.0);
        }

        for (const UpdateFixture *f : {&sequential, &batched}) {
            SCOPED_TRACE(f == &sequential ? "one by one" : "stacked and compressed");
            const Eigen::MatrixXd &updated = f->filter->covariance();
            EXPECT_LT((f->filter->state() - e.x).cwiseAbs().maxCoeff(), 1e-9 * e.x.cwiseAbs().maxCoeff());
            EXPECT_LT((updated - e.P).cwiseAbs().maxCoeff(), 1e-9 * e.P.cwiseAbs().maxCoeff());
            EXPECT_TRUE(updated == updated.transpose());
        }
        // The two filters have to agree more closely with each other, to 1e-12, than either is
        // required to agree with the reference, 1e-9.
        EXPECT_LT((sequential.filter->state() - batched.filter->state()).cwiseAbs().maxCoeff(),
                  1e-12 * e.x.cwiseAbs().maxCoeff());
        EXPECT_LT((sequential.filter->covariance() - batched.filter->covariance()).cwiseAbs().maxCoeff(),
                  1e-12 * e.P.cwiseAbs().maxCoeff());
    }
}

// Stacks with nothing to compress: no rows, zero columns, a single row.
TEST(EkfUpdate, CompressionOfDegenerateStacks) {
    Eigen::VectorXd work;
    Eigen::MatrixXd none(0, 5);
    Eigen::VectorXd empty(0);
    EXPECT_EQ(odometry::compressMeasurements(none, empty, empty, work), 0);
    Eigen::MatrixXd zero = Eigen::MatrixXd::Zero(4, 3);
    Eigen::VectorXd a = Eigen::VectorXd::Ones(4), b = Eigen::VectorXd::Zero(4);
    // The residual is 1 in all four rows, but rows without a Jacobian say nothing about the state,
    // so none of them is kept.
    EXPECT_EQ(odometry::compressMeasurements(zero, a, b, work), 0);
    Eigen::MatrixXd one(1, 3);
    one << 0.0, 2.0, -1.0;
    Eigen::VectorXd p1 = Eigen::VectorXd::Constant(1, 0.5), m1 = Eigen::VectorXd::Constant(1, 1.5);
    EXPECT_EQ(odometry::compressMeasurements(one, p1, m1, work), 1);
    EXPECT_EQ(one, (Eigen::MatrixXd(1, 3) << 0.0, 2.0, -1.0).finished());
    // Just the difference is checked, 1.5 - 0.5 = 1, because the update depends on measured -
    // predicted and not on the two values separately.
    EXPECT_EQ(m1[0] - p1[0], 1.0);
}

TEST(EkfUpdate, OrientationSignAlignment) {
    UpdateFixture f(false);
    // Normalising first means that the update's own normalisation cannot move the mean, and a
    // change in the state could come just from the innovation.
    f.filter->normalizeQuaternions(false);
    const Eigen::VectorXd x = f.filter->state();
    f.filter->updateOrientation(-f.filter->orientation(), 0.01);
    // Minus the state's quaternion is the same rotation: zero innovation.
    EXPECT_LT((f.filter->state() - x).cwiseAbs().maxCoeff(), 1e-15);
    // The variance must shrink, which shows that the measurement was applied and not merely
    // ignored.
    EXPECT_LT(f.filter->covariance()(6, 6), f.P0(6, 6));
}

TEST(EkfUpdate, EmptyListsAndDegenerateSpeedChangeNothing) {
    UpdateFixture f(false);
    // An asymmetric P and non-unit quaternions show any symmetrisation or normalisation.
    Eigen::MatrixXd P = f.P0;
    P(0, 1) += 1.0;
    Eigen::VectorXd x = f.x0;
    x.segment<4>(f.ori(1)) *= 2.0;
    f.filter->setCovariance(P);
    f.filter->setState(x);
    const Pose one{Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0), 0};
    f.filter->updatePoses({}, 0.1, true);
    f.filter->updateRelativePoses({}, 0.1, true);
    // A single pose forms no consecutive pair, so this list must act like an empty one.
    f.filter->updateRelativePoses({one}, 0.1, true);
    // Exact comparison: an early return leaves every bit alone, whereas even a harmless
    // normalisation would halve the doubled quaternion.
    EXPECT_EQ(f.filter->state(), x);
    EXPECT_EQ(f.filter->covariance(), P);

    // At rest the horizontal speed has no direction: nothing happens.
    x.segment<2>(3).setConstant(1e-8);
    f.filter->setState(x);
    f.filter->updateHorizontalSpeed(2.0, 0.1);
    EXPECT_EQ(f.filter->state(), x);
    EXPECT_EQ(f.filter->covariance(), P);

    // The measured speed equal to the current one changes only P.
    f.filter->setCovariance(f.P0);
    f.filter->setState(f.x0);
    // The quaternions are normalised beforehand so that the normalisation after the speed update
    // does not show up as a change of the mean.
    f.filter->normalizeQuaternions(true);
    const Eigen::VectorXd before = f.filter->state();
    f.filter->updateHorizontalSpeed(f.filter->horizontalSpeed(), 0.1);
    EXPECT_LT((f.filter->state() - before).cwiseAbs().maxCoeff(), 1e-15);
    // The innovation is zero, but the measurement still carries information, so P has to change.
    EXPECT_NE(f.filter->covariance(), f.P0);
}

TEST(EkfUpdate, RelativePairOnOnePoseMeasuresNothing) {
    UpdateFixture f(false);
    f.filter->normalizeQuaternions(false);
    const Eigen::VectorXd x = f.filter->state();
    const Eigen::Vector4d q(1, 0, 0, 0);
    // Two consecutive records of pose 1: their difference says nothing about pose 1 itself.
    f.filter->updateRelativePoses({{Eigen::Vector3d(5, 5, 5), q, 1}, {Eigen::Vector3d(9, 9, 9), q, 1}}, 1e-6, false);
    // Both records refer to the same columns, so +1 and -1 cancel and H is zero. The gain is then
    // zero in spite of the residual of 4 per axis and the very small variance. The tolerance
    // leaves room for the rounding of the normalisation.
    EXPECT_LT((f.filter->state() - x).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(EkfUpdate, NonFiniteMeasurementsAreSkipped) {
    UpdateFixture f(false);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Eigen::Vector3d bad(0.0, nan, 0.0);
    testing::internal::CaptureStderr();
    // This call has to stay first, because the expected warning text names updateVelocity.
    f.filter->updateVelocity(bad, 0.1);
    // A finite measurement with a NaN noise must be refused as well, since the noise would spread
    // into the gain.
    f.filter->updateVelocity(Eigen::Vector3d::Zero(), nan);
    f.filter->updateGyroscopeBias(bad, 0.1);
    f.filter->updatePosition(bad, Eigen::Matrix3d::Identity(), -1);
    f.filter->updatePositionIsotropic(Eigen::Vector3d::Zero(), nan, 0);
    f.filter->updateAltitude(std::numeric_limits<float>::infinity(), 0.1, -1);
    f.filter->updateOrientation(Eigen::Vector4d(nan, 0, 0, 0), 0.1);
    f.filter->updateHorizontalSpeed(nan, 0.1);
    f.filter->updatePoses({{bad, Eigen::Vector4d(1, 0, 0, 0), 0}}, 0.1, true);
    // The first pose is finite and just the second one's quaternion is not. The pair must still be
    // dropped as a whole, because it measures their difference.
    f.filter->updateRelativePoses({{Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), 0},
                                   {Eigen::Vector3d::Zero(), Eigen::Vector4d(nan, 0, 0, 0), 1}},
                                  0.1, true);
    const Eigen::MatrixXd H = Eigen::MatrixXd::Identity(2, 4);
    f.filter->update(H, Eigen::Vector2d(0, 0), Eigen::Vector2d(nan, 0), 0.1);
    f.filter->update(H, Eigen::Vector2d(0, 0), Eigen::Vector2d(1, 0), nan);
    const std::string warnings = testing::internal::GetCapturedStderr();
    // A single NaN that slipped through would fail this at once, since NaN compares unequal even
    // to itself.
    EXPECT_EQ(f.filter->state(), f.x0);
    EXPECT_EQ(f.filter->covariance(), f.P0);
    // One line for the whole burst: the warning is rate-limited.
    EXPECT_EQ(warnings, "Lumorix WARN: updateVelocity(): non-finite measurement skipped\n");
}

TEST(EkfUpdate, InitialZeroVelocityPriorSchedule) {
    UpdateFixture f(false);
    auto &implementation = static_cast<odometry::EKFImplementation &>(*f.filter);
    std::vector<double> fired;
    for (int k = 0; k <= 600; ++k) {  // 3 s at 200 Hz
        // Computed from the step number rather than summed, so rounding errors do not build up
        // over the 600 steps.
        const double t = 0.005 * k;
        odometry::EkfTestAccess::setElapsedTime(implementation, t);
        const Eigen::MatrixXd before = f.filter->covariance();
        f.filter->applyInitialZeroVelocityPrior();
        // An application of the prior is recognised by the change it makes to the covariance, so
        // no access to the filter's internal schedule is needed.
        if (f.filter->covariance() != before) fired.push_back(t);
    }
    ASSERT_FALSE(fired.empty());
    EXPECT_EQ(fired.front(), 0.0);
    EXPECT_LE(fired.back(), 2.0);
    // Firing every 0.105 s from zero gives 20 firings up to 1.995 s, and every 0.1 s gives 21 up
    // to 2.0 s. Twenty is thus the lower limit for a prior that keeps running to the end of its
    // window.
    EXPECT_GE(fired.size(), 20u);
    for (std::size_t i = 1; i < fired.size(); ++i) {
        EXPECT_GE(fired[i] - fired[i - 1], 0.1 - 1e-12);
        // The spacing is 0.1 s, but rounding of the times can make a step fall just short of it,
        // and the prior then waits for the next sample 0.005 s later.
        EXPECT_LE(fired[i] - fired[i - 1], 0.105 + 1e-12);
    }

    // After any zero-velocity update the prior is over for good.
    UpdateFixture g(false);
    auto &other = static_cast<odometry::EKFImplementation &>(*g.filter);
    g.filter->updateZeroVelocity(0.1);
    const Eigen::MatrixXd after = g.filter->covariance();
    // All three times lie inside the two-second window in which the prior would otherwise be
    // applied, so an unchanged covariance is due to the earlier zero-velocity update.
    for (double t : {0.0, 0.5, 1.0}) {
        odometry::EkfTestAccess::setElapsedTime(other, t);
        g.filter->applyInitialZeroVelocityPrior();
    }
    EXPECT_EQ(g.filter->covariance(), after);
}

}  // namespace
