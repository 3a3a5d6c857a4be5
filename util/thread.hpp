#ifndef LUMORIX_UTIL_THREAD_HPP
#define LUMORIX_UTIL_THREAD_HPP

// Naming and pinning the calling thread (both act on the calling thread
// only), and reading CPU clocks.

#include <ctime>
#include <string>

namespace util {

/// Names the calling thread (visible in debuggers, top -H, /proc). Linux keeps
/// at most 15 bytes; longer names are cut.
void setThreadName(std::string name);

/// Pins the calling thread to the CPUs of a comma-separated list of indices,
/// e.g. "2,3". An empty list does nothing.
/// A piece that is not a number throws std::invalid_argument, one out of the
/// int range std::out_of_range (nothing is changed then).
/// A CPU that does not exist, is offline or is not allowed for this process is
/// fatal ("Lumorix ERROR: ..." on standard error, then abort), as is a failure
/// of the operating system to apply the mask.
void setCpuAffinity(const std::string &cpuList);

/// Seconds a CPU clock reads: by default the calling thread's, whose figures
/// hold on a busy machine; CLOCK_PROCESS_CPUTIME_ID for the process, or
/// another thread's clock (pthread_getcpuclockid).
inline double cpuSeconds(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

}  // namespace util

#endif
