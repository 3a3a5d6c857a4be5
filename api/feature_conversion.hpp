#ifndef LUMORIX_API_FEATURE_CONVERSION_HPP
#define LUMORIX_API_FEATURE_CONVERSION_HPP

// Features tracked by the caller as the tracker's own records.

#include <cstddef>
#include <vector>

#include "lumorix/types.hpp"
#include "tracker/records/feature.hpp"

namespace api {

/// Replaces `out` with one record per feature, in order: the feature's id,
/// both camera indices -1, both statuses 0, the point as the first
/// observation and (-1, -1) as the second, depth -1, age 0, frame number -1
/// and both reserved indices -1. `features` may be null when `count` is 0.
void toTrackerFeatures(const lumorix::MonocularFeature *features, std::size_t count,
                       std::vector<tracker::Feature> &out);

/// As above with `left` as the first and `right` as the second observation.
void toTrackerFeatures(const lumorix::StereoFeature *features, std::size_t count,
                       std::vector<tracker::Feature> &out);

}  // namespace api

#endif
