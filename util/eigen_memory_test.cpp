// Eigen's memory in our build: its alignment follows the instruction set we
// compile for (16 bytes for baseline x86-64, 32 once AVX is on with
// x86-64-v3), and so do its allocator and the layout of fixed-size
// vectorisable types. Code built for the other (Debian's Ceres) must not share
// such objects with ours (slam/optimization/ceres_eigen.hpp).

#include <cstdint>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include <Eigen/Core>

namespace {

#if defined(__AVX__)
constexpr int kAlignment = 32;
#else
constexpr int kAlignment = 16;
#endif

TEST(EigenMemory, AlignmentFollowsTheInstructionSet) {
    EXPECT_EQ(EIGEN_MAX_ALIGN_BYTES, kAlignment);
    EXPECT_EQ(EIGEN_MAX_STATIC_ALIGN_BYTES, kAlignment);
    // Fixed-size members move with it: a struct holding one has another
    // layout in code built for the other instruction set.
    EXPECT_EQ(alignof(Eigen::Vector4d), std::size_t(kAlignment));
    EXPECT_EQ(alignof(Eigen::Matrix4d), std::size_t(kAlignment));
    EXPECT_EQ(alignof(Eigen::Vector2d), 16u);
    for (std::size_t size : {std::size_t(8), std::size_t(100), std::size_t(4096), std::size_t(1) << 20}) {
        void *block = Eigen::internal::aligned_malloc(size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % kAlignment, 0u) << size;
        Eigen::internal::aligned_free(block);
    }
    Eigen::MatrixXd m = Eigen::MatrixXd::Ones(40, 30);
    m.resize(50, 60);
    m.conservativeResize(70, 61);
    m.setOnes();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m.data()) % kAlignment, 0u);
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
