/*
 * Copies square matrices element by element in both directions, addressing each by row and column,
 * so the storage order of the Eigen matrix does not affect the result.
 */
#ifndef LUMORIX_UTIL_MATRIX_CONVERSION_HPP
#define LUMORIX_UTIL_MATRIX_CONVERSION_HPP

// Copies between the public row-major array matrices and Eigen's.

#include <Eigen/Core>

#include "lumorix/types.hpp"

namespace util {

template <int N>
std::array<std::array<double, N>, N> toPublic(const Eigen::Matrix<double, N, N> &m) {
    std::array<std::array<double, N>, N> out{};
    for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) out[std::size_t(r)][std::size_t(c)] = m(r, c);
    return out;
}

// N is std::size_t here, as in std::array, so that it can be deduced from the argument.
template <std::size_t N>
Eigen::Matrix<double, int(N), int(N)> toEigen(const std::array<std::array<double, N>, N> &m) {
    Eigen::Matrix<double, int(N), int(N)> out;
    for (std::size_t r = 0; r < N; ++r)
        for (std::size_t c = 0; c < N; ++c) out(int(r), int(c)) = m[r][c];
    return out;
}

}  // namespace util

#endif
