/*
 * Turns lidar sweeps, depth images and triangulated tracks into point clouds or point features,
 * and projects map points into camera frames. Lidar sweeps are taken from a caller-owned buffer,
 * one per successful call. Depth work goes through the image pair of a frame set when both images
 * exist, and otherwise through a depth-frame factory made on first use. When a debug API with
 * hooks is connected, several of these steps also publish a cloud through it, using one scratch
 * cloud that each of them clears before filling.
 */
#include "odometry/session/point_cloud_handler.hpp"

#include <cmath>
#include <cstdint>

#include <opencv2/core.hpp>

#include "odometry/session/lidar_point_cloud.hpp"
#include "odometry/tracks/output.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/tracks/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/depth_frame.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/image.hpp"
#include "tracker/records/debug_api.hpp"
#include "util/lidar_sample.hpp"
#include "util/logging.hpp"
#include "util/point_cloud.hpp"
#include "util/transform.hpp"

namespace odometry {
namespace {

// Kind codes of the session's point list and of published clouds.
constexpr int kTrackPointKind = 1;
constexpr int kProcessedCloud = 0;
constexpr int kRawLidarCloud = 1;

// Appends one colour per point of `points` (camera coordinates of `camera`):
// the pixel of `image` at the point's projection truncated to integers, 0
// outside the image or where the point does not project. Grey for
// one-channel images, the first three bytes otherwise.
void sampleColours(const std::vector<Eigen::Vector3f> &points, const tracker::Camera &camera, const cv::Mat &image,
                   util::ColorArray &colors) {
    // Comes before the format check, so an empty cloud is accepted whatever the image type.
    if (points.empty()) return;
    const int channels = image.channels();
    LUMORIX_CHECK(image.depth() == CV_8U && (channels == 1 || channels == 3 || channels == 4),
                  "invalid number of channels");
    colors.reserve(points.size());
    // Points without a usable pixel still get a colour, which keeps colors[i] matched to
    // points[i].
    const std::uint8_t black[3] = {0, 0, 0};
    for (const Eigen::Vector3f &p : points) {
        Eigen::Vector2d pixel;
        const std::uint8_t *bytes = black;
        if (camera.rayToPixel(p.cast<double>(), pixel)) {
            // Conversion to int cuts towards zero, so a pixel at -0.5 becomes 0 and counts as
            // inside, while -1.2 becomes -1 and gets black.
            const int x = int(pixel.x()), y = int(pixel.y());
            // The offset along the row is in bytes: column 10 of a three-channel image starts at
            // byte 30.
            if (x >= 0 && y >= 0 && x < image.cols && y < image.rows) bytes = image.ptr<std::uint8_t>(y) + x * channels;
        }
        if (channels == 1) {
            colors.addGray(bytes[0]);
        } else {
            colors.addRgb(bytes);
        }
    }
}

// Holds a reference to the parameters, so they must outlive it. The scratch members are reused
// between calls, so one instance must not be used from two threads at once.
class PointCloudHandlerImpl final : public PointCloudHandler {
public:
    explicit PointCloudHandlerImpl(const Parameters &parameters)
        : parameters_(parameters),
          trackDepths_(parameters.tracker.trackDepthFromDepthFrames),
          stereoDepth_(parameters.tracker.useRectification || parameters.tracker.skipImageUndistortion),
          colorize_(parameters.tracker.colorizeDepthPointCloud),
          intensityColors_(parameters.odometry.lidarIntensityColors) {}

    void processLidar(const VioAdapter &adapter, LidarBuffer &buffer, util::PointCloud &out, int frameNumber,
                      double t, const Eigen::Matrix4d &worldToCamera) override {
        // Emptied first, so each early return below leaves the caller with an empty cloud and not
        // the previous one.
        out.positions.clear();
        out.normals.clear();
        out.colors.clear();
        out.centroid.setZero();
        // A negative t means no target time: everything but the newest sweep is discarded.
        if (t < 0.0) {
            if (buffer.size() > 1) buffer.erase(buffer.begin(), buffer.end() - 1);
        } else {
            // Counts sweeps that ended before t but always leaves one. With end times 1.0, 1.1 and
            // 1.2, t = 1.15 drops two and uses the last; t = 1.1 drops one, since a sweep ending
            // exactly at t is kept; t = 5 still keeps the last.
            std::size_t drop = 0;
            while (buffer.size() - drop >= 2 && t > buffer[drop]->endTime) ++drop;
            buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(drop));
        }
        // Returns without removing the sweep. One that arrives before the adapter has a trail
        // therefore stays buffered and can be used by a later call.
        if (buffer.empty() || !buffer.front() || buffer.front()->points.empty() || adapter.trailSize() == 0) return;
        const util::LidarSample &sample = *buffer.front();
        const LidarCalibration *calibration = nullptr;
        // The first calibration with the sweep's model is used, so a second entry for the same
        // model has no effect.
        for (const LidarCalibration &c : parameters_.lidars) {
            if (c.model == sample.model) {
                calibration = &c;
                break;
            }
        }
        // A sweep from a lidar without calibration is fatal, because its points could not be
        // placed relative to the IMU.
        LUMORIX_CHECK(calibration != nullptr, "Missing `imuToLidar` matrix (kind %d). Include it in `calibration.json`.",
                      sample.model);
        lidarToPointCloud(sample, worldToCamera, out, *calibration, adapter, parameters_, lidarScratch_);

        if (DebugHooks *hooks = this->hooks()) {
            hooks->pointCloud(frameNumber, out, kProcessedCloud);
            // The raw sweep at the trail pose nearest to t, without de-skewing.
            const int i = t > 0.0 ? adapter.nearestTrailIndex(t) : 0;
            // Read from right to left: lidar to IMU, IMU to world at the chosen trail pose, then
            // world to camera. One matrix serves the whole sweep, so motion during the sweep
            // remains visible in this cloud.
            const Eigen::Matrix4f m = (worldToCamera *
                                       util::poseToMatrix(adapter.trailPosition(i), adapter.trailOrientation(i)) *
                                       calibration->imuToLidar.inverse())
                                          .cast<float>();
            debugCloud_.positions.clear();
            debugCloud_.normals.clear();
            debugCloud_.colors.clear();
            for (const util::LidarPoint &p : sample.points) {
                if (!p.valid) continue;
                debugCloud_.positions.push_back((m * Eigen::Vector4f(p.x, p.y, p.z, 1.0f)).head<3>());
                if (intensityColors_) {
                    // The range test keeps the conversion to int defined; NaN, infinite and huge
                    // values become 0. Larger intensities wrap instead of saturating: 300 gives
                    // 300 - 256 = 44.
                    const int v = std::isfinite(p.intensity) && std::abs(p.intensity) < 2e9f ? int(p.intensity) : 0;
                    debugCloud_.colors.addGray(std::uint8_t(v & 0xff));
                }
            }
            hooks->pointCloud(frameNumber, debugCloud_, kRawLidarCloud);
        }
        // Done last because `sample` refers to this element. The next call then starts with the
        // following sweep.
        buffer.erase(buffer.begin());
    }

    void colorizeDepthCloud(tracker::FrameSet &frameSet, const std::vector<tracker::Frame *> &frames) override {
        if (!colorize_) return;
        std::shared_ptr<util::PointCloud> source;
        const cv::Mat *image = nullptr;
        // A primary image takes precedence over the tracker frames. If it exists but has no depth,
        // the frames are not tried and the source stays null.
        if (tracker::Image *primary = frameSet.images[0].get()) {
            if (primary->hasDepth()) source = primary->getPointCloud();
            if (const std::shared_ptr<util::Bitmap> data = primary->getFrameData()) {
                image = &data->getMat();
            } else if (const auto *cpu = dynamic_cast<const tracker::CpuImage *>(primary)) {
                image = &cpu->getMat();
            }
        } else if (!frames.empty() && frames[0]->depthFrame && frames[0]->depthFrame->hasDepth()) {
            source = frames[0]->depthFrame->getPointCloud();
            if (frames[0]->bitmap) image = &frames[0]->bitmap->getMat();
        }
        DebugHooks *hooks = this->hooks();
        debugCloud_.positions.clear();
        debugCloud_.normals.clear();
        debugCloud_.colors.clear();
        // An empty cloud is still published, so a viewer does not go on showing the cloud of an
        // earlier frame.
        if (!source || frames.empty()) {
            if (hooks) hooks->pointCloud(frameSet.frameNumber, debugCloud_, kProcessedCloud);
            return;
        }
        // Copied into the scratch cloud, so the colours are collected there while the positions of
        // the source are read unchanged.
        debugCloud_.positions = source->positions;
        debugCloud_.normals = source->normals;
        debugCloud_.centroid = source->centroid;
        if (image && frames[0]->camera) {
            sampleColours(debugCloud_.positions, *frames[0]->camera, *image, debugCloud_.colors);
        } else {
            // Without an image or a camera each point gets grey 0, so the colour list is as long
            // as the position list in either case.
            for (std::size_t i = 0; i < debugCloud_.positions.size(); ++i) debugCloud_.colors.addGray(0);
        }
        // Written back to the cloud owned by the image or depth frame, so others holding it see
        // the colours too. This happens with or without debug hooks.
        source->colors = debugCloud_.colors;
        if (hooks) hooks->pointCloud(frameSet.frameNumber, debugCloud_, kProcessedCloud);
    }

    void computeDepth(tracker::FrameSet &frameSet) override {
        frames_.clear();
        // Tracker frames are gathered only when the image pair is incomplete and a configuration
        // exists. With a complete pair the private overload does not look at the list, so it may
        // stay empty.
        if (!(frameSet.images[0] && frameSet.images[1]) && frameSet.config) frameSet.getTrackerFrames(frames_);
        computeDepth(frameSet, frames_);
    }

    void triangulateTrackPoints(const VioAdapter &adapter, const TrackStore &store, const tracker::Camera &camera,
                                const std::vector<tracker::Frame *> &frames, tracker::FrameSet &frameSet,
                                std::vector<PointFeature> &points) override {
        // The list describes this call alone: with no frames or an empty store it comes back
        // empty.
        points.clear();
        if (frames.empty() || store.frameCount() == 0) return;
        // All points share this transform of the first frame's camera at the adapter's current
        // pose.
        const Eigen::Matrix4d worldToCamera = adapter.worldToCamera(frames[0]->getImuToCamera());
        for (const auto &entry : store.frame(0).tracks) {
            const TrackObservation &observation = entry.second;
            // Tracks whose first view is not from camera 0 are skipped, since the pixel is
            // interpreted with the single camera passed in.
            if (observation.cameraIndex[0] != 0) continue;
            Eigen::Vector3d ray;
            // The ray itself is not used afterwards; the call filters out pixels that the camera
            // model cannot map to a direction.
            if (!camera.pixelToRay(observation.views[0].pixel, ray)) continue;
            Eigen::Vector3d world;
            // Tracks that cannot be triangulated are left out, so the result may be shorter than
            // the track list. Match entries by id, not by position.
            if (!VioAdapter::triangulateTrackDefault(adapter, entry.first, parameters_, true, &world)) continue;
            const Eigen::Vector3d inCamera = (worldToCamera * world.homogeneous()).head<3>();
            // A point at the camera centre has no direction to draw or use.
            if (inCamera.norm() == 0.0) continue;
            PointFeature feature;
            feature.id = entry.first;
            feature.kind = kTrackPointKind;
            feature.x = float(observation.views[0].pixel.x());
            feature.y = float(observation.views[0].pixel.y());
            feature.position = world;
            points.push_back(feature);
        }
        DebugHooks *hooks = this->hooks();
        tracker::Image *primary = frameSet.images[0].get();
        // The points are complete by now; the rest only draws them, so leaving here does not
        // change the result.
        if (!hooks || !primary) return;
        debugCloud_.positions.clear();
        debugCloud_.normals.clear();
        debugCloud_.colors.clear();
        for (const PointFeature &p : points) {
            // Features store world positions, whereas the published cloud and the colour sampling
            // need camera coordinates.
            debugCloud_.positions.push_back((worldToCamera * p.position.homogeneous()).head<3>().cast<float>());
        }
        const cv::Mat *image = nullptr;
        if (const std::shared_ptr<util::Bitmap> data = primary->getFrameData()) {
            image = &data->getMat();
        } else if (const auto *cpu = dynamic_cast<const tracker::CpuImage *>(primary)) {
            image = &cpu->getMat();
        }
        // If no pixels are reachable from the CPU the cloud is published without colours.
        if (image) sampleColours(debugCloud_.positions, camera, *image, debugCloud_.colors);
        debugCloud_.updateCentroid();
        hooks->pointCloud(frameSet.frameNumber, debugCloud_, kProcessedCloud);
    }

    void attachTrackDepths(tracker::FrameSet &frameSet, const std::vector<tracker::Frame *> &frames,
                           TrackerControl::Output &trackerOutput) override {
        // Needs the option, at least two frames, and either rectification or skipped undistortion;
        // otherwise the features keep their values.
        if (!trackDepths_ || frames.size() < 2 || !stereoDepth_) return;
        // Must come before the depth frame is fetched, as this is the step that computes it.
        computeDepth(frameSet, frames);
        // Follows the same split as the computation: from the primary image if there is one,
        // otherwise from the first tracker frame.
        std::shared_ptr<tracker::DepthFrame> depth =
            frameSet.images[0] ? frameSet.images[0]->getDepthFrame() : frames[0]->depthFrame;
        if (!depth) return;
        for (tracker::Feature &feature : trackerOutput.features) {
            // The depth map belongs to the first camera, so features whose first view is in
            // another camera are left unchanged.
            if (feature.cameraIndex[0] != 0) continue;
            feature.reservedValue = depth->getDepth(Eigen::Vector2f(feature.point[0].x, feature.point[0].y));
        }
    }

    void connectDebugAPI(DebugAPI *debugApi) override { debugApi_ = debugApi; }

private:
    // Looked up at each use, so hooks set or cleared on a connected debug API take effect at the
    // next call. Null means that nothing is published.
    DebugHooks *hooks() const { return debugApi_ ? debugApi_->hooks : nullptr; }

    // Stereo depth of the pair of images when the frame set has both, else
    // the depth-frame factory's stereo depth of `frames` (the tracker frames).
    void computeDepth(tracker::FrameSet &frameSet, const std::vector<tracker::Frame *> &frames) {
        if (frameSet.images[0] && frameSet.images[1]) {
            frameSet.images[0]->computeStereoDepth(*frameSet.images[1]);
            return;
        }
        // Created on first need and then kept, so sessions that always have image pairs do not
        // build it.
        if (!depthFrameFactory_) depthFrameFactory_ = tracker::DepthFrameFactory::build(parameters_);
        depthFrameFactory_->attachStereoDepth(frames);
    }

    const Parameters &parameters_;
    const bool trackDepths_;
    const bool stereoDepth_;
    const bool colorize_;
    const bool intensityColors_;
    std::unique_ptr<tracker::DepthFrameFactory> depthFrameFactory_;
    DebugAPI *debugApi_ = nullptr;
    util::PointCloud debugCloud_;
    LidarScratch lidarScratch_;
    // Scratch list for the public computeDepth, kept as a member so its storage is reused.
    std::vector<tracker::Frame *> frames_;
};

}  // namespace

std::unique_ptr<PointCloudHandler> PointCloudHandler::build(const Parameters &parameters) {
    return std::make_unique<PointCloudHandlerImpl>(parameters);
}

// Fills out[f][i] with the pixel of mapPoints[i] in frames[f], so both indices match the inputs
// and results can be looked up without ids.
void projectMapPoints(const VioAdapter &adapter, const std::vector<tracker::Frame *> &frames,
                      const std::vector<slam::Slam::Result::MapPoint> &mapPoints,
                      std::vector<std::vector<Eigen::Vector2f>> &out) {
    out.resize(frames.size());
    for (std::size_t f = 0; f < frames.size(); ++f) {
        std::vector<Eigen::Vector2f> &list = out[f];
        // The inner lists survive the resize above, so old entries must be removed here; their
        // storage is reused.
        list.clear();
        const Eigen::Matrix4d worldToCamera = adapter.worldToCamera(frames[f]->getImuToCamera());
        const tracker::Camera *camera = frames[f]->camera.get();
        for (const slam::Slam::Result::MapPoint &point : mapPoints) {
            Eigen::Vector2d pixel;
            const Eigen::Vector3d p = (worldToCamera * point.position.homogeneous()).head<3>();
            if (camera && camera->rayToPixel(p, pixel)) {
                list.emplace_back(float(pixel.x()), float(pixel.y()));
            } else {
                // A placeholder for a point that does not project, or for a frame without a
                // camera. Skipping the point would shift later entries: if the second of three
                // points fails, the third must still be at index 2.
                list.emplace_back(-1.0f, -1.0f);
            }
        }
    }
}

}  // namespace odometry
