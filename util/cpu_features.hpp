#ifndef LUMORIX_UTIL_CPU_FEATURES_HPP
#define LUMORIX_UTIL_CPU_FEATURES_HPP

// Instruction-set extensions beyond those the build targets, for the few hot
// loops that carry a variant for them and choose it at run time. On x86-64
// built for the baseline, such a variant is a function compiled with
// LUMORIX_AVX2_TARGET, called only when util::useAvx2() says so; in builds
// that target AVX2 anyway (or on other processors) LUMORIX_AVX2_VARIANTS is 0
// and the baseline code, compiled for the target, is all there is.

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(__AVX2__)
#define LUMORIX_AVX2_VARIANTS 1
#define LUMORIX_AVX2_TARGET __attribute__((target("avx2")))
#else
#define LUMORIX_AVX2_VARIANTS 0
#define LUMORIX_AVX2_TARGET
#endif

namespace util {

/// Whether the AVX2 variants run: the processor (and operating system) offer
/// AVX2 and they have not been switched off. False where there are none.
bool useAvx2();

/// Switches the AVX2 variants off (false) or back on where the processor has
/// them: tests compare both variants with the same references.
void allowAvx2(bool allowed);

}  // namespace util

#endif
