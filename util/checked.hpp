#ifndef LUMORIX_UTIL_CHECKED_HPP
#define LUMORIX_UTIL_CHECKED_HPP

// Checked element access and string-to-number conversions that throw with the
// system's own messages (the standard library's texts differ between
// implementations, and callers and tests rely on these).

#include <array>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace util {

template <class T, class A>
T &at(std::vector<T, A> &v, std::size_t i) {
    if (i >= v.size()) throw std::out_of_range("invalid vector subscript");
    return v[i];
}
template <class T, class A>
const T &at(const std::vector<T, A> &v, std::size_t i) {
    if (i >= v.size()) throw std::out_of_range("invalid vector subscript");
    return v[i];
}

template <class T, std::size_t N>
T &at(std::array<T, N> &a, std::size_t i) {
    if (i >= N) throw std::out_of_range("invalid array<T, N> subscript");
    return a[i];
}
template <class T, std::size_t N>
const T &at(const std::array<T, N> &a, std::size_t i) {
    if (i >= N) throw std::out_of_range("invalid array<T, N> subscript");
    return a[i];
}

template <class K, class T, class C, class A>
T &at(std::map<K, T, C, A> &m, const K &key) {
    auto it = m.find(key);
    if (it == m.end()) throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}
template <class K, class T, class C, class A>
const T &at(const std::map<K, T, C, A> &m, const K &key) {
    auto it = m.find(key);
    if (it == m.end()) throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}

template <class K, class T, class H, class E, class A>
T &at(std::unordered_map<K, T, H, E, A> &m, const K &key) {
    auto it = m.find(key);
    if (it == m.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    return it->second;
}
template <class K, class T, class H, class E, class A>
const T &at(const std::unordered_map<K, T, H, E, A> &m, const K &key) {
    auto it = m.find(key);
    if (it == m.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    return it->second;
}

/// std::stod / std::stoi / std::stol / std::stoul with the messages
/// "invalid stod argument", "stod argument out of range" (and likewise for the
/// other names). Leading white space is skipped, trailing text is ignored,
/// exactly as the standard functions do.
double stod(const std::string &text, std::size_t *consumed = nullptr);
float stof(const std::string &text, std::size_t *consumed = nullptr);
int stoi(const std::string &text, std::size_t *consumed = nullptr, int base = 10);
long stol(const std::string &text, std::size_t *consumed = nullptr, int base = 10);
unsigned long stoul(const std::string &text, std::size_t *consumed = nullptr, int base = 10);
long long stoll(const std::string &text, std::size_t *consumed = nullptr, int base = 10);
unsigned long long stoull(const std::string &text, std::size_t *consumed = nullptr, int base = 10);

}  // namespace util

#endif
