#include "theia/random.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace theia {
namespace {

std::vector<int> draw(int count, int lower, int upper) {
    RandomNumberGenerator rng(4649);
    std::vector<int> out;
    for (int i = 0; i < count; ++i) out.push_back(rng.RandomInteger(lower, upper));
    return out;
}

TEST(RandomNumbers, SeedingAndIntegersFollowTheStandardEngine) {
    std::mt19937 reference(4649);
    const std::vector<int> ours = draw(1000, 0, 9);
    for (int v : ours) EXPECT_EQ(v, static_cast<int>(reference() % 10u));
    // Golden start of the sequence for seed 4649 (plain modulo of mt19937 outputs).
    const std::vector<int> golden = {6, 7, 8, 5, 5, 2, 5, 7, 5, 2};
    EXPECT_EQ(std::vector<int>(ours.begin(), ours.begin() + 10), golden);

    // Negative bounds use unsigned wrap-around arithmetic.
    std::mt19937 ref2(4649);
    for (int v : draw(100, -5, 5)) EXPECT_EQ(v, -5 + static_cast<int>(ref2() % 11u));
}

TEST(RandomNumbers, DegenerateRangesStillTakeOneOutput) {
    RandomNumberGenerator rng(7);
    std::mt19937 reference(7);
    EXPECT_EQ(rng.RandomInteger(5, 5), 5);
    reference();
    // An empty range gives the lower bound (no index outside a sampler's data).
    EXPECT_EQ(rng.RandomInteger(3, 2), 3);
    reference();
    EXPECT_EQ(rng.RandomInteger(0, 9), static_cast<int>(reference() % 10u));
}

TEST(RandomNumbers, RandomVector4OrderAndValues) {
    RandomNumberGenerator rng(4649);
    std::mt19937 reference(4649);
    double u[4];
    for (double &v : u) {
        const double a = reference(), b = reference();
        v = (a + b * 4294967296.0) / 18446744073709551616.0;
    }
    const Eigen::Vector4d v = rng.RandomVector4();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v(3 - i), 2.0 * u[i] - 1.0);
}

TEST(RandomNumbers, ThreadsHaveIndependentEngines) {
    const std::vector<int> expected = draw(500, 0, 99);
    std::vector<std::vector<int>> results(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([&results, t] { results[static_cast<std::size_t>(t)] = draw(500, 0, 99); });
    for (auto &th : threads) th.join();
    for (const auto &r : results) EXPECT_EQ(r, expected);

    // A handle is only a view on the calling thread's engine: seeding in one
    // thread does not reach another, and a fresh thread starts from seed 5489.
    const RandomNumberGenerator here(123);
    std::vector<int> inOther, seededInOther;
    std::thread other([&] {
        for (int i = 0; i < 10; ++i) inOther.push_back(here.RandomInteger(0, 9));
        const RandomNumberGenerator seeded(99);
        for (int i = 0; i < 10; ++i) seededInOther.push_back(seeded.RandomInteger(0, 9));
    });
    other.join();
    std::mt19937 defaultEngine(5489), engine99(99), engine123(123);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(inOther[static_cast<std::size_t>(i)], static_cast<int>(defaultEngine() % 10u));
        EXPECT_EQ(seededInOther[static_cast<std::size_t>(i)], static_cast<int>(engine99() % 10u));
    }
    EXPECT_EQ(here.RandomInteger(0, 999), static_cast<int>(engine123() % 1000u));
}

}  // namespace
}  // namespace theia
