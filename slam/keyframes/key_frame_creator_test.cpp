/*
 * Checks the key-frame creator against synthetic inputs whose true poses, landmarks, descriptors
 * and trail uncertainties can be computed independently. A session object owns the inputs, the map
 * and the creator, and runs each input through create, commit and end in that order, so the tests
 * see key frames as they stand once stored. The tests cover a long run, descriptor geometry,
 * odometry links, the life of track points, settings, id limits, the reference correction and the
 * alignment of a map to VIO. Several of them change parameters or inputs between calls, which
 * works because the creator is only made when the first input arrives.
 */
#include "parameters/parameters.hpp"
#include "slam/keyframes/key_frame_creator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"
#include "slam/map/map_records.hpp"
#include "slam/map/test_support.hpp"

namespace {

using slam_test::SyntheticInputs;

/// Angle of a rotation, radians.
double angleOf(const Eigen::Quaterniond &q) { return Eigen::AngleAxisd(q.normalized()).angle(); }

// The larger of the distance in metres and the angle in radians, so one small bound limits both at
// once.
double poseError(const util::SE3 &a, const util::SE3 &b) {
    return std::max((a.translation - b.translation).norm(), angleOf(a.rotation.conjugate() * b.rotation));
}

/// A creator, a map and the inputs, with the pipeline's order of calls.
struct CreatorSession {
    SyntheticInputs inputs;
    // The creator keeps references to this counter and to the parameters in inputs. Both are
    // declared before it and so outlive it, and a creator made later in the same session goes on
    // from the same count.
    int nextMapPointId = 1;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::unique_ptr<slam::KeyFrameCreator> creator;

    explicit CreatorSession(bool orb = false, std::uint64_t seed = 1, int landmarks = 3000) : inputs(seed, landmarks) {
        // With no ORB features asked for, the map points come from the stereo tracks, which lets
        // the tests trace each observation back to a track.
        if (!orb) inputs.parameters.slam.orbFeatureCount = 0;
    }

    void start(const slam::Slam::Input &first) {
        creator = slam::KeyFrameCreator::create(nextMapPointId, *first.frameSet, inputs.parameters, nullptr);
    }

    /// Creates and commits the key frame of `input`.
    /// Creates and commits the key frame of `input`; checks the map's
    /// invariants on the pending key frame when asked.
    slam::KeyFrame &add(const slam::Slam::Input &input, bool detached = false, bool check = true) {
        if (!creator) start(input);
        creator->createKeyFrame(*map, input, detached);
        if (check) {
            EXPECT_TRUE(slam_test::checkMapInvariants(*map));
        }
        // The commit has to come before the next input, which looks for its previous key frame
        // among the stored ones.
        slam::KeyFrame &stored = map->commitPendingKeyFrame();
        // Clears the relative motion; without it the next link would also contain this input's
        // step.
        creator->endFrame();
        return stored;
    }
};

/// `stored` holds the two 3x3 blocks of `world` (world axes) turned into the
/// axes of the camera whose pose is `cameraToWorld`: R^T B R each.
void expectInAxesOf(const slam::Uncertainty &stored, const Eigen::Matrix<double, 3, 6> &world,
                    const util::SE3 &cameraToWorld) {
    const Eigen::Matrix3d r = cameraToWorld.rotation.toRotationMatrix();
    for (int block = 0; block < 2; ++block) {
        const Eigen::Matrix3d expected = r.transpose() * world.middleCols<3>(3 * block) * r;
        // The stored terms are floats, nine for each block, hence the relative tolerance of 1e-6
        // rather than one fit for doubles.
        const Eigen::Matrix3d got = Eigen::Map<const Eigen::Matrix3f>(stored.data() + 9 * block).cast<double>();
        EXPECT_LE((got - expected).norm(), 1e-6 * expected.norm()) << "block " << block << "\n" << got;
    }
}

// Runs 100 noise-free inputs and keeps the worst errors, so the limits at the end apply to the
// whole run. Each key frame is also compared with the one before it, to see that links join
// neighbours and that tracks keep their points.
TEST(SlamKeyFrameCreator, HundredKeyFramesFollowTheTruth) {
    CreatorSession s;
    std::map<int, Eigen::Vector3d> truth;
    for (const synthetic::Landmark &l : s.inputs.landmarks) truth[l.id] = l.position;

    std::map<int, int> previousPointOfTrack;
    std::size_t kept = 0, continued = 0;
    double worstPoint = 0.0, worstLink = 0.0, worstPose = 0.0;
    for (int i = 0; i < 100; ++i) {
        const std::shared_ptr<slam::Slam::Input> input = s.inputs.make(i);
        // The invariant check walks the whole map: every tenth key frame.
        slam::KeyFrame &keyFrame = s.add(*input, false, i % 10 == 9);
        // Ids start at 1 while inputs count from 0, so input i becomes key frame i + 1 and its
        // predecessor has id i.
        ASSERT_EQ(keyFrame.id, i + 1);
        worstPose = std::max(worstPose, poseError(keyFrame.pose, s.inputs.pose(i)));
        EXPECT_EQ(keyFrame.frameNumber, 2 * i);
        EXPECT_DOUBLE_EQ(keyFrame.time, s.inputs.frameTime(2 * i));
        if (i > 0) {
            ASSERT_NE(keyFrame.previous, nullptr);
            EXPECT_EQ(keyFrame.previous->id, i);
            const slam::OdometryLink &link = s.map->odometryLinkAt(i, i + 1);
            EXPECT_EQ(link.type, 1);
            // Key-frame poses are camera-to-world, so the inverse of the new pose times the old
            // one leads from the old camera to the new, the direction in which the link stores it.
            worstLink = std::max(worstLink,
                                 poseError(link.relativePose(), s.inputs.pose(i).inverse() * s.inputs.pose(i - 1)));
            // Two trail entries lie between consecutive inputs; their sum,
            // in world axes, is stored in the previous key frame's.
            const Eigen::Matrix<double, 3, 6> sum =
                SyntheticInputs::trailUncertainty(2 * i) + SyntheticInputs::trailUncertainty(2 * i - 1);
            expectInAxesOf(link.uncertainty(), sum, s.inputs.pose(i - 1));
        } else {
            EXPECT_EQ(keyFrame.previous, nullptr);
            EXPECT_EQ(s.map->tableSizes().odometryLinks, 0u);
            EXPECT_LT(poseError(keyFrame.pose, keyFrame.vioPose), 1e-12);
        }

        std::map<int, int> pointOfTrack;
        // Read right after this key frame was made: the creator forgets tracks that the latest key
        // frame did not see, so a later lookup could give -1.
        for (int m : s.map->keyFrameMapPointIds(keyFrame.id)) pointOfTrack[s.creator->trackIdForMapPoint(m)] = m;
        std::set<int> tracksNow;
        for (const tracker::Feature &t : input->stereoTracks) tracksNow.insert(t.id);
        for (const auto &[track, m] : previousPointOfTrack) {
            // A track that is gone from the input cannot keep its point, so only tracks present in
            // both inputs count towards the ratio.
            if (!tracksNow.count(track)) continue;
            ++continued;
            const auto now = pointOfTrack.find(track);
            kept += now != pointOfTrack.end() && now->second == m;
        }
        previousPointOfTrack = pointOfTrack;

        for (const slam::MapPointObservation &o : s.map->keyFrameObservations(keyFrame.id)) {
            ASSERT_FALSE(o.keyPoints.empty());
            const int track = s.creator->trackIdForMapPoint(o.mapPointId);
            ASSERT_GE(track, 0);
            // The synthetic tracks carry their landmark's id, which makes the track id the key to
            // the true position.
            worstPoint = std::max(worstPoint, (s.map->mapPoint(o.mapPointId).position - truth[track]).norm());
            // Every descriptor of the point is one of its own track's.
            for (std::size_t d = 0; d < s.map->descriptors(o.mapPointId).size(); ++d) {
                const std::uint8_t *bytes = s.map->descriptor(o.mapPointId, d).descriptor();
                const auto view0 = SyntheticInputs::trackDescriptor(track, 0);
                const auto view1 = SyntheticInputs::trackDescriptor(track, 1);
                EXPECT_TRUE(std::equal(view0.begin(), view0.end(), bytes) ||
                            std::equal(view1.begin(), view1.end(), bytes))
                    << "map point " << o.mapPointId << " of track " << track;
            }
        }
    }
    EXPECT_LT(worstPose, 1e-9);
    EXPECT_LT(worstLink, 1e-9);
    EXPECT_LT(worstPoint, 1e-6);
    // Makes sure that the ratio below rests on many tracks; with none continued, 0 >= 0 would
    // pass.
    ASSERT_GT(continued, 1000u);
    EXPECT_GE(double(kept), 0.95 * double(continued)) << kept << " of " << continued;
    std::printf("worst point %.3g m, link %.3g, pose %.3g; tracks kept %zu of %zu\n", worstPoint, worstLink, worstPose, kept, continued);
}

// Recomputes direction and distance from the stored point and each camera's centre. Tracks without
// a positive depth are passed over, as they get no point in a first key frame.
TEST(SlamKeyFrameCreator, DescriptorsCarryTheirGeometry) {
    CreatorSession s;
    const std::shared_ptr<slam::Slam::Input> input = s.inputs.make(0);
    slam::KeyFrame &keyFrame = s.add(*input);
    // The map stores camera 1 as the transform from camera 0, so its inverse puts camera 1 into
    // the world through the key frame's pose.
    const util::SE3 camera1 = keyFrame.pose * s.map->camera(1).pose.inverse();
    std::size_t checked = 0;
    for (const tracker::Feature &track : input->stereoTracks) {
        if (track.reservedValue <= 0.0f) continue;
        int m = -1;
        for (int id : s.map->keyFrameMapPointIds(keyFrame.id)) {
            if (s.creator->trackIdForMapPoint(id) == track.id) m = id;
        }
        ASSERT_GT(m, 0);
        // One descriptor for each view, in view order, which is why index v also picks the camera
        // centre below.
        ASSERT_EQ(s.map->descriptors(m).size(), 2u);
        const Eigen::Vector3d position = s.map->mapPoint(m).position;
        const util::SE3 centres[2] = {keyFrame.pose, camera1};
        for (std::size_t v = 0; v < 2; ++v) {
            const slam::DescriptorObservationBase &g = s.map->descriptorGeometry(m, v);
            const Eigen::Vector3d d = position - centres[v].translation;
            EXPECT_NEAR(g.direction[0], d.normalized().x(), 1e-5);
            EXPECT_NEAR(g.direction[2], d.normalized().z(), 1e-5);
            // The creator divides by focal length times scale, so leaving the scale out here
            // expects features of scale 1.
            EXPECT_NEAR(g.logScaledDistance, std::log(d.norm() / SyntheticInputs::kFocalLength), 1e-5);
        }
        ++checked;
    }
    EXPECT_GT(checked, 50u);
}

// Builds one key frame at frame 3 and a second at a chosen distance, then checks the link, the
// warning, the previous pointer and the pose of the second.
TEST(SlamKeyFrameCreator, OdometryLinkCases) {
    // The previous input's frame at trail entry k: the link sums entries
    // 0 .. max(k, 1) - 1; a trail without it warns and makes no link. A new
    // creator on a map that holds a key frame (a loaded map) makes no link
    // to it and does not warn.
    struct Case {
        const char *name;
        int framesPerInput;
        int trailLength;
        bool detached;
        bool newCreator;
        bool link;
        bool warns;
        int summed;
    };
    const Case cases[] = {
        {"k = 0 (same frame)", 0, 4, false, false, true, false, 1},
        {"k = 1", 1, 4, false, false, true, false, 1},
        {"k = 3", 3, 4, false, false, true, false, 3},
        {"frame missing from the trail", 3, 3, false, false, false, true, 0},
        {"detached", 1, 4, true, false, false, false, 0},
        {"first key frame on a loaded map", 1, 4, false, true, false, false, 0},
        {"first key frame on a loaded map, detached", 1, 4, true, true, false, false, 0},
    };
    for (const Case &c : cases) {
        CreatorSession s;
        // Set before the first input is made, so both inputs of a case carry trails of the same
        // length.
        s.inputs.trailLength = c.trailLength;
        s.inputs.framesPerInput = 3;
        s.add(*s.inputs.make(1));
        if (c.newCreator) {
            s.creator.reset();
            s.start(*s.inputs.make(1));
            // The map already holds key frame 1, and a new creator would start at 1 again. It has
            // no previous frame number either, which is why the trail search ends without a
            // warning.
            s.creator->setNextKeyFrameId(2);
        }
        // The second input is at frame 3 + c.framesPerInput.
        s.inputs.framesPerInput = 1;
        // At one frame per input, make(n) gives frame n. A trail of 4 at frame 6 holds frames 6,
        // 5, 4 and 3, so the first input's frame is at k = 3; a trail of 3 ends at frame 4 and
        // misses it.
        const int frame = 3 + c.framesPerInput;
        std::shared_ptr<slam::Slam::Input> second = s.inputs.make(frame);
        testing::internal::CaptureStderr();
        slam::KeyFrame &keyFrame = s.add(*second, c.detached);
        const std::string warnings = testing::internal::GetCapturedStderr();
        const bool warned = warnings.find("Lumorix WARN: missing key frame in pose trail, skipping VIO constraint") !=
                            std::string::npos;
        EXPECT_EQ(warned, c.warns) << c.name;
        EXPECT_EQ(s.map->hasOdometryLink(1, 2), c.link) << c.name;
        // The previous pointer depends on detached alone: a trail gap or a loaded map removes the
        // link but keeps the pointer.
        EXPECT_EQ(keyFrame.previous != nullptr, !c.detached) << c.name;
        const util::SE3 vio = s.inputs.cameraToWorld(frame, 0);
        EXPECT_LT(poseError(keyFrame.vioPose, vio), 1e-12) << c.name;
        if (!c.link) {
            // Without a link the pose falls back to the corrected VIO pose, and the correction is
            // still the identity here.
            EXPECT_LT(poseError(keyFrame.pose, vio), 1e-12) << c.name;
            continue;
        }
        const slam::OdometryLink &link = s.map->odometryLinkAt(1, 2);
        EXPECT_LT(poseError(link.relativePose(), vio.inverse() * s.inputs.cameraToWorld(3, 0)), 1e-9) << c.name;
        Eigen::Matrix<double, 3, 6> sum = Eigen::Matrix<double, 3, 6>::Zero();
        // Counts back from the newest frame: three summed entries at frame 6 are those of frames
        // 6, 5 and 4, not that of frame 3 itself.
        for (int e = 0; e < c.summed; ++e) sum += SyntheticInputs::trailUncertainty(frame - e);
        SCOPED_TRACE(c.name);
        expectInAxesOf(link.uncertainty(), sum, s.inputs.cameraToWorld(3, 0));
    }
}

// Follows single tracks through two key frames: a track listed twice, one whose point was removed
// in between, and one whose first view becomes unusable.
TEST(SlamKeyFrameCreator, TracksAndTheirMapPoints) {
    CreatorSession s;
    std::shared_ptr<slam::Slam::Input> first = s.inputs.make(0);
    // The same track twice: only the first contributes an observation.
    const tracker::Feature duplicate = first->stereoTracks.front();
    first->stereoTracks.push_back(duplicate);
    // The descriptor list has to grow with the track list, since the creator ignores all
    // descriptors when the counts differ.
    first->descriptors.featureDescriptors.push_back(first->descriptors.featureDescriptors.front());
    slam::KeyFrame &k1 = s.add(*first);
    const std::vector<int> &ids = s.map->keyFrameMapPointIds(k1.id);
    EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), ids.size());
    int trackPoint = -1;
    for (int m : ids) {
        if (s.creator->trackIdForMapPoint(m) == duplicate.id) trackPoint = m;
    }
    ASSERT_GT(trackPoint, 0);
    // With the default settings the second view is not stored as a key point of its own; the
    // stereo flag and the depth stand for it.
    EXPECT_EQ(s.map->observation(k1.id, trackPoint).keyPoints.size(), 1u);
    EXPECT_TRUE(s.map->observation(k1.id, trackPoint).isStereo);

    // A point culled since the last key frame: its track gets a fresh id.
    s.map->removeMapPoint(trackPoint, true);
    const int nextBefore = s.nextMapPointId;
    std::shared_ptr<slam::Slam::Input> second = s.inputs.make(1);
    // A track whose first view cannot be converted is dropped, also when it has
    // a map point already.
    int brokenTrack = -1, brokenPoint = -1;
    for (tracker::Feature &track : second->stereoTracks) {
        if (track.id == duplicate.id || track.reservedValue <= 0.0f) continue;
        for (int m : ids) {
            if (s.creator->trackIdForMapPoint(m) == track.id) {
                brokenTrack = track.id;
                brokenPoint = m;
            }
        }
        if (brokenTrack == track.id) {
            // The conversion to model coordinates fails on NaN, so the track loses view 0 and is
            // dropped, although its second view is still good.
            track.point[0] = {std::nanf(""), std::nanf("")};
            break;
        }
    }
    ASSERT_GT(brokenPoint, 0);
    slam::KeyFrame &k2 = s.add(*second);
    int fresh = -1;
    for (int m : s.map->keyFrameMapPointIds(k2.id)) {
        if (s.creator->trackIdForMapPoint(m) == duplicate.id) fresh = m;
        EXPECT_FALSE(s.map->observation(k2.id, m).keyPoints.empty());
    }
    // New points take their ids from the shared counter, so an id at or above its earlier value
    // proves that the removed point's id was not used again.
    EXPECT_GE(fresh, nextBefore);
    EXPECT_FALSE(s.map->hasObservation(k2.id, brokenPoint));
    EXPECT_EQ(s.creator->trackIdForMapPoint(brokenPoint), -1) << "the dropped track is forgotten";
}

// Each block uses its own session, so a setting changed in one cannot reach the next.
TEST(SlamKeyFrameCreator, SettingsThatShapeTheKeyFrame) {
    {
        CreatorSession s;
        s.inputs.parameters.slam.planarMotion = true;
        EXPECT_EQ(s.add(*s.inputs.make(0)).pose.translation.z(), 0.0);
        // The second pose is built on the first through the link, so the height has to be zeroed
        // again for it to stay exactly 0.
        EXPECT_EQ(s.add(*s.inputs.make(1)).pose.translation.z(), 0.0);
    }
    {
        CreatorSession s;
        s.inputs.parameters.slam.stereoTrackMapPoints = false;
        slam::KeyFrame &k = s.add(*s.inputs.make(0));
        EXPECT_TRUE(s.map->keyFrameMapPointIds(k.id).empty());
        // Cameras are registered before the creator stops for this setting, so both are there even
        // without map points.
        EXPECT_EQ(s.map->cameraCount(), 2u);
    }
    {
        CreatorSession s;
        s.inputs.parameters.slam.fixedMap = true;
        s.inputs.parameters.slam.useAbsolutePosePrior = true;
        std::shared_ptr<slam::Slam::Input> input = s.inputs.make(0);
        input->hasExternalPose = true;
        input->externalPose.setKind(1);
        input->externalPose.data().position = Eigen::Vector3d(1.25, 0, 0);
        slam::KeyFrame &k = s.add(*input);
        EXPECT_FALSE(k.hasVioPrior);
        ASSERT_EQ(s.map->externalPoseMeasurements(k.id).size(), 1u);
        EXPECT_EQ(s.map->externalPoseMeasurements(k.id).begin()->data().position.x(), 1.25);
    }
    {
        CreatorSession s;
        slam::KeyFrame &k = s.add(*s.inputs.make(0));
        EXPECT_TRUE(k.hasVioPrior);
        // Camera 1 sits 0.1 m along camera 0's x axis.
        EXPECT_LT((s.map->camera(1).pose.inverse().translation - Eigen::Vector3d(0.1, 0, 0)).norm(), 1e-12);
        EXPECT_EQ(s.map->camera(0).pose.translation.norm(), 0.0);
        EXPECT_EQ(s.map->externalPoseMeasurements(k.id).size(), 0u);
    }
}

// After one key frame the next id is 2, so 2 is accepted. Setting 40 and adding a key frame moves
// the next id to 41, which makes a second 40 too low, while 0 fails the check for positive ids
// first.
TEST(SlamKeyFrameCreatorDeathTest, NextKeyFrameId) {
    CreatorSession s;
    s.add(*s.inputs.make(0));
    s.creator->setNextKeyFrameId(2);  // equal to the next id
    s.creator->setNextKeyFrameId(40);
    EXPECT_EQ(s.add(*s.inputs.make(1)).id, 40);
    EXPECT_DEATH(s.creator->setNextKeyFrameId(0), "x:109");
    EXPECT_DEATH(s.creator->setNextKeyFrameId(40), "x:110");
}

// Hands the creator an optimised pose that differs by yaw, roll and a shift, then reads the
// correction back from the next key frame. Roll must vanish, while yaw and shift arrive in
// proportion to the weight.
TEST(SlamKeyFrameCreator, ReferencePoseKeepsRollAndPitch) {
    struct Case {
        bool reset;
        double weight;
    };
    for (const Case c : {Case{true, 1.0}, Case{false, 0.01}, Case{false, 0.25}}) {
        CreatorSession s;
        s.inputs.parameters.slam.referenceSmoothing = float(c.weight);
        slam::KeyFrame &first = s.add(*s.inputs.make(0));
        const util::SE3 vio = first.vioPose;
        // The optimiser moved the key frame by 10 degrees of yaw, a little roll
        // and a shift.
        const Eigen::Quaterniond yaw(Eigen::AngleAxisd(10.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ()));
        const Eigen::Quaterniond roll(Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitX()));
        const util::SE3 optimised(vio.translation + Eigen::Vector3d(0.3, -0.2, 0.1), yaw * roll * vio.rotation);
        s.creator->updateReferencePose(optimised, c.reset);

        const std::shared_ptr<slam::Slam::Input> second = s.inputs.make(1);
        slam::KeyFrame &next = s.add(*second, true);
        const util::SE3 v1 = s.inputs.pose(1);
        // vioPose is the correction times the raw pose, so multiplying by the raw pose's inverse
        // leaves the correction alone.
        const util::SE3 correction = next.vioPose * v1.inverse();
        // A pure yaw: the z axis stays.
        EXPECT_LT((correction.rotation * Eigen::Vector3d::UnitZ() - Eigen::Vector3d::UnitZ()).norm(), 1e-9);
        const double angle = angleOf(correction.rotation);
        // The blend starts from the identity, so a weight of 0.25 gives 2.5 degrees, 0.01 gives
        // 0.1 degrees, and a reset gives the full 10.
        EXPECT_NEAR(angle, c.weight * 10.0 * M_PI / 180.0, 1e-9);
        // The full correction puts the first key frame's VIO pose at the
        // optimised position; the blend moves the translation by the weight.
        const util::SE3 full = util::SE3(optimised.translation, yaw * vio.rotation) * vio.inverse();
        EXPECT_LT((correction.translation - c.weight * full.translation).norm(), 1e-9);
    }
}

// Turns a map that agrees with VIO by a known angle and expects the alignment to undo it, for key
// frames and points alike.
TEST(SlamAlignMapToVio, RemovesAnInjectedRotation) {
    CreatorSession s;
    for (int i = 0; i < 5; ++i) s.add(*s.inputs.make(i));
    const Eigen::Vector3d oldest = s.map->keyFrame(1).pose.translation;
    const Eigen::Vector3d point = s.map->mapPoints().begin()->position;
    // 10 degrees about an oblique axis through the oldest key frame.
    const Eigen::Quaterniond q(Eigen::AngleAxisd(10.0 * M_PI / 180.0, Eigen::Vector3d(1, 2, 3).normalized()));
    const util::SE3 tilt(oldest - q * oldest, q);
    slam::transformMap(*s.map, tilt);
    EXPECT_GT(angleOf(s.map->keyFrame(5).pose.rotation.conjugate() * s.map->keyFrame(5).vioPose.rotation), 0.17);

    // The injected 10 degrees lie between the two limits: 10.5 must leave the map as it is, and
    // 9.5 must turn it back.
    EXPECT_FALSE(slam::alignMapToVio(*s.map, true, 10.5f));
    ASSERT_TRUE(slam::alignMapToVio(*s.map, true, 9.5f));
    for (const slam::KeyFrame &k : s.map->keyFrames()) {
        // The alignment matches only the newest orientation, but one rotation about the oldest
        // position was applied to the whole map, so undoing it restores all the poses.
        EXPECT_LT(poseError(k.pose, k.vioPose), 1e-9) << k.id;
    }
    EXPECT_LT((s.map->keyFrame(1).pose.translation - oldest).norm(), 1e-9);
    EXPECT_LT((s.map->mapPoints().begin()->position - point).norm(), 1e-9);
    // Aligned already: the cosine rounds to about 1, and nothing moves.
    EXPECT_TRUE(slam::alignMapToVio(*s.map, true, 0.0f));
    EXPECT_FALSE(s.map->hasNan());
    // A map without key frames has nothing to align to, so the answer is false even with a limit
    // of 0.
    EXPECT_FALSE(slam::alignMapToVio(*slam::Map::create(), true, 0.0f));
}

}  // namespace
