#ifndef LUMORIX_PYTHON_MATRICES_HPP
#define LUMORIX_PYTHON_MATRICES_HPP

// Fixed-size SDK matrices (arrays of rows) as new numpy arrays.

#include <array>
#include <cstddef>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "lumorix/types.hpp"

namespace pybind11 {
namespace detail {

/// 4x4 matrix arguments: pybind11's nested-sequence conversion, except that an
/// array whose elements are not real numbers (complex, strings, objects) or
/// that is not two-dimensional does not match, rather than losing imaginary
/// parts or reading size-1 sub-arrays as numbers. Checked
/// by attribute, so that a call with plain lists does not import numpy.
template <>
struct type_caster<lumorix::Matrix4d> : array_caster<lumorix::Matrix4d, std::array<double, 4>, false, 4> {
    bool load(handle src, bool convert) {
        if (hasattr(src, "dtype") && hasattr(src, "ndim")) {
            const std::string kind = str(src.attr("dtype").attr("kind"));
            if (kind != "f" && kind != "i" && kind != "u" && kind != "b") return false;
            if (src.attr("ndim").cast<int>() != 2) return false;  // (4, 4, 1) would pass element by element
        }
        return array_caster<lumorix::Matrix4d, std::array<double, 4>, false, 4>::load(src, convert);
    }
};

}  // namespace detail
}  // namespace pybind11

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
