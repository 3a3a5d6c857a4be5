#ifndef LUMORIX_UTIL_CHECKED_ABSL_HPP
#define LUMORIX_UTIL_CHECKED_ABSL_HPP

// util::at for abseil's containers, with the same texts as the standard
// containers' overloads in util/checked.hpp: hash maps throw
// "invalid unordered_map<K, T> key", ordered maps "invalid map<K, T> key".
// Kept apart so that code without abseil keeps its includes.

#include <stdexcept>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>

#include "util/checked.hpp"

namespace util {

template <class K, class T, class H, class E, class A, class Key>
T &at(absl::flat_hash_map<K, T, H, E, A> &m, const Key &key) {
    auto it = m.find(key);
    if (it == m.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    return it->second;
}
template <class K, class T, class H, class E, class A, class Key>
const T &at(const absl::flat_hash_map<K, T, H, E, A> &m, const Key &key) {
    auto it = m.find(key);
    if (it == m.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    return it->second;
}

template <class K, class T, class H, class E, class A, class Key>
T &at(absl::node_hash_map<K, T, H, E, A> &m, const Key &key) {
    auto it = m.find(key);
    if (it == m.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    return it->second;
}
template <class K, class T, class H, class E, class A, class Key>
const T &at(const absl::node_hash_map<K, T, H, E, A> &m, const Key &key) {
    auto it = m.find(key);
    if (it == m.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    return it->second;
}

template <class K, class T, class C, class A, class Key>
T &at(absl::btree_map<K, T, C, A> &m, const Key &key) {
    auto it = m.find(key);
    if (it == m.end()) throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}
template <class K, class T, class C, class A, class Key>
const T &at(const absl::btree_map<K, T, C, A> &m, const Key &key) {
    auto it = m.find(key);
    if (it == m.end()) throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}

}  // namespace util

#endif
