#include "util/allocator.hpp"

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

}  // namespace allocator_detail
}  // namespace util
