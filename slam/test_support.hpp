#ifndef LUMORIX_SLAM_TEST_SUPPORT_HPP
#define LUMORIX_SLAM_TEST_SUPPORT_HPP

// Helpers shared by the tests of slam/ (test code only).
//
// checkMapInvariants(map) verifies, through the public interface only, the
// indexes a slam::Map promises to keep consistent:
//  - every listed (key frame, map point) pair has its observation record, the
//    key frame is in the point's observer set and the point exists (stored, or
//    pending while a key frame is pending);
//  - every observer of a stored map point is a stored or the pending key frame
//    and lists the point; no stored map point lacks observers;
//  - observation records, observer sets and descriptor lists have no
//    orphans (their counts match what the lists and tables name);
//  - `previous` points only at stored key frames, at a smaller id;
//  - pending map points exist only while a key frame is pending;
//  - landmark observer sets and key-frame landmark lists agree.
// It returns a failure naming the first violation instead of stopping.

#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map.hpp"

namespace slam_test {

inline ::testing::AssertionResult checkMapInvariants(const slam::Map &map) {
    using ::testing::AssertionFailure;
    std::ostringstream why;
    try {
        std::vector<const slam::KeyFrame *> keyFrames;
        for (const slam::KeyFrame &k : map.keyFrames()) keyFrames.push_back(&k);
        const slam::KeyFrame *pending = map.pendingKeyFrame();
        if (pending) keyFrames.push_back(pending);

        const slam::Map::TableSizes sizes = map.tableSizes();
        if (!pending && sizes.pendingMapPoints != 0) {
            return AssertionFailure() << sizes.pendingMapPoints << " pending map points without a pending key frame";
        }

        std::size_t listedPairs = 0;
        std::set<int> pendingOnlyPoints;
        for (const slam::KeyFrame *k : keyFrames) {
            if (k->previous) {
                const slam::KeyFrame *stored = map.findKeyFrame(k->previous->id, false);
                if (stored != k->previous) {
                    return AssertionFailure() << "key frame " << k->id << ": previous is not a stored key frame";
                }
                if (k->previous->id >= k->id) {
                    return AssertionFailure() << "key frame " << k->id << ": previous " << k->previous->id
                                              << " is not older";
                }
            }
            const std::vector<int> &list = map.keyFrameMapPointIds(k->id);
            const std::set<int> distinct(list.begin(), list.end());
            listedPairs += distinct.size();
            for (int m : distinct) {
                if (!map.hasObservation(k->id, m)) {
                    return AssertionFailure() << "key frame " << k->id << " lists map point " << m
                                              << " without an observation record";
                }
                if (!map.observingKeyFrameSet(m).contains(k->id)) {
                    return AssertionFailure() << "key frame " << k->id << " lists map point " << m
                                              << " but is not among its observers";
                }
                if (!map.hasMapPoint(m, true)) {
                    return AssertionFailure() << "key frame " << k->id << " lists missing map point " << m;
                }
                if (!map.hasMapPoint(m, false)) pendingOnlyPoints.insert(m);
            }
            for (int l : map.keyFrameLandmarkIds(k->id)) {
                if (!map.hasLandmark(l) || map.landmarkObservationCount(l) == 0) {
                    return AssertionFailure() << "key frame " << k->id << " lists missing landmark " << l;
                }
            }
        }

        std::size_t observerPairs = 0;
        auto checkObservers = [&](int m) -> bool {
            const slam::IdSet &observers = map.observingKeyFrameSet(m);
            if (observers.empty()) {
                why << "map point " << m << " has no observers";
                return false;
            }
            observerPairs += observers.size();
            for (int k : observers) {
                if (!map.findKeyFrame(k, true)) {
                    why << "map point " << m << " observed by missing key frame " << k;
                    return false;
                }
                const std::vector<int> &list = map.keyFrameMapPointIds(k);
                if (std::find(list.begin(), list.end(), m) == list.end()) {
                    why << "key frame " << k << " observes map point " << m << " but does not list it";
                    return false;
                }
            }
            return true;
        };
        for (const slam::MapPoint &p : map.mapPoints()) {
            if (!checkObservers(p.id)) return AssertionFailure() << why.str();
        }
        for (int m : pendingOnlyPoints) {
            if (!checkObservers(m)) return AssertionFailure() << why.str();
        }
        if (observerPairs != listedPairs || sizes.observations != listedPairs) {
            return AssertionFailure() << "observer pairs " << observerPairs << ", listed pairs " << listedPairs
                                      << ", observation records " << sizes.observations;
        }
        const std::size_t points = map.mapPointCount() + sizes.pendingMapPoints;
        if (sizes.observerSets < map.mapPointCount() + pendingOnlyPoints.size() || sizes.observerSets > points) {
            return AssertionFailure() << sizes.observerSets << " observer sets for " << map.mapPointCount()
                                      << " stored and " << sizes.pendingMapPoints << " pending map points";
        }
        if (sizes.descriptorLists32 > points || sizes.descriptorLists64 > points) {
            return AssertionFailure() << "orphan descriptor lists: " << sizes.descriptorLists32 << " / "
                                      << sizes.descriptorLists64 << " for " << points << " map points";
        }
        if (sizes.keyFrameMapPointLists != keyFrames.size() || sizes.keyFrameLandmarkLists != keyFrames.size()) {
            return AssertionFailure() << sizes.keyFrameMapPointLists << " map-point lists and "
                                      << sizes.keyFrameLandmarkLists << " landmark lists for " << keyFrames.size()
                                      << " key frames";
        }

        std::size_t landmarkPairs = 0;
        for (const slam::Landmark &l : map.landmarks()) {
            for (const slam::KeyFrame *k : keyFrames) {
                const std::vector<int> &list = map.keyFrameLandmarkIds(k->id);
                const bool listed = std::find(list.begin(), list.end(), l.id) != list.end();
                const bool observed = map.hasLandmarkObservation(k->id, l.id);
                if (listed != observed) {
                    return AssertionFailure() << "key frame " << k->id << " and landmark " << l.id
                                              << ": listed " << listed << ", record " << observed;
                }
                landmarkPairs += listed;
            }
        }
        if (sizes.landmarkObservations != landmarkPairs) {
            return AssertionFailure() << sizes.landmarkObservations << " landmark observation records for "
                                      << landmarkPairs << " listed pairs";
        }
        if (sizes.landmarkObserverSets != map.landmarkCount()) {
            return AssertionFailure() << sizes.landmarkObserverSets << " landmark observer sets for "
                                      << map.landmarkCount() << " landmarks";
        }
        for (const auto &[pair, link] : map.odometryLinks()) {
            if (!map.findKeyFrame(pair.first, true) || !map.findKeyFrame(pair.second, true)) {
                return AssertionFailure() << "odometry link " << pair.first << " -> " << pair.second
                                          << " names a missing key frame";
            }
        }
    } catch (const std::exception &e) {
        return AssertionFailure() << "lookup failed: " << e.what();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace slam_test

#endif
