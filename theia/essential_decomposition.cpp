/*
 * Splits an essential matrix into its two possible rotations and a translation direction, then
 * picks a pose by counting points in front of both cameras. The matrix alone leaves four poses
 * open, two rotations times two signs of the translation, so the choice needs the correspondences.
 * Results carry no scale: the translation is a direction.
 */
#include "theia/essential_decomposition.hpp"

#include <cmath>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "theia/two_view.hpp"

namespace theia {

void RotationsAndTranslationFromEssential(const Eigen::Matrix3d &essentialMatrix, Eigen::Matrix3d *rotation1,
                                          Eigen::Matrix3d *rotation2, Eigen::Vector3d *translation) {
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(essentialMatrix, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d u = svd.matrixU();
    Eigen::Matrix3d v = svd.matrixV();
    // An essential matrix has a zero third singular value, so flipping this column leaves the
    // product U S V^T unchanged; it makes the determinant +1, as the products below need to be
    // rotations.
    if (u.determinant() < 0.0) u.col(2) = -u.col(2);
    if (v.determinant() < 0.0) v.col(2) = -v.col(2);

    Eigen::Matrix3d d;
    d << 0.0, 1.0, 0.0, -1.0, 0.0, 0.0, 0.0, 0.0, 1.0;
    *rotation1 = u * d * v.transpose();
    *rotation2 = u * d.transpose() * v.transpose();
    *translation = u.col(2);
    const double squaredNorm = translation->squaredNorm();
    if (squaredNorm > 0.0) *translation /= std::sqrt(squaredNorm);
}

int BestPoseFromEssential(const Eigen::Matrix3d &essentialMatrix,
                          const std::vector<FeatureCorrespondence> &correspondences, Eigen::Matrix3d *rotation,
                          Eigen::Vector3d *position) {
    Eigen::Matrix3d rotation1, rotation2;
    Eigen::Vector3d translation;
    RotationsAndTranslationFromEssential(essentialMatrix, &rotation1, &rotation2, &translation);

    const Eigen::Matrix3d *rotations[4] = {&rotation1, &rotation1, &rotation2, &rotation2};
    // A camera centre c satisfies R c + t = 0, hence -R^T t. Entry k belongs to rotations[k], so
    // both arrays must keep the same order.
    const Eigen::Vector3d positions[4] = {-rotation1.transpose() * translation, rotation1.transpose() * translation,
                                          -rotation2.transpose() * translation,
                                          rotation2.transpose() * translation};
    int bestIndex = 0;
    // Starting below zero lets candidate 0 win even with a count of 0, so an empty list still
    // yields a pose.
    int bestCount = -1;
    for (int k = 0; k < 4; ++k) {
        int count = 0;
        for (const FeatureCorrespondence &correspondence : correspondences) {
            if (IsPointInFrontOfCameras(correspondence, *rotations[k], positions[k])) ++count;
        }
        if (count > bestCount) {
            bestCount = count;
            bestIndex = k;
        }
    }
    *rotation = *rotations[bestIndex];
    *position = positions[bestIndex];
    return bestCount;
}

}  // namespace theia
