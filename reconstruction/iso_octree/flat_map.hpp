#ifndef LUMORIX_RECONSTRUCTION_ISO_OCTREE_FLAT_MAP_HPP
#define LUMORIX_RECONSTRUCTION_ISO_OCTREE_FLAT_MAP_HPP

// An open-addressing hash table (linear probing, at most half full) for the
// octree's key tables: one allocation per growth instead of one per entry, and
// clear() keeps the storage. Pointers into it stay valid until the next insert.
// Iteration visits the entries in slot order as (key, value) pairs of
// references. Each slot has a tag byte (0: empty, else 7 bits of the key's
// hash), so a probe compares keys only where the tags agree: a search for an
// absent key mostly reads the tag bytes alone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

namespace isoOctree {

template <class Key, class Value, class Hash>
class FlatMap {
public:
    class const_iterator {
    public:
        using value_type = std::pair<const Key &, const Value &>;
        using reference = value_type;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::input_iterator_tag;
        struct pointer {
            value_type entry;
            const value_type *operator->() const { return &entry; }
        };

        const_iterator(const FlatMap *map, std::size_t slot) : map(map), slot(slot) { skip(); }
        reference operator*() const { return {map->keys[slot], map->values[slot]}; }
        pointer operator->() const { return pointer{**this}; }
        const_iterator &operator++() {
            ++slot;
            skip();
            return *this;
        }
        bool operator==(const const_iterator &o) const { return slot == o.slot; }
        bool operator!=(const const_iterator &o) const { return slot != o.slot; }

    private:
        void skip() {
            while (slot < map->tags.size() && !map->tags[slot]) ++slot;
        }
        const FlatMap *map;
        std::size_t slot;
    };
    using iterator = const_iterator;

    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, tags.size()); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    /// Slots, at least twice the entries.
    std::size_t capacity() const { return tags.size(); }

    void clear() {
        if (size_ == 0) return;
        std::fill(tags.begin(), tags.end(), std::uint8_t(0));
        size_ = 0;
    }

    Value *find(const Key &key) {
        if (tags.empty()) return nullptr;
        const std::size_t hash = Hash()(key);
        const std::uint8_t tag = tagOf(hash);
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            if (!tags[i]) return nullptr;
            if (tags[i] == tag && keys[i] == key) return &values[i];
        }
    }
    const Value *find(const Key &key) const { return const_cast<FlatMap *>(this)->find(key); }
    std::size_t count(const Key &key) const { return find(key) ? 1 : 0; }
    bool contains(const Key &key) const { return find(key) != nullptr; }
    const Value &at(const Key &key) const {
        const Value *value = find(key);
        if (!value) throw std::out_of_range("invalid key");
        return *value;
    }

    /// Inserts when absent; returns the entry and whether it was inserted.
    std::pair<Value *, bool> emplace(const Key &key, const Value &value) {
        if (2 * (size_ + 1) > tags.size()) grow();
        const std::size_t hash = Hash()(key);
        const std::uint8_t tag = tagOf(hash);
        std::size_t i = hash & mask;
        for (; tags[i]; i = (i + 1) & mask)
            if (tags[i] == tag && keys[i] == key) return {&values[i], false};
        tags[i] = tag;
        keys[i] = key;
        values[i] = value;
        ++size_;
        return {&values[i], true};
    }
    /// The key's value, value-initialised when the key was absent.
    Value &operator[](const Key &key) { return *emplace(key, Value()).first; }

private:
    /// The top 7 bits of the hash (the slot comes from the low bits), never 0.
    static std::uint8_t tagOf(std::size_t hash) {
        return static_cast<std::uint8_t>(0x80u | (hash >> (8 * sizeof(std::size_t) - 7)));
    }

    void grow() {
        std::vector<Key> oldKeys;
        std::vector<Value> oldValues;
        std::vector<std::uint8_t> oldTags;
        oldKeys.swap(keys);
        oldValues.swap(values);
        oldTags.swap(tags);
        const std::size_t capacity = oldTags.empty() ? 64 : 2 * oldTags.size();
        keys.resize(capacity);
        values.resize(capacity);
        tags.assign(capacity, 0);
        mask = capacity - 1;
        size_ = 0;
        for (std::size_t i = 0; i < oldTags.size(); ++i)
            if (oldTags[i]) emplace(oldKeys[i], oldValues[i]);
    }

    std::vector<Key> keys;
    std::vector<Value> values;
    std::vector<std::uint8_t> tags;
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
