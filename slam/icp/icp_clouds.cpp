/*
 * Turns the point clouds of key frames into the clouds that registration works on. A cloud is
 * converted once (non-finite points dropped, then thinned or given normals as the parameters ask)
 * and, with caching on, kept by key-frame id in its own coordinates. A build either copies that
 * cloud or merges it with neighbours placed through the chain of odometry links, and applies the
 * map pose last. Merging runs beginMerge, mergePlaced for each neighbour and finishMerge over one
 * shared buffer, so two builds must not interleave. A pose that cannot be made rigid yields an
 * empty cloud.
 */
#include "slam/icp/icp_clouds.hpp"

#include <algorithm>
#include <cmath>

#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace slam {

namespace {

pm::Parameters params(std::initializer_list<std::pair<const std::string, std::string>> list) {
    return pm::Parameters(list);
}

std::string text(float value) { return pm::toText(double(value)); }
// An int argument would be ambiguous between the two overloads, hence the casts to long long at
// the calls.
std::string text(long long value) { return pm::toText(value); }

}  // namespace

// Builds the modules that the parameters switch on. The others stay null, so code using an
// optional module must test its pointer or the same parameter first.
IcpModules::IcpModules(const odometry::SlamParameters &p) {
    // Below 0.001 there is no octree, and downsample() leaves clouds as they are.
    if (p.icpOctreeMaxNodeSize >= 0.001f) {
        octree = std::make_shared<pm::OctreeGridFilter>(
            params({{"maxSizeByNode", text(p.icpOctreeMaxNodeSize)}, {"buildParallel", "0"}}));
    }
    if (p.icpSpectralFilter) {
        spectral = std::make_shared<pm::SpectralFilter>(
            params({{"keepLabels", "0"}, {"keepLambdas", "0"}, {"keepTensors", "0"}}));
    }
    matcher = std::make_shared<pm::KDTreeMatcher>(params({{"maxDist", text(p.icpMaxCorrespondenceDistance)}}));
    trim = std::make_shared<pm::TrimmedDistOutlierFilter>(params({{"ratio", text(p.icpTrimRatio)}}));
    if (p.icpMaxCorrespondenceAngle > 0.0f) {
        normalAngle = std::make_shared<pm::SurfaceNormalOutlierFilter>(
            params({{"maxAngle", text(p.icpMaxCorrespondenceAngle)}}));
    }
    if (p.icpPointToPlane) {
        minimizer4Dof = std::make_shared<pm::PointToPlaneWithCovErrorMinimizer>(params({{"force4DOF", "1"}}));
        minimizer6Dof = std::make_shared<pm::PointToPlaneWithCovErrorMinimizer>(params({{"force4DOF", "0"}}));
    } else {
        // Point-to-point has no 4-DoF variant here; minimizer4Dof is not set.
        minimizer6Dof = std::make_shared<pm::PointToPointWithCovErrorMinimizer>(pm::Parameters());
    }
    counter = std::make_shared<pm::CounterTransformationChecker>(
        params({{"maxIterationCount", text(static_cast<long long>(p.icpMaxIterations))}}));
    differential = std::make_shared<pm::DifferentialTransformationChecker>(
        params({{"minDiffRotErr", text(p.icpMinRotationChange)}, {"minDiffTransErr", text(p.icpMinTranslationChange)}}));
    bound = std::make_shared<pm::BoundTransformationChecker>(
        params({{"maxRotationNorm", text(p.icpMaxRotation)}, {"maxTranslationNorm", text(p.icpMaxTranslation)}}));
    if (p.icpPerformanceStats) {
        inspector = std::make_shared<pm::PerformanceInspector>(params({{"dumpPerfOnExit", "1"}, {"dumpStats", "1"}}));
    }
    rigid = std::make_shared<pm::RigidTransformation>();
    // These three work as a chain in toDataPoints, which runs them only under the same flag.
    if (p.pointCloudNormalsEnabled) {
        surfaceNormals = std::make_shared<pm::SurfaceNormalFilter>(params(
            {{"knn", text(static_cast<long long>(p.icpNormalsKnn))}, {"maxDist", text(p.icpNormalsMaxDistance)}}));
        observationDirections = std::make_shared<pm::ObservationDirectionFilter>(pm::Parameters());
        orientNormals = std::make_shared<pm::OrientNormalsFilter>(pm::Parameters());
    }
}

// Removes the points whose normal is exactly zero, in place and keeping the order. For columns A,
// zero, B the third is copied to index 1 and the cloud is cut to 2.
void removePointsWithoutNormals(pm::DataPoints &cloud) {
    // An empty cloud passes without normals, as there is no point that lacks one.
    LUMORIX_CHECK(cloud.hasNormals() || cloud.empty(),
                  "RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors.");
    std::size_t kept = 0;
    for (std::size_t i = 0; i < cloud.size(); ++i) {
        const auto n = cloud.normals.col(Eigen::Index(i));
        // NaN != 0 holds, so a NaN component keeps the point.
        if (n(0) != 0.0f || n(1) != 0.0f || n(2) != 0.0f) {
            // `kept` never exceeds i, so a copy only overwrites columns that have already been
            // examined.
            if (kept != i) cloud.copyPoint(kept, i);
            ++kept;
        }
    }
    cloud.conservativeResize(kept);
}

// Tells whether the pose may be skipped altogether. The tolerance is 1e-12, so a shift of 1e-9
// already counts as a movement.
bool isIdentity(const util::SE3 &pose) {
    const Eigen::Matrix4d m = pose.matrix();
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const double a = m(r, c);
            if (r == c) {
                // Written as a negated <= so that a NaN entry fails the test; with a plain > it
                // would pass as identity.
                if (!(std::abs(a - 1.0) <= 1e-12 * std::min(std::abs(a), 1.0))) return false;
            } else if (!(std::abs(a) <= 1e-12)) {
                return false;
            }
        }
    }
    return true;
}

IcpClouds::IcpClouds(const odometry::SlamParameters &parameters, const IcpModules &modules, MapSearch *mapSearch)
    : p_(parameters), modules_(modules), mapSearch_(mapSearch) {}

// Converts one cloud, staying in key-frame coordinates. Which steps run depends on the parameters
// and on whether the cloud brings normals; a cloud that cannot meet the configured need for
// normals is fatal.
pm::DataPoints IcpClouds::toDataPoints(const util::PointCloud &cloud) {
    const std::size_t positions = cloud.positions.size(), normals = cloud.normals.size();
    // With neither normal estimation nor the spectral filter, required normals can only come with
    // the cloud, one per point.
    if (!p_.pointCloudNormalsEnabled && !p_.icpSpectralFilter) {
        LUMORIX_CHECK(!p_.icpPointToPlane || normals == positions,
                      "Point to plane error minimizer requires normals: -pointCloudNormalsEnabled");
        LUMORIX_CHECK(!(p_.icpMaxCorrespondenceAngle > 0.0f) || normals == positions,
                      "Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled");
    } else if (p_.pointCloudNormalsEnabled && !p_.icpSpectralFilter) {
        // Normals for some points only cannot be completed point by point.
        LUMORIX_CHECK(normals == 0 || normals == positions,
                      "Point to plane error minimizer requires normals: -pointCloudNormalsEnabled");
    }
    const bool copyNormals = normals == positions && positions > 0;
    // Non-finite points are counted first so that the output has its exact size from the start.
    std::size_t finite = 0;
    for (const Eigen::Vector3f &x : cloud.positions) finite += x.allFinite() ? 1 : 0;
    pm::DataPoints out(finite);
    std::size_t column = 0;
    for (std::size_t i = 0; i < positions; ++i) {
        if (!cloud.positions[i].allFinite()) continue;
        out.features.col(Eigen::Index(column++)).head<3>() = cloud.positions[i];
    }

    const bool normalsNeeded = p_.icpPointToPlane || p_.icpMaxCorrespondenceAngle > 0.0f;
    // The spectral filter takes precedence: it gets the positions alone, and neither the octree
    // nor the cloud's own normals are used.
    if (p_.icpSpectralFilter) {
        out = modules_.spectral->filter(out);
    } else if (!normalsNeeded) {
        downsample(out);
    } else if (p_.pointCloudNormalsEnabled && normals == 0) {
        // Thinning comes first, so normals are estimated on the reduced cloud. Observation
        // directions must exist before the normals can be oriented by them, and points left with a
        // zero normal are dropped at the end.
        downsample(out);
        out = modules_.observationDirections->filter(out);
        out = modules_.surfaceNormals->filter(out);
        out = modules_.orientNormals->filter(out);
        removePointsWithoutNormals(out);
    } else {
        // Normals are attached before thinning so that the octree filter handles them together
        // with their points.
        if (copyNormals) {
            out.normals.resize(3, Eigen::Index(finite));
            column = 0;
            for (std::size_t i = 0; i < positions; ++i) {
                // The same test as for the positions keeps the columns paired: if point 1 of 4 is
                // not finite, normals 0, 2 and 3 go to columns 0, 1 and 2.
                if (!cloud.positions[i].allFinite()) continue;
                out.normals.col(Eigen::Index(column++)) = cloud.normals[i];
            }
        }
        downsample(out);
    }
    return out;
}

void IcpClouds::downsample(pm::DataPoints &cloud) {
    if (!modules_.octree || cloud.empty()) return;
    cloud = modules_.octree->filter(cloud);
}

// Converts the pose to a float matrix that passes the rigidity check, correcting it once if need
// be. On false, `m` holds a rejected matrix and must not be used.
bool IcpClouds::placement(const util::SE3 &pose, Eigen::Matrix4f &m) const {
    m = pose.matrix().cast<float>();
    try {
        if (!modules_.rigid->checkParameters(m)) {
            util::warn("ICP::applyTransformation(): transformation is not a valid rigid transformation! "
                       "Projecting onto an orthogonal basis.");
            m = modules_.rigid->correctParameters(m);
        }
        // Thrown to reach the handler below, which also catches a TransformationError from the
        // correction itself.
        if (!modules_.rigid->checkParameters(m)) throw pm::TransformationError("not a rigid transformation");
        return true;
    } catch (const pm::TransformationError &e) {
        util::warn("ICP::applyTransformation() failed! Invalid transformation: %s", e.what());
        return false;
    }
}

// Moves the cloud in place. On false the cloud has not been touched and is still in its old
// coordinates, which the caller has to deal with.
bool IcpClouds::applyTransformation(pm::DataPoints &cloud, const util::SE3 &pose) {
    Eigen::Matrix4f m;
    if (!placement(pose, m)) return false;
    // In place, column by column: no copy of the cloud.
    const Eigen::Matrix3f r = m.topLeftCorner<3, 3>();
    const Eigen::Vector3f t = m.block<3, 1>(0, 3);
    const Eigen::Index n = cloud.features.cols();
    pm::moveColumns(r, t, cloud.features, n, cloud.features);
    // Normals and observation directions are directions, so they are rotated but not shifted.
    if (cloud.hasNormals()) pm::rotateColumns(r, cloud.normals, n, cloud.normals);
    if (cloud.hasObservationDirections()) pm::rotateColumns(r, cloud.observationDirections, n, cloud.observationDirections);
    return true;
}

// Gives the converted cloud in key-frame coordinates, or null if the key frame has none. Use the
// result before the next call: that call may overwrite uncached_ or evict the entry pointed to.
const pm::DataPoints *IcpClouds::converted(const KeyFrame &keyFrame) {
    if (!keyFrame.pointCloud) return nullptr;
    if (!p_.icpCacheClouds) {
        uncached_ = toDataPoints(*keyFrame.pointCloud);
        return &uncached_;
    }
    auto it = cache_.find(keyFrame.id);
    if (it != cache_.end()) return &it->second;
    it = cache_.emplace(keyFrame.id, toDataPoints(*keyFrame.pointCloud)).first;
    // A limit of 0 means no limit. With a limit of 3 and ids 4, 5, 6 stored, converting 7 evicts
    // 4, while converting 2 evicts 2 itself. Each call adds at most one entry, so one eviction is
    // enough.
    if (p_.maxKeyFrames != 0 && cache_.size() > p_.maxKeyFrames) {
        // The smallest id goes, which may be the one just converted: it is
        // still handed out, once.
        if (cache_.begin() == it) {
            uncached_ = std::move(it->second);
            cache_.erase(it);
            return &uncached_;
        }
        cache_.erase(cache_.begin());
    }
    return &it->second;
}

pm::DataPoints IcpClouds::cachedCloud(const KeyFrame &keyFrame, const util::SE3 &pose) {
    pm::DataPoints out;
    cachedCloudInto(keyFrame, pose, out);
    return out;
}

// Writes a placed copy to `out`; the cached cloud itself stays in key-frame coordinates for later
// poses. A missing cloud and an unusable pose both give an empty one.
void IcpClouds::cachedCloudInto(const KeyFrame &keyFrame, const util::SE3 &pose, pm::DataPoints &out) {
    const pm::DataPoints *cloud = converted(keyFrame);
    Eigen::Matrix4f m;
    if (!cloud) {
        out = pm::DataPoints();
    } else if (isIdentity(pose)) {
        out = *cloud;
    } else if (!placement(pose, m)) {
        out = pm::DataPoints();
    } else {
        modules_.rigid->computeInto(*cloud, m, out);
    }
}

// Starts a merge in keyFrame's coordinates with its own cloud, if it has one, as the first piece.
// Only the count is reset; the buffer keeps its storage and its old contents.
void IcpClouds::beginMerge(const KeyFrame &keyFrame) {
    mergedCount_ = 0;
    mergedStarted_ = false;
    if (const pm::DataPoints *own = converted(keyFrame)) mergePiece(*own, Eigen::Matrix4f::Identity());
}

void IcpClouds::mergePiece(const pm::DataPoints &piece, const Eigen::Matrix4f &m) {
    // Skipped before the descriptor flags are touched: an empty piece carries no normals and would
    // strip them from the whole merge.
    if (piece.empty()) return;
    // A descriptor stays when every piece carries it.
    if (!mergedStarted_) {
        mergedNormals_ = piece.hasNormals();
        mergedDirections_ = piece.hasObservationDirections();
        mergedStarted_ = true;
    } else {
        mergedNormals_ = mergedNormals_ && piece.hasNormals();
        mergedDirections_ = mergedDirections_ && piece.hasObservationDirections();
    }
    const Eigen::Index n = Eigen::Index(piece.size()), need = Eigen::Index(mergedCount_) + n;
    // The buffer only grows (doubling), so that merging allocates nothing
    // once it has reached the largest merge.
    if (merged_.features.cols() < need) {
        // With 1000 columns, 900 in use and a piece of 300, need is 1200 and the capacity becomes
        // 2000.
        const Eigen::Index capacity = std::max(need, 2 * merged_.features.cols());
        merged_.features.conservativeResize(4, capacity);
        // Descriptors grow along with the points even when dropped from this merge, so that a
        // later merge finds all three matrices equally wide.
        merged_.normals.conservativeResize(3, capacity);
        merged_.observationDirections.conservativeResize(3, capacity);
    }
    pm::DataPoints &to = merged_;
    const Eigen::Index offset = Eigen::Index(mergedCount_);
    const Eigen::Matrix3f r = m.topLeftCorner<3, 3>();
    const Eigen::Vector3f t = m.block<3, 1>(0, 3);
    pm::moveColumns(r, t, piece.features, n, to.features, offset);
    // Once a flag is false, the columns from here on keep stale values; finishMerge leaves that
    // descriptor out.
    if (mergedNormals_) pm::rotateColumns(r, piece.normals, n, to.normals, offset);
    if (mergedDirections_) pm::rotateColumns(r, piece.observationDirections, n, to.observationDirections, offset);
    mergedCount_ = std::size_t(need);
}

void IcpClouds::finishMerge(bool downsampled, pm::DataPoints &out) {
    const Eigen::Index n = Eigen::Index(mergedCount_);
    if (n == 0) {
        out = pm::DataPoints();
        return;
    }
    // The filters read whether a descriptor is present from its column
    // count: hide the dropped ones for the moment.
    Eigen::Matrix3Xf normals, directions;
    // Swapping with an empty matrix hides the descriptor without copying it. The swap at the end
    // gives the storage back, so the next merge need not allocate it again.
    if (!mergedNormals_) normals.swap(merged_.normals);
    if (!mergedDirections_) directions.swap(merged_.observationDirections);
    if (downsampled && modules_.octree) {
        // The count is passed along because merged_ is usually wider than the merge, with old data
        // behind it.
        modules_.octree->filterInto(merged_, mergedCount_, out);
    } else {
        out.features = merged_.features.leftCols(n);
        if (mergedNormals_) {
            out.normals = merged_.normals.leftCols(n);
        } else {
            // `out` is reused between calls and may still hold normals of an earlier cloud.
            out.normals.resize(3, 0);
        }
        if (mergedDirections_) {
            out.observationDirections = merged_.observationDirections.leftCols(n);
        } else {
            out.observationDirections.resize(3, 0);
        }
    }
    if (!mergedNormals_) normals.swap(merged_.normals);
    if (!mergedDirections_) directions.swap(merged_.observationDirections);
}

// Merges up to `count` predecessors, multiplying link poses along the way: for the second one,
// toKey is (first to keyFrame) * (second to first). A predecessor without a cloud still counts and
// carries the chain on.
void IcpClouds::walkBack(const KeyFrame &keyFrame, std::size_t count, const Map &map) {
    util::SE3 toKey;  // predecessor coordinates -> keyFrame's
    const KeyFrame *current = &keyFrame;
    std::size_t taken = 0;
    for (const KeyFrame *previous = current->previous; previous && taken < count; previous = current->previous) {
        // Beyond a missing link no relative pose can be chained, so older key frames are left out
        // as well.
        if (!map.hasOdometryLink(previous->id, current->id)) break;
        toKey = toKey * map.odometryLinkAt(previous->id, current->id).relativePose();
        mergePlaced(*previous, toKey);
        current = previous;
        ++taken;
    }
}

void IcpClouds::mergePlaced(const KeyFrame &keyFrame, const util::SE3 &pose) {
    const pm::DataPoints *cloud = converted(keyFrame);
    if (!cloud || cloud->empty()) return;
    Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
    if (!isIdentity(pose) && !placement(pose, m)) return;  // an unplaceable piece is left out
    mergePiece(*cloud, m);
}

pm::DataPoints IcpClouds::buildCloud(const KeyFrame &keyFrame, const util::SE3 &pose, std::size_t count,
                                     const Map *map) {
    pm::DataPoints out;
    buildCloudInto(keyFrame, pose, count, map, out);
    return out;
}

// `count` includes keyFrame itself: 5 means its cloud and up to 4 predecessors, while 0, 1 or a
// null map mean its cloud alone. The merge happens in key-frame coordinates, and `pose` is applied
// once to the finished cloud.
void IcpClouds::buildCloudInto(const KeyFrame &keyFrame, const util::SE3 &pose, std::size_t count, const Map *map,
                               pm::DataPoints &out) {
    if (count > 1 && map) {
        beginMerge(keyFrame);
        walkBack(keyFrame, count - 1, *map);
        // The pieces were thinned one by one but overlap each other, so the merged cloud is
        // thinned again.
        finishMerge(true, out);
    } else {
        // The identity is passed because `pose` is applied below; passing it here would apply it
        // twice.
        cachedCloudInto(keyFrame, util::SE3(), out);
    }
    // A cloud left in key-frame coordinates would be registered as if it were
    // in the map frame: give nothing instead.
    if (!applyTransformation(out, pose)) out = pm::DataPoints();
}

pm::DataPoints IcpClouds::buildCenteredCloud(const KeyFrame &keyFrame, const util::SE3 &pose, const Map &map,
                                             std::size_t count) {
    pm::DataPoints out;
    buildCenteredCloudInto(keyFrame, pose, map, count, out);
    return out;
}

// Merges neighbours from both sides, so that keyFrame sits in the middle of the cloud where the
// map reaches far enough both ways.
void IcpClouds::buildCenteredCloudInto(const KeyFrame &keyFrame, const util::SE3 &pose, const Map &map,
                                       std::size_t count, pm::DataPoints &out) {
    if (count > 1) {
        // Half of `count` rounded up, for each side: 5 gives 3 predecessors and 3 successors, at
        // most 7 clouds with keyFrame's own.
        const std::size_t k = (count + 1) / 2;
        beginMerge(keyFrame);
        walkBack(keyFrame, k, map);
        util::SE3 toKey;  // successor coordinates -> keyFrame's
        // The chain holds only if the successors come in order, each following the one before it,
        // since every step continues from the last toKey.
        for (const KeyFrame *next : mapSearch_->findNextKeyFrames(map, keyFrame, k)) {
            if (!next->previous || !map.hasOdometryLink(next->previous->id, next->id)) break;
            // The link pose leads from the older key frame to the newer one, so going back towards
            // keyFrame takes its inverse.
            toKey = toKey * map.odometryLinkAt(next->previous->id, next->id).relativePose().inverse();
            mergePlaced(*next, toKey);
        }
        finishMerge(true, out);
    } else {
        cachedCloudInto(keyFrame, util::SE3(), out);
    }
    if (!applyTransformation(out, pose)) out = pm::DataPoints();
}

}  // namespace slam
