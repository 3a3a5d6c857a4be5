// Track intake on a synthetic stereo rig: stored stereo points against the
// scene's truth, rolling-shutter correction under known motion, depth limits,
// depth overrides and the depth-error scaling.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "odometry/filter/frames_test_support.hpp"
#include "odometry/tracks/output.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/tracks/tracker_output.hpp"
#include "parameters/parameters.hpp"
#include "testing/world.hpp"
#include "tracker/geometry/triangulation.hpp"

namespace {

using odometry::TrackObservation;
using odometry::TrackStore;

// Focal length times baseline is 40, so a point at depth 4 has a disparity of 10 pixels and one at
// depth 25 only 1.6. The expected numbers in the tests below follow from this.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 400.0;
constexpr double kBaseline = 0.1;

std::shared_ptr<const tracker::Camera> pinhole() {
    return synthetic::makeCamera(synthetic::pinholeIntrinsics(kWidth, kHeight, kFocal), kWidth, kHeight);
}

// A readout time of zero stands for a global shutter. The two cameras take separate readout times
// so that a test can mix shutter types, while the scan direction is shared.
synthetic::Rig stereoRig(double readout0 = 0.0, double readout1 = 0.0, bool alongColumns = false) {
    synthetic::Rig rig = synthetic::Rig::stereo(pinhole(), pinhole(), kBaseline);
    rig.cameras[0].readoutTime = readout0;
    rig.cameras[1].readoutTime = readout1;
    rig.cameras[0].leftToRight = rig.cameras[1].leftToRight = alongColumns;
    return rig;
}

// The pixels are narrowed to float here, as the tracker delivers them. Expected values that need
// more than float precision must therefore be computed from f.point and not from the pixels passed
// in.
tracker::Feature stereoFeature(int id, const Eigen::Vector2d &pixel0, const Eigen::Vector2d &pixel1) {
    tracker::Feature f;
    f.id = id;
    f.cameraIndex[0] = 0;
    f.cameraIndex[1] = 1;
    f.status[0] = f.status[1] = tracker::TRACKED;
    f.point[0] = {float(pixel0.x()), float(pixel0.y())};
    f.point[1] = {float(pixel1.x()), float(pixel1.y())};
    return f;
}

/// A store fed by the intake the way the session feeds it.
struct Intake {
    // The store is built from the member copy of the parameters, so parameters has to stay
    // declared before store.
    explicit Intake(const odometry::Parameters &p, const synthetic::Rig &rig)
        : parameters(p), store(parameters), frames(odometry_test::TestFrames::fromRig(rig)) {}

    // Stamps the entry at the front of the trail and lets the intake fill it. The store's
    // constructor already made one entry, so the first call needs no nextFrame(). The features are
    // moved into trackerOutput, which is where tests read back what the intake wrote to them.
    void run(int frameNumber, double time, std::vector<tracker::Feature> features,
             odometry::FrameVisualization *visualization = nullptr) {
        store.setNewestFrame(frameNumber, time);
        trackerOutput.features = std::move(features);
        TrackStore::addTracks(store, trackerOutput, output, candidates, frames->frames, parameters, visualization);
    }
    // Puts an empty entry in front for the next run(), which then overwrites the number and time
    // given here.
    void nextFrame(int frameNumber, double time) { store.addFrame(frameNumber, time); }
    // Reads the newest entry; at() fails the test with an exception when the intake did not store
    // the track.
    const TrackObservation &stored(int id) const { return store.frame(0).tracks.at(id); }

    odometry::Parameters parameters;
    TrackStore store;
    std::unique_ptr<odometry_test::TestFrames> frames;
    odometry::TrackerOutput trackerOutput;
    odometry::Output output;
    std::vector<std::size_t> candidates;
};

/// Pixels of a camera-0 point in both cameras of the rectified rig.
void stereoPixels(const Eigen::Vector3d &P, Eigen::Vector2d &pixel0, Eigen::Vector2d &pixel1) {
    // The second camera sits one baseline along x from the first with the same orientation, so the
    // row is shared and the columns differ by focal length times baseline over depth.
    const double c[2] = {0.5 * (kWidth - 1), 0.5 * (kHeight - 1)};
    pixel0 = Eigen::Vector2d(kFocal * P.x() / P.z() + c[0], kFocal * P.y() / P.z() + c[1]);
    pixel1 = Eigen::Vector2d(kFocal * (P.x() - kBaseline) / P.z() + c[0], pixel0.y());
}

// The form in which the store keeps points: ray slopes first, then one over depth. The point (0.3,
// 0.1, 4) becomes (0.075, 0.025, 0.25).
Eigen::Vector3d inverseDepth(const Eigen::Vector3d &P) {
    return Eigen::Vector3d(P.x() / P.z(), P.y() / P.z(), 1.0 / P.z());
}

/// The synthetic room seen by the stereo rig at one pose.
struct StereoView {
    synthetic::Scene scene = synthetic::Scene::room();
    std::vector<synthetic::Landmark> landmarks = synthetic::sampleLandmarks(scene, 300, 11);
};

TEST(TrackIntake, GlobalShutterStereoPointsMatchTheScene) {
    const StereoView world;
    const synthetic::Rig rig = stereoRig();
    const synthetic::TrajectoryState state = synthetic::Trajectory::handheld(3).at(1.0);
    std::vector<synthetic::LandmarkProjection> left, right;
    synthetic::projectLandmarks(world.scene, world.landmarks, *rig.cameras[0].camera, rig.cameraToWorld(state, 0),
                                left);
    synthetic::projectLandmarks(world.scene, world.landmarks, *rig.cameras[1].camera, rig.cameraToWorld(state, 1),
                                right);
    // The reference frame of stored points is the first camera, so the landmarks are taken there
    // before they are compared.
    const util::SE3 worldToCamera0 = rig.cameraToWorld(state, 0).inverse();

    std::vector<tracker::Feature> features;
    // The landmark id becomes the track id and is later used to index world.landmarks, so ids must
    // equal positions in that vector.
    for (std::size_t i = 0; i < world.landmarks.size(); ++i) {
        if (!left[i].visible || !right[i].visible) continue;
        // The rig is rectified: both rows are one float.
        features.push_back(stereoFeature(world.landmarks[i].id, left[i].pixel,
                                         Eigen::Vector2d(right[i].pixel.x(), left[i].pixel.y())));
    }
    // Keeps the loop below from passing on a handful of points, and guarantees that element 5
    // exists.
    ASSERT_GT(features.size(), 40u);
    features[5].reservedValue = 3.0f;  // a depth the tracker already knew

    odometry::Parameters p;
    Intake intake(p, rig);
    odometry::FrameVisualization visualization;
    intake.run(1, 0.5, features, &visualization);
    EXPECT_EQ(intake.output.focalLength, float(kFocal));
    // Candidates are positions in the feature list, not track ids. With no duplicates or bad
    // pixels here, they come out as 0, 1, 2 and so on.
    ASSERT_EQ(intake.candidates.size(), features.size());
    EXPECT_EQ(visualization.tracks.size(), features.size());

    const double cx = 0.5 * (kWidth - 1), cy = 0.5 * (kHeight - 1);
    // Goes from the second camera to the IMU and from there to the first camera, the direction
    // triangulateTwoView() is given below.
    const Eigen::Matrix4d secondToFirst =
        intake.frames->frames[0]->getImuToCamera() * util::inverseTransform(intake.frames->frames[1]->getImuToCamera());
    for (std::size_t k = 0; k < features.size(); ++k) {
        EXPECT_EQ(intake.candidates[k], k);
        const tracker::Feature &f = intake.trackerOutput.features[k];
        const TrackObservation &obs = intake.stored(f.id);
        ASSERT_TRUE(obs.hasPoint);
        EXPECT_EQ(obs.cameraIndex[1], 1);
        // The exact intersection of the two rays through the float pixels.
        const double x0 = (double(f.point[0].x) - cx) / kFocal, x1 = (double(f.point[1].x) - cx) / kFocal;
        const double y = (double(f.point[0].y) - cy) / kFocal;
        // Normalized disparity is baseline over depth, so dividing it by the baseline gives
        // inverse depth directly. At depth 4 the slopes 0.075 and 0.05 differ by 0.025, and 0.025
        // / 0.1 = 0.25.
        const Eigen::Vector3d exact(x0, y, (x0 - x1) / kBaseline);
        // This reference starts from the same float pixels as the intake, so just double rounding
        // separates the two. The landmark comparison below has to allow for the pixel rounding and
        // is far looser.
        EXPECT_LT((obs.point - exact).norm(), 1e-9 * exact.norm()) << "track " << f.id;
        // And the landmark itself, up to the float rounding of the pixels.
        const Eigen::Vector3d P =
            worldToCamera0.matrix().topLeftCorner<3, 4>() * world.landmarks[std::size_t(f.id)].position.homogeneous();
        EXPECT_LT((obs.point - inverseDepth(P)).norm(), 1e-4 * inverseDepth(P).norm());
        // The feature learns the point's distance unless it had one.
        if (k == 5)
            EXPECT_EQ(f.reservedValue, 3.0f);
        else
            EXPECT_NEAR(f.reservedValue, P.norm(), 1e-3 * P.norm());
        // Scale 1 leaves the covariance exactly as triangulated.
        Eigen::Vector3d point;
        Eigen::Matrix3d covariance;
        Eigen::Matrix<double, 3, 4> jacobian;
        // Repeats the triangulation from the stored rays. Equal inputs through the same function
        // give equal bits, which is why the checks after it use exact equality instead of a
        // tolerance.
        ASSERT_TRUE(odometry::triangulateTwoView(obs.views[0].normalized, obs.views[1].normalized, secondToFirst, point,
                                                 &covariance, &jacobian));
        EXPECT_EQ(obs.pointCovariance, covariance);
        EXPECT_EQ(obs.point, point);
    }
}

/// IMU motion at constant velocity and angular rate.
struct ConstantMotion {
    Eigen::Vector3d position0;
    Eigen::Matrix3d rotation0;
    Eigen::Vector3d velocity{0.5, 0.0, 0.0};
    Eigen::Vector3d angularRate{0.1, 0.2, 0.45};  // |w| = 0.5 rad/s, IMU frame

    // The rate is given in the IMU frame, so the rotation accumulated since time zero multiplies
    // the start orientation from the right. Position moves independently of it in world axes.
    util::SE3 imuToWorld(double t) const {
        const Eigen::Matrix3d R =
            rotation0 * Eigen::AngleAxisd(angularRate.norm() * t, angularRate.normalized()).toRotationMatrix();
        return util::SE3(position0 + velocity * t, Eigen::Quaterniond(R));
    }
};

/// The pixel of a world point in a rolling-shutter camera: the row's exposure
/// time t + (y / h - 0.5) readout, solved by fixed-point iteration.
bool rollingPixel(const synthetic::Rig &rig, int camera, const ConstantMotion &motion, double t, double readout,
                  const Eigen::Vector3d &X, Eigen::Vector2d &pixel) {
    // Starts from the mid-readout time, then alternates between projecting at the current row time
    // and recomputing that time from the row found. For y = 360 of 480 rows and a readout of 0.03
    // s, the row is exposed 0.0075 s after t.
    double rowTime = t;
    for (int iteration = 0; iteration < 8; ++iteration) {
        const util::SE3 cameraToWorld = motion.imuToWorld(rowTime) * rig.cameras[std::size_t(camera)].cameraToImu();
        const Eigen::Vector3d Pc = cameraToWorld.inverse().matrix().topLeftCorner<3, 4>() * X.homogeneous();
        // A point that does not project at some iteration has no usable pixel, and the caller
        // skips that landmark.
        if (!rig.cameras[std::size_t(camera)].camera->rayToPixel(Pc, pixel)) return false;
        rowTime = t + (pixel.y() / kHeight - 0.5) * readout;
    }
    return true;
}

TEST(TrackIntake, RollingShutterCorrectionMovesObservationsToMidReadout) {
    const double readout = 0.03;
    const StereoView world;
    const synthetic::Rig rig = stereoRig(readout, readout);
    const synthetic::TrajectoryState start = synthetic::Trajectory::handheld(5).at(0.0);
    ConstantMotion motion;
    motion.position0 = start.position;
    motion.rotation0 = start.imuToWorld;

    odometry::Parameters p;
    Intake intake(p, rig);
    // Three frames at 30 per second, enough for the last one to have older observations from which
    // image motion can be measured.
    const double frameTimes[3] = {0.0, 1.0 / 30, 2.0 / 30};
    double rawSquares = 0.0, correctedSquares = 0.0;
    int count = 0;
    for (int k = 0; k < 3; ++k) {
        const double t = frameTimes[k];
        std::vector<synthetic::LandmarkProjection> projections;
        // Time t is the middle of the readout, so projecting the scene from this one pose gives
        // the positions the corrected observations should reach.
        const util::SE3 midPose = motion.imuToWorld(t) * rig.cameras[0].cameraToImu();
        synthetic::projectLandmarks(world.scene, world.landmarks, *rig.cameras[0].camera, midPose, projections);
        std::vector<tracker::Feature> features;
        std::vector<Eigen::Vector2d> midReadout;
        for (std::size_t i = 0; i < world.landmarks.size(); ++i) {
            Eigen::Vector2d pixel0, pixel1;
            if (!projections[i].visible ||
                !rollingPixel(rig, 0, motion, t, readout, world.landmarks[i].position, pixel0) ||
                !rollingPixel(rig, 1, motion, t, readout, world.landmarks[i].position, pixel1))
                continue;
            // The pixel handed to the intake carries the rolling-shutter distortion. The
            // undistorted counterpart goes to midReadout in the same pass, so index j means the
            // same landmark in both vectors.
            features.push_back(stereoFeature(world.landmarks[i].id, pixel0, pixel1));
            Eigen::Vector2d n;
            ASSERT_TRUE(rig.cameras[0].camera->pixelToNormalized(projections[i].pixel, n));
            midReadout.push_back(n);
        }
        ASSERT_GT(features.size(), 50u);
        intake.run(k, t, features);
        // Measured on the last frame alone, when the tracks have had two earlier frames to build
        // up a velocity.
        if (k == 2) {
            for (std::size_t j = 0; j < features.size(); ++j) {
                const auto it = intake.store.frame(0).tracks.find(features[j].id);
                // A track that is absent from the previous entry has no velocity yet and so no
                // correction. Counting it would blur the comparison.
                if (it == intake.store.frame(0).tracks.end() || !intake.store.frame(1).tracks.contains(features[j].id))
                    continue;
                const odometry::ObservationView &view = it->second.views[0];
                rawSquares += (view.rawNormalized - midReadout[j]).squaredNorm();
                correctedSquares += (view.normalized - midReadout[j]).squaredNorm();
                ++count;
            }
        }
        // Opens the entry for the next pass. Within this loop the newest entry is read before this
        // call, since afterwards frame(0) is empty.
        intake.nextFrame(k + 1, t);
    }
    ASSERT_GT(count, 50);
    const double rawRms = std::sqrt(rawSquares / count), correctedRms = std::sqrt(correctedSquares / count);
    // Checks that the motion distorts the image enough to matter: 1e-3 in normalized units is 0.4
    // pixels at this focal length. Without it the ratio below could pass or fail on noise.
    EXPECT_GT(rawRms, 1e-3);
    EXPECT_LT(correctedRms * 10.0, rawRms) << "raw " << rawRms << " corrected " << correctedRms;
}

TEST(TrackIntake, ShutterFractionFollowsRowsOrColumns) {
    for (bool columns : {false, true}) {
        odometry::Parameters p;
        Intake intake(p, stereoRig(0.02, 0.02, columns));
        // The pixel is chosen so the two axes disagree: 160 / 640 = 0.25 along columns and 360 /
        // 480 = 0.75 along rows. A mixed-up axis cannot give the right answer by chance.
        tracker::Feature f = stereoFeature(1, {160.0, 360.0}, {150.0, 360.0});
        // With the second view lost, the result rests on the first camera's pixel alone.
        f.status[1] = tracker::LOST;
        intake.run(1, 0.1, {f});
        EXPECT_DOUBLE_EQ(intake.stored(1).views[0].shutterFraction, columns ? 0.25 : 0.75);
    }
}

TEST(TrackIntake, MonoFallbacksDuplicatesAndUnconvertiblePixels) {
    odometry::Parameters p;
    Intake intake(p, stereoRig());
    Eigen::Vector2d a0, a1, b0, b1;
    // Two points at different depths, so the stored point tells which of the two features with id
    // 7 was kept.
    stereoPixels({0.3, 0.1, 4.0}, a0, a1);
    stereoPixels({-0.5, 0.2, 6.0}, b0, b1);
    std::vector<tracker::Feature> features;
    features.push_back(stereoFeature(7, a0, a1));
    features.push_back(stereoFeature(7, b0, b1));  // repeated id: the first stays
    features.push_back(stereoFeature(8, b0, b1));
    features[2].status[1] = tracker::LOST;  // stereo match failed: mono
    features.push_back(stereoFeature(9, a0, a1));
    features[3].point[0].x = std::numeric_limits<float>::quiet_NaN();
    features.push_back(stereoFeature(10, a0, a1));
    // A feature without a first camera cannot form an observation, even though its pixels are
    // valid.
    features[4].cameraIndex[0] = -1;
    intake.run(1, 0.1, features);
    // Index 1 is the repeated id, 3 has the NaN pixel and 4 lacks a camera. What remains is the
    // first feature of id 7 and the one reduced to mono.
    EXPECT_EQ(intake.candidates, (std::vector<std::size_t>{0, 2}));
    ASSERT_EQ(intake.store.frame(0).tracks.size(), 2u);
    EXPECT_TRUE(intake.stored(7).point.isApprox(inverseDepth({0.3, 0.1, 4.0}), 1e-6));
    const TrackObservation &mono = intake.stored(8);
    EXPECT_EQ(mono.cameraIndex[1], -1);
    EXPECT_FALSE(mono.hasPoint);
    EXPECT_EQ(mono.point, Eigen::Vector3d::Zero());
    // The feature's own depth reads -1 when no point could be made, the mark for an unknown
    // distance.
    EXPECT_EQ(intake.trackerOutput.features[2].reservedValue, -1.0f);
}

TEST(TrackIntake, StereoDepthLimitDropsTheSecondView) {
    odometry::Parameters p;
    p.odometry.limitStereoDepth = true;
    Intake intake(p, stereoRig());
    Eigen::Vector2d far0, far1, near0, near1;
    // The two depths, 25 and 15, lie on either side of the limit. The test fixes that the limit
    // falls between them, not its exact value.
    stereoPixels({0.3, 0.1, 25.0}, far0, far1);
    stereoPixels({0.3, 0.1, 15.0}, near0, near1);
    intake.run(1, 0.1, {stereoFeature(1, far0, far1), stereoFeature(2, near0, near1)});
    const tracker::Feature &far = intake.trackerOutput.features[0];
    // The limit also writes to the tracker's feature: camera index, status and depth are all
    // reset, so later readers of the feature see a mono track as well.
    EXPECT_EQ(far.cameraIndex[1], -1);
    EXPECT_EQ(far.status[1], 0);
    EXPECT_EQ(far.reservedValue, -1.0f);
    EXPECT_FALSE(intake.stored(1).hasPoint);
    EXPECT_EQ(intake.stored(1).cameraIndex[1], -1);
    EXPECT_TRUE(intake.stored(2).hasPoint);
    EXPECT_EQ(intake.trackerOutput.features[1].cameraIndex[1], 1);
    EXPECT_NEAR(intake.trackerOutput.features[1].reservedValue, Eigen::Vector3d(0.3, 0.1, 15.0).norm(), 1e-3);
    // Losing the second view does not cost the track its place among the candidates.
    EXPECT_EQ(intake.candidates.size(), 2u);
}

TEST(TrackIntake, FeatureDepthOverridesTheStereoPoint) {
    odometry::Parameters p;
    p.odometry.pointFromFeatureDepth = true;
    Intake intake(p, stereoRig());
    Eigen::Vector2d a0, a1;
    stereoPixels({0.3, 0.1, 4.0}, a0, a1);
    std::vector<tracker::Feature> features = {stereoFeature(1, a0, a1), stereoFeature(2, a0, a1),
                                              stereoFeature(3, a0, a1)};
    features[0].reservedValue = 3.0f;
    // Zero and NaN cover the two ways a depth can be unusable: not positive, and not a number.
    features[1].reservedValue = 0.0f;  // unusable depths keep the stereo point
    features[2].reservedValue = std::numeric_limits<float>::quiet_NaN();
    intake.run(1, 0.1, features);
    const TrackObservation &obs = intake.stored(1);
    // The feature's depth is a distance along the ray, not a z coordinate. For this pixel, 3 units
    // along the ray end at z of about 2.991.
    const Eigen::Vector3d u = obs.views[0].normalized.homogeneous().normalized();
    EXPECT_TRUE(obs.point.isApprox(inverseDepth(3.0 * u), 1e-12));
    // A point taken from the feature's depth leaves the observation mono but still with a point,
    // so cameraIndex[1] and hasPoint have to be read separately.
    EXPECT_EQ(obs.cameraIndex[1], -1);
    EXPECT_TRUE(obs.hasPoint);
    for (int id : {2, 3}) {
        EXPECT_TRUE(intake.stored(id).point.allFinite()) << id;
        EXPECT_TRUE(intake.stored(id).point.isApprox(inverseDepth({0.3, 0.1, 4.0}), 1e-6)) << id;
        // The second view goes in this mode even when the depth was unusable and the stereo point
        // stayed.
        EXPECT_EQ(intake.stored(id).cameraIndex[1], -1);
    }
}

TEST(TrackIntake, GlobalShutterSecondCameraTakesItsViewFromTheFirst) {
    odometry::Parameters p;
    // Only the first camera has a rolling shutter here, the combination this test is about.
    Intake intake(p, stereoRig(0.03, 0.0));
    Eigen::Vector2d a0, a1;
    stereoPixels({0.3, 0.1, 4.0}, a0, a1);
    // Moving the second pixel two columns to the right cuts the disparity from 10 to 8 pixels, so
    // the match places track 1 at depth 5 instead of 4.
    std::vector<tracker::Feature> features = {stereoFeature(1, a0, a1 + Eigen::Vector2d(2.0, 0.0)),
                                              stereoFeature(2, a0, a1), stereoFeature(3, a0, a1)};
    features[2].reservedValue = std::numeric_limits<float>::quiet_NaN();
    intake.run(1, 0.1, features);
    // Track 1: its distance from the (disturbed) stereo match, then its second
    // view projected from that point: the point lies along view 0's ray.
    const TrackObservation &obs = intake.stored(1);
    const float depth = intake.trackerOutput.features[0].reservedValue;
    // The feature holds the distance as a float. Rebuilding the point from that same float lets
    // the checks below use tolerances near double precision.
    const Eigen::Vector3d P = double(depth) * obs.views[0].normalized.homogeneous().normalized();
    // A point in the first camera's frame is seen from one baseline further along x, hence the
    // subtraction in x alone.
    EXPECT_TRUE(obs.views[1].normalized.isApprox(Eigen::Vector2d((P.x() - kBaseline) / P.z(), P.y() / P.z()), 1e-12));
    EXPECT_TRUE(obs.point.isApprox(inverseDepth(P), 1e-9));
    EXPECT_NE(obs.views[1].normalized, obs.views[1].rawNormalized);
    // A non-finite depth skips the override; the point stays finite.
    EXPECT_TRUE(intake.stored(3).point.allFinite());
    // Tracks 2 and 3 have identical pixels and differ in the NaN depth alone, so their points must
    // agree up to float rounding of the distance.
    EXPECT_TRUE(intake.stored(3).point.isApprox(intake.stored(2).point, 1e-6));
}

TEST(TrackIntake, DepthErrorScaleShrinksOnlyTheAlongRaySpread) {
    Eigen::Vector2d a0, a1, b0, b1;
    stereoPixels({0.3, 0.1, 4.0}, a0, a1);
    stereoPixels({-1.2, 0.4, 2.5}, b0, b1);
    const std::vector<tracker::Feature> features = {stereoFeature(1, a0, a1), stereoFeature(2, b0, b1)};
    odometry::Parameters plain;
    // Both intakes see the same features and rig and differ in depthErrorScale alone, so a
    // difference in the results comes from the scaling.
    Intake reference(plain, stereoRig());
    reference.run(1, 0.1, features);
    odometry::Parameters scaled;
    scaled.odometry.depthErrorScale = 0.1f;
    Intake intake(scaled, stereoRig());
    intake.run(1, 0.1, features);

    for (int id : {1, 2}) {
        const TrackObservation &before = reference.stored(id), &after = intake.stored(id);
        // Scaling must touch the covariance and nothing else, which is also why J1, taken at the
        // unscaled point, serves both covariances below.
        EXPECT_EQ(after.point, before.point);
        EXPECT_EQ(after.pointJacobian, before.pointJacobian);
        Eigen::Matrix3d J1;
        util::inverseDepthPoint(before.point, J1);
        // The covariance is stored in inverse-depth coordinates, where along-ray and sideways
        // errors are mixed. J1 carries it to Cartesian coordinates, where the two can be told
        // apart.
        const Eigen::Matrix3d C = J1 * before.pointCovariance * J1.transpose();
        const Eigen::Matrix3d C2 = J1 * after.pointCovariance * J1.transpose();
        const Eigen::Vector3d u = before.views[0].normalized.homogeneous().normalized();
        // Together with the ray these two directions form an orthonormal basis, so the three
        // checks cover spread along and across the ray.
        const Eigen::Vector3d w1 = u.unitOrthogonal(), w2 = u.cross(w1);
        // The scale applies to the standard deviation, so a factor of 0.1 shrinks the variance
        // along the ray to a hundredth.
        EXPECT_NEAR(std::sqrt(u.dot(C2 * u)), 0.1 * std::sqrt(u.dot(C * u)), 1e-6 * std::sqrt(u.dot(C * u)));
        for (const Eigen::Vector3d &w : {w1, w2})
            EXPECT_NEAR(w.dot(C2 * w), w.dot(C * w), 1e-6 * std::abs(w.dot(C * w)));
        // Still a covariance.
        EXPECT_GT(Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(C2).eigenvalues().minCoeff(), 0.0);
    }
}

}  // namespace
