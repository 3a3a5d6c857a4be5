/*
 * Turns a 9x9 cost matrix into three gradient cubics, then scatters their coefficients and those
 * of a linear form into a 120x120 matrix. The second step does no polynomial arithmetic: a table
 * lists the storage position of each value, so the fill loops and the table must keep the same
 * order. The dls_layout accessors expose the tables, which lets callers interpret columns, rows
 * and coefficients.
 */
#include "theia/dls_macaulay.hpp"

#include <algorithm>

namespace theia {
namespace {
#include "theia/dls_macaulay_table.inc"

// Entry j gives the exponents of coefficient j, so {2, 1, 0} at index 1 is s1^2 s2. Reordering
// this table alone would make callers misread the cubics.
constexpr std::uint8_t kCubicMonomials[20][3] = {
    {0, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 0},
    {1, 0, 2}, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 2}, {2, 0, 0}, {0, 0, 2},
    {0, 2, 0}, {0, 0, 3}, {1, 1, 1}, {1, 2, 0}, {2, 0, 1}, {3, 0, 0}};
}  // namespace

Eigen::Matrix<double, 3, 9> RotationProductMatrix(const Eigen::Vector3d &v) {
    Eigen::Matrix<double, 3, 9> h = Eigen::Matrix<double, 3, 9>::Zero();
    for (int i = 0; i < 3; ++i) h.block<1, 3>(i, 3 * i) = v.transpose();
    return h;
}

void DlsGradientCoefficients(const Eigen::Matrix<double, 9, 9> &M, DlsCubic &f1, DlsCubic &f2,
                             DlsCubic &f3) {
#include "theia/dls_macaulay_gradient.inc"
}

void FillDlsMacaulayMatrix(const DlsCubic &f1, const DlsCubic &f2, const DlsCubic &f3,
                           const Eigen::Vector4d &u, double *out) {
    std::fill(out, out + dls_layout::kSize * dls_layout::kSize, 0.0);
    // One pointer runs on through both loops and reads 27 * 4 + 93 * 20 = 1968 positions.
    const std::int32_t *pos = kMacaulayPositions;
    // Rows 0..26: the linear form, four entries each.
    for (int r = 0; r < 27; ++r)
        for (int j = 0; j < 4; ++j) out[*pos++] = u[j];
    // Rows 27..119: 27 rows of f1, 31 of f2, 35 of f3, twenty entries each.
    const DlsCubic *polys[3] = {&f1, &f2, &f3};
    const int rows[3] = {27, 31, 35};
    for (int k = 0; k < 3; ++k) {
        const double *c = polys[k]->data();
        for (int r = 0; r < rows[k]; ++r)
            for (int j = 0; j < 20; ++j) out[*pos++] = c[j];
    }
}

Eigen::MatrixXd DlsMacaulayMatrix(const DlsCubic &f1, const DlsCubic &f2, const DlsCubic &f3,
                                  const Eigen::Vector4d &u) {
    // Left uninitialised because the fill zeroes it; Eigen's default column-major storage matches
    // the row + 120 * column positions.
    Eigen::MatrixXd m(dls_layout::kSize, dls_layout::kSize);
    FillDlsMacaulayMatrix(f1, f2, f3, u, m.data());
    return m;
}

namespace dls_layout {
std::array<int, 3> columnMonomial(int column) {
    const auto &m = kMacaulayColumns[column];
    return {m[0], m[1], m[2]};
}
int rowPolynomial(int row) { return kMacaulayRows[row][0]; }
std::array<int, 3> rowMultiplier(int row) {
    const auto &m = kMacaulayRows[row];
    return {m[1], m[2], m[3]};
}
std::array<int, 3> cubicMonomial(int j) {
    const auto &m = kCubicMonomials[j];
    return {m[0], m[1], m[2]};
}
const std::int32_t *positions() { return kMacaulayPositions; }
}  // namespace dls_layout

}  // namespace theia
