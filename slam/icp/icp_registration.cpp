#include "slam/icp/icp_registration.hpp"

#include <Eigen/Eigenvalues>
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
    if (nA == 0 || nB == 0) return 0.0f;
    pm::DataPoints moved = reading;
    if (!clouds_.applyTransformation(moved, transform)) return 0.0f;
    const bool matchReading = nB < nA;
    const pm::DataPoints &queries = matchReading ? moved : reference;
    const pm::DataPoints &targets = matchReading ? reference : moved;
    chain_.matcher->init(targets);
    chain_.matcher->findClosests(queries, matches_);
    pm::combineOutlierWeights(chain_.outlierFilters, queries, targets, matches_, weights_, scratch_);
    std::size_t kept = 0;
    for (Eigen::Index i = 0; i < weights_.size(); ++i) kept += weights_(i) != 0.0f ? 1 : 0;
    return float(kept) / float(queries.size());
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
        const Eigen::Matrix4f t = chain_.compute(reading, reference, Eigen::Matrix4f::Identity());
        transform = util::SE3::fromMatrix(t.cast<double>());
        lastOverlap_ = overlapRatio(reference, reading, transform);
        if (minOverlap > lastOverlap_) return false;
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
