/*
 * Reduces a stack of measurement rows to an upper trapezoidal one by Householder reflections,
 * working in place on the Jacobian and both value vectors. The column index advances on each pass,
 * the row index only when a pivot is found, so columns without a pivot cost no row.
 */
#include "odometry/filter/measurement_compression.hpp"

#include <Eigen/Householder>

#include "util/logging.hpp"

namespace odometry {

Eigen::Index compressMeasurements(Eigen::Ref<Eigen::MatrixXd> H, Eigen::Ref<Eigen::VectorXd> predicted,
                                  Eigen::Ref<Eigen::VectorXd> measured, Eigen::VectorXd &work) {
    const Eigen::Index m = H.rows(), k = H.cols();
    LUMORIX_CHECK(predicted.size() == m && measured.size() == m,
                  "compressMeasurements(): %d Jacobian rows, %d predicted and %d measured values", int(m),
                  int(predicted.size()), int(measured.size()));
    if (work.size() < k + 1) work.resize(k + 1);
    Eigen::Index row = 0;
    for (Eigen::Index c = 0; c < k && row < m; ++c) {
        auto column = H.col(c).segment(row, m - row);
        // On the last remaining row the tail is empty and its norm 0, so that row is kept or
        // skipped without a reflection.
        const double below = column.tail(m - row - 1).squaredNorm();
        if (below == 0.0) {
            // Nothing to eliminate: a pivot when the entry itself is not zero.
            if (column[0] != 0.0) ++row;
            continue;
        }
        double tau = 0.0, beta = 0.0;
        column.makeHouseholderInPlace(tau, beta);
        const auto essential = H.col(c).segment(row + 1, m - row - 1);
        if (c + 1 < k) H.block(row, c + 1, m - row, k - c - 1).applyHouseholderOnTheLeft(essential, tau, work.data());
        predicted.segment(row, m - row).applyHouseholderOnTheLeft(essential, tau, work.data());
        measured.segment(row, m - row).applyHouseholderOnTheLeft(essential, tau, work.data());
        // The reflection vector sits in the column's tail until here, so the tail may be cleared
        // only after the three applications above. A column (3, 4) ends as (-5, 0).
        H(row, c) = beta;
        H.col(c).segment(row + 1, m - row - 1).setZero();
        ++row;
    }
    // Rows below the kept ones: no state column left; they carry only residual.
    if (row < m) H.bottomRows(m - row).setZero();
    return row;
}

}  // namespace odometry
