#ifndef LUMORIX_SLAM_SCRATCH_HPP
#define LUMORIX_SLAM_SCRATCH_HPP

// Helpers for scratch containers that are reused from call to call.

namespace slam {

/// Empties an abseil hash container without giving its storage back: its own
/// clear() frees tables of 128 slots and more, which would make every reuse
/// allocate again.
template <class HashContainer>
void emptyKeepingCapacity(HashContainer &container) {
    if (container.capacity() < 128) {
        container.clear();
        return;
    }
    for (auto it = container.begin(); it != container.end();) container.erase(it++);
}

}  // namespace slam

#endif
