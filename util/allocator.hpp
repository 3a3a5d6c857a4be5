#ifndef LUMORIX_UTIL_ALLOCATOR_HPP
#define LUMORIX_UTIL_ALLOCATOR_HPP

// Named pools of reusable objects handed out as shared pointers, so that data
// crossing threads in steady-state processing is not allocated anew per frame.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/sanitizers.hpp"

namespace util {

/// Whether a pool's fatal checks print "Lumorix ERROR: <message>" before the
/// process ends (pools of the odometry, tracker, SLAM and reconstruction) or end
/// it silently (pools of the SDK interface and the replay, which may choose so).
enum class AllocatorReport { PRINT, SILENT };

namespace allocator_detail {
[[noreturn]] void reachedCapacity(AllocatorReport report, const std::string &name, std::size_t maxCapacity);
[[noreturn]] void missingFactory(AllocatorReport report);
[[noreturn]] void nullProduct(AllocatorReport report, const std::string &name);
[[noreturn]] void zeroGrowth(AllocatorReport report, const std::string &name);

/// Memory blocks of one size kept for reuse: the memory of the objects a pool
/// makes afresh (`Allocator::make`), each with its shared-pointer control
/// block. Blocks come back on any thread; only the pool's owner takes them.
class Blocks {
public:
    /// Enough for every object made this way (Eigen's widest vectors included).
    static constexpr std::size_t kAlignment = 64;

    Blocks(const std::string &name, std::size_t maxCapacity, AllocatorReport report);
    Blocks(const Blocks &) = delete;
    Blocks &operator=(const Blocks &) = delete;
    ~Blocks();

    /// A free block of the first size ever asked for, or a new one (fatal
    /// beyond `maxCapacity` blocks made, 0: unlimited). Other sizes come from
    /// the heap each time (none in practice: one object type per pool).
    void *take(std::size_t bytes);
    /// Never allocates: the list of free blocks has room for every block made.
    void give(void *block, std::size_t bytes) noexcept;
    /// Blocks of the pooled size made so far.
    std::size_t made() const;

private:
    mutable std::mutex mutex;
    std::size_t blockBytes = 0;
    std::size_t madeCount = 0;
    std::vector<void *> free;
    const std::string name;
    const std::size_t maxCapacity;
    const AllocatorReport report;
};

/// The standard allocator interface over shared Blocks, for
/// std::allocate_shared; copies share the blocks, which live until the last
/// block made through any of them is back.
template <class U>
struct BlockAllocator {
    using value_type = U;
    static_assert(alignof(U) <= Blocks::kAlignment, "type aligned beyond the pool's block alignment");

    explicit BlockAllocator(std::shared_ptr<Blocks> blocks) : blocks(std::move(blocks)) {}
    template <class V>
    BlockAllocator(const BlockAllocator<V> &other) : blocks(other.blocks) {}

    U *allocate(std::size_t n) { return static_cast<U *>(blocks->take(n * sizeof(U))); }
    void deallocate(U *p, std::size_t n) noexcept { blocks->give(p, n * sizeof(U)); }

    template <class V>
    bool operator==(const BlockAllocator<V> &other) const {
        return blocks == other.blocks;
    }
    template <class V>
    bool operator!=(const BlockAllocator<V> &other) const {
        return blocks != other.blocks;
    }

    std::shared_ptr<Blocks> blocks;
};
}  // namespace allocator_detail

/// A named pool of objects of type T.
///
/// An object is free when only the pool holds it (use count 1); `next` hands out
/// a free object, scanning round robin from the one after the object handed out
/// last, so freed objects are reused in rotation. Objects come back as their
/// last user left them: the pool never resets them.
///
/// When no object is free the pool grows by `growBy` objects made by the
/// factory; growing beyond `maxCapacity` objects (0: unlimited) ends the process
/// with "Allocator `<name>` reached max capacity: <maxCapacity>.". A pool never
/// shrinks. Destroying it releases its handles; objects still held live on with
/// their users.
///
/// Threads: `next` must be called by one thread at a time (the owner's thread,
/// or under the owner's lock). Users on any thread may drop their handles at any
/// time; what a previous holder wrote is visible to the next one.
///
/// Steady state (no growth) does not allocate: `next` copies one handle.
///
/// Objects that cannot be reused as they are (they hold what their users gave
/// them) are made afresh instead: `make` builds a T from its arguments in a
/// memory block of the pool, the object is destroyed when its last user drops
/// it (on any thread), and its block serves a later `make` once no weak
/// pointer to it is left either (the block holds the shared pointer's control
/// block too). The blocks follow
/// the same rules: made as needed, at most `maxCapacity` (fatal as above), never
/// returned before the pool and every object made in them are gone, no
/// allocation once enough exist. `make`, like `next`, is the owner's.
template <class T>
class Allocator {
public:
    using Factory = std::function<std::unique_ptr<T>()>;

    /// Makes `initialCount` objects at once (no capacity check). An empty
    /// factory is fatal ("x:55"); so is a growth step of 0. The factory must
    /// return an object: a null product is fatal when it is made.
    Allocator(Factory factory, const std::string &name, std::size_t initialCount = 0, std::size_t growBy = 5,
              std::size_t maxCapacity = 100, AllocatorReport report = AllocatorReport::PRINT)
        : factory(std::move(factory)), name(name), growBy(growBy), maxCapacity(maxCapacity), report(report) {
        if (!this->factory) allocator_detail::missingFactory(report);
        if (growBy == 0) allocator_detail::zeroGrowth(report, name);
        items.reserve(initialCount);
        for (std::size_t i = 0; i < initialCount; ++i) items.push_back(makeForPool());
    }

    /// A pool of default-constructed objects, none made before the first `next`
    /// (or `make`). For a type without a default constructor, a pool for
    /// `make` only (`next` is fatal as a null product).
    explicit Allocator(const std::string &name, AllocatorReport report = AllocatorReport::PRINT,
                       std::size_t maxCapacity = 100)
        : Allocator(defaultFactory(), name, 0, 5, maxCapacity, report) {}

    Allocator(const Allocator &) = delete;
    Allocator &operator=(const Allocator &) = delete;

    /// A free object, now shared with the caller.
    std::shared_ptr<T> next() {
        for (;;) {
            const std::size_t n = items.size();
            for (std::size_t i = 0; i < n; ++i) {
                lastIndex = (lastIndex + 1) % n;
                const std::shared_ptr<T> &item = items[lastIndex];
                if (item.use_count() == 1) {
                    // use_count is a relaxed load: order the previous holder's
                    // writes (released when it dropped its handle) before ours.
                    // Under ThreadSanitizer, which does not model fences, the
                    // acquire-release increment of the copy below does the same.
#if !LUMORIX_THREAD_SANITIZER
                    std::atomic_thread_fence(std::memory_order_acquire);
#endif
                    return item;
                }
            }
            // The scan of the grown pool starts after the position where this
            // scan ended, so it meets the first new object unless an older one
            // was freed meanwhile.
            grow();
        }
    }

    /// Calls `visit(T &)` on every object that only the pool holds, for
    /// letting go of what free objects still point to. The owner's thread
    /// only, like `next`.
    template <class Visit>
    void forEachFree(Visit &&visit) {
        for (const std::shared_ptr<T> &item : items) {
            if (item.use_count() != 1) continue;
#if !LUMORIX_THREAD_SANITIZER
            std::atomic_thread_fence(std::memory_order_acquire);  // as in next()
            visit(*item);
#else
            const std::shared_ptr<T> copy = item;
            visit(*copy);
#endif
        }
    }

    /// A new T made from `args` in a pooled block (see the class comment).
    template <class... Args>
    std::shared_ptr<T> make(Args &&...args) {
        if (!blocks) blocks = std::make_shared<allocator_detail::Blocks>(name, maxCapacity, report);
        return std::allocate_shared<T>(allocator_detail::BlockAllocator<T>(blocks), std::forward<Args>(args)...);
    }

    /// Objects made so far by `next`.
    std::size_t size() const { return items.size(); }
    /// Blocks made so far for `make`.
    std::size_t blockCount() const { return blocks ? blocks->made() : 0; }
    /// Objects that somebody besides the pool holds (a snapshot when users on
    /// other threads drop handles meanwhile).
    std::size_t heldCount() const {
        std::size_t held = 0;
        for (const std::shared_ptr<T> &item : items) held += item.use_count() > 1 ? 1 : 0;
        return held;
    }
    const std::string &poolName() const { return name; }
    std::size_t capacity() const { return maxCapacity; }

private:
    static Factory defaultFactory() {
        return [] {
            if constexpr (std::is_default_constructible_v<T>) {
                return std::make_unique<T>();
            } else {
                return std::unique_ptr<T>();
            }
        };
    }

    std::shared_ptr<T> makeForPool() {
        std::unique_ptr<T> object = factory();
        if (!object) allocator_detail::nullProduct(report, name);
        return std::shared_ptr<T>(std::move(object));
    }

    void grow() {
        const std::size_t target = items.size() + growBy;
        // Checked before the objects are made: the failed growth would be fatal anyway.
        if (maxCapacity != 0 && target > maxCapacity) allocator_detail::reachedCapacity(report, name, maxCapacity);
        items.reserve(target);
        while (items.size() < target) items.push_back(makeForPool());
    }

    Factory factory;
    std::vector<std::shared_ptr<T>> items;
    std::size_t lastIndex = 0;
    std::string name;
    std::size_t growBy;
    std::size_t maxCapacity;
    AllocatorReport report;
    std::shared_ptr<allocator_detail::Blocks> blocks;
};

}  // namespace util

#endif
