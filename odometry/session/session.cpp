#include "odometry/session/session.hpp"

#include "odometry/session/next_gen_session.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <sstream>
#include <utility>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/filter/opening_standstill.hpp"
#include "odometry/filter/stationarity_detector.hpp"
#include "odometry/fusion/external_pose_state.hpp"
#include "odometry/fusion/gnss_state.hpp"
#include "odometry/records/enu_vio_output.hpp"
#include "odometry/session/duplicate_frame_check.hpp"
#include "odometry/session/ekf_init.hpp"
#include "odometry/session/point_cloud_handler.hpp"
#include "odometry/session/slam_handler.hpp"
#include "odometry/session/tracker_control.hpp"
#include "odometry/tracks/ekf_vio_adapter.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/tracks/tracking_quality.hpp"
#include "odometry/tracks/visual_update.hpp"
#include "odometry/tracks/visual_update_stats.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/records/debug_api.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "util/logging.hpp"
#include "util/transform.hpp"

namespace odometry {

// ---- session -----------------------------------------------------------------

namespace {

std::atomic<bool> emptyFrameSetWarned{false};

/// Floor of the gyroscope-bias variance a still opening leaves (rad²/s²): a
/// real bias wanders, and the opening's mean does not see the vibration that
/// averages out over longer times.
constexpr double kMinGyroscopeBiasVariance = 1e-8;

/// Running means and sums of squared deviations (Welford) of IMU readings.
struct ImuMoments {
    int count = 0;
    Eigen::Vector3d gyroscopeMean = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeM2 = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerMean = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerM2 = Eigen::Vector3d::Zero();

    void add(const Eigen::Vector3d &g, const Eigen::Vector3d &a) {
        if (!g.allFinite() || !a.allFinite()) return;
        ++count;
        const Eigen::Vector3d dg = g - gyroscopeMean;
        gyroscopeMean += dg / double(count);
        gyroscopeM2 += dg.cwiseProduct(g - gyroscopeMean);
        const Eigen::Vector3d da = a - accelerometerMean;
        accelerometerMean += da / double(count);
        accelerometerM2 += da.cwiseProduct(a - accelerometerMean);
    }
    /// Chan's parallel combination.
    void add(const ImuMoments &o) {
        if (o.count == 0) return;
        if (count == 0) {
            *this = o;
            return;
        }
        const double n = count, m = o.count, total = n + m;
        const Eigen::Vector3d dg = o.gyroscopeMean - gyroscopeMean;
        gyroscopeM2 += o.gyroscopeM2 + dg.cwiseProduct(dg) * (n * m / total);
        gyroscopeMean += dg * (m / total);
        const Eigen::Vector3d da = o.accelerometerMean - accelerometerMean;
        accelerometerM2 += o.accelerometerM2 + da.cwiseProduct(da) * (n * m / total);
        accelerometerMean += da * (m / total);
        count += o.count;
    }
    void clear() { *this = ImuMoments(); }
    /// Largest per-axis sample standard deviation; 0 under two readings.
    double gyroscopeSpread() const { return count < 2 ? 0.0 : std::sqrt(gyroscopeM2.maxCoeff() / (count - 1)); }
    double accelerometerSpread() const {
        return count < 2 ? 0.0 : std::sqrt(accelerometerM2.maxCoeff() / (count - 1));
    }
};

/// Readings a rest must span before its spread sets the IMU's noise level.
constexpr int kMinRestSamplesForNoise = 100;
/// How recently an update must have corrected the filter for an output to
/// say TRACKING (seconds): as long as a break in the input may last before
/// the control restarts the estimate.
constexpr double kMaxUncorrectedTime = kMaxInputGap;

class SessionImpl : public Session {
public:
    explicit SessionImpl(std::unique_ptr<SessionResources> resources)
        : resources_(std::move(resources)), parameters_(*resources_->parameters), core_(parameters_.odometry),
          filter_(EKF::build(parameters_)), trackStore_(parameters_), visualUpdate_(VisualUpdate::build(parameters_)),
          externalPoseState_(core_.externalPoseEnabled ? ExternalPoseState::build(parameters_) : nullptr),
          gnssState_(core_.gnssStateEnabled ? GnssState::build(parameters_) : nullptr),
          trackingQuality_(TrackingQualityEstimator::build(parameters_)),
          trackerControl_(TrackerControl::build(parameters_)),
          vioAdapter_(EKFVioAdapter::build(filter_.get(), &trackStore_, parameters_)),
          duplicateFrameCheck_(parameters_.tracker.useDuplicateFrameCheck ? DuplicateFrameCheck::build(parameters_) : nullptr),
          stationarityDetector_(parameters_), coordinateTransformer_(parameters_),
          pointCloudHandler_(PointCloudHandler::build(parameters_)) {
        // The track store starts with entry (0, 0.0): its newest entry always
        // stands for the filter's current pose.
        slamHandler_ = SlamHandler::build(*resources_, coordinateTransformer_, *pointCloudHandler_);
        if (core_.useStereoInitialization && parameters_.tracker.useStereo) ekfInit_ = EkfInit::build(parameters_);
        if (resources_->debugApi) connectMembers();
    }

    // BackEndBase

    void lockBiases() override { filter_->freezeBiases(); }

    void conditionOnLastPose() override {
        double t = 0.0;
        if (!filter_->currentTime(&t)) {
            // A request before the first sample has no pose to condition on.
            util::warn("conditionOnLastPose before the first sample, ignored");
            return;
        }
        conditionOnLastPoseIfDue(false);
    }

    void connectDebugAPI(DebugAPI &debugApi) override {
        resources_->debugApi = &debugApi;
        connectMembers();
    }

    std::string statusString() const override {
        std::ostringstream s;
        s << filter_->debugString() << ", trail len (s) ";
        const int n = int(trackStore_.frameCount());
        s << (trackStore_.frameTime(0) - trackStore_.frameTime(n - 1));
        const std::string quality = trackingQuality_->stateText();
        if (!quality.empty()) s << ", " << quality;
        return s.str();
    }

    // BackEnd

    int process(SyncedSample &sample, Output &out) override;
    void outputAt(double t, Output &out, bool interpolate) override;

    void addPoseSample(const SampleSync::PoseSample &sample) override {
        LUMORIX_ASSERT(orientationInitialized_, 505);
        if (!externalPoseState_) return;
        externalPoseState_->addSample(sample, filter_.get(), &trackStore_);
        if (externalPoseState_->isLocked()) externalPoseLocked_ = true;
    }

    void setInitialPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) override {
        initialPosition_ = position;
        initialOrientation_ = orientation;
        initialPosePending_ = true;
    }

    bool lastTime(double *t) const override { return filter_->currentTime(t); }
    double timeShift() const override { return filter_->timeShift(); }
    Eigen::Vector3d initialPosition() const override { return initialPosition_; }
    Eigen::Vector4d orientation() const override { return filter_->orientation(); }
    Eigen::MatrixXd covariance() const override { return filter_->getCovariance(); }
    int extraStateIndex() const override { return filter_->extraPointIndex(0); }
    void outputInertialState(Eigen::VectorXd *mean, Eigen::MatrixXd *covariance) const override {
        coordinateTransformer_.outputFilter().getInertialState(mean, covariance);
    }

    // Session

    Members members() const override {
        Members m;
        m.ekfInit = ekfInit_ != nullptr;
        m.externalPoseState = externalPoseState_ != nullptr;
        m.gnssState = gnssState_ != nullptr;
        m.duplicateFrameCheck = duplicateFrameCheck_ != nullptr;
        return m;
    }
    const SessionResources *resources() const override { return resources_.get(); }
    std::unique_ptr<SessionResources> releaseResources() override { return std::move(resources_); }

private:
    DebugHooks *hooks() const { return resources_ && resources_->debugApi ? resources_->debugApi->hooks : nullptr; }

    void connectMembers() {
        DebugAPI *api = resources_->debugApi;
        if (!api || !api->hooks) return;
        slamHandler_->connectDebugAPI();
        pointCloudHandler_->connectDebugAPI(api);
        if (ekfInit_) ekfInit_->connectDebugAPI(api);
        visualUpdate_->connectDebugAPI(api);
        trackerControl_->connectDebugAPI(api);
    }

    void conditionOnLastPoseIfDue(bool periodic) {
        double t = 0.0;
        LUMORIX_ASSERT(filter_->currentTime(&t), 147);
        if (periodic && lastConditionTime_ != 0.0 && core_.conditionOnLastPoseInterval > t - lastConditionTime_) {
            return;
        }
        trackStore_.resetSlots();
        filter_->conditionOnLastPose();
        lastConditionTime_ = t;
    }

    void assemblePointCloud(std::vector<PointFeature> &cloud) const;

    // The steps of process(), in order.

    /// Warns of a large gap between the IMU's two stamps, sets the initial
    /// orientation on the first sample, predicts to the sample and lets the
    /// opening standstill level the filter.
    void predict(const ImuSample &imu);
    /// GNSS, stationarity, zero-velocity prior, speed limit, altitude and
    /// periodic conditioning on the last pose.
    void applySampleMeasurements(const SyncedSample &sample);
    void reportImuSample(DebugHooks &debugHooks, const ImuSample &imu) const;
    /// Collects the set's tracker frames; false for a set to be treated as an
    /// IMU sample or a duplicate.
    bool takeFrameSet(const SyncedSample &sample, DebugHooks *debugHooks);
    void trackFrameSet(const SyncedSample &sample);
    /// A zero-velocity (and gyroscope-bias) update while the images are still.
    void applyVisualStationarity(double time);
    /// Track intake, then the stereo initialisation or the visual update, then
    /// the track point cloud; the frame joins the trail.
    void updateFromTracks(tracker::FrameSet &frameSet, double time, bool updateFrame, bool keepPrevious,
                          Output &out);
    void stereoInitializationStep(tracker::FrameSet &frameSet, double time, bool updateFrame);
    void visualUpdateStep(FrameVisualization *visualization, double time, bool updateFrame);
    void addFrameToTrail(int frameNumber, double time);
    void fuseVps(const SyncedSample &sample, FrameVisualization *visualization, DebugHooks *debugHooks);
    /// Map-point projections and feature-to-map-point links; moves the record
    /// to the output.
    void fillVisualization(tracker::FrameSet &frameSet, Output &out);
    void finishFrameOutput(const tracker::FrameSet &frameSet, double time, DebugHooks *debugHooks, Output &out);

    /// Whether a rest measurement of velocity `variance` may be applied (the
    /// images have been still long enough): when the accelerometer's
    /// stationarity detector finds the device still (its readings' mean shows
    /// no trend, whatever the mount's vibration), or else when the filter's
    /// velocity, which the IMU carries, passes the 95 % chi-square test of
    /// rest under its own covariance plus `variance` (whose process noise is
    /// the IMU's noise as measured at rest). The rays of a slowly starting
    /// device still look still for a while, and a zero velocity held with
    /// that tiny variance would wipe out the motion the IMU measured.
    bool restAgreesWithFilter(double variance) {
        if (stationarityDetector_.isStationary()) return true;
        const int velocity = filter_->stateLayout().index(EkfVariable::VEL);
        restJacobian_.setZero(3, velocity + 3);
        restJacobian_.rightCols<3>().setIdentity();
        restPredicted_ = filter_->velocity();
        restMeasured_.setZero(3);
        return filter_->testMeasurement(restJacobian_, restPredicted_, restMeasured_, std::sqrt(variance), -1.0) == 0;
    }

    /// A frame that keeps no previous one replaces it in the store and the
    /// trail; never when the previous frame is the stereo initialisation's
    /// anchor, and for a still camera not while the tracks lack usable
    /// observations without it (tracksNeedPreviousFrame): a device at rest
    /// must still get its visual corrections.
    bool mayReplacePreviousFrame(bool still) const {
        const int count = int(trackStore_.frameCount());
        if (count < 2) return false;
        if (ekfInit_ && !ekfInit_->isDone() && ekfInit_->anchorFrameNumber() == trackStore_.frameNumber(1)) {
            return false;
        }
        return !(still && tracksNeedPreviousFrame());
    }

    /// Whether too few of this frame's tracks would be long enough for the
    /// visual update (`minTrackLength` usable observations, this frame's
    /// included) if the previous frame gave way: fewer than a frame's worth
    /// (`maxSuccessfulVisualUpdates`, or every track when there are fewer).
    /// Only stereo tracks count: a still camera gives a mono track no
    /// parallax, so keeping a still frame would give it nothing to
    /// triangulate with, while a stereo observation is a point of its own.
    /// The store's entry count says nothing here: the first frames may carry
    /// no features, and a frame that gives way takes its observations along.
    bool tracksNeedPreviousFrame() const {
        if (!parameters_.tracker.useStereo) return false;
        const std::size_t minLength = std::size_t(std::max(core_.minTrackLength, 0));
        std::size_t stereoTracks = 0, longEnough = 0;
        for (const tracker::Feature &feature : trackerOutput_.features) {
            if (feature.cameraIndex[0] < 0 || feature.cameraIndex[1] < 0 || !tracker::isGoodStatus(feature.status[1]))
                continue;
            ++stereoTracks;
            // Entry 0 stands for this frame, entry 1 is the previous one.
            if (trackStore_.usableObservations(feature.id, 2, core_.observationSelectionMode) + 1 >= minLength) {
                ++longEnough;
            }
        }
        const std::size_t wanted = std::min(stereoTracks, std::size_t(std::max(core_.maxSuccessfulVisualUpdates, 0)));
        return longEnough < wanted;
    }

    /// Notes an update that corrected the filter at `time`.
    void noteCorrection(double time) { lastCorrectionTime_ = std::max(lastCorrectionTime_, time); }

    // Declaration order is construction order (the SLAM handler and the
    // stereo initialisation are made last, in the body) and the reverse of
    // destruction order.
    std::unique_ptr<SessionResources> resources_;
    const Parameters &parameters_;
    const CoreParameters &core_;
    std::unique_ptr<EKF> filter_;
    TrackStore trackStore_;
    std::unique_ptr<SlamHandler> slamHandler_;
    std::unique_ptr<VisualUpdate> visualUpdate_;
    std::unique_ptr<EkfInit> ekfInit_;
    std::unique_ptr<ExternalPoseState> externalPoseState_;
    std::unique_ptr<GnssState> gnssState_;
    std::unique_ptr<TrackingQualityEstimator> trackingQuality_;
    std::unique_ptr<TrackerControl> trackerControl_;
    std::unique_ptr<EKFVioAdapter> vioAdapter_;
    std::unique_ptr<DuplicateFrameCheck> duplicateFrameCheck_;
    StationarityDetector stationarityDetector_;
    CoordinateTransformer coordinateTransformer_;
    std::unique_ptr<PointCloudHandler> pointCloudHandler_;
    bool orientationInitialized_ = false;
    bool initialPosePending_ = false;
    Eigen::Vector3d initialPosition_ = Eigen::Vector3d::Zero();
    Eigen::Vector4d initialOrientation_ = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
    double lastConditionTime_ = 0.0;
    bool externalPoseLocked_ = false;
    /// Set by the first frame whose stereo initialisation step or visual update corrected the filter.
    bool visuallyCorrected_ = false;
    OpeningStandstill openingStandstill_;
    Eigen::Vector3d startPosition_ = Eigen::Vector3d::Zero();
    std::vector<PointFeature> visualPoints_;
    bool keyFrameCandidate_ = false;
    std::vector<std::size_t> trackCandidates_;
    TrackerControl::Output trackerOutput_;
    VisualUpdateStats visualUpdateStats_;
    std::vector<tracker::Frame *> frames_;
    Eigen::MatrixXd restJacobian_;
    Eigen::Vector3d restPredicted_;
    Eigen::VectorXd restMeasured_;
    /// Time of the newest update that corrected the filter (a visual update,
    /// the stereo initialisation or a rest update); -inf before the first.
    double lastCorrectionTime_ = -std::numeric_limits<double>::infinity();
    /// Whether this frame's rest update was applied.
    bool restApplied_ = false;
    /// IMU readings since the previous frame; those since the last rest
    /// update while the images are still (the gyroscope-bias measurement);
    /// those of the whole current rest (the noise level on the mount).
    ImuMoments sinceFrame_, sinceRestUpdate_, wholeRest_;
};

void SessionImpl::predict(const ImuSample &imu) {
    const double time = imu.gyroscopeTime;
    const double accGyroGap = std::abs(imu.gyroscopeTime - imu.accelerometerTime);
    if (accGyroGap > 0.025) util::warn("Large acc-gyro timestamp difference: %.3f", accGyroGap);

    if (!orientationInitialized_) {
        filter_->initializeOrientation(imu.accelerometer);
        if (initialPosePending_) {
            filter_->transformPose(initialPosition_, util::yawAlign(initialOrientation_, filter_->orientation()), -1);
        }
        orientationInitialized_ = true;
        startPosition_ = filter_->position();
    }
    filter_->predict(time, imu.gyroscope, imu.accelerometer);
    filter_->normalizeQuaternions(true);
    sinceFrame_.add(imu.gyroscope, imu.accelerometer);
    if (openingStandstill_.state() == OpeningStandstill::State::COLLECTING) {
        openingStandstill_.addImu(time, imu.gyroscope, imu.accelerometer);
        if (openingStandstill_.state() == OpeningStandstill::State::STILL) {
            // The device has rested since the first sample: the readings'
            // spread is the IMU's noise on its mount (vibration included);
            // level the filter from the mean specific force, take the mean
            // rotation rate as the gyroscope bias, and undo what the biased
            // prediction moved.
            filter_->setImuNoise(openingStandstill_.accelerometerSpread(), openingStandstill_.gyroscopeSpread());
            filter_->initializeAtRest(startPosition_, openingStandstill_.meanAccelerometer(),
                                      openingStandstill_.meanGyroscope(),
                                      std::max(openingStandstill_.gyroscopeMeanVariance(), kMinGyroscopeBiasVariance));
        }
    }
}

void SessionImpl::applySampleMeasurements(const SyncedSample &sample) {
    const ImuSample &imu = sample.imu;
    if (gnssState_ && sample.hasGnss) gnssState_->addSample(sample.gnss, filter_.get());
    stationarityDetector_.addSample(imu.accelerometer);
    if (core_.useImuStationarityDetector) filter_->setStationary(stationarityDetector_.isStationary());
    if (core_.useInitialZeroVelocityPrior) filter_->applyInitialZeroVelocityPrior();
    if (core_.useSpeedLimitUpdate && filter_->horizontalSpeed() > core_.speedLimitThreshold) {
        filter_->updateHorizontalSpeed(core_.speedLimitMeasurement, core_.speedLimitVariance);
    }
    if (sample.hasAltitude && filter_->position().z() > double(core_.maxStereoDepth)) {
        const int i = trackStore_.nearestFrame(sample.altitude.time);
        // Store entry i is trail pose i - 1 (entry 0: the current pose). The
        // filter takes a standard deviation.
        if (i < filter_->poseCount()) {
            filter_->updateAltitude(sample.altitude.altitude, std::sqrt(core_.altitudeVariance), i - 1);
        }
    }
    if (core_.conditionOnLastPoseInterval > 0.0) conditionOnLastPoseIfDue(true);
}

void SessionImpl::reportImuSample(DebugHooks &debugHooks, const ImuSample &imu) const {
    const Eigen::Matrix3d r = util::quaternionToRotation(filter_->orientation());
    const Eigen::Vector3d w = r.transpose() * (imu.gyroscope - filter_->gyroscopeBias());
    const Eigen::Vector3d a =
        r.transpose() * filter_->accelerometerTransform().cwiseProduct(imu.accelerometer) -
        filter_->accelerometerBias();
    debugHooks.imuSample(imu.gyroscopeTime, w.cast<float>(), a.cast<float>());
}

bool SessionImpl::takeFrameSet(const SyncedSample &sample, DebugHooks *debugHooks) {
    tracker::FrameSet &frameSet = *sample.frameSet;
    // A set that was never configured has no tracker frames either.
    frames_.clear();
    if (frameSet.config) frameSet.getTrackerFrames(frames_);
    if (frames_.empty()) {
        if (!emptyFrameSetWarned.exchange(true)) {
            util::warn("A frame set without tracker frames was processed as an IMU sample.");
        }
        return false;
    }
    if (debugHooks) debugHooks->frame(frameSet.time, *vioAdapter_, frameSet);
    coordinateTransformer_.imuToCamera = frames_[0]->getImuToCamera();
    coordinateTransformer_.imuToCameraKnown = true;

    if (duplicateFrameCheck_ && !duplicateFrameCheck_->isNew(sample.frameSet)) return false;
    return true;
}

void SessionImpl::trackFrameSet(const SyncedSample &sample) {
    vioAdapter_->refresh(frames_);
    trackerControl_->apply(*vioAdapter_, sample.frameSet, trackerOutput_);
    pointCloudHandler_->attachTrackDepths(*sample.frameSet, frames_, trackerOutput_);
    openingStandstill_.addFrame(trackerOutput_.moving);
}

void SessionImpl::applyVisualStationarity(double time) {
    restApplied_ = false;
    const bool still = trackerOutput_.stationaryLong && trackerOutput_.frameInterval > 0.0;
    if (still) {
        sinceRestUpdate_.add(sinceFrame_);
        wholeRest_.add(sinceFrame_);
        // A long enough rest measures the IMU's noise on its mount, which the
        // prediction and the gates then use while the device rests.
        if (wholeRest_.count >= kMinRestSamplesForNoise) {
            filter_->setImuNoise(wholeRest_.accelerometerSpread(), wholeRest_.gyroscopeSpread());
        }
    } else {
        sinceRestUpdate_.clear();
        wholeRest_.clear();
        // In motion the visual update holds the pose and the configured
        // noise is the tuned one: on quiet and on vibrating IMUs alike, the
        // measured spread there only loosened the motion's estimate.
        filter_->setImuNoise(0.0, 0.0);
    }
    sinceFrame_.clear();
    if (!(core_.useVisualStationarityUpdate && still &&
          restAgreesWithFilter(core_.visualStationarityVelocityVariance / trackerOutput_.frameInterval)))
        return;
    const double s = 1.0 / trackerOutput_.frameInterval;
    filter_->updateZeroVelocity(s * core_.visualStationarityVelocityVariance);
    if (core_.visualStationarityGyroBiasVariance > 0.0 && sinceRestUpdate_.count > 0) {
        // The gyroscope bias is the mean rate since the last rest update,
        // with the standard error of that mean (the rest's spread over the
        // readings' count); the configured variance is the floor. Single
        // readings of a vibrating mount stray by a tenth of a rad/s.
        const double spread = wholeRest_.count >= 2 ? wholeRest_.gyroscopeSpread() : filter_->gyroscopeNoise();
        const double variance =
            std::max(spread * spread / double(sinceRestUpdate_.count), s * core_.visualStationarityGyroBiasVariance);
        filter_->updateGyroscopeBias(sinceRestUpdate_.gyroscopeMean, variance);
    }
    sinceRestUpdate_.clear();
    filter_->normalizeQuaternions(false);
    restApplied_ = true;
    noteCorrection(time);
}

void SessionImpl::stereoInitializationStep(tracker::FrameSet &frameSet, double time, bool updateFrame) {
    const bool ok =
        ekfInit_->step(*filter_, trackStore_, *frames_[0]->camera, trackerOutput_.features, frames_, frameSet);
    visualUpdateStats_.clear();
    visualUpdateStats_.tried = core_.maxSuccessfulVisualUpdates;
    visualUpdateStats_.successful = ok ? core_.maxSuccessfulVisualUpdates : 0;
    if (ok) {
        visuallyCorrected_ = true;
        noteCorrection(time);
    }
    if (updateFrame) trackingQuality_->update(restApplied_ && visuallyCorrected_, visualUpdateStats_, time);
}

void SessionImpl::visualUpdateStep(FrameVisualization *visualization, double time, bool updateFrame) {
    VisualUpdate::FrameInput input;
    input.adapter = vioAdapter_.get();
    input.frames = &frames_;
    input.features = &trackerOutput_.features;
    input.mapPoints = &slamHandler_->mapPoints();
    input.slamTrackIndex = &slamHandler_->mapPointIndex();
    input.visualUpdateFrame = updateFrame;
    input.trackingGood = trackingQuality_->isGood();
    input.visualization = visualization;
    VisualUpdate::FrameOutput output;
    output.results = &visualPoints_;
    output.candidates = &trackCandidates_;
    output.counts = &visualUpdateStats_;
    visualUpdate_->update(*filter_, trackStore_, input, output);
    for (int id : visualUpdateStats_.rejectedTrackIds) trackerControl_->removeTrack(id);
    if (visualUpdateStats_.successful > 0) {
        visuallyCorrected_ = true;
        noteCorrection(time);
    }
    if (updateFrame) {
        // A rest update counts as success, but only once images have
        // corrected the filter: before that the pose rests on the IMU alone.
        // Images that merely look still correct nothing.
        trackingQuality_->update(restApplied_ && visuallyCorrected_, visualUpdateStats_, time);
    }
}

void SessionImpl::updateFromTracks(tracker::FrameSet &frameSet, double time, bool updateFrame, bool keepPrevious,
                                   Output &out) {
    const int frameNumber = frameSet.frameNumber;
    FrameVisualization *visualization = frameSet.visualization.get();
    if (!keepPrevious && mayReplacePreviousFrame(!trackerOutput_.moving)) {
        // The previous frame's entry and trail pose give way to this frame.
        trackStore_.dropNewestFrame();
        filter_->removeNewestPose();
    }
    trackStore_.setNewestFrame(frameNumber, time);
    TrackStore::addTracks(trackStore_, trackerOutput_, out, trackCandidates_, frames_, parameters_, visualization);
    if (ekfInit_ && !ekfInit_->isDone()) {
        stereoInitializationStep(frameSet, time, updateFrame);
    } else if (updateFrame || core_.visualUpdateOnAllFrames) {
        visualUpdateStep(visualization, time, updateFrame);
    }
    if (initialPosePending_ && trackingQuality_->trackingState() == 2) {
        filter_->translateTo(initialPosition_);
        initialPosePending_ = false;
    }
    if (core_.trackPointCloud) {
        // The track points are read at the pose the visual update left.
        vioAdapter_->refresh(frames_);
        pointCloudHandler_->triangulateTrackPoints(*vioAdapter_, trackStore_, *frames_[0]->camera, frames_, frameSet,
                                                   visualPoints_);
    }
    addFrameToTrail(frameNumber, time);
}

void SessionImpl::addFrameToTrail(int frameNumber, double time) {
    const int removed = trackStore_.addFrame(frameNumber, time);
    filter_->augmentPoseTrail(removed - 1);
}

void SessionImpl::fuseVps(const SyncedSample &sample, FrameVisualization *visualization, DebugHooks *debugHooks) {
    const int r = visualUpdate_->vpsUpdate(*filter_, trackStore_, frames_, sample.vps, visualization);
    // Every match rejected: the filter disagrees with the positioning, so
    // the next external pose aligns anew.
    if (r == 1 && core_.externalPoseAlignOnly && externalPoseState_) externalPoseState_->reset();
    if (debugHooks) debugHooks->vpsSample(sample.vps);
}

void SessionImpl::fillVisualization(tracker::FrameSet &frameSet, Output &out) {
    FrameVisualization &record = *frameSet.visualization;
    vioAdapter_->refresh(frames_);
    projectMapPoints(*vioAdapter_, frames_, slamHandler_->mapPoints(), record.mapPointProjections);
    record.featureMapPoint.clear();
    const SlamHandler::MapPointIndex &index = slamHandler_->mapPointIndex();
    for (const tracker::Feature &feature : trackerOutput_.features) {
        const auto it = index.find(feature.id);
        record.featureMapPoint.push_back(it == index.end() ? -1 : it->second);
    }
    out.frameVisualization = std::shared_ptr<FrameVisualization>(std::move(frameSet.visualization));
}

void SessionImpl::finishFrameOutput(const tracker::FrameSet &frameSet, double time, DebugHooks *debugHooks,
                                    Output &out) {
    out.tag = frameSet.tag;
    outputAt(time, out, false);
    if (debugHooks && !core_.lowLatencyFrontEnd) {
        debugHooks->fillRates(out.angularVelocity.data(), out.acceleration.data());
    }
    out.stationaryVisual = trackerOutput_.stationaryLong;
    out.stationaryImu = filter_->isStationary();
    if (trackingQuality_->isGood()) initialPosition_ = filter_->position();

    std::shared_ptr<std::vector<PointFeature>> cloud = resources_->pointCloudPool.next();
    assemblePointCloud(*cloud);
    out.pointFeatures = std::move(cloud);
    out.slamOutput = slamHandler_->latestMesh();

    if (debugHooks) {
        debugHooks->outputPose(out.time, out.position(), out.orientation());
        debugHooks->sampleDone();
    }
}

int SessionImpl::process(SyncedSample &sample, Output &out) {
    const ImuSample &imu = sample.imu;
    const double time = imu.gyroscopeTime;
    predict(imu);
    applySampleMeasurements(sample);
    DebugHooks *const debugHooks = hooks();
    if (debugHooks) reportImuSample(*debugHooks, imu);
    visualPoints_.clear();

    // An IMU-only sample (a visual-positioning sample attached to it is not
    // fused: it needs the frame's cameras).
    if (!sample.frameSet) return 0;
    if (!takeFrameSet(sample, debugHooks)) return 0;
    tracker::FrameSet &frameSet = *sample.frameSet;
    trackFrameSet(sample);
    applyVisualStationarity(time);

    const int frameNumber = frameSet.frameNumber;
    const bool updateFrame = frameNumber % core_.visualUpdateInterval == 0 || trackStore_.frameCount() < 2;
    const bool keepPrevious = keyFrameCandidate_ || (updateFrame && trackerOutput_.moving);
    const bool trailFull = int(trackStore_.frameCount()) >= core_.cameraTrailLength + 1;
    if (core_.useVisualUpdate && (!filter_->isStationary() || !trailFull)) {
        updateFromTracks(frameSet, time, updateFrame, keepPrevious, out);
    } else if (!core_.useVisualUpdate) {
        addFrameToTrail(frameNumber, time);
    }

    if (sample.hasVps) fuseVps(sample, frameSet.visualization.get(), debugHooks);

    const bool slamOutput = slamHandler_->process(*filter_, trackStore_, *vioAdapter_, externalPoseState_.get(),
                                                  gnssState_.get(), *visualUpdate_, trackingQuality_->trackingState(),
                                                  sample, frames_, trackerOutput_, keepPrevious, &keyFrameCandidate_);

    if (frameSet.visualization) fillVisualization(frameSet, out);
    finishFrameOutput(frameSet, time, debugHooks, out);
    return slamOutput ? 2 : 1;
}

void SessionImpl::outputAt(double t, Output &out, bool interpolate) {
    out.time = t;
    coordinateTransformer_.syncFromFilter(*filter_);
    out.fillFromEkf(coordinateTransformer_.outputFilter(), trackStore_, coordinateTransformer_.trailPool.next());

    // The one-pose output filter holds no trail: rebuild it from the session
    // filter, trail pose i stamped with the time of store entry i + 1.
    const int n = std::min(int(trackStore_.frameCount()) - 1, filter_->poseTrailLength());
    if (out.poseTrailSize() < n) {
        for (int i = 0; i < n; ++i) {
            LUMORIX_ASSERT(coordinateTransformer_.imuToCameraKnown, 44);
            const Eigen::Matrix4d m = util::matrixTimesInversePose(
                filter_->poseTrailPosition(i), filter_->poseTrailOrientation(i), coordinateTransformer_.imuToCamera);
            Eigen::Vector3d p;
            Eigen::Vector4d q;
            util::relativePose(coordinateTransformer_.correctPose(m), coordinateTransformer_.imuToCamera, p, q);
            out.addPoseTrailPose(i, trackStore_.frameTime(i + 1), p, q);
        }
    }

    if (out.poseTrailSize() > 0) {
        double t0 = 0.0;
        LUMORIX_ASSERT(filter_->currentTime(&t0), 543);
        const Output::PoseTrail &trail = *out.poseTrail;
        if (interpolate && t < t0) {
            Eigen::Vector3d prevPosition = out.position();
            Eigen::Vector4d prevOrientation = out.orientation();
            double prevTime = t0;
            for (const Output::PoseTrailPose &entry : trail) {
                const double ti = entry.time;
                if (ti >= t) {
                    prevPosition = entry.position;
                    prevOrientation = entry.orientation;
                    prevTime = ti;
                    continue;
                }
                const double alpha = prevTime > ti ? (t - ti) / (prevTime - ti) : t - ti;
                out.setPosition(entry.position + alpha * (prevPosition - entry.position));
                out.setOrientation(util::slerp(entry.orientation, prevOrientation, alpha));
                out.angularVelocity =
                    util::angularVelocity(entry.orientation, prevOrientation, prevTime - ti).cast<float>();
                break;
            }
        } else if (trail.size() > 1) {
            out.angularVelocity =
                util::angularVelocity(trail[1].orientation, out.orientation(), t0 - trail[1].time).cast<float>();
        }
    }

    int status = trackingQuality_->trackingState();
    if (status == BackEndStatus::TRACKING && parameters_.slam.useSlam && !slamHandler_->isAligned() &&
        (parameters_.slam.fixedMap || parameters_.slam.useLandmarks || parameters_.slam.useAbsolutePosePrior)) {
        status = BackEndStatus::ALIGNING;
    }
    // TRACKING means corrected: a visual or rest update corrected the filter
    // within the last second, else the pose runs on the IMU alone.
    if (status == BackEndStatus::TRACKING && !(t - lastCorrectionTime_ <= kMaxUncorrectedTime)) {
        status = visuallyCorrected_ ? BackEndStatus::LOST : BackEndStatus::INIT;
    }
    if (core_.waitForExternalPoseLock && !externalPoseLocked_) status = BackEndStatus::INIT;
    out.status = status;
    out.stationaryVisual = false;
    out.stationaryImu = filter_->isStationary();
    if (gnssState_) out.enuOutput = gnssState_->computeOutput(*filter_);
}

void SessionImpl::assemblePointCloud(std::vector<PointFeature> &cloud) const {
    cloud.clear();
    for (const SlamHandler::MapPoint &point : slamHandler_->mapPoints()) {
        float pixel[2] = {-1.0f, -1.0f};
        std::size_t index = 0;
        int camera = 0;
        if (trackStore_.latestPixel(point.trackId, pixel, index, camera)) {
            if (camera != 0) continue;
        } else {
            pixel[0] = pixel[1] = -1.0f;
        }
        PointFeature feature;
        feature.id = point.trackId >= 0 ? point.trackId : -point.id;
        feature.kind = 3;
        feature.x = pixel[0];
        feature.y = pixel[1];
        feature.position = point.position;
        cloud.push_back(feature);
    }
    const SlamHandler::MapPointIndex &index = slamHandler_->mapPointIndex();
    for (const PointFeature &point : visualPoints_) {
        if (index.count(point.id) == 0) cloud.push_back(point);
    }
    const Eigen::Matrix4d &transform = coordinateTransformer_.pointTransform;
    for (PointFeature &point : cloud) {
        point.position = transform.topLeftCorner<3, 3>() * point.position + transform.topRightCorner<3, 1>();
    }
}

SlamFactory &defaultSlamFactory() {
    static SlamFactory factory;
    return factory;
}

}  // namespace

SlamFactory setDefaultSlamFactory(SlamFactory factory) {
    std::swap(factory, defaultSlamFactory());
    return factory;
}

std::unique_ptr<Session> Session::create(std::unique_ptr<SessionResources> resources) {
    LUMORIX_CHECK(resources != nullptr, "A session needs its resources.");
    return std::make_unique<SessionImpl>(std::move(resources));
}

std::unique_ptr<BackEnd> BackEnd::build(const Parameters &parameters, OutputSink *outputSink) {
    if (parameters.slam.useNextGenBackEnd) {
        auto resources = std::make_unique<NextGenResources>();
        resources->parameters = &parameters;
        resources->outputSink = outputSink;
        return NextGenSession::create(std::move(resources));
    }
    auto resources = std::make_unique<SessionResources>(parameters);
    resources->outputSink = outputSink;
    resources->slamFactory = defaultSlamFactory();
    return Session::create(std::move(resources));
}

std::unique_ptr<BackEnd> BackEnd::rebuild(const Parameters &parameters, std::unique_ptr<BackEnd> old) {
    if (parameters.slam.useNextGenBackEnd) {
        auto *oldNextGen = dynamic_cast<NextGenSession *>(old.get());
        std::unique_ptr<NextGenResources> resources = oldNextGen ? oldNextGen->releaseResources() : nullptr;
        if (!resources) {
            resources = std::make_unique<NextGenResources>();
            resources->parameters = &parameters;
        }
        std::unique_ptr<BackEnd> fresh = NextGenSession::create(std::move(resources));
        old.reset();
        return fresh;
    }
    auto *oldSession = dynamic_cast<Session *>(old.get());
    std::unique_ptr<SessionResources> resources = oldSession ? oldSession->releaseResources() : nullptr;
    if (!resources) {
        resources = std::make_unique<SessionResources>(parameters);
        resources->slamFactory = defaultSlamFactory();
    }
    // The old session (its filter, SLAM handler and worker) still exists
    // while the new one is built.
    std::unique_ptr<BackEnd> fresh = Session::create(std::move(resources));
    old.reset();
    return fresh;
}

}  // namespace odometry
