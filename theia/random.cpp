/*
 * Draws from one engine per thread, shared by every handle used there, so seeding through one
 * handle restarts the sequence for all of them.
 */
#include "theia/random.hpp"

#include <chrono>

namespace theia {

std::mt19937 &ThreadRandomEngine() {
    // Default-constructed: the state of std::mt19937(5489).
    thread_local std::mt19937 engine;
    return engine;
}

RandomNumberGenerator::RandomNumberGenerator() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100;
    // The low 32 bits of 100 ns ticks repeat after about 429 seconds.
    Seed(static_cast<std::uint32_t>(static_cast<std::uint64_t>(ticks)));
}

RandomNumberGenerator::RandomNumberGenerator(std::uint32_t seed) { Seed(seed); }

void RandomNumberGenerator::Seed(std::uint32_t seed) const { ThreadRandomEngine().seed(seed); }

int RandomNumberGenerator::RandomInteger(int lower, int upper) const {
    // Drawn before the range check, so that an empty range uses one output too and later draws
    // stay in step.
    const std::uint32_t x = static_cast<std::uint32_t>(ThreadRandomEngine()());
    if (upper < lower) return lower;  // empty range: no index exists
    // Unsigned, so INT_MIN to INT_MAX wraps to 0 instead of overflowing; -5 to 5 gives 11.
    const std::uint32_t range = static_cast<std::uint32_t>(upper) - static_cast<std::uint32_t>(lower) + 1u;
    // range == 0 means the full 32-bit range: every output is valid as it is.
    const std::uint32_t offset = range == 0u ? x : x % range;
    return static_cast<int>(static_cast<std::uint32_t>(lower) + offset);
}

double RandomNumberGenerator::RandomDouble() const {
    return std::generate_canonical<double, 53>(ThreadRandomEngine());
}

Eigen::Vector4d RandomNumberGenerator::RandomVector4() const {
    Eigen::Vector4d v;
    for (int i = 3; i >= 0; --i) v(i) = 2.0 * RandomDouble() - 1.0;
    return v;
}

}  // namespace theia
