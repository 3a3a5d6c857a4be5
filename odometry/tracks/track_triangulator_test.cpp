// The track triangulator: iterative inverse-depth refinement, stereo-point
// fusion and the dispatch, on synthetic trajectories with known truth.

#include <cmath>
#include <limits>

#include <Eigen/Cholesky>
#include <gtest/gtest.h>

#include "odometry/tracks/track_triangulator.hpp"
#include "odometry/tracks/triangulation_geometry.hpp"
#include "odometry/tracks/triangulation_test_support.hpp"
#include "parameters/parameters.hpp"
#include "util/counting_new.hpp"
#include "util/sanitizers.hpp"

// Eigen allocates through malloc, which the operator new counter does not see:
// outside the sanitizer builds (whose runtimes own malloc) this program also
// counts every malloc.
#if !LUMORIX_SANITIZED
#define TRIANGULATION_TEST_COUNTS_MALLOC 1
#include <atomic>
// The C library's own allocator entry, declared by hand because no standard header offers it. The
// replacement malloc below needs it to obtain memory without calling itself.
extern "C" void *__libc_malloc(std::size_t size);
namespace {
// Atomic because malloc may be entered from several threads at once, and constant-initialized, so
// it is ready for calls made before main and before other static constructors have run.
std::atomic<std::size_t> mallocCalls{0};
}  // namespace
// Defined in the test program, this symbol takes precedence over the library's malloc, so calls
// made inside Eigen pass through it as well. Blocks still come from the library's heap, which is
// why free needs no replacement. Other entries such as calloc and realloc are not counted.
extern "C" void *malloc(std::size_t size) {
    // Relaxed order is enough: the number of calls matters, not its order relative to other memory
    // accesses.
    mallocCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
#endif

namespace {

using odometry::TrackTriangulator;
using odometry::TrailCameraPose;
using odometry::TriangulationResult;
using odometry::TriangulationStatus;
using triangulation_test::cameraPose;
using triangulation_test::centralDifference;
using triangulation_test::makeTrack;
using triangulation_test::project;
using triangulation_test::RecordingHooks;
using triangulation_test::relativeError;
using triangulation_test::Track;

// Fed into covariances, rays and stereo points to check that a not-a-number input does not come
// back as a successful point.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Plain shared setup that the tests create locally, so a parameter changed in one test cannot leak
// into another. A triangulator built from these parameters goes on reading them after
// construction, as the tests that edit them between calls rely on, so the fixture has to be
// declared before the triangulator and outlive it.
struct TriangulatorFixture {
    odometry::Parameters parameters;
    synthetic::Rig rig = triangulation_test::stereoRig();
    synthetic::Trajectory motion = synthetic::Trajectory::handheld(3);
};

TEST(TrackTriangulator, WorkStorageIsSizedForTheLongestTrack) {
    odometry::Parameters parameters;
    // The column counts below follow from this default; if it changes, they must be worked out
    // again.
    ASSERT_EQ(parameters.odometry.cameraTrailLength, 20);
    const TrackTriangulator triangulator(parameters.odometry);
    // Seven columns per observation (three for position, four for the quaternion) plus one for the
    // time shift. A trail of 20 gives 21 frames of two views, 42 observations, and 7 * 42 + 1 =
    // 295.
    EXPECT_EQ(triangulator.gradientJacobian().cols(), 295);
    // Three times the gradient's width, 3 * 295 = 885: the derivative of a 3x3 matrix needs three
    // columns for each parameter.
    EXPECT_EQ(triangulator.hessianJacobian().cols(), 885);
    EXPECT_TRUE(triangulator.gradientJacobian().isZero(0.0));
    EXPECT_TRUE(triangulator.hessianJacobian().isZero(0.0));
    // Unlike the two areas above, these and the pair list start empty and get their size from the
    // calls that use them.
    EXPECT_EQ(triangulator.pointJacobian().size(), 0);
    EXPECT_EQ(triangulator.informationVectorJacobian().size(), 0);
    EXPECT_EQ(triangulator.informationMatrixJacobian().size(), 0);
    EXPECT_TRUE(triangulator.stereoPairs().empty());
    static_assert(sizeof(TriangulationStatus) == 1, "a byte");
    // The numeric values are pinned one by one, so inserting or reordering an enumerator fails
    // here even where code using the names would still compile.
    EXPECT_EQ(int(TriangulationStatus::SUCCESS), 0);
    EXPECT_EQ(int(TriangulationStatus::KNOWN_POINT), 1);
    EXPECT_EQ(int(TriangulationStatus::BEHIND_CAMERA), 2);
    EXPECT_EQ(int(TriangulationStatus::DEGENERATE), 3);
    EXPECT_EQ(int(TriangulationStatus::NOT_CONVERGED), 4);
    EXPECT_EQ(int(TriangulationStatus::OUT_OF_RANGE), 5);
    EXPECT_EQ(int(TriangulationStatus::AT_CAMERA_CENTER), 6);
}

// ---- iterative refinement -------------------------------------------------------

TEST(IterativeTriangulation, NoiseFreeTracksOfEveryLengthGiveTheTruePoint) {
    TriangulatorFixture f;
    TrackTriangulator triangulator(f.parameters.odometry);
    // 21 frames is the longest track the default trail of 20 gives; with two views it has 42
    // observations and fills the preallocated columns exactly. One triangulator serves all the
    // lengths, so leftovers in its work areas from a previous track would show up as a wrong
    // point.
    for (int frames = 2; frames <= 21; ++frames) {
        for (bool stereo : {false, true}) {
            const Track track = makeTrack(f.motion, f.rig, frames, stereo, 3.0, 0.0, 100 + frames);
            TriangulationResult result;
            RecordingHooks hooks;
            const TriangulationStatus status = triangulator.triangulateIterative(track.input(), result, &hooks);
            ASSERT_EQ(status, TriangulationStatus::SUCCESS) << track.size() << " observations";
            // The error is taken relative to the true point's distance from the world origin.
            // Without noise the minimum of the cost lies at the true point, so what remains is
            // convergence and rounding error.
            EXPECT_LT((result.point - track.truth).norm() / track.truth.norm(), 1e-9) << track.size();
            EXPECT_EQ(result.positionJacobians.size(), track.size());
            EXPECT_EQ(result.orientationJacobians.size(), track.size());
            // The start, one candidate per update, and the final point.
            EXPECT_GE(hooks.candidates.size(), 2u);
            ASSERT_EQ(hooks.finals.size(), 1u);
            // The hooks receive the point in single precision, so the comparison rounds the result
            // in the same way and can then be exact.
            EXPECT_EQ(hooks.finals[0], result.point.cast<float>());
        }
    }
}

// Finite differences through the whole computation: perturb one observation's
// filter pose, rebuild its record (centre c = p - Rᵀu included), re-run. The
// reference camera's orientation block holds its centre fixed, so it differs
// from the finite differences by the centre's motion -R_kᵀ u (added here).
// Returns the worst relative column error, the time shift's included.
double worstFiniteDifferenceError(const odometry::CoreParameters &parameters, const Track &base,
                                  const TriangulationResult &result) {
    // Maps a track to its triangulated point, the function being differentiated. Each evaluation
    // uses a fresh triangulator, so nothing carries over between the two sides of a difference,
    // and asks for no Jacobians, which the difference does not need.
    const auto pointOf = [&](const Track &track) {
        TrackTriangulator other(parameters);
        TriangulationResult r;
        EXPECT_EQ(other.triangulateIterative(track.input(false, false), r, nullptr), TriangulationStatus::SUCCESS);
        return Eigen::Vector3d(r.point);
    };
    double worst = 0.0;
    for (std::size_t j = 0; j < base.size(); ++j) {
        // Columns 0 to 2 are the position, 3 to 6 the four quaternion components.
        for (int q = 0; q < 7; ++q) {
            const auto moved = [&](double h) {
                Track m = base;
                if (q < 3) {
                    m.positions[j][q] += h;
                } else {
                    // One component moves by itself with no renormalization here, because the
                    // analytic columns are derivatives by the raw quaternion components.
                    m.orientations[j][q - 3] += h;
                }
                // The triangulator reads the poses, not positions and orientations, so without
                // this rebuild the perturbation would have no effect and the difference would be
                // zero.
                m.rebuildPoses();
                return pointOf(m);
            };
            // A central difference has an error of order h squared, about 1e-10 for this step,
            // while the step is still large enough to keep the rounding error of the subtraction
            // small.
            const Eigen::Vector3d numeric = centralDifference(moved, 1e-5);
            Eigen::Vector3d analytic = q < 3 ? Eigen::Vector3d(result.positionJacobians[j].col(q))
                                             : Eigen::Vector3d(result.orientationJacobians[j].col(q - 3));
            if (j == 0 && q >= 3) {
                // With c = p - Rᵀu and the position p held, a change of R along derivative k moves
                // the centre by -R_kᵀ u. The full computation sees that motion, while the analytic
                // reference block leaves it out.
                const Eigen::Vector3d centreMotion =
                    -base.poses[0].rotationDerivatives[q - 3].transpose() * base.poses[0].cameraTranslation;
                if (centreMotion.norm() > 1e-3) {
                    // Shows that the analytic block really leaves the centre's motion out, so that
                    // the correction below is not hiding an agreement that was already there. With
                    // the camera at the IMU the motion is zero and this check is skipped.
                    EXPECT_GT((analytic - numeric).norm(), 1e-3 * centreMotion.norm());
                }
                // The reference centre's own motion carries over to the world point one to one, so
                // adding it makes the two columns comparable.
                analytic += centreMotion;
            }
            worst = std::max(worst, relativeError(analytic, numeric));
        }
    }
    // A time shift h moves an observed ray along its image velocity by h * velocity and leaves the
    // poses alone, so differencing over h gives the time-shift column.
    const auto shifted = [&](double h) {
        Track m = base;
        for (std::size_t j = 0; j < m.size(); ++j) m.rays[j] += h * m.velocities[j];
        return pointOf(m);
    };
    return std::max(worst, relativeError(result.timeShiftJacobian, centralDifference(shifted, 1e-5)));
}

TEST(IterativeTriangulation, JacobiansMatchFiniteDifferencesThroughTheWholeComputation) {
    TriangulatorFixture f;
    TrackTriangulator triangulator(f.parameters.odometry);
    // Six frames of two views with a little ray noise: the residuals do not vanish at the
    // solution, so the terms of the Jacobian that are multiplied by residuals take part in the
    // comparison.
    const Track base = makeTrack(f.motion, f.rig, 6, true, 4.0, 1e-3, 7);
    TriangulationResult result;
    ASSERT_EQ(triangulator.triangulateIterative(base.input(), result, nullptr), TriangulationStatus::SUCCESS);
    EXPECT_LT(worstFiniteDifferenceError(f.parameters.odometry, base, result), 1e-5);

    // Stopped after the second iteration, far from convergence, every term of
    // the differentiated update counts. Cameras at the IMU (u = 0): the start's
    // fixed-centre columns are then exact too.
    odometry::CoreParameters early = f.parameters.odometry;
    // No step is larger than this tolerance, so the iteration ends as soon as the convergence
    // check can pass, which is after the second update.
    early.triangulationConvergenceTolerance = 1e9;
    const auto camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400), 640, 480);
    Track mono = makeTrack(f.motion, synthetic::Rig::mono(camera), 8, false, 4.0, 1e-3, 8);
    // A poor start (the two-pose triangulation uses the first and last ray) makes the first steps large.
    mono.rays.front() += Eigen::Vector2d(0.02, -0.01);
    // The last ray is moved the other way along both axes, so that the two rays which give the
    // start disagree with each other and with the six between them.
    mono.rays.back() += Eigen::Vector2d(-0.015, 0.02);
    TrackTriangulator stopped(early);
    TriangulationResult two;
    RecordingHooks hooks;
    ASSERT_EQ(stopped.triangulateIterative(mono.input(), two, &hooks), TriangulationStatus::SUCCESS);
    // The start and two updates. The count confirms that the run stopped where intended; a later
    // stop would test the converged case again.
    ASSERT_EQ(hooks.candidates.size(), 3u);
    // The perturbed runs get the same early-stopping parameters. They must stop after the same
    // number of updates, otherwise the differences would belong to another function than the one
    // the Jacobians describe.
    EXPECT_LT(worstFiniteDifferenceError(early, mono, two), 1e-5);

    // Without the time shift: a zero column, every other block the same.
    TriangulationResult noTime;
    // The second flag of input() switches the time shift, the first one the Jacobians as a whole.
    triangulator.triangulateIterative(base.input(true, false), noTime, nullptr);
    EXPECT_TRUE(noTime.timeShiftJacobian.isZero(0.0));
    // Exact equality is meant: leaving out the time shift must not change any arithmetic of the
    // point or of the pose blocks.
    EXPECT_EQ(noTime.point, result.point);
    for (std::size_t j = 0; j < base.size(); ++j) {
        EXPECT_EQ(noTime.positionJacobians[j], result.positionJacobians[j]);
        EXPECT_EQ(noTime.orientationJacobians[j], result.orientationJacobians[j]);
    }
    // Without Jacobians: the same point, the old fields and work areas untouched.
    const Eigen::MatrixXd work = triangulator.pointJacobian();
    // Copied by value, since the accessors expose the live work areas; a reference would compare
    // the storage with itself after the next call and prove nothing.
    const Eigen::MatrixXd gradient = triangulator.gradientJacobian();
    TriangulationResult kept = result;
    // Dropping one block and planting a marker in the time-shift column make any write visible. A
    // resize would restore the full count, and a reset or recomputation would replace (1, 2, 3).
    kept.positionJacobians.pop_back();
    kept.timeShiftJacobian = Eigen::Vector3d(1, 2, 3);
    EXPECT_EQ(triangulator.triangulateIterative(base.input(false, false), kept, nullptr),
              TriangulationStatus::SUCCESS);
    EXPECT_EQ(kept.point, result.point);
    EXPECT_EQ(kept.positionJacobians.size(), base.size() - 1);
    EXPECT_EQ(kept.timeShiftJacobian, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(Eigen::MatrixXd(triangulator.pointJacobian()), work);
    EXPECT_EQ(Eigen::MatrixXd(triangulator.gradientJacobian()), gradient);
}

// Cameras with identity orientation on the x axis viewing a point ahead.
Track lineTrack(const std::vector<double> &xs, const Eigen::Vector3d &point, const std::vector<Eigen::Vector2d> &noise) {
    // The poses are derived from positions, orientations and camera offsets, so those lists are
    // filled first; the rays come last because projecting needs the finished poses. noise must
    // hold at least as many entries as xs, as it is indexed without a check.
    Track track;
    for (std::size_t j = 0; j < xs.size(); ++j) {
        track.positions.push_back(Eigen::Vector3d(xs[j], 0, 0));
        track.orientations.push_back(Eigen::Vector4d(1, 0, 0, 0));
        // The identity quaternion with the real part first. Together with the identity camera
        // offset it puts the camera centre exactly at the given position.
        track.imuToCamera.push_back(Eigen::Matrix4d::Identity());
        track.observations.push_back({int(j), 0});
    }
    track.rebuildPoses();
    track.truth = point;
    for (std::size_t j = 0; j < xs.size(); ++j) {
        // For the camera at x = 0 and the point (0.3, -0.2, 5) the exact ray is (0.06, -0.04);
        // noise (0.001, -0.0015) turns it into (0.061, -0.0415).
        track.rays.push_back(project(track.poses[j], point) + noise[j]);
        // Nonzero, so the time-shift derivative gets a real input instead of vanishing.
        track.velocities.push_back(Eigen::Vector2d(0.01, -0.02));
    }
    return track;
}

TEST(IterativeTriangulation, IterationLimitAndConditionDecideTheStatus) {
    TriangulatorFixture f;
    // A reference to the parameters the triangulator reads, so the assignments below take effect
    // on the next call without building a new one. Each change stays in force until it is set
    // again.
    odometry::CoreParameters &p = f.parameters.odometry;
    TrackTriangulator triangulator(p);
    const std::vector<Eigen::Vector2d> noise = {Eigen::Vector2d(0.001, -0.0015), Eigen::Vector2d(-0.002, 0.001),
                                                Eigen::Vector2d(0.0015, 0.002)};
    const Track track = lineTrack({0.0, 0.1, 0.4}, Eigen::Vector3d(0.3, -0.2, 5.0), noise);
    TriangulationResult result;
    RecordingHooks hooks;
    EXPECT_EQ(triangulator.triangulateIterative(track.input(), result, &hooks), TriangulationStatus::SUCCESS);
    EXPECT_EQ(hooks.candidates.size(), 4u);  // start + three updates: converged on the third iteration
    // The bound follows the geometry: at 5 m with a 0.4 m baseline, a ray error of 0.002 shifts
    // the depth by about 25 / 0.4 * 0.002 = 0.125 m.
    EXPECT_LT((result.point - track.truth).norm(), 0.2);

    // The starting point in reference-camera coordinates on every exit before convergence.
    TriangulationResult start;
    // With no iteration allowed the call hands back its starting point, which serves as the
    // reference value for the checks that follow.
    p.triangulationMaxIterations = 0;
    EXPECT_EQ(triangulator.triangulateIterative(track.input(), start, nullptr), TriangulationStatus::NOT_CONVERGED);
    EXPECT_TRUE(start.positionJacobians.empty());
    const Eigen::Vector3d x0 = start.point;
    // The point is left in the reference camera's coordinates here, not in the world, so the truth
    // is transformed by R(X - c) first. Half a metre is a loose bound, since the start comes from
    // two noisy rays only.
    EXPECT_LT((x0 - track.poses[0].rotation * (track.truth - track.poses[0].center)).norm(), 0.5);
    // Both limits lie below the three updates this track needs. The result must still be the
    // starting point, not the last iterate, so a caller cannot take a half-refined point for an
    // answer.
    for (std::uint32_t limit : {1u, 2u}) {
        p.triangulationMaxIterations = limit;
        EXPECT_EQ(triangulator.triangulateIterative(track.input(), result, nullptr),
                  TriangulationStatus::NOT_CONVERGED) << limit;
        EXPECT_EQ(result.point, x0);
    }
    // Enough again for the three updates; the checks below depend on it.
    p.triangulationMaxIterations = 10;
    // The cost's scale does not change the outcome.
    TriangulationResult reference, scaled;
    triangulator.triangulateIterative(track.input(), reference, nullptr);
    // Scaling the cost multiplies gradient and Hessian by the same factor, which cancels in the
    // update. The point is expected to agree to the last bit, so the scale must not enter the step
    // at all or only in a way that cancels without rounding.
    p.triangulationCostSigma = 0.37;
    EXPECT_EQ(triangulator.triangulateIterative(track.input(), scaled, nullptr), TriangulationStatus::SUCCESS);
    EXPECT_EQ(scaled.point, reference.point);
    p.triangulationCostSigma = 11.0;

    // Three cameras on a line 5 m from the point: 0.1 mm apart the normal
    // matrix is too ill-conditioned, 1 cm apart it is fine.
    const std::vector<Eigen::Vector2d> small = {Eigen::Vector2d(0.001, 0), Eigen::Vector2d(-0.001, 0.001),
                                                Eigen::Vector2d(0, -0.001)};
    // The outer cameras are 0.2 mm apart, a parallax of 2e-4 / 5 = 4e-5, far below the ray noise
    // of 1e-3. Information about depth grows with the square of the baseline, so it is 10^4 times
    // weaker here than in the 1 cm case.
    const Track narrow = lineTrack({0.0, 1e-4, 2e-4}, Eigen::Vector3d(0.2, 0.1, 5.0), small);
    EXPECT_EQ(triangulator.triangulateIterative(narrow.input(), result, nullptr), TriangulationStatus::DEGENERATE);
    TriangulationResult narrowStart;
    // Fetches the starting point of the same track, to show that the degenerate exit also returns
    // the start and not a point from a badly conditioned step.
    p.triangulationMaxIterations = 0;
    triangulator.triangulateIterative(narrow.input(), narrowStart, nullptr);
    p.triangulationMaxIterations = 10;
    EXPECT_EQ(result.point, narrowStart.point);
    // Same point and same noise as the narrow track; the spacing alone differs, so it is what
    // decides between the two statuses.
    const Track wide = lineTrack({0.0, 1e-2, 2e-2}, Eigen::Vector3d(0.2, 0.1, 5.0), small);
    EXPECT_EQ(triangulator.triangulateIterative(wide.input(), result, nullptr), TriangulationStatus::SUCCESS);
}

TEST(IterativeTriangulation, BehindCameraShortListsAndDegenerateStarts) {
    TriangulatorFixture f;
    TrackTriangulator triangulator(f.parameters.odometry);
    // A fourth camera turned half around sees the point behind it.
    Track track = lineTrack({0.0, 0.2, 0.5}, Eigen::Vector3d(0.3, -0.2, 5.0),
                            std::vector<Eigen::Vector2d>(3, Eigen::Vector2d::Zero()));
    // A half turn about y negates x and z. From the centre (0.1, 0, 1) the point has the offset
    // (0.2, -0.2, 4), which becomes (-0.2, -0.2, -4) in the camera: a depth of -4.
    const Eigen::Matrix3d turned = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix();
    track.poses.push_back(cameraPose(turned, Eigen::Vector3d(0.1, 0, 1)));
    // Dividing by the negative depth still gives a finite ray, (0.05, 0.05), that agrees with the
    // true point. The residuals therefore vanish and the iteration converges; it is the sign of
    // the depth that sets the status.
    track.rays.push_back(project(track.poses.back(), track.truth));
    track.velocities.push_back(Eigen::Vector2d::Zero());
    TriangulationResult result;
    EXPECT_EQ(triangulator.triangulateIterative(track.input(), result, nullptr), TriangulationStatus::BEHIND_CAMERA);
    // BEHIND_CAMERA is decided after convergence: the refined world point and the Jacobian blocks
    // are filled in as for a success, and the caller has to look at the status.
    EXPECT_LT((result.point - track.truth).norm(), 1e-9);
    EXPECT_EQ(result.positionJacobians.size(), 4u);

    // A single observation, and a stereo layout of one frame, start from (0, 0, 0).
    Track one = track;
    // The three lists run in parallel and have to be cut together; a mismatch is an error of its
    // own, tested further down.
    one.poses.resize(1), one.rays.resize(1), one.velocities.resize(1);
    EXPECT_EQ(triangulator.triangulateIterative(one.input(), result, nullptr), TriangulationStatus::NOT_CONVERGED);
    Track pair = track;
    pair.poses.resize(2), pair.rays.resize(2), pair.velocities.resize(2);
    // In the stereo layout the first half of the list is view 0 and the second half view 1. Two
    // entries are then a single frame, which leaves no second view-0 pose to start from.
    pair.selectionKind = odometry::kStereoSelection;
    EXPECT_EQ(triangulator.triangulateIterative(pair.input(), result, nullptr), TriangulationStatus::NOT_CONVERGED);

    // Lists too short for the observations they describe.
    const TriangulationResult before = result;
    // Nothing to take the reference camera from, so the call throws instead of returning a status.
    Track empty;
    EXPECT_THROW(triangulator.triangulateIterative(empty.input(), result, nullptr), std::out_of_range);
    Track stereoOne = one;
    // A stereo layout promises two views per frame, which one observation cannot satisfy. The same
    // list without the stereo kind was accepted above and merely did not converge.
    stereoOne.selectionKind = odometry::kStereoSelection;
    EXPECT_THROW(triangulator.triangulateIterative(stereoOne.input(), result, nullptr), std::out_of_range);
    Track shortRays = track;
    shortRays.rays.pop_back();
    EXPECT_THROW(triangulator.triangulateIterative(shortRays.input(), result, nullptr), std::out_of_range);
    Track shortVelocities = track;
    // Velocities feed the time-shift column, which input() requests by default, so a short list
    // has to be noticed too.
    shortVelocities.velocities.resize(1);
    EXPECT_THROW(triangulator.triangulateIterative(shortVelocities.input(), result, nullptr), std::out_of_range);
    // The calls that threw left the point from the last completed call in place.
    EXPECT_EQ(result.point, before.point);
}

TEST(IterativeTriangulation, TracksLongerThanTheTrailGrowTheWorkAreas) {
    TriangulatorFixture f;
    TrackTriangulator full(f.parameters.odometry);
    odometry::Parameters shortTrail = f.parameters;
    // 2 * (1 + 1) = 4 observations, or 29 gradient columns, while the track below has 16 and needs
    // 7 * 16 + 1 = 113.
    shortTrail.odometry.cameraTrailLength = 1;  // room for 4 observations
    TrackTriangulator grown(shortTrail.odometry);
    const Track track = makeTrack(f.motion, f.rig, 8, true, 3.0, 1e-3, 9);
    TriangulationResult a, b;
    ASSERT_EQ(full.triangulateIterative(track.input(), a, nullptr), TriangulationStatus::SUCCESS);
    ASSERT_EQ(grown.triangulateIterative(track.input(), b, nullptr), TriangulationStatus::SUCCESS);
    // Exact equality shows that growing the storage changes where the numbers are kept and nothing
    // about how they are computed.
    EXPECT_EQ(a.point, b.point);
    for (std::size_t j = 0; j < track.size(); ++j) EXPECT_EQ(a.orientationJacobians[j], b.orientationJacobians[j]);
    EXPECT_EQ(a.timeShiftJacobian, b.timeShiftJacobian);
    EXPECT_GE(grown.gradientJacobian().cols(), Eigen::Index(7 * track.size() + 1));
}

// ---- stereo-point fusion ----------------------------------------------------------

// A stereo-layout track whose view-0 observations carry stereo points of the
// true point seen with a little error, random covariances and Jacobians.
Track stereoPointTrack(const TriangulatorFixture &f, int frames, double error, std::uint64_t seed) {
    // Positions of the stereo points come from this seeded generator. The Eigen Random() calls
    // below draw from the C library's rand instead, so covariances and Jacobians depend on what
    // was drawn earlier in the process.
    synthetic::Random random(seed);
    Track track = makeTrack(f.motion, f.rig, frames, true, 3.0, 0.0, seed);
    // View-0 observations fill the first slots, so index k is frame k's view-0 record; view 1 sits
    // at k + frames and gets no stereo point.
    for (int k = 0; k < frames; ++k) {
        TrailCameraPose &pose = track.poses[k];
        // Drawn z, y, x in a fixed order, so that every compiler makes the same track.
        const double z = random.normal(), y = random.normal(), x = random.normal();
        const Eigen::Vector3d X = track.truth + error * Eigen::Vector3d(x, y, z);
        // World to camera: subtract the centre, then rotate.
        const Eigen::Vector3d Xc = pose.rotation * (X - pose.center);
        pose.hasStereoPoint = true;
        // Stereo points are stored as (x/z, y/z, 1/z) in the camera. A point at (1, 0, 2) becomes
        // (0.5, 0, 0.5).
        pose.stereoPoint = Eigen::Vector3d(Xc.x() / Xc.z(), Xc.y() / Xc.z(), 1.0 / Xc.z());
        Eigen::Matrix3d L = Eigen::Matrix3d::Random() * 0.01;
        // L Lᵀ has no negative eigenvalue but may be close to singular; the added 1e-5 on the
        // diagonal makes the covariance positive definite, so it can be inverted.
        pose.stereoPointCovariance = L * L.transpose() + 1e-5 * Eigen::Matrix3d::Identity();
        // Three stereo-point components by four image coordinates: x and y in view 0, then x and y
        // in view 1.
        pose.stereoPointJacobian = Eigen::Matrix<double, 3, 4>::Random();
    }
    return track;
}

// The fused estimate by a dense, stacked information-weighted mean: every
// usable pair's inverse-depth point in the reference camera with its
// covariance propagated by the chain rule.
Eigen::Vector3d denseFusion(const Track &track, const std::vector<std::size_t> &firsts) {
    // firsts holds the view-0 indices of the usable pairs and must not be empty. The first one is
    // the reference camera, in whose inverse-depth coordinates the mean is taken.
    const TrailCameraPose &ref = track.poses[firsts[0]];
    // Maps (x, y, z) to (x/z, y/z, 1/z) and writes the derivative to J. The map is its own
    // inverse, (1, 0, 2) to (0.5, 0, 0.5) and back, so it serves both to unpack a stored stereo
    // point and to pack the moved one.
    const auto inverseDepth = [](const Eigen::Vector3d &v, Eigen::Matrix3d &J) {
        J << 1 / v.z(), 0, -v.x() / (v.z() * v.z()), 0, 1 / v.z(), -v.y() / (v.z() * v.z()), 0, 0, -1 / (v.z() * v.z());
        return Eigen::Vector3d(v.x() / v.z(), v.y() / v.z(), 1 / v.z());
    };
    const Eigen::Index m = Eigen::Index(firsts.size());
    Eigen::MatrixXd weights = Eigen::MatrixXd::Zero(3 * m, 3 * m);
    Eigen::VectorXd estimates(3 * m);
    Eigen::MatrixXd stack(3 * m, 3);
    for (Eigen::Index p = 0; p < m; ++p) {
        const TrailCameraPose &pose = track.poses[firsts[p]];
        Eigen::Matrix3d Js, J0;
        const Eigen::Vector3d Xc = inverseDepth(pose.stereoPoint, Js);
        // From camera k to the world and on into the reference camera.
        const Eigen::Vector3d X0 = ref.rotation * (pose.rotation.transpose() * Xc + pose.center - ref.center);
        estimates.segment<3>(3 * p) = inverseDepth(X0, J0);
        // The chain rule over the three steps: unpacking, rotating between the cameras, packing
        // again. The translation is constant and drops out of the derivative, though it still acts
        // through the depth at which J0 is evaluated.
        const Eigen::Matrix3d B = J0 * ref.rotation * pose.rotation.transpose() * Js;
        const Eigen::Matrix3d C = B * pose.stereoPointCovariance * B.transpose();
        // The weight is the inverse covariance. Pairs are treated as independent, so the blocks
        // off the diagonal stay zero.
        weights.block<3, 3>(3 * p, 3 * p) = C.ldlt().solve(Eigen::Matrix3d::Identity());
        stack.block<3, 3>(3 * p, 0) = Eigen::Matrix3d::Identity();
    }
    // With identity blocks in the stack this is the plain sum of the pair weights, and the solve
    // below gives the weighted mean. The large matrices are deliberate: the reference reaches the
    // result by another route than an accumulating loop.
    const Eigen::Matrix3d information = stack.transpose() * weights * stack;
    const Eigen::Vector3d x = information.ldlt().solve(stack.transpose() * weights * estimates);
    // The mean is in inverse depth, so it is unpacked to a Euclidean point before it is taken to
    // the world.
    const Eigen::Vector3d X0(x.x() / x.z(), x.y() / x.z(), 1 / x.z());
    return ref.rotation.transpose() * X0 + ref.center;
}

TEST(StereoPointFusion, SinglePairGivesItsStereoPointInTheWorld) {
    TriangulatorFixture f;
    TrackTriangulator triangulator(f.parameters.odometry);
    const Track track = stereoPointTrack(f, 1, 0.01, 31);
    TriangulationResult result;
    RecordingHooks hooks;
    ASSERT_EQ(triangulator.triangulateFromStereoPoints(track.input(), result, &hooks), TriangulationStatus::SUCCESS);
    const TrailCameraPose &pose = track.poses[0];
    const Eigen::Vector3d s = pose.stereoPoint;
    // With one pair there is nothing to average; the result must be the stored point, unpacked and
    // moved to the world.
    const Eigen::Vector3d expected = pose.rotation.transpose() * Eigen::Vector3d(s.x() / s.z(), s.y() / s.z(), 1 / s.z()) + pose.center;
    EXPECT_LT((result.point - expected).norm(), 1e-12);
    // Shifting the camera centre shifts the point by the same amount, hence the identity. The
    // view-1 observation gets blocks as well, but zero ones, because it does not enter the point.
    EXPECT_LT((result.positionJacobians[0] - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    EXPECT_TRUE(result.positionJacobians[1].isZero(0.0));
    EXPECT_TRUE(result.orientationJacobians[1].isZero(0.0));
    // Fusion reports one candidate per pair it considers, where the iterative variant reports one
    // per update.
    EXPECT_EQ(hooks.candidates.size(), 1u);
    ASSERT_EQ(hooks.finals.size(), 1u);
    EXPECT_EQ(hooks.finals[0], result.point.cast<float>());
}

TEST(StereoPointFusion, FusedPointEqualsADenseInformationWeightedMean) {
    TriangulatorFixture f;
    TrackTriangulator triangulator(f.parameters.odometry);
    for (int frames : {2, 5, 21}) {
        const Track track = stereoPointTrack(f, frames, 0.02, 40 + frames);
        TriangulationResult result;
        ASSERT_EQ(triangulator.triangulateFromStereoPoints(track.input(), result, nullptr),
                  TriangulationStatus::SUCCESS);
        std::vector<std::size_t> firsts;
        // Every frame has a pair here, and its view-0 record is at the frame's own index.
        for (int k = 0; k < frames; ++k) firsts.push_back(std::size_t(k));
        const Eigen::Vector3d dense = denseFusion(track, firsts);
        EXPECT_LT((result.point - dense).norm() / dense.norm(), 1e-12) << frames;
        EXPECT_EQ(triangulator.stereoPairs().size(), std::size_t(frames));
    }
    // Three observations of one frame: only the first two form a pair.
    Track three = stereoPointTrack(f, 2, 0.02, 47);
    // Entries are frame and view. Frame 0 now has three observations and frame 1 a single one, so
    // (0, 1) is the only pair. Pose 1 also carries a stereo point, which must be ignored because
    // it is the second of its pair.
    three.observations = {{0, 0}, {0, 1}, {0, 2}, {1, 0}};
    TriangulationResult result;
    ASSERT_EQ(triangulator.triangulateFromStereoPoints(three.input(), result, nullptr), TriangulationStatus::SUCCESS);
    ASSERT_EQ(triangulator.stereoPairs().size(), 1u);
    EXPECT_EQ(triangulator.stereoPairs()[0], std::make_pair(std::size_t(0), std::size_t(1)));
    EXPECT_LT((result.point - denseFusion(three, {0})).norm(), 1e-12);
    EXPECT_TRUE(result.positionJacobians[2].isZero(0.0));
}

TEST(StereoPointFusion, UnusablePairsAreSkippedAndNoInformationLeavesTheResult) {
    TriangulatorFixture f;
    TrackTriangulator triangulator(f.parameters.odometry);
    const Track base = stereoPointTrack(f, 3, 0.02, 51);
    struct Case {
        const char *name;
        // Makes one view-0 pose unusable in place; applied first to a single frame, then to all
        // three.
        std::function<void(TrailCameraPose &)> spoil;
    };
    // The three reasons for skipping a pair. An inverse depth of 1e3 puts the second one's point 1
    // mm in front of the camera, and a zero covariance has no inverse to use as a weight.
    const Case skipped[] = {
        {"no stereo point", [](TrailCameraPose &p) { p.hasStereoPoint = false; }},
        {"at the camera", [](TrailCameraPose &p) { p.stereoPoint = Eigen::Vector3d(0, 0, 1e3); }},
        {"no covariance", [](TrailCameraPose &p) { p.stereoPointCovariance.setZero(); }},
    };
    for (const Case &c : skipped) {
        // Frame 1's pair spoiled: the fusion of frames 0 and 2 only.
        Track track = base;
        c.spoil(track.poses[1]);
        TriangulationResult result;
        RecordingHooks hooks;
        ASSERT_EQ(triangulator.triangulateFromStereoPoints(track.input(), result, &hooks),
                  TriangulationStatus::SUCCESS) << c.name;
        EXPECT_LT((result.point - denseFusion(track, {0, 2})).norm(), 1e-12) << c.name;
        EXPECT_TRUE(result.positionJacobians[1].isZero(0.0)) << c.name;
        // A pair without a usable covariance is still reported as a candidate, since its point is
        // known before its weight is rejected. The other two are dropped earlier, leaving two
        // candidates from three frames.
        EXPECT_EQ(hooks.candidates.size(), std::string(c.name) == "no covariance" ? 3u : 2u) << c.name;

        // Every pair spoiled: no information, the result untouched.
        for (int k = 0; k < 3; ++k) c.spoil(track.poses[k]);
        TriangulationResult untouched;
        // A marker value: on failure the caller's point has to keep exactly what it held before.
        untouched.point = Eigen::Vector3d(1, 2, 3);
        EXPECT_EQ(triangulator.triangulateFromStereoPoints(track.input(), untouched, nullptr),
                  TriangulationStatus::DEGENERATE) << c.name;
        EXPECT_EQ(untouched.point, Eigen::Vector3d(1, 2, 3));
        EXPECT_TRUE(untouched.positionJacobians.empty());
    }

    // No two observations of one frame: no reference camera.
    Track unpaired = base;
    // Giving each observation its own frame index removes the pairs while the stereo points
    // themselves remain valid.
    for (std::size_t j = 0; j < unpaired.size(); ++j) unpaired.observations[j].frameIndex = int(j);
    TriangulationResult untouched;
    untouched.point = Eigen::Vector3d(1, 2, 3);
    EXPECT_EQ(triangulator.triangulateFromStereoPoints(unpaired.input(), untouched, nullptr),
              TriangulationStatus::DEGENERATE);
    EXPECT_EQ(untouched.point, Eigen::Vector3d(1, 2, 3));

    // A stereo covariance without an inverse (exactly singular, or not a
    // number) gives no NaN point with status 0.
    for (const Eigen::Matrix3d &covariance :
         {Eigen::Matrix3d(Eigen::Vector3d(1e-4, 0, 0).asDiagonal()), Eigen::Matrix3d(Eigen::Matrix3d::Constant(kNaN))}) {
        Track singular;
        // Both cameras sit at the origin with identity rotation, so the stereo point (0, 0, 1) is
        // also its own world point, 1 m ahead. That keeps the covariance the one thing that can go
        // wrong.
        singular.poses.assign(2, cameraPose(Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()));
        singular.poses[0].hasStereoPoint = true;
        singular.poses[0].stereoPoint = Eigen::Vector3d(0, 0, 1);
        singular.poses[0].stereoPointCovariance = covariance;
        singular.observations = {{0, 0}, {0, 1}};
        singular.rays = singular.velocities = std::vector<Eigen::Vector2d>(2, Eigen::Vector2d::Zero());
        EXPECT_EQ(triangulator.triangulateFromStereoPoints(singular.input(), untouched, nullptr),
                  TriangulationStatus::DEGENERATE);
        EXPECT_EQ(untouched.point, Eigen::Vector3d(1, 2, 3));
        // The same track with an invertible covariance succeeds, which shows that the refusal
        // above came from the covariance and not from the hand-built track.
        singular.poses[0].stereoPointCovariance = 1e-4 * Eigen::Matrix3d::Identity();
        TriangulationResult sound;
        EXPECT_EQ(triangulator.triangulateFromStereoPoints(singular.input(), sound, nullptr),
                  TriangulationStatus::SUCCESS);
        EXPECT_LT((sound.point - Eigen::Vector3d(0, 0, 1)).norm(), 1e-12);
    }

    // A view-1 camera turned half around sees the fused point behind it.
    Track behind = base;
    // With three frames, index 4 is view 1 of frame 1. Multiplying from the left turns the camera
    // about its own centre. Fusion takes its points from view 0, so the fused point stays the
    // same, but the depth check covers view 1 too.
    behind.poses[4].rotation = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix() *
                               behind.poses[4].rotation;
    TriangulationResult result;
    EXPECT_EQ(triangulator.triangulateFromStereoPoints(behind.input(), result, nullptr),
              TriangulationStatus::BEHIND_CAMERA);
    EXPECT_LT((result.point - denseFusion(base, {0, 1, 2})).norm(), 1e-12);
}

TEST(StereoPointFusion, JacobiansMatchFiniteDifferences) {
    TriangulatorFixture f;
    TrackTriangulator triangulator(f.parameters.odometry);
    Track base = stereoPointTrack(f, 4, 0.05, 61);
    base.poses[2].hasStereoPoint = false;  // a skipped pair still has zero blocks
    TriangulationResult result;
    ASSERT_EQ(triangulator.triangulateFromStereoPoints(base.input(), result, nullptr), TriangulationStatus::SUCCESS);
    // Reusing one triangulator is fine here, because f's parameters do not change until the
    // differences are done.
    const auto pointOf = [&](const Track &track) {
        TriangulationResult r;
        EXPECT_EQ(triangulator.triangulateFromStereoPoints(track.input(), r, nullptr), TriangulationStatus::SUCCESS);
        return Eigen::Vector3d(r.point);
    };
    double worst = 0.0;
    for (std::size_t j = 0; j < base.size(); ++j) {
        for (int q = 0; q < 7; ++q) {
            const auto moved = [&](double h) {
                Track m = base;
                TrailCameraPose &pose = m.poses[j];
                if (q < 3) {
                    // The centre is moved directly, not through a rebuilt position, so position
                    // and orientation columns are independent and the reference camera needs no
                    // correction as in the iterative test.
                    pose.center[q] += h;
                } else {  // the rotation along its derivative, centre fixed
                    // A full pose is built from the shifted quaternion, but only its rotation and
                    // derivatives are taken over. Copying its centre too would mix the centre's
                    // motion into the orientation columns.
                    Eigen::Vector4d quaternion = m.orientations[j];
                    quaternion[q - 3] += h;
                    const TrailCameraPose turned = cameraPose(m.positions[j], quaternion, m.imuToCamera[j]);
                    pose.rotation = turned.rotation;
                    pose.rotationDerivatives = turned.rotationDerivatives;
                }
                return pointOf(m);
            };
            const Eigen::Vector3d analytic = q < 3 ? Eigen::Vector3d(result.positionJacobians[j].col(q))
                                                   : Eigen::Vector3d(result.orientationJacobians[j].col(q - 3));
            worst = std::max(worst, relativeError(analytic, centralDifference(moved, 1e-5)));
            // Indices 4 to 7 are the view-1 observations and 2 is the pair without a stereo point.
            // Their blocks must be exactly zero, not merely small.
            if (j >= 4 || j == 2) {
                EXPECT_TRUE(analytic.isZero(0.0)) << j;
            }
        }
    }
    EXPECT_LT(worst, 1e-6);
    // The time shift moves every stereo point with its two views' image motion.
    const auto shifted = [&](double h) {
        Track m = base;
        // View 0 of frame k is at k, view 1 at k + frames.
        const std::size_t frames = m.size() / 2;
        for (std::size_t k = 0; k < frames; ++k) {
            const Eigen::Vector2d &a = m.velocities[k];
            const Eigen::Vector2d &b = m.velocities[k + frames];
            // The stereo point follows the rays to first order: its 3x4 Jacobian times the four
            // image velocities gives the change per unit of time shift.
            m.poses[k].stereoPoint += h * m.poses[k].stereoPointJacobian * Eigen::Vector4d(a.x(), a.y(), b.x(), b.y());
        }
        return pointOf(m);
    };
    EXPECT_LT(relativeError(result.timeShiftJacobian, centralDifference(shifted, 1e-5)), 1e-6);
    // The input still asks for the time shift; this parameter alone turns the column off, and the
    // triangulator sees the change without being rebuilt.
    f.parameters.odometry.estimateTimeShift = false;
    TriangulationResult noTime;
    triangulator.triangulateFromStereoPoints(base.input(), noTime, nullptr);
    EXPECT_TRUE(noTime.timeShiftJacobian.isZero(0.0));
    EXPECT_EQ(noTime.positionJacobians[1], result.positionJacobians[1]);
}

TEST(TrackTriangulator, SteadyStateCallsDoNotAllocate) {
    TriangulatorFixture f;
    // Sends the tracks without the stereo-point flag to the iterative variant; the linear one is
    // called directly below.
    f.parameters.odometry.linearTriangulation = false;
    TrackTriangulator triangulator(f.parameters.odometry);
    const Track longest = makeTrack(f.motion, f.rig, 21, true, 3.0, 1e-3, 91);
    const Track shorter = makeTrack(f.motion, f.rig, 7, false, 3.0, 1e-3, 92);
    const Track fused = stereoPointTrack(f, 10, 0.02, 93);
    // The inputs are built once, ahead of the counted rounds, so that setting them up is not
    // charged to the triangulator.
    const odometry::TriangulationInput iterative = longest.input(), iterativeShort = shorter.input();
    odometry::TriangulationInput fusion = fused.input();
    // Without this flag the dispatch would not consider fusion, even though the stereo points are
    // there.
    fusion.allObservationsHaveStereoPoint = true;
    TriangulationResult result;
    odometry::DebugHooks silentHooks;  // connected, does nothing
    // The longest track goes first, so that the shorter ones find storage that is already large
    // enough. All the variants write to the same result, which also checks that changing between
    // track lengths does not release and reacquire memory.
    const auto run = [&] {
        EXPECT_EQ(triangulator.triangulateTrack(iterative, result, &silentHooks), TriangulationStatus::SUCCESS);
        EXPECT_EQ(triangulator.triangulateTrack(iterativeShort, result, &silentHooks), TriangulationStatus::SUCCESS);
        EXPECT_EQ(triangulator.triangulateTrack(fusion, result, &silentHooks), TriangulationStatus::SUCCESS);
        EXPECT_EQ(odometry::triangulateLinear(iterative, result), TriangulationStatus::SUCCESS);
    };
    run();  // warm-up: work areas and the result's vectors reach their sizes
    const std::size_t news = util_test::allocationsOnThisThread();
#ifdef TRIANGULATION_TEST_COUNTS_MALLOC
    // This count covers the whole process, while the operator new count above covers the current
    // thread, so a thread running in the background would disturb this one.
    const std::size_t mallocs = mallocCalls.load();
#endif
    // Several rounds, because one could miss an allocation that depends on which track ran before.
    for (int round = 0; round < 3; ++round) run();
    EXPECT_EQ(util_test::allocationsOnThisThread() - news, 0u);
#ifdef TRIANGULATION_TEST_COUNTS_MALLOC
    EXPECT_EQ(mallocCalls.load() - mallocs, 0u);
#endif
}

// ---- dispatch ---------------------------------------------------------------------

TEST(TrackTriangulationDispatch, ChoosesTheVariantByInputAndParameters) {
    TriangulatorFixture f;
    Track track = stereoPointTrack(f, 4, 0.05, 71);
    // Offsets of 0, 1e-3 and 2e-3 make the rays inconsistent. With exact rays the iterative and
    // the linear variant would both land on the true point, and a wrong choice between them would
    // be hard to see.
    for (std::size_t j = 0; j < track.size(); ++j) track.rays[j] += Eigen::Vector2d(1e-3, -1e-3) * double(j % 3);
    enum Variant { FUSION, ITERATIVE, LINEAR };
    struct Case {
        bool useStereoPoints, allHaveStereoPoint, linear;
        Variant expected;
    };
    // All eight combinations of the three switches. Fusion needs both the parameter and the input
    // flag and then wins over the linear switch; otherwise the linear switch decides.
    const Case cases[] = {
        {true, true, false, FUSION},     {true, true, true, FUSION},       {false, true, false, ITERATIVE},
        {false, true, true, LINEAR},     {true, false, false, ITERATIVE},  {true, false, true, LINEAR},
        {false, false, false, ITERATIVE}, {false, false, true, LINEAR},
    };
    for (const Case &c : cases) {
        odometry::CoreParameters &p = f.parameters.odometry;
        p.stereoInitialization = c.useStereoPoints;
        p.linearTriangulation = c.linear;
        // The expected values come from a second triangulator, so the two calls share no work
        // areas.
        TrackTriangulator triangulator(p), direct(p);
        odometry::TriangulationInput input = track.input();
        input.allObservationsHaveStereoPoint = c.allHaveStereoPoint;
        TriangulationResult result, expected;
        RecordingHooks hooks;
        const TriangulationStatus status = triangulator.triangulateTrack(input, result, &hooks);
        TriangulationStatus expectedStatus;
        switch (c.expected) {
        case FUSION: expectedStatus = direct.triangulateFromStereoPoints(input, expected, nullptr); break;
        case ITERATIVE: expectedStatus = direct.triangulateIterative(input, expected, nullptr); break;
        case LINEAR: expectedStatus = odometry::triangulateLinear(input, expected); break;
        }
        EXPECT_EQ(status, TriangulationStatus::SUCCESS);
        EXPECT_EQ(status, expectedStatus);
        // Compared bit for bit: the dispatch must pass the call on, and each variant gives its own
        // distinct point on these rays.
        EXPECT_EQ(result.point, expected.point) << c.useStereoPoints << c.allHaveStereoPoint << c.linear;
        EXPECT_EQ(result.timeShiftJacobian, expected.timeShiftJacobian);
        // Four for fusion, one per frame's pair, and none for the linear variant. The iterative
        // count depends on convergence, so it is compared with itself here and bounded from below
        // afterwards.
        const std::size_t candidates = c.expected == FUSION ? 4u : c.expected == LINEAR ? 0u : hooks.candidates.size();
        EXPECT_EQ(hooks.candidates.size(), candidates);
        if (c.expected == ITERATIVE) {
            EXPECT_GE(hooks.candidates.size(), 2u);
        }
        EXPECT_EQ(hooks.finals.size(), 1u);
        TriangulationResult again;
        // Hooks are optional; leaving them out must not change the status or the point.
        EXPECT_EQ(triangulator.triangulateTrack(input, again, nullptr), status);  // no hooks connected
        EXPECT_EQ(again.point, result.point);
    }

    // The linear variant's point reaches the hooks whatever its status.
    f.parameters.odometry.linearTriangulation = true;
    TrackTriangulator triangulator(f.parameters.odometry);
    const std::vector<TrailCameraPose> poses = {cameraPose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 0)),
                                                cameraPose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 0, 0))};
    // The rays diverge: x = -0.1 z from the first camera and x = 1 + 0.1 z from the second meet at
    // z = -5, x = 0.5, behind both.
    const std::vector<Eigen::Vector2d> rays = {Eigen::Vector2d(-0.1, 0), Eigen::Vector2d(0.1, 0)};
    odometry::TriangulationInput diverging;
    // The input holds pointers to the lists, so these must stay alive until the call is done. The
    // rays stand in for the velocities, as a list of the right length is all that is needed.
    diverging.poses = &poses;
    diverging.rays = &rays;
    diverging.velocities = &rays;
    TriangulationResult result;
    RecordingHooks hooks;
    EXPECT_EQ(triangulator.triangulateTrack(diverging, result, &hooks), TriangulationStatus::BEHIND_CAMERA);
    ASSERT_EQ(hooks.finals.size(), 1u);
    EXPECT_EQ(hooks.finals[0], result.point.cast<float>());
}

// Random degenerate tracks through the dispatch: never a crash, never status 0
// with a non-finite point. 10^5 tracks in four shards of their own seeds, so
// that the test runner spreads them over the cores.
class DegenerateTracks : public ::testing::TestWithParam<int> {};

TEST_P(DegenerateTracks, NeverGiveANonFinitePoint) {
    odometry::Parameters parameters;
    odometry::CoreParameters &p = parameters.odometry;
    TrackTriangulator triangulator(p);
    // Shards 0 to 3 use seeds 81 to 84, so a failing trial number can be repeated within its
    // shard.
    synthetic::Random random(std::uint64_t(81 + GetParam()));
    int successes = 0;
    const int trials = 25000;
    // Reused from trial to trial, as the visual update reuses its records.
    std::vector<TrailCameraPose> poses;
    std::vector<Eigen::Vector2d> rays, velocities;
    odometry::TriangulationInput input;
    TriangulationResult result;
    for (int trial = 0; trial < trials; ++trial) {
        const int n = 1 + random.index(6);
        poses.clear(), rays.clear(), velocities.clear(), input.observations.clear();
        // Vector components are drawn last to first, in a fixed order, so that every compiler makes
        // the same trials.
        const double pointZ = random.uniform(0.5, 5), pointY = random.uniform(-1, 1), pointX = random.uniform(-1, 1);
        const Eigen::Vector3d point(pointX, pointY, pointZ);
        // 0 coincident centres, 1 parallel rays, 2 singular covariances, 3 no two observations of
        // one frame, 4 a single observation, 5 not-a-number entries. Kind is drawn once per track,
        // so its observations share the same trouble.
        const int kind = random.index(6);  // which degeneracy
        for (int j = 0; j < n; ++j) {
            // Drawn in a statement of its own, ahead of x, because the order in which constructor
            // arguments are evaluated is not fixed.
            const double centerY = kind == 0 ? 0.0 : random.uniform(-0.5, 0.5);
            const Eigen::Vector3d center = kind == 0 ? Eigen::Vector3d::Zero()  // coincident centres
                                                     : Eigen::Vector3d(random.uniform(-0.5, 0.5), centerY, 0);
            TrailCameraPose pose = cameraPose(Eigen::Matrix3d::Identity(), center);
            Eigen::Vector2d ray = project(pose, point);
            if (kind == 1) ray = Eigen::Vector2d(0.1, 0.2);  // parallel rays
            if (kind == 5 && random.index(2) == 0) ray[random.index(2)] = kNaN;
            pose.hasStereoPoint = true;
            const Eigen::Vector3d Xc = pose.rotation * (point - pose.center);
            pose.stereoPoint = Eigen::Vector3d(Xc.x() / Xc.z(), Xc.y() / Xc.z(), 1 / Xc.z());
            pose.stereoPointJacobian.setRandom();
            // Singular covariances of every rank.
            const double vz = random.normal(), vy = random.normal(), vx = random.normal();
            const Eigen::Vector3d v(vx, vy, vz);
            // v vᵀ has rank one, so it has no inverse; the factor from 1 down to 1e-11 varies its
            // size, so that a test against a fixed threshold meets values on either side.
            pose.stereoPointCovariance = kind == 2 ? Eigen::Matrix3d(v * v.transpose() * std::pow(10.0, -random.index(12)))
                                                   : Eigen::Matrix3d(1e-4 * Eigen::Matrix3d::Identity());
            if (kind == 5 && random.index(3) == 0) pose.stereoPoint[random.index(3)] = kNaN;
            poses.push_back(pose);
            rays.push_back(ray);
            const double velocityY = random.normal();
            velocities.push_back(Eigen::Vector2d(random.normal(), velocityY) * 0.1);
            // kind 3: no same-frame pair; otherwise frames of two views each.
            input.observations.push_back({kind == 3 ? j : j / 2, std::uint64_t(j % 2)});
        }
        // Cut after the loop, so that all four lists keep the same length.
        if (kind == 4) {  // one observation
            poses.resize(1), rays.resize(1), velocities.resize(1), input.observations.resize(1);
        }
        input.poses = &poses;
        input.rays = &rays;
        input.velocities = &velocities;
        // The stereo layout is offered only from two poses up, since a single observation in that
        // layout makes the iterative variant throw and would end the test.
        input.selectionKind = poses.size() >= 2 && random.index(2) ? odometry::kStereoSelection : 0;
        input.allObservationsHaveStereoPoint = random.index(2) == 0;
        input.computeJacobians = random.index(2) == 0;
        input.computeTimeShiftJacobian = random.index(2) == 0;
        // Changed between calls on the same triangulator, so the variants alternate at random over
        // shared work areas and leftovers from one reach the next.
        p.stereoInitialization = random.index(2) == 0;
        p.linearTriangulation = random.index(2) == 0;
        const TriangulationStatus status = triangulator.triangulateTrack(input, result, nullptr);
        if (status == TriangulationStatus::SUCCESS) {
            ++successes;
            // Other statuses may leave whatever point they like; the promise tested is that
            // SUCCESS comes with finite numbers.
            ASSERT_TRUE(result.point.allFinite()) << "trial " << trial << " kind " << kind;
        }
    }
    // Some degenerate-looking inputs still hold a point (e.g. stereo points).
    EXPECT_GT(successes, 0);
    // Together with the lower bound this keeps the test meaningful: without successes the
    // finiteness check would not run, and without failures the tracks would not be degenerate.
    EXPECT_LT(successes, trials);
}

// Four shards of 25000 trials make up the 10^5 tracks.
INSTANTIATE_TEST_SUITE_P(TrackTriangulationDispatch, DegenerateTracks, ::testing::Range(0, 4));

}  // namespace
