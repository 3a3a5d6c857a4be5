// Eigen's memory as the prebuilt libraries (Ceres) see it: they are built for
// baseline x86-64, take Eigen's dynamic storage from plain malloc and free it
// with plain free, and share Eigen's inline functions with our code, which
// may be built for another instruction set (CMakeLists.txt says how).

#include <cstdint>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include <Eigen/Core>

namespace {

// Blocks pass between our code and the prebuilt libraries both ways: each
// side must be able to free what the other allocated.
TEST(EigenMemory, StorageIsPlainMallocBothWays) {
    for (std::size_t size : {std::size_t(8), std::size_t(100), std::size_t(4096), std::size_t(1) << 20}) {
        void *ours = Eigen::internal::aligned_malloc(size);
        ASSERT_NE(ours, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ours) % EIGEN_MAX_ALIGN_BYTES, 0u) << size;
        std::free(ours);  // what the prebuilt code does with a matrix it destroys
        void *theirs = std::malloc(size);
        ASSERT_NE(theirs, nullptr);
        Eigen::internal::aligned_free(theirs);  // what ours does with one it was handed
    }
    Eigen::MatrixXd m = Eigen::MatrixXd::Ones(40, 30);
    m.resize(50, 60);
    m.conservativeResize(70, 61);
    m.setOnes();
    EXPECT_EQ(m.sum(), 70.0 * 61.0);
}

// Products large enough that Eigen's packing scratch comes from the heap
// rather than the stack (above 128 KiB): its kernels store packets into
// that scratch at the alignment Eigen assumes for it.
TEST(EigenMemory, LargeProductsMatchAPlainSum) {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int n : {157, 400, 700}) {
        Eigen::MatrixXd a(n, n), b(n, n - 3);
        for (Eigen::Index i = 0; i < a.size(); ++i) a.data()[i] = u(random);
        for (Eigen::Index i = 0; i < b.size(); ++i) b.data()[i] = u(random);
        const Eigen::MatrixXd c = a * b;
        const Eigen::MatrixXd ct = a.transpose() * b;
        // Spot checks against the plain sum: each entry sums n products of
        // magnitude <= 1, so rounding stays below n * 2^-52 * n.
        for (int k = 0; k < 50; ++k) {
            const int i = int(random() % unsigned(n)), j = int(random() % unsigned(n - 3));
            long double sum = 0, sumT = 0;
            for (int l = 0; l < n; ++l) {
                sum += (long double)a(i, l) * b(l, j);
                sumT += (long double)a(l, i) * b(l, j);
            }
            EXPECT_NEAR(c(i, j), double(sum), 1e-16 * n * n) << n;
            EXPECT_NEAR(ct(i, j), double(sumT), 1e-16 * n * n) << n;
        }
    }
}

}  // namespace
