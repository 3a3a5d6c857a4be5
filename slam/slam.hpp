#ifndef LUMORIX_SLAM_SLAM_HPP
#define LUMORIX_SLAM_SLAM_HPP

// The SLAM back end as the odometry sees it, and the records that cross the
// boundary between the two. Only the result record is defined here so far;
// the worker and its input record join it with the SLAM pipeline.
//
// Results are pooled by the SLAM worker and reused from input to input: a
// reader holds the shared pointer for as long as it reads.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

namespace reconstruction {
struct Mesh;
}

namespace slam {

class Slam {
public:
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
        std::shared_ptr<reconstruction::Mesh> mesh;
        /// The key frame's odometry link was replaced by an ICP registration.
        bool icpRefined = false;
    };

    virtual ~Slam() = default;
};

}  // namespace slam

#endif
