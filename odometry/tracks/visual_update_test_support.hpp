/*
 * Runs the visual update on synthetic stereo tracks whose true geometry is known, and keeps what
 * the filter was asked to do. A frame passes through World in a fixed order: intake() puts the
 * true pose into the filter and turns visible landmarks into features and candidates, update()
 * runs the code under test, and finish() moves the frame into the store's history and the filter's
 * pose trail. RecordingEkf stands between the visual update and a real filter, so tests can check
 * the calls afterwards. OutcomeWorld adds tracks and one filter point arranged to reach particular
 * outcome codes.
 */
#ifndef LUMORIX_ODOMETRY_TRACKS_VISUAL_UPDATE_TEST_SUPPORT_HPP
#define LUMORIX_ODOMETRY_TRACKS_VISUAL_UPDATE_TEST_SUPPORT_HPP

// The visual update's test world: a small synthetic stereo world with exact
// geometry, a filter that records the updates it receives, and the world
// that sorts tracks by their outcome.

#include "odometry/tracks/visual_update.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <unordered_map>

#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "odometry/tracks/output.hpp"
#include "odometry/tracks/rig_frames_test_support.hpp"
#include "odometry/tracks/track_store.hpp"
#include "testing/world.hpp"
#include "tracker/records/debug_api.hpp"
#include "tracker/records/frame_visualization.hpp"

// Test code: an anonymous namespace per test file.
namespace {

using odometry::EKF;
using odometry::EkfStateLayout;
using PoseMeasurement = odometry::EKF::PoseMeasurement;

// ---- a small world with exact geometry ----------------------------------------

/// Forwards every operation to a real filter and records the gate and update calls.
class RecordingEkf : public EKF {
public:
    // One gate call. The matrices are owned copies, so they stay valid when the caller reuses its
    // buffers. The tests expect stddev in normalized image units: 2.5 px at a focal length of 400
    // is 0.00625. A result of 0 is a pass, anything else a rejection.
    struct Test {
        Eigen::MatrixXd H;
        Eigen::VectorXd predicted, measured;
        double stddev, rmseLimit;
        int result;
        /// unobservableDirections() when H was taken.
        Eigen::MatrixXd unobservable;
    };
    // One call of update(), which has no result to keep. Tests compare the number of entries with
    // the number of accepted tracks.
    struct Update {
        Eigen::MatrixXd H;
        Eigen::VectorXd predicted, measured;
        double stddev;
    };

    // Takes ownership of the filter, which must not be null: the forwarding methods dereference it
    // unchecked.
    explicit RecordingEkf(std::unique_ptr<EKF> filter) : inner(std::move(filter)) {}

    int testMeasurement(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::VectorXd> &predicted,
                        const Eigen::Ref<const Eigen::VectorXd> &measured, double stddev, double rmseLimit) override {
        // The filter answers first, since its result is part of the record.
        const int result = inner->testMeasurement(H, predicted, measured, stddev, rmseLimit);
        tests.push_back({H, predicted, measured, stddev, rmseLimit, result, inner->unobservableDirections()});
        return result;
    }
    int testFactoredMeasurement(const Eigen::Ref<const Eigen::MatrixXd> &H, const JacobianFactors &factors,
                                const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                const Eigen::Ref<const Eigen::VectorXd> &measured, double stddev,
                                double rmseLimit) override {
        const int result = inner->testFactoredMeasurement(H, factors, predicted, measured, stddev, rmseLimit);
        tests.push_back({H, predicted, measured, stddev, rmseLimit, result, inner->unobservableDirections()});
        // The factors are multiplied out into one dense matrix, which a test can compare with the
        // H of the same call. Positions here count factored gates only, so they differ from those
        // in `tests` once plain gates are mixed in.
        factored.push_back(factors.sparse + factors.left * factors.right);
        return result;
    }
    void update(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::VectorXd> &predicted,
                const Eigen::Ref<const Eigen::VectorXd> &measured, double stddev) override {
        // Recorded before forwarding, the reverse of the gates, as there is no result to wait for.
        updates.push_back({H, predicted, measured, stddev});
        inner->update(H, predicted, measured, stddev);
    }
    double gatedDistance(double stddev) override { return inner->gatedDistance(stddev); }
    Eigen::MatrixXd unobservableDirections() const override { return inner->unobservableDirections(); }

    // From here on calls are passed through without a record. That includes the other measurement
    // updates, such as updateZeroVelocity() and updatePosition(), so `updates` holds nothing but
    // calls of update() itself.
    void initializeOrientation(const Eigen::Vector3d &acc) override { inner->initializeOrientation(acc); }
    void initializeAtRest(const Eigen::Vector3d &position, const Eigen::Vector3d &meanAcc,
                          const Eigen::Vector3d &meanGyro, double gyroVariance) override {
        inner->initializeAtRest(position, meanAcc, meanGyro, gyroVariance);
    }
    void predict(double t, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc) override { inner->predict(t, gyro, acc); }
    Eigen::Vector3d position() const override { return inner->position(); }
    Eigen::Vector3d velocity() const override { return inner->velocity(); }
    Eigen::Vector4d orientation() const override { return inner->orientation(); }
    Eigen::Vector3d gyroscopeBias() const override { return inner->gyroscopeBias(); }
    Eigen::Vector3d accelerometerBias() const override { return inner->accelerometerBias(); }
    Eigen::Vector3d accelerometerTransform() const override { return inner->accelerometerTransform(); }
    Eigen::Vector3d gyroscopeBiasVariance() const override { return inner->gyroscopeBiasVariance(); }
    Eigen::Vector3d accelerometerBiasVariance() const override { return inner->accelerometerBiasVariance(); }
    Eigen::Vector3d accelerometerTransformVariance() const override { return inner->accelerometerTransformVariance(); }
    Eigen::Matrix3d positionCovariance() const override { return inner->positionCovariance(); }
    Eigen::Matrix3d velocityCovariance() const override { return inner->velocityCovariance(); }
    int poseTrailLength() const override { return inner->poseTrailLength(); }
    Eigen::Vector3d poseTrailPosition(int i) const override { return inner->poseTrailPosition(i); }
    Eigen::Vector4d poseTrailOrientation(int i) const override { return inner->poseTrailOrientation(i); }
    double poseTrailTimestamp(int i) const override { return inner->poseTrailTimestamp(i); }
    double speed() const override { return inner->speed(); }
    double horizontalSpeed() const override { return inner->horizontalSpeed(); }
    void updateVelocity(const Eigen::Vector3d &v, double variance) override { inner->updateVelocity(v, variance); }
    void updateZeroVelocity(double variance) override { inner->updateZeroVelocity(variance); }
    void applyInitialZeroVelocityPrior() override { inner->applyInitialZeroVelocityPrior(); }
    void updateGyroscopeBias(const Eigen::Vector3d &bias, double variance) override { inner->updateGyroscopeBias(bias, variance); }
    void updateHorizontalSpeed(double speed, double variance) override { inner->updateHorizontalSpeed(speed, variance); }
    void updatePosition(const Eigen::Vector3d &p, const Eigen::Matrix3d &covariance, int poseIndex) override { inner->updatePosition(p, covariance, poseIndex); }
    void updatePositionIsotropic(const Eigen::Vector3d &p, double variance, int poseIndex) override { inner->updatePositionIsotropic(p, variance, poseIndex); }
    void updateAltitude(float z, double stddev, int poseIndex) override { inner->updateAltitude(z, stddev, poseIndex); }
    void updateOrientation(const Eigen::Vector4d &q, double variance) override { inner->updateOrientation(q, variance); }
    void updatePoses(const std::vector<PoseMeasurement> &poses, double variance, bool useOrientation) override { inner->updatePoses(poses, variance, useOrientation); }
    void updateRelativePoses(const std::vector<PoseMeasurement> &poses, double variance, bool useOrientation) override { inner->updateRelativePoses(poses, variance, useOrientation); }
    void getInertialState(Eigen::VectorXd *mean, Eigen::MatrixXd *covariance) const override { inner->getInertialState(mean, covariance); }
    void setInertialState(const Eigen::VectorXd &mean, const Eigen::MatrixXd &covariance) override { inner->setInertialState(mean, covariance); }
    double timeShift() const override { return inner->timeShift(); }
    void translateTo(const Eigen::Vector3d &position) override { inner->translateTo(position); }
    void transformPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, int poseIndex) override { inner->transformPose(position, orientation, poseIndex); }
    void augmentPoseTrail(int dropIndex) override { inner->augmentPoseTrail(dropIndex); }
    void removeNewestPose() override { inner->removeNewestPose(); }
    Eigen::Vector3d extraPoint(int i) const override { return inner->extraPoint(i); }
    void resetExtraPoint(int i, const Eigen::Vector3d &point) override { inner->resetExtraPoint(i, point); }
    int extraPointIndex(int i) const override { return inner->extraPointIndex(i); }
    void conditionOnLastPose() override { inner->conditionOnLastPose(); }
    void freezeBiases() override { inner->freezeBiases(); }
    void normalizeQuaternions(bool currentOnly) override { inner->normalizeQuaternions(currentOnly); }
    void resetTime(double t) override { inner->resetTime(t); }
    bool isPositiveSemiDefinite() const override { return inner->isPositiveSemiDefinite(); }
    void symmetrizeCovariance() override { inner->symmetrizeCovariance(); }
    void setState(const Eigen::VectorXd &x) override { inner->setState(x); }
    void setCovariance(const Eigen::MatrixXd &P) override { inner->setCovariance(P); }
    bool currentTime(double *t) const override { return inner->currentTime(t); }
    int poseCount() const override { return inner->poseCount(); }
    const Eigen::VectorXd &state() const override { return inner->state(); }
    Eigen::MatrixXd getCovariance() const override { return inner->getCovariance(); }
    const Eigen::MatrixXd &covariance() const override { return inner->covariance(); }
    Eigen::MatrixXd poseAugmentationMatrix() const override { return inner->poseAugmentationMatrix(); }
    Eigen::MatrixXd inertialTransitionMatrix() const override { return inner->inertialTransitionMatrix(); }
    std::string debugString() const override { return inner->debugString(); }
    int stateSize() const override { return inner->stateSize(); }
    void setStationary(bool stationary) override { inner->setStationary(stationary); }
    bool isStationary() const override { return inner->isStationary(); }
    const EkfStateLayout &stateLayout() const override { return inner->stateLayout(); }
    void setImuNoise(double a, double g) override { inner->setImuNoise(a, g); }
    double accelerometerNoise() const override { return inner->accelerometerNoise(); }
    double gyroscopeNoise() const override { return inner->gyroscopeNoise(); }

    // The real filter, owned here. References returned by state(), covariance() and stateLayout()
    // come straight from it.
    std::unique_ptr<EKF> inner;
    // Gate calls in order, both plain and factored. Nothing here empties the list between frames,
    // so a test that looks at a single frame clears it first.
    std::vector<Test> tests;
    std::vector<Update> updates;
    /// B + F·G of every factored gate, in order (a factored gate is also in `tests`).
    std::vector<Eigen::MatrixXd> factored;
};

// A fixed world point and the frames in which it is visible, both ends included. It is filled by
// position in braces: {point, 3} is first seen in frame 3. A mono landmark is observed by camera 0
// alone.
struct Landmark {
    Eigen::Vector3d position;
    int firstFrame = 0;
    int lastFrame = 1000;
    bool mono = false;
};

/// Parameters of the world: noise scale 1 so that the gate is as tight as
/// its pixel sigmas say, a trail of 8 poses, statistics on, no per-frame limits.
inline odometry::Parameters worldParameters() {
    odometry::Parameters p;
    p.odometry.noiseScale = 1.0;
    p.odometry.cameraTrailLength = 8;
    p.odometry.visualUpdateStatistics = true;
    p.odometry.maxSuccessfulVisualUpdates = 0;
    p.odometry.maxTriangulatedTracks = 0;
    return p;
}

/// The device moves 3 cm to its left per frame, turning slightly, in front of
/// landmarks 2-5 m ahead. The filter's current pose is set to the truth before
/// every frame and the observations are exact (plus chosen pixel offsets), so
/// every outcome is decided by the geometry set up here.
class World : public odometry_test::VisualUpdateLists {
public:
    // The filter, store and visual update are all built from the member copy p, not from the
    // argument, so p has to be declared before them. In the same way rigModel has to precede rig.
    explicit World(const odometry::Parameters &parameters)
        : p(parameters),
          ekf(EKF::build(p)),
          store(p),
          visualUpdate(odometry::VisualUpdate::build(p)),
          rigModel(odometry_test::stereoRig()),
          rig(rigModel, 2) {
        // A sample at time 0 of a device at rest: no rotation, and an acceleration along z only.
        ekf.predict(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819));
        // A variance of 1e-8 is a standard deviation of 1e-4 in every state, without correlations.
        // The filter starts out nearly certain, so the gate depends mostly on the pixel sigma.
        ekf.setCovariance(1e-8 * Eigen::MatrixXd::Identity(ekf.stateSize(), ekf.stateSize()));
    }

    /// Eight stereo landmarks seen in every frame.
    std::vector<int> addGoodLandmarks() {
        std::vector<int> ids;
        // Runs from (3.0, -0.9, -0.35) to (4.75, 0.85, 0.4), with the height alternating so that
        // the points do not lie on one line.
        for (int i = 0; i < 8; ++i)
            ids.push_back(add({Eigen::Vector3d(3.0 + 0.25 * i, -0.9 + 0.25 * i, (i % 2) ? 0.4 : -0.35)}));
        return ids;
    }
    /// Returns the landmark's track id.
    int add(const Landmark &landmark) {
        landmarks.push_back(landmark);
        // The id is the index plus 100, so the first landmark is track 100 and tests get back to
        // the landmark with id - 100. An entry in idOverride changes the id in the features, not
        // the one returned here.
        return int(landmarks.size()) - 1 + 100;
    }

    // True rotation at frame k, about the vertical axis: 0.01 rad per frame, so 0.04 rad at frame
    // 4.
    Eigen::Matrix3d imuToWorld(int k) const {
        return Eigen::AngleAxisd(0.01 * k, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    }
    // True position at frame k, in metres: frame 4 is at (0, 0.12, 0).
    Eigen::Vector3d imuPosition(int k) const { return Eigen::Vector3d(0.0, 0.03 * k, 0.0); }

    // Projects world point X into a camera at frame k with the true pose, not the filter's.
    // Returns false for a point less than 5 cm in front of the camera or outside the valid image;
    // the pixel may have been written even then.
    bool project(int k, int camera, const Eigen::Vector3d &X, Eigen::Vector2d &pixel) const {
        const Eigen::Matrix4d &T = rigModel.cameras[std::size_t(camera)].imuToCamera;
        // World to IMU first (subtract the position, then apply the inverse rotation), then IMU to
        // camera with the rig's extrinsics.
        const Eigen::Vector3d xc =
            T.topLeftCorner<3, 3>() * (imuToWorld(k).transpose() * (X - imuPosition(k))) + T.topRightCorner<3, 1>();
        const tracker::Camera &model = *rigModel.cameras[std::size_t(camera)].camera;
        return xc.z() > 0.05 && model.rayToPixel(xc, pixel) && model.isValidPixel(pixel);
    }

    /// Sets the filter's current pose to the truth and takes the frame's tracks in.
    void intake() {
        // A copy, because state() returns a const reference: the pose is changed in the copy and
        // written back as a whole. The covariance is left alone, as are the older trail poses.
        Eigen::VectorXd x = ekf.state();
        const EkfStateLayout &layout = ekf.stateLayout();
        // Trail index -1 is the current pose; the poses already stored in the trail start at 0.
        x.segment<3>(layout.trailPositionIndex(-1)) = imuPosition(frame);
        synthetic::TrajectoryState truth;
        truth.imuToWorld = imuToWorld(frame);
        x.segment<4>(layout.trailOrientationIndex(-1)) = truth.orientation();
        ekf.setState(x);
        // Comes before addTracks() so that the new observations belong to this frame. Frames are
        // 0.1 s apart.
        store.setNewestFrame(frame, 0.1 * frame);
        trackerOutput.clear();
        // Features are appended in landmark order, which fixes the candidate order that the golden
        // sequences start from.
        for (std::size_t i = 0; i < landmarks.size(); ++i) {
            const Landmark &l = landmarks[i];
            if (frame < l.firstFrame || frame > l.lastFrame) continue;
            Eigen::Vector2d pixel0, pixel1;
            // A landmark that camera 0 does not see gives no feature, even if camera 1 would see
            // it.
            if (!project(frame, 0, l.position, pixel0)) continue;
            tracker::Feature f;
            f.id = idOverride.count(int(i)) ? idOverride.at(int(i)) : int(i) + 100;
            f.frameNumber = frame;
            f.cameraIndex[0] = 0;
            f.status[0] = tracker::TRACKED;
            // Looked up by the final track id, after any override. The offset moves only camera
            // 0's pixel; camera 1 keeps the exact projection.
            const auto offset = offsets.find({frame, f.id});
            if (offset != offsets.end()) pixel0 += offset->second;
            f.point[0] = {float(pixel0.x()), float(pixel0.y())};
            // When this fails, the second camera's entries stay as constructed and the track has
            // one view in this frame.
            if (!l.mono && project(frame, 1, l.position, pixel1)) {
                f.cameraIndex[1] = 1;
                f.status[1] = tracker::TRACKED;
                f.point[1] = {float(pixel1.x()), float(pixel1.y())};
            }
            trackerOutput.features.push_back(f);
        }
        // Fills `candidates` for the next update(). Tests may edit the list in between, for
        // example empty it to get a frame without candidates.
        odometry::TrackStore::addTracks(store, trackerOutput, output, candidates, rig.frames, p, nullptr);
    }

    // Runs the visual update on the candidates of the last intake(). Call it before finish(),
    // while the frame is still the newest one.
    void update(bool visualUpdateFrame = true, bool trackingGood = false,
                odometry::FrameVisualization *visualization = nullptr) {
        runVisualUpdate(*visualUpdate, ekf, store, rig.frames, visualUpdateFrame, trackingGood, visualization);
    }

    // Closes the frame, whether or not it was updated. The store and the filter must advance
    // together, or the observations would be paired with the wrong poses.
    void finish() {
        const int r = store.addFrame(frame, 0.1 * frame);
        // Store frame indices are one higher than trail indices, since store frame 0 is the
        // current pose at trail index -1; hence the shift by one.
        ekf.augmentPoseTrail(r - 1);
        ++frame;
    }

    /// Frames up to (not including) `until` without visual updates.
    void advance(int until) {
        // advance(4) on a new world runs frames 0 to 3 and leaves frame 4 waiting for its
        // intake(). Nothing happens if `until` has been reached already.
        while (frame < until) {
            intake();
            finish();
        }
    }

    // Counts per outcome code, added up over all updates of this world, so a later frame's
    // expectation includes the earlier ones.
    std::array<int, 9> totals() const { return visualUpdate->statistics().totalCounts; }
    // The listed result of a track, or null if it was not listed. The pointer goes into `results`
    // and is valid only until that list changes.
    const odometry::PointFeature *result(int id) const {
        for (const auto &r : results)
            if (r.id == id) return &r;
        return nullptr;
    }

    const odometry::Parameters p;
    RecordingEkf ekf;
    odometry::TrackStore store;
    std::unique_ptr<odometry::VisualUpdate> visualUpdate;
    synthetic::Rig rigModel;
    odometry_test::RigFrames rig;
    std::vector<Landmark> landmarks;
    // Pixel errors added to camera 0's observation, keyed by frame and track id.
    std::map<std::pair<int, int>, Eigen::Vector2d> offsets;
    /// Track ids other than landmark index + 100.
    std::map<int, int> idOverride;
    // The frame that intake() builds next; finish() alone advances it.
    int frame = 0;
};

// Expands (code, count) pairs to the layout of totals(), with codes not named at 0: {{0, 8}, {6,
// 1}} gives 8 at index 0 and 1 at index 6. Codes must be 0 to 8.
inline std::array<int, 9> codes(std::initializer_list<std::pair<int, int>> counts) {
    std::array<int, 9> a{};
    for (const auto &c : counts) a[std::size_t(c.first)] = c.second;
    return a;
}

// For comparing ids regardless of order; repeated ids collapse into one.
inline std::set<int> asSet(const std::vector<int> &v) { return std::set<int>(v.begin(), v.end()); }

// ---- per-track pipeline and outcomes --------------------------------------------

struct OutcomeWorld : World {
    // Ids follow the order of the add() calls: good 100 to 107, outlier 108, young 109, near 110,
    // behind 111. The landmark `behind` is itself an ordinary point 4.2 m ahead; prepareFrame4()
    // misplaces only its filter point.
    explicit OutcomeWorld(const odometry::Parameters &p) : World(p) {
        good = addGoodLandmarks();
        outlier = add({Eigen::Vector3d(3.2, 0.3, 0.2)});
        young = add({Eigen::Vector3d(3.8, -0.4, -0.3), 3});
        near = add({Eigen::Vector3d(0.2, 0.075, 0.0)});
        behind = add({Eigen::Vector3d(4.2, 0.5, -0.2)});
        // About 36 px of error, in frame 4 only, so the outlier's earlier observations are exact.
        offsets[{4, outlier}] = Eigen::Vector2d(30.0, -20.0);
    }
    /// Frames 0-3 plain, then frame 4's intake with the filter point put behind the camera.
    void prepareFrame4() {
        advance(4);
        intake();
        const int slot = store.allocateSlot(behind);
        // Slot 0 is the only one with outcomeParameters(). On failure ASSERT_EQ leaves just this
        // method, so the calling test continues.
        ASSERT_EQ(slot, 0);
        // The cameras look along +x, so x = -2 is behind them.
        ekf.resetExtraPoint(slot, Eigen::Vector3d(-2.0, 0.0, 0.0));
    }
    std::vector<int> good;
    int outlier, young, near, behind;
};

// One filter point slot, which prepareFrame4() gives to `behind`.
inline odometry::Parameters outcomeParameters() {
    odometry::Parameters p = worldParameters();
    p.odometry.extraPointCount = 1;
    return p;
}

}  // namespace

#endif
