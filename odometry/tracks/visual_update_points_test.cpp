// Visual update: filter points, depth back-fill, hooks and visualization.

#include "odometry/tracks/visual_update_test_support.hpp"

namespace {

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
