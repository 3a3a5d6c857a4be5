#include "util/cpu_features.hpp"

#include <atomic>

namespace util {
namespace {

bool processorHasAvx2() {
#if LUMORIX_AVX2_VARIANTS
    // Checks the processor's feature bit and that the operating system saves
    // the 256-bit registers.
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

std::atomic<bool> &allowed() {
    static std::atomic<bool> flag{true};
    return flag;
}

}  // namespace

bool useAvx2() {
    static const bool available = processorHasAvx2();
    return available && allowed().load(std::memory_order_relaxed);
}

void allowAvx2(bool allowedNow) { allowed().store(allowedNow, std::memory_order_relaxed); }

}  // namespace util
