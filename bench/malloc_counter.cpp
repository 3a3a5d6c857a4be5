// The counting malloc behind bench/malloc_counter.hpp.

#include "bench/malloc_counter.hpp"

#include <execinfo.h>
#include <unistd.h>

extern "C" void *__libc_malloc(std::size_t size);

namespace {
std::atomic<std::size_t> mallocCount{0};
std::atomic<int> traceFd{-1};
thread_local bool tracing = false;
}  // namespace

extern "C" void *malloc(std::size_t size) {
    mallocCount.fetch_add(1, std::memory_order_relaxed);
    const int fd = traceFd.load(std::memory_order_relaxed);
    if (fd >= 0 && !tracing) {
        // backtrace itself may allocate: those calls are not traced.
        tracing = true;
        void *frames[32];
        const int n = backtrace(frames, 32);
        backtrace_symbols_fd(frames, n, fd);
        const char end[] = "--\n";
        [[maybe_unused]] const ssize_t written = write(fd, end, sizeof(end) - 1);
        tracing = false;
    }
    return __libc_malloc(size);
}

std::size_t bench::mallocCalls() { return mallocCount.load(std::memory_order_relaxed); }

void bench::traceMallocs(int fd) {
    if (fd >= 0) {
        // Loads the unwinder (which allocates) before tracing starts.
        void *frame[1];
        backtrace(frame, 1);
    }
    traceFd.store(fd, std::memory_order_relaxed);
}
