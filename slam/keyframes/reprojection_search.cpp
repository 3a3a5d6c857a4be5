/*
 * Places candidate map points on a grid as unit bearings, then walks the key point entries run by
 * run and compares descriptors with the points near each run's ray. Cheap tests come first: grid
 * cells, the exact angle, then scale and viewing direction, with the Hamming distance last. ids
 * and bearings are filled in step and the grid holds indices into them, so the three are reset
 * together. Accepted pairs go to the matcher, which returns them sorted or made unique.
 */
#include "slam/keyframes/reprojection_search.hpp"

#include <cmath>
#include <cstdint>

#include "parameters/parameters.hpp"
#include "slam/map/camera.hpp"
#include "slam/features/descriptors.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_records.hpp"
#include "util/grid_index.hpp"
#include "util/unique_matcher.hpp"

namespace slam {
namespace {

// Lower bound for z + 1. At z = -1 the projection divides by zero, so bearings this close to
// straight back are refused.
constexpr float kMinStereographicDenominator = 1e-6f;

/// Stereographic coordinates of a unit bearing in the unit square; false when
/// the bearing points (nearly) backwards or lands outside [0, 1)^2.
bool stereographic(float x, float y, float z, float &u, float &v) {
    // Straight ahead (0, 0, 1) gives a = 2 and lands at (0.5, 0.5). (-1, 0, 0) gives u = 0, which
    // is kept, and (1, 0, 0) gives u = 1, which is refused.
    const float a = z + 1.0f;
    if (a < kMinStereographicDenominator) return false;
    u = (x / a + 1.0f) * 0.5f;
    v = (y / a + 1.0f) * 0.5f;
    return u >= 0.0f && u < 1.0f && v >= 0.0f && v < 1.0f;
}

class ReprojectionSearchImpl final : public ReprojectionSearch {
public:
    // The order of the members matters: descriptors is created from slamParameters, so that copy
    // has to be initialised first. The angle arrives in degrees and is kept as a cosine for
    // comparison with dot products.
    explicit ReprojectionSearchImpl(const odometry::Parameters &parameters)
        : slamParameters(parameters.slam),
          cosMaxAngle(std::cos(double(parameters.slam.reprojectionSearchMaxAngle) * M_PI / 180.0)),
          maxDistanceRatio(parameters.slam.descriptorMatchMaxDistanceRatio),
          descriptors(Descriptors::create(slamParameters)),
          matcher(util::UniqueMatcher::create()) {}

    const std::vector<cv::DMatch> &searchByReprojection(const Map &map, const KeyFrame &keyFrame,
                                                        const Camera &camera, const std::vector<int> &candidates,
                                                        const std::vector<KeyPointWithDescriptorObservation> &keyPoints,
                                                        const std::function<bool(const MapPoint &)> &filter,
                                                        bool unique) override {
        // Cleared before any return, so that the early exit below does not hand out the matches of
        // the previous call.
        matcher->clear();
        const util::SE3 worldToCamera = camera.pose * keyFrame.pose.inverse();
        const double sinAngle = std::sqrt(std::max(0.0, 1.0 - cosMaxAngle * cosMaxAngle));
        // On the unit square a small angle t spans about t / 4 at the centre and t / 2 where z =
        // 0, hence half the sine.
        grid.reset(1, 1, float(sinAngle / 2.0));
        ids.clear();
        bearings.clear();

        for (int id : candidates) {
            const MapPoint &point = map.mapPoint(id, true);
            if (!map.hasDescriptors(id)) continue;
            if (!filter(point)) continue;
            const Eigen::Vector3d p = worldToCamera * point.position;
            const Eigen::Vector3f pf = p.cast<float>();
            const float s = pf.squaredNorm();
            // A point at the camera centre has no direction to normalise.
            if (s < 1e-12f) continue;
            const Eigen::Vector3f b = pf / std::sqrt(s);
            float u, v;
            if (!stereographic(b.x(), b.y(), b.z(), u, v)) continue;
            // The index is taken before the push, so it names the slot that the id and bearing are
            // about to fill.
            grid.add(u, v, ids.size());
            ids.push_back(id);
            bearings.push_back(b);
        }
        if (ids.empty()) return matcher->sortedMatches();

        grid.build();
        const std::size_t descriptorBytes = map.descriptorSize();
        const std::size_t words = descriptorBytes / 8;
        // With 32 byte descriptors and a ratio of 0.25 this is 0.25 * 8 * 32 = 64 bits, and words
        // is 4.
        const float distanceLimit = maxDistanceRatio * 8.0f * float(descriptorBytes);
        const double viewLimit = std::cos(double(descriptors->maxViewAngle()) * M_PI / 180.0);
        const float scaleLimit = std::log(descriptors->doubledScaleFactor());
        const Camera::Model &model = *camera.model;

        for (std::size_t a = 0; a < keyPoints.size();) {
            std::size_t b = a + 1;
            while (b < keyPoints.size() && keyPoints[b].mapPointId == keyPoints[a].mapPointId) ++b;
            const std::size_t runBegin = a;
            // Moves on before the checks, so that a skipped run cannot stall the loop. Entries
            // with ids 5, 5, 7 give the runs [0, 2) and [2, 3).
            a = b;
            if (keyPoints[runBegin].descriptor == nullptr) continue;
            Eigen::Vector2f modelPoint;
            Eigen::Vector3d ray;
            if (!model.imageToModel(keyPoints[runBegin].pixel, &modelPoint)) continue;
            if (!model.pixelToRay(modelPoint, &ray)) continue;
            const Eigen::Vector3f rayf = ray.cast<float>();
            float u, v;
            if (!stereographic(rayf.x(), rayf.y(), rayf.z(), u, v)) continue;
            grid.query(u, v, nearby);
            for (std::size_t i : nearby) {
                // The grid only narrows the choice, so the exact test follows. It needs a unit
                // ray, because the dot product is read as a cosine.
                if (ray.dot(bearings[i].cast<double>()) < cosMaxAngle) continue;
                const int id = ids[i];
                // Tells "nothing compared" from a distance of 0: a pair whose descriptors were all
                // screened out adds no match.
                bool found = false;
                float best = 0.0f;
                const std::size_t count = map.descriptors(id).size();
                for (std::size_t e = 0; e < count; ++e) {
                    const DescriptorObservationBase &eg = map.descriptorGeometry(id, e);
                    const std::uint8_t *ed = map.descriptor(id, e).descriptor();
                    for (std::size_t k = runBegin; k < b; ++k) {
                        const KeyPointWithDescriptorObservation &entry = keyPoints[k];
                        if (entry.descriptor == nullptr) continue;
                        if (const DescriptorObservationBase *g = entry.geometry) {
                            if (eg.logScaledDistance != -1.0f && g->logScaledDistance != -1.0f &&
                                std::abs(eg.logScaledDistance - g->logScaledDistance) > scaleLimit)
                                continue;
                            // Opposite or unknown (zero) directions are compared.
                            const double d = double(eg.direction[0]) * g->direction[0] +
                                             double(eg.direction[1]) * g->direction[1] +
                                             double(eg.direction[2]) * g->direction[2];
                            if (d > 0.0 && d < viewLimit) continue;
                        }
                        const float n = float(hammingDistance(ed, entry.descriptor->descriptor(), words));
                        if (!found || n < best) {
                            best = n;
                            found = true;
                        }
                    }
                }
                if (found && best <= distanceLimit) matcher->add(cv::DMatch(int(runBegin), id, -1, best));
            }
        }
        return unique ? matcher->uniqueMatches() : matcher->sortedMatches();
    }

    bool hasDebugOutput() const override { return false; }
    cv::Mat debugImage(const cv::Mat &image) const override { return image; }

private:
    const odometry::SlamParameters slamParameters;
    const double cosMaxAngle;
    const float maxDistanceRatio;
    std::unique_ptr<Descriptors> descriptors;
    std::unique_ptr<util::UniqueMatcher> matcher;
    util::GridIndex grid;
    std::vector<int> ids;
    std::vector<Eigen::Vector3f> bearings;
    std::vector<std::size_t> nearby;
};

}  // namespace

std::unique_ptr<ReprojectionSearch> ReprojectionSearch::create(const odometry::Parameters &parameters) {
    return std::make_unique<ReprojectionSearchImpl>(parameters);
}

}  // namespace slam
