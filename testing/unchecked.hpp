#ifndef LUMORIX_TESTING_UNCHECKED_HPP
#define LUMORIX_TESTING_UNCHECKED_HPP

#include "util/sanitizers.hpp"

// The synthetic world's heavy work (textures, renders, written sequences) runs
// on the calling thread over its own data: under ThreadSanitizer its memory
// accesses are left unrecorded, which makes it several times faster there
// (the shadow-memory checks are most of its time) while the code under test
// keeps every check. Synchronisation (locks, atomics, thread starts) is still
// recorded, and memory allocated or freed inside stays tracked, so nothing
// done outside such a scope is reported falsely. Elsewhere this costs nothing.

#if LUMORIX_THREAD_SANITIZER
extern "C" {
void __tsan_ignore_thread_begin();
void __tsan_ignore_thread_end();
}
#endif

namespace synthetic {

/// While alive, ThreadSanitizer does not check this thread's memory accesses.
/// Scopes nest. Only for generating test input, never around code under test.
class UncheckedByThreadSanitizer {
public:
#if LUMORIX_THREAD_SANITIZER
    UncheckedByThreadSanitizer() { __tsan_ignore_thread_begin(); }
    ~UncheckedByThreadSanitizer() { __tsan_ignore_thread_end(); }
#else
    UncheckedByThreadSanitizer() {}
#endif
    UncheckedByThreadSanitizer(const UncheckedByThreadSanitizer &) = delete;
    UncheckedByThreadSanitizer &operator=(const UncheckedByThreadSanitizer &) = delete;
};

}  // namespace synthetic

#endif
