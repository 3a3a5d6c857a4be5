#ifndef LUMORIX_SLAM_SLAM_HPP
#define LUMORIX_SLAM_SLAM_HPP

// The SLAM back end as the odometry sees it, and the records that cross the
// boundary between the two: the odometry fills one Input per key-frame
// candidate and receives, through an AsyncResult, the Result that SLAM wrote
// for it. The worker itself joins these records with the SLAM pipeline.
//
// Inputs are pooled by the odometry and results by the SLAM worker, and both
// are reused from input to input: a reader holds the shared pointer for as
// long as it reads.

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/records/external_pose_measurement.hpp"
#include "tracker/records/descriptor_observation.hpp"
#include "tracker/records/feature.hpp"
#include "util/point_cloud.hpp"

namespace odometry {
struct Parameters;
}
namespace reconstruction {
struct Mesh;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class DebugPublisher;
class MapperOutputSink;

class Slam {
public:
    /// One pose of the odometry's trail at a key-frame candidate.
    struct TrailPose {
        /// World-to-primary-camera transform at that pose, odometry coordinates
        /// (its inverse is the VIO pose).
        Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
        /// Odometry uncertainty between this pose and the next older one (zero
        /// for the oldest): columns 0-2 the rotation terms, 3-5 the position block.
        Eigen::Matrix<double, 3, 6> uncertainty = Eigen::Matrix<double, 3, 6>::Zero();
        /// Seconds.
        double time = 0.0;
        std::int32_t frameNumber = 0;
    };

    /// What the odometry hands SLAM for one key-frame candidate.
    struct Input {
        std::shared_ptr<tracker::FrameSet> frameSet;
        /// The tracks of the frame set; `reservedValue` is the distance from the
        /// camera centre to the track's triangulated point in metres, -1 when
        /// unknown.
        std::vector<tracker::Feature> stereoTracks;
        /// The tracks' descriptors, one `featureDescriptors` entry per track.
        StereoTrackDescriptorStore descriptors;
        /// Recent poses, newest first; never empty when handed to SLAM.
        std::vector<TrailPose> poseTrail;
        /// The odometry's covariance of the newest trail pose as the VIO pose
        /// prior of map optimisation measures it: its position error, then its
        /// rotation error, both in that pose's camera axes. All zero when the
        /// odometry gives none.
        Eigen::Matrix<double, 6, 6> vioPoseCovariance = Eigen::Matrix<double, 6, 6>::Zero();
        /// Lidar cloud of the key frame; empty when none.
        util::PointCloud pointCloud;
        /// An absolute pose or position measurement of the frame: set exactly
        /// when `externalPose` holds one (kind not 0).
        bool hasExternalPose = false;
        ExternalPoseMeasurement externalPose;
        /// The external pose locks the odometry: SLAM then fixes the gauge,
        /// tries no loop closure and keeps its reference pose.
        bool externalPoseLocked = false;
        std::int32_t frameNumber = 0;
    };

    /// What SLAM hands back for one key-frame candidate.
    struct Result {
        struct MapPoint {
            /// A sighting of the point: an entry of `keyFrames` and an entry
            /// of that key frame's observation list.
            struct Reference {
                std::uint64_t keyFrameIndex = 0;
                std::uint64_t observationIndex = 0;
            };
            std::int32_t id = 0;
            /// The stereo (tracker) track that created the point; -1 when none.
            std::int32_t trackId = -1;
            /// Map coordinates, which are the odometry's world coordinates.
            Eigen::Vector3d position = Eigen::Vector3d::Zero();
            std::vector<Reference> observations;
        };

        struct KeyFrame {
            struct Observation {
                /// Entry of `mapPoints`.
                std::uint64_t mapPointIndex = 0;
                /// Normalized image coordinates of the observation's first key point.
                float x = 0.0f;
                float y = 0.0f;
            };
            double time = 0.0;
            std::int32_t frameNumber = 0;
            /// World-to-camera transform: the inverse of the key frame's map pose.
            Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
            std::vector<Observation> observations;
        };

        /// The session is localized against the map (meaning set by the configuration).
        bool localized = false;
        std::vector<MapPoint> mapPoints;
        /// The processed key frame first, then up to four of its predecessors.
        std::vector<KeyFrame> keyFrames;
        /// Latest mesh of the dense reconstruction; null when there is none.
        std::shared_ptr<const reconstruction::Mesh> mesh;
        /// The key frame's odometry link was replaced by an ICP registration.
        bool icpRefined = false;
        /// Loops closed and relocalisations of the session so far (this
        /// input's included).
        std::uint64_t loopClosures = 0;
        std::uint64_t relocalizations = 0;

        /// Empties the record for the next input, keeping list storage.
        void clear() {
            localized = false;
            mapPoints.clear();
            keyFrames.clear();
            mesh.reset();
            icpRefined = false;
            loopClosures = 0;
            relocalizations = 0;
        }
    };

    /// The promise SLAM fulfils with the input's result, and its future.
    struct AsyncResult {
        std::promise<std::shared_ptr<Result>> promise;
        std::future<std::shared_ptr<Result>> future = promise.get_future();

        /// A fresh promise and future for the next input of a pooled record.
        void reset() {
            promise = std::promise<std::shared_ptr<Result>>();
            future = promise.get_future();
        }

        /// Lets go of the result of a record nobody holds any more (its future
        /// can no longer be read): a result its caller did not take would stay
        /// in the record, with its mesh, until the record's next use. The
        /// record is reset before that use.
        void release() {
            future = std::future<std::shared_ptr<Result>>();
            std::promise<std::shared_ptr<Result>> dropped = std::move(promise);
        }
    };

    virtual ~Slam() = default;

    /// Queues the input (with asyncSlam; processed in call order on the worker
    /// thread) or processes it at once. The future becomes ready with the
    /// input's result; in synchronous mode it is ready on return. Results are
    /// pooled: at most 100 held at once ("Allocator `SLAM result store` reached
    /// max capacity: 100." ends the process beyond that).
    virtual std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) = 0;

    /// The debug sink (not owned; may be null). Read once, when the pipeline is
    /// built from the first input: set it before that to take effect.
    virtual void setDebugPublisher(DebugPublisher *debug) = 0;

    /// The SLAM back end of a session. `parameters` and `mapperOutputs` must
    /// outlive it. With asyncSlam the pipeline runs on a worker thread of its
    /// own, pinned to vioThreadCpuAffinity. Destruction finishes the input in
    /// progress, abandons the queued ones (their futures report a broken
    /// promise) and runs the end-of-session work of the pipeline.
    static std::unique_ptr<Slam> create(const odometry::Parameters &parameters,
                                        MapperOutputSink &mapperOutputs);
};

}  // namespace slam

#endif
