/*
 * Builds the session of the second back end and the adapter that answers pose, trail and point
 * queries from a stored Output. The session takes over a NextGenResources, builds its helpers from
 * the parameters found there, and keeps the initial pose and debug hook in it so that
 * releaseResources can pass them to a rebuilt session. The engine is requested when a sample
 * arrives, not at construction, so a session can be built and configured even where the request is
 * fatal. Calls that would need filter state warn once per session or return empty matrices.
 */
#include "odometry/session/next_gen_session.hpp"

#include <cmath>
#include <limits>
#include <sstream>

#include "odometry/fusion/external_pose_state.hpp"
#include "odometry/fusion/gnss_state.hpp"
#include "odometry/session/point_cloud_handler.hpp"
#include "odometry/session/tracker_control.hpp"
#include "odometry/tracks/tracking_quality.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/transform.hpp"

namespace odometry {

namespace {

// Works on its own copy of the last Output, with the point features also held in a map so that a
// track lookup needs no scan. Queries made while the status is not TRACKING see an empty trail and
// identity transforms.
class NextGenVioAdapterImpl final : public NextGenVioAdapter {
public:
    explicit NextGenVioAdapterImpl(const Output &initial) { setOutput(initial); }

    bool isReady() const override { return output.status == BackEndStatus::TRACKING; }

    Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d &imuToCamera) const override {
        return worldToCamera(imuToCamera).inverse();
    }
    Eigen::Matrix4d trailCameraToWorld(const Eigen::Matrix4d &imuToCamera) const override {
        return trailWorldToCamera(imuToCamera).inverse();
    }
    Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d &imuToCamera) const override {
        // Without tracking the stored pose means nothing, so callers get the identity, and
        // cameraToWorld, its inverse, is the identity too.
        if (!isReady()) return Eigen::Matrix4d::Identity();
        return util::matrixTimesInversePose(output.position(), output.orientation(), imuToCamera);
    }
    Eigen::Matrix4d trailWorldToCamera(const Eigen::Matrix4d &imuToCamera) const override {
        // Uses the first trail pose when there is one. With a missing or empty trail it falls back
        // to the current pose, and so to the identity when not ready.
        if (isReady() && output.poseTrail && !output.poseTrail->empty()) {
            const Output::PoseTrailPose &first = output.poseTrail->front();
            return util::matrixTimesInversePose(first.position, first.orientation, imuToCamera);
        }
        return worldToCamera(imuToCamera);
    }
    // Nothing is triangulated here: the position comes from the point features of the last
    // setOutput, and the remaining arguments have no effect. A null worldPoint turns the call into
    // a test for whether the track has a point.
    bool triangulateTrack(int trackId, bool, double, double, double, Eigen::Vector3d *worldPoint) const override {
        const auto found = points.find(trackId);
        if (found == points.end()) return false;
        if (worldPoint) *worldPoint = found->second;
        return true;
    }
    int trailSize() const override { return isReady() && output.poseTrail ? int(output.poseTrail->size()) : 0; }
    Eigen::Vector3d trailPosition(int i) const override { return pose(i).position; }
    Eigen::Vector4d trailOrientation(int i) const override { return pose(i).orientation; }
    double trailTime(int i) const override { return pose(i).time; }
    int trailFrameNumber(int i) const override { return pose(i).frameNumber; }
    int nearestTrailIndex(double t) const override {
        int best = -1;
        // Starting from infinity makes any finite distance an improvement. An empty trail leaves
        // -1, which the pose accessors read as the current pose. On a tie the lower index wins:
        // with trail times 3, 2, 1 and t = 2.5 the result is 0.
        double bestDistance = std::numeric_limits<double>::infinity();
        const int n = trailSize();
        for (int i = 0; i < n; ++i) {
            const double distance = std::abs((*output.poseTrail)[std::size_t(i)].time - t);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = i;
            }
        }
        return best;
    }

    void updatePose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) override {
        // Must run before the two setters, because it saves the pose they overwrite. It also makes
        // a new trail rather than editing the old one, which may be shared with the Output that
        // was copied in.
        output.poseTrail = std::make_shared<Output::PoseTrail>(1, output.pose());
        output.setPosition(position);
        output.setOrientation(orientation);
    }
    void setOutput(const Output &from) override {
        output = from;
        // Cleared before the early return, so that an output without point features does not leave
        // the previous output's points behind.
        points.clear();
        if (!output.pointFeatures) return;
        for (const PointFeature &feature : *output.pointFeatures) {
            // Negative ids get no entry, so looking them up fails. If an id occurs twice, the
            // later feature replaces the earlier one.
            if (feature.id >= 0) points[feature.id] = feature.position;
        }
    }

private:
    // Trail pose i; -1 (or a position beyond the trail) is the current pose.
    Output::PoseTrailPose pose(int i) const {
        // Positions at or past the end also give the current pose, so a trail index is never read
        // out of bounds: with a trail of 1, both pose(-1) and pose(1) are the current pose.
        if (i < 0 || !output.poseTrail || i >= int(output.poseTrail->size())) return output.pose();
        return (*output.poseTrail)[std::size_t(i)];
    }

    Output output;
    std::map<int, Eigen::Vector3d> points;
};

// Most members are built from the parameters that the resources point to, and the point cloud
// handler keeps a reference to them, so the Parameters object must outlive the session.
class NextGenSessionImpl final : public NextGenSession {
public:
    explicit NextGenSessionImpl(std::unique_ptr<NextGenResources> taken) : resources(std::move(taken)) {
        const Parameters &parameters = *resources->parameters;
        trackerControl = TrackerControl::build(parameters);
        vioAdapter = NextGenVioAdapter::build(Output());
        pointCloudHandler = PointCloudHandler::build(parameters);
        // These two stay null when their parameter is off, so code using them has to check first,
        // as addPoseSample does.
        if (parameters.odometry.externalPoseEnabled) externalPoseState = ExternalPoseState::build(parameters);
        if (parameters.odometry.gnssStateEnabled) gnssState = GnssState::build(parameters);
        trackingQuality = TrackingQualityEstimator::build(parameters);
        // Reconnects a debug API inherited from an earlier session. It has to follow the building
        // of the tracker control and the point cloud handler, since handDebugApi calls both.
        if (resources->debugApi) handDebugApi(resources->debugApi);
        // Static, so the warning appears once per process however many sessions are built or
        // rebuilt.
        static bool announced = false;
        if (!announced) {
            announced = true;
            util::warn("useNextGenBackEnd: this build has no engine for the second back end; it makes no outputs.");
        }
    }

    ~NextGenSessionImpl() override {
        // Released in reverse order of construction, with the resources last, so the helpers are
        // gone before the data they were built from.
        trackingQuality.reset();
        gnssState.reset();
        externalPoseState.reset();
        pointCloudHandler.reset();
        vioAdapter.reset();
        trackerControl.reset();
        engine.reset();
        resources.reset();
    }

    void lockBiases() override { unsupported(lockBiasesWarned, "lockBiases"); }
    void conditionOnLastPose() override { unsupported(conditionWarned, "conditionOnLastPose"); }

    void connectDebugAPI(DebugAPI &debugApi) override {
        // Stored in the resources as well, so that a rebuilt session finds it and connects its own
        // helpers.
        resources->debugApi = &debugApi;
        handDebugApi(&debugApi);
    }

    std::string statusString() const override {
        std::ostringstream out;
        const Output &last = resources->lastOutput;
        if (last.status != BackEndStatus::INIT) {
            const std::size_t points =
                last.pointFeatures ? last.pointFeatures->size() : std::numeric_limits<std::uint64_t>::max();
            // The added 1 stands for the current pose, which is not part of the trail: a trail of
            // 4 poses prints as "KFs 5".
            out << "KFs " << (last.poseTrail ? last.poseTrail->size() : 0) + 1 << ", MPs " << points << ", t "
                << last.time << ", quality " << trackingQuality->stateText();
        } else {
            out << "UNINITIALIZED";
        }
        out << ", frame " << resources->frameNumber << ", KPs " << resources->keyPoints.size();
        return out.str();
    }

    int process(SyncedSample &sample, Output &) override {
        // Recorded before the engine is requested, so lastTime reports this time even for a sample
        // that is dropped.
        lastSampleTime = sample.imu.gyroscopeTime;
        // A null answer is not remembered, so the request is repeated for each sample.
        if (!engine) engine = requestNextGenEngine(*resources->parameters);
        // Without an engine nothing can be estimated: the sample is dropped.
        if (!engine) return 0;
        return 0;
    }

    void addPoseSample(const SampleSync::PoseSample &sample) override {
        if (externalPoseState) externalPoseState->addSample(sample, nullptr, nullptr);
    }

    void outputAt(double t, Output &, bool) override { util::warn("ignoring trigger %g", t); }

    void setInitialPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) override {
        // An orientation whose components are all below 1e-12 in size counts as not given. The
        // position is then ignored too, so the stored pair always comes from one call.
        if ((orientation.array().abs() < 1e-12).all()) return;
        resources->initialPosition = position;
        resources->initialOrientation = orientation;
    }

    bool lastTime(double *t) const override {
        *t = lastSampleTime;
        return processed;
    }
    double timeShift() const override { return 0.0; }
    Eigen::Vector3d initialPosition() const override { return resources->initialPosition; }
    Eigen::Vector4d orientation() const override { return resources->initialOrientation; }
    Eigen::MatrixXd covariance() const override { return Eigen::MatrixXd(); }
    int extraStateIndex() const override { return 0; }
    void outputInertialState(Eigen::VectorXd *mean, Eigen::MatrixXd *covariance) const override {
        if (mean) mean->resize(0);
        if (covariance) covariance->resize(0, 0);
    }

    // Leaves this session without resources. Other methods, such as statusString and
    // initialPosition, dereference them, so after this call the session should only be destroyed.
    std::unique_ptr<NextGenResources> releaseResources() override { return std::move(resources); }

private:
    void handDebugApi(DebugAPI *debugApi) {
        pointCloudHandler->connectDebugAPI(debugApi);
        trackerControl->connectDebugAPI(debugApi);
    }

    // The flag is passed in by reference so that each operation has its own: a warning about
    // lockBiases does not silence the one about conditionOnLastPose.
    static void unsupported(bool &warned, const char *what) {
        if (warned) return;
        warned = true;
        util::warn("%s: not available with the second back end; ignored.", what);
    }

    std::unique_ptr<NextGenResources> resources;
    std::unique_ptr<NextGenEngine> engine;
    std::unique_ptr<TrackerControl> trackerControl;
    std::unique_ptr<NextGenVioAdapter> vioAdapter;
    std::unique_ptr<PointCloudHandler> pointCloudHandler;
    std::unique_ptr<ExternalPoseState> externalPoseState;
    std::unique_ptr<GnssState> gnssState;
    std::unique_ptr<TrackingQualityEstimator> trackingQuality;
    bool processed = false;
    double lastSampleTime = 0.0;
    bool lockBiasesWarned = false;
    bool conditionWarned = false;
};

}  // namespace

std::unique_ptr<NextGenVioAdapter> NextGenVioAdapter::build(const Output &initial) {
    return std::make_unique<NextGenVioAdapterImpl>(initial);
}

std::unique_ptr<NextGenEngine> requestNextGenEngine(const Parameters &parameters) {
    // Checked at request time, so useSlam stops the process at the first sample and not while the
    // session is being built.
    LUMORIX_CHECK(!parameters.slam.useSlam, "%s", "Not built with support");
    return nullptr;
}

std::unique_ptr<BackEnd> NextGenSession::create(std::unique_ptr<NextGenResources> resources) {
    return std::make_unique<NextGenSessionImpl>(std::move(resources));
}

}  // namespace odometry
