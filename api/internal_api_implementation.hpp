#ifndef LUMORIX_API_INTERNAL_API_IMPLEMENTATION_HPP
#define LUMORIX_API_INTERNAL_API_IMPLEMENTATION_HPP

// The VIO session. Every input is first recorded (when the session records),
// then stops in a recording-only session, then is checked and handed to the
// odometry control; camera inputs become frame sets in the frame intake
// (api/frame_intake.hpp) first. Each odometry output is converted into the
// output frame (imuToOutput), recorded and queued for the caller's callback.
//
// Threads: inputs, glCleanup and destruction on the caller's thread(s);
// onOdometryOutput on the odometry's processing thread (the "vio" thread, or
// the thread adding IMU samples without it). The API mutex guards the output
// pool, the travelled distance, the extended JSON and the recorder handle.
// The frame lock makes the frame inputs take one frame at a time, whatever
// thread gives it (the caller's, an output callback): it is held from the
// stereo-baseline check through recording, automatic exposure and counting to
// the intake's finished frame set (the intake's wrappers, pools, factories,
// cameras and configuration history, and the frame-set callback), and released
// before the set goes to the odometry, which may block (blocking replay) or
// deliver outputs.
//
// In blocking output mode (outputQueueOverwrite: false) a full delivery queue
// makes the processing thread wait under the API mutex: an output callback
// must then not call glCleanup or destroy its own session.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "api/calibration.hpp"
#include "api/debug_parameters.hpp"
#include "api/frame_intake.hpp"
#include "api/internal_api.hpp"
#include "api/vio_output_impl.hpp"
#include "util/allocator.hpp"
#include "util/ext/auto_exposure.hpp"
#include "util/rate_limited_warning.hpp"

namespace odometry {
class Control;
class OutputSink;
struct Output;
}  // namespace odometry
namespace recorder {
class Recorder;
}

namespace api {

class OutputProcessor;

class InternalAPIImplementation : public InternalAPI {
public:
    InternalAPIImplementation(const DebugParameters &parameters, std::unique_ptr<lumorix::Frontend> frontend,
                              const CameraCalibrationList &cameras);
    ~InternalAPIImplementation() override;

    // Public inputs and operations.
    void setOutputCallback(const OutputCallback &callback) override;
    void addAcc(double time, const lumorix::Vector3d &sample) override;
    void addGyro(double time, const lumorix::Vector3d &sample) override;
    void addAltitude(double time, float altitude) override;
    void addGnss(double time, const lumorix::WgsCoordinates &position,
                 const lumorix::Matrix3d &enuPositionCovariance) override;
    void addVps(double time, const std::vector<lumorix::CameraRayTo3DMatch> &matches) override;
    void addMonoFeatures(double time, int width, int height, const lumorix::MonocularFeature *features,
                         std::size_t count, int frameNumber) override;
    void addMonoFrame(double time, int width, int height, const std::uint8_t *pixels, lumorix::ColorFormat format,
                      int frameNumber) override;
    void addStereoFeaturesAndFrames(double time, int width, int height, const lumorix::StereoFeature *features,
                                    std::size_t count, const std::uint8_t *left, const std::uint8_t *right,
                                    lumorix::ColorFormat format, int frameNumber) override;
    void addStereoFeatures(double time, int width, int height, const lumorix::StereoFeature *features,
                           std::size_t count, int frameNumber) override;
    void addStereoFrame(double time, int width, int height, const std::uint8_t *left, const std::uint8_t *right,
                        lumorix::ColorFormat format, int frameNumber) override;
    void addStereoDepthFeatures(double time, int width, int height, const lumorix::MonocularFeature *features,
                                std::size_t count, const std::uint8_t *depth, lumorix::ColorFormat depthFormat,
                                const std::uint8_t *image, const std::uint8_t *secondImage,
                                lumorix::ColorFormat format, double depthScale, int frameNumber) override;
    void addUnalignedStereoDepth(double time, int width, int height, const lumorix::MonocularFeature *features,
                                 std::size_t count, int depthWidth, int depthHeight, const std::uint8_t *depth,
                                 lumorix::ColorFormat depthFormat, double depthScale, const std::uint8_t *image,
                                 lumorix::ColorFormat format, int frameNumber) override;
    void addRGBDFrame(double time, int width, int height, int depthWidth, int depthHeight, const std::uint8_t *color,
                      const std::uint8_t *depth, lumorix::ColorFormat format, lumorix::ColorFormat depthFormat,
                      double depthScale, int frameNumber) override;
    void addRGBDFrameSameSize(double time, int width, int height, const std::uint8_t *color,
                              const std::uint8_t *depth, lumorix::ColorFormat format,
                              lumorix::ColorFormat depthFormat, double depthScale, int frameNumber) override;
    void addUnalignedRGBDFrame(double time, int width, int height, int depthWidth, int depthHeight,
                               const std::uint8_t *color, const std::uint8_t *depth, lumorix::ColorFormat format,
                               lumorix::ColorFormat depthFormat, double depthScale, int frameNumber) override;
    void addFrameSet(const lumorix::InputFrameSet *frameSet) override;
    void addTrigger(double time, int tag) override;
    /// Throws std::invalid_argument naming `positionCovariance` when that is
    /// not symmetric or not positive semi-definite (util::covarianceDefect),
    /// before anything is recorded. With external poses on, a pose with a
    /// value that is not finite (time, position, orientation, position
    /// covariance) or a quaternion off unit norm by 0.001 or more is dropped
    /// with a rate-limited warning naming the reason; a quaternion within
    /// that is normalised. An orientation variance at or below zero, or not
    /// finite, is no information about the orientation.
    void addAbsolutePose(const lumorix::Pose &pose, const lumorix::Matrix3d &positionCovariance,
                         double orientationVariance) override;
    std::shared_ptr<lumorix::Visualization> createVisualization(const std::string &type) override;

    // Internal interface.
    void recordFrames(double time, double secondTime, const CameraParameters *first, const CameraParameters *second,
                      int colorFormat, int unused, const util::Bitmap *firstBitmap,
                      const util::Bitmap *secondBitmap) override;
    void recordFramesWithFocalLength(double time, double secondTime, double firstFocalLength,
                                     double secondFocalLength, int colorFormat, int unused,
                                     const util::Bitmap *firstBitmap, const util::Bitmap *secondBitmap) override;
    void addLidar(const util::LidarSample &sample) override;
    void addMonoFrameWithIntrinsics(double time, const CameraParameters &intrinsics, int width, int height,
                                    const std::uint8_t *pixels, lumorix::ColorFormat format,
                                    int frameNumber) override;
    void addTrackerFrameSet(const tracker::FrameSet &frameSet) override;
    void glCleanup() override;
    void lockBiases() override;
    void conditionOnLastPose() override;
    void connectDebugAPI(odometry::DebugAPI &debugApi) override;
    void setFrameSetCallback(const FrameSetCallback &callback) override;
    void visualizeCovariance(cv::Mat &target, bool correlation) override;
    util::GnssConverter &getGnssConverter() override;
    void setParameterBlockValue(const VisualizationSettings &settings) override;
    void recordJsonString(const std::string &json) override;
    void recordJson(const nlohmann::json &json) override;
    std::vector<std::string> closeRecording() override;
    api_visualization_helpers::VisualizationHelper &getVisualizationHelper() override;
    void requestVideoVisualization() override;

    /// The odometry's output callback (public for the control's callback and tests).
    void onOdometryOutput(const odometry::Output &output);

    /// Output-frame conversions of one odometry pose and of its motion.
    lumorix::Pose toOutputPose(double time, const Eigen::Vector3d &position,
                               const Eigen::Vector4d &orientationWxyz) const;
    void toOutputMotion(const Eigen::Vector4d &orientationWxyz, const Eigen::Vector3d &velocity,
                        const Eigen::Vector3d &angularVelocity, const Eigen::Vector3d &acceleration,
                        lumorix::Vector3d &outVelocity, lumorix::Vector3d &outAcceleration) const;

    /// Observers for tests and benchmarks.
    const DebugParameters &sessionParameters() const { return parameters; }
    std::size_t frameSetPoolSize() const { return intake->frameSetPoolSize(); }
    std::size_t outputPoolSize() const;
    std::size_t bitmapPoolSizes() const { return intake->bitmapPoolSizes(); }
    std::size_t cameraListSize() const { return intake->cameraListSize(); }
    /// The cameras outputs report (the undistorted ones with useRectification).
    void outputCameras(std::vector<std::shared_ptr<const lumorix::Camera>> &cameras,
                       std::vector<lumorix::Matrix4d> &toOutput) const {
        intake->outputCameras(cameras, toOutput);
    }
    std::size_t outputsQueued() const override { return queuedOutputs.load(); }

private:
    bool recording() const { return recorder != nullptr && parameters.recordInputs; }
    /// Frame prelude after recording: automatic exposure and counting. False
    /// when the frame goes no further (recording only, skipped frames).
    bool framePrelude(double time, int width, int height, const std::uint8_t *pixels, lumorix::ColorFormat format,
                      int stride, int frameNumber, bool mayDrop = true);
    /// False, with a rate-limited warning, for a frame time that is not a
    /// number or infinite: such a frame is skipped before the intake, so that
    /// no camera, image size or layout comes from it. Frame lock held.
    bool frameTimeIsFinite(double time, int frameNumber);
    void requireControl() const;
    /// Fatal, naming `input` and the rule, for an IMU sample added from an
    /// output callback when it would run the odometry there in blocking output
    /// mode (no "vio" thread, outputQueueOverwrite off).
    void refuseImuFromDelivery(const char *input) const;
    void addRgbd(double time, int width, int height, int depthWidth, int depthHeight, const std::uint8_t *color,
                 const std::uint8_t *depth, lumorix::ColorFormat format, lumorix::ColorFormat depthFormat,
                 double depthScale, int frameNumber, bool aligned);
    /// The roads below take the frame lock from their caller, which held it
    /// while recording the input.
    void addDepthFeatures(std::unique_lock<std::mutex> &frames, double time, int width, int height,
                          const lumorix::MonocularFeature *features, std::size_t count, int depthWidth,
                          int depthHeight, const std::uint8_t *depth, lumorix::ColorFormat depthFormat,
                          const std::uint8_t *image, const std::uint8_t *secondImage, lumorix::ColorFormat format,
                          double depthScale, int frameNumber, bool aligned);
    void addStereoFeatureRoad(std::unique_lock<std::mutex> &frames, double time, int width, int height,
                              const lumorix::StereoFeature *features, std::size_t count, const std::uint8_t *left,
                              const std::uint8_t *right, lumorix::ColorFormat format, int frameNumber);
    /// Throws std::invalid_argument, before a stereo input is recorded or
    /// worked on, when the calibration puts cameras 0 and 1 at one position
    /// (see FrameIntake::requireStereoBaseline).
    void refuseStereoAtOnePosition();
    /// Releases the frame lock, then gives a finished frame set (none:
    /// nothing) to the odometry.
    void handToControl(std::unique_lock<std::mutex> &frameLock, std::shared_ptr<tracker::FrameSet> frameSet);
    void accumulateTravelledDistance(double time, const Eigen::Vector3d &position);
    void updateExtendedJson(const odometry::Output &output, Output &out);

    nlohmann::json extendedDocument;
    std::uint64_t frameCounter = 0;
    DebugParameters parameters;
    double travelledTotal = 0.0;
    double travelledTotalXY = 0.0;
    double travelledLastTime = 0.0;
    Eigen::Vector3d travelledLastPosition = Eigen::Vector3d::Zero();
    std::unique_ptr<util::GnssConverter> gnssConverter;
    std::unique_ptr<util::AutoExposure> autoExposure;
    mutable std::mutex mutex;
    std::mutex settingsMutex;
    /// One frame input at a time (see Threads above); guards the frame
    /// counter, automatic exposure, frameTimeWarning, emptyFrameSetWarning and
    /// every use of the intake but outputCameras and visualizationHelper.
    std::mutex frameMutex;
    std::unique_ptr<FrameIntake> intake;
    std::unique_ptr<util::Allocator<util::LidarSample>> lidarSamplePool;
    std::unique_ptr<util::Allocator<Output>> outputPool;
    util::RateLimitedWarning nanPoseWarning;
    util::RateLimitedWarning emptyFrameSetWarning;
    util::RateLimitedWarning frameTimeWarning;
    std::atomic<std::size_t> queuedOutputs{0};
    std::unique_ptr<OutputProcessor> outputProcessor;
    /// The odometry's view of outputProcessor.
    std::unique_ptr<odometry::OutputSink> outputSink;
    std::unique_ptr<odometry::Control> control;
    std::unique_ptr<recorder::Recorder> recorder;
    /// Dropped external poses; the mutex because addAbsolutePose runs on
    /// whichever thread calls it.
    std::mutex externalPoseWarningMutex;
    util::RateLimitedWarning externalPoseWarning;
};

/// Whether all sixteen elements equal the identity's exactly.
bool isIdentity(const Eigen::Matrix4d &matrix);

}  // namespace api

#endif
