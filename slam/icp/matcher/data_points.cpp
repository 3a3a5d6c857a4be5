#include "slam/icp/matcher/data_points.hpp"

namespace pm {

DataPoints::DataPoints(std::size_t count) : features(4, Eigen::Index(count)) {
    features.row(3).setOnes();
}

void DataPoints::conservativeResize(std::size_t count) {
    const bool n = hasNormals(), o = hasObservationDirections();
    features.conservativeResize(4, Eigen::Index(count));
    if (n) normals.conservativeResize(3, Eigen::Index(count));
    if (o) observationDirections.conservativeResize(3, Eigen::Index(count));
}

void DataPoints::copyPoint(std::size_t to, std::size_t from) {
    features.col(Eigen::Index(to)) = features.col(Eigen::Index(from));
    if (hasNormals()) normals.col(Eigen::Index(to)) = normals.col(Eigen::Index(from));
    if (hasObservationDirections()) {
        observationDirections.col(Eigen::Index(to)) = observationDirections.col(Eigen::Index(from));
    }
}

namespace {

void append(Eigen::Matrix3Xf &mine, bool minePresent, const Eigen::Matrix3Xf &theirs, bool theirsPresent,
            bool wasEmpty, Eigen::Index oldCount, Eigen::Index newCount) {
    if (wasEmpty && theirsPresent) {
        mine = theirs;
    } else if (minePresent && theirsPresent) {
        mine.conservativeResize(3, newCount);
        mine.rightCols(newCount - oldCount) = theirs;
    } else {
        mine.resize(3, 0);
    }
}

}  // namespace

void DataPoints::concatenate(const DataPoints &other) {
    const bool wasEmpty = empty();
    const Eigen::Index oldCount = features.cols();
    const Eigen::Index newCount = oldCount + other.features.cols();
    const bool n = hasNormals(), o = hasObservationDirections();
    features.conservativeResize(4, newCount);
    features.rightCols(other.features.cols()) = other.features;
    append(normals, n, other.normals, other.hasNormals(), wasEmpty, oldCount, newCount);
    append(observationDirections, o, other.observationDirections, other.hasObservationDirections(), wasEmpty,
           oldCount, newCount);
}

void DataPoints::allocateNormals() {
    if (!hasNormals()) normals.setZero(3, features.cols());
}

}  // namespace pm
