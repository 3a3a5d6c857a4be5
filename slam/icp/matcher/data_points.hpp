#ifndef LUMORIX_SLAM_ICP_MATCHER_DATA_POINTS_HPP
#define LUMORIX_SLAM_ICP_MATCHER_DATA_POINTS_HPP

// The point sets that the registration chain works on: one column per point,
// single precision. `features` holds x, y, z and a homogeneous 1 ("pad");
// the optional descriptors hold one 3-vector per point each: the surface
// normals and the observation directions (from the point towards the sensor).
// A descriptor is present when its matrix has one column per point and absent
// when it has none. Plain value type.

#include <cstddef>

#include <Eigen/Core>

namespace pm {

using Matrix4Xf = Eigen::Matrix<float, 4, Eigen::Dynamic>;

struct DataPoints {
    Matrix4Xf features;
    Eigen::Matrix3Xf normals;
    Eigen::Matrix3Xf observationDirections;

    DataPoints() = default;
    /// `count` points with pad 1 and undefined coordinates, no descriptors.
    explicit DataPoints(std::size_t count);

    std::size_t size() const { return std::size_t(features.cols()); }
    bool empty() const { return features.cols() == 0; }
    bool hasNormals() const { return normals.cols() != 0 && normals.cols() == features.cols(); }
    bool hasObservationDirections() const {
        return observationDirections.cols() != 0 && observationDirections.cols() == features.cols();
    }

    /// Gives the cloud `count` points: features and present descriptors keep
    /// their leading columns.
    void conservativeResize(std::size_t count);
    /// Copies point `from` (features and present descriptors) into column `to`.
    void copyPoint(std::size_t to, std::size_t from);
    /// Appends other's points. A descriptor survives only when both clouds
    /// carry it (or this one is empty and other carries it).
    void concatenate(const DataPoints &other);
    /// Adds normals (all zero) when absent.
    void allocateNormals();
};

/// out = r * in + t for the first `count` columns: x, y, z of each column of
/// `in` (3 or 4 rows) into the same columns of `out` from column `first`
/// (`out` must have as many rows as `in`; a fourth row is copied). Each
/// coordinate sums ((r_i0 x + r_i1 y) + r_i2 z) + t_i, as Eigen's product
/// of a 3 x 3 matrix with a block of columns does. `in` and `out` may be the
/// same matrix with `first` 0.
void moveColumns(const Eigen::Matrix3f &r, const Eigen::Vector3f &t, const Matrix4Xf &in, Eigen::Index count,
                 Matrix4Xf &out, Eigen::Index first = 0);
/// out = r * in (no translation) for directions (normals, observation
/// directions), the same way.
void rotateColumns(const Eigen::Matrix3f &r, const Eigen::Matrix3Xf &in, Eigen::Index count, Eigen::Matrix3Xf &out,
                   Eigen::Index first = 0);

}  // namespace pm

#endif
