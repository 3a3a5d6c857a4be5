#include "slam/icp/icp_clouds.hpp"

#include <cmath>

#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace slam {

namespace {

pm::Parameters params(std::initializer_list<std::pair<const std::string, std::string>> list) {
    return pm::Parameters(list);
}

std::string text(float value) { return pm::toText(double(value)); }
std::string text(long long value) { return pm::toText(value); }

}  // namespace

IcpModules::IcpModules(const odometry::SlamParameters &p) {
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
    if (p.pointCloudNormalsEnabled) {
        surfaceNormals = std::make_shared<pm::SurfaceNormalFilter>(params(
            {{"knn", text(static_cast<long long>(p.icpNormalsKnn))}, {"maxDist", text(p.icpNormalsMaxDistance)}}));
        observationDirections = std::make_shared<pm::ObservationDirectionFilter>(pm::Parameters());
        orientNormals = std::make_shared<pm::OrientNormalsFilter>(pm::Parameters());
    }
}

void removePointsWithoutNormals(pm::DataPoints &cloud) {
    LUMORIX_CHECK(cloud.hasNormals() || cloud.empty(),
                  "RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors.");
    std::size_t kept = 0;
    for (std::size_t i = 0; i < cloud.size(); ++i) {
        const auto n = cloud.normals.col(Eigen::Index(i));
        // NaN != 0 holds, so a NaN component keeps the point.
        if (n(0) != 0.0f || n(1) != 0.0f || n(2) != 0.0f) {
            if (kept != i) cloud.copyPoint(kept, i);
            ++kept;
        }
    }
    cloud.conservativeResize(kept);
}

bool isIdentity(const util::SE3 &pose) {
    const Eigen::Matrix4d m = pose.matrix();
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const double a = m(r, c);
            if (r == c) {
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

pm::DataPoints IcpClouds::toDataPoints(const util::PointCloud &cloud) {
    const std::size_t positions = cloud.positions.size(), normals = cloud.normals.size();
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
    std::size_t finite = 0;
    for (const Eigen::Vector3f &x : cloud.positions) finite += x.allFinite() ? 1 : 0;
    pm::DataPoints out(finite);
    std::size_t column = 0;
    for (std::size_t i = 0; i < positions; ++i) {
        if (!cloud.positions[i].allFinite()) continue;
        out.features.col(Eigen::Index(column++)).head<3>() = cloud.positions[i];
    }

    const bool normalsNeeded = p_.icpPointToPlane || p_.icpMaxCorrespondenceAngle > 0.0f;
    if (p_.icpSpectralFilter) {
        out = modules_.spectral->filter(out);
    } else if (!normalsNeeded) {
        downsample(out);
    } else if (p_.pointCloudNormalsEnabled && normals == 0) {
        downsample(out);
        out = modules_.observationDirections->filter(out);
        out = modules_.surfaceNormals->filter(out);
        out = modules_.orientNormals->filter(out);
        removePointsWithoutNormals(out);
    } else {
        if (copyNormals) {
            out.normals.resize(3, Eigen::Index(finite));
            column = 0;
            for (std::size_t i = 0; i < positions; ++i) {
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

bool IcpClouds::applyTransformation(pm::DataPoints &cloud, const util::SE3 &pose) {
    Eigen::Matrix4f m = pose.matrix().cast<float>();
    try {
        if (!modules_.rigid->checkParameters(m)) {
            util::warn("ICP::applyTransformation(): transformation is not a valid rigid transformation! "
                       "Projecting onto an orthogonal basis.");
            m = modules_.rigid->correctParameters(m);
        }
        cloud = modules_.rigid->compute(cloud, m);
        return true;
    } catch (const pm::TransformationError &e) {
        util::warn("ICP::applyTransformation() failed! Invalid transformation: %s", e.what());
        return false;
    }
}

pm::DataPoints IcpClouds::cachedCloud(const KeyFrame &keyFrame, const util::SE3 &pose) {
    if (!keyFrame.pointCloud) return pm::DataPoints();
    pm::DataPoints cloud;
    if (p_.icpCacheClouds) {
        auto it = cache_.find(keyFrame.id);
        if (it != cache_.end()) {
            cloud = it->second;
        } else {
            cloud = toDataPoints(*keyFrame.pointCloud);
            cache_.emplace(keyFrame.id, cloud);
            if (p_.maxKeyFrames != 0 && cache_.size() > p_.maxKeyFrames) cache_.erase(cache_.begin());
        }
    } else {
        cloud = toDataPoints(*keyFrame.pointCloud);
    }
    if (isIdentity(pose)) return cloud;
    if (!applyTransformation(cloud, pose)) return pm::DataPoints();
    return cloud;
}

void IcpClouds::append(pm::DataPoints &out, const pm::DataPoints &piece) {
    if (piece.empty()) return;
    if (out.empty()) {
        out = piece;
    } else {
        out.concatenate(piece);
    }
}

void IcpClouds::walkBack(const KeyFrame &keyFrame, std::size_t count, const Map &map, pm::DataPoints &out) {
    util::SE3 toKey;  // predecessor coordinates -> keyFrame's
    const KeyFrame *current = &keyFrame;
    std::size_t taken = 0;
    for (const KeyFrame *previous = current->previous; previous && taken < count; previous = current->previous) {
        if (!map.hasOdometryLink(previous->id, current->id)) break;
        toKey = toKey * map.odometryLinkAt(previous->id, current->id).relativePose();
        append(out, cachedCloud(*previous, toKey));
        current = previous;
        ++taken;
    }
}

pm::DataPoints IcpClouds::buildCloud(const KeyFrame &keyFrame, const util::SE3 &pose, std::size_t count,
                                     const Map *map) {
    pm::DataPoints out = cachedCloud(keyFrame, util::SE3());
    if (count > 1 && map) {
        walkBack(keyFrame, count - 1, *map, out);
        downsample(out);
    }
    // A cloud left in key-frame coordinates would be registered as if it were
    // in the map frame: give nothing instead.
    if (!applyTransformation(out, pose)) return pm::DataPoints();
    return out;
}

pm::DataPoints IcpClouds::buildCenteredCloud(const KeyFrame &keyFrame, const util::SE3 &pose, const Map &map,
                                             std::size_t count) {
    pm::DataPoints out = cachedCloud(keyFrame, util::SE3());
    if (count > 1) {
        const std::size_t k = (count + 1) / 2;
        walkBack(keyFrame, k, map, out);
        util::SE3 toKey;  // successor coordinates -> keyFrame's
        for (const KeyFrame *next : mapSearch_->findNextKeyFrames(map, keyFrame, k)) {
            if (!next->previous || !map.hasOdometryLink(next->previous->id, next->id)) break;
            toKey = toKey * map.odometryLinkAt(next->previous->id, next->id).relativePose().inverse();
            append(out, cachedCloud(*next, toKey));
        }
        downsample(out);
    }
    if (!applyTransformation(out, pose)) return pm::DataPoints();
    return out;
}

}  // namespace slam
