/*
 * Turns caller-tracked features into tracker records: both overloads walk the input in order and
 * pass each feature to one helper, which sets the placeholder values.
 */
#include "api/feature_conversion.hpp"

namespace api {

namespace {

tracker::Feature externalFeature(int id, const lumorix::PixelCoordinates &first, float secondX, float secondY) {
    tracker::Feature f;
    f.id = id;
    f.cameraIndex[0] = f.cameraIndex[1] = -1;
    f.status[0] = f.status[1] = 0;
    f.point[0] = {first.x, first.y};
    f.point[1] = {secondX, secondY};
    f.reservedValue = -1.0f;
    f.age = 0;
    f.frameNumber = -1;
    f.reservedIndex[0] = f.reservedIndex[1] = -1;
    return f;
}

}  // namespace

void toTrackerFeatures(const lumorix::MonocularFeature *features, std::size_t count,
                       std::vector<tracker::Feature> &out) {
    // Clearing keeps the capacity, so a reused vector allocates only when count exceeds it.
    out.clear();
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(externalFeature(features[i].id, features[i].point, -1.0f, -1.0f));
    }
}

void toTrackerFeatures(const lumorix::StereoFeature *features, std::size_t count,
                       std::vector<tracker::Feature> &out) {
    out.clear();
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Both observations share one record: id 7 with left (10, 20) and right (8, 20) gives
        // point[0] = (10, 20), point[1] = (8, 20).
        out.push_back(externalFeature(features[i].id, features[i].left, features[i].right.x, features[i].right.y));
    }
}

}  // namespace api
