/*
 * Marks tracks whose motion between two frames does not fit a common camera motion as OUTLIER.
 * Tracks seen by a pair of overlapping cameras are gathered and checked first, then the remaining
 * ones camera by camera. Each set goes through checkSet, which picks stereo PnP, the upright
 * estimator or the single-camera choice between a pure rotation and a five-point model, and leaves
 * its verdict in `mask`. A set for which no model is found is rejected whole. The working lists
 * are members refilled for every set, so one object can serve only one call at a time.
 */
#include "tracker/ransac_pipeline.hpp"

#include <algorithm>

#include <random>

#include <opencv2/calib3d.hpp>

#include "parameters/parameters.hpp"
#include "theia/pose_estimators.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/geometry/triangulation.hpp"
#include "tracker/rot_ransac.hpp"
#include "tracker/stereo_upright2p.hpp"
#include "util/checked.hpp"

namespace tracker {
namespace {

Eigen::Vector2d toVector(const Feature::Point &p) { return Eigen::Vector2d(p.x, p.y); }

// Keeps a reference to the tracker parameters, so the parameters given at construction must
// outlive the object. The random state also lives on between calls: the same input given twice may
// draw different samples, while a new object fed the same sequence starts again from the seed.
class RansacPipelineImplementation final : public RansacPipeline {
public:
    // In the initialisers `parameters` means the argument; in the methods it means the member,
    // which is only its tracker part. The upright estimator exists only if its flag is set here.
    explicit RansacPipelineImplementation(const odometry::Parameters &parameters)
        : parameters(parameters.tracker),
          engine(std::uint32_t(parameters.tracker.ransacSeed)),
          rotRansac(RotRansac::build(parameters)),
          upright(parameters.tracker.useUprightRansac ? StereoUpright2p::build(parameters) : nullptr) {
        const odometry::TrackerParameters &p = parameters.tracker;
        // The settings are prepared now, but the two estimators that use them are created at their
        // first use and then kept.
        fivePointSettings = ransacStageSettings(p, p.trackerRansacErrorThreshold, p.trackerRansacFailureProbability,
            p.trackerRansacMinIterations, p.trackerRansacMaxIterations, p.trackerRansacUseMle);
        pnpSettings = ransacStageSettings(p, p.pnpRansacErrorThreshold, p.pnpRansacFailureProbability,
            p.pnpRansacMinIterations, p.pnpRansacMaxIterations, p.pnpRansacUseMle);
        // The working lists hold at most one entry per track: sized for twice
        // the target track count at once, so that sets growing over a run do
        // not reallocate them frame after frame (beyond that they still grow).
        const std::size_t tracks = std::size_t(std::max(128, 2 * p.targetFeatureCount));
        for (Result *result : {&last, &rotation, &fivePoint}) result->flags.reserve(tracks);
        handled.reserve(tracks);
        setIndices.reserve(tracks);
        for (int k = 0; k < 2; ++k) {
            previousPoints[k].reserve(tracks);
            currentPoints[k].reserve(tracks);
        }
        mask.reserve(tracks);
        relativeCorrespondences.reserve(tracks);
        pnpCorrespondences.reserve(tracks);
        correspondenceIndices.reserve(tracks);
        inlierMark.reserve(tracks);
        summary.inliers.reserve(tracks);
    }

    // The two track lists run in parallel: index i is the same track in both. `overlaps` must not
    // be null, whereas `posePrediction` may be. Statuses are only ever changed to OUTLIER; tracks
    // that pass stay as they were.
    void run(const std::vector<Feature> &previousTracks, std::vector<Feature> &currentTracks,
             const std::vector<const Frame *> &previousFrames, const std::vector<const Frame *> &currentFrames,
             const std::vector<OverlapRect> *overlaps, const Eigen::Matrix4d *posePrediction) override {
        // With every check switched off, the statuses and the last result stay untouched.
        if (!parameters.useStereoPnpRansac && !parameters.useUprightRansac && !parameters.useMonoRansac) return;
        // Marks the tracks taken into a stereo set, so that the single-camera pass does not judge
        // them again.
        handled.assign(currentTracks.size(), 0);

        for (const OverlapRect &overlap : *overlaps) {
            const int a = overlap.frameIndex;
            const int b = overlap.otherFrameIndex;
            // A pair listed in both orders, (0, 1) and (1, 0), is checked once, and a camera is
            // not paired with itself.
            if (a >= b) continue;
            clearSet();
            for (std::size_t i = 0; i < currentTracks.size(); ++i) {
                const Feature &current = currentTracks[i];
                if (current.cameraIndex[0] != a || current.cameraIndex[1] != b) continue;
                // A track joins a stereo set only if both points are good in both frames.
                // Otherwise it stays unhandled and may still be checked by its first camera below.
                if (!isGoodStatus(current.status[0]) || !isGoodStatus(current.status[1])) continue;
                const Feature &previous = util::at(previousTracks, i);
                if (!isGoodStatus(previous.status[0]) || !isGoodStatus(previous.status[1])) continue;
                setIndices.push_back(i);
                previousPoints[0].push_back(previous.point[0]);
                currentPoints[0].push_back(current.point[0]);
                previousPoints[1].push_back(previous.point[1]);
                currentPoints[1].push_back(current.point[1]);
                handled[i] = 1;
            }
            // Needed as well as cheap: the inlier ratios divide by the size of the set.
            if (setIndices.empty()) continue;
            setFrames.clear();
            setFrames.push_back(util::at(previousFrames, std::size_t(a)));
            setFrames.push_back(util::at(previousFrames, std::size_t(b)));
            setCurrentFrames.clear();
            setCurrentFrames.push_back(util::at(currentFrames, std::size_t(a)));
            setCurrentFrames.push_back(util::at(currentFrames, std::size_t(b)));
            // The entries point at the member lists, so those must not be refilled until checkSet
            // has returned.
            pairs.clear();
            pairs.push_back({&previousPoints[0], &currentPoints[0]});
            pairs.push_back({&previousPoints[1], &currentPoints[1]});
            const bool ok = checkSet(posePrediction);
            // k counts within the set and setIndices leads back to the track. A rejected stereo
            // track loses both points, as the pair was judged as one.
            for (std::size_t k = 0; k < setIndices.size(); ++k) {
                if (!ok || !mask[k]) {
                    Feature &f = currentTracks[setIndices[k]];
                    f.status[0] = OUTLIER;
                    f.status[1] = OUTLIER;
                }
            }
        }

        // The remaining tracks, grouped by the camera of their first point. Only status[0] is
        // changed here, because the second point takes no part in this check.
        for (std::size_t c = 0; c < previousFrames.size(); ++c) {
            clearSet();
            for (std::size_t i = 0; i < currentTracks.size(); ++i) {
                const Feature &current = currentTracks[i];
                if (handled[i] || current.cameraIndex[0] != int(c) || !isGoodStatus(current.status[0])) continue;
                const Feature &previous = util::at(previousTracks, i);
                setIndices.push_back(i);
                previousPoints[0].push_back(previous.point[0]);
                currentPoints[0].push_back(current.point[0]);
            }
            if (setIndices.empty()) continue;
            setFrames.clear();
            setFrames.push_back(previousFrames[c]);
            setCurrentFrames.clear();
            setCurrentFrames.push_back(util::at(currentFrames, c));
            pairs.clear();
            pairs.push_back({&previousPoints[0], &currentPoints[0]});
            const bool ok = checkSet(posePrediction);
            for (std::size_t k = 0; k < setIndices.size(); ++k) {
                if (!ok || !mask[k]) currentTracks[setIndices[k]].status[0] = OUTLIER;
            }
        }
    }

    // Describes the set that last recorded a result, not the whole run: each later set that
    // records one overwrites it.
    const Result &lastResult() const override { return last; }

private:
    // Clearing keeps the capacity, so refilling does not allocate until a set outgrows it.
    void clearSet() {
        setIndices.clear();
        for (int k = 0; k < 2; ++k) {
            previousPoints[k].clear();
            currentPoints[k].clear();
        }
    }

    // Method choice for the set in setFrames / setCurrentFrames / pairs; fills `mask`.
    bool checkSet(const Eigen::Matrix4d *posePrediction) {
        const std::size_t n = pairs[0].previous->size();
        mask.assign(n, false);
        const bool stereo = setFrames.size() >= 2;
        if (parameters.useStereoPnpRansac && stereo) return stereoPnp();
        if (parameters.useUprightRansac && stereo && posePrediction != nullptr) {
            // The estimator was built only if the flag was on at construction, so the flag must
            // not be switched on later.
            return upright->estimate(setFrames, setCurrentFrames, pairs, posePrediction, last, mask);
        }
        if (!parameters.useMonoRansac) {
            // Without a single-camera check the set is kept whole.
            mask.assign(n, true);
            return true;
        }
        // For a stereo set that gets here the points of the first camera decide alone.
        selectSingleCamera(*pairs[0].previous, *pairs[0].current, *setFrames[0]->camera, *setCurrentFrames[0]->camera);
        // Method 0 means that neither model was good enough.
        if (last.method == 0) return false;
        for (std::size_t i = 0; i < n; ++i) mask[i] = last.flags[i] == TRACKED;
        return true;
    }

    // Triangulates each track from the previous stereo pair, giving 3D points in the previous
    // first camera's coordinates, then looks for the pose from which the current first camera sees
    // them. The current second camera's points are not used. A track that drops out on the way
    // keeps its false in `mask` and so becomes an outlier.
    bool stereoPnp() {
        const Frame &previousA = *setFrames[0];
        const Frame &previousB = *setFrames[1];
        const Frame &currentA = *setCurrentFrames[0];
        // Goes from the second camera to the IMU and on to the first camera.
        const Eigen::Matrix4d bToA = previousA.getImuToCamera() * previousB.getImuToCamera().inverse();
        pnpCorrespondences.clear();
        correspondenceIndices.clear();
        const std::size_t n = pairs[0].previous->size();
        for (std::size_t i = 0; i < n; ++i) {
            Eigen::Vector2d p, q, f;
            if (!previousA.camera->pixelToNormalized(toVector((*pairs[0].previous)[i]), p)) continue;
            if (!previousB.camera->pixelToNormalized(toVector((*pairs[1].previous)[i]), q)) continue;
            Eigen::Vector3d inverseDepth;
            if (!odometry::triangulateTwoView(p, q, bToA, inverseDepth)) continue;
            // The triangulation gives x/z, y/z and 1/z. For example (0.1, 0.2, 0.5) becomes the
            // point (0.2, 0.4, 2).
            const Eigen::Vector3d X(inverseDepth.x() / inverseDepth.z(), inverseDepth.y() / inverseDepth.z(),
                                    1.0 / inverseDepth.z());
            // Written as a negation so that a NaN depth is dropped too, along with points behind
            // the camera.
            if (!(X.z() > 0.0)) continue;
            if (!currentA.camera->pixelToNormalized(toVector((*pairs[0].current)[i]), f)) continue;
            theia::FeatureCorrespondence2D3D c;
            c.feature = f;
            c.worldPoint = X;
            pnpCorrespondences.push_back(c);
            // Skipped tracks make the correspondence list shorter than the set; this records which
            // set entry each correspondence came from, for reading the inliers back.
            correspondenceIndices.push_back(i);
        }
        // Three points are the fewest that determine a calibrated pose.
        if (pnpCorrespondences.size() < 3) return false;
        // Created once and reused, so later changes to the settings would have no effect on it.
        if (!pnpEstimator) pnpEstimator = theia::ReusableCalibratedAbsolutePoseEstimator::Create(pnpSettings, theia::kRansac);
        theia::CalibratedAbsolutePose pose;
        if (!pnpEstimator->Estimate(pnpCorrespondences, &pose, &summary) || !summary.modelFound) return false;
        last.method = 2;
        last.inlierCount = summary.inliers.size();
        for (int k : summary.inliers) mask[correspondenceIndices[std::size_t(k)]] = true;
        return true;
    }

    // Fits a pure rotation first, and the five-point model only if the rotation leaves enough
    // tracks unexplained. The winner is copied to `last`, with method 0 if neither reaches the
    // minimum inlier ratio. The set must not be empty.
    void selectSingleCamera(const std::vector<Feature::Point> &previous, const std::vector<Feature::Point> &current,
                            const Camera &previousCamera, const Camera &currentCamera) {
        const std::size_t n = previous.size();
        rotation.flags.assign(n, TRACKED);
        rotation.method = 0;
        rotation.inlierCount = 0;
        // A single track gets neither model, since the five-point check needs five, so a set of
        // one is rejected.
        if (n >= 2) {
            rotRansac->estimate(previous, current, previousCamera, currentCamera, rotation.flags, rotation.inlierCount,
                                engine);
            rotation.method = 1;
        }
        // The comparison is strict: with a ratio of 0.9 and 100 tracks, 90 inliers are not enough
        // and 91 are. An explained set saves the cost of the five-point model.
        const bool explained = double(rotation.inlierCount) > double(n) * parameters.rotationOnlyAcceptRatio;
        const bool fivePointOk = !explained && checkFivePoint(previous, current, previousCamera, currentCamera);
        const double rotationRatio = double(rotation.inlierCount) / double(n);
        // If the five-point check was skipped, this count is left from an earlier set. The value
        // may be used only together with fivePointOk, as the next line does.
        const double fivePointRatio = double(fivePoint.inlierCount) / double(n);
        const bool fivePointQualifies = fivePointOk && fivePointRatio >= parameters.ransacMinInlierRatio;

        const Result *chosen = nullptr;
        // Rotation is the default once it qualifies, as the simpler model. The five-point model
        // replaces it only with a clear lead: at a prefer ratio of 0.8 and 100 five-point inliers,
        // 80 rotation inliers lose and 81 win.
        if (n >= 2 && rotationRatio >= parameters.ransacMinInlierRatio) {
            chosen = &rotation;
            if (fivePointQualifies && !explained &&
                double(rotation.inlierCount) <= double(fivePoint.inlierCount) * parameters.rotationOnlyPreferRatio) {
                chosen = &fivePoint;
            }
        } else if (fivePointQualifies) {
            chosen = &fivePoint;
        }
        if (chosen == nullptr) {
            last.method = 0;
            last.inlierCount = 0;
            last.flags.clear();
            return;
        }
        // Copied and not moved, so that the candidates and `last` each keep their reserved
        // storage.
        last.method = chosen->method;
        last.inlierCount = chosen->inlierCount;
        last.flags.assign(chosen->flags.begin(), chosen->flags.end());
    }

    // Fits an essential matrix to the set and marks what does not fit in fivePoint.flags. Returns
    // false with method 0 if there are too few usable points or the sample consensus finds no
    // model; the flags then mean nothing.
    bool checkFivePoint(const std::vector<Feature::Point> &previous, const std::vector<Feature::Point> &current,
                        const Camera &previousCamera, const Camera &currentCamera) {
        const std::size_t n = previous.size();
        fivePoint.flags.assign(n, TRACKED);
        fivePoint.method = 0;
        fivePoint.inlierCount = 0;
        relativeCorrespondences.clear();
        correspondenceIndices.clear();
        for (std::size_t i = 0; i < n; ++i) {
            theia::FeatureCorrespondence c;
            if (!previousCamera.pixelToNormalized(toVector(previous[i]), c.feature1) ||
                !currentCamera.pixelToNormalized(toVector(current[i]), c.feature2)) {
                // A point that cannot be normalised is an outlier and still counts in the size of
                // the set. With 100 tracks, 10 of them unusable and 80 inliers, the ratio is 0.8
                // and not 80 / 90.
                fivePoint.flags[i] = OUTLIER;
                continue;
            }
            relativeCorrespondences.push_back(c);
            correspondenceIndices.push_back(i);
        }
        const std::size_t m = relativeCorrespondences.size();
        // The five-point method needs five correspondences for one sample.
        if (m < 5) return false;

        if (parameters.fivePointSampleConsensus) {
            theia::RelativePose pose;
            if (!fivePointEstimator)
                fivePointEstimator = theia::ReusableRelativePoseEstimator::Create(fivePointSettings, theia::kRansac);
            fivePointEstimator->Estimate(relativeCorrespondences, &pose, &summary);
            // The returned pose is not used; only whether a model was found and its inliers
            // matter.
            if (!summary.modelFound) return false;
            inlierMark.assign(m, 0);
            for (int k : summary.inliers) inlierMark[std::size_t(k)] = 1;
        } else {
            // One row per correspondence with x and y as two channels. create() keeps the old
            // memory if the size has not changed.
            previousMat.create(int(m), 1, CV_64FC2);
            currentMat.create(int(m), 1, CV_64FC2);
            for (std::size_t k = 0; k < m; ++k) {
                previousMat.at<cv::Vec2d>(int(k)) = {relativeCorrespondences[k].feature1.x(),
                                                     relativeCorrespondences[k].feature1.y()};
                currentMat.at<cv::Vec2d>(int(k)) = {relativeCorrespondences[k].feature2.x(),
                                                    relativeCorrespondences[k].feature2.y()};
            }
            // The points are already normalised, hence focal length 1 and centre (0, 0). The
            // threshold is therefore in normalised units and not in pixels.
            cv::findEssentialMat(previousMat, currentMat, 1.0, cv::Point2d(0, 0), cv::RANSAC,
                                 parameters.essentialMatConfidence, parameters.essentialMatThreshold,
                                 parameters.essentialMatMaxIterations, cvMask);
            inlierMark.assign(m, 0);
            // An empty mask leaves every mark at 0, so all tracks become outliers and the inlier
            // count is 0.
            if (!cvMask.empty()) {
                for (std::size_t k = 0; k < m; ++k) inlierMark[k] = cvMask.at<std::uint8_t>(int(k)) != 0 ? 1 : 0;
            }
        }
        // Leads the marks of the shorter correspondence list back to positions in the set.
        for (std::size_t k = 0; k < m; ++k) {
            if (!inlierMark[k]) fivePoint.flags[correspondenceIndices[k]] = OUTLIER;
        }
        // Counted from the final flags, so points dropped before the fit are left out as well.
        for (std::int32_t f : fivePoint.flags) fivePoint.inlierCount += isGoodStatus(f) ? 1 : 0;
        fivePoint.method = 3;
        return true;
    }

    const odometry::TrackerParameters &parameters;
    // Drawn from by the rotation check only; the other stages have generators of their own in
    // their settings.
    std::mt19937 engine;
    std::unique_ptr<RotRansac> rotRansac;
    std::unique_ptr<StereoUpright2p> upright;
    // The result handed out by lastResult(); `rotation` and `fivePoint` are the candidates it is
    // copied from.
    Result last;
    Result rotation;
    Result fivePoint;
    theia::RansacSettings fivePointSettings;
    theia::RansacSettings pnpSettings;
    std::unique_ptr<theia::ReusableCalibratedAbsolutePoseEstimator> pnpEstimator;
    std::unique_ptr<theia::ReusableRelativePoseEstimator> fivePointEstimator;

    // Working lists, refilled on every call.
    std::vector<char> handled;
    std::vector<std::size_t> setIndices;
    std::vector<Feature::Point> previousPoints[2];
    std::vector<Feature::Point> currentPoints[2];
    std::vector<PointListPair> pairs;
    std::vector<const Frame *> setFrames;
    std::vector<const Frame *> setCurrentFrames;
    // One entry per member of the current set, not per track; true keeps the track.
    std::vector<bool> mask;
    std::vector<theia::FeatureCorrespondence> relativeCorrespondences;
    std::vector<theia::FeatureCorrespondence2D3D> pnpCorrespondences;
    // From position in the correspondence list to position in the set. stereoPnp and
    // checkFivePoint share it, and each clears it before filling.
    std::vector<std::size_t> correspondenceIndices;
    std::vector<char> inlierMark;
    theia::RansacSummary summary;
    cv::Mat previousMat, currentMat, cvMask;
};

}  // namespace

// The object refers to `parameters` for its whole life, so a temporary must not be passed.
std::unique_ptr<RansacPipeline> RansacPipeline::build(const odometry::Parameters &parameters) {
    return std::make_unique<RansacPipelineImplementation>(parameters);
}

// Combines the limits of one stage with the seed and the minimum inlier ratio shared by all
// stages. Every call makes a new generator from the same seed, so the draws of one stage do not
// shift those of another. Copies of the returned settings share that generator through the
// pointer.
theia::RansacSettings ransacStageSettings(const odometry::TrackerParameters &p, double errorThreshold,
    double failureProbability, int minIterations, int maxIterations, bool useMle) {
    theia::RansacSettings settings;
    settings.rng = std::make_shared<theia::RandomNumberGenerator>(std::uint32_t(p.ransacSeed));
    settings.errorThreshold = errorThreshold;
    settings.failureProbability = failureProbability;
    settings.minInlierRatio = p.ransacMinInlierRatio;
    settings.minIterations = minIterations;
    settings.maxIterations = maxIterations;
    settings.useMle = useMle;
    return settings;
}

}  // namespace tracker
