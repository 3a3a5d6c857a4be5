#pragma once

// Eigen objects that Ceres allocates and hands to us.
//
// Ceres is a prebuilt shared library built for baseline x86-64: its Eigen
// takes dynamic storage from plain malloc (16-byte aligned) and frees it with
// plain free. Our code may be built with Eigen at 32-byte alignment
// (x86-64-v3, CMakeLists.txt): Eigen's allocator then keeps the malloc'ed
// pointer before each block it hands out, frees through that pointer, and
// Eigen loads and stores whole dynamic matrices with aligned 256-bit
// instructions. A matrix Ceres allocated is therefore read here only through
// unaligned maps, and its storage is returned with plain free, never through
// our Eigen's destructor. Matrices we allocate and Ceres only reads or copies
// (NormalPrior's constructor) need nothing: Ceres's copy is freed inside
// Ceres when the problem deletes the cost function.

#include <cstdlib>
#include <new>
#include <type_traits>

#include <Eigen/Core>
#include <ceres/gradient_checker.h>
#include <ceres/types.h>

namespace slam {
namespace optimization {
namespace ceres_eigen {

// What crosses is dynamic storage only (a pointer and sizes): its layout is
// the same whatever instruction set either side was built for. A fixed-size
// member (whose alignment follows the instruction set) would not be.
static_assert(sizeof(ceres::Matrix) == sizeof(double *) + 2 * sizeof(Eigen::Index) &&
                  alignof(ceres::Matrix) == alignof(double *),
              "ceres::Matrix no longer a pointer and two sizes");
static_assert(sizeof(ceres::Vector) == sizeof(double *) + sizeof(Eigen::Index) &&
                  alignof(ceres::Vector) == alignof(double *),
              "ceres::Vector no longer a pointer and a size");

using MatrixView = Eigen::Map<const ceres::Matrix, Eigen::Unaligned>;
using VectorView = Eigen::Map<const ceres::Vector, Eigen::Unaligned>;

/// A matrix Ceres allocated, without assuming more than malloc's alignment.
inline MatrixView view(const ceres::Matrix &m) { return MatrixView(m.data(), m.rows(), m.cols()); }
inline VectorView view(const ceres::Vector &v) { return VectorView(v.data(), v.size()); }

/// Returns the storage of a matrix or vector Ceres allocated the way Ceres
/// took it and leaves `m` empty (whose destruction then frees nothing).
template <class M>
void release(M &m) {
    static_assert(std::is_same<M, ceres::Matrix>::value || std::is_same<M, ceres::Vector>::value, "Ceres's types only");
    std::free(m.data());
    // The old object ends here without its destructor (which would free
    // the block again, through our Eigen's allocator).
    ::new (static_cast<void *>(&m)) M();
}

/// GradientChecker::Probe's results: Ceres fills the matrices; read them
/// through view(); destruction returns them as Ceres allocated them.
struct ProbeResults : ceres::GradientChecker::ProbeResults {
    ProbeResults() = default;
    ProbeResults(const ProbeResults &) = delete;
    ProbeResults &operator=(const ProbeResults &) = delete;
    ~ProbeResults() {
        release(residuals);
        for (auto *list : {&jacobians, &local_jacobians, &numeric_jacobians, &local_numeric_jacobians})
            for (ceres::Matrix &m : *list) release(m);
    }
};

}  // namespace ceres_eigen
}  // namespace optimization
}  // namespace slam
