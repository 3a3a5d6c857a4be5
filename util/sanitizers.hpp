#ifndef LUMORIX_UTIL_SANITIZERS_HPP
#define LUMORIX_UTIL_SANITIZERS_HPP

// Whether this build runs under a sanitizer (-fsanitize=address or =thread:
// GCC defines __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__, clang answers
// __has_feature). Tests cut their long runs there: the sanitizers slow the code
// about tenfold, and some checks (address-space limits, malloc counting) do
// not hold under them. Use the constants in code and the macros (0 or 1) only
// where a declaration must go away.

#if defined(__has_feature)
#define LUMORIX_HAS_FEATURE(x) __has_feature(x)
#else
#define LUMORIX_HAS_FEATURE(x) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || LUMORIX_HAS_FEATURE(address_sanitizer)
#define LUMORIX_ADDRESS_SANITIZER 1
#else
#define LUMORIX_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__) || LUMORIX_HAS_FEATURE(thread_sanitizer)
#define LUMORIX_THREAD_SANITIZER 1
#else
#define LUMORIX_THREAD_SANITIZER 0
#endif

#define LUMORIX_SANITIZED (LUMORIX_ADDRESS_SANITIZER || LUMORIX_THREAD_SANITIZER)

namespace util {

inline constexpr bool kAddressSanitizer = LUMORIX_ADDRESS_SANITIZER;
inline constexpr bool kThreadSanitizer = LUMORIX_THREAD_SANITIZER;
/// Built with AddressSanitizer or ThreadSanitizer.
inline constexpr bool kSanitized = LUMORIX_SANITIZED;

}  // namespace util

#endif
