// Visual update: candidate ordering against golden sequences, the per-track
// pipeline with its outcome codes, gate widening, limits, batching against one
// stacked dense update, filter points, depth back-fill, hooks and
// visualization, on a small synthetic stereo world with exact geometry.

#include "odometry/tracks/visual_update.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "odometry/session/vio_test_support.hpp"
#include "tracker/records/debug_api.hpp"
#include "tracker/records/frame_visualization.hpp"

namespace {

using odometry::EKF;
using odometry::EkfStateLayout;
using PoseMeasurement = odometry::EKF::PoseMeasurement;

// ---- candidate ordering -------------------------------------------------------
// Expected orders come from tools/candidate_order_golden.py (an MT19937 and the
// ordering steps written apart in Python).

TEST(CandidateOrder, WeightedDrawFollowsTheGoldenOrder) {
    std::mt19937 rng(0u);
    std::vector<std::size_t> c = {0, 1, 2, 3, 4, 5, 6, 7};
    std::vector<float> w = {0.5f, 2.0f, 0.0f, 1.0f, 3.25f, 0.125f, 0.0f, 1.0f};
    std::vector<std::size_t> drawn;
    odometry::weightedDraw(c, w, rng, drawn);
    EXPECT_EQ(c, (std::vector<std::size_t>{4, 7, 3, 1, 0, 5, 2, 6}));
    // Six draws of two outputs each; the zero weights came for free.
    EXPECT_EQ(rng(), 1879422756u);
}

TEST(CandidateOrder, ShuffleFollowsTheGoldenOrder) {
    std::mt19937 rng(0u);
    std::vector<std::size_t> c = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    odometry::shuffleCandidates(c, rng);
    EXPECT_EQ(c, (std::vector<std::size_t>{8, 6, 7, 3, 9, 1, 2, 5, 0, 4}));
    EXPECT_EQ(rng(), 2678185683u);
}

TEST(CandidateOrder, AllZeroWeightsTakeTheFrontWithoutRandomNumbers) {
    std::mt19937 rng(0u);
    std::vector<std::size_t> c = {0, 1, 2, 3, 4, 5};
    std::vector<float> w(6, 0.0f);
    std::vector<std::size_t> drawn;
    odometry::weightedDraw(c, w, rng, drawn);
    EXPECT_EQ(c, (std::vector<std::size_t>{0, 5, 4, 3, 2, 1}));
    EXPECT_EQ(rng(), 2357136044u);  // the generator's first output
}

// ---- a small world with exact geometry ----------------------------------------

/// Forwards every operation to a real filter and records the gate and update calls.
class RecordingEkf : public EKF {
public:
    struct Test {
        Eigen::MatrixXd H;
        Eigen::VectorXd predicted, measured;
        double stddev, rmseLimit;
        int result;
        /// unobservableDirections() when H was taken.
        Eigen::MatrixXd unobservable;
    };
    struct Update {
        Eigen::MatrixXd H;
        Eigen::VectorXd predicted, measured;
        double stddev;
    };

    explicit RecordingEkf(std::unique_ptr<EKF> filter) : inner(std::move(filter)) {}

    int testMeasurement(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::VectorXd> &predicted,
                        const Eigen::Ref<const Eigen::VectorXd> &measured, double stddev, double rmseLimit) override {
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
        factored.push_back(factors.sparse + factors.left * factors.right);
        return result;
    }
    void update(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::VectorXd> &predicted,
                const Eigen::Ref<const Eigen::VectorXd> &measured, double stddev) override {
        updates.push_back({H, predicted, measured, stddev});
        inner->update(H, predicted, measured, stddev);
    }
    double gatedDistance(double stddev) override { return inner->gatedDistance(stddev); }
    Eigen::MatrixXd unobservableDirections() const override { return inner->unobservableDirections(); }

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

    std::unique_ptr<EKF> inner;
    std::vector<Test> tests;
    std::vector<Update> updates;
    /// B + F·G of every factored gate, in order (a factored gate is also in `tests`).
    std::vector<Eigen::MatrixXd> factored;
};

struct Landmark {
    Eigen::Vector3d position;
    int firstFrame = 0;
    int lastFrame = 1000;
    bool mono = false;
};

/// Parameters of the world: noise scale 1 so that the gate is as tight as
/// its pixel sigmas say, a trail of 8 poses, statistics on, no per-frame limits.
odometry::Parameters worldParameters() {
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
class World {
public:
    explicit World(const odometry::Parameters &parameters)
        : p(parameters),
          ekf(EKF::build(p)),
          store(p),
          visualUpdate(odometry::VisualUpdate::build(p)),
          rigModel(odometry_test::stereoRig()),
          rig(rigModel, 2) {
        ekf.predict(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819));
        ekf.setCovariance(1e-8 * Eigen::MatrixXd::Identity(ekf.stateSize(), ekf.stateSize()));
    }

    /// Eight stereo landmarks seen in every frame.
    std::vector<int> addGoodLandmarks() {
        std::vector<int> ids;
        for (int i = 0; i < 8; ++i)
            ids.push_back(add({Eigen::Vector3d(3.0 + 0.25 * i, -0.9 + 0.25 * i, (i % 2) ? 0.4 : -0.35)}));
        return ids;
    }
    /// Returns the landmark's track id.
    int add(const Landmark &landmark) {
        landmarks.push_back(landmark);
        return int(landmarks.size()) - 1 + 100;
    }

    Eigen::Matrix3d imuToWorld(int k) const {
        return Eigen::AngleAxisd(0.01 * k, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    }
    Eigen::Vector3d imuPosition(int k) const { return Eigen::Vector3d(0.0, 0.03 * k, 0.0); }

    bool project(int k, int camera, const Eigen::Vector3d &X, Eigen::Vector2d &pixel) const {
        const Eigen::Matrix4d &T = rigModel.cameras[std::size_t(camera)].imuToCamera;
        const Eigen::Vector3d xc =
            T.topLeftCorner<3, 3>() * (imuToWorld(k).transpose() * (X - imuPosition(k))) + T.topRightCorner<3, 1>();
        const tracker::Camera &model = *rigModel.cameras[std::size_t(camera)].camera;
        return xc.z() > 0.05 && model.rayToPixel(xc, pixel) && model.isValidPixel(pixel);
    }

    /// Sets the filter's current pose to the truth and takes the frame's tracks in.
    void intake() {
        Eigen::VectorXd x = ekf.state();
        const EkfStateLayout &layout = ekf.stateLayout();
        x.segment<3>(layout.trailPositionIndex(-1)) = imuPosition(frame);
        synthetic::TrajectoryState truth;
        truth.imuToWorld = imuToWorld(frame);
        x.segment<4>(layout.trailOrientationIndex(-1)) = truth.orientation();
        ekf.setState(x);
        store.setNewestFrame(frame, 0.1 * frame);
        trackerOutput.clear();
        for (std::size_t i = 0; i < landmarks.size(); ++i) {
            const Landmark &l = landmarks[i];
            if (frame < l.firstFrame || frame > l.lastFrame) continue;
            Eigen::Vector2d pixel0, pixel1;
            if (!project(frame, 0, l.position, pixel0)) continue;
            tracker::Feature f;
            f.id = idOverride.count(int(i)) ? idOverride.at(int(i)) : int(i) + 100;
            f.frameNumber = frame;
            f.cameraIndex[0] = 0;
            f.status[0] = tracker::TRACKED;
            const auto offset = offsets.find({frame, f.id});
            if (offset != offsets.end()) pixel0 += offset->second;
            f.point[0] = {float(pixel0.x()), float(pixel0.y())};
            if (!l.mono && project(frame, 1, l.position, pixel1)) {
                f.cameraIndex[1] = 1;
                f.status[1] = tracker::TRACKED;
                f.point[1] = {float(pixel1.x()), float(pixel1.y())};
            }
            trackerOutput.features.push_back(f);
        }
        odometry::TrackStore::addTracks(store, trackerOutput, output, candidates, rig.frames, p, nullptr);
    }

    void update(bool visualUpdateFrame = true, bool trackingGood = false,
                odometry::FrameVisualization *visualization = nullptr) {
        odometry::VisualUpdate::FrameInput input;
        input.adapter = &odometry_test::unusedAdapter();
        input.frames = &rig.frames;
        input.features = &trackerOutput.features;
        input.mapPoints = &mapPoints;
        input.slamTrackIndex = &slamTrackIndex;
        input.visualUpdateFrame = visualUpdateFrame;
        input.trackingGood = trackingGood;
        input.visualization = visualization;
        odometry::VisualUpdate::FrameOutput output;
        output.results = &results;
        output.candidates = &candidates;
        output.counts = &counts;
        visualUpdate->update(ekf, store, input, output);
    }

    void finish() {
        const int r = store.addFrame(frame, 0.1 * frame);
        ekf.augmentPoseTrail(r - 1);
        ++frame;
    }

    /// Frames up to (not including) `until` without visual updates.
    void advance(int until) {
        while (frame < until) {
            intake();
            finish();
        }
    }

    std::array<int, 9> totals() const { return visualUpdate->statistics().totalCounts; }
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
    std::map<std::pair<int, int>, Eigen::Vector2d> offsets;
    /// Track ids other than landmark index + 100.
    std::map<int, int> idOverride;
    odometry::TrackerControl::Output trackerOutput;
    odometry::Output output;
    std::vector<std::size_t> candidates;
    std::vector<odometry::PointFeature> results;
    odometry::VisualUpdateStats counts;
    std::vector<odometry::VisualUpdate::MapPoint> mapPoints;
    std::unordered_map<int, int> slamTrackIndex;
    int frame = 0;
};

std::array<int, 9> codes(std::initializer_list<std::pair<int, int>> counts) {
    std::array<int, 9> a{};
    for (const auto &c : counts) a[std::size_t(c.first)] = c.second;
    return a;
}

std::set<int> asSet(const std::vector<int> &v) { return std::set<int>(v.begin(), v.end()); }

// ---- per-track pipeline and outcomes --------------------------------------------

struct OutcomeWorld : World {
    explicit OutcomeWorld(const odometry::Parameters &p) : World(p) {
        good = addGoodLandmarks();
        outlier = add({Eigen::Vector3d(3.2, 0.3, 0.2)});
        young = add({Eigen::Vector3d(3.8, -0.4, -0.3), 3});
        near = add({Eigen::Vector3d(0.2, 0.075, 0.0)});
        behind = add({Eigen::Vector3d(4.2, 0.5, -0.2)});
        offsets[{4, outlier}] = Eigen::Vector2d(30.0, -20.0);
    }
    /// Frames 0-3 plain, then frame 4's intake with the filter point put behind the camera.
    void prepareFrame4() {
        advance(4);
        intake();
        const int slot = store.allocateSlot(behind);
        ASSERT_EQ(slot, 0);
        ekf.resetExtraPoint(slot, Eigen::Vector3d(-2.0, 0.0, 0.0));
    }
    std::vector<int> good;
    int outlier, young, near, behind;
};

odometry::Parameters outcomeParameters() {
    odometry::Parameters p = worldParameters();
    p.odometry.extraPointCount = 1;
    return p;
}

TEST(VisualUpdate, OutcomeCodesFollowEachTracksFate) {
    OutcomeWorld w(outcomeParameters());
    w.prepareFrame4();
    w.update();
    // Good tracks pass (0); the young track is too short (1); the point 0.2 m
    // away fails the distance window (3); the filter point behind the camera
    // has no Jacobian (4); the 36 px outlier fails the chi-square test (6).
    EXPECT_EQ(w.totals(), codes({{0, 8}, {1, 1}, {3, 1}, {4, 1}, {6, 1}}));
    EXPECT_EQ(w.visualUpdate->statistics().totalCandidates, 12);
    EXPECT_EQ(w.counts.tried, 11);
    EXPECT_EQ(w.counts.successful, 8);
    EXPECT_EQ(asSet(w.counts.rejectedTrackIds), (std::set<int>{w.outlier, w.near, w.behind}));
    // Listed: the good tracks (kind 1), the rejected outlier (kind 4) and the
    // filter point (kind 2, untested); not the point outside the window.
    EXPECT_EQ(w.results.size(), 10u);
    ASSERT_TRUE(w.result(w.outlier));
    EXPECT_EQ(w.result(w.outlier)->kind, 4);
    ASSERT_TRUE(w.result(w.behind));
    EXPECT_EQ(w.result(w.behind)->kind, 2);
    EXPECT_FALSE(w.result(w.near));
    for (int id : w.good) {
        ASSERT_TRUE(w.result(id));
        EXPECT_EQ(w.result(id)->kind, 1);
        EXPECT_LT((w.result(id)->position - w.landmarks[std::size_t(id - 100)].position).norm(), 1e-5);
    }
    w.finish();

    // Frame 5: the three failed tracks are skipped (2) and not reported again;
    // the good tracks used their observations, so one new frame plus the
    // oldest is too short (1).
    w.intake();
    w.update();
    EXPECT_EQ(w.totals(), codes({{0, 8}, {1, 10}, {2, 3}, {3, 1}, {4, 1}, {6, 1}}));
    EXPECT_TRUE(w.counts.rejectedTrackIds.empty());
    w.finish();

    // Frame 6 has no candidates: the failed list empties, so frame 7 tries the
    // outlier again (rejected by the test once more, not skipped).
    w.intake();
    w.candidates.clear();
    w.update();
    w.finish();
    w.intake();
    w.update();
    const std::array<int, 9> t = w.totals();
    EXPECT_EQ(t[6], 2);
    EXPECT_EQ(t[2], 3 + 0);
    EXPECT_EQ(t[4], 2);
    EXPECT_EQ(t[3], 2);
}

TEST(VisualUpdate, RmsLimitRejectsWithItsOwnCode) {
    odometry::Parameters p = outcomeParameters();
    p.odometry.visualUpdateRmseLimit = 5.0;
    OutcomeWorld w(p);
    w.prepareFrame4();
    w.update();
    EXPECT_EQ(w.totals()[5], 1);
    EXPECT_EQ(w.totals()[6], 0);
}

TEST(VisualUpdate, OnlyTestedRejectionsWidenTheGateForTheRestOfTheFrame) {
    OutcomeWorld w(outcomeParameters());
    w.prepareFrame4();
    w.update();
    const double f = 400.0;
    const double base = 2.5 / f;
    int rejections = 0;
    for (const RecordingEkf::Test &t : w.ekf.tests) {
        EXPECT_NEAR(t.stddev, base * std::pow(1.1, rejections), 1e-15);
        EXPECT_LT(t.rmseLimit, 0.0);
        if (t.result != 0) ++rejections;
    }
    // The filter point behind the camera and the near point failed untested.
    EXPECT_EQ(rejections, 1);
    EXPECT_EQ(w.ekf.tests.size(), 9u);
    w.finish();
    w.ekf.tests.clear();
    w.advance(6);
    w.intake();
    w.update();
    ASSERT_FALSE(w.ekf.tests.empty());
    EXPECT_EQ(w.ekf.tests.front().stddev, base);
}

TEST(VisualUpdate, LimitsStopTheLoopAndTheTrackReachingThemIsNotListed) {
    {
        SCOPED_TRACE("one triangulation");
        odometry::Parameters p = outcomeParameters();
        p.odometry.maxTriangulatedTracks = 1;
        OutcomeWorld w(p);
        w.prepareFrame4();
        w.update();
        // The filter point comes first and is listed; the first triangulated
        // track reaches the limit and is not.
        EXPECT_EQ(w.counts.tried, 2);
        ASSERT_EQ(w.results.size(), 1u);
        EXPECT_EQ(w.results[0].id, w.behind);
        // Only the two examined candidates are counted.
        EXPECT_EQ(w.visualUpdate->statistics().totalCandidates, 2);
        EXPECT_EQ(w.totals()[4], 1);
    }
    {
        SCOPED_TRACE("three accepted");
        odometry::Parameters p = outcomeParameters();
        p.odometry.maxSuccessfulVisualUpdates = 3;
        OutcomeWorld w(p);
        w.prepareFrame4();
        w.update();
        EXPECT_EQ(w.counts.successful, 3);
        int listedAccepted = 0;
        for (const auto &r : w.results) listedAccepted += r.kind == 1;
        EXPECT_EQ(listedAccepted, 2);
        EXPECT_EQ(w.ekf.updates.size(), 3u);
    }
}

TEST(VisualUpdate, FilterPointsComeFirstInTheDrawOrder) {
    // Flag weights: stereo tracks 1, mono tracks 0.05 (golden order from
    // tools/candidate_order_golden.py).
    odometry::Parameters p = worldParameters();
    p.odometry.trackScoringMethod = 2;
    p.odometry.extraPointCount = 3;
    World w(p);
    std::vector<int> ids;
    for (int k = 0; k < 12; ++k) {
        Landmark l{Eigen::Vector3d(3.0 + 0.1 * k, -1.0 + 0.18 * k, (k % 3 - 1) * 0.4)};
        l.mono = k == 2 || k == 5 || k == 9;
        ids.push_back(w.add(l));
    }
    w.advance(4);
    w.intake();
    ASSERT_EQ(w.candidates, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    for (int k : {3, 7, 10}) {
        const int slot = w.store.allocateSlot(ids[std::size_t(k)]);
        w.ekf.resetExtraPoint(slot, w.landmarks[std::size_t(k)].position);
    }
    w.update();
    EXPECT_EQ(w.candidates, (std::vector<std::size_t>{7, 10, 3, 11, 4, 1, 0, 6, 8, 9, 2, 5}));
}

TEST(VisualUpdate, ScoringWeights) {
    odometry::Parameters base = worldParameters();
    World w(base);
    const int stereoId = w.add({Eigen::Vector3d(3.0, 0.2, 0.1)});
    Landmark monoLandmark{Eigen::Vector3d(3.5, -0.3, 0.2)};
    monoLandmark.mono = true;
    const int monoId = w.add(monoLandmark);
    w.advance(3);
    w.intake();
    const tracker::Feature &stereo = w.trackerOutput.features[0];
    const tracker::Feature &mono = w.trackerOutput.features[1];
    ASSERT_EQ(stereo.id, stereoId);
    ASSERT_EQ(mono.id, monoId);
    const std::unordered_map<int, int> slam = {{stereoId, 0}};
    const std::unordered_map<int, int> none;

    struct Case {
        const char *name;
        int method, coupling;
        bool limitStereoDepth, scoreByDepth, slamKnown, monoTrack;
        float factor;  // times the motion score for method 1
    };
    const Case cases[] = {
        {"flag, stereo", 2, 2, false, false, false, false, 1.0f},
        {"flag, mono", 2, 2, false, false, false, true, 0.05f},
        {"flag, mono, depth limit", 2, 2, true, false, false, true, 1.0f},
        {"flag, SLAM track, mode 3", 2, 3, false, false, true, false, 10.0f},
        {"flag, SLAM track, mode 4", 2, 4, false, false, true, false, 10.0f},
        {"flag, SLAM track, mode 2", 2, 2, false, false, true, false, 1.0f},
        {"flag, depth known", 2, 2, false, true, false, false, 1.0f / 20.0f},
        {"flag, no depth", 2, 2, false, true, false, true, 0.05f / 0.1f},
        {"motion, stereo", 1, 2, false, false, false, false, 1.0f},
        {"motion, mono", 1, 2, false, false, false, true, 0.05f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p = base;
        p.odometry.trackScoringMethod = c.method;
        p.slam.slamVioCouplingMode = c.coupling;
        p.odometry.limitStereoDepth = c.limitStereoDepth;
        p.tracker.scoreByDepth = c.scoreByDepth;
        const tracker::Feature &f = c.monoTrack ? mono : stereo;
        const float weight = odometry::candidateWeight(w.store, f, c.slamKnown ? slam : none, p);
        float expected = c.factor;
        if (c.method == 1) {
            const float monoWeight = c.limitStereoDepth ? 1.0f : 0.05f;
            expected *= w.store.trackMotionScore(f.id, monoWeight, 0);
            EXPECT_GT(expected, 0.0f);
        }
        EXPECT_FLOAT_EQ(weight, expected);
    }
}

TEST(VisualUpdateDeathTest, AnInvalidScoringMethodIsFatal) {
    odometry::Parameters p = worldParameters();
    p.odometry.trackScoringMethod = 3;
    World w(p);
    w.add({Eigen::Vector3d(3.0, 0.2, 0.1)});
    w.intake();
    EXPECT_DEATH(w.update(), "Lumorix ERROR: invalid scoring method");
}

// ---- batching ---------------------------------------------------------------------

odometry::Parameters batchParameters(double rowsFactor) {
    odometry::Parameters p = worldParameters();
    p.odometry.batchVisualUpdates = true;
    p.odometry.visualUpdateBatchRowsFactor = rowsFactor;
    return p;
}

struct BatchWorld : World {
    explicit BatchWorld(const odometry::Parameters &p) : World(p) {
        addGoodLandmarks();
        advance(4);
        intake();
    }
};

// Columns of H with a non-zero entry.
Eigen::Index touchedColumns(const Eigen::MatrixXd &H) {
    return (H.array() != 0.0).colwise().any().count();
}

TEST(VisualUpdate, ABatchedFrameEqualsOneStackedDenseUpdate) {
    BatchWorld batched(batchParameters(10.0));
    BatchWorld reference(batchParameters(10.0));
    batched.update();
    ASSERT_EQ(batched.ekf.updates.size(), 1u);
    // Stack the accepted tracks' rows from the gate calls.
    Eigen::Index rows = 0;
    for (const auto &t : batched.ekf.tests) rows += t.result == 0 ? t.H.rows() : 0;
    ASSERT_EQ(rows, 8 * 20);
    const int n = batched.ekf.stateSize();
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(rows, n);
    Eigen::VectorXd r(rows), z(rows);
    Eigen::Index at = 0;
    for (const auto &t : batched.ekf.tests) {
        if (t.result != 0) continue;
        // Each track's Jacobian stops at the last column it touches.
        ASSERT_LE(t.H.cols(), n);
        H.block(at, 0, t.H.rows(), t.H.cols()) = t.H;
        r.segment(at, t.H.rows()) = t.predicted;
        z.segment(at, t.H.rows()) = t.measured;
        at += t.H.rows();
    }
    // The batch went to the filter compressed: no more rows than columns it touches.
    const auto &applied = batched.ekf.updates[0];
    EXPECT_LE(applied.H.rows(), touchedColumns(H));
    EXPECT_EQ(applied.H.rows(), touchedColumns(applied.H));
    reference.ekf.update(H, r, z, 0.05 / 400.0);
    reference.ekf.symmetrizeCovariance();
    const Eigen::VectorXd &xa = batched.ekf.state();
    const Eigen::VectorXd &xb = reference.ekf.state();
    EXPECT_LE((xa - xb).norm(), 1e-9 * xb.norm());
    const Eigen::MatrixXd &Pa = batched.ekf.covariance();
    const Eigen::MatrixXd &Pb = reference.ekf.covariance();
    EXPECT_LE((Pa - Pb).norm(), 1e-9 * Pb.norm());
}

// A track's projections do not change when the world is moved or turned about
// the vertical, with the triangulated point moving along: its Jacobian must see
// nothing along the filter's unobservable directions, or every update tells
// the filter a heading and a position that nothing measured. Each way a track
// is triangulated, on poses that are not exact (the trail is perturbed).
TEST(VisualUpdate, TrackJacobiansSeeNothingAlongTheUnobservableDirections) {
    struct Case {
        const char *name;
        bool mono;
        bool linear;
    };
    for (const Case &c : {Case{"stereo points", false, false}, Case{"iterative, camera 0 alone", true, false},
                          Case{"linear, camera 0 alone", true, true}}) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p = worldParameters();
        p.odometry.linearTriangulation = c.linear;
        World w(p);
        for (int i = 0; i < 8; ++i) {
            Landmark l{Eigen::Vector3d(3.0 + 0.25 * i, -0.9 + 0.25 * i, (i % 2) ? 0.4 : -0.35)};
            l.mono = c.mono;
            w.add(l);
        }
        w.advance(4);
        w.intake();
        // Trail poses a few millimetres and milliradians off, and a velocity.
        std::mt19937 rng(11);
        std::normal_distribution<double> normal(0.0, 1.0);
        Eigen::VectorXd x = w.ekf.state();
        const EkfStateLayout &layout = w.ekf.stateLayout();
        for (int j = 0; j < 4; ++j) {
            for (int k = 0; k < 3; ++k) x[layout.trailPositionIndex(j) + k] += 0.003 * normal(rng);
            for (int k = 0; k < 4; ++k) x[layout.trailOrientationIndex(j) + k] += 0.002 * normal(rng);
            x.segment<4>(layout.trailOrientationIndex(j)).normalize();
        }
        x.segment<3>(layout.index(odometry::EkfVariable::VEL)) = Eigen::Vector3d(0.1, 0.3, -0.05);
        w.ekf.setState(x);
        w.update();
        int checked = 0;
        for (const auto &t : w.ekf.tests) {
            if (t.H.rows() == 0) continue;
            const Eigen::MatrixXd HN = t.H * t.unobservable.topRows(t.H.cols());
            for (int g = 0; g < 4; ++g) {
                const double scale = t.H.norm() * t.unobservable.col(g).norm();
                EXPECT_LT(HN.col(g).norm(), 1e-6 * scale) << "direction " << g;
            }
            ++checked;
        }
        EXPECT_GE(checked, 8);
        // The gate took its products through the factors B + F·G: they must
        // be the same H, or the gate weighs another measurement than the update.
        ASSERT_EQ(w.ekf.factored.size(), w.ekf.tests.size());
        for (std::size_t i = 0; i < w.ekf.tests.size(); ++i) {
            const Eigen::MatrixXd &H = w.ekf.tests[i].H;
            EXPECT_LE((w.ekf.factored[i] - H).lpNorm<Eigen::Infinity>(), 1e-12 * H.lpNorm<Eigen::Infinity>());
        }
    }
}

// A batch that would overflow is first compressed (two tracks' 40 rows touch
// 36 columns: current pose, time shift and four trail poses) and applied only
// when that leaves no room for the next track. The last batch is compressed
// when it has more rows than columns.
TEST(VisualUpdate, BatchesFlushWhenTheNextTrackWouldExceedMaxRows) {
    // State size 8 trail poses: 17 + 56 = 73; each track has 5 frames x 2 cameras = 20 rows.
    struct Case {
        const char *name;
        double rows;
        std::vector<Eigen::Index> rowsPerUpdate;
    };
    const Case cases[] = {{"two tracks fill a batch, compressed they leave no room", 40.0, {36, 36, 36, 40}},
                          {"two and a half tracks", 50.0, {36, 36, 36, 40}},
                          {"compressed, every track finds room", 56.0, {36}},
                          {"a track taller than a batch goes alone", 15.0, std::vector<Eigen::Index>(8, 20)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BatchWorld w(batchParameters(c.rows / 73.0));
        ASSERT_EQ(w.ekf.stateSize(), 73);
        w.update();
        ASSERT_EQ(w.ekf.updates.size(), c.rowsPerUpdate.size());
        for (std::size_t i = 0; i < c.rowsPerUpdate.size(); ++i) {
            const auto &u = w.ekf.updates[i];
            EXPECT_EQ(u.H.rows(), c.rowsPerUpdate[i]);
            EXPECT_LE(u.H.cols(), 73);
            EXPECT_EQ(touchedColumns(u.H), 36);
        }
    }
}

TEST(VisualUpdate, NonUpdateFramesBatchOnlyFilterPointTracks) {
    odometry::Parameters p = worldParameters();
    p.odometry.extraPointCount = 2;
    World w(p);
    const std::vector<int> good = w.addGoodLandmarks();
    w.advance(4);
    w.intake();
    w.update(true, true);
    // The first two accepted tracks became filter points without a filter update.
    EXPECT_EQ(w.ekf.updates.size(), 6u);
    const std::vector<int> slots = w.store.pointSlots();
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_GE(slots[0], 100);
    EXPECT_GE(slots[1], 100);
    w.finish();
    w.ekf.updates.clear();
    w.intake();
    w.update(false, true);
    // Only the two filter points, stacked into one full-width update whose
    // columns reach the point blocks.
    ASSERT_EQ(w.ekf.updates.size(), 1u);
    EXPECT_EQ(w.ekf.updates[0].H.cols(), w.ekf.stateSize());
    EXPECT_EQ(w.counts.tried, 2);
    const int column = w.ekf.extraPointIndex(0);
    EXPECT_GT(w.ekf.updates[0].H.middleCols(column, 6).norm(), 0.0);

    // Without filter points a non-update frame examines its candidates and
    // leaves them (8) without touching the filter.
    World plain(worldParameters());
    plain.addGoodLandmarks();
    plain.advance(4);
    plain.intake();
    plain.update(false);
    EXPECT_EQ(plain.totals()[8], 8);
    EXPECT_EQ(plain.counts.tried, 0);
    EXPECT_TRUE(plain.ekf.updates.empty());
}

// ---- filter points ------------------------------------------------------------------

TEST(VisualUpdate, FilterPointsFillRefineAndFree) {
    odometry::Parameters p = worldParameters();
    p.odometry.extraPointCount = 5;
    World w(p);
    const std::vector<int> good = w.addGoodLandmarks();
    w.advance(4);
    w.intake();
    w.update(true, true);
    const std::vector<int> filled = w.store.pointSlots();
    ASSERT_EQ(filled.size(), 5u);
    for (int id : filled) EXPECT_NE(std::find(good.begin(), good.end(), id), good.end());
    EXPECT_EQ(w.ekf.updates.size(), 3u);
    const double initialVariance = w.ekf.covariance()(w.ekf.extraPointIndex(0), w.ekf.extraPointIndex(0));
    EXPECT_DOUBLE_EQ(initialVariance, 100.0 * 100.0);
    w.finish();

    // Forced from now on: their point columns enter H and the point is refined.
    for (int k = 0; k < 3; ++k) {
        w.intake();
        w.update(true, true);
        w.finish();
    }
    for (int slot = 0; slot < 5; ++slot) {
        const int column = w.ekf.extraPointIndex(slot);
        EXPECT_LT(w.ekf.covariance()(column, column), 1e-4 * initialVariance);
        const Eigen::Vector3d truth = w.landmarks[std::size_t(filled[std::size_t(slot)] - 100)].position;
        EXPECT_LT((w.ekf.extraPoint(slot) - truth).norm(), 1e-5);
        bool inH = false;
        for (const auto &t : w.ekf.tests) inH = inH || (t.H.cols() > column + 2 && t.H.middleCols(column, 3).norm() > 0);
        EXPECT_TRUE(inH);
    }
    // The forced tracks' factors carry the point's own columns too (G holds
    // the identity there): the gate saw the H the update applied.
    ASSERT_EQ(w.ekf.factored.size(), w.ekf.tests.size());
    for (std::size_t i = 0; i < w.ekf.tests.size(); ++i) {
        const Eigen::MatrixXd &H = w.ekf.tests[i].H;
        EXPECT_LE((w.ekf.factored[i] - H).lpNorm<Eigen::Infinity>(), 1e-12 * H.lpNorm<Eigen::Infinity>());
    }

    // A filter point's track ends: its slot is freed by the intake.
    w.landmarks[std::size_t(filled[2] - 100)].lastFrame = w.frame - 1;
    w.intake();
    EXPECT_EQ(w.store.pointSlots()[2], -1);
    EXPECT_EQ(w.store.pointSlots()[0], filled[0]);
}

TEST(VisualUpdate, FilterPointsNeedGoodTrackingAndACouplingModeOtherThanFour) {
    for (const bool trackingGood : {false, true}) {
        for (const int coupling : {2, 4}) {
            odometry::Parameters p = worldParameters();
            p.odometry.extraPointCount = 3;
            p.slam.slamVioCouplingMode = coupling;
            World w(p);
            w.addGoodLandmarks();
            w.advance(4);
            w.intake();
            w.update(true, trackingGood);
            const bool expected = trackingGood && coupling != 4;
            int used = 0;
            for (int id : w.store.pointSlots()) used += id >= 0;
            EXPECT_EQ(used, expected ? 3 : 0) << trackingGood << " " << coupling;
        }
    }
}

TEST(VisualUpdate, AcceptedMonoTracksGetTheirNewestDepth) {
    World w(worldParameters());
    Landmark mono{Eigen::Vector3d(3.4, 0.2, -0.1)};
    mono.mono = true;
    const int monoId = w.add(mono);
    const int stereoId = w.add({Eigen::Vector3d(3.1, -0.2, 0.3)});
    w.advance(4);
    w.intake();
    EXPECT_EQ(w.store.newestDepth(monoId), -1.0f);
    const Eigen::Vector3d stereoPoint = w.store.frame(0).tracks.at(stereoId).point;
    w.update();
    ASSERT_EQ(w.counts.successful, 2);
    // Depth of the point in the newest frame's first camera.
    const Eigen::Matrix4d &T = w.rigModel.cameras[0].imuToCamera;
    const Eigen::Vector3d pc = T.topLeftCorner<3, 3>() * (w.imuToWorld(4).transpose() * (mono.position - w.imuPosition(4))) +
                               T.topRightCorner<3, 1>();
    EXPECT_NEAR(w.store.newestDepth(monoId), pc.z(), 1e-5);
    EXPECT_EQ(w.store.frame(0).tracks.at(stereoId).point, stereoPoint);
}

// A mistracked observation a few pixels off passes the gate (which tests with
// 2.5 px) but is thousands of times its χ² quantile at the update's 0.05 px,
// where the other tracks sit well below it. Applied at that weight it turns
// the pose as far as the state's uncertainty lets it (here 0.3-0.6 of a
// standard deviation per frame; in a monocular start on rendered images it
// moved tilt and accelerometer bias by 23 degrees and 3.9 m/s² in one
// frame); applied with the noise its residual admits, about 150 times less.
// Eight exact tracks and the truth as the filter's pose: any turn is the
// mistracked track's.
TEST(VisualUpdate, AMistrackedObservationTurnsThePoseNoMoreThanItsResidualAdmits) {
    struct Case {
        const char *name;
        double offset;
        bool mono;
    };
    for (const Case &c : {Case{"exact", 0.0, false}, Case{"stereo, 6 px in the newest frame", 6.0, false},
                          Case{"mono, 6 px in the newest frame", 6.0, true},
                          Case{"stereo, 3 px in the newest frame", 3.0, false}}) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p = worldParameters();
        // Every observation in every update: each frame brings all nine
        // tracks, so that the frames before the last show the tracks' scale.
        p.odometry.observationSelectionMode = odometry::ObservationSelectionMode::ALL;
        World w(p);
        // Quaternion components known to 1e-5: an orientation standard
        // deviation of 2e-5 rad (0.008 px at 400 px, below the 0.05 px noise).
        const double variance = 1e-10;
        w.ekf.setCovariance(variance * Eigen::MatrixXd::Identity(w.ekf.stateSize(), w.ekf.stateSize()));
        const double sigma = 2.0 * std::sqrt(variance);
        w.addGoodLandmarks();
        Landmark landmark{Eigen::Vector3d(3.2, 0.3, 0.2)};
        landmark.mono = c.mono;
        const int id = w.add(landmark);
        w.offsets[{7, id}] = Eigen::Vector2d(0.8, -0.6) * c.offset;
        w.advance(3);
        for (; w.frame < 7; w.finish()) {
            w.intake();
            w.update();
            ASSERT_EQ(w.counts.successful, 9);
        }
        w.intake();
        w.update();
        // Every track is applied: the mistracked one passes the gate.
        EXPECT_EQ(w.counts.successful, 9);
        EXPECT_TRUE(w.counts.rejectedTrackIds.empty());
        synthetic::TrajectoryState truth;
        truth.imuToWorld = w.imuToWorld(7);
        const Eigen::Vector4d q = w.ekf.orientation().normalized();
        const double angle = 2.0 * std::acos(std::min(1.0, std::abs(q.dot(truth.orientation()))));
        std::printf("%s: turned %.3g rad (%.2f sigma)\n", c.name, angle, angle / sigma);
        if (c.offset == 0.0)
            EXPECT_LT(angle, 1e-9);
        else
            EXPECT_LT(angle, 0.05 * sigma);
    }
}

TEST(VisualUpdate, ATrackWithIdMinusOneIsNoFilterPointOfAFreeSlot) {
    // Pre-tracked input may carry the id -1; a free slot must not claim it.
    odometry::Parameters p = worldParameters();
    p.odometry.extraPointCount = 2;
    World w(p);
    w.add({Eigen::Vector3d(3.3, 0.1, 0.2)});
    w.idOverride[0] = -1;
    w.advance(4);
    w.intake();
    ASSERT_EQ(w.store.pointSlots(), (std::vector<int>{-1, -1}));
    w.update();
    ASSERT_EQ(w.results.size(), 1u);
    EXPECT_EQ(w.results[0].id, -1);
    EXPECT_EQ(w.results[0].kind, 1);  // triangulated, not taken from a slot
    EXPECT_EQ(w.counts.successful, 1);
}

// ---- hooks and visualization ------------------------------------------------------------

struct CountingHooks : odometry::DebugHooks {
    void visualUpdateTrack(const odometry::VioAdapter &, const std::vector<odometry::FrameCameraPair> &pairs,
                           const std::vector<Eigen::Vector3d> &rays) override {
        ++tracks;
        EXPECT_EQ(pairs.size(), rays.size());
        for (const auto &ray : rays) EXPECT_EQ(ray.z(), 1.0);
    }
    void visualUpdateApplied(const odometry::VioAdapter &, const std::vector<odometry::FrameCameraPair> &,
                             const std::vector<Eigen::Vector3d> &) override {
        ++applied;
    }
    void triangulatedPoint(const Eigen::Vector3f &) override { ++points; }
    int tracks = 0, applied = 0, points = 0;
};

TEST(VisualUpdate, HooksHearOfEveryPointAndEverySingleUpdate) {
    OutcomeWorld w(outcomeParameters());
    CountingHooks hooks;
    odometry::DebugAPI api;
    api.hooks = &hooks;
    w.visualUpdate->connectDebugAPI(&api);
    w.prepareFrame4();
    w.update();
    EXPECT_EQ(hooks.tracks, w.counts.tried);
    EXPECT_EQ(hooks.applied, w.counts.successful);
    EXPECT_GE(hooks.points, 8);
    w.visualUpdate->connectDebugAPI(nullptr);
    w.finish();
    w.intake();
    w.update();
    EXPECT_EQ(hooks.tracks, 11);
}

/// Records, per visited track, whether any selected observation is camera 1's.
struct PairHooks : odometry::DebugHooks {
    void visualUpdateTrack(const odometry::VioAdapter &, const std::vector<odometry::FrameCameraPair> &pairs,
                           const std::vector<Eigen::Vector3d> &) override {
        bool second = false;
        for (const auto &pair : pairs) second = second || pair.cameraIndex == 1;
        usesSecondCamera.push_back(second);
    }
    std::vector<bool> usesSecondCamera;
};

TEST(VisualUpdate, StereoDepthLimitMakesFarTracksMono) {
    // Landmarks 3.0-4.75 m ahead; with the limit at 3.9 m the four nearer ones
    // keep their camera-1 observations and the four farther ones lose them.
    for (const bool limit : {false, true}) {
        SCOPED_TRACE(limit ? "limited" : "not limited");
        odometry::Parameters p = worldParameters();
        p.odometry.limitStereoDepth = limit;
        p.odometry.maxStereoDepth = 3.9f;
        World w(p);
        const std::vector<int> ids = w.addGoodLandmarks();
        PairHooks hooks;
        odometry::DebugAPI api;
        api.hooks = &hooks;
        w.visualUpdate->connectDebugAPI(&api);
        w.advance(4);
        w.intake();
        w.update();
        ASSERT_EQ(hooks.usesSecondCamera.size(), ids.size());
        int far = 0;
        for (std::size_t i = 0; i < hooks.usesSecondCamera.size(); ++i) {
            const int id = w.trackerOutput.features.at(w.candidates.at(i)).id;
            const double distance = (w.landmarks.at(std::size_t(id - 100)).position - w.imuPosition(4)).norm();
            ASSERT_GT(std::abs(distance - 3.9), 0.1);
            const bool isFar = limit && distance > 3.9;
            far += isFar;
            EXPECT_EQ(hooks.usesSecondCamera[i], !isFar) << "track " << id << " at " << distance << " m";
        }
        EXPECT_EQ(far, limit ? 4 : 0);
        EXPECT_EQ(w.counts.successful, 8);
    }
}

TEST(VisualUpdate, VisualizationHoldsTheTracksPixels) {
    OutcomeWorld w(outcomeParameters());
    w.prepareFrame4();
    odometry::FrameVisualization visualization;
    w.update(true, false, &visualization);
    ASSERT_EQ(int(visualization.visualUpdateTracks.size()), w.counts.tried);
    int accepted = 0, dropped = 0;
    for (const auto &entry : visualization.visualUpdateTracks) {
        accepted += entry.used;
        dropped += entry.flagged;
        EXPECT_EQ(entry.frameIndex[0], 0);
        EXPECT_EQ(entry.observed[0].size(), entry.projected[0].size());
    }
    EXPECT_EQ(accepted, 8);
    EXPECT_EQ(dropped, 3);
    // A good track: the newest measured and predicted pixels of camera 0 are
    // the feature's pixel (exact data).
    const tracker::Feature *feature = nullptr;
    for (const auto &f : w.trackerOutput.features)
        if (f.id == w.good[0]) feature = &f;
    ASSERT_TRUE(feature);
    bool found = false;
    for (const auto &entry : visualization.visualUpdateTracks) {
        if (!entry.used || entry.kind != 1 || entry.observed[0].size() != 10) continue;
        if (std::abs(entry.observed[0][0] - feature->point[0].x) > 1e-3) continue;
        found = true;
        EXPECT_NEAR(entry.observed[0][1], feature->point[0].y, 1e-3);
        EXPECT_NEAR(entry.projected[0][0], feature->point[0].x, 1e-3);
        EXPECT_GT(entry.observed[1].norm(), 0.0);
    }
    EXPECT_TRUE(found);
}

}  // namespace
