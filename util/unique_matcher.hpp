#ifndef LUMORIX_UTIL_UNIQUE_MATCHER_HPP
#define LUMORIX_UTIL_UNIQUE_MATCHER_HPP

// Turns candidate matches between two sets of items into a one-to-one matching,
// greedily by increasing distance: the closest pair wins, and a later pair that
// shares its query or its train index with a kept one is dropped.
//
// Reused frame after frame: clear keeps every capacity, so steady use does not
// allocate. One thread at a time.

#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

namespace util {

class UniqueMatcher {
public:
    /// Empties the candidate list.
    virtual void clear() = 0;

    /// Appends one candidate (queryIdx, trainIdx, imgIdx, distance).
    virtual void add(const cv::DMatch &candidate) = 0;

    /// Reduces the candidate list to the greedy one-to-one matching and returns it,
    /// sorted by ascending distance; candidates of equal distance keep the order in
    /// which they were added (NaN distances sort last). The list stays reduced.
    /// The reference is valid until the next call on the matcher.
    virtual const std::vector<cv::DMatch> &uniqueMatches() = 0;

    /// Sorts the candidate list as uniqueMatches does, drops nothing, and returns it.
    /// The reference is valid until the next call on the matcher.
    virtual const std::vector<cv::DMatch> &sortedMatches() = 0;

    virtual ~UniqueMatcher();

    static std::unique_ptr<UniqueMatcher> create();
};

}  // namespace util

#endif
