/*
 * Keeps a point set's columns in step as it is resized, copied within or joined to another, and
 * applies rigid motions to raw column data. Whether a descriptor is present is judged by comparing
 * its column count with that of the features, so operations that change the point count read the
 * presence flags first and adjust the descriptors afterwards. The two motion loops write into
 * storage the caller has already sized and do no bounds checks.
 */
#include "slam/icp/matcher/data_points.hpp"

namespace pm {

DataPoints::DataPoints(std::size_t count) : features(4, Eigen::Index(count)) {
    features.row(3).setOnes();
}

void DataPoints::conservativeResize(std::size_t count) {
    // Read before the features change width: afterwards the counts differ and both would report
    // absent.
    const bool n = hasNormals(), o = hasObservationDirections();
    // Columns gained by growing are uninitialised, pad included, so the caller must fill all four
    // rows.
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
        // Zero columns marks the descriptor absent. Leaving 100 old normals beside 150 points
        // would make them count as present again if the cloud were later cut to 100.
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
    // On an empty cloud this still leaves hasNormals() false.
    if (!hasNormals()) normals.setZero(3, features.cols());
}

void moveColumns(const Eigen::Matrix3f &r, const Eigen::Vector3f &t, const Matrix4Xf &in, Eigen::Index count,
                 Matrix4Xf &out, Eigen::Index first) {
    // Plain pointers and locals: the stores cannot alias the matrices' own
    // fields, and nothing goes through the stack.
    const float r00 = r(0, 0), r01 = r(0, 1), r02 = r(0, 2), r10 = r(1, 0), r11 = r(1, 1), r12 = r(1, 2),
                r20 = r(2, 0), r21 = r(2, 1), r22 = r(2, 2), t0 = t(0), t1 = t(1), t2 = t(2);
    const float *from = in.data();
    // Columns are contiguous, four floats each, so `first` = 2 starts at float 8; `out` needs at
    // least first + count columns.
    float *to = out.data() + 4 * first;
    for (Eigen::Index j = 0; j < count; ++j, from += 4, to += 4) {
        // The whole column is read before any store; in place, y's row would otherwise use the
        // moved x.
        const float x = from[0], y = from[1], z = from[2], w = from[3];
        to[0] = ((r00 * x + r01 * y) + r02 * z) + t0;
        to[1] = ((r10 * x + r11 * y) + r12 * z) + t1;
        to[2] = ((r20 * x + r21 * y) + r22 * z) + t2;
        // The translation is added in full whatever the pad's value.
        to[3] = w;
    }
}

void rotateColumns(const Eigen::Matrix3f &r, const Eigen::Matrix3Xf &in, Eigen::Index count, Eigen::Matrix3Xf &out,
                   Eigen::Index first) {
    const float r00 = r(0, 0), r01 = r(0, 1), r02 = r(0, 2), r10 = r(1, 0), r11 = r(1, 1), r12 = r(1, 2),
                r20 = r(2, 0), r21 = r(2, 1), r22 = r(2, 2);
    const float *from = in.data();
    float *to = out.data() + 3 * first;
    for (Eigen::Index j = 0; j < count; ++j, from += 3, to += 3) {
        const float x = from[0], y = from[1], z = from[2];
        to[0] = (r00 * x + r01 * y) + r02 * z;
        to[1] = (r10 * x + r11 * y) + r12 * z;
        to[2] = (r20 * x + r21 * y) + r22 * z;
    }
}

}  // namespace pm
