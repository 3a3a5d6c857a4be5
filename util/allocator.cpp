/*
 * Recycles equally sized memory blocks through a mutex-guarded free list and ends the process when
 * a pool's rules are broken. The first size requested becomes the pooled size; a block of that
 * size goes back on the list, while other sizes go straight to and from the heap.
 */
#include "util/allocator.hpp"

#include <new>

#include "util/logging.hpp"

namespace util {
namespace allocator_detail {

void reachedCapacity(AllocatorReport report, const std::string &name, std::size_t maxCapacity) {
    fatal(report == AllocatorReport::PRINT, "Allocator `%s` reached max capacity: %zu.", name.c_str(), maxCapacity);
}

void missingFactory(AllocatorReport report) { fatal(report == AllocatorReport::PRINT, "x:%d", 55); }

void nullProduct(AllocatorReport report, const std::string &name) {
    fatal(report == AllocatorReport::PRINT, "Allocator `%s`: the factory returned no object.", name.c_str());
}

void zeroGrowth(AllocatorReport report, const std::string &name) {
    fatal(report == AllocatorReport::PRINT, "Allocator `%s`: the growth step must be at least 1.", name.c_str());
}

Blocks::Blocks(const std::string &name, std::size_t maxCapacity, AllocatorReport report)
    : name(name), maxCapacity(maxCapacity), report(report) {}

Blocks::~Blocks() {
    // Only blocks already given back are freed here, with the same alignment they were allocated
    // with, as aligned delete requires.
    for (void *block : free) ::operator delete(block, std::align_val_t(kAlignment));
}

void *Blocks::take(std::size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (blockBytes == 0) blockBytes = bytes;
        if (bytes == blockBytes) {
            if (!free.empty()) {
                // Last in, first out: the block given back most recently is reused first.
                void *block = free.back();
                free.pop_back();
                return block;
            }
            // With a limit of 100, the 100th block passes at count 99 and the next new one is
            // fatal.
            if (maxCapacity != 0 && madeCount >= maxCapacity) reachedCapacity(report, name, maxCapacity);
            // Room for every block made, so that giving one back never allocates.
            free.reserve(madeCount + 1);
            ++madeCount;
        }
    }
    // Reached without the lock, so a slow heap call does not hold up threads giving blocks back.
    return ::operator new(bytes, std::align_val_t(kAlignment));
}

void Blocks::give(void *block, std::size_t bytes) noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (bytes == blockBytes) {
            free.push_back(block);
            return;
        }
    }
    ::operator delete(block, std::align_val_t(kAlignment));
}

std::size_t Blocks::made() const {
    std::lock_guard<std::mutex> lock(mutex);
    // Counts blocks in use as well as free ones, and never falls.
    return madeCount;
}

}  // namespace allocator_detail
}  // namespace util
