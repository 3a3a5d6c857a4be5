#include "odometry/tracks/visual_update.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <Eigen/Core>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/trail_camera_poses.hpp"
#include "odometry/fusion/slam_result_fusion.hpp"
#include "odometry/fusion/vps_update.hpp"
#include "odometry/records/debug_api.hpp"
#include "odometry/records/frame_visualization.hpp"
#include "odometry/session/output.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/tracks/track_triangulator.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/frame.hpp"
#include "util/checked.hpp"
#include "util/logging.hpp"

namespace odometry {

using tracker::isGoodStatus;
using Coupling = SlamVioCouplingMode;

float candidateWeight(const TrackStore &store, const tracker::Feature &feature,
                      const std::unordered_map<int, int> &slamTrackIndex, const Parameters &parameters) {
    const CoreParameters &core = parameters.odometry;
    const TrackerParameters &trackerParameters = parameters.tracker;
    const int coupling = parameters.slam.slamVioCouplingMode;
    float w = 1.0f;
    const bool slamPoints = coupling == Coupling::MAP_POINT_CANDIDATES || coupling == Coupling::SEED_FILTER_POINTS;
    if (slamPoints && slamTrackIndex.count(feature.id)) w = 10.0f;
    const float monoWeight = core.limitStereoDepth ? 1.0f : trackerParameters.monoTrackWeight;
    if (!trackerParameters.independentCameraTracks && isGoodStatus(feature.status[0]) &&
        !isGoodStatus(feature.status[1]))
        w *= monoWeight;
    if (trackerParameters.scoreByDepth) {
        // A known depth counts as far: such tracks are drawn after those
        // without one.
        float d = store.newestDepth(feature.id);
        if (d > 0.0f) d = 20.0f;
        w /= std::min(std::max(d, 0.1f), 20.0f);
    }
    switch (core.trackScoringMethod) {
    case TrackScoringMethod::MOTION_SCORE:
        return store.trackMotionScore(feature.id, monoWeight, core.observationSelectionMode) * w;
    case TrackScoringMethod::FLAG_WEIGHTS:
        return w;
    default:
        LUMORIX_FATAL("invalid scoring method");
    }
}

void weightedDraw(std::vector<std::size_t> &candidates, std::vector<float> &weights, std::mt19937 &rng,
                  std::vector<std::size_t> &drawn) {
    const std::size_t n = candidates.size();
    LUMORIX_ASSERT(weights.size() == n, 1);
    float sum = 0.0f;
    for (float w : weights) sum += w;
    drawn.clear();
    for (std::size_t i = n; i-- > 0;) {
        std::size_t idx = 0;
        if (sum > 0.0f) {
            const double r1 = double(std::uint32_t(rng()));
            const double r2 = double(std::uint32_t(rng()));
            const double u = (r1 + r2 * 4294967296.0) / 18446744073709551616.0;
            const float target = float(u * double(sum));
            float running = 0.0f;
            for (std::size_t j = 0; j <= i; ++j) {
                running += weights[j];
                if (running > target) {
                    idx = j;
                    break;
                }
            }
        }
        drawn.push_back(candidates[idx]);
        const float taken = weights[idx];
        std::swap(candidates[idx], candidates[i]);
        std::swap(weights[idx], weights[i]);
        sum -= taken;
    }
    candidates.swap(drawn);
}

void shuffleCandidates(std::vector<std::size_t> &candidates, std::mt19937 &rng) {
    for (std::size_t i = candidates.size(); i-- > 1;) {
        const std::size_t j = std::size_t(std::uint32_t(rng())) % (i + 1);
        std::swap(candidates[i], candidates[j]);
    }
}

namespace {

class VisualUpdateImplementation final : public VisualUpdate {
public:
    explicit VisualUpdateImplementation(const Parameters &parameters)
        : parameters_(parameters),
          triangulator_(parameters.odometry),
          rng_(static_cast<std::uint32_t>(parameters.odometry.randomSeed)) {
        statistics_.enabled = parameters.odometry.visualUpdateStatistics;
    }

    void connectDebugAPI(DebugAPI *debugApi) override { debugApi_ = debugApi; }

    const VisualUpdateStatistics &statistics() const override { return statistics_; }

    int vpsUpdate(EKF &ekf, const TrackStore &store, const std::vector<tracker::Frame *> &frames,
                  const VpsSample &sample, FrameVisualization *visualization) override {
        return odometry::vpsUpdate(ekf, store, frames, sample, visualization, parameters_, vpsScratch_);
    }

    void updateTrackPoints(EKF &ekf, TrackStore &store, const std::vector<tracker::Frame *> &frames,
                           const slam::Slam::Result &result, const std::vector<SlamKeyFrameMatch> &keyFrames) override {
        odometry::updateTrackPoints(ekf, store, frames, result, keyFrames, parameters_, rng_, hooks(), slamScratch_);
    }

    void update(EKF &ekf, TrackStore &store, const VioAdapter &adapter, const std::vector<tracker::Frame *> &frames,
                const std::vector<tracker::Feature> &features, const std::vector<MapPoint> &mapPoints,
                const std::unordered_map<int, int> &slamTrackIndex, std::vector<PointFeature> &results,
                bool visualUpdateFrame, bool trackingGood, std::vector<std::size_t> &candidates,
                VisualUpdateStats &counts, FrameVisualization *visualization) override;

private:
    /// The extra point slot of a filter-point track; -1 for any other track.
    int slotOf(int trackId) const {
        for (const auto &entry : pointSlotByTrack_)
            if (entry.first == trackId) return entry.second;
        return -1;
    }
    bool failedBefore(int trackId) const {
        return std::find(previousFailedTracks_.begin(), previousFailedTracks_.end(), trackId) !=
               previousFailedTracks_.end();
    }
    DebugHooks *hooks() const { return debugApi_ ? debugApi_->hooks : nullptr; }
    const std::vector<Eigen::Vector3d> &hookRays() {
        hookRays_.clear();
        for (const Eigen::Vector2d &ray : rays_) hookRays_.emplace_back(ray.x(), ray.y(), 1.0);
        return hookRays_;
    }

    void orderCandidates(const TrackStore &store, const std::vector<tracker::Feature> &features,
                         const std::unordered_map<int, int> &slamTrackIndex, std::vector<std::size_t> &candidates);
    bool stereoPointIsFar(EKF &ekf, TrackStore &store, const std::vector<tracker::Frame *> &frames, int trackId);
    void applyBatch(EKF &ekf, Eigen::Index rows, double updateSigma);
    void backFillDepth(const EKF &ekf, TrackStore &store, const std::vector<tracker::Frame *> &frames, int trackId);
    void visualize(FrameVisualization &visualization, const std::vector<tracker::Frame *> &frames,
                   const tracker::Feature &feature, const Eigen::VectorXd &predicted, const Eigen::VectorXd &measured,
                   int jacobianStatus, TriangulationStatus status, std::uint8_t selectionKind, bool accepted,
                   bool dropped) const;
    void recordOutcome(int code);
    void recordPointOutcome(TriangulationStatus status, int jacobianStatus, int testResult, bool tested);
    void closeFrameStatistics();

    const Parameters &parameters_;
    TrackTriangulator triangulator_;
    std::mt19937 rng_;
    VisualUpdateStatistics statistics_;
    DebugAPI *debugApi_ = nullptr;
    std::vector<int> previousFailedTracks_;

    // Scratch kept across calls for its storage.
    std::vector<int> failedTracks_;
    /// (track id, slot) of the filter points; a later slot of the same id wins.
    std::vector<std::pair<int, int>> pointSlotByTrack_;
    Eigen::VectorXd measured_, measuredTrack_;
    Eigen::MatrixXd jacobian_, jacobianTrack_;
    Eigen::VectorXd predicted_, predictedTrack_;
    std::vector<Eigen::Vector2d> rays_, velocities_;
    std::vector<Eigen::Vector3d> hookRays_;
    std::vector<float> weights_;
    std::vector<std::size_t> drawn_;
    std::vector<FrameCameraPair> pairs_;
    std::vector<TrailCameraPose> poses_;
    TriangulationInput input_;
    TriangulationResult result_;
    VpsUpdateScratch vpsScratch_;
    SlamFusionScratch slamScratch_;
};

void VisualUpdateImplementation::orderCandidates(const TrackStore &store,
                                                 const std::vector<tracker::Feature> &features,
                                                 const std::unordered_map<int, int> &slamTrackIndex,
                                                 std::vector<std::size_t> &candidates) {
    if (parameters_.odometry.trackScoringMethod != TrackScoringMethod::UNIFORM) {
        weights_.clear();
        for (std::size_t k : candidates)
            weights_.push_back(candidateWeight(store, util::at(features, k), slamTrackIndex, parameters_));
        weightedDraw(candidates, weights_, rng_, drawn_);
    } else {
        shuffleCandidates(candidates, rng_);
    }
    // Filter points first, in their drawn order.
    std::size_t write = 0;
    for (std::size_t read = 0; read < candidates.size(); ++read) {
        if (slotOf(util::at(features, candidates[read]).id) >= 0) std::swap(candidates[read], candidates[write++]);
    }
}

bool VisualUpdateImplementation::stereoPointIsFar(EKF &ekf, TrackStore &store,
                                                  const std::vector<tracker::Frame *> &frames, int trackId) {
    const CoreParameters &core = parameters_.odometry;
    std::size_t length = 0;
    const std::uint8_t kind =
        store.selectFrames(trackId, pairs_, core.observationSelectionMode, rng_, true, length);
    if (kind != 1 || length < std::size_t(std::max(core.minTrackLength, 0))) return false;
    rays_.clear();
    velocities_.clear();
    // The batch accumulated in measured_ stays intact.
    store.collectObservations(trackId, pairs_, rays_, velocities_, measuredTrack_);
    trailCameraPoses(ekf, frames, pairs_, poses_);
    input_.observations = pairs_;
    input_.rays = &rays_;
    input_.velocities = &velocities_;
    input_.poses = &poses_;
    input_.selectionKind = 1;
    input_.allObservationsHaveStereoPoint = store.collectStereoPoints(trackId, pairs_, poses_);
    input_.computeJacobians = false;
    input_.computeTimeShiftJacobian = false;
    const TriangulationStatus status = triangulator_.triangulateTrack(input_, result_, nullptr);
    // Only a success or a point behind a camera leaves a world point of this
    // track in the result; anything else may hold a stale or camera-frame point.
    if (status != TriangulationStatus::SUCCESS && status != TriangulationStatus::BEHIND_CAMERA) return false;
    return (result_.point - poses_.at(0).center).norm() > double(core.maxStereoDepth);
}

void VisualUpdateImplementation::applyBatch(EKF &ekf, Eigen::Index rows, double updateSigma) {
    if (rows <= 0) return;
    ekf.update(jacobian_.topRows(rows), predicted_.head(rows), measured_.head(rows), updateSigma);
}

void VisualUpdateImplementation::backFillDepth(const EKF &ekf, TrackStore &store,
                                               const std::vector<tracker::Frame *> &frames, int trackId) {
    TrackObservation &obs = store.frame(0).tracks.at(trackId);
    if (obs.cameraIndex[0] >= 0 && obs.cameraIndex[1] >= 0) return;
    Eigen::Vector3d center;
    Eigen::Matrix3d rotation;
    trailCameraPose(ekf, frames, util::at(pairs_, 0), center, rotation);
    const Eigen::Vector3d pc = rotation * (result_.point - center);
    const double d2 = pc.squaredNorm();
    const double minDistance = parameters_.odometry.triangulationMinDistance;
    const double maxDistance = parameters_.odometry.triangulationMaxDistance;
    // A point on or behind the camera plane has no inverse depth.
    if (d2 > minDistance * minDistance && d2 < maxDistance * maxDistance && pc.z() > 0.0)
        obs.point = Eigen::Vector3d(pc.x() / pc.z(), pc.y() / pc.z(), 1.0 / pc.z());
}

void VisualUpdateImplementation::visualize(FrameVisualization &visualization,
                                           const std::vector<tracker::Frame *> &frames,
                                           const tracker::Feature &feature, const Eigen::VectorXd &predicted,
                                           const Eigen::VectorXd &measured, int jacobianStatus,
                                           TriangulationStatus status, std::uint8_t selectionKind, bool accepted,
                                           bool dropped) const {
    visualization.visualUpdateTracks.emplace_back();
    FrameVisualization::VisualUpdateTrack &entry = visualization.visualUpdateTracks.back();
    entry.excluded = jacobianStatus;
    entry.stage = static_cast<std::uint8_t>(status);
    entry.kind = selectionKind;
    entry.used = accepted;
    entry.flagged = dropped;
    entry.frameIndex[0] = feature.cameraIndex[0];
    entry.frameIndex[1] = feature.cameraIndex[1];
    int m = 0;
    for (const FrameCameraPair &pair : pairs_) m = std::max(m, pair.frameIndex);
    for (int v = 0; v < 2; ++v) {
        entry.projected[v].setZero(2 * m + 2);
        entry.observed[v].setZero(2 * m + 2);
    }
    for (std::size_t k = 0; k < pairs_.size(); ++k) {
        const FrameCameraPair &pair = pairs_[k];
        const int v = std::int64_t(pair.cameraIndex) == feature.cameraIndex[0] ? 0 : 1;
        const tracker::Camera &camera = *util::at(frames, std::size_t(pair.cameraIndex))->camera;
        const Eigen::Index row = Eigen::Index(2 * k);
        const Eigen::Index at = Eigen::Index(2 * pair.frameIndex);
        Eigen::Vector2d pixel;
        if (row + 1 < predicted.size() &&
            camera.rayToPixel(Eigen::Vector3d(predicted[row], predicted[row + 1], 1.0), pixel))
            entry.projected[v].segment<2>(at) = pixel;
        if (row + 1 < measured.size() &&
            camera.rayToPixel(Eigen::Vector3d(measured[row], measured[row + 1], 1.0), pixel))
            entry.observed[v].segment<2>(at) = pixel;
    }
}

void VisualUpdateImplementation::recordOutcome(int code) {
    if (statistics_.enabled) statistics_.frameCounts[std::size_t(code)] += 1;
}

void VisualUpdateImplementation::recordPointOutcome(TriangulationStatus status, int jacobianStatus, int testResult,
                                                    bool tested) {
    if (!statistics_.enabled) return;
    const int t = static_cast<int>(status);
    int code;
    if (t >= 2 && t <= 6) {
        code = 3;
        if (tested) util::warn("Visual update stats logic bug? 1");
    } else if (jacobianStatus >= 1 && jacobianStatus <= 2) {
        code = 4;
        if (tested) util::warn("Visual update stats logic bug? 2");
    } else if (testResult == 2) {
        code = 5;
    } else if (testResult == 3) {
        code = 6;
    } else if (tested) {
        code = 0;
    } else {
        util::warn("Visual update stats logic bug? 3");
        code = 8;
    }
    recordOutcome(code);
}

void VisualUpdateImplementation::closeFrameStatistics() {
    if (!statistics_.enabled) return;
    VisualUpdateStatistics &s = statistics_;
    s.totalCandidates += s.frameCandidates;
    int counted = 0;
    for (int k = 0; k < VisualUpdateStatistics::codeCount; ++k) {
        s.totalCounts[std::size_t(k)] += s.frameCounts[std::size_t(k)];
        counted += s.frameCounts[std::size_t(k)];
    }
    s.totalCounts[8] += std::max(s.frameCandidates - counted, 0);
    s.frameCandidates = 0;
    s.frameCounts.fill(0);
}

void VisualUpdateImplementation::update(EKF &ekf, TrackStore &store, const VioAdapter &adapter,
                                        const std::vector<tracker::Frame *> &frames,
                                        const std::vector<tracker::Feature> &features,
                                        const std::vector<MapPoint> &mapPoints,
                                        const std::unordered_map<int, int> &slamTrackIndex,
                                        std::vector<PointFeature> &results, bool visualUpdateFrame,
                                        bool trackingGood, std::vector<std::size_t> &candidates,
                                        VisualUpdateStats &counts, FrameVisualization *visualization) {
    const CoreParameters &core = parameters_.odometry;
    const TrackerParameters &trackerParameters = parameters_.tracker;
    const SlamParameters &slamParameters = parameters_.slam;

    // 1. Reset.
    results.clear();
    failedTracks_.clear();
    counts.tried = 0;
    counts.successful = 0;
    counts.rejectedTrackIds.clear();

    // 2. Filter-point tracks by slot. A free slot (-1) names no track.
    pointSlotByTrack_.clear();
    const std::vector<int> &slots = store.pointSlots();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i] < 0) continue;
        auto it = std::find_if(pointSlotByTrack_.begin(), pointSlotByTrack_.end(),
                               [&](const std::pair<int, int> &e) { return e.first == slots[i]; });
        if (it != pointSlotByTrack_.end())
            it->second = int(i);
        else
            pointSlotByTrack_.emplace_back(slots[i], int(i));
    }

    // 3. Candidate order.
    orderCandidates(store, features, slamTrackIndex, candidates);

    // 4. Gate constants, in normalized image units.
    const double f = util::at(frames, 0)->camera->getFocalLength();
    double testSigma = core.visualUpdateTestSigma / f;
    double rmseLimit = core.visualUpdateRmseLimit / f;
    const double updateSigma = core.visualUpdateSigma / f;
    const double minDistance = core.triangulationMinDistance;
    const double maxDistance = core.triangulationMaxDistance;
    const int n = ekf.stateSize();
    const Eigen::Index maxRows = Eigen::Index(double(n) * core.visualUpdateBatchRowsFactor + 0.5);
    const std::size_t minLength = std::size_t(std::max(core.minTrackLength, 0));
    const int mode = core.observationSelectionMode;
    const int coupling = slamParameters.slamVioCouplingMode;
    const bool mapCandidates = slamParameters.fixedMap && coupling == Coupling::MAP_POINT_CANDIDATES;

    // 5. Batch storage.
    const bool batched = core.batchVisualUpdates || !visualUpdateFrame;
    Eigen::Index rows = 0;
    if (batched) {
        jacobian_.setZero(maxRows, n);
        measured_.setZero(maxRows);
        predicted_.setZero(maxRows);
    }

    // 6. Candidates.
    int triangulated = 0;
    for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
        if (statistics_.enabled) statistics_.frameCandidates += 1;
        const tracker::Feature &feature = util::at(features, candidates[ci]);
        const int id = feature.id;
        const int slot = slotOf(id);
        const bool isFilterPoint = slot >= 0;
        int mapIndex = -1;
        if (mapCandidates) {
            const auto it = slamTrackIndex.find(id);
            if (it != slamTrackIndex.end()) mapIndex = it->second;
        }
        const bool forced = isFilterPoint || mapIndex != -1;

        bool stereo = trackerParameters.useStereo;
        if (core.limitStereoDepth && stereo && isGoodStatus(feature.status[0]) && isGoodStatus(feature.status[1]) &&
            stereoPointIsFar(ekf, store, frames, id))
            stereo = false;

        std::size_t length = 0;
        const std::uint8_t selectionKind = store.selectFrames(id, pairs_, mode, rng_, stereo, length);
        if (!forced && length < minLength) {
            recordOutcome(1);
            continue;
        }
        if (!forced && !visualUpdateFrame) continue;
        if (core.dropFailedTracks && failedBefore(id)) {
            failedTracks_.push_back(id);
            recordOutcome(2);
            continue;
        }

        rays_.clear();
        velocities_.clear();
        Eigen::VectorXd &z = batched ? measuredTrack_ : measured_;
        store.collectObservations(id, pairs_, rays_, velocities_, z);
        trailCameraPoses(ekf, frames, pairs_, poses_);
        const bool allStereo = (stereo && core.stereoInitialization)
                                   ? (store.collectStereoPoints(id, pairs_, poses_) ||
                                      trackerParameters.independentCameraTracks)
                                   : false;
        if (DebugHooks *h = hooks()) h->visualUpdateTrack(adapter, pairs_, hookRays());

        // Form the point.
        int kind;
        TriangulationStatus status;
        if (isFilterPoint || mapIndex != -1) {
            result_.point = isFilterPoint ? ekf.extraPoint(slot) : util::at(mapPoints, std::size_t(mapIndex)).position;
            result_.positionJacobians.clear();
            result_.orientationJacobians.clear();
            kind = isFilterPoint ? 2 : 3;
            status = TriangulationStatus::KNOWN_POINT;
        } else {
            input_.observations = pairs_;
            input_.rays = &rays_;
            input_.velocities = &velocities_;
            input_.poses = &poses_;
            input_.selectionKind = selectionKind;
            input_.allObservationsHaveStereoPoint = allStereo;
            input_.computeJacobians = true;
            input_.computeTimeShiftJacobian = core.estimateTimeShift;
            status = triangulator_.triangulateTrack(input_, result_, hooks());
            const double d = (result_.point - util::at(poses_, 0).center).norm();
            // Written so that a non-finite distance fails too.
            if (!(d >= minDistance && d <= maxDistance)) status = TriangulationStatus::OUT_OF_RANGE;
            if (status != TriangulationStatus::SUCCESS) {
                result_.positionJacobians.clear();
                result_.orientationJacobians.clear();
            }
            kind = 1;
            triangulated += 1;
        }
        counts.tried += 1;

        // Residual and Jacobian.
        Eigen::MatrixXd &H = batched ? jacobianTrack_ : jacobian_;
        Eigen::VectorXd &r = batched ? predictedTrack_ : predicted_;
        ProjectionJacobianInput projection;
        projection.point = &result_;
        projection.velocities = &velocities_;
        projection.poses = &poses_;
        projection.observations = &pairs_;
        projection.stateSize = n;
        projection.truncateColumns = !batched;
        projection.extraPointIndex = ekf.extraPointIndex(isFilterPoint ? slot : -1);
        projection.useTimeShift = core.estimateTimeShift;
        const int jacobianStatus = projectionJacobian(projection, H, r, ekf.stateLayout());

        // Gate and apply.
        int testResult;
        bool tested;
        if (jacobianStatus != 0 || (status != TriangulationStatus::SUCCESS && !forced)) {
            testResult = 1;
            tested = false;
        } else {
            tested = true;
            testResult = ekf.testMeasurement(H, r, z, testSigma, rmseLimit);
        }
        if (tested && testResult != 0) {
            // A rejection by the gate widens it for the rest of this frame.
            kind = 4;
            testSigma *= core.visualUpdateTestGrowth;
            rmseLimit *= core.visualUpdateTestGrowth;
        } else if (testResult == 0) {
            int newSlot = -1;
            if (!forced && trackingGood && length >= minLength && coupling != Coupling::SEED_FILTER_POINTS &&
                feature.cameraIndex[0] == 0 && (newSlot = store.allocateSlot(id)) >= 0) {
                ekf.resetExtraPoint(newSlot, result_.point);
            } else if (batched) {
                const Eigen::Index trackRows = H.rows();
                if (rows + trackRows > maxRows) {
                    applyBatch(ekf, rows, updateSigma);
                    rows = 0;
                }
                if (trackRows > maxRows) {
                    // Too tall for any batch: applied on its own, full width.
                    ekf.update(H, r, z, updateSigma);
                } else {
                    jacobian_.middleRows(rows, trackRows) = H;
                    measured_.segment(rows, trackRows) = measuredTrack_;
                    predicted_.segment(rows, trackRows) = predictedTrack_;
                    rows += trackRows;
                }
            } else {
                ekf.update(H, r, z, updateSigma);
            }
            counts.successful += 1;
            store.setUsed(id, pairs_, mode);
            backFillDepth(ekf, store, frames, id);
        }
        if (testResult == 0 && !batched) {
            if (DebugHooks *h = hooks()) h->visualUpdateApplied(adapter, pairs_, hookRays());
        }
        const bool dropped = core.dropFailedTracks && testResult != 0;
        if (dropped) {
            failedTracks_.push_back(id);
            counts.rejectedTrackIds.push_back(id);
        }
        if (visualization)
            visualize(*visualization, frames, feature, r, z, jacobianStatus, status, selectionKind, testResult == 0,
                      dropped);
        recordPointOutcome(status, jacobianStatus, testResult, tested);

        if ((core.maxSuccessfulVisualUpdates > 0 && counts.successful >= core.maxSuccessfulVisualUpdates) ||
            (core.maxTriangulatedTracks > 0 && triangulated >= core.maxTriangulatedTracks))
            break;

        if (feature.cameraIndex[0] == 0 && (status == TriangulationStatus::SUCCESS || forced)) {
            results.emplace_back();
            PointFeature &point = results.back();
            point.id = id;
            point.kind = kind;
            point.x = feature.point[0].x;
            point.y = feature.point[0].y;
            point.position = result_.point;
        }
    }

    // Apply what the batch gathered, keep the covariance symmetric and close
    // the frame's statistics.
    if (batched) applyBatch(ekf, rows, updateSigma);
    ekf.symmetrizeCovariance();
    previousFailedTracks_.swap(failedTracks_);
    closeFrameStatistics();
}

}  // namespace

std::unique_ptr<VisualUpdate> VisualUpdate::build(const Parameters &parameters) {
    return std::make_unique<VisualUpdateImplementation>(parameters);
}

}  // namespace odometry
