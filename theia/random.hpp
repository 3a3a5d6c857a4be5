#ifndef LUMORIX_THEIA_RANDOM_HPP
#define LUMORIX_THEIA_RANDOM_HPP

// Random numbers of sample consensus.
//
// Every thread has one std::mt19937 engine, in the state of std::mt19937(5489)
// before its first use in that thread. A RandomNumberGenerator is only a handle on
// the engine of the thread that *calls* it: it holds no data. Constructing a
// handle reseeds the engine of the constructing thread, and every handle used in
// that thread then continues from the new state. Draws are reproducible across
// standard libraries: they use raw engine outputs (no std::uniform_int_distribution
// and no std::shuffle).
//
// Threads: any number of threads may draw at once; no thread disturbs another's
// sequence.

#include <cstdint>
#include <random>

#include <Eigen/Core>

namespace theia {

/// The calling thread's engine. Exposed for the samplers and for tests; use a
/// RandomNumberGenerator handle everywhere else.
std::mt19937 &ThreadRandomEngine();

class RandomNumberGenerator {
public:
    /// Reseeds the calling thread's engine from the wall clock (100-ns units since
    /// 1970-01-01, low 32 bits).
    RandomNumberGenerator();

    /// Reseeds the calling thread's engine with `seed` (standard mt19937 seeding).
    explicit RandomNumberGenerator(std::uint32_t seed);

    /// Reseeds the calling thread's engine with `seed`.
    void Seed(std::uint32_t seed) const;

    /// An integer in [lower, upper], both included: lower + (x mod (upper - lower + 1))
    /// in unsigned 32-bit arithmetic, x the next engine output. Always takes exactly
    /// one engine output, also when lower == upper. For upper < lower (an empty
    /// range) it returns `lower`.
    int RandomInteger(int lower, int upper) const;

    /// A uniform double in [0, 1) made of two engine outputs a, b (in that order):
    /// (a + b 2^32) / 2^64 rounded to double, as std::generate_canonical<double, 53>.
    double RandomDouble() const;

    /// Four values 2u - 1 with u drawn as in RandomDouble. The first draw goes into
    /// element 3 and the last into element 0.
    Eigen::Vector4d RandomVector4() const;
};

}  // namespace theia

#endif
