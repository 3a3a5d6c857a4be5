#ifndef LUMORIX_TESTING_RANDOM_HPP
#define LUMORIX_TESTING_RANDOM_HPP

// A seeded random source whose sequence is fixed by this code alone: the
// standard library's distributions may differ between library versions, so
// uniform and normal variates are derived from the raw 64-bit Mersenne twister
// output here. The same seed gives bit-identical sequences everywhere.

#include <cmath>
#include <cstdint>
#include <random>

namespace synthetic {

class Random {
public:
    explicit Random(std::uint64_t seed) : engine(seed) {}

    /// Uniform in [0, 1), 53 random bits.
    double uniform() { return double(engine() >> 11) * 0x1.0p-53; }
    /// Uniform in [a, b).
    double uniform(double a, double b) { return a + (b - a) * uniform(); }
    /// Uniform integer in [0, n), n > 0.
    int index(int n) { return int(uniform() * n); }
    /// Standard normal variate (Box-Muller; the second variate is kept for the next call).
    double normal() {
        if (hasSpare) {
            hasSpare = false;
            return spare;
        }
        double u1 = uniform();
        while (u1 <= 0.0) u1 = uniform();
        const double u2 = uniform();
        const double r = std::sqrt(-2.0 * std::log(u1));
        const double a = 2.0 * M_PI * u2;
        spare = r * std::sin(a);
        hasSpare = true;
        return r * std::cos(a);
    }

    /// Standard normal variate in single precision: Box-Muller on 24-bit
    /// uniforms with float functions, about twice as fast as normal(); for
    /// image noise. Has its own spare, independent of normal()'s.
    float normalFloat() {
        if (hasSpareFloat) {
            hasSpareFloat = false;
            return spareFloat;
        }
        const std::uint64_t bits = engine();
        const float u1 = (float(std::uint32_t(bits >> 40)) + 0.5f) * 0x1.0p-24f;
        const float u2 = float(std::uint32_t(bits >> 8) & 0xFFFFFFu) * 0x1.0p-24f;
        const float r = std::sqrt(-2.0f * std::log(u1));
        const float a = 6.28318530718f * u2;
        spareFloat = r * std::sin(a);
        hasSpareFloat = true;
        return r * std::cos(a);
    }

private:
    std::mt19937_64 engine;
    float spareFloat = 0.0f;
    bool hasSpareFloat = false;
    double spare = 0.0;
    bool hasSpare = false;
};

}  // namespace synthetic

#endif
