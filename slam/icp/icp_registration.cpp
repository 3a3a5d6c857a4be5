#include "slam/icp/icp_registration.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>

#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace slam {

IcpRegistration::IcpRegistration(const odometry::SlamParameters &parameters, IcpModules &modules,
                                 IcpClouds &clouds)
    : p_(parameters),
      modules_(modules),
      clouds_(clouds),
      lastOverlap_(std::numeric_limits<float>::quiet_NaN()),
      lastDirectionalOverlap_(std::numeric_limits<float>::quiet_NaN()),
      lastEigenRatio_(std::numeric_limits<double>::quiet_NaN()) {
    chain_.matcher = modules.matcher;
    chain_.outlierFilters.clear();
    chain_.outlierFilters.push_back(modules.trim);
    if (modules.normalAngle) chain_.outlierFilters.push_back(modules.normalAngle);
    chain_.transformationCheckers = {modules.counter, modules.differential, modules.bound};
    chain_.inspector = modules.inspector;
    chain_.transformation = modules.rigid;
    chain_.errorMinimizer = modules.minimizer6Dof;
}

double IcpRegistration::eigenRatio(const pm::Matrix6d &covariance) {
    const Eigen::Matrix3d block = covariance.block<3, 3>(3, 3);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (!block.allFinite()) return nan;
    Eigen::EigenSolver<Eigen::Matrix3d> solver(block, false);
    if (solver.info() != Eigen::Success) return nan;
    const Eigen::Vector3d real = solver.eigenvalues().real();
    if (!real.allFinite() || !(real.maxCoeff() > 0.0)) return nan;
    return real.minCoeff() / real.maxCoeff();
}

float IcpRegistration::overlapRatio(const pm::DataPoints &reference, const pm::DataPoints &reading,
                                    const util::SE3 &transform) {
    const std::size_t nA = reference.size(), nB = reading.size();
    lastDirectionalOverlap_ = 0.0f;
    if (nA == 0 || nB == 0) return 0.0f;
    pm::DataPoints &moved = moved_;
    moved = reading;
    if (!clouds_.applyTransformation(moved, transform)) return 0.0f;
    const bool matchReading = nB < nA;
    const pm::DataPoints &queries = matchReading ? moved : reference;
    const pm::DataPoints &targets = matchReading ? reference : moved;
    if (matchReading && treeReference_ == &reference) {
        // The chain's matcher still holds this reference, centred on its
        // mean: match the reading centred the same way instead of building
        // the same tree again. The chain's last matches of the same points,
        // one step before, stand for the points that moved too little to
        // change them and bound the other searches.
        centredQueries_ = moved;
        centredQueries_.features.topRows<3>().colwise() -= chain_.referenceMean();
        matches_ = chain_.matches();
        chain_.matcher->findClosestsNear(centredQueries_, matches_);
    } else {
        treeReference_ = nullptr;
        chain_.matcher->init(targets);
        chain_.matcher->findClosests(queries, matches_);
    }
    pm::combineOutlierWeights(chain_.outlierFilters, queries, targets, matches_, weights_, scratch_);
    std::size_t kept = 0;
    for (Eigen::Index i = 0; i < weights_.size(); ++i) kept += weights_(i) != 0.0f ? 1 : 0;
    lastDirectionalOverlap_ = directionalShare(queries, weights_);
    return float(kept) / float(queries.size());
}

float IcpRegistration::directionalShare(const pm::DataPoints &queries, const pm::OutlierWeights &weights) {
    // A point with the normal n constrains the translation along n: its
    // information is n n^T (a point without a usable normal constrains every
    // direction: I). `all` sums it over the queries, `kept` over those whose
    // match survived. The smallest eigenvalue of the pencil (kept, all) is the
    // share of the cloud's own constraint that the matches keep in the
    // direction where they keep least. Directions that the cloud itself
    // hardly constrains (below 1e-3 of its strongest) are left out: they are
    // the eigen gate's.
    const bool normals = queries.hasNormals();
    Eigen::Matrix3d all = Eigen::Matrix3d::Zero(), kept = Eigen::Matrix3d::Zero();
    for (std::size_t i = 0; i < queries.size(); ++i) {
        Eigen::Matrix3d information = Eigen::Matrix3d::Identity();
        if (normals) {
            const Eigen::Vector3d n = queries.normals.col(Eigen::Index(i)).cast<double>();
            const double norm = n.norm();
            if (norm > 0.0 && std::isfinite(norm)) information.noalias() = (n / norm) * (n / norm).transpose();
        }
        all += information;
        if (weights(Eigen::Index(i)) != 0.0f) kept += information;
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(all);
    if (eigen.info() != Eigen::Success) return 0.0f;
    const Eigen::Vector3d lambda = eigen.eigenvalues();
    if (!(lambda(2) > 0.0)) return 0.0f;
    Eigen::Matrix3d whiten = Eigen::Matrix3d::Zero();
    for (int k = 0; k < 3; ++k) {
        if (lambda(k) >= 1e-3 * lambda(2)) whiten.col(k) = eigen.eigenvectors().col(k) / std::sqrt(lambda(k));
    }
    Eigen::Matrix3d whitened = whiten.transpose() * kept * whiten;
    for (int k = 0; k < 3; ++k) {
        if (lambda(k) < 1e-3 * lambda(2)) whitened(k, k) = 1.0;  // a left-out direction: neutral
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> share(whitened, Eigen::EigenvaluesOnly);
    if (share.info() != Eigen::Success || !std::isfinite(share.eigenvalues()(0))) return 0.0f;
    return float(std::clamp(share.eigenvalues()(0), 0.0, 1.0));
}

bool IcpRegistration::run(const pm::DataPoints &reference, const pm::DataPoints &reading, util::SE3 &transform,
                          float minOverlap, float minEigenRatio, bool force4Dof, const char *label) {
    if (force4Dof && p_.icpPointToPlane) {
        chain_.errorMinimizer = modules_.minimizer4Dof;
    } else {
        if (force4Dof) util::warn("4 DoF is not available for point to point point ICP, using 6DoF.");
        chain_.errorMinimizer = modules_.minimizer6Dof;
    }
    if (reference.size() < p_.icpMinPoints || reading.size() < p_.icpMinPoints) return false;
    try {
        // The chain's tree serves this run's overlap only.
        struct Forget {
            const pm::DataPoints *&tree;
            ~Forget() { tree = nullptr; }
        } forget{treeReference_};
        const Eigen::Matrix4f t = chain_.compute(reading, reference, Eigen::Matrix4f::Identity());
        treeReference_ = &reference;
        transform = util::SE3::fromMatrix(t.cast<double>());
        lastOverlap_ = overlapRatio(reference, reading, transform);
        treeReference_ = nullptr;
        if (minOverlap > lastOverlap_) return false;
        // The matches must also hold that share of the cloud's constraint in
        // every direction: a minimum where the walls slide along each other
        // and the height rests on a table top fitted to the floor keeps
        // enough points but almost none of those that fix the height.
        if (minOverlap > lastDirectionalOverlap_) return false;
        lastEigenRatio_ = eigenRatio(chain_.errorMinimizer->covariance());
        // A singular (degenerate-geometry) estimate has no finite ratio: refused.
        if (std::isnan(lastEigenRatio_)) return false;
        return !(minEigenRatio > float(lastEigenRatio_));
    } catch (const pm::ConvergenceError &) {
        return false;
    } catch (const pm::TransformationError &e) {
        util::warn("ICP %s failed. PM::ICP invalid transformation: %s", label, e.what());
        return false;
    } catch (const std::exception &e) {
        util::warn("ICP %s failed: %s", label, e.what());
        return false;
    }
}

}  // namespace slam
