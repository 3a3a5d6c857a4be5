#ifndef LUMORIX_PARAMETERS_KEY_DIGEST_HPP
#define LUMORIX_PARAMETERS_KEY_DIGEST_HPP

// Salted SHA-256 digests of configuration keys, parameter-set names and
// enumerated value names.
//
// The generated key tables hold no names, only these digests: every known name
// is recognised by digesting the user's text and comparing all 32 bytes. The
// salt (17 ASCII letters and digits) is defined once, as LUMORIX_KEY_SALT in
// parameters/CMakeLists.txt; CMake writes it into the generated header
// parameters/key_salt.hpp for the run time and passes it to the table
// generators, which digest with parameters/codegen/key_digest.py (Python
// hashlib). Both sides must therefore agree byte for byte, which the tests
// check for every name the tables know.
//
// All functions are pure and thread-safe. No digest is cached.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

/// A SHA-256 digest in its standard byte order: the eight 32-bit state words
/// in order, each most significant byte first. Equal when all 32 bytes are.
using KeyDigest = std::array<std::uint8_t, 32>;

/// Hash of a KeyDigest for hashed containers: its first 8 bytes read as a
/// little-endian unsigned 64-bit integer, with no further mixing (the bytes of
/// a cryptographic digest are already uniform).
struct KeyDigestHash {
    std::size_t operator()(const KeyDigest &digest) const noexcept;
};

/// The plain SHA-256 digest (FIPS 180-4) of `size` bytes at `data`.
KeyDigest sha256(const void *data, std::size_t size);

/// The plain SHA-256 digest of the bytes of `text`.
inline KeyDigest sha256(const std::string &text) { return sha256(text.data(), text.size()); }

/// The salted digest of a name: SHA-256 of the 17 salt bytes immediately
/// followed by the bytes of `name` (no separator, no terminator, no trimming,
/// no case folding).
KeyDigest parameterDigest(const std::string &name);

/// The 17-byte salt prefixed to every name.
const std::string &parameterDigestSalt();

/// Lower-case hexadecimal text of a digest (64 characters), for messages and tests.
std::string digestToHex(const KeyDigest &digest);

#endif
