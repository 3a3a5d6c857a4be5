#include "odometry/tracks/visual_update.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <Eigen/Core>

#include "odometry/filter/chi_square_table.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/measurement_compression.hpp"
#include "odometry/filter/trail_camera_poses.hpp"
#include "odometry/tracks/output.hpp"
#include "odometry/tracks/slam_result_fusion.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/tracks/track_triangulator.hpp"
#include "odometry/tracks/vps_update.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/records/debug_api.hpp"
#include "tracker/records/frame_visualization.hpp"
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

/// Grows scratch to at least the given size; its contents are then undefined.
void growTo(Eigen::MatrixXd &m, Eigen::Index rows, Eigen::Index columns) {
    if (m.rows() < rows || m.cols() < columns) m.resize(std::max(m.rows(), rows), std::max(m.cols(), columns));
}
void growTo(Eigen::VectorXd &v, Eigen::Index size) {
    if (v.size() < size) v.resize(size);
}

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

    void update(EKF &ekf, TrackStore &store, const FrameInput &input, const FrameOutput &output) override;

private:
    /// The settings and running totals of one `update` call. Pixel-valued
    /// settings are in normalized image units.
    struct Pass {
        double testSigma = 0.0;
        double rmseLimit = 0.0;
        double updateSigma = 0.0;
        double minDistance = 0.0;
        double maxDistance = 0.0;
        int stateSize = 0;
        Eigen::Index maxRows = 0;
        std::size_t minLength = 0;
        int selectionMode = 0;
        int coupling = 0;
        bool mapCandidates = false;
        /// Tracks are stacked and applied together.
        bool batched = false;
        /// Rows of the batch in use.
        Eigen::Index rows = 0;
        /// Leading state columns the batch's rows touch (the others are zero).
        Eigen::Index columns = 0;
        int triangulated = 0;
    };

    /// One candidate track on its way through `update`.
    struct Candidate {
        const tracker::Feature *feature = nullptr;
        int id = -1;
        /// The extra point slot of a filter point, -1 otherwise.
        int slot = -1;
        /// The map point a candidate is taken from, -1 otherwise.
        int mapIndex = -1;
        /// A filter-point or map-point track: its point is known.
        bool forced = false;
        bool stereo = false;
        std::size_t length = 0;
        std::uint8_t selectionKind = 0;
        /// Every selected observation carries a stereo point.
        bool allStereo = false;
        int kind = 0;
        TriangulationStatus status = TriangulationStatus::SUCCESS;
        int jacobianStatus = 0;
        /// 0 passed; 1 not tested; otherwise the filter's rejection code.
        int testResult = 1;
        /// The factor on the update's noise variance for this track (see testCandidate).
        double noiseInflation = 1.0;
        bool tested = false;

        bool isFilterPoint() const { return slot >= 0; }
    };

    void resetFrame(const FrameOutput &output);
    void indexFilterPoints(const TrackStore &store);
    Pass beginPass(const EKF &ekf, const FrameInput &input);
    /// Returns false when the per-frame limits end the loop.
    bool processCandidate(EKF &ekf, TrackStore &store, const FrameInput &input, const FrameOutput &output,
                          const tracker::Feature &feature, Pass &pass);
    void describeCandidate(EKF &ekf, TrackStore &store, const FrameInput &input, const tracker::Feature &feature,
                           const Pass &pass, Candidate &candidate);
    /// False (and the outcome recorded) for a candidate that is passed over.
    bool admitCandidate(const FrameInput &input, const Pass &pass, const Candidate &candidate);
    void gatherObservations(EKF &ekf, TrackStore &store, const FrameInput &input, Candidate &candidate);
    void formPoint(const EKF &ekf, const FrameInput &input, Pass &pass, Candidate &candidate);
    void computeResidual(const EKF &ekf, const Pass &pass, Candidate &candidate);
    void testCandidate(EKF &ekf, Pass &pass, Candidate &candidate);
    void applyCandidate(EKF &ekf, TrackStore &store, const FrameInput &input, const FrameOutput &output,
                        Pass &pass, const Candidate &candidate);
    void reportCandidate(const FrameInput &input, const FrameOutput &output, const Pass &pass,
                         const Candidate &candidate);
    bool limitReached(const FrameOutput &output, const Pass &pass) const;
    void addResult(const FrameOutput &output, const Candidate &candidate) const;
    void finishPass(EKF &ekf, Pass &pass);

    /// The current track's measured rays, predicted rays and Jacobian: views
    /// of grow-only scratch (no allocation once the largest track was seen).
    Eigen::VectorBlock<Eigen::VectorXd> trackMeasured() { return measuredTrack_.head(trackRows_); }
    Eigen::VectorBlock<Eigen::VectorXd> trackPredicted() { return predictedTrack_.head(trackRows_); }
    Eigen::Block<Eigen::MatrixXd> trackJacobian() { return jacobianTrack_.topLeftCorner(trackRows_, trackColumns_); }
    /// The current track's Jacobian as B + F·G (EKF::JacobianFactors), views of grow-only scratch.
    ProjectionJacobianFactors trackFactorViews() {
        return {sparseTrack_.topLeftCorner(trackRows_, trackColumns_), leftTrack_.topLeftCorner(trackRows_, 3),
                rightTrack_.topLeftCorner(3, trackColumns_)};
    }

    /// The extra point slot of a filter-point track; -1 for any other track.
    int slotOf(int trackId) const {
        for (const auto &entry : pointSlotByTrack_)
            if (entry.first == trackId) return entry.second;
        return -1;
    }
    /// The median distance per row of the recent tracks at the update's
    /// noise, at least 1 (tracks noisier than it says, never quieter); 0
    /// until half the window is filled. The ring's values are kept sorted
    /// beside it (recordDistance), so this is a look-up.
    double trackDistanceScale() const {
        if (recentCount_ < recentDistances_.size() / 2) return 0.0;
        return std::max(sortedDistances_[recentCount_ / 2], 1.0);
    }
    /// Adds a distance per row to the ring of recent tracks, the oldest
    /// leaving a full ring; the sorted copy follows (one shift of at most the
    /// ring's length, no sort).
    void recordDistance(double perRow) {
        auto sortedEnd = sortedDistances_.begin() + std::ptrdiff_t(recentCount_);
        if (recentCount_ == recentDistances_.size()) {
            const double oldest = recentDistances_[recentNext_];
            auto at = std::lower_bound(sortedDistances_.begin(), sortedEnd, oldest);
            std::copy(at + 1, sortedEnd, at);
            --sortedEnd;
        } else {
            ++recentCount_;
        }
        auto at = std::upper_bound(sortedDistances_.begin(), sortedEnd, perRow);
        std::copy_backward(at, sortedEnd, sortedEnd + 1);
        *at = perRow;
        recentDistances_[recentNext_] = perRow;
        recentNext_ = (recentNext_ + 1) % recentDistances_.size();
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
    void applyBatch(EKF &ekf, Pass &pass);
    void compressBatch(Pass &pass);
    void backFillDepth(const EKF &ekf, TrackStore &store, const std::vector<tracker::Frame *> &frames, int trackId);
    void visualize(FrameVisualization &visualization, const std::vector<tracker::Frame *> &frames,
                   const tracker::Feature &feature, const Eigen::Ref<const Eigen::VectorXd> &predicted,
                   const Eigen::Ref<const Eigen::VectorXd> &measured, int jacobianStatus, TriangulationStatus status, std::uint8_t selectionKind, bool accepted,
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
    /// Distances per row of the last tracks the gate passed (a ring; ten
    /// frames at the default five tracks per frame).
    std::array<double, 50> recentDistances_{};
    /// The ring's first recentCount_ values in ascending order.
    std::array<double, 50> sortedDistances_{};
    std::size_t recentNext_ = 0, recentCount_ = 0;

    // Scratch kept across calls for its storage.
    std::vector<int> failedTracks_;
    /// (track id, slot) of the filter points; a later slot of the same id wins.
    std::vector<std::pair<int, int>> pointSlotByTrack_;
    /// The batch of a batched pass (its top rows in use).
    Eigen::VectorXd measured_, predicted_;
    Eigen::MatrixXd jacobian_;
    Eigen::VectorXd compressionWork_;
    /// The current track (trackRows_ x trackColumns_ in use).
    Eigen::VectorXd measuredTrack_, predictedTrack_;
    Eigen::MatrixXd jacobianTrack_;
    Eigen::MatrixXd sparseTrack_, leftTrack_, rightTrack_;
    Eigen::Index trackRows_ = 0, trackColumns_ = 0;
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
    store.collectObservations(trackId, pairs_, rays_, velocities_);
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

void VisualUpdateImplementation::compressBatch(Pass &pass) {
    // Stacked tracks become at most as many rows as they touch columns, with
    // the same information about the state: room for more tracks in the batch.
    pass.rows = compressMeasurements(jacobian_.topLeftCorner(pass.rows, pass.columns), predicted_.head(pass.rows),
                                     measured_.head(pass.rows), compressionWork_);
}

void VisualUpdateImplementation::applyBatch(EKF &ekf, Pass &pass) {
    if (pass.rows <= 0) return;
    if (pass.rows > pass.columns) compressBatch(pass);
    if (pass.rows > 0)
        ekf.update(jacobian_.topLeftCorner(pass.rows, pass.columns), predicted_.head(pass.rows),
                   measured_.head(pass.rows), pass.updateSigma);
    pass.rows = 0;
    pass.columns = 0;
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
                                           const tracker::Feature &feature,
                                           const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                           const Eigen::Ref<const Eigen::VectorXd> &measured, int jacobianStatus,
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

void VisualUpdateImplementation::resetFrame(const FrameOutput &output) {
    output.results->clear();
    failedTracks_.clear();
    VisualUpdateStats &counts = *output.counts;
    counts.tried = 0;
    counts.successful = 0;
    counts.rejectedTrackIds.clear();
}

void VisualUpdateImplementation::indexFilterPoints(const TrackStore &store) {
    // A free slot (-1) names no track.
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
}

VisualUpdateImplementation::Pass VisualUpdateImplementation::beginPass(const EKF &ekf, const FrameInput &input) {
    const CoreParameters &core = parameters_.odometry;
    const SlamParameters &slamParameters = parameters_.slam;
    Pass pass;
    const double f = util::at(*input.frames, 0)->camera->getFocalLength();
    pass.testSigma = core.visualUpdateTestSigma / f;
    pass.rmseLimit = core.visualUpdateRmseLimit / f;
    pass.updateSigma = core.visualUpdateSigma / f;
    pass.minDistance = core.triangulationMinDistance;
    pass.maxDistance = core.triangulationMaxDistance;
    pass.stateSize = ekf.stateSize();
    pass.maxRows = Eigen::Index(double(pass.stateSize) * core.visualUpdateBatchRowsFactor + 0.5);
    pass.minLength = std::size_t(std::max(core.minTrackLength, 0));
    pass.selectionMode = core.observationSelectionMode;
    pass.coupling = slamParameters.slamVioCouplingMode;
    pass.mapCandidates = slamParameters.fixedMap && pass.coupling == Coupling::MAP_POINT_CANDIDATES;
    pass.batched = core.batchVisualUpdates || !input.visualUpdateFrame;
    if (pass.batched) {
        growTo(jacobian_, pass.maxRows, pass.stateSize);
        growTo(measured_, pass.maxRows);
        growTo(predicted_, pass.maxRows);
        jacobian_.topLeftCorner(pass.maxRows, pass.stateSize).setZero();
        measured_.head(pass.maxRows).setZero();
        predicted_.head(pass.maxRows).setZero();
    }
    return pass;
}

void VisualUpdateImplementation::describeCandidate(EKF &ekf, TrackStore &store, const FrameInput &input,
                                                   const tracker::Feature &feature, const Pass &pass,
                                                   Candidate &candidate) {
    const CoreParameters &core = parameters_.odometry;
    candidate.feature = &feature;
    candidate.id = feature.id;
    candidate.slot = slotOf(candidate.id);
    if (pass.mapCandidates) {
        const auto it = input.slamTrackIndex->find(candidate.id);
        if (it != input.slamTrackIndex->end()) candidate.mapIndex = it->second;
    }
    candidate.forced = candidate.isFilterPoint() || candidate.mapIndex != -1;

    candidate.stereo = parameters_.tracker.useStereo;
    if (core.limitStereoDepth && candidate.stereo && isGoodStatus(feature.status[0]) &&
        isGoodStatus(feature.status[1]) && stereoPointIsFar(ekf, store, *input.frames, candidate.id))
        candidate.stereo = false;

    candidate.selectionKind =
        store.selectFrames(candidate.id, pairs_, pass.selectionMode, rng_, candidate.stereo, candidate.length);
}

bool VisualUpdateImplementation::admitCandidate(const FrameInput &input, const Pass &pass,
                                                const Candidate &candidate) {
    if (!candidate.forced && candidate.length < pass.minLength) {
        recordOutcome(1);
        return false;
    }
    if (!candidate.forced && !input.visualUpdateFrame) return false;
    if (parameters_.odometry.dropFailedTracks && failedBefore(candidate.id)) {
        failedTracks_.push_back(candidate.id);
        recordOutcome(2);
        return false;
    }
    return true;
}

void VisualUpdateImplementation::gatherObservations(EKF &ekf, TrackStore &store, const FrameInput &input,
                                                    Candidate &candidate) {
    rays_.clear();
    velocities_.clear();
    store.collectObservations(candidate.id, pairs_, rays_, velocities_);
    trackRows_ = Eigen::Index(2 * rays_.size());
    growTo(measuredTrack_, trackRows_);
    for (std::size_t k = 0; k < rays_.size(); ++k) measuredTrack_.segment<2>(Eigen::Index(2 * k)) = rays_[k];
    trailCameraPoses(ekf, *input.frames, pairs_, poses_);
    candidate.allStereo = (candidate.stereo && parameters_.odometry.stereoInitialization)
                              ? (store.collectStereoPoints(candidate.id, pairs_, poses_) ||
                                 parameters_.tracker.independentCameraTracks)
                              : false;
    if (DebugHooks *h = hooks()) h->visualUpdateTrack(*input.adapter, pairs_, hookRays());
}

void VisualUpdateImplementation::formPoint(const EKF &ekf, const FrameInput &input, Pass &pass,
                                           Candidate &candidate) {
    if (candidate.forced) {
        result_.point = candidate.isFilterPoint()
                            ? ekf.extraPoint(candidate.slot)
                            : util::at(*input.mapPoints, std::size_t(candidate.mapIndex)).position;
        result_.positionJacobians.clear();
        result_.orientationJacobians.clear();
        candidate.kind = candidate.isFilterPoint() ? 2 : 3;
        candidate.status = TriangulationStatus::KNOWN_POINT;
        return;
    }
    input_.observations = pairs_;
    input_.rays = &rays_;
    input_.velocities = &velocities_;
    input_.poses = &poses_;
    input_.selectionKind = candidate.selectionKind;
    input_.allObservationsHaveStereoPoint = candidate.allStereo;
    input_.computeJacobians = true;
    input_.computeTimeShiftJacobian = parameters_.odometry.estimateTimeShift;
    TriangulationStatus status = triangulator_.triangulateTrack(input_, result_, hooks());
    const double d = (result_.point - util::at(poses_, 0).center).norm();
    // Written so that a non-finite distance fails too.
    if (!(d >= pass.minDistance && d <= pass.maxDistance)) status = TriangulationStatus::OUT_OF_RANGE;
    if (status != TriangulationStatus::SUCCESS) {
        result_.positionJacobians.clear();
        result_.orientationJacobians.clear();
    }
    candidate.kind = 1;
    candidate.status = status;
    pass.triangulated += 1;
}

void VisualUpdateImplementation::computeResidual(const EKF &ekf, const Pass &pass, Candidate &candidate) {
    ProjectionJacobianInput projection;
    projection.point = &result_;
    projection.velocities = &velocities_;
    projection.poses = &poses_;
    projection.observations = &pairs_;
    projection.stateSize = pass.stateSize;
    // Batched tracks too: they are stacked into rows whose other columns are zero.
    projection.truncateColumns = true;
    projection.extraPointIndex = ekf.extraPointIndex(candidate.isFilterPoint() ? candidate.slot : -1);
    projection.useTimeShift = parameters_.odometry.estimateTimeShift;
    trackColumns_ = projectionJacobianColumns(projection, ekf.stateLayout());
    growTo(jacobianTrack_, trackRows_, trackColumns_);
    growTo(sparseTrack_, trackRows_, trackColumns_);
    growTo(leftTrack_, trackRows_, 3);
    growTo(rightTrack_, 3, trackColumns_);
    growTo(predictedTrack_, trackRows_);
    ProjectionJacobianFactors factors = trackFactorViews();
    candidate.jacobianStatus =
        projectionJacobian(projection, trackJacobian(), trackPredicted(), ekf.stateLayout(), factors);
}

void VisualUpdateImplementation::testCandidate(EKF &ekf, Pass &pass, Candidate &candidate) {
    if (candidate.jacobianStatus != 0 || (candidate.status != TriangulationStatus::SUCCESS && !candidate.forced)) {
        candidate.testResult = 1;
        candidate.tested = false;
        return;
    }
    candidate.tested = true;
    // The gate's products through the track's factors (the point's few
    // columns and each observation's own pose): several times cheaper than
    // through the dense H, and the update reuses them.
    const ProjectionJacobianFactors views = trackFactorViews();
    const EKF::JacobianFactors factors{views.sparse, views.left, views.right};
    candidate.testResult = ekf.testFactoredMeasurement(trackJacobian(), factors, trackPredicted(), trackMeasured(),
                                                       pass.testSigma, pass.rmseLimit);
    if (candidate.testResult == 0) {
        // The gate tests with its own, wider noise; the update weighs the
        // track with the update's. A track the gate passes can still be far
        // beyond what the update's noise explains, and beyond what the other
        // tracks show (a mistracked observation: thousands of times its χ²
        // quantile where the others sit at a few times it); the update would
        // then move the state by as many standard deviations, along whatever
        // it knows least (early on: tilt and accelerometer bias together).
        // Such a track is applied with its noise scaled up until its distance
        // is the quantile at the noise the recent tracks show: it still
        // counts, but no more than its residual admits. The tracks' own scale
        // (the median distance per row) keeps a state that is off from
        // looking like a frame of outliers.
        const double distance = ekf.gatedDistance(pass.updateSigma);
        if (std::isfinite(distance)) {
            const double quantile = chiSquare95(int(trackRows_));
            const double scale = trackDistanceScale();
            if (scale > 0.0 && distance > scale * quantile) candidate.noiseInflation = distance / (scale * quantile);
            recordDistance(distance / double(trackRows_));
        }
    } else {
        // A rejection by the gate widens it for the rest of this frame.
        const double growth = parameters_.odometry.visualUpdateTestGrowth;
        candidate.kind = 4;
        pass.testSigma *= growth;
        pass.rmseLimit *= growth;
    }
}

void VisualUpdateImplementation::applyCandidate(EKF &ekf, TrackStore &store, const FrameInput &input,
                                                const FrameOutput &output, Pass &pass, const Candidate &candidate) {
    const auto H = trackJacobian();
    const auto r = trackPredicted();
    const auto z = trackMeasured();
    const double sigma = pass.updateSigma * std::sqrt(candidate.noiseInflation);
    const tracker::Feature &feature = *candidate.feature;
    int newSlot = -1;
    if (!candidate.forced && input.trackingGood && candidate.length >= pass.minLength &&
        pass.coupling != Coupling::SEED_FILTER_POINTS && feature.cameraIndex[0] == 0 &&
        (newSlot = store.allocateSlot(candidate.id)) >= 0) {
        ekf.resetExtraPoint(newSlot, result_.point);
    } else if (pass.batched) {
        const Eigen::Index trackRows = H.rows();
        // A full batch is first compressed; only when that leaves no room is it applied.
        if (pass.rows + trackRows > pass.maxRows && pass.rows > 0) compressBatch(pass);
        if (pass.rows + trackRows > pass.maxRows) applyBatch(ekf, pass);
        if (trackRows > pass.maxRows) {
            // Too tall for any batch: applied on its own.
            ekf.update(H, r, z, sigma);
        } else {
            // The batch has one noise: a track's scaled noise is its rows
            // (Jacobian and residual) divided by the same factor.
            const double w = 1.0 / std::sqrt(candidate.noiseInflation);
            jacobian_.block(pass.rows, 0, trackRows, H.cols()) = w * H;
            jacobian_.block(pass.rows, H.cols(), trackRows, pass.stateSize - H.cols()).setZero();
            measured_.segment(pass.rows, trackRows) = w * z;
            predicted_.segment(pass.rows, trackRows) = w * r;
            pass.rows += trackRows;
            pass.columns = std::max(pass.columns, H.cols());
        }
    } else {
        ekf.update(H, r, z, sigma);
    }
    output.counts->successful += 1;
    store.setUsed(candidate.id, pairs_, pass.selectionMode);
    backFillDepth(ekf, store, *input.frames, candidate.id);
}

void VisualUpdateImplementation::reportCandidate(const FrameInput &input, const FrameOutput &output,
                                                 const Pass &pass, const Candidate &candidate) {
    const bool accepted = candidate.testResult == 0;
    if (accepted && !pass.batched) {
        if (DebugHooks *h = hooks()) h->visualUpdateApplied(*input.adapter, pairs_, hookRays());
    }
    const bool dropped = parameters_.odometry.dropFailedTracks && !accepted;
    if (dropped) {
        failedTracks_.push_back(candidate.id);
        output.counts->rejectedTrackIds.push_back(candidate.id);
    }
    if (input.visualization)
        visualize(*input.visualization, *input.frames, *candidate.feature, trackPredicted(), trackMeasured(),
                  candidate.jacobianStatus, candidate.status, candidate.selectionKind, accepted, dropped);
    recordPointOutcome(candidate.status, candidate.jacobianStatus, candidate.testResult, candidate.tested);
}

bool VisualUpdateImplementation::limitReached(const FrameOutput &output, const Pass &pass) const {
    const CoreParameters &core = parameters_.odometry;
    return (core.maxSuccessfulVisualUpdates > 0 && output.counts->successful >= core.maxSuccessfulVisualUpdates) ||
           (core.maxTriangulatedTracks > 0 && pass.triangulated >= core.maxTriangulatedTracks);
}

void VisualUpdateImplementation::addResult(const FrameOutput &output, const Candidate &candidate) const {
    const tracker::Feature &feature = *candidate.feature;
    if (feature.cameraIndex[0] != 0 || (candidate.status != TriangulationStatus::SUCCESS && !candidate.forced)) return;
    output.results->emplace_back();
    PointFeature &point = output.results->back();
    point.id = candidate.id;
    point.kind = candidate.kind;
    point.x = feature.point[0].x;
    point.y = feature.point[0].y;
    point.position = result_.point;
}

bool VisualUpdateImplementation::processCandidate(EKF &ekf, TrackStore &store, const FrameInput &input,
                                                  const FrameOutput &output, const tracker::Feature &feature,
                                                  Pass &pass) {
    if (statistics_.enabled) statistics_.frameCandidates += 1;
    Candidate candidate;
    describeCandidate(ekf, store, input, feature, pass, candidate);
    if (!admitCandidate(input, pass, candidate)) return true;

    gatherObservations(ekf, store, input, candidate);
    formPoint(ekf, input, pass, candidate);
    output.counts->tried += 1;
    computeResidual(ekf, pass, candidate);
    testCandidate(ekf, pass, candidate);
    if (candidate.testResult == 0) applyCandidate(ekf, store, input, output, pass, candidate);
    reportCandidate(input, output, pass, candidate);

    // The track that reaches a limit is applied but not listed.
    if (limitReached(output, pass)) return false;
    addResult(output, candidate);
    return true;
}

void VisualUpdateImplementation::finishPass(EKF &ekf, Pass &pass) {
    // Apply what the batch gathered, keep the covariance symmetric and close
    // the frame's statistics.
    if (pass.batched) applyBatch(ekf, pass);
    ekf.symmetrizeCovariance();
    previousFailedTracks_.swap(failedTracks_);
    closeFrameStatistics();
}

void VisualUpdateImplementation::update(EKF &ekf, TrackStore &store, const FrameInput &input,
                                        const FrameOutput &output) {
    resetFrame(output);
    indexFilterPoints(store);
    std::vector<std::size_t> &candidates = *output.candidates;
    orderCandidates(store, *input.features, *input.slamTrackIndex, candidates);
    Pass pass = beginPass(ekf, input);
    for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
        if (!processCandidate(ekf, store, input, output, util::at(*input.features, candidates[ci]), pass)) break;
    }
    finishPass(ekf, pass);
}

}  // namespace

std::unique_ptr<VisualUpdate> VisualUpdate::build(const Parameters &parameters) {
    return std::make_unique<VisualUpdateImplementation>(parameters);
}

}  // namespace odometry
