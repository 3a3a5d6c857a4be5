#ifndef LUMORIX_ODOMETRY_VIO_TEST_SUPPORT_HPP
#define LUMORIX_ODOMETRY_VIO_TEST_SUPPORT_HPP

// Filter-level visual-inertial odometry for tests and benchmarks (never linked
// into the SDK): a synthetic stereo-inertial sequence with ideal feature tracks
// and a session that runs the real filter, track store, stereo initialisation
// and visual update in the odometry session's order.
//
// Per IMU sample: orientation levelling on the first sample, prediction,
// quaternion normalisation, and with `startAtRest` as the session does, the
// opening standstill's collection, whose still verdict starts the filter anew
// at rest (levelled from the mean specific force, the mean rotation rate as
// gyroscope bias, no heading variance). Per frame (carried by the IMU sample at its time):
// the frame's number and time into the store's newest entry, the track intake,
// the stereo initialisation while it is not done or else the visual update,
// then the store's new entry and the pose-trail augmentation.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/opening_standstill.hpp"
#include "odometry/session/ekf_init.hpp"
#include "odometry/tracks/rig_frames_test_support.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/tracks/visual_update.hpp"
#include "parameters/parameters.hpp"
#include "testing/world.hpp"
#include "tracker/camera/frame.hpp"
#include "util/transform.hpp"

namespace odometry_test {

/// The rotation angle (degrees) of r.
inline double angleDegrees(const Eigen::Matrix3d &r) { return Eigen::AngleAxisd(r).angle() * 180.0 / M_PI; }

/// The odometry session's filter-level loop.
class FilterSession : public VisualUpdateLists {
public:
    FilterSession(const odometry::Parameters &parameters, const synthetic::Rig &rig, int overlapMode = 2)
        : parameters_(parameters),
          ekf(odometry::EKF::build(parameters_)),
          store(std::make_unique<odometry::TrackStore>(parameters_)),
          visualUpdate(odometry::VisualUpdate::build(parameters_)),
          init(odometry::EkfInit::build(parameters_)),
          rigFrames(rig, overlapMode) {}

    FilterSession(const FilterSession &) = delete;
    FilterSession &operator=(const FilterSession &) = delete;

    void imu(double t, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer) {
        if (first_) {
            ekf->initializeOrientation(accelerometer);
            startPosition_ = ekf->position();
            first_ = false;
        }
        ekf->predict(t, gyroscope, accelerometer);
        ekf->normalizeQuaternions(true);
        if (startAtRest && opening_.state() == odometry::OpeningStandstill::State::COLLECTING) {
            opening_.addImu(t, gyroscope, accelerometer);
            if (opening_.state() == odometry::OpeningStandstill::State::STILL) {
                ekf->initializeAtRest(startPosition_, opening_.meanAccelerometer(), opening_.meanGyroscope(),
                                      std::max(opening_.gyroscopeMeanVariance(), 1e-8));
                ++restarts;
            }
        }
    }

    /// One frame at the time of the last IMU sample. `features` in ascending id order.
    void frame(double t, const std::vector<tracker::Feature> &features) {
        intake(t, features);
        visualStep();
        augment(t);
    }

    // The three stages of frame(), apart for timing.
    void intake(double t, const std::vector<tracker::Feature> &features) {
        opening_.addFrame(deviceMoving);
        store->setNewestFrame(frameNumber, t);
        trackerOutput.features.assign(features.begin(), features.end());
        for (tracker::Feature &f : trackerOutput.features) f.frameNumber = frameNumber;
        odometry::TrackStore::addTracks(*store, trackerOutput, output, candidates, rigFrames.frames, parameters_,
                                        nullptr);
        rigFrames.set.frameNumber = frameNumber;
    }
    void visualStep() {
        counts.tried = counts.successful = 0;
        counts.rejectedTrackIds.clear();
        if (init && !init->isDone()) {
            init->step(*ekf, *store, *rigFrames.frames[0]->camera, trackerOutput.features, rigFrames.frames,
                       rigFrames.set);
        } else if (visualUpdates) {
            const int interval = std::max(parameters_.odometry.visualUpdateInterval, 1);
            const bool visualUpdateFrame = frameNumber % interval == 0 || store->frameCount() <= 1;
            runVisualUpdate(*visualUpdate, *ekf, *store, rigFrames.frames, visualUpdateFrame, trackingGood);
        }
    }
    void augment(double t) {
        const int r = store->addFrame(frameNumber, t);
        ekf->augmentPoseTrail(r - 1);
        ++frameNumber;
    }

    const odometry::Parameters &parameters() const { return parameters_; }

private:
    const odometry::Parameters parameters_;
    bool first_ = true;
    Eigen::Vector3d startPosition_ = Eigen::Vector3d::Zero();
    odometry::OpeningStandstill opening_;

public:
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::TrackStore> store;
    std::unique_ptr<odometry::VisualUpdate> visualUpdate;
    std::unique_ptr<odometry::EkfInit> init;
    RigFrames rigFrames;
    bool trackingGood = true;
    bool visualUpdates = true;
    /// Start anew at rest after a still opening, as the session does. Off,
    /// the filter keeps the first sample's levelling, whose heading variance
    /// is the initial orientation uncertainty's.
    bool startAtRest = false;
    /// The frames' verdict for the opening standstill, in place of the
    /// tracker's verdict on its rays: set by the caller before each frame.
    bool deviceMoving = false;
    /// How often the opening standstill started the filter anew (0 or 1).
    int restarts = 0;
    int frameNumber = 0;
};

struct SequenceOptions {
    double duration = 60.0;
    /// The device rests this long at the start.
    double restDuration = 2.0;
    double imuRate = 200.0;
    double frameRate = 30.0;
    int landmarkCount = 1000;
    int maxTracks = 200;
    /// Standard deviation of the pixel noise of every observation.
    double pixelNoise = 0.5;
    synthetic::ImuNoise imuNoise;
    std::uint64_t seed = 1;
    /// Second camera's observations in the features.
    bool stereo = true;
    /// Each IMU sample carries the truth half a sample interval before its
    /// time stamp (the interval's midpoint): what an integrating IMU reports,
    /// and what the filter's prediction, which holds a sample over the
    /// interval that ends at its time stamp, integrates without lag.
    bool midpointImu = false;
};

/// A handheld-like stereo-inertial sequence in the synthetic room with ideal
/// tracks of its landmarks: every landmark visible in camera 0 is a track
/// (at most maxTracks live ones); a track keeps its id while it stays visible
/// and gets a new one when it comes back or was dropped.
class SyntheticSequence {
public:
    explicit SyntheticSequence(const SequenceOptions &options)
        : options_(options),
          scene_(synthetic::Scene::room()),
          trajectory_(motion(options)),
          rig_(stereoRig()),
          noise_(options.seed * 7919 + 17) {
        landmarks_ = synthetic::sampleLandmarks(scene_, options.landmarkCount, options.seed);
        const double shift = options.midpointImu ? 0.5 / options.imuRate : 0.0;
        imu_ = synthetic::simulateImu(trajectory_, -shift, options.duration - shift, options.imuRate,
                                      options.imuNoise);
        for (synthetic::ImuSample &sample : imu_) sample.time += shift;
        for (int f = 0;; ++f) {
            const std::size_t k = std::size_t(std::lround(f * options.imuRate / options.frameRate));
            if (k >= imu_.size()) break;
            frameSamples_.push_back(k);
        }
        trackOf_.assign(landmarks_.size(), -1);
        birthOrder_.resize(landmarks_.size());
        for (std::size_t i = 0; i < birthOrder_.size(); ++i) birthOrder_[i] = int(i);
        synthetic::Random shuffle(options.seed * 31 + 5);
        for (std::size_t i = birthOrder_.size(); i-- > 1;)
            std::swap(birthOrder_[i], birthOrder_[std::size_t(shuffle.index(int(i + 1)))]);
    }

    /// Handheld-like C2 spline motion in the room: at rest for restDuration,
    /// then sweeps of about a metre and up to a radian of yaw.
    static synthetic::Trajectory motion(const SequenceOptions &options) {
        synthetic::Random random(options.seed * 104729 + 1);
        const double spacing = 1.0;
        const int n = int(std::ceil(options.duration / spacing)) + 4;
        const int rest = int(std::ceil(options.restDuration / spacing)) + 3;
        auto curve = [&](double centre, double amplitude) {
            std::vector<double> c(std::size_t(n), centre);
            for (int i = rest; i < n; ++i) c[std::size_t(i)] = centre + random.uniform(-amplitude, amplitude);
            return synthetic::Curve::spline(0.0, spacing, std::move(c));
        };
        std::array<synthetic::Curve, 3> p = {curve(0.0, 0.9), curve(0.0, 0.7), curve(1.5, 0.2)};
        std::array<synthetic::Curve, 3> a = {curve(random.uniform(-M_PI, M_PI), 0.9), curve(0.0, 0.15),
                                             curve(0.0, 0.15)};
        return synthetic::Trajectory(std::move(p), std::move(a));
    }

    const synthetic::Trajectory &trajectory() const { return trajectory_; }
    const synthetic::Rig &rig() const { return rig_; }
    const std::vector<synthetic::ImuSample> &imu() const { return imu_; }
    /// IMU sample index carrying each frame.
    const std::vector<std::size_t> &frameSamples() const { return frameSamples_; }

    /// The tracks of the frame at IMU sample `k`, in ascending id order.
    void features(std::size_t k, std::vector<tracker::Feature> &out) {
        const synthetic::TrajectoryState state = trajectory_.at(imu_[k].time);
        const int cameras = options_.stereo ? 2 : 1;
        for (int c = 0; c < cameras; ++c)
            synthetic::projectLandmarks(scene_, landmarks_, *rig_.cameras[std::size_t(c)].camera,
                                        rig_.cameraToWorld(state, c), projections_[c]);
        int live = 0;
        for (std::size_t i = 0; i < landmarks_.size(); ++i) {
            if (trackOf_[i] >= 0 && !projections_[0][i].visible) trackOf_[i] = -1;
            if (trackOf_[i] >= 0) ++live;
        }
        for (int i : birthOrder_) {
            if (live >= options_.maxTracks) break;
            if (trackOf_[std::size_t(i)] < 0 && projections_[0][std::size_t(i)].visible) {
                trackOf_[std::size_t(i)] = nextId_++;
                ++live;
            }
        }
        out.clear();
        for (std::size_t i = 0; i < landmarks_.size(); ++i) {
            if (trackOf_[i] < 0) continue;
            tracker::Feature f;
            f.id = trackOf_[i];
            f.cameraIndex[0] = 0;
            f.status[0] = tracker::TRACKED;
            f.point[0] = noisyPixel(projections_[0][i].pixel);
            if (options_.stereo && projections_[1][i].visible) {
                f.cameraIndex[1] = 1;
                f.status[1] = tracker::TRACKED;
                f.point[1] = noisyPixel(projections_[1][i].pixel);
            }
            out.push_back(f);
        }
        std::sort(out.begin(), out.end(),
                  [](const tracker::Feature &a, const tracker::Feature &b) { return a.id < b.id; });
    }

    /// The tracker drops these tracks; their landmarks may start new ones.
    void dropTracks(const std::vector<int> &ids) {
        for (int id : ids)
            for (int &t : trackOf_)
                if (t == id) t = -1;
    }

private:
    tracker::Feature::Point noisyPixel(const Eigen::Vector2d &pixel) {
        tracker::Feature::Point p;
        p.x = float(pixel.x() + options_.pixelNoise * noise_.normal());
        p.y = float(pixel.y() + options_.pixelNoise * noise_.normal());
        return p;
    }

    SequenceOptions options_;
    synthetic::Scene scene_;
    synthetic::Trajectory trajectory_;
    synthetic::Rig rig_;
    synthetic::Random noise_;
    std::vector<synthetic::Landmark> landmarks_;
    std::vector<synthetic::ImuSample> imu_;
    std::vector<std::size_t> frameSamples_;
    std::vector<synthetic::LandmarkProjection> projections_[2];
    std::vector<int> trackOf_;
    std::vector<int> birthOrder_;
    int nextId_ = 0;
};

/// Heading difference (radians) of two IMU-to-world rotations: the turn about
/// world z that brings `truth` closest to `estimate` (Frobenius norm).
inline double yawError(const Eigen::Matrix3d &estimate, const Eigen::Matrix3d &truth) {
    const Eigen::Matrix3d d = estimate * truth.transpose();
    return std::atan2(d(1, 0) - d(0, 1), d(0, 0) + d(1, 1));
}

/// The truth expressed in the filter's world frame: its start moved to the
/// filter's initial position (zero) and turned about the vertical onto the
/// filter's initial heading. Both worlds have z up, so these four degrees of
/// freedom are all the filter cannot know; the levelling's tilt error stays an
/// error, as the filter's initial covariance claims it is. No fitting.
class TruthInFilterFrame {
public:
    TruthInFilterFrame(const synthetic::TrajectoryState &truth0, const Eigen::Vector4d &filterOrientation0) {
        const Eigen::Matrix3d filterImuToWorld = util::quaternionToRotation(filterOrientation0).transpose();
        rotation_ = Eigen::AngleAxisd(yawError(filterImuToWorld, truth0.imuToWorld), Eigen::Vector3d::UnitZ())
                        .toRotationMatrix();
        origin_ = truth0.position;
    }
    Eigen::Vector3d position(const synthetic::TrajectoryState &s) const { return rotation_ * (s.position - origin_); }
    Eigen::Matrix3d imuToWorld(const synthetic::TrajectoryState &s) const { return rotation_ * s.imuToWorld; }
    Eigen::Vector3d velocity(const synthetic::TrajectoryState &s) const { return rotation_ * s.velocity; }

private:
    Eigen::Matrix3d rotation_;
    Eigen::Vector3d origin_;
};

/// Orientation error of a filter quaternion against the true IMU-to-world
/// rotation, as the rotation vector of estimate · truthᵀ (world frame), and
/// its 3 x 3 covariance from the filter's 4 x 4 quaternion block through the
/// derivative of that error by the quaternion (central differences).
inline void orientationError(const Eigen::Vector4d &q, const Eigen::Matrix4d &quaternionCovariance,
                             const Eigen::Matrix3d &truth, Eigen::Vector3d &error, Eigen::Matrix3d &covariance) {
    auto rotationVector = [&](const Eigen::Vector4d &v) {
        const Eigen::Matrix3d estimate = util::quaternionToRotation(v.normalized()).transpose();
        const Eigen::AngleAxisd d(estimate * truth.transpose());
        return Eigen::Vector3d(d.angle() * d.axis());
    };
    error = rotationVector(q);
    Eigen::Matrix<double, 3, 4> jacobian;
    const double h = 1e-6;
    for (int k = 0; k < 4; ++k) {
        const Eigen::Vector4d step = h * Eigen::Vector4d::Unit(k);
        jacobian.col(k) = (rotationVector(q + step) - rotationVector(q - step)) / (2.0 * h);
    }
    covariance = jacobian * quaternionCovariance * jacobian.transpose();
}

/// Figures of one run.
struct RunSummary {
    double pathLength = 0.0;
    double finalPositionError = 0.0;
    double maxYawErrorDegrees = 0.0;
    /// Mean of the position NEES over the frames after the rest period.
    double meanPositionNees = 0.0;
    /// The same for the orientation (3 degrees of freedom, see orientationError).
    double meanOrientationNees = 0.0;
    /// The same for the heading alone (1 degree of freedom): the world-z
    /// component of the orientation error against its variance.
    double meanHeadingNees = 0.0;
    int frames = 0;
    Eigen::VectorXd finalState;
    Eigen::MatrixXd finalCovariance;
};

/// Feeds the whole sequence through the session and measures it against the truth.
inline RunSummary runSequence(SyntheticSequence &sequence, FilterSession &session, double restDuration) {
    RunSummary summary;
    const std::vector<synthetic::ImuSample> &imu = sequence.imu();
    const std::vector<std::size_t> &frameSamples = sequence.frameSamples();
    std::vector<tracker::Feature> features;
    std::unique_ptr<TruthInFilterFrame> truth;
    Eigen::Vector3d previous = Eigen::Vector3d::Zero();
    double neesSum = 0.0, orientationNeesSum = 0.0, headingNeesSum = 0.0;
    int neesCount = 0;
    const int ori = session.ekf->stateLayout().index(odometry::EkfVariable::ORI);
    const double scale = session.parameters().odometry.noiseScale;
    std::size_t nextFrame = 0;
    int restarts = 0;
    for (std::size_t k = 0; k < imu.size(); ++k) {
        session.imu(imu[k].time, imu[k].gyroscope, imu[k].accelerometer);
        const synthetic::TrajectoryState state = sequence.trajectory().at(imu[k].time);
        if (!truth) previous = state.position;
        if (!truth || session.restarts != restarts) {
            // A start anew at rest sets the filter's frame again (the device has not moved).
            truth = std::make_unique<TruthInFilterFrame>(sequence.trajectory().at(imu[0].time),
                                                         session.ekf->orientation());
            restarts = session.restarts;
        }
        summary.pathLength += (state.position - previous).norm();
        previous = state.position;
        if (nextFrame >= frameSamples.size() || frameSamples[nextFrame] != k) continue;
        ++nextFrame;
        session.deviceMoving = imu[k].time > restDuration;
        sequence.features(k, features);
        session.frame(imu[k].time, features);
        sequence.dropTracks(session.counts.rejectedTrackIds);
        ++summary.frames;

        const Eigen::Matrix3d estimate = util::quaternionToRotation(session.ekf->orientation()).transpose();
        const double yaw = std::abs(yawError(estimate, truth->imuToWorld(state))) * 180.0 / M_PI;
        summary.maxYawErrorDegrees = std::max(summary.maxYawErrorDegrees, yaw);
        const Eigen::Vector3d error = session.ekf->position() - truth->position(state);
        summary.finalPositionError = error.norm();
        if (imu[k].time > restDuration) {
            const Eigen::Matrix3d P = session.ekf->positionCovariance() / (scale * scale);
            neesSum += error.dot(P.ldlt().solve(error));
            Eigen::Vector3d angle;
            Eigen::Matrix3d angleCovariance;
            orientationError(session.ekf->orientation(),
                             session.ekf->covariance().block<4, 4>(ori, ori) / (scale * scale),
                             truth->imuToWorld(state), angle, angleCovariance);
            orientationNeesSum += angle.dot(angleCovariance.ldlt().solve(angle));
            headingNeesSum += angle.z() * angle.z() / angleCovariance(2, 2);
            ++neesCount;
        }
    }
    summary.meanPositionNees = neesCount ? neesSum / neesCount : 0.0;
    summary.meanOrientationNees = neesCount ? orientationNeesSum / neesCount : 0.0;
    summary.meanHeadingNees = neesCount ? headingNeesSum / neesCount : 0.0;
    summary.finalState = session.ekf->state();
    summary.finalCovariance = session.ekf->covariance();
    return summary;
}

}  // namespace odometry_test

#endif
