// The measurement gate and the Kalman updates.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "odometry/filter/chi_square_table.hpp"
#include "odometry/filter/ekf_implementation.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/transform.hpp"

namespace odometry {

int EKFImplementation::testMeasurement(const Eigen::Ref<const Eigen::MatrixXd> &H,
                                       const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                       const Eigen::Ref<const Eigen::VectorXd> &measured, double stddev,
                                       double rmseLimit) {
    return gate(H, nullptr, predicted, measured, stddev, rmseLimit);
}

int EKFImplementation::testFactoredMeasurement(const Eigen::Ref<const Eigen::MatrixXd> &H,
                                               const JacobianFactors &factors,
                                               const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                               const Eigen::Ref<const Eigen::VectorXd> &measured, double stddev,
                                               double rmseLimit) {
    LUMORIX_CHECK(factors.sparse.rows() == H.rows() && factors.sparse.cols() == H.cols() &&
                      factors.left.rows() == H.rows() && factors.right.cols() == H.cols() &&
                      factors.left.cols() == factors.right.rows(),
                  "testFactoredMeasurement(): H of %d x %d with factors %d x %d + (%d x %d)·(%d x %d)", int(H.rows()),
                  int(H.cols()), int(factors.sparse.rows()), int(factors.sparse.cols()), int(factors.left.rows()),
                  int(factors.left.cols()), int(factors.right.rows()), int(factors.right.cols()));
    return gate(H, &factors, predicted, measured, stddev, rmseLimit);
}

int EKFImplementation::gate(const Eigen::Ref<const Eigen::MatrixXd> &H, const JacobianFactors *factors,
                            const Eigen::Ref<const Eigen::VectorXd> &predicted,
                            const Eigen::Ref<const Eigen::VectorXd> &measured, double stddev, double rmseLimit) {
    const Eigen::Index m = H.rows(), k = H.cols();
    LUMORIX_CHECK(predicted.size() == m && measured.size() == m,
                  "testMeasurement(): %d Jacobian rows, %d predicted and %d measured values", int(m),
                  int(predicted.size()), int(measured.size()));
    LUMORIX_CHECK(k <= stateSize_, "measurement of %d rows and %d columns for a state of size %d", int(m), int(k),
                  stateSize_);
    gateProductsValid = false;
    Eigen::Map<Eigen::VectorXd> r(scratch(residualBuffer, 2 * m), m);
    r = measured - predicted;
    // A non-finite residual must never pass the gate: the update would spread it over the whole state.
    if (!r.allFinite()) return 3;
    if (rmseLimit >= 0.0 && m > 0 && std::sqrt(r.squaredNorm() / double(m)) > rmseLimit) return 2;
    if (stddev < 0.0) return 0;
    if (factors)
        factoredProducts(*factors);
    else
        jacobianProducts<Eigen::Dynamic>(H);
    // The products stay for an update with the same H (compared entry by entry).
    Eigen::Map<Eigen::MatrixXd>(scratch(gateJacobianBuffer, m * k), m, k) = H;
    gateRows = m;
    gateColumns = k;
    gateProductsValid = true;
    const double noise = stddev * stddev * varianceScale;
    const auto R = noise * Eigen::MatrixXd::Identity(m, m);
    // S carries the factor s; multiplying by s gives the distance in unscaled units.
    double d;
    if (factorInnovation<Eigen::Dynamic>(m, R)) {
        gateFactorNoise = noise;
        Eigen::Map<Eigen::VectorXd> solved(residualBuffer.data() + m, m);
        solved = r;
        Eigen::Map<const Eigen::MatrixXd>(factorBuffer.data(), m, m)
            .triangularView<Eigen::Lower>()
            .solveInPlace(solved);
        d = varianceScale * solved.squaredNorm();
    } else {
        // Not numerically positive-definite: LDLᵀ, which tolerates a semi-definite S.
        gateFactorNoise = std::numeric_limits<double>::quiet_NaN();
        innovationCovariance = Eigen::Map<const Eigen::MatrixXd>(innovationBuffer.data(), m, m)
                                   .selfadjointView<Eigen::Lower>();
        innovationCovariance += R;
        innovationFactor.compute(innovationCovariance);
        Eigen::VectorXd solved = innovationFactor.solve(r);
        d = varianceScale * r.dot(solved);
    }
    if (!std::isfinite(d) || d > chiSquare95(int(m))) return 3;
    return 0;
}

double EKFImplementation::gatedDistance(double stddev) {
    const Eigen::Index m = gateRows;
    if (!gateProductsValid || !std::isfinite(stddev)) return std::numeric_limits<double>::quiet_NaN();
    const double noise = stddev * stddev * varianceScale;
    // The factor at this noise replaces the gate's: an update at this noise
    // then reuses it.
    gateFactorNoise = std::numeric_limits<double>::quiet_NaN();
    if (!factorInnovation<Eigen::Dynamic>(m, noise * Eigen::MatrixXd::Identity(m, m)))
        return std::numeric_limits<double>::quiet_NaN();
    gateFactorNoise = noise;
    // The gate left the residual in the buffer's first m entries.
    Eigen::Map<Eigen::VectorXd> solved(residualBuffer.data() + m, m);
    solved = Eigen::Map<const Eigen::VectorXd>(residualBuffer.data(), m);
    Eigen::Map<const Eigen::MatrixXd>(factorBuffer.data(), m, m).triangularView<Eigen::Lower>().solveInPlace(solved);
    return varianceScale * solved.squaredNorm();
}

bool EKFImplementation::gateProductsMatch(const Eigen::Ref<const Eigen::MatrixXd> &H) const {
    if (!gateProductsValid || H.rows() != gateRows || H.cols() != gateColumns) return false;
    // Column by column: H may be a block of a taller matrix.
    for (Eigen::Index c = 0; c < H.cols(); ++c) {
        const double *gate = gateJacobianBuffer.data() + c * H.rows();
        if (!std::equal(H.col(c).data(), H.col(c).data() + H.rows(), gate)) return false;
    }
    return true;
}

}  // namespace odometry

namespace odometry {

namespace {

template <int M>
using Square = Eigen::Matrix<double, M, M>;
template <int M>
using Column = Eigen::Matrix<double, M, 1>;
template <int M>
using RowsMap = Eigen::Map<Eigen::Matrix<double, M, Eigen::Dynamic>>;
template <int M>
using ColumnsMap = Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, M>>;
template <int M>
using SquareMap = Eigen::Map<Eigen::Matrix<double, M, M>>;

// Width of the panels in which the dense products and solves of an update
// run: Eigen packs a product's operands in stack buffers of at most 128 kB and
// falls back to the heap above that, which a 157-column panel of P exceeds.
constexpr Eigen::Index kPanel = 64;
// Up to this many rows (every single track: at most 2 rows for each of 2
// cameras at each of 21 poses) H and the factor are packed whole, below the
// stack limit; taller measurements (batches) go in panels of rows too.
constexpr Eigen::Index kWholeRows = 96;

// P += sign·L·R for an n x M left and an M x n right factor. A single row goes
// column by column: Eigen's outer product would copy the row into a heap temporary.
template <int M, typename Left, typename Right>
void addProduct(Eigen::MatrixXd &P, const Left &left, const Right &right, double sign) {
    if constexpr (M == 1) {
        for (Eigen::Index c = 0; c < P.cols(); ++c) P.col(c) += (sign * right(0, c)) * left.col(0);
    } else if (sign < 0.0) {
        P.noalias() -= left * right;
    } else {
        P.noalias() += left * right;
    }
}

// B ← L⁻¹·B for a lower-triangular m x m L, by forward substitution in
// blocks of kPanel rows: a single triangular solve of a tall L packs more
// than the stack buffers hold (a batch of compressed tracks has ~150 rows).
template <typename Factor, typename Rhs>
void lowerSolveInPlace(const Factor &L, Rhs &&B) {
    const Eigen::Index m = L.rows();
    if (m <= kWholeRows) {
        L.template triangularView<Eigen::Lower>().solveInPlace(B);
        return;
    }
    for (Eigen::Index i = 0; i < m; i += kPanel) {
        const Eigen::Index h = std::min(kPanel, m - i);
        if (i > 0) B.middleRows(i, h).noalias() -= L.block(i, 0, h, i) * B.topRows(i);
        L.block(i, i, h, h).template triangularView<Eigen::Lower>().solveInPlace(B.middleRows(i, h));
    }
}

// The sign of a measured quaternion that agrees with the reference: a is kept
// when |c + a|² > |c - a|², i.e. when c·a > 0.
Eigen::Vector4d alignedQuaternion(const Eigen::Vector4d &a, const Eigen::Vector4d &c) {
    return (c + a).squaredNorm() > (c - a).squaredNorm() ? a : Eigen::Vector4d(-a);
}

/// out.col(i) += Σ_c B(i, c)·X.col(c) over B's non-zero entries (rows
/// `start`, columns `columns`, values `values`, in ascending columns per row):
/// the sparse part of a factored Jacobian (a few non-zeros per row) against
/// columns of X. Four columns of X go into out.col(i) per pass, added in the
/// same order as one at a time.
template <typename Columns>
void addSparseProduct(const std::vector<int> &start, const std::vector<int> &columns,
                      const std::vector<double> &values, const Columns &X, Eigen::Map<Eigen::MatrixXd> &out) {
    const Eigen::Index length = X.rows();
    for (Eigen::Index i = 0; i + 1 < Eigen::Index(start.size()); ++i) {
        double *o = out.col(i).data();
        std::size_t t = std::size_t(start[std::size_t(i)]);
        const std::size_t end = std::size_t(start[std::size_t(i) + 1]);
        for (; t + 4 <= end; t += 4) {
            const double *x0 = X.col(columns[t]).data(), *x1 = X.col(columns[t + 1]).data();
            const double *x2 = X.col(columns[t + 2]).data(), *x3 = X.col(columns[t + 3]).data();
            const double b0 = values[t], b1 = values[t + 1], b2 = values[t + 2], b3 = values[t + 3];
            for (Eigen::Index r = 0; r < length; ++r) o[r] = (((o[r] + b0 * x0[r]) + b1 * x1[r]) + b2 * x2[r]) + b3 * x3[r];
        }
        for (; t < end; ++t) {
            const double *x = X.col(columns[t]).data();
            const double b = values[t];
            for (Eigen::Index r = 0; r < length; ++r) o[r] += b * x[r];
        }
    }
}

}  // namespace

void EKFImplementation::mirrorLowerTriangle(Eigen::MatrixXd &P) {
    // In square tiles: a tile's source columns stay in the cache while its
    // mirror is written column by column.
    constexpr Eigen::Index kTile = 32;
    const Eigen::Index n = P.rows();
    double *data = P.data();
    for (Eigen::Index c0 = 0; c0 < n; c0 += kTile) {
        const Eigen::Index c1 = std::min(c0 + kTile, n);
        for (Eigen::Index r0 = c0; r0 < n; r0 += kTile) {
            const Eigen::Index r1 = std::min(r0 + kTile, n);
            // Column r of the upper triangle, rows c0..min(c1, r): row r of the lower one.
            for (Eigen::Index r = r0; r < r1; ++r) {
                double *upper = data + r * n;
                const double *lower = data + r;
                const Eigen::Index end = std::min(c1, r);
                for (Eigen::Index c = c0; c < end; ++c) upper[c] = lower[c * n];
            }
        }
    }
}

double *EKFImplementation::scratch(Eigen::VectorXd &buffer, Eigen::Index size) {
    if (buffer.size() < size) buffer.resize(size);
    return buffer.data();
}

template <int M, typename Jacobian>
void EKFImplementation::jacobianProducts(const Jacobian &H) {
    const Eigen::Index m = H.rows(), k = H.cols(), n = stateSize_;
    RowsMap<M> HP(scratch(productBuffer, m * n), m, n);
    SquareMap<M> S(scratch(innovationBuffer, m * m), m, m);
    // Panels of rows too: a batch of compressed tracks has ~150 rows. Only a
    // measurement of dynamic height can be that tall; a compile-time branch
    // keeps the fixed heights from instantiating the panel products.
    if constexpr (M == Eigen::Dynamic) {
        if (m > kWholeRows) {
            for (Eigen::Index r = 0; r < m; r += kPanel) {
                const Eigen::Index h = std::min(kPanel, m - r);
                for (Eigen::Index c = 0; c < n; c += kPanel) {
                    const Eigen::Index w = std::min(kPanel, n - c);
                    HP.block(r, c, h, w).noalias() = H.middleRows(r, h) * covariance_.block(0, c, k, w);
                }
                // The lower triangle of S, block by block; a diagonal block is
                // written whole, its upper part is never read.
                for (Eigen::Index c = 0; c <= r; c += kPanel) {
                    const Eigen::Index w = std::min(kPanel, m - c);
                    S.block(r, c, h, w).noalias() = HP.block(r, 0, h, k) * H.middleRows(c, w).transpose();
                }
            }
            return;
        }
    }
    for (Eigen::Index c = 0; c < n; c += kPanel) {
        const Eigen::Index w = std::min(kPanel, n - c);
        HP.middleCols(c, w).noalias() = H * covariance_.block(0, c, k, w);
    }
    if constexpr (M == 1)
        S(0, 0) = HP.row(0).head(k).dot(H.row(0));
    else
        S.template triangularView<Eigen::Lower>() = HP.leftCols(k) * H.transpose();
}

void EKFImplementation::factoredProducts(const JacobianFactors &factors) {
    const Eigen::Ref<const Eigen::MatrixXd> &B = factors.sparse, &F = factors.left, &G = factors.right;
    const Eigen::Index m = B.rows(), k = B.cols(), r = F.cols(), n = stateSize_;
    double *buffer = scratch(factoredBuffer, n * r + n * m + m * r);
    Eigen::Map<Eigen::MatrixXd> PG(buffer, n, r);
    Eigen::Map<Eigen::MatrixXd> PH(buffer + n * r, n, m);
    Eigen::Map<Eigen::MatrixXd> HPG(buffer + n * r + n * m, m, r);
    // P·Hᵀ = P·Bᵀ + (P·Gᵀ)·Fᵀ with P's first k columns, built column by column
    // (contiguous), then transposed into H·P: P is symmetric, so P·Hᵀ = (H·P)ᵀ.
    if (r > 0) {
        for (Eigen::Index c = 0; c < n; c += kPanel) {
            const Eigen::Index h = std::min(kPanel, n - c);
            PG.middleRows(c, h).noalias() = covariance_.block(c, 0, h, k) * G.transpose();
        }
        PH.noalias() = PG * F.transpose();
    } else {
        PH.setZero();
    }
    // B's non-zero entries by rows, found in one pass down its (contiguous) columns.
    sparseRowStart.assign(std::size_t(m + 1), 0);
    for (Eigen::Index c = 0; c < k; ++c) {
        const double *column = B.col(c).data();
        for (Eigen::Index i = 0; i < m; ++i)
            if (column[i] != 0.0) ++sparseRowStart[std::size_t(i) + 1];
    }
    for (Eigen::Index i = 0; i < m; ++i) sparseRowStart[std::size_t(i) + 1] += sparseRowStart[std::size_t(i)];
    const std::size_t nonZeros = std::size_t(sparseRowStart[std::size_t(m)]);
    if (sparseColumns.size() < nonZeros) {
        sparseColumns.resize(nonZeros);
        sparseValues.resize(nonZeros);
    }
    sparseFill.assign(sparseRowStart.begin(), sparseRowStart.end() - 1);
    for (Eigen::Index c = 0; c < k; ++c) {
        const double *column = B.col(c).data();
        for (Eigen::Index i = 0; i < m; ++i) {
            if (column[i] == 0.0) continue;
            const std::size_t at = std::size_t(sparseFill[std::size_t(i)]++);
            sparseColumns[at] = int(c);
            sparseValues[at] = column[i];
        }
    }
    addSparseProduct(sparseRowStart, sparseColumns, sparseValues, covariance_, PH);
    Eigen::Map<Eigen::MatrixXd> HP(scratch(productBuffer, m * n), m, n);
    HP = PH.transpose();
    // H·P·Hᵀ = (H·P)·Bᵀ + ((H·P)·Gᵀ)·Fᵀ over H·P's first k columns; only the
    // lower triangle is read.
    Eigen::Map<Eigen::MatrixXd> S(scratch(innovationBuffer, m * m), m, m);
    if (r > 0) {
        HPG.noalias() = HP.leftCols(k) * G.transpose();
        S.noalias() = HPG * F.transpose();
    } else {
        S.setZero();
    }
    addSparseProduct(sparseRowStart, sparseColumns, sparseValues, HP, S);
}

template <int M, typename Noise>
bool EKFImplementation::factorInnovation(Eigen::Index m, const Noise &R) {
    SquareMap<M> L(scratch(factorBuffer, m * m), m, m);
    L.template triangularView<Eigen::Lower>() =
        SquareMap<M>(innovationBuffer.data(), m, m) + R;
    if constexpr (M == 1) {
        // A scalar S: its square root, with the rule that a pivot at or below
        // the smallest normalised double counts as singular.
        if (!(L(0, 0) > std::numeric_limits<double>::min())) return false;
        L(0, 0) = std::sqrt(L(0, 0));
        return std::isfinite(L(0, 0));
    } else {
        // The factorisation's pivot test would let a NaN through.
        for (Eigen::Index c = 0; c < m; ++c)
            if (!L.col(c).tail(m - c).allFinite()) return false;
        return Eigen::internal::llt_inplace<double, Eigen::Lower>::blocked(L) < 0;
    }
}

template <int M, typename Jacobian, typename Residual, typename Noise>
void EKFImplementation::kalmanStep(const Jacobian &H, const Residual &r, const Noise &R, bool joseph, Ready ready) {
    const Eigen::Index m = H.rows(), k = H.cols(), n = stateSize_;
    LUMORIX_CHECK(k <= n && r.size() == m && R.rows() == m && R.cols() == m,
                  "measurement of %d rows and %d columns for a state of size %d", int(m), int(k), int(n));
    gateProductsValid = false;
    if (ready == Ready::NOTHING) jacobianProducts<M>(H);
    RowsMap<M> HP(productBuffer.data(), m, n);
    if (headingLocked_) joseph = true;

    if (!joseph && (ready == Ready::FACTOR || factorInnovation<M>(m, R))) {
        // S = L·Lᵀ, W = L⁻¹·H·P: K·r = Wᵀ·L⁻¹·r and K·H·P = Wᵀ·W.
        const SquareMap<M> factor(factorBuffer.data(), m, m);
        // Behind the m entries that update() keeps its residual in.
        Eigen::Map<Column<M>> v(scratch(residualBuffer, 2 * m) + m, m);
        v = r;
        if constexpr (M == 1) {
            HP /= factor(0, 0);
            v /= factor(0, 0);
            mean += v(0) * HP.row(0).transpose();
        } else {
            for (Eigen::Index c = 0; c < n; c += kPanel)
                lowerSolveInPlace(factor, HP.middleCols(c, std::min(kPanel, n - c)));
            lowerSolveInPlace(factor, v);
            mean.noalias() += HP.transpose() * v;
        }
        if constexpr (M == 1) {
            for (Eigen::Index c = 0; c < n; ++c)
                covariance_.col(c).tail(n - c) -= HP(0, c) * HP.row(0).tail(n - c).transpose();
        } else {
            for (Eigen::Index i = 0; i < m; i += kPanel) {
                const auto rows = HP.middleRows(i, std::min(kPanel, m - i));
                covariance_.template selfadjointView<Eigen::Lower>().rankUpdate(rows.transpose(), -1.0);
            }
        }
        mirrorLowerTriangle(covariance_);
        return;
    }

    // S = H·P·Hᵀ + R in full.
    Square<M> localS;
    Eigen::LDLT<Square<M>> localFactor;
    Square<M> *S = &localS;
    Eigen::LDLT<Square<M>> *factor = &localFactor;
    if constexpr (M == Eigen::Dynamic) {
        S = &innovationCovariance;
        factor = &innovationFactor;
    }
    *S = SquareMap<M>(innovationBuffer.data(), m, m).template selfadjointView<Eigen::Lower>();
    *S += R;

    // K = P·Hᵀ·S⁻¹ = (S⁻¹·H·P)ᵀ.
    RowsMap<M> solved(scratch(solveBuffer, m * n), m, n);
    if constexpr (M == 1) {
        // A scalar S: a division, with the factorisation's rule that a pivot
        // at or below the smallest normalised double counts as zero.
        const double pivot = (*S)(0, 0);
        if (std::abs(pivot) > std::numeric_limits<double>::min())
            solved = HP / pivot;
        else
            solved.setZero();
    } else {
        factor->compute(*S);
        solved = HP;
        factor->solveInPlace(solved);
    }
    ColumnsMap<M> K(scratch(gainBuffer, n * m), n, m);
    K = solved.transpose();
    if (headingLocked_) {
        // No correction along any pose's heading; any gain is exact in the Joseph form.
        for (int j = -1; j < camPoseCount; ++j) {
            const int start = layout.trailOrientationIndex(j);
            const Eigen::Vector4d q = mean.segment<4>(start);
            // q ⊗ (0, 0, 0, 1): the direction in which q turns about the world's vertical.
            Eigen::Vector4d t(-q[3], q[2], -q[1], q[0]);
            const double norm = t.norm();
            if (!(norm > 0.0)) continue;
            t /= norm;
            for (Eigen::Index c = 0; c < m; ++c) {
                auto k = K.col(c).template segment<4>(start);
                k -= t * t.dot(k);
            }
        }
    }

    mean.noalias() += K * r;
    addProduct<M>(covariance_, K, HP, -1.0);
    if (joseph) {
        // (I - K·H)·P·(I - K·H)ᵀ + K·R·Kᵀ = A·P + (K·R - A·P·Hᵀ)·Kᵀ with A·P = P - K·H·P.
        ColumnsMap<M> W(scratch(josephBuffer, n * m), n, m);
        W.noalias() = covariance_.leftCols(k) * H.transpose();
        W = -W;
        W.noalias() += K * R;
        addProduct<M>(covariance_, W, K.transpose(), 1.0);
    }
}

template <int M>
void EKFImplementation::blockUpdate(int column, const Column<M> &y, const Square<M> &R) {
    const int k = column + (M == Eigen::Dynamic ? int(y.size()) : M);
    const Eigen::Index m = y.size();
    RowsMap<M> H(scratch(jacobianBuffer, m * k), m, k);
    H.setZero();
    H.rightCols(m).setIdentity();
    const Column<M> r = y - mean.segment(column, m);
    kalmanStep<M>(H, r, R, parameters.odometry.useJosephForm);
    normalizeQuaternions(true);
}

void EKFImplementation::updateVelocity(const Eigen::Vector3d &v, double variance) {
    if (!v.allFinite() || !std::isfinite(variance)) {
        measurementWarning.warn("updateVelocity(): non-finite measurement skipped");
        return;
    }
    blockUpdate<3>(layout.index(EkfVariable::VEL), v, variance * varianceScale * Eigen::Matrix3d::Identity());
}

void EKFImplementation::updateZeroVelocity(double variance) {
    zeroVelocityDone = true;
    const HeadingLock lock(*this);
    updateVelocity(Eigen::Vector3d::Zero(), variance);
}

void EKFImplementation::applyInitialZeroVelocityPrior() {
    if (zeroVelocityDone) return;
    const CoreParameters &p = parameters.odometry;
    const double t = elapsedTime;
    if (t > p.initialZeroVelocityDuration || t - lastZeroVelocityPriorTime < p.initialZeroVelocityInterval) return;
    lastZeroVelocityPriorTime = t;
    // The prior's standard deviation grows by e every time constant.
    const double variance =
        p.initialZeroVelocityVariance * varianceScale * std::exp(2.0 * t / p.initialZeroVelocityTimeConstant);
    const HeadingLock lock(*this);
    blockUpdate<3>(layout.index(EkfVariable::VEL), Eigen::Vector3d::Zero(), variance * Eigen::Matrix3d::Identity());
}

void EKFImplementation::updateGyroscopeBias(const Eigen::Vector3d &bias, double variance) {
    if (!bias.allFinite() || !std::isfinite(variance)) {
        measurementWarning.warn("updateGyroscopeBias(): non-finite measurement skipped");
        return;
    }
    const HeadingLock lock(*this);
    blockUpdate<3>(layout.index(EkfVariable::BGA), bias, variance * varianceScale * Eigen::Matrix3d::Identity());
}

void EKFImplementation::updateHorizontalSpeed(double speed, double variance) {
    if (!std::isfinite(speed) || !std::isfinite(variance)) {
        measurementWarning.warn("updateHorizontalSpeed(): non-finite measurement skipped");
        return;
    }
    const int vel = layout.index(EkfVariable::VEL);
    const double h = horizontalSpeed();
    if (h <= 1e-7) return;
    // d|v_xy| / dv = (v_x, v_y) / h.
    RowsMap<1> H(scratch(jacobianBuffer, vel + 2), 1, vel + 2);
    H.setZero();
    H(0, vel) = mean[vel] / h;
    H(0, vel + 1) = mean[vel + 1] / h;
    kalmanStep<1>(H, Column<1>(speed - h), Square<1>(variance * varianceScale), false);
    normalizeQuaternions(true);
}

void EKFImplementation::updatePosition(const Eigen::Vector3d &p, const Eigen::Matrix3d &covariance, int poseIndex) {
    checkPoseIndex(poseIndex);
    if (!p.allFinite() || !covariance.allFinite()) {
        measurementWarning.warn("updatePosition(): non-finite measurement skipped");
        return;
    }
    blockUpdate<3>(layout.trailPositionIndex(poseIndex), p, varianceScale * covariance);
    symmetrizeCovariance();
}

void EKFImplementation::updatePositionIsotropic(const Eigen::Vector3d &p, double variance, int poseIndex) {
    updatePosition(p, variance * Eigen::Matrix3d::Identity(), poseIndex);
}

void EKFImplementation::updateAltitude(float z, double stddev, int poseIndex) {
    checkPoseIndex(poseIndex);
    if (!std::isfinite(z) || !std::isfinite(stddev)) {
        measurementWarning.warn("updateAltitude(): non-finite measurement skipped");
        return;
    }
    blockUpdate<1>(layout.trailPositionIndex(poseIndex) + 2, Column<1>(double(z)),
                   Square<1>(stddev * stddev * varianceScale));
    symmetrizeCovariance();
}

void EKFImplementation::updateOrientation(const Eigen::Vector4d &q, double variance) {
    if (!q.allFinite() || !std::isfinite(variance)) {
        measurementWarning.warn("updateOrientation(): non-finite measurement skipped");
        return;
    }
    const int ori = layout.index(EkfVariable::ORI);
    blockUpdate<4>(ori, alignedQuaternion(q, mean.segment<4>(ori)),
                   variance * varianceScale * Eigen::Matrix4d::Identity());
    normalizeQuaternions(false);
    symmetrizeCovariance();
}

void EKFImplementation::updatePoses(const std::vector<PoseMeasurement> &poses, double variance, bool useOrientation) {
    const int count = int(poses.size());
    if (count == 0) return;
    for (const PoseMeasurement &pose : poses) {
        checkPoseIndex(pose.poseIndex);
        if (!pose.position.allFinite() || !pose.orientation.allFinite() || !std::isfinite(variance)) {
            measurementWarning.warn("updatePoses(): non-finite measurement skipped");
            return;
        }
    }
    const int m = 7 * count;
    measurementJacobian.setZero(m, stateSize_);
    measurementWork.setZero(m);
    for (int j = 0; j < count; ++j) {
        const PoseMeasurement &pose = poses[std::size_t(j)];
        measurementJacobian.block<3, 3>(7 * j, layout.trailPositionIndex(pose.poseIndex)).setIdentity();
        measurementWork.segment<3>(7 * j) = pose.position;
        if (useOrientation) {
            measurementJacobian.block<4, 4>(7 * j + 3, layout.trailOrientationIndex(pose.poseIndex)).setIdentity();
            measurementWork.segment<4>(7 * j + 3) =
                alignedQuaternion(pose.orientation, poseTrailOrientation(pose.poseIndex));
        }
    }
    applyPoseListUpdate(m, variance);
}

void EKFImplementation::applyPoseListUpdate(int m, double variance) {
    residual = measurementWork;
    residual.noalias() -= measurementJacobian * mean;
    kalmanStep<Eigen::Dynamic>(measurementJacobian, residual,
                               variance * varianceScale * Eigen::MatrixXd::Identity(m, m),
                               parameters.odometry.useJosephForm);
    normalizeQuaternions(false);
    symmetrizeCovariance();
}

void EKFImplementation::updateRelativePoses(const std::vector<PoseMeasurement> &poses, double variance,
                                            bool useOrientation) {
    const int count = int(poses.size());
    if (count < 2) return;
    for (const PoseMeasurement &pose : poses) {
        checkPoseIndex(pose.poseIndex);
        if (!pose.position.allFinite() || !pose.orientation.allFinite() || !std::isfinite(variance)) {
            measurementWarning.warn("updateRelativePoses(): non-finite measurement skipped");
            return;
        }
    }
    const int m = 7 * (count - 1);
    measurementJacobian.setZero(m, stateSize_);
    measurementWork.setZero(m);
    for (int k = 1; k < count; ++k) {
        const PoseMeasurement &from = poses[std::size_t(k - 1)];
        const PoseMeasurement &to = poses[std::size_t(k)];
        const int t = 7 * (k - 1);
        // Blocks are added: a pair on one pose measures nothing instead of an absolute position.
        measurementJacobian.block<3, 3>(t, layout.trailPositionIndex(from.poseIndex)).diagonal().array() -= 1.0;
        measurementJacobian.block<3, 3>(t, layout.trailPositionIndex(to.poseIndex)).diagonal().array() += 1.0;
        measurementWork.segment<3>(t) = to.position - from.position;
        if (useOrientation) {
            measurementJacobian.block<4, 4>(t + 3, layout.trailOrientationIndex(from.poseIndex))
                .diagonal()
                .array() -= 1.0;
            measurementJacobian.block<4, 4>(t + 3, layout.trailOrientationIndex(to.poseIndex)).diagonal().array() +=
                1.0;
            measurementWork.segment<4>(t + 3) = alignedQuaternion(to.orientation, poseTrailOrientation(to.poseIndex)) -
                                                alignedQuaternion(from.orientation, poseTrailOrientation(from.poseIndex));
        }
    }
    applyPoseListUpdate(m, variance);
}

void EKFImplementation::updateMeanAcceleration(const Eigen::Vector3d &meanAcc, double variance) {
    // h(x) = b_a - T∘a - R(q)·g must be 0.
    const int ori = layout.index(EkfVariable::ORI);
    const int baa = layout.index(EkfVariable::BAA);
    const int bat = layout.index(EkfVariable::BAT);
    const int k = 3 + std::max(baa, bat);
    const Eigen::Vector3d g(0.0, 0.0, -parameters.odometry.gravity);
    const Eigen::Vector3d a = bat >= 0 ? Eigen::Vector3d(mean.segment<3>(bat).cwiseProduct(meanAcc)) : meanAcc;
    std::array<Eigen::Matrix3d, 4> dR;
    const Eigen::Matrix3d R = util::quaternionToRotationWithDerivatives(mean.segment<4>(ori), dR);
    const Eigen::Vector3d r = -(mean.segment<3>(baa) - a - R * g);
    RowsMap<3> H(scratch(jacobianBuffer, 3 * k), 3, k);
    H.setZero();
    H.block<3, 3>(0, baa).setIdentity();
    if (bat >= 0) H.block<3, 3>(0, bat) = -Eigen::Matrix3d(meanAcc.asDiagonal());
    for (int j = 0; j < 4; ++j) H.col(ori + j) = -dR[std::size_t(j)] * g;
    const HeadingLock lock(*this);
    kalmanStep<3>(H, r, variance * varianceScale * Eigen::Matrix3d::Identity(), false);
}

void EKFImplementation::update(const Eigen::Ref<const Eigen::MatrixXd> &H,
                               const Eigen::Ref<const Eigen::VectorXd> &predicted,
                               const Eigen::Ref<const Eigen::VectorXd> &measured, double stddev) {
    const Eigen::Index m = H.rows();
    LUMORIX_CHECK(predicted.size() == m && measured.size() == m,
                  "update(): %d Jacobian rows, %d predicted and %d measured values", int(m), int(predicted.size()),
                  int(measured.size()));
    Eigen::Map<Eigen::VectorXd> r(scratch(residualBuffer, 2 * m), m);
    r = measured - predicted;
    if (!r.allFinite() || !H.allFinite() || !std::isfinite(stddev)) {
        measurementWarning.warn("update(): non-finite measurement skipped");
        return;
    }
    const double noise = stddev * stddev * varianceScale;
    // After a gate of this H on this covariance only the factorisation of S
    // (when the noise differs) and the solves remain.
    Ready ready = Ready::NOTHING;
    if (gateProductsMatch(H)) ready = noise == gateFactorNoise ? Ready::FACTOR : Ready::PRODUCTS;
    meanBeforeUpdate = mean;
    kalmanStep<Eigen::Dynamic>(H, r, noise * Eigen::MatrixXd::Identity(m, m), parameters.odometry.useJosephForm,
                               ready);
    transportUnobservable(meanBeforeUpdate, true);
}

}  // namespace odometry
