#ifndef LUMORIX_RECONSTRUCTION_ISO_OCTREE_FLAT_MAP_HPP
#define LUMORIX_RECONSTRUCTION_ISO_OCTREE_FLAT_MAP_HPP

// An open-addressing hash table (linear probing, at most half full) for the
// octree's key tables: one allocation per growth instead of one per entry, and
// clear() keeps the storage. Pointers into it stay valid until the next insert.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace isoOctree {

template <class Key, class Value, class Hash>
class FlatMap {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void clear() {
        if (size_ == 0) return;
        std::fill(used.begin(), used.end(), std::uint8_t(0));
        size_ = 0;
    }

    Value *find(const Key &key) {
        if (used.empty()) return nullptr;
        for (std::size_t i = slot(key);; i = (i + 1) & mask) {
            if (!used[i]) return nullptr;
            if (keys[i] == key) return &values[i];
        }
    }
    const Value *find(const Key &key) const { return const_cast<FlatMap *>(this)->find(key); }
    std::size_t count(const Key &key) const { return find(key) ? 1 : 0; }
    const Value &at(const Key &key) const {
        const Value *value = find(key);
        if (!value) throw std::out_of_range("invalid key");
        return *value;
    }

    /// Inserts when absent; returns the entry and whether it was inserted.
    std::pair<Value *, bool> emplace(const Key &key, const Value &value) {
        if (2 * (size_ + 1) > used.size()) grow();
        std::size_t i = slot(key);
        for (; used[i]; i = (i + 1) & mask)
            if (keys[i] == key) return {&values[i], false};
        used[i] = 1;
        keys[i] = key;
        values[i] = value;
        ++size_;
        return {&values[i], true};
    }

private:
    std::size_t slot(const Key &key) const { return Hash()(key) & mask; }

    void grow() {
        std::vector<Key> oldKeys;
        std::vector<Value> oldValues;
        std::vector<std::uint8_t> oldUsed;
        oldKeys.swap(keys);
        oldValues.swap(values);
        oldUsed.swap(used);
        const std::size_t capacity = oldUsed.empty() ? 64 : 2 * oldUsed.size();
        keys.resize(capacity);
        values.resize(capacity);
        used.assign(capacity, 0);
        mask = capacity - 1;
        size_ = 0;
        for (std::size_t i = 0; i < oldUsed.size(); ++i)
            if (oldUsed[i]) emplace(oldKeys[i], oldValues[i]);
    }

    std::vector<Key> keys;
    std::vector<Value> values;
    std::vector<std::uint8_t> used;
    std::size_t mask = 0;
    std::size_t size_ = 0;
};

/// Mixes a 64-bit key (the finaliser of MurmurHash3).
struct KeyHash {
    std::size_t operator()(std::uint64_t k) const {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdull;
        k ^= k >> 33;
        k *= 0xc4ceb9fe1a85ec53ull;
        k ^= k >> 33;
        return static_cast<std::size_t>(k);
    }
};

}  // namespace isoOctree

#endif
