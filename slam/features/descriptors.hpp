#ifndef LUMORIX_SLAM_DESCRIPTORS_HPP
#define LUMORIX_SLAM_DESCRIPTORS_HPP

// ORB key points for SLAM: detection on an image pyramid, 256-bit rBRIEF
// descriptors and Hamming matching, between key-point sets and against the
// descriptors stored with map points.
//
// Detection, per pyramid level: FAST 9/16 corners through the tracker's corner
// detector, looked for only where the orientation patch and the descriptor
// samples fit (orb::insideBorder; the detector's mask), so that the level's
// share of orbFeatureCount goes to usable corners (at least orbMinDistanceRatio
// of the level height apart, 2 pixels at least); an intensity-centroid
// orientation on the level image, and a descriptor on the level image blurred
// with a 7 x 7 Gaussian (sigma 2). Positions are given in level-0 pixels. With
// keyPointMergeRadius > 0, a detection within that radius of an earlier key
// point becomes another level entry of that key point.
//
// Matching has no threshold, ratio test or cross check: every level entry of
// the second set gets its nearest entry of the first set (the earliest of equal
// distances). Matching against map points keeps a pair only when at most the
// given share of the bits differ.
//
// Every object is used by one thread at a time; scratch lists are kept between
// calls, so steady-state calls do not allocate (detection included: the
// pyramid, corner, blur and key-point buffers are the detector's). The same
// image gives the same key points, whatever the detector saw before.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/inlined_vector.h>
#include <opencv2/core.hpp>

#include <Eigen/Core>

#include "parameters/parameters_fwd.hpp"

namespace slam {

/// An ORB key point: one image location with the levels it was found on.
struct MultiLevelKeyPoint {
    struct Level {
        std::array<std::uint8_t, 32> descriptor{};
        /// Pyramid level the descriptor was computed on.
        std::int32_t level = 0;
        /// Orientation in degrees, [0, 360).
        float angle = 0.0f;
    };
    /// Pixel in level-0 (full resolution) coordinates.
    Eigen::Vector2f position = Eigen::Vector2f::Zero();
    /// At least one entry; several only when key points are merged across levels.
    absl::InlinedVector<Level, 1> levels;
};

/// The descriptors that map points carry, by map-point id: what matching
/// against map points reads of the map.
class MapPointDescriptors {
public:
    virtual ~MapPointDescriptors() = default;
    /// Bytes per descriptor.
    virtual std::size_t descriptorSize() const = 0;
    virtual bool hasDescriptors(int mapPointId) const = 0;
    /// Appends the first byte of each of the map point's descriptors to `out`,
    /// in stored order.
    virtual void appendDescriptors(int mapPointId, std::vector<const std::uint8_t *> &out) const = 0;
};

class Descriptors {
public:
    class Detector {
    public:
        /// Replaces `keyPoints` with the key points of `gray` (CV_8UC1, the
        /// size the detector was made for).
        virtual void detect(const cv::Mat &gray, std::vector<MultiLevelKeyPoint> &keyPoints) = 0;
        /// The pyramid of the last image, every level drawn into level 0.
        virtual cv::Mat pyramidImage() const = 0;
        virtual ~Detector() = default;
    };

    virtual ~Descriptors() = default;

    /// A detector for images of `width` x `height`. Each level runs a FAST
    /// detector configured by a copy of `tracker` with the level's budget and
    /// orbMinDistanceRatio.
    virtual std::unique_ptr<Detector> createDetector(int width, int height,
                                                     const odometry::TrackerParameters &tracker) = 0;

    /// Replaces `out` with one match per level entry of `b`: queryIdx its key
    /// point in `b`, trainIdx the key point in `a` of the nearest level entry,
    /// imgIdx -1, distance in bits. Empty when either side has no entry.
    virtual void match(const std::vector<MultiLevelKeyPoint> &a, const std::vector<MultiLevelKeyPoint> &b,
                       std::vector<cv::DMatch> &out) = 0;

    /// Replaces `out` with matches from the map points `queryMapPointIds` (the
    /// key frame's, in the map's order; those without descriptors skipped) to
    /// `candidateMapPointIds`: for each query point the candidate holding the
    /// nearest descriptor over all descriptors of both (the earliest candidate
    /// of equal distances), kept when at most maxDistanceRatio of the bits
    /// differ. queryIdx and trainIdx are map-point ids; imgIdx -1.
    virtual void matchToMapPoints(const MapPointDescriptors &map, const std::vector<int> &queryMapPointIds,
                                  const std::vector<int> &candidateMapPointIds, std::vector<cv::DMatch> &out,
                                  float maxDistanceRatio) = 0;

    /// The image it is given (images go to the debug publisher through it).
    virtual cv::Mat copyMatrix(cv::Mat image) const = 0;

    /// Hamming distance of two descriptors of `words` 64-bit words.
    virtual float distance(const std::uint64_t *a, const std::uint64_t *b, std::size_t words) const = 0;

    /// Largest angle, degrees, between two views of a map point that still
    /// count as facing the same way: 60.
    virtual float maxViewAngle() const = 0;
    /// Scale tolerance between two observations: 2 x orbScaleFactor.
    virtual float doubledScaleFactor() const = 0;

    /// `parameters` must outlive the object.
    static std::unique_ptr<Descriptors> create(const odometry::SlamParameters &parameters);
};

/// Hamming distance of two byte strings of `words` 64-bit words (any alignment).
int hammingDistance(const std::uint8_t *a, const std::uint8_t *b, std::size_t words);

/// MapPointDescriptors over a map type offering the store's queries
/// `descriptorSize()`, `hasDescriptors(id)` and `descriptors(id)` (a range of
/// descriptor observations or pointers to them). `map` must outlive the view.
template <class Map>
class MapDescriptorView final : public MapPointDescriptors {
public:
    explicit MapDescriptorView(const Map &map) : map(map) {}
    std::size_t descriptorSize() const override { return std::size_t(map.descriptorSize()); }
    bool hasDescriptors(int mapPointId) const override { return map.hasDescriptors(mapPointId); }
    void appendDescriptors(int mapPointId, std::vector<const std::uint8_t *> &out) const override {
        for (const auto &observation : map.descriptors(mapPointId)) out.push_back(bytesOf(observation));
    }

private:
    template <class T>
    static const std::uint8_t *bytesOf(const T *observation) {
        return observation->descriptor();
    }
    template <class T>
    static const std::uint8_t *bytesOf(const std::unique_ptr<T> &observation) {
        return observation->descriptor();
    }
    template <class T>
    static const std::uint8_t *bytesOf(const std::shared_ptr<T> &observation) {
        return observation->descriptor();
    }
    template <class T>
    static const std::uint8_t *bytesOf(const T &observation) {
        return observation.descriptor();
    }

    const Map &map;
};

/// Matches the map points that `keyFrameId` observes (the map's
/// `keyFrameMapPointIds`) against the candidates (see
/// Descriptors::matchToMapPoints).
template <class Map>
void matchKeyFrameToMapPoints(Descriptors &descriptors, const Map &map, int keyFrameId,
                              const std::vector<int> &candidateMapPointIds, std::vector<cv::DMatch> &out,
                              float maxDistanceRatio) {
    const MapDescriptorView<Map> view(map);
    descriptors.matchToMapPoints(view, map.keyFrameMapPointIds(keyFrameId), candidateMapPointIds, out,
                                 maxDistanceRatio);
}

}  // namespace slam

#endif
