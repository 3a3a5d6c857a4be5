#ifndef LUMORIX_TRACKER_TRACKER_TEST_SUPPORT_HPP
#define LUMORIX_TRACKER_TRACKER_TEST_SUPPORT_HPP

// Frame sets of synthetic rigs for the frame-tracker tests.

#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "testing/world.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/camera/frame_set_config.hpp"
#include "tracker/image.hpp"
#include "tracker/image_factory.hpp"
#include "tracker/records/feature.hpp"
#include "util/transform.hpp"

namespace tracker::test {

/// Points the frames of `set` (one per rig camera, with the rig's cameras and
/// sizes) at a configuration built from the rig's transforms.
inline std::shared_ptr<FrameSetConfig> configureRigSet(FrameSet &set, const synthetic::Rig &rig,
                                                        const odometry::Parameters &parameters,
                                                        std::shared_ptr<FrameSetConfig> config = nullptr) {
    std::vector<Eigen::Matrix4d> imuToCameras;
    for (const synthetic::RigCamera &c : rig.cameras) imuToCameras.push_back(c.imuToCamera);
    if (!config) config = FrameSetConfig::create();
    config->build(set, imuToCameras, {}, parameters);
    set.config = config;
    return config;
}

/// Sizes the set to the rig and sets each frame's camera and size (bitmaps are
/// the caller's).
inline void prepareRigFrames(FrameSet &set, const synthetic::Rig &rig) {
    set.resize(rig.cameras.size());
    for (std::size_t i = 0; i < rig.cameras.size(); ++i) {
        Frame &frame = *set.frames[i];
        frame.clear();
        frame.camera = rig.cameras[i].camera;
        int w = 0, h = 0;
        frame.camera->getImageSize(w, h);
        frame.setWidth(w);
        frame.setHeight(h);
    }
}

/// Where the pixel of camera a, seen at `depth` (z in camera a), appears in
/// camera b; false when it does not project.
inline bool transferPixel(const Camera &a, const Camera &b, const Eigen::Matrix4d &aToB, const Eigen::Vector2d &pixel,
                          double depth, Eigen::Vector2d &out) {
    Eigen::Vector3d ray;
    if (!a.pixelToRay(pixel, ray) || ray.z() <= 0) return false;
    const Eigen::Vector3d x = ray * (depth / ray.z());
    const Eigen::Vector3d y = aToB.topLeftCorner<3, 3>() * x + aToB.topRightCorner<3, 1>();
    return b.rayToPixel(y, out);
}

/// A motion prediction from ground truth: each camera's z-depth image and
/// camera-to-world pose in the previous and the current frame set. Frames are
/// told apart by their camera index and the previous/current flags.
struct GroundTruthPrediction {
    struct View {
        cv::Mat depth;  ///< CV_64F z-depth, 0 where nothing is seen
        util::SE3 cameraToWorld;
    };
    /// views[0]: previous frame set, views[1]: current, one per camera.
    std::vector<View> views[2];
    std::vector<std::shared_ptr<const Camera>> cameras;

    /// Moves the current views to the previous slot (the depth images swap
    /// storage, so rendering into views[1] again allocates nothing).
    void advance() { std::swap(views[0], views[1]); }

    /// z-depth at the nearest pixel; 0 when outside, unseen or on a depth edge.
    static double depthAt(const cv::Mat &depth, float x, float y) {
        const int u = int(std::lround(x)), v = int(std::lround(y));
        if (u < 1 || v < 1 || u >= depth.cols - 1 || v >= depth.rows - 1) return 0.0;
        const double d = depth.at<double>(v, u);
        for (int dv = -1; dv <= 1; ++dv) {
            for (int du = -1; du <= 1; ++du) {
                if (std::abs(depth.at<double>(v + dv, u + du) - d) > 0.03 * d) return 0.0;
            }
        }
        return d;
    }

    /// Where pixel `p` of camera `a` in set `fromSet` appears in camera `b` of
    /// set `toSet` (0 previous, 1 current); false when unknown.
    bool transfer(int fromSet, int a, int toSet, int b, const Feature::Point &p, Feature::Point &out) const {
        const View &from = views[fromSet][std::size_t(a)];
        const double depth = depthAt(from.depth, p.x, p.y);
        if (!(depth > 0)) return false;
        Eigen::Vector3d ray;
        if (!cameras[std::size_t(a)]->pixelToRay(Eigen::Vector2d(p.x, p.y), ray) || ray.z() <= 0) return false;
        const Eigen::Vector3d world = from.cameraToWorld * Eigen::Vector3d(ray * (depth / ray.z()));
        const View &to = views[toSet][std::size_t(b)];
        Eigen::Vector2d pixel;
        if (!cameras[std::size_t(b)]->rayToPixel(to.cameraToWorld.inverse() * world, pixel)) return false;
        out.x = float(pixel.x());
        out.y = float(pixel.y());
        return true;
    }

    PredictFunction function() const {
        return [this](const std::vector<Feature::Point> &points, const std::vector<int> &, const Frame *from,
                      const Frame *to, int fromPrevious, int toPrevious, std::vector<Feature::Point> &predicted) {
            predicted.clear();
            for (const Feature::Point &p : points) {
                Feature::Point q = p;
                if (!transfer(1 - fromPrevious, from->getCameraIndex(), 1 - toPrevious, to->getCameraIndex(), p, q)) {
                    q = p;
                }
                predicted.push_back(q);
            }
        };
    }
};

/// Stands in for the frame loop in the frame-tracker tests: keeps the tracks
/// whose primary observation is good and tops them up with candidates whose
/// primary observation is good, giving them new ids, up to `target` tracks.
inline void adoptCandidates(std::vector<Feature> &tracks, const std::vector<Feature> &candidates, int &nextId,
                            std::size_t target, int frameNumber) {
    std::size_t kept = 0;
    for (const Feature &f : tracks) {
        if (isGoodStatus(f.status[0])) tracks[kept++] = f;
    }
    tracks.resize(kept);
    for (const Feature &c : candidates) {
        if (tracks.size() >= target) break;
        if (!isGoodStatus(c.status[0])) continue;
        tracks.push_back(c);
        tracks.back().id = nextId++;
        tracks.back().frameNumber = frameNumber;
    }
}

/// A rendered 640 x 480 stereo sequence (handheld motion through the room
/// scene, 0.1 m baseline) as prebuilt frame sets of both input roads: legacy
/// sets carry stereo data images, multi-camera sets carry bitmaps on their
/// frames. Benchmarks walk the sets back and forth so the motion stays smooth.
struct RenderedStereoSequence {
    static constexpr int kWidth = 640, kHeight = 480;

    explicit RenderedStereoSequence(int sets, const odometry::Parameters &parameters = {}) : parameters(parameters) {
        camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(kWidth, kHeight, 400), kWidth, kHeight);
        rig = synthetic::Rig::stereo(camera, camera, 0.1);
        const synthetic::Scene scene = synthetic::Scene::room();
        const synthetic::Trajectory motion = synthetic::Trajectory::handheld(2);
        synthetic::Renderer renderers[2] = {{scene, camera}, {scene, camera}};
        auto factory = Image::Factory::build(this->parameters);
        const std::vector<Eigen::Matrix4d> imuToCameras = {rig.cameras[0].imuToCamera, rig.cameras[1].imuToCamera};
        std::shared_ptr<FrameSetConfig> legacyConfig = FrameSetConfig::create();
        std::shared_ptr<FrameSetConfig> multiConfig = FrameSetConfig::create();
        synthetic::RenderResult result;
        for (int k = 0; k < sets; ++k) {
            const double t = k / 30.0;
            std::shared_ptr<util::Bitmap> bitmaps[2];
            for (int c = 0; c < 2; ++c) {
                renderers[c].render(rig.poseAt(motion, c, t), rig.renderOptions(c), result);
                grey[c].push_back(result.image.clone());
                bitmaps[c] = synthetic::toBitmap(result.image);
            }
            auto legacy = std::make_shared<FrameSet>();
            ImagePair pair = factory->createStereo(*bitmaps[0], *bitmaps[1], camera, camera, imuToCameras);
            legacy->images[0] = std::move(pair.first);
            legacy->images[1] = std::move(pair.second);
            prepareRigFrames(*legacy, rig);
            configureRigSet(*legacy, rig, this->parameters, legacyConfig);
            legacySets.push_back(legacy);

            auto multi = std::make_shared<FrameSet>();
            prepareRigFrames(*multi, rig);
            for (int c = 0; c < 2; ++c) multi->frames[std::size_t(c)]->bitmap = bitmaps[c];
            configureRigSet(*multi, rig, this->parameters, multiConfig);
            multiSets.push_back(multi);
        }
        std::vector<Frame *> frames;
        multiSets[0]->getTrackerFrames(frames);
        std::vector<FrameSet::OverlappingPair> pairs;
        FrameSet::findOverlappingPairs(frames, pairs);
        for (const auto &p : pairs) overlaps.push_back({p.index, p.otherIndex, p.x0, p.y0, p.x1, p.y1});
    }

    /// Set index of step k of the walk 0, 1, ..., n-1, n-2, ..., 1, 0, 1, ...
    std::size_t at(long k) const {
        const long n = long(legacySets.size());
        if (n < 2) return 0;
        const long period = 2 * (n - 1), r = k % period;
        return std::size_t(r < n ? r : period - r);
    }

    odometry::Parameters parameters;
    std::shared_ptr<const Camera> camera;
    synthetic::Rig rig;
    std::vector<cv::Mat> grey[2];  ///< rendered grey images per camera
    std::vector<std::shared_ptr<FrameSet>> legacySets, multiSets;
    std::vector<OverlapRect> overlaps;
};

}  // namespace tracker::test

#endif
