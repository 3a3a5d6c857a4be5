#ifndef LUMORIX_SLAM_ICP_ICP_REGISTRATION_HPP
#define LUMORIX_SLAM_ICP_ICP_REGISTRATION_HPP

// One registration run with its acceptance tests: the chain built from the
// modules, run on two clouds already in the map frame, then the overlap and
// eigenvalue-ratio gates. Not thread-safe.

#include <string>

#include "slam/icp/icp_clouds.hpp"
#include "slam/icp/matcher/icp.hpp"

namespace slam {

class IcpRegistration {
public:
    IcpRegistration(const odometry::SlamParameters &parameters, IcpModules &modules, IcpClouds &clouds);

    /// Registers reading onto reference. `transform` receives the chain's
    /// map-frame correction (reading -> reference) as soon as the chain
    /// converged, also when a gate then refuses it. True when accepted:
    /// both clouds hold at least icpMinPoints points, the chain converged,
    /// the overlap and the directional overlap (directionalShare of the
    /// overlap's matches) are at least minOverlap and the eigenvalue ratio of
    /// the rotation block of the estimate's covariance at least minEigenRatio.
    /// Every failure returns false; errors other than the chain's convergence
    /// error are printed as warnings with `label`.
    bool run(const pm::DataPoints &reference, const pm::DataPoints &reading, util::SE3 &transform,
             float minOverlap, float minEigenRatio, bool force4Dof, const char *label);

    /// Share of the smaller cloud's points whose match into the other (moved
    /// by the transform) survives the chain's outlier filters; 0 for an
    /// empty cloud or a failed placement. Equal sizes match the reference.
    /// Also sets lastDirectionalOverlap from the same matches.
    float overlapRatio(const pm::DataPoints &reference, const pm::DataPoints &reading, const util::SE3 &transform);

    /// Smallest / largest real part of the eigenvalues of the rotation block
    /// of a covariance; NaN when the block or its eigenvalues are not finite
    /// or the largest is not positive.
    static double eigenRatio(const pm::Matrix6d &covariance);

    /// The share of the queries' constraint on the translation (the sum of
    /// n n^T over their normals; I for a point without one) that the kept
    /// matches hold, in the direction where they hold least: the smallest
    /// eigenvalue of the pencil (kept, all), in [0, 1]. Equals the plain share
    /// of kept points when no query has a normal. Directions the queries
    /// hardly constrain (below 1e-3 of the strongest) are left out.
    static float directionalShare(const pm::DataPoints &queries, const pm::OutlierWeights &weights);

    /// The figures of the last run that reached them (NaN before).
    float lastOverlap() const { return lastOverlap_; }
    double lastEigenRatio() const { return lastEigenRatio_; }
    float lastDirectionalOverlap() const { return lastDirectionalOverlap_; }
    const pm::ICP &chain() const { return chain_; }

private:
    const odometry::SlamParameters &p_;
    IcpModules &modules_;
    IcpClouds &clouds_;
    pm::ICP chain_;
    pm::Matches matches_;
    pm::DataPoints moved_, centredQueries_;
    // The reference whose centred copy the chain's matcher holds, set
    // between the chain's convergence and the overlap of one run; else null.
    const pm::DataPoints *treeReference_ = nullptr;
    pm::OutlierWeights weights_, scratch_;
    float lastOverlap_, lastDirectionalOverlap_;
    double lastEigenRatio_;
};

}  // namespace slam

#endif
