/*
 * Sits between the public VIO interface and the odometry, recorder and output delivery. Sensor
 * calls are recorded if the session records, then converted and passed to the control object.
 * Frames go under the frame mutex through a shared prelude, become a frame set in the intake and
 * reach control after the mutex is released. Odometry results return through one callback, which
 * fills a pooled record, drops it on NaN, and otherwise records and queues it. The API mutex
 * guards the recorder's hand-over, the output pool and the travelled distance. A recording-only
 * session has no control object; glCleanup removes it from other sessions, after which inputs that
 * need it are fatal.
 */
#include "api/internal_api_implementation.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "api/gnss_vio_output.hpp"
#include "api/output_processor.hpp"
#include "api/public_mapping.hpp"
#include "api/session_factories.hpp"
#include "api/visualization_helper.hpp"
#include "api/visualizations.hpp"
#include "odometry/records/enu_vio_output.hpp"
#include "odometry/records/gnss_accuracy.hpp"
#include "odometry/session/control.hpp"
#include "odometry/session/output_sink.hpp"
#include "odometry/tracks/output.hpp"
#include "recorder/recorder.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/records/debug_api.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "util/bitmap.hpp"
#include "util/covariance.hpp"
#include "util/gnss_converter.hpp"
#include "util/json_writer.hpp"
#include "util/lidar_sample.hpp"
#include "util/logging.hpp"
#include "util/matrix_conversion.hpp"

namespace api {

using util::toEigen;
using util::toPublic;

namespace {

/// The odometry's output sink over the SDK's output processor.
class ProcessorOutputSink final : public odometry::OutputSink {
public:
    /// `mapNotSaved` (may be empty) must outlive the sink.
    ProcessorOutputSink(OutputProcessor &processor,
                        const std::function<void(const std::string &, const std::string &)> &mapNotSaved)
        : processor_(processor), mapNotSaved_(mapNotSaved) {}
    void addMapperOutput(std::shared_ptr<const slam::MapperOutput> output,
                         std::function<void()> onDelivered) override {
        // The odometry's record is converted to its public form here, before queueing, so the
        // delivery side handles public types. The onDelivered function travels inside the task and
        // is not called at this point.
        auto task = std::make_shared<MapperOutputTask>();
        task->output = publicMapperOutput(*output);
        task->onDelivered = std::move(onDelivered);
        processor_.addMapperOutput(std::move(task));
    }
    bool takesMapperOutputs() override { return processor_.hasMapperOutputCallback(); }
    void mapNotSaved(const std::string &path, const std::string &message) override {
        // An empty callback is a normal case, so it is tested at the call; calling an empty
        // std::function would throw std::bad_function_call.
        if (mapNotSaved_) mapNotSaved_(path, message);
    }

private:
    OutputProcessor &processor_;
    // A reference, not a copy. The session binds it to the callback in its own parameter record
    // and destroys the sink in its destructor body, before its members go.
    const std::function<void(const std::string &, const std::string &)> &mapNotSaved_;
};

// A fixed rate passed to the recorder with frames and depth features. It is not derived from the
// time stamps, which are recorded separately.
constexpr double kRecordedFrameRate = 30.0;
constexpr const char *kMonoMessage = "Must set parameter `useStereo: False` if using monocular input.";
constexpr const char *kStereoMessage = "Must set parameter `useStereo: True` if using stereo input.";

// The extended output document as every session starts it.
nlohmann::json extendedTemplate() {
    // One set of null entries serves for both the bias means and the bias variances.
    // updateExtendedJson replaces both before the document is first serialised.
    nlohmann::json bias = {{"gyroscopeAdditive", nullptr},
                           {"accelerometerAdditive", nullptr},
                           {"accelerometerTransform", nullptr}};
    // The document is kept for the session and updated in place. The pose trail starts as an empty
    // array and stays so unless outputJsonPoseTrail is on.
    return {{"positionCovariance", nullptr},
            {"velocityCovariance", nullptr},
            {"focalLength", 0.0},
            {"travelledDistance", 0.0},
            {"travelledDistanceXY", 0.0},
            {"biasMean", bias},
            {"biasCovarianceDiagonal", bias},
            {"stationary", false},
            {"stationaryVisual", false},
            {"poseTrail", nlohmann::json::array()}};
}

nlohmann::json xyz(const Eigen::Vector3d &v) { return {{"x", v.x()}, {"y", v.y()}, {"z", v.z()}}; }

// Writes the matrix as an array of three rows, so element [1][2] of the JSON is m(1, 2), whatever
// storage order Eigen uses.
nlohmann::json rows(const Eigen::Matrix3d &m) {
    nlohmann::json out = nlohmann::json::array();
    for (int r = 0; r < 3; ++r) out.push_back({m(r, 0), m(r, 1), m(r, 2)});
    return out;
}

// The vector overload, used beside util::toPublic, which this code calls for matrices.
lumorix::Vector3d toPublic(const Eigen::Vector3d &v) { return {v.x(), v.y(), v.z()}; }

// Looks at position and orientation, not at the time, and reports NaN but not infinity. One bad
// component is enough for onOdometryOutput to drop the whole output.
bool hasNan(const lumorix::Pose &pose) {
    return std::isnan(pose.position.x) || std::isnan(pose.position.y) || std::isnan(pose.position.z) ||
           std::isnan(pose.orientation.x) || std::isnan(pose.orientation.y) || std::isnan(pose.orientation.z) ||
           std::isnan(pose.orientation.w);
}

recorder::Intrinsics toRecorded(const CameraParameters &p) {
    return {p.focalLengthX, p.focalLengthY, p.principalPointX, p.principalPointY};
}

}  // namespace

// Compares exactly, without a tolerance: an entry of 1e-17 where zero belongs makes the answer
// false, and so does a NaN. Pose conversions use it to pass values through without a matrix round
// trip, so a nearly identical matrix still takes the full computation, which gives nearly the same
// pose.
bool isIdentity(const Eigen::Matrix4d &matrix) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (matrix(r, c) != (r == c ? 1.0 : 0.0)) return false;
    return true;
}

// The order of construction matters. Calibration::create may change the parameter record, so it
// runs before the intake and the odometry read it. The output processor must exist before the sink
// that refers to it, and the sink before the control object, which gets a raw pointer to it.
InternalAPIImplementation::InternalAPIImplementation(const DebugParameters &debugParameters,
                                                     std::unique_ptr<lumorix::Frontend> frontendArgument,
                                                     const CameraCalibrationList &cameras)
    : extendedDocument(extendedTemplate()), parameters(debugParameters) {
    // The calibration settles parameters the intake and the odometry read.
    std::unique_ptr<Calibration> calibration = Calibration::create(cameras, parameters.cameraScales, parameters);
    // The intake shares settingsMutex with setParameterBlockValue, which replaces the
    // visualization settings while the session runs.
    intake = std::make_unique<FrameIntake>(parameters, std::move(calibration), std::move(frontendArgument),
                                           settingsMutex);
    gnssConverter = util::GnssConverter::create();
    // A callback alone is enough to create automatic exposure, even with aeEnabled off. With
    // neither, the pointer stays null and framePrelude skips the measurement.
    if (parameters.odometry.aeEnabled || parameters.autoExposureCallback) {
        autoExposure = util::AutoExposure::create(parameters, parameters.autoExposureCallback);
    }
    // Callers may keep every output (a Python list of them, say): the output
    // store grows without limit instead of ending the process.
    lidarSamplePool = std::make_unique<util::Allocator<util::LidarSample>>(
        [] { return std::make_unique<util::LidarSample>(); }, "LidarSample", 0, 5, 0);
    outputPool = std::make_unique<util::Allocator<Output>>([] { return std::make_unique<Output>(); },
                                                           "API output store", 0, 5, 0);
    outputProcessor = OutputProcessor::create(parameters.odometry.vioOutputQueueSize,
                                              parameters.odometry.mapperOutputQueueSize,
                                              parameters.odometry.outputQueueOverwrite,
                                              parameters.odometry.separateOutputThreads);
    outputSink = std::make_unique<ProcessorOutputSink>(*outputProcessor, parameters.mapNotSavedCallback);
    // In a recording-only session control stays null. The input methods therefore test
    // recordingOnly before they ask for control, and operations that need the odometry check the
    // pointer.
    if (!parameters.recordingOnly) {
        control = makeControl(
            parameters, [this](const odometry::Output &output) { onOdometryOutput(output); }, outputSink.get());
    }
    // The OpenCV thread count belongs to the whole process, and the minimum means a session with a
    // positive setting can lower it but not raise it. With 8 threads now and a setting of 4 it
    // becomes 4; with 2 now and a setting of 4 it stays 2.
    cv::setNumThreads(std::min(parameters.tracker.openCvThreadCount, cv::getNumThreads()));
    if (!parameters.recordingFolder.empty()) recorder = makeRecorder(parameters.recordingFolder, parameters);
    outputProcessor->setMapperOutputCallback(parameters.mapperCallback);
}

InternalAPIImplementation::~InternalAPIImplementation() {
    // An output callback may be adding input (frames, IMU samples) right now:
    // it finishes, and none starts, before the parts that input reaches go.
    outputProcessor->setVioOutputCallback(nullptr);
    {
        // The processing thread records outputs under the API mutex: once the
        // recorder is gone it skips recording instead of using a freed one.
        std::unique_ptr<recorder::Recorder> released;
        {
            // The pointer is moved out under the mutex, but the recorder is destroyed after the
            // mutex is released. Finishing the recording then does not hold up an odometry output
            // waiting for the same mutex.
            std::lock_guard<std::mutex> lock(mutex);
            released = std::move(recorder);
        }
    }
    // Users go before what they use: control holds a raw pointer to the sink, and the sink holds a
    // reference to the output processor. Control's output function also queues into the processor,
    // so the processor must go last.
    control.reset();
    outputSink.reset();
    outputProcessor.reset();
}

// ---------------------------------------------------------------------------
// Operations

void InternalAPIImplementation::setOutputCallback(const OutputCallback &callback) {
    outputProcessor->setVioOutputCallback(callback);
}

void InternalAPIImplementation::setFrameSetCallback(const FrameSetCallback &callback) {
    // The callback is intake state, and frame sets are built under this mutex. Taking it keeps the
    // callback from changing in the middle of a frame.
    std::lock_guard<std::mutex> frames(frameMutex);
    intake->setFrameSetCallback(callback);
}

void InternalAPIImplementation::setParameterBlockValue(const VisualizationSettings &settings) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    parameters.visualizationSettings = settings;
}

// Fatal when there is no control object, which is the case in a recording-only session and after
// glCleanup. conditionOnLastPose follows the same rule.
void InternalAPIImplementation::lockBiases() {
    LUMORIX_CHECK(control != nullptr, "lockBiases: no odometry in this session");
    control->lockBiases();
}

void InternalAPIImplementation::conditionOnLastPose() {
    LUMORIX_CHECK(control != nullptr, "conditionOnLastPose: no odometry in this session");
    control->conditionOnLastPose();
}

void InternalAPIImplementation::connectDebugAPI(odometry::DebugAPI &debugApi) {
    // Unlike lockBiases, this quietly does nothing in a recording-only session, so a caller may
    // connect its debug interface without knowing the session's kind. After glCleanup it is fatal.
    if (parameters.recordingOnly) return;
    LUMORIX_CHECK(control != nullptr, "connectDebugAPI: no odometry in this session");
    control->connectDebugAPI(debugApi);
    if (autoExposure && debugApi.autoExposureDebug) autoExposure->setDebugOutput(debugApi.autoExposureDebug);
}

void InternalAPIImplementation::glCleanup() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The pool goes first. From here onOdometryOutput finds no pool and returns, so outputs
        // made while the odometry shuts down are dropped rather than delivered.
        outputPool.reset();
    }
    // Done without the API mutex. An odometry output takes that mutex, so holding it here could
    // deadlock if control's destruction waits for an output in progress.
    control.reset();
    // The intake's resources are released under the frame mutex, so no frame set is being built
    // from them at that moment.
    std::lock_guard<std::mutex> frames(frameMutex);
    intake->release();
}

std::shared_ptr<lumorix::Visualization> InternalAPIImplementation::createVisualization(const std::string &type) {
    // The namespace must be written out: inside the class the bare name finds this member, which
    // hides the free function.
    return api::createVisualization(type, this);
}

void InternalAPIImplementation::requestVideoVisualization() {
    std::lock_guard<std::mutex> frames(frameMutex);
    intake->requestVideoVisualization();
}

void InternalAPIImplementation::visualizeCovariance(cv::Mat &target, bool correlation) {
    LUMORIX_CHECK(control != nullptr,
                  "The covariance visualizations need the odometry, which this session does not have.");
    Eigen::MatrixXd covariance;
    int extraIndex = 0;
    // The lambda writes to locals of this call by reference. That is sound because the call
    // returns only after the lambda has run. Only the copy is made in the processing context; the
    // drawing below runs in the caller's thread and does not hold up the odometry.
    control->enqueueAndWaitVisualizationHelper([&](const odometry::BackEnd &backEnd) {
        covariance = backEnd.covariance();
        extraIndex = backEnd.extraStateIndex();
    });
    // Block lines of the filter state this session's parameters lay out.
    drawCovarianceImage(covariance, extraIndex, covarianceLayoutOf(odometry::EkfStateLayout(parameters)), correlation,
                        target);
}

util::GnssConverter &InternalAPIImplementation::getGnssConverter() { return *gnssConverter; }

api_visualization_helpers::VisualizationHelper &InternalAPIImplementation::getVisualizationHelper() {
    return intake->visualizationHelper();
}

std::size_t InternalAPIImplementation::outputPoolSize() const {
    // glCleanup resets the pool under the same mutex, so the pointer cannot disappear between the
    // test and the call. After that the size is reported as 0.
    std::lock_guard<std::mutex> lock(mutex);
    return outputPool ? outputPool->size() : 0;
}

// ---------------------------------------------------------------------------
// Record-only inputs

void InternalAPIImplementation::recordJsonString(const std::string &json) {
    if (recorder) recorder->recordJsonString(json);
}

void InternalAPIImplementation::recordJson(const nlohmann::json &json) {
    if (recorder) recorder->recordJson(json);
}

std::vector<std::string> InternalAPIImplementation::closeRecording() {
    // As the destructor does: the processing thread then skips recording.
    std::unique_ptr<recorder::Recorder> released;
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = std::move(recorder);
    }
    // Closing happens outside the mutex, so a slow file does not block the odometry's outputs. A
    // second call finds a null pointer and returns an empty list.
    return released ? released->close() : std::vector<std::string>();
}

void InternalAPIImplementation::recordFrames(double time, double, const CameraParameters *first,
                                             const CameraParameters *second, int colorFormat, int,
                                             const util::Bitmap *firstBitmap, const util::Bitmap *secondBitmap) {
    LUMORIX_CHECK(recording(), "recordFrames: this session records no inputs");
    // Both images are recorded with the first bitmap's size; the second bitmap's own size is not
    // consulted. The second time stamp is ignored too, so a pair is stored under a single time.
    const int width = firstBitmap ? firstBitmap->getWidth() : 0;
    const int height = firstBitmap ? firstBitmap->getHeight() : 0;
    LUMORIX_CHECK(first != nullptr, "recordFrames: no camera-0 parameters");
    const recorder::Intrinsics firstIntrinsics = toRecorded(*first);
    const auto format = lumorix::ColorFormat(colorFormat);
    // Without a second bitmap the frame is recorded as mono. The first bitmap may be missing as
    // well: then a 0 x 0 frame with null pixels goes to the recorder, along with the time and the
    // camera-0 parameters. A stereo pair, by contrast, needs both bitmaps and both parameter sets.
    if (!secondBitmap) {
        recorder->recordMonoFrame(time, width, height, firstBitmap ? firstBitmap->constData() : nullptr,
                                  &firstIntrinsics, format, kRecordedFrameRate);
        return;
    }
    LUMORIX_CHECK(firstBitmap != nullptr && second != nullptr, "recordFrames: incomplete stereo frame");
    const recorder::Intrinsics secondIntrinsics = toRecorded(*second);
    recorder->recordStereoFrame(time, width, height, firstBitmap->constData(), secondBitmap->constData(),
                                &firstIntrinsics, &secondIntrinsics, format, kRecordedFrameRate);
}

void InternalAPIImplementation::recordFramesWithFocalLength(double time, double secondTime, double firstFocalLength,
                                                            double secondFocalLength, int colorFormat, int unused,
                                                            const util::Bitmap *firstBitmap,
                                                            const util::Bitmap *secondBitmap) {
    // One focal length serves both axes, and -1 is passed for both principal point coordinates. A
    // focal length of 400 becomes {400, 400, -1, -1}. The two records live on this stack frame,
    // which is enough because recordFrames copies their values before it returns.
    const CameraParameters first{firstFocalLength, firstFocalLength, -1.0, -1.0};
    const CameraParameters second{secondFocalLength, secondFocalLength, -1.0, -1.0};
    recordFrames(time, secondTime, &first, &second, colorFormat, unused, firstBitmap, secondBitmap);
}

// ---------------------------------------------------------------------------
// Sensor inputs

void InternalAPIImplementation::requireControl() const {
    // Control is also null in a recording-only session, but most inputs have returned before this
    // check in that case, so the message names the remaining cause. addTrackerFrameSet has no such
    // early return and is fatal there as well.
    LUMORIX_CHECK(control != nullptr, "input after GL cleanup");
}

void InternalAPIImplementation::refuseImuFromDelivery(const char *input) const {
    // Without the "vio" thread an IMU sample runs the odometry in the thread
    // that adds it. In blocking output mode the odometry then waits for room
    // in the delivery queue, which only the delivery thread makes: added
    // from a callback (this one, or another thread's while it waits on the
    // callback's sample) the session would stop for ever.
    if (parameters.odometry.vioThread || parameters.odometry.outputQueueOverwrite) return;
    // A call is refused only when three things hold together: no "vio" thread, blocking output
    // mode, and the caller being the delivery thread. The same sample from another thread passes.
    // With recording on, a refused sample has already been written, since the IMU methods record
    // first.
    if (!outputProcessor->onDeliveryThread()) return;
    LUMORIX_FATAL("%s called from an output callback: without the vio thread (vioThread: false) and in blocking "
                  "output mode (outputQueueOverwrite: false), IMU samples must not be added from an output "
                  "callback, whose thread the odometry they run waits for (add them from another thread, or set "
                  "vioThread: true or outputQueueOverwrite: true)",
                  input);
}

void InternalAPIImplementation::addAcc(double time, const lumorix::Vector3d &sample) {
    // The order is the same in the other sensor methods: record first, then stop if the session
    // only records, and only then require the odometry. A sample that arrives after glCleanup is
    // thus still recorded before the call fails.
    if (recording()) recorder->recordAcc(time, sample);
    if (parameters.recordingOnly) return;
    requireControl();
    refuseImuFromDelivery("addAcc");
    control->addAcc(time, Eigen::Vector3d(sample.x, sample.y, sample.z));
    // The IMU, trigger and frame calls end with flushOutputs. Altitude, GNSS, VPS, pose and lidar
    // inputs do not.
    control->flushOutputs();
}

void InternalAPIImplementation::addGyro(double time, const lumorix::Vector3d &sample) {
    if (recording()) recorder->recordGyro(time, sample);
    if (parameters.recordingOnly) return;
    requireControl();
    refuseImuFromDelivery("addGyro");
    control->addGyro(time, Eigen::Vector3d(sample.x, sample.y, sample.z));
    control->flushOutputs();
}

void InternalAPIImplementation::addAltitude(double time, float altitude) {
    if (recording()) recorder->recordAltitude(time, altitude);
    // An altitude the session does not use is still recorded. This test comes before
    // requireControl, so with useAltitude off an altitude after glCleanup is ignored rather than
    // fatal. addVps behaves the same way with useVps.
    if (parameters.recordingOnly || !parameters.odometry.useAltitude) return;
    requireControl();
    control->addAltitude(time, altitude);
}

void InternalAPIImplementation::addGnss(double time, const lumorix::WgsCoordinates &position,
                                        const lumorix::Matrix3d &covariance) {
    // The single accuracy figure is derived from the covariance once and goes to both the recorder
    // and the converter. The odometry gets the full covariance instead.
    const double accuracy = horizontalAccuracy(covariance);
    if (recording()) recorder->recordGnss(time, position, covariance, accuracy);
    if (parameters.recordingOnly) return;
    // The first fix sets the converter's origin even with GNSS fusion off.
    const Eigen::Vector3d enu = gnssConverter->toEnu(position, accuracy, -1.0);
    // The conversion above must stay ahead of this return: the pose view places global poses with
    // the same converter, so it needs its origin even when the odometry does not use the fixes.
    if (!parameters.odometry.gnssStateEnabled) return;
    requireControl();
    control->addGnss(time, enu, toEigen(covariance));
}

void InternalAPIImplementation::addVps(double time, const std::vector<lumorix::CameraRayTo3DMatch> &matches) {
    if (recording()) recorder->recordVps(time, matches);
    if (parameters.recordingOnly || !parameters.odometry.useVps) return;
    requireControl();
    control->addVps(time, matches);
}

void InternalAPIImplementation::addTrigger(double time, int tag) {
    // The nested braces build an object, not an array: a trigger at 1.5 s with tag 7 is recorded
    // as {"time":1.5,"trigger":{"tag":7}}.
    if (recording()) recorder->recordJson({{"time", time}, {"trigger", {{"tag", tag}}}});
    if (parameters.recordingOnly) return;
    requireControl();
    control->addTrigger(time, tag);
    control->flushOutputs();
}

namespace {

/// How far an external pose's quaternion may be off unit norm and still be
/// used (normalised).
constexpr double kQuaternionNormTolerance = 0.001;

/// The name of an external pose's first value that is not finite (n the
/// quaternion's norm), or null.
const char *notFiniteValue(const lumorix::Pose &pose, double n, const Eigen::Matrix3d &positionCovariance) {
    if (!std::isfinite(pose.time)) return "time";
    if (!std::isfinite(pose.position.x) || !std::isfinite(pose.position.y) || !std::isfinite(pose.position.z)) {
        return "position";
    }
    // Testing the norm covers the four components at once: a NaN or an infinite component makes it
    // non-finite. So does a finite component near 1e200, because its square overflows.
    if (!std::isfinite(n)) return "orientation";
    if (!positionCovariance.allFinite()) return "positionCovariance";
    return nullptr;
}

}  // namespace

void InternalAPIImplementation::addAbsolutePose(const lumorix::Pose &pose, const lumorix::Matrix3d &covariance,
                                                double orientationVariance) {
    // A matrix that is no covariance is the caller's error: refused before it
    // is recorded, so that no recording holds it. One not finite is dropped
    // below, as a pose not finite is.
    const Eigen::Matrix3d positionCovariance = toEigen(covariance);
    // Bad input is handled in two ways. A finite matrix that is no covariance throws
    // std::invalid_argument and leaves no trace in the recording. A matrix holding NaN or infinity
    // skips this test, is recorded, and the pose is dropped with a warning further down if
    // external poses are in use.
    if (positionCovariance.allFinite()) {
        const std::string defect = util::covarianceDefect(positionCovariance);
        if (!defect.empty()) throw std::invalid_argument("addAbsolutePose: positionCovariance " + defect);
    }
    if (recording()) recorder->recordExternalPose(pose, covariance, orientationVariance);
    // With external poses off the method ends here without a warning, even for a pose that the
    // checks below would drop.
    if (!parameters.odometry.externalPoseEnabled || parameters.recordingOnly) return;
    const lumorix::Quaternion &q = pose.orientation;
    const double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (const char *name = notFiniteValue(pose, n, positionCovariance)) {
        // Poses may come from several threads and do not take the frame mutex, so the shared
        // warning object has a mutex of its own.
        std::lock_guard<std::mutex> lock(externalPoseWarningMutex);
        externalPoseWarning.warn("addAbsolutePose: dropping a pose whose %s is not finite", name);
        return;
    }
    // A norm of 1.0005 passes and is normalised below; 1.002 is dropped. An all-zero quaternion
    // has norm 0 and is dropped too, so the division by n further down cannot divide by zero.
    if (!(std::abs(n - 1.0) < kQuaternionNormTolerance)) {
        std::lock_guard<std::mutex> lock(externalPoseWarningMutex);
        externalPoseWarning.warn("addAbsolutePose: dropping a pose whose orientation is not a unit quaternion "
                                 "(norm %g, tolerance %g)",
                                 n, kQuaternionNormTolerance);
        return;
    }
    requireControl();
    // Within the tolerance: normalised.
    lumorix::Pose imuPose = pose;
    imuPose.orientation = {q.x / n, q.y / n, q.z / n, q.w / n};
    if (!isIdentity(parameters.imuToOutput)) {
        // The caller gives the pose of the output frame, while the odometry wants that of the IMU:
        // output-to-world times IMU-to-output gives IMU-to-world. With no rotation, an output at x
        // = 1 and an imuToOutput translation of 0.1 along x, the IMU is at x = 1.1. toOutputPose
        // does the reverse.
        const Eigen::Matrix4d m = toEigen(imuPose.asMatrix()) * parameters.imuToOutput;
        imuPose = lumorix::detail::poseOfMatrix(pose.time, toPublic(m));
    }
    odometry::SampleSync::PoseSample sample;
    sample.time = imuPose.time;
    sample.position = Eigen::Vector3d(imuPose.position.x, imuPose.position.y, imuPose.position.z);
    // The component order changes here: the public quaternion is x, y, z, w, and this vector holds
    // w first. Swapping them would still give a unit quaternion, so no check would notice.
    sample.orientation =
        Eigen::Vector4d(imuPose.orientation.w, imuPose.orientation.x, imuPose.orientation.y, imuPose.orientation.z);
    sample.positionCovariance = positionCovariance;
    sample.orientationVariance = orientationVariance;
    control->addPose(sample);
}

void InternalAPIImplementation::addLidar(const util::LidarSample &sample) {
    if (parameters.recordingOnly || !parameters.odometry.useLidar) return;
    requireControl();
    // The caller's sample is only borrowed for this call, so it is copied into a pooled record
    // that control can keep through the shared pointer.
    std::shared_ptr<util::LidarSample> pooled = lidarSamplePool->next();
    *pooled = sample;
    control->addLidar(std::move(pooled));
}

// ---------------------------------------------------------------------------
// Frame helpers

bool InternalAPIImplementation::framePrelude(double time, int width, int height, const std::uint8_t *pixels,
                                             lumorix::ColorFormat format, int stride, int frameNumber,
                                             bool mayDrop) {
    // Returns true when the frame should go on to the intake. Callers hold the frame mutex, which
    // protects the frame counter, automatic exposure and the time warning. On the roads that
    // record, recording comes earlier, so a frame turned away here can still be in the recording.
    if (!frameTimeIsFinite(time, frameNumber)) return false;
    // Automatic exposure measures the image (formats it cannot read are left
    // to the format check that follows) and holds frames back until it first
    // converges.
    if (autoExposure && pixels && util::eightBitChannels(format) > 0) {
        autoExposure->update(time, width, height, pixels, format, stride, frameNumber);
        // Only callers that pass mayDrop lose frames while exposure settles. A frame held back
        // here returns before the counter below, so it does not count towards skipFirstFrames.
        if (mayDrop && parameters.odometry.aeWaitForConvergence && !autoExposure->isConverged()) return false;
    }
    ++frameCounter;
    if (parameters.recordingOnly) return false;
    if (frameCounter < parameters.odometry.skipFirstFrames) return false;
    // Checked last, so that recording-only sessions and skipped first frames return without
    // needing an odometry.
    requireControl();
    return true;
}

bool InternalAPIImplementation::frameTimeIsFinite(double time, int frameNumber) {
    // Catches NaN and both infinities. A NaN time would make later time comparisons false and
    // upset the ordering of frames.
    if (std::isfinite(time)) return true;
    frameTimeWarning.warn("non-finite frame time %g (frame %d) skipped", time, frameNumber);
    return false;
}

void InternalAPIImplementation::refuseStereoAtOnePosition() {
    // A recording-only session takes what it is given.
    if (!parameters.recordingOnly) intake->requireStereoBaseline();
}

void InternalAPIImplementation::handToControl(std::unique_lock<std::mutex> &frameLock,
                                              std::shared_ptr<tracker::FrameSet> frameSet) {
    // The lock arrives by reference so that it can be released here, before the odometry is
    // called. If addFrames or flushOutputs waited for the delivery thread while the mutex was
    // held, an output callback adding a frame would block on it and neither would move. The price
    // is that frame sets from two threads may reach control in a different order from the one they
    // were built in.
    frameLock.unlock();
    // A null frame set means the intake produced nothing to process; that is not an error.
    if (!frameSet) return;
    control->addFrames(std::move(frameSet));
    control->flushOutputs();
}

// ---------------------------------------------------------------------------
// Frame inputs: checks, recording and the prelude here; the frame set comes
// from the intake.

void InternalAPIImplementation::addMonoFrame(double time, int width, int height, const std::uint8_t *pixels,
                                             lumorix::ColorFormat format, int frameNumber) {
    // Default-constructed parameters stand for a frame that comes without intrinsics of its own.
    addMonoFrameWithIntrinsics(time, CameraParameters{}, width, height, pixels, format, frameNumber);
}

void InternalAPIImplementation::addMonoFrameWithIntrinsics(double time, const CameraParameters &intrinsics,
                                                           int width, int height, const std::uint8_t *pixels,
                                                           lumorix::ColorFormat format, int frameNumber) {
    LUMORIX_CHECK(frameNumber >= 0, "negative frame number %d", frameNumber);
    LUMORIX_CHECK(!parameters.tracker.useStereo, "%s", kMonoMessage);
    std::unique_lock<std::mutex> frames(frameMutex);
    if (recording()) {
        const recorder::Intrinsics recorded = toRecorded(intrinsics);
        recorder->recordMonoFrame(time, width, height, pixels, &recorded, format, kRecordedFrameRate);
    }
    if (!framePrelude(time, width, height, pixels, format, 0, frameNumber)) return;
    handToControl(frames, intake->monoFrame(time, width, height, pixels, format, intrinsics, frameNumber, true));
}

void InternalAPIImplementation::addStereoFrame(double time, int width, int height, const std::uint8_t *left,
                                               const std::uint8_t *right, lumorix::ColorFormat format,
                                               int frameNumber) {
    LUMORIX_CHECK(frameNumber >= 0, "negative frame number %d", frameNumber);
    LUMORIX_CHECK(parameters.tracker.useStereo, "%s", kStereoMessage);
    std::unique_lock<std::mutex> frames(frameMutex);
    // Placed before the recording, so a rig that is refused leaves no frame behind in it.
    refuseStereoAtOnePosition();
    if (recording()) {
        const recorder::Intrinsics none;
        recorder->recordStereoFrame(time, width, height, left, right, &none, &none, format, kRecordedFrameRate);
    }
    // Automatic exposure sees the left image alone; the right one is not measured.
    if (!framePrelude(time, width, height, left, format, 0, frameNumber)) return;
    handToControl(frames, intake->stereoFrame(time, width, height, left, right, format, frameNumber));
}

void InternalAPIImplementation::addRGBDFrame(double time, int width, int height, int depthWidth, int depthHeight,
                                             const std::uint8_t *color, const std::uint8_t *depth,
                                             lumorix::ColorFormat format, lumorix::ColorFormat depthFormat,
                                             double depthScale, int frameNumber) {
    addRgbd(time, width, height, depthWidth, depthHeight, color, depth, format, depthFormat, depthScale, frameNumber,
            true);
}

void InternalAPIImplementation::addRGBDFrameSameSize(double time, int width, int height, const std::uint8_t *color,
                                                     const std::uint8_t *depth, lumorix::ColorFormat format,
                                                     lumorix::ColorFormat depthFormat, double depthScale,
                                                     int frameNumber) {
    // Passes the colour image's size as the depth size as well; the images count as aligned.
    addRgbd(time, width, height, width, height, color, depth, format, depthFormat, depthScale, frameNumber, true);
}

void InternalAPIImplementation::addUnalignedRGBDFrame(double time, int width, int height, int depthWidth,
                                                      int depthHeight, const std::uint8_t *color,
                                                      const std::uint8_t *depth, lumorix::ColorFormat format,
                                                      lumorix::ColorFormat depthFormat, double depthScale,
                                                      int frameNumber) {
    addRgbd(time, width, height, depthWidth, depthHeight, color, depth, format, depthFormat, depthScale, frameNumber,
            false);
}

void InternalAPIImplementation::addRgbd(double time, int width, int height, int depthWidth, int depthHeight,
                                        const std::uint8_t *color, const std::uint8_t *depth,
                                        lumorix::ColorFormat format, lumorix::ColorFormat depthFormat,
                                        double depthScale, int frameNumber, bool aligned) {
    LUMORIX_CHECK(frameNumber >= 0, "negative frame number %d", frameNumber);
    // Depth size, data and scale are checked before the lock and before recording, so a depth
    // frame that fails is neither stored nor counted.
    requireDepthFrame(depthWidth, depthHeight, depth);
    requireDepthScale(depthScale);
    std::unique_lock<std::mutex> frames(frameMutex);
    if (recording()) {
        recorder->recordColorDepthFrame(time, width, height, depthWidth, depthHeight, color, depth, format,
                                        depthFormat, depthScale, kRecordedFrameRate, aligned);
    }
    if (!framePrelude(time, width, height, color, format, 0, frameNumber)) return;
    handToControl(frames, intake->rgbdFrame(time, width, height, depthWidth, depthHeight, color, depth, format,
                                            depthFormat, depthScale, frameNumber, aligned));
}

// ---------------------------------------------------------------------------
// Tracked-feature inputs

void InternalAPIImplementation::addMonoFeatures(double time, int width, int height,
                                                const lumorix::MonocularFeature *features, std::size_t count,
                                                int frameNumber) {
    LUMORIX_CHECK(count == 0 || features != nullptr, "null feature list with %zu features", count);
    LUMORIX_CHECK(!parameters.tracker.useStereo, "%s", kMonoMessage);
    std::unique_lock<std::mutex> frames(frameMutex);
    if (recording()) {
        // Plain features are recorded as depth features without depth or images, with both formats
        // NONE and a scale of 1. A null list is accepted when the count is 0.
        recorder->recordDepthFeatures(time, width, height, features, count, nullptr, lumorix::ColorFormat::NONE,
                                      nullptr, nullptr, lumorix::ColorFormat::NONE, 1.0, kRecordedFrameRate);
    }
    addDepthFeatures(frames, time, width, height, features, count, width, height, nullptr, lumorix::ColorFormat::NONE,
                     nullptr, nullptr, lumorix::ColorFormat::NONE, 1.0, frameNumber, true);
}

void InternalAPIImplementation::addStereoDepthFeatures(double time, int width, int height,
                                                       const lumorix::MonocularFeature *features, std::size_t count,
                                                       const std::uint8_t *depth, lumorix::ColorFormat depthFormat,
                                                       const std::uint8_t *image, const std::uint8_t *secondImage,
                                                       lumorix::ColorFormat format, double depthScale,
                                                       int frameNumber) {
    std::unique_lock<std::mutex> frames(frameMutex);
    if (recording()) {
        recorder->recordDepthFeatures(time, width, height, features, count, depth, depthFormat, image, secondImage,
                                      format, depthScale, kRecordedFrameRate);
    }
    addDepthFeatures(frames, time, width, height, features, count, width, height, depth, depthFormat, image,
                     secondImage, format, depthScale, frameNumber, true);
}

void InternalAPIImplementation::addUnalignedStereoDepth(double time, int width, int height,
                                                        const lumorix::MonocularFeature *features, std::size_t count,
                                                        int depthWidth, int depthHeight, const std::uint8_t *depth,
                                                        lumorix::ColorFormat depthFormat, double depthScale,
                                                        const std::uint8_t *image, lumorix::ColorFormat format,
                                                        int frameNumber) {
    std::unique_lock<std::mutex> frames(frameMutex);
    if (recording()) {
        recorder->recordUnalignedStereoDepth(time, width, height, features, count, depthWidth, depthHeight, depth,
                                             depthFormat, depthScale, image, format, kRecordedFrameRate);
    }
    // This road has one image and depth of its own size, hence the null second image and aligned =
    // false. The other two callers pass the image size as the depth size.
    addDepthFeatures(frames, time, width, height, features, count, depthWidth, depthHeight, depth, depthFormat, image,
                     nullptr, format, depthScale, frameNumber, false);
}

void InternalAPIImplementation::addDepthFeatures(std::unique_lock<std::mutex> &frames, double time, int width,
                                                 int height, const lumorix::MonocularFeature *features,
                                                 std::size_t count, int depthWidth, int depthHeight,
                                                 const std::uint8_t *depth, lumorix::ColorFormat depthFormat,
                                                 const std::uint8_t *image, const std::uint8_t *secondImage,
                                                 lumorix::ColorFormat format, double depthScale, int frameNumber,
                                                 bool aligned) {
    LUMORIX_CHECK(frameNumber >= 0, "negative frame number %d", frameNumber);
    // The scale matters only when there is depth; addMonoFeatures passes none, and its scale of 1
    // is not examined.
    if (depth) requireDepthScale(depthScale);
    // Automatic exposure only where SLAM keeps the images.
    if (!framePrelude(time, width, height, parameters.slam.useSlam ? image : nullptr, format, 0, frameNumber)) return;
    handToControl(frames, intake->depthFeatures(time, width, height, features, count, depthWidth, depthHeight,
                                                depth, depthFormat, image, secondImage, format, depthScale,
                                                frameNumber, aligned));
}

void InternalAPIImplementation::addStereoFeatures(double time, int width, int height,
                                                  const lumorix::StereoFeature *features, std::size_t count,
                                                  int frameNumber) {
    LUMORIX_CHECK(count == 0 || features != nullptr, "null feature list with %zu features", count);
    LUMORIX_CHECK(parameters.tracker.useStereo, "%s", kStereoMessage);
    std::unique_lock<std::mutex> frames(frameMutex);
    refuseStereoAtOnePosition();
    if (recording()) recorder->recordStereoFeatures(time, width, height, features, count);
    // With null images the prelude does not touch automatic exposure, so the GRAY format here has
    // nothing to describe on that path.
    addStereoFeatureRoad(frames, time, width, height, features, count, nullptr, nullptr, lumorix::ColorFormat::GRAY,
                         frameNumber);
}

void InternalAPIImplementation::addStereoFeaturesAndFrames(double time, int width, int height,
                                                           const lumorix::StereoFeature *features, std::size_t count,
                                                           const std::uint8_t *left, const std::uint8_t *right,
                                                           lumorix::ColorFormat format, int frameNumber) {
    LUMORIX_CHECK(count == 0 || features != nullptr, "null feature list with %zu features", count);
    LUMORIX_CHECK(parameters.tracker.useStereo, "%s", kStereoMessage);
    std::unique_lock<std::mutex> frames(frameMutex);
    refuseStereoAtOnePosition();
    // The recorder gets the features without the images. The images go on to the intake, and the
    // left one to automatic exposure.
    if (recording()) recorder->recordStereoFeatures(time, width, height, features, count);
    addStereoFeatureRoad(frames, time, width, height, features, count, left, right, format, frameNumber);
}

void InternalAPIImplementation::addStereoFeatureRoad(std::unique_lock<std::mutex> &frames, double time, int width,
                                                     int height, const lumorix::StereoFeature *features,
                                                     std::size_t count, const std::uint8_t *left,
                                                     const std::uint8_t *right, lumorix::ColorFormat format,
                                                     int frameNumber) {
    LUMORIX_CHECK(frameNumber >= 0, "negative frame number %d", frameNumber);
    if (!framePrelude(time, width, height, left, format, 0, frameNumber)) return;
    handToControl(frames,
                  intake->stereoFeatures(time, width, height, features, count, left, right, format, frameNumber));
}

// ---------------------------------------------------------------------------
// Frame sets

void InternalAPIImplementation::addFrameSet(const lumorix::InputFrameSet *input) {
    LUMORIX_CHECK(input != nullptr, "addFrameSet: null frame set");
    LUMORIX_CHECK(input->frameCount == 0 || input->frames != nullptr, "addFrameSet: null frames with count %zu",
                  input->frameCount);
    // Each image is checked as the stereo road checks its pair, before it is
    // recorded or measured.
    for (std::size_t i = 0; i < input->frameCount; ++i) {
        const lumorix::InputFrame &frame = input->frames[i];
        // An entry without data is allowed past this check. Entries with data are tested in index
        // order, and this happens before the lock since it reads only the caller's set.
        if (!frame.data) continue;
        const auto format = lumorix::ColorFormat(frame.colorFormat);
        requireImageFrame(frame.width, frame.height, frame.data, format, framePixelBytes(format), frame.stride);
    }
    std::unique_lock<std::mutex> frames(frameMutex);
    if (!parameters.recordingOnly) intake->requireStereoBaseline(*input);
    if (recording()) recorder->recordFrameSet(*input, kRecordedFrameRate);
    // An empty set has already been passed to the recorder when it is skipped here with a warning.
    if (input->frameCount == 0) {
        // Nothing to measure or track: not counted as a frame either.
        emptyFrameSetWarning.warn("addFrameSet: a frame set without frames is skipped");
        return;
    }
    // Picks the first image that is not depth: of depth, colour, colour it takes index 1. If that
    // image has no data, the search does not go on to the next; the prelude then gets null pixels
    // and skips the measurement.
    const lumorix::InputFrame *measured = nullptr;
    for (std::size_t i = 0; i < input->frameCount && !measured; ++i)
        if (!input->frames[i].isDepth) measured = &input->frames[i];
    const bool measure = measured && measured->data;
    // The last argument is false, so a frame set updates automatic exposure but is not held back
    // until it converges, unlike single frames.
    if (!framePrelude(input->time, measure ? measured->width : 0, measure ? measured->height : 0,
                      measure ? static_cast<const std::uint8_t *>(measured->data) : nullptr,
                      measure ? lumorix::ColorFormat(measured->colorFormat) : lumorix::ColorFormat::NONE,
                      measure ? measured->stride : 0, input->tag, false)) {
        return;
    }
    // Depth images are refused only after the prelude. A recording-only session has returned by
    // then, which is how such a set can be recorded.
    for (std::size_t i = 0; i < input->frameCount; ++i) {
        LUMORIX_CHECK(!input->frames[i].isDepth,
                      "Depth inputs to VIO are currently not supported with `addFrameSet()`. To record, use "
                      "`Vio::Builder::setRecordingOnly()`.");
    }
    handToControl(frames, intake->inputFrameSet(*input));
}

void InternalAPIImplementation::addTrackerFrameSet(const tracker::FrameSet &input) {
    requireControl();
    std::unique_lock<std::mutex> frames(frameMutex);
    // A ready frame set checks just its time instead of running the prelude: it is not counted for
    // skipFirstFrames and not measured for exposure.
    if (!frameTimeIsFinite(input.time, input.tag)) return;
    intake->requireStereoBaseline(input);
    handToControl(frames, intake->trackerFrameSet(input));
}

// ---------------------------------------------------------------------------
// Outputs

lumorix::Pose InternalAPIImplementation::toOutputPose(double time, const Eigen::Vector3d &p,
                                                      const Eigen::Vector4d &q) const {
    lumorix::Pose pose;
    pose.time = time;
    if (isIdentity(parameters.imuToOutput)) {
        pose.position = toPublic(p);
        // The state's quaternion is stored w first and turns world to IMU. Negating its vector
        // part gives IMU to world, and the public order puts w last: (0.8, 0.6, 0, 0) becomes x =
        // -0.6, w = 0.8.
        pose.orientation = {-q(1), -q(2), -q(3), q(0)};
        return pose;
    }
    Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
    imuToWorld.topLeftCorner<3, 3>() = Eigen::Quaterniond(q(0), -q(1), -q(2), -q(3)).toRotationMatrix();
    imuToWorld.topRightCorner<3, 1>() = p;
    // World from output is world from IMU times the inverse of imuToOutput. With no rotation, an
    // IMU at x = 1 and a translation of 0.1 along x, the output frame is at x = 0.9.
    const Eigen::Matrix4d outputToWorld = imuToWorld * parameters.imuToOutput.inverse();
    // Going through a matrix loses the quaternion's sign, so this path may return -q where the
    // direct path returns q. Both describe the same rotation.
    const Eigen::Quaterniond r(Eigen::Matrix3d(outputToWorld.topLeftCorner<3, 3>()));
    pose.position = toPublic(Eigen::Vector3d(outputToWorld.topRightCorner<3, 1>()));
    pose.orientation = {r.x(), r.y(), r.z(), r.w()};
    return pose;
}

void InternalAPIImplementation::toOutputMotion(const Eigen::Vector4d &q, const Eigen::Vector3d &v,
                                               const Eigen::Vector3d &w, const Eigen::Vector3d &a,
                                               lumorix::Vector3d &outVelocity,
                                               lumorix::Vector3d &outAcceleration) const {
    const Eigen::Matrix4d &m = parameters.imuToOutput;
    const Eigen::Vector3d t = m.topRightCorner<3, 1>();
    // Without an offset between the two origins both points move alike, so velocity and
    // acceleration pass through, even if imuToOutput also rotates: the vectors are not expressed
    // in the output frame. The limit is on the squared length, so it corresponds to 1e-6.
    if (t.squaredNorm() < 1e-12) {
        outVelocity = toPublic(v);
        outAcceleration = toPublic(a);
        return;
    }
    const Eigen::Matrix3d rotation = Eigen::Quaterniond(q(0), -q(1), -q(2), -q(3)).toRotationMatrix();
    // The output frame's origin seen from the IMU is the translation of the inverse transform,
    // -R^T t, then turned into world axes. With t = (0.1, 0, 0) and no rotations r is (-0.1, 0,
    // 0). For w = (0, 0, 2) the velocity gains (0, -0.2, 0) and the acceleration (0.4, 0, 0),
    // which points back to the IMU.
    const Eigen::Vector3d r = rotation * (-m.topLeftCorner<3, 3>().transpose() * t);
    const Eigen::Vector3d wr = w.cross(r);
    outVelocity = toPublic(Eigen::Vector3d(v + wr));
    // Centripetal term of a point fixed to a body turning at w: w x (w x r).
    // (|w x r|^2 / |r|^2) r is the same only when w is perpendicular to r.
    outAcceleration = toPublic(Eigen::Vector3d(a + w.cross(wr)));
}

void InternalAPIImplementation::accumulateTravelledDistance(double time, const Eigen::Vector3d &position) {
    const double d = time - travelledLastTime;
    // Steps are taken more than half a second apart, so jitter between neighbouring outputs does
    // not add up. After a step at 1.00 s with outputs every 0.05 s, the one at 1.50 s is still too
    // early and 1.55 s counts. The negated test also rejects a NaN time and times that go back.
    if (!(d > 0.5)) return;
    const Eigen::Vector3d delta = position - travelledLastPosition;
    // Adds the straight line between the two sampled positions. A step of (3, 4, 12) adds 13 to
    // the total and 5 to the horizontal one.
    travelledTotal += delta.norm();
    travelledTotalXY += delta.head<2>().norm();
    travelledLastPosition = position;
    travelledLastTime = time;
}

void InternalAPIImplementation::updateExtendedJson(const odometry::Output &o, Output &out) {
    nlohmann::json &doc = extendedDocument;
    doc["positionCovariance"] = rows(o.positionCovariance());
    doc["velocityCovariance"] = rows(o.velocityCovariance());
    doc["focalLength"] = double(o.focalLength);
    doc["travelledDistance"] = travelledTotal;
    doc["travelledDistanceXY"] = travelledTotalXY;
    doc["biasMean"] = {{"gyroscopeAdditive", xyz(o.gyroscopeBiasMean())},
                       {"accelerometerAdditive", xyz(o.accelerometerBiasMean())},
                       {"accelerometerTransform", xyz(o.accelerometerTransformMean())}};
    doc["biasCovarianceDiagonal"] = {{"gyroscopeAdditive", xyz(o.gyroscopeBiasVariance())},
                                     {"accelerometerAdditive", xyz(o.accelerometerBiasVariance())},
                                     {"accelerometerTransform", xyz(o.accelerometerTransformVariance())}};
    doc["stationaryImu"] = o.stationaryImu;
    doc["stationaryVisual"] = o.stationaryVisual;
    // The trail is taken from the output record, so its poses are already in the output frame. It
    // is rebuilt in full each time, since the document is reused and would otherwise still hold
    // the previous trail.
    if (parameters.odometry.outputJsonPoseTrail) {
        nlohmann::json trail = nlohmann::json::array();
        for (const lumorix::Pose &pose : out.poseTrail) {
            trail.push_back({{"time", pose.time},
                             {"position", {{"x", pose.position.x}, {"y", pose.position.y}, {"z", pose.position.z}}},
                             {"orientation",
                              {{"w", pose.orientation.w},
                               {"x", pose.orientation.x},
                               {"y", pose.orientation.y},
                               {"z", pose.orientation.z}}}});
        }
        doc["poseTrail"] = std::move(trail);
    }
    out.extendedJson = util::compactJson(doc);
}

void InternalAPIImplementation::onOdometryOutput(const odometry::Output &o) {
    std::shared_ptr<Output> out;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // No pool means that glCleanup has run; the output is dropped without a warning.
        if (!outputPool) return;
        // Records the caller let go of drop what they point to: a free record
        // would otherwise keep an old mesh (and its texture) alive until its
        // turn comes again.
        outputPool->forEachFree([](Output &free) {
            free.slamOutput.reset();
            free.frameVisualization.reset();
        });
        out = outputPool->next();
    }
    // From here the record is filled without the mutex, because no other code has been given it
    // yet. It may have served an earlier output, so what is set conditionally below must first be
    // cleared.
    out->frameVisualization = o.frameVisualization;
    out->slamOutput = o.slamOutput;
    out->tag = o.tag;
    intake->outputCameras(out->cameras, out->cameraToOutput);
    out->poseTrail.clear();
    bool nan = false;
    const int trailSize = o.poseTrailSize();
    // The maximum keeps a negative size from turning into a huge unsigned value and a failing
    // reserve.
    out->poseTrail.reserve(std::size_t(std::max(trailSize, 0)));
    for (int i = 0; i < trailSize; ++i) {
        out->poseTrail.push_back(toOutputPose(o.poseTrailTime(i), o.poseTrailPosition(i), o.poseTrailOrientation(i)));
        // The flag gathers over the whole record: one NaN anywhere in the trail drops the output,
        // not just that trail entry.
        nan = nan || hasNan(out->poseTrail.back());
    }
    out->pose = toOutputPose(o.time, o.position(), o.orientation());
    nan = nan || hasNan(out->pose);
    // Cleared even when the odometry sends no points; otherwise a reused record would show the
    // points of an older output. globalPose is reset below for the same reason.
    out->pointCloud.clear();
    if (o.pointFeatures) {
        for (const odometry::PointFeature &point : *o.pointFeatures) {
            out->pointCloud.push_back({point.id, toPublic(point.position), point.kind});
        }
    }
    out->status = odometry::trackingStatusLabel(o.status);
    const Eigen::Vector3d angularVelocity = o.angularVelocity.cast<double>();
    toOutputMotion(o.orientation(), o.velocity(), angularVelocity, o.acceleration.cast<double>(), out->velocity,
                   out->acceleration);
    out->angularVelocity = toPublic(angularVelocity);
    out->focalLength = o.focalLength;
    out->travelledDistance = travelledTotal;
    out->travelledDistanceXY = travelledTotalXY;
    out->positionCovariance = toPublic(o.positionCovariance());
    out->velocityCovariance = toPublic(o.velocityCovariance());
    out->gyroscopeBiasMean = toPublic(o.gyroscopeBiasMean());
    out->accelerometerBiasMean = toPublic(o.accelerometerBiasMean());
    out->accelerometerTransformMean = toPublic(o.accelerometerTransformMean());
    out->gyroscopeBiasVariance = toPublic(o.gyroscopeBiasVariance());
    out->accelerometerBiasVariance = toPublic(o.accelerometerBiasVariance());
    out->accelerometerTransformVariance = toPublic(o.accelerometerTransformVariance());
    out->stationaryVisual = o.stationaryVisual;
    out->stationaryImu = o.stationaryImu;
    out->globalPose.reset();
    if (o.enuOutput) {
        const odometry::EnuVioOutput &enu = *o.enuOutput;
        // Repacked w first, the order that toOutputPose expects, and still in the world-to-IMU
        // sense that it inverts.
        const Eigen::Vector4d q(enu.orientation.w(), enu.orientation.x(), enu.orientation.y(), enu.orientation.z());
        const lumorix::Pose p = toOutputPose(o.time, enu.position, q);
        nan = nan || hasNan(p);
        if (!nan) out->globalPose = makeGnssVioOutput(*out, p, enu, *gnssConverter);
    }
    // Tested before the shared state below is touched. A dropped output does not move the last
    // travelled position, which a NaN would spoil for the rest of the session, and it is neither
    // recorded, counted nor queued.
    if (nan) {
        // A diverged filter must not take the host down: drop the output.
        nanPoseWarning.warn("dropping an output whose pose is not a number (time %.6f)", o.time);
        return;
    }

    // Held until the output is queued, so that recording and delivery see outputs in the same
    // order. It also keeps the recorder from being moved away between the test and the call.
    std::lock_guard<std::mutex> lock(mutex);
    accumulateTravelledDistance(o.time, o.position());
    if (parameters.odometry.outputJsonExtras) updateExtendedJson(o, *out);
    if (recorder) recorder->recordVioOutput(out);
    // Counted before the hand-over, so a callback that is already running does not find a count
    // that leaves out its own output.
    queuedOutputs.fetch_add(1);
    // The pointer is moved away here, so this must stay the last use of the record.
    outputProcessor->addVioOutput(std::move(out));
}

}  // namespace api
