#ifndef LUMORIX_SLAM_MAP_MAP_POOLS_HPP
#define LUMORIX_SLAM_MAP_MAP_POOLS_HPP

// The map store's recycled storage: a free list of equal blocks, an allocator
// that takes single nodes from it, and the block lists that hold a map point's
// descriptors.

#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include <absl/container/inlined_vector.h>

namespace slam::map_pools {

/// A free list of memory blocks of one size. The observation table's nodes
/// go back to it when erased and are handed out again, so that a map whose
/// size stays level (key frames culled as new ones come) makes no new
/// allocations for its observations, and their memory is not scattered
/// between other records. It keeps at most the largest number of nodes the
/// table ever held.
class NodePool {
public:
    NodePool() = default;
    NodePool(const NodePool &) = delete;
    NodePool &operator=(const NodePool &) = delete;
    ~NodePool() {
        while (free_) {
            Free *next = free_->next;
            ::operator delete(free_);
            free_ = next;
        }
    }
    void *take(std::size_t size) {
        if (!free_) return ::operator new(size);
        Free *block = free_;
        free_ = block->next;
        return block;
    }
    void give(void *block) {
        Free *entry = static_cast<Free *>(block);
        entry->next = free_;
        free_ = entry;
    }

private:
    struct Free {
        Free *next;
    };
    Free *free_ = nullptr;
};

/// Allocates single objects of exactly `Size` bytes from a NodePool; all else
/// (the table's slot arrays) from the heap.
template <class T, std::size_t Size>
class PooledAllocator {
public:
    using value_type = T;
    template <class U>
    struct rebind {
        using other = PooledAllocator<U, Size>;
    };

    explicit PooledAllocator(NodePool *pool) noexcept : pool_(pool) {}
    template <class U>
    PooledAllocator(const PooledAllocator<U, Size> &other) noexcept : pool_(other.pool()) {}

    T *allocate(std::size_t n) {
        if (pooled(n)) return static_cast<T *>(pool_->take(Size));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T *p, std::size_t n) {
        if (pooled(n)) {
            pool_->give(p);
        } else {
            std::allocator<T>().deallocate(p, n);
        }
    }
    NodePool *pool() const noexcept { return pool_; }
    template <class U>
    bool operator==(const PooledAllocator<U, Size> &other) const noexcept {
        return pool_ == other.pool();
    }
    template <class U>
    bool operator!=(const PooledAllocator<U, Size> &other) const noexcept {
        return pool_ != other.pool();
    }

private:
    static constexpr bool kPoolable = sizeof(T) == Size && alignof(T) <= alignof(std::max_align_t);
    bool pooled(std::size_t n) const noexcept { return kPoolable && n == 1 && pool_ != nullptr; }

    NodePool *pool_;
};

/// Allocates every single object from a NodePool (the heap when the pool is
/// null) and arrays from the heap: the allocator of a node-based table
/// (std::map) whose only allocations are its nodes, all of one type, so that a
/// pool serves blocks of one size. Nodes of erased entries go back to the pool
/// and are handed to the next entries; the order of the table is its own.
template <class T>
class NodeAllocator {
public:
    using value_type = T;

    NodeAllocator() noexcept = default;
    explicit NodeAllocator(NodePool *pool) noexcept : pool_(pool) {}
    template <class U>
    NodeAllocator(const NodeAllocator<U> &other) noexcept : pool_(other.pool()) {}

    T *allocate(std::size_t n) {
        static_assert(alignof(T) <= alignof(std::max_align_t), "pooled nodes have the heap's alignment");
        if (n == 1 && pool_) return static_cast<T *>(pool_->take(sizeof(T)));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T *p, std::size_t n) {
        if (n == 1 && pool_) {
            pool_->give(p);
        } else {
            std::allocator<T>().deallocate(p, n);
        }
    }
    NodePool *pool() const noexcept { return pool_; }
    template <class U>
    bool operator==(const NodeAllocator<U> &other) const noexcept {
        return pool_ == other.pool();
    }
    template <class U>
    bool operator!=(const NodeAllocator<U> &other) const noexcept {
        return pool_ != other.pool();
    }

private:
    NodePool *pool_ = nullptr;
};

/// A map point's descriptors in blocks of kBlock entries taken from a
/// NodePool of the map: a growing list adds blocks and never moves or frees
/// the ones it has, and a removed point's blocks go back to the pool for the
/// next points. (A plain vector would reallocate at every doubling and leave
/// holes of every size in the heap as map points come and go.)
template <class D>
class DescriptorList {
public:
    static constexpr std::size_t kBlock = 4;
    struct Block {
        D entries[kBlock];
    };

    DescriptorList() = default;
    DescriptorList(const DescriptorList &) = delete;
    DescriptorList &operator=(const DescriptorList &) = delete;
    DescriptorList(DescriptorList &&other) noexcept
        : pool_(other.pool_), blocks_(std::move(other.blocks_)), size_(other.size_) {
        other.blocks_.clear();
        other.size_ = 0;
    }
    DescriptorList &operator=(DescriptorList &&other) noexcept {
        if (this != &other) {
            release();
            pool_ = other.pool_;
            blocks_ = std::move(other.blocks_);
            size_ = other.size_;
            other.blocks_.clear();
            other.size_ = 0;
        }
        return *this;
    }
    ~DescriptorList() { release(); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const D &at(std::size_t i) const {
        if (i >= size_) throw std::out_of_range("invalid vector subscript");
        return blocks_[i / kBlock]->entries[i % kBlock];
    }
    /// Keeps its blocks for the entries that follow.
    void clear() { size_ = 0; }
    void push_back(NodePool &pool, const D &entry) {
        if (size_ == blocks_.size() * kBlock) {
            pool_ = &pool;
            blocks_.push_back(new (pool.take(sizeof(Block))) Block());
        }
        blocks_[size_ / kBlock]->entries[size_ % kBlock] = entry;
        ++size_;
    }
    /// Becomes a copy of `other` (of this or another map), in blocks of `pool`.
    void assign(NodePool &pool, const DescriptorList &other) {
        if (&other == this) return;
        release();
        for (std::size_t i = 0; i < other.size_; ++i) push_back(pool, other.at(i));
    }

private:
    void release() {
        for (Block *block : blocks_) {
            block->~Block();
            pool_->give(block);
        }
        blocks_.clear();
        size_ = 0;
    }

    NodePool *pool_ = nullptr;
    /// Two blocks (eight entries) need no array of their own.
    absl::InlinedVector<Block *, 2> blocks_;
    std::size_t size_ = 0;
};

}  // namespace slam::map_pools

#endif
