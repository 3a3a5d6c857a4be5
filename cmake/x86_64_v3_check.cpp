// Built with -march=x86-64-v3 and run at configure time: exits with 0 where
// the processor has every feature of the level and the operating system saves
// the 256-bit registers, and code built for the level runs.
#include <cpuid.h>

int main() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // SSE3, SSSE3, FMA, CMPXCHG16B, SSE4.1, SSE4.2, MOVBE, POPCNT, OSXSAVE, AVX, F16C
  const unsigned basic = (1u << 0) | (1u << 9) | (1u << 12) | (1u << 13) | (1u << 19) | (1u << 20) | (1u << 22) |
                         (1u << 23) | (1u << 27) | (1u << 28) | (1u << 29);
  if (!__get_cpuid(1, &a, &b, &c, &d) || (c & basic) != basic) return 1;
  // The operating system saves the SSE and AVX registers (XCR0 bits 1 and 2).
  unsigned xcr0 = 0, xcr0High = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
  if ((xcr0 & 6u) != 6u) return 1;
  // BMI1, AVX2, BMI2
  const unsigned structured = (1u << 3) | (1u << 5) | (1u << 8);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || (b & structured) != structured) return 1;
  // LAHF/SAHF in 64-bit mode, LZCNT
  const unsigned extended = (1u << 0) | (1u << 5);
  if (!__get_cpuid(0x80000001u, &a, &b, &c, &d) || (c & extended) != extended) return 1;
  volatile double x[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  double sum = 0;
  for (int i = 0; i < 8; ++i) sum += x[i] * x[i];
  return sum == 204 ? 0 : 1;
}
