#include "util/unique_matcher.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace util {

UniqueMatcher::~UniqueMatcher() = default;

namespace {

class UniqueMatcherImpl final : public UniqueMatcher {
public:
    void clear() final { candidates.clear(); }

    void add(const cv::DMatch &candidate) final { candidates.push_back(candidate); }

    const std::vector<cv::DMatch> &uniqueMatches() final {
        sortByDistance();
        std::size_t kept = 0;
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            const cv::DMatch &m = candidates[k];
            if (trainTaken.contains(m.trainIdx) || queryTaken.contains(m.queryIdx)) continue;
            trainTaken.insert(m.trainIdx);
            queryTaken.insert(m.queryIdx);
            candidates[kept++] = m;
        }
        candidates.resize(kept);
        // Empty the working sets by erasing what was inserted: clear() would free
        // the table of a large set and the next frame would allocate it again.
        for (const cv::DMatch &m : candidates) {
            trainTaken.erase(m.trainIdx);
            queryTaken.erase(m.queryIdx);
        }
        return candidates;
    }

    const std::vector<cv::DMatch> &sortedMatches() final {
        sortByDistance();
        return candidates;
    }

private:
    struct Key {
        float distance;
        std::uint32_t position;
    };

    // Ascending distance, NaN last, ties in the order of addition. std::stable_sort
    // would allocate a buffer on every call; sorting (distance, position) keys with
    // std::sort gives the same order from storage that is kept between calls.
    void sortByDistance() {
        const std::size_t n = candidates.size();
        keys.resize(n);
        bool sorted = true;
        for (std::size_t k = 0; k < n; ++k) {
            keys[k] = Key{candidates[k].distance, std::uint32_t(k)};
            if (k > 0 && less(keys[k], keys[k - 1])) sorted = false;
        }
        if (sorted) return;
        std::sort(keys.begin(), keys.end(), less);
        scratch.resize(n);
        for (std::size_t k = 0; k < n; ++k) scratch[k] = candidates[keys[k].position];
        std::swap(candidates, scratch);
    }

    static bool less(const Key &a, const Key &b) {
        const bool aNan = std::isnan(a.distance);
        const bool bNan = std::isnan(b.distance);
        if (aNan != bNan) return bNan;
        if (!aNan && a.distance != b.distance) return a.distance < b.distance;
        return a.position < b.position;
    }

    absl::flat_hash_set<int> trainTaken;
    absl::flat_hash_set<int> queryTaken;
    std::vector<cv::DMatch> candidates;
    std::vector<Key> keys;
    std::vector<cv::DMatch> scratch;
};

}  // namespace

std::unique_ptr<UniqueMatcher> UniqueMatcher::create() { return std::make_unique<UniqueMatcherImpl>(); }

}  // namespace util
