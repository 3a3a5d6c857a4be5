#ifndef LUMORIX_SLAM_TEST_SUPPORT_HPP
#define LUMORIX_SLAM_TEST_SUPPORT_HPP

// Helpers shared by the tests of slam/ (test code only).
//
// checkMapInvariants(map) verifies, through the public interface only, the
// indexes a slam::Map promises to keep consistent:
//  - every listed (key frame, map point) pair has its observation record, the
//    key frame is in the point's observer set and the point exists (stored, or
//    pending while a key frame is pending);
//  - every observer of a stored map point is a stored or the pending key frame
//    and lists the point; no stored map point lacks observers;
//  - observation records, observer sets and descriptor lists have no
//    orphans (their counts match what the lists and tables name);
//  - `previous` points only at stored key frames, at a smaller id;
//  - pending map points exist only while a key frame is pending;
//  - landmark observer sets and key-frame landmark lists agree.
// It returns a failure naming the first violation instead of stopping.
//
// expectSameResult(a, b, input) expects two SLAM results equal field by field,
// bit for bit.
//
// SyntheticInputs makes SLAM inputs along a synthetic trajectory through the
// room of the synthetic world, seen by a 640 x 480 stereo rig (f = 400, 0.1 m
// baseline), with computed truth:
//  - input i is frame number framesPerInput * i; its pose trail holds
//    trailLength entries, one per frame, newest first, each with its
//    world-to-camera matrix and made-up but deterministic uncertainty terms;
//  - the stereo tracks are the room's landmarks seen by camera 0 (track id =
//    landmark id), noise free: view 1 present when camera 1 sees the landmark
//    too, depth = distance from camera 0's centre;
//  - every track carries a 32-byte descriptor per present view, laid out as
//    the descriptor tracker writes them (slot index into the store's records
//    and rows, in track order), unique to the track and view (trackDescriptor);
//  - with `render` the frames carry the rendered grey images (and the truth
//    range images of both cameras are kept); otherwise blank images;
//  - `pixelNoise` (pixels, standard deviation) adds Gaussian noise to every
//    track pixel; the depth then follows the noisy disparity of the two views,
//    as a stereo matcher would measure it;
//  - `drift` makes the pose trail drift from the truth: its positions move by
//    drift times the path length travelled since frame 0 along `driftDirection`
//    (orientations stay true unless `yawDrift`, radians per second, turns the
//    trail about the vertical through the origin as time goes on).
//    vioCameraToWorld gives those trail poses.
// Noise and drift depend on the frame number only, so making an input twice
// gives the same input.
// Frame sets are given whole (tracker frames, one configuration per input).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/records/slam.hpp"
#include "testing/unchecked.hpp"
#include "testing/world.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/camera/frame_set_config.hpp"
#include "util/bitmap.hpp"

namespace slam_test {

/// Position and rotation error of a pose against the truth.
struct PoseError {
    double metres = 0.0;
    double degrees = 0.0;
};

inline PoseError poseError(const util::SE3 &pose, const util::SE3 &truth) {
    return {(pose.translation - truth.translation).norm(),
            Eigen::AngleAxisd(pose.rotation.inverse() * truth.rotation).angle() * 180.0 / M_PI};
}

/// Part of checkMapInvariants: the key frames' `previous`, map-point lists
/// and landmark lists. Counts the distinct listed (key frame, map point)
/// pairs into `listedPairs` and collects the listed points that are pending
/// only into `pendingOnlyPoints`.
inline ::testing::AssertionResult checkKeyFrameLists(const slam::Map &map,
                                                     const std::vector<const slam::KeyFrame *> &keyFrames,
                                                     std::size_t &listedPairs, std::set<int> &pendingOnlyPoints) {
    using ::testing::AssertionFailure;
    for (const slam::KeyFrame *k : keyFrames) {
        if (k->previous) {
            const slam::KeyFrame *stored = map.findKeyFrame(k->previous->id, false);
            if (stored != k->previous) {
                return AssertionFailure() << "key frame " << k->id << ": previous is not a stored key frame";
            }
            if (k->previous->id >= k->id) {
                return AssertionFailure() << "key frame " << k->id << ": previous " << k->previous->id
                                          << " is not older";
            }
        }
        const std::vector<int> &list = map.keyFrameMapPointIds(k->id);
        const std::set<int> distinct(list.begin(), list.end());
        listedPairs += distinct.size();
        for (int m : distinct) {
            if (!map.hasObservation(k->id, m)) {
                return AssertionFailure() << "key frame " << k->id << " lists map point " << m
                                          << " without an observation record";
            }
            if (!map.observingKeyFrameSet(m).contains(k->id)) {
                return AssertionFailure() << "key frame " << k->id << " lists map point " << m
                                          << " but is not among its observers";
            }
            if (!map.hasMapPoint(m, true)) {
                return AssertionFailure() << "key frame " << k->id << " lists missing map point " << m;
            }
            if (!map.hasMapPoint(m, false)) pendingOnlyPoints.insert(m);
        }
        for (int l : map.keyFrameLandmarkIds(k->id)) {
            if (!map.hasLandmark(l) || map.landmarkObservationCount(l) == 0) {
                return AssertionFailure() << "key frame " << k->id << " lists missing landmark " << l;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

/// Part of checkMapInvariants: the observer sets of the stored points and of
/// `pendingOnlyPoints` against the key frames' lists (`listedPairs` distinct
/// pairs), and the counts of observation records, observer sets, descriptor
/// lists and key-frame lists in `sizes`.
inline ::testing::AssertionResult checkObserversAndTables(const slam::Map &map,
                                                          const std::vector<const slam::KeyFrame *> &keyFrames,
                                                          const slam::Map::TableSizes &sizes, std::size_t listedPairs,
                                                          const std::set<int> &pendingOnlyPoints) {
    using ::testing::AssertionFailure;
    std::ostringstream why;
    std::size_t observerPairs = 0;
    auto checkObservers = [&](int m) -> bool {
        const slam::IdSet &observers = map.observingKeyFrameSet(m);
        if (observers.empty()) {
            why << "map point " << m << " has no observers";
            return false;
        }
        observerPairs += observers.size();
        for (int k : observers) {
            if (!map.findKeyFrame(k, true)) {
                why << "map point " << m << " observed by missing key frame " << k;
                return false;
            }
            const std::vector<int> &list = map.keyFrameMapPointIds(k);
            if (std::find(list.begin(), list.end(), m) == list.end()) {
                why << "key frame " << k << " observes map point " << m << " but does not list it";
                return false;
            }
        }
        return true;
    };
    for (const slam::MapPoint &p : map.mapPoints()) {
        if (!checkObservers(p.id)) return AssertionFailure() << why.str();
    }
    for (int m : pendingOnlyPoints) {
        if (!checkObservers(m)) return AssertionFailure() << why.str();
    }
    if (observerPairs != listedPairs || sizes.observations != listedPairs) {
        return AssertionFailure() << "observer pairs " << observerPairs << ", listed pairs " << listedPairs
                                  << ", observation records " << sizes.observations;
    }
    const std::size_t points = map.mapPointCount() + sizes.pendingMapPoints;
    if (sizes.observerSets < map.mapPointCount() + pendingOnlyPoints.size() || sizes.observerSets > points) {
        return AssertionFailure() << sizes.observerSets << " observer sets for " << map.mapPointCount()
                                  << " stored and " << sizes.pendingMapPoints << " pending map points";
    }
    if (sizes.descriptorLists32 > points || sizes.descriptorLists64 > points) {
        return AssertionFailure() << "orphan descriptor lists: " << sizes.descriptorLists32 << " / "
                                  << sizes.descriptorLists64 << " for " << points << " map points";
    }
    if (sizes.keyFrameMapPointLists != keyFrames.size() || sizes.keyFrameLandmarkLists != keyFrames.size()) {
        return AssertionFailure() << sizes.keyFrameMapPointLists << " map-point lists and "
                                  << sizes.keyFrameLandmarkLists << " landmark lists for " << keyFrames.size()
                                  << " key frames";
    }
    return ::testing::AssertionSuccess();
}

/// Part of checkMapInvariants: landmark observer sets against the key frames'
/// landmark lists, and the key frames of the odometry links.
inline ::testing::AssertionResult checkLandmarksAndLinks(const slam::Map &map,
                                                         const std::vector<const slam::KeyFrame *> &keyFrames,
                                                         const slam::Map::TableSizes &sizes) {
    using ::testing::AssertionFailure;
    std::size_t landmarkPairs = 0;
    for (const slam::Landmark &l : map.landmarks()) {
        for (const slam::KeyFrame *k : keyFrames) {
            const std::vector<int> &list = map.keyFrameLandmarkIds(k->id);
            const bool listed = std::find(list.begin(), list.end(), l.id) != list.end();
            const bool observed = map.hasLandmarkObservation(k->id, l.id);
            if (listed != observed) {
                return AssertionFailure() << "key frame " << k->id << " and landmark " << l.id << ": listed " << listed
                                          << ", record " << observed;
            }
            landmarkPairs += listed;
        }
    }
    if (sizes.landmarkObservations != landmarkPairs) {
        return AssertionFailure() << sizes.landmarkObservations << " landmark observation records for "
                                  << landmarkPairs << " listed pairs";
    }
    if (sizes.landmarkObserverSets != map.landmarkCount()) {
        return AssertionFailure() << sizes.landmarkObserverSets << " landmark observer sets for "
                                  << map.landmarkCount() << " landmarks";
    }
    for (const auto &[pair, link] : map.odometryLinks()) {
        if (!map.findKeyFrame(pair.first, true) || !map.findKeyFrame(pair.second, true)) {
            return AssertionFailure() << "odometry link " << pair.first << " -> " << pair.second
                                      << " names a missing key frame";
        }
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult checkMapInvariants(const slam::Map &map) {
    using ::testing::AssertionFailure;
    try {
        std::vector<const slam::KeyFrame *> keyFrames;
        for (const slam::KeyFrame &k : map.keyFrames()) keyFrames.push_back(&k);
        const slam::KeyFrame *pending = map.pendingKeyFrame();
        if (pending) keyFrames.push_back(pending);

        const slam::Map::TableSizes sizes = map.tableSizes();
        if (!pending && sizes.pendingMapPoints != 0) {
            return AssertionFailure() << sizes.pendingMapPoints << " pending map points without a pending key frame";
        }
        std::size_t listedPairs = 0;
        std::set<int> pendingOnlyPoints;
        ::testing::AssertionResult result = checkKeyFrameLists(map, keyFrames, listedPairs, pendingOnlyPoints);
        if (result) result = checkObserversAndTables(map, keyFrames, sizes, listedPairs, pendingOnlyPoints);
        if (result) result = checkLandmarksAndLinks(map, keyFrames, sizes);
        return result;
    } catch (const std::exception &e) {
        return AssertionFailure() << "lookup failed: " << e.what();
    }
}

/// Expects two results equal field by field, bit for bit.
inline void expectSameResult(const slam::Slam::Result &a, const slam::Slam::Result &b, int input) {
    SCOPED_TRACE(input);
    EXPECT_EQ(a.localized, b.localized);
    EXPECT_EQ(a.icpRefined, b.icpRefined);
    EXPECT_EQ(a.mesh, b.mesh);
    ASSERT_EQ(a.mapPoints.size(), b.mapPoints.size());
    for (std::size_t i = 0; i < a.mapPoints.size(); ++i) {
        const auto &p = a.mapPoints[i], &q = b.mapPoints[i];
        EXPECT_EQ(p.id, q.id);
        EXPECT_EQ(p.trackId, q.trackId);
        EXPECT_EQ(p.position, q.position);
        ASSERT_EQ(p.observations.size(), q.observations.size());
        for (std::size_t j = 0; j < p.observations.size(); ++j) {
            EXPECT_EQ(p.observations[j].keyFrameIndex, q.observations[j].keyFrameIndex);
            EXPECT_EQ(p.observations[j].observationIndex, q.observations[j].observationIndex);
        }
    }
    ASSERT_EQ(a.keyFrames.size(), b.keyFrames.size());
    for (std::size_t i = 0; i < a.keyFrames.size(); ++i) {
        const auto &k = a.keyFrames[i], &l = b.keyFrames[i];
        EXPECT_EQ(k.time, l.time);
        EXPECT_EQ(k.frameNumber, l.frameNumber);
        EXPECT_EQ(k.worldToCamera, l.worldToCamera);
        ASSERT_EQ(k.observations.size(), l.observations.size());
        for (std::size_t j = 0; j < k.observations.size(); ++j) {
            EXPECT_EQ(k.observations[j].mapPointIndex, l.observations[j].mapPointIndex);
            EXPECT_EQ(k.observations[j].x, l.observations[j].x);
            EXPECT_EQ(k.observations[j].y, l.observations[j].y);
        }
    }
}

/// SLAM inputs with computed truth (see the top of this file).
struct SyntheticInputs {
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 480;
    static constexpr double kFocalLength = 400.0;
    static constexpr double kBaseline = 0.1;

    /// The library's defaults, with loop closure on whatever the default.
    odometry::Parameters parameters = [] {
        odometry::Parameters p;
        p.slam.loopClosureEnabled = true;
        return p;
    }();
    synthetic::Scene scene = synthetic::Scene::room();
    synthetic::Trajectory trajectory;
    std::shared_ptr<const tracker::Camera> camera =
        synthetic::makeCamera(synthetic::pinholeIntrinsics(kWidth, kHeight, kFocalLength), kWidth, kHeight);
    synthetic::Rig rig = synthetic::Rig::stereo(camera, camera, kBaseline);
    std::vector<synthetic::Landmark> landmarks;
    /// Seconds between frames, and frames between inputs.
    double frameInterval = 0.05;
    int framesPerInput = 2;
    int trailLength = 6;
    bool render = false;
    /// Cameras rendered (from camera 0) when rendering; the others stay grey.
    int renderedCameras = 2;
    double pixelNoise = 0.0;
    double drift = 0.0;
    Eigen::Vector3d driftDirection = Eigen::Vector3d(1, 1, 0).normalized();
    double yawDrift = 0.0;
    /// When positive, the trail's uncertainty terms are those of a VIO whose
    /// relative motion from one frame to the next has these standard
    /// deviations (metres per axis, radians per axis), laid out as the
    /// odometry delivers them (trailCovariance); otherwise trailUncertainty.
    double trailPositionStd = 0.0;
    double trailAngleStd = 0.0;
    std::uint64_t noiseSeed = 17;
    /// Range images (metres from the camera centre, CV_64F) of the last made
    /// input's cameras when rendering.
    std::array<cv::Mat, 2> range;
    /// pathLength's running sums, by frame.
    std::vector<double> path;

    /// One renderer per camera, made on the first rendered frame and reused:
    /// a renderer's construction (padded texture levels, a ray per pixel)
    /// costs more than a render. Made again when the camera or the scene's
    /// surfaces change; never copied with the inputs (it refers to their scene).
    struct Renderers {
        struct Entry {
            std::unique_ptr<synthetic::Renderer> renderer;
            /// The scene's surfaces when the renderer was made.
            const void *surfaces = nullptr;
            std::size_t surfaceCount = 0;
        };
        std::array<Entry, 2> entries;

        Renderers() = default;
        Renderers(const Renderers &) {}
        Renderers &operator=(const Renderers &) {
            entries = {};
            return *this;
        }

        synthetic::Renderer &get(std::size_t c, const synthetic::Scene &scene,
                                 const std::shared_ptr<const tracker::Camera> &camera) {
            Entry &e = entries[c];
            if (!e.renderer || &e.renderer->camera() != camera.get() || &e.renderer->scene() != &scene ||
                e.surfaces != scene.surfaces().data() || e.surfaceCount != scene.surfaces().size()) {
                e.renderer = std::make_unique<synthetic::Renderer>(scene, camera);
                e.surfaces = scene.surfaces().data();
                e.surfaceCount = scene.surfaces().size();
            }
            return *e.renderer;
        }
    } renderers;

    explicit SyntheticInputs(std::uint64_t seed = 1, int landmarkCount = 3000)
        : trajectory(synthetic::Trajectory::handheld(seed)),
          landmarks(synthetic::sampleLandmarks(scene, landmarkCount, seed)) {}

    /// The figure eight of the loop runs: 1.2 m by 0.6 m, `lap` seconds a
    /// lap, an input every 8 frames with a trail of 10.
    void figureEight(double lap) {
        trajectory = synthetic::Trajectory::figureEight(1.2, 0.6, lap);
        framesPerInput = 8;
        trailLength = 10;
    }

    double frameTime(int frameNumber) const { return frameInterval * frameNumber; }

    /// Camera `index`'s camera-to-world pose at a frame.
    util::SE3 cameraToWorld(int frameNumber, int index) const {
        return rig.cameraToWorld(trajectory.at(frameTime(frameNumber)), index);
    }
    /// The true VIO pose (camera 0 to world) of input `i`.
    util::SE3 pose(int i) const { return cameraToWorld(framesPerInput * i, 0); }

    /// A trail that drifts by `fraction` of the path and `yawDegrees` of yaw
    /// per `lap` seconds, reporting the uncertainty of a VIO whose
    /// frame-to-frame errors, accumulated as a random walk over one lap, reach
    /// that drift.
    void driftPerLap(double lap, double fraction, double yawDegrees) {
        drift = fraction;
        yawDrift = yawDegrees * M_PI / 180.0 / lap;
        const int framesPerLap = int(std::lround(lap / frameInterval));
        const double steps = std::sqrt(double(framesPerLap));
        trailPositionStd = drift * pathLength(framesPerLap) / steps;
        trailAngleStd = yawDrift * lap / steps;
    }

    /// Path length of camera 0 from frame 0 to `frameNumber`, metres.
    double pathLength(int frameNumber) {
        if (path.empty()) path.push_back(0.0);
        while (int(path.size()) <= frameNumber) {
            const int n = int(path.size());
            const double step =
                (cameraToWorld(n, 0).translation - cameraToWorld(n - 1, 0).translation).norm();
            path.push_back(path.back() + step);
        }
        return path[std::size_t(frameNumber)];
    }

    /// Camera 0's pose at a frame as the (drifting) pose trail has it.
    util::SE3 vioCameraToWorld(int frameNumber) {
        util::SE3 pose = cameraToWorld(frameNumber, 0);
        if (drift != 0.0) pose.translation += drift * pathLength(frameNumber) * driftDirection;
        if (yawDrift != 0.0) {
            const util::SE3 turn(Eigen::Vector3d::Zero(),
                                 Eigen::Quaterniond(Eigen::AngleAxisd(yawDrift * frameTime(frameNumber),
                                                                      Eigen::Vector3d::UnitZ())));
            pose = turn * pose;
        }
        return pose;
    }

    /// The descriptor of a track's view.
    static std::array<std::uint8_t, 32> trackDescriptor(int trackId, int view) {
        // splitmix64 over the (track, view) pair.
        std::uint64_t state = std::uint64_t(trackId) * 2 + std::uint64_t(view) + 1;
        std::array<std::uint8_t, 32> bytes{};
        for (std::size_t word = 0; word < 4; ++word) {
            std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            z ^= z >> 31;
            for (std::size_t b = 0; b < 8; ++b) bytes[word * 8 + b] = std::uint8_t(z >> (8 * b));
        }
        return bytes;
    }

    /// Uncertainty terms of a trail entry (deterministic, distinct per frame).
    static Eigen::Matrix<double, 3, 6> trailUncertainty(int frameNumber) {
        // A covariance (the position block symmetric and positive definite):
        // a block with a null direction would make a link rigid along it.
        Eigen::Matrix<double, 3, 6> u = Eigen::Matrix<double, 3, 6>::Zero();
        for (int j = 0; j < 18; ++j) {
            if (j < 9 || j == 9 || j == 13 || j == 17) u.data()[j] = 1e-4 * (1 + j) + 1e-6 * frameNumber;
        }
        return u;
    }

    /// Covariance terms of a trail entry: s I (s = the Frobenius norm of the
    /// quaternion covariance, a quaternion taking a quarter of each axis's angle
    /// variance), then the 3x3 position covariance.
    static Eigen::Matrix<double, 3, 6> trailCovariance(double positionStd, double angleStd) {
        Eigen::Matrix<double, 3, 6> u;
        u.leftCols<3>() = std::sqrt(3.0) * angleStd * angleStd / 4.0 * Eigen::Matrix3d::Identity();
        u.rightCols<3>() = positionStd * positionStd * Eigen::Matrix3d::Identity();
        return u;
    }

    /// The input of index i. Made on the calling thread over its own data,
    /// before any code under test sees it: left unchecked by ThreadSanitizer
    /// (testing/unchecked.hpp).
    std::shared_ptr<slam::Slam::Input> make(int i) {
        synthetic::UncheckedByThreadSanitizer unchecked;
        auto input = std::make_shared<slam::Slam::Input>();
        const int frame = framesPerInput * i;
        input->frameNumber = frame;
        for (int n = frame; n > frame - trailLength && n >= 0; --n) {
            slam::Slam::TrailPose &entry = input->poseTrail.emplace_back();
            entry.worldToCamera = vioCameraToWorld(n).inverse().matrix();
            entry.time = frameTime(n);
            entry.frameNumber = n;
            if (n > 0) {
                entry.uncertainty = trailPositionStd > 0.0 ? trailCovariance(trailPositionStd, trailAngleStd)
                                                           : trailUncertainty(n);
            }
        }
        input->frameSet = frameSet(frame);
        addTracks(frame, *input);
        return input;
    }

    std::shared_ptr<tracker::FrameSet> frameSet(int frame) {
        auto set = std::make_shared<tracker::FrameSet>();
        set->time = frameTime(frame);
        set->frameNumber = frame;
        set->resize(2);
        std::vector<Eigen::Matrix4d> imuToCameras;
        for (std::size_t c = 0; c < 2; ++c) {
            tracker::Frame &f = *set->frames[c];
            f.clear();
            f.camera = rig.cameras[c].camera;
            cv::Mat image(kHeight, kWidth, CV_8UC1, cv::Scalar(128));
            if (render && int(c) < renderedCameras) {
                synthetic::Renderer &renderer = renderers.get(c, scene, rig.cameras[c].camera);
                synthetic::RenderOptions options;
                options.range = true;
                synthetic::RenderResult result;
                renderer.render(cameraToWorld(frame, int(c)), options, result);
                image = result.image.clone();
                range[c] = result.range.clone();
            }
            f.bitmap = synthetic::toBitmap(image);
            f.setWidth(kWidth);
            f.setHeight(kHeight);
            imuToCameras.push_back(rig.cameras[c].imuToCamera);
        }
        std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
        config->build(*set, imuToCameras, {}, parameters);
        set->config = config;
        return set;
    }

    void addTracks(int frame, slam::Slam::Input &input) {
        std::vector<synthetic::LandmarkProjection> seen[2];
        for (int c = 0; c < 2; ++c) {
            synthetic::projectLandmarks(scene, landmarks, *rig.cameras[std::size_t(c)].camera,
                                        cameraToWorld(frame, c), seen[c]);
        }
        const Eigen::Vector3d centre = cameraToWorld(frame, 0).translation;
        slam::StereoTrackDescriptorStore &store = input.descriptors;
        store.descriptorSize = 32;
        synthetic::Random random(noiseSeed * 1000003u + std::uint64_t(frame));
        for (std::size_t l = 0; l < landmarks.size(); ++l) {
            if (!seen[0][l].visible) continue;
            tracker::Feature &track = input.stereoTracks.emplace_back();
            track.id = landmarks[l].id;
            track.frameNumber = frame;
            slam::FeatureDescriptors &refs = store.featureDescriptors.emplace_back();
            Eigen::Vector2d noise[2] = {Eigen::Vector2d::Zero(), Eigen::Vector2d::Zero()};
            for (int v = 0; v < 2; ++v) {
                if (!seen[v][l].visible) continue;
                if (pixelNoise > 0.0) {
                    // y drawn first, in a statement of its own, so that every
                    // compiler adds the same noise.
                    const double y = random.normal();
                    noise[v] = pixelNoise * Eigen::Vector2d(random.normal(), y);
                }
                const Eigen::Vector2d pixel = seen[v][l].pixel + noise[v];
                track.cameraIndex[v] = v;
                track.status[v] = tracker::TRACKED;
                track.point[v] = {float(pixel.x()), float(pixel.y())};
                refs.slot[v].present = 1;
                refs.slot[v].index = std::int64_t(store.descriptorObservations.size());
                slam::DescriptorObservationBase &record = store.descriptorObservations.emplace_back();
                record.scale = 1.0f;
                const std::array<std::uint8_t, 32> bytes = trackDescriptor(track.id, v);
                store.descriptorBytes.insert(store.descriptorBytes.end(), bytes.begin(), bytes.end());
            }
            if (track.status[1] == tracker::TRACKED) {
                double distance = (landmarks[l].position - centre).norm();
                if (pixelNoise > 0.0) {
                    // The disparity of the noisy pixels scales the depth.
                    const double disparity = kFocalLength * kBaseline / seen[0][l].depth;
                    const double noisy = std::max(disparity + noise[0].x() - noise[1].x(), 0.1 * disparity);
                    distance *= disparity / noisy;
                }
                track.reservedValue = float(distance);
            }
        }
    }
};

/// Yaw and translation that carry map poses and points onto the truth.
struct YawAlignment {
    Eigen::Matrix3d yaw = Eigen::Matrix3d::Identity();
    Eigen::Vector3d mapCentre = Eigen::Vector3d::Zero();
    Eigen::Vector3d truthCentre = Eigen::Vector3d::Zero();

    util::SE3 apply(const util::SE3 &mapPose) const {
        return util::SE3(yaw * (mapPose.translation - mapCentre) + truthCentre,
                         Eigen::Quaterniond(yaw) * mapPose.rotation);
    }
    Eigen::Vector3d apply(const Eigen::Vector3d &mapPoint) const {
        return yaw * (mapPoint - mapCentre) + truthCentre;
    }
    /// A true pose in the map's frame.
    util::SE3 toMap(const util::SE3 &truth) const {
        return util::SE3(yaw.transpose() * (truth.translation - truthCentre) + mapCentre,
                         Eigen::Quaterniond(yaw.transpose()) * truth.rotation);
    }
};

/// Landmark of a map point, from its first descriptor (each track view of a
/// landmark has its own descriptor); -1 when unknown.
struct LandmarkIndex {
    std::map<std::string, int> byDescriptor;
    explicit LandmarkIndex(const SyntheticInputs &inputs) {
        for (std::size_t l = 0; l < inputs.landmarks.size(); ++l) {
            for (int view = 0; view < 2; ++view) {
                const auto bytes = SyntheticInputs::trackDescriptor(inputs.landmarks[l].id, view);
                byDescriptor[std::string(bytes.begin(), bytes.end())] = int(l);
            }
        }
    }
    int of(const slam::Map &map, int mapPointId) const {
        if (!map.hasDescriptors(mapPointId)) return -1;
        const std::uint8_t *d = map.descriptor(mapPointId, 0).descriptor();
        const auto it = byDescriptor.find(std::string(d, d + 32));
        return it == byDescriptor.end() ? -1 : it->second;
    }
};

}  // namespace slam_test

#endif
