#ifndef LUMORIX_PYTHON_MATRICES_HPP
#define LUMORIX_PYTHON_MATRICES_HPP

// Fixed-size SDK matrices (arrays of rows) as new numpy arrays.

#include <array>
#include <cstddef>

#include <pybind11/numpy.h>

namespace bindings {

/// A new row-major float64 array of shape (N, N) owning a copy of `matrix`.
template <std::size_t N>
pybind11::array_t<double> toArray(const std::array<std::array<double, N>, N> &matrix) {
    pybind11::array_t<double> result({N, N});
    double *out = result.mutable_data();
    for (std::size_t r = 0; r < N; ++r) {
        for (std::size_t c = 0; c < N; ++c) out[r * N + c] = matrix[r][c];
    }
    return result;
}

}  // namespace bindings

#endif
