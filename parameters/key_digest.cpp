/*
 * Computes SHA-256 and uses it to digest names behind a fixed salt. A hasher takes input through
 * any number of update calls, gathers it into 64-byte blocks and mixes each full block into eight
 * state words; finish pads the remainder and writes the state out as bytes. Because finish changes
 * the state, a hasher serves one message only, and each digest function creates its own.
 */
#include "parameters/key_digest.hpp"

#include <cstring>

#include "parameters/key_salt.hpp"

namespace {

constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Needs n from 1 to 31, as a shift by 32 is undefined; the calls here use 2 to 25.
inline std::uint32_t rotateRight(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

/// Incremental SHA-256 over byte blocks (FIPS 180-4, section 6.2).
class Sha256 {
public:
    void update(const std::uint8_t *data, std::size_t size) {
        // Also keeps a null pointer with size 0 away from memcpy.
        if (size == 0) return;
        totalBytes_ += size;
        if (fill_ > 0) {
            // Tops up a partial block first. With 17 bytes pending and 60 arriving, 47 complete
            // the block and 13 are left for the next.
            const std::size_t take = size < 64 - fill_ ? size : 64 - fill_;
            std::memcpy(block_ + fill_, data, take);
            fill_ += take;
            data += take;
            size -= take;
            if (fill_ < 64) return;
            compress(block_);
            fill_ = 0;
        }
        // Full blocks are hashed straight from the caller's memory; only the tail is copied.
        for (; size >= 64; data += 64, size -= 64) compress(data);
        std::memcpy(block_, data, size);
        fill_ = size;
    }

    KeyDigest finish() {
        // Padding: one 1-bit, zeros up to 56 bytes modulo 64, then the message
        // length in bits as a big-endian 64-bit number.
        const std::uint64_t bitLength = std::uint64_t(totalBytes_) * 8;
        // There is room for this byte because update leaves at most 63 pending.
        block_[fill_++] = 0x80;
        // A 55-byte message reaches exactly 56 here and fits its length into the same block; a
        // 56-byte one needs a second block.
        if (fill_ > 56) {
            std::memset(block_ + fill_, 0, 64 - fill_);
            compress(block_);
            fill_ = 0;
        }
        std::memset(block_ + fill_, 0, 56 - fill_);
        for (int i = 0; i < 8; ++i) block_[56 + i] = std::uint8_t(bitLength >> (56 - 8 * i));
        compress(block_);

        KeyDigest digest;
        for (int i = 0; i < 8; ++i) {
            for (int j = 0; j < 4; ++j) digest[4 * i + j] = std::uint8_t(state_[i] >> (24 - 8 * j));
        }
        return digest;
    }

private:
    void compress(const std::uint8_t *block) {
        std::uint32_t w[64];
        for (int t = 0; t < 16; ++t) {
            // Assembling big-endian words by shifts gives the same result on any host byte order
            // and needs no alignment. The casts keep the shift by 24 out of signed arithmetic.
            w[t] = (std::uint32_t(block[4 * t]) << 24) | (std::uint32_t(block[4 * t + 1]) << 16) |
                   (std::uint32_t(block[4 * t + 2]) << 8) | std::uint32_t(block[4 * t + 3]);
        }
        for (int t = 16; t < 64; ++t) {
            const std::uint32_t s0 = rotateRight(w[t - 15], 7) ^ rotateRight(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const std::uint32_t s1 = rotateRight(w[t - 2], 17) ^ rotateRight(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
        for (int t = 0; t < 64; ++t) {
            const std::uint32_t sum1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
            const std::uint32_t choose = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + sum1 + choose + kRoundConstants[t] + w[t];
            const std::uint32_t sum0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
            const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            const std::uint32_t t2 = sum0 + majority;
            // The order matters: each variable must take its neighbour's old value, so e is
            // computed before d is overwritten.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding to the previous state, modulo 2^32, chains the blocks together.
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
        state_[4] += e;
        state_[5] += f;
        state_[6] += g;
        state_[7] += h;
    }

    std::uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::uint8_t block_[64] = {};
    // Bytes waiting in block_, 0 to 63 between calls.
    std::size_t fill_ = 0;
    std::size_t totalBytes_ = 0;
};

// Drops the terminating null that sizeof counts, so it never enters a digest.
constexpr std::size_t kSaltLength = sizeof(parameters_internal::kKeySalt) - 1;
static_assert(kSaltLength == 17, "the key salt must be 17 ASCII letters and digits");

}  // namespace

std::size_t KeyDigestHash::operator()(const KeyDigest &digest) const noexcept {
    std::uint64_t value = 0;
    // Runs from byte 7 down so that byte 0 ends up lowest; bytes 1 to 8 give 0x0807060504030201. A
    // 32-bit size_t keeps only the first four bytes.
    for (int i = 7; i >= 0; --i) value = (value << 8) | digest[i];
    return std::size_t(value);
}

KeyDigest sha256(const void *data, std::size_t size) {
    Sha256 hasher;
    hasher.update(static_cast<const std::uint8_t *>(data), size);
    return hasher.finish();
}

KeyDigest parameterDigest(const std::string &name) {
    Sha256 hasher;
    // Two updates give the same digest as one over the joined bytes, so no temporary string is
    // needed.
    hasher.update(reinterpret_cast<const std::uint8_t *>(parameters_internal::kKeySalt), kSaltLength);
    hasher.update(reinterpret_cast<const std::uint8_t *>(name.data()), name.size());
    return hasher.finish();
}

const std::string &parameterDigestSalt() {
    static const std::string salt(parameters_internal::kKeySalt, kSaltLength);
    return salt;
}

std::string digestToHex(const KeyDigest &digest) {
    static const char kHex[] = "0123456789abcdef";
    std::string text(64, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // High half first: 0xba becomes "ba".
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 15];
    }
    return text;
}
