#include "parameters/key_digest.hpp"

#include <cctype>
#include <cstdint>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "parameters/key_salt.hpp"

namespace {

TEST(KeyDigest, Sha256MatchesFipsVectors) {
    // FIPS 180-4 / NIST example messages.
    EXPECT_EQ(digestToHex(sha256(std::string("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digestToHex(sha256(std::string(""))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digestToHex(sha256(std::string("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(digestToHex(sha256(std::string("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmn"
                                             "hijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"))),
              "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
    EXPECT_EQ(digestToHex(sha256(std::string(1000000, 'a'))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(sha256(nullptr, 0), sha256(std::string()));
}

TEST(KeyDigest, LengthsAroundTheBlockBoundaryMatchStreamedInput) {
    // Messages of 0..200 bytes cross the 55/56/64-byte padding boundaries. The
    // salted digest (hashed in two updates) must equal the one-shot digest of
    // the concatenation.
    const std::string salt = parameterDigestSalt();
    std::string name;
    for (int length = 0; length <= 200; ++length) {
        EXPECT_EQ(parameterDigest(name), sha256(salt + name)) << "length " << length;
        name.push_back(char('a' + length % 26));
    }
}

TEST(KeyDigest, SaltIsTheGeneratedOne) {
    EXPECT_EQ(parameterDigestSalt(), std::string(parameters_internal::kKeySalt));
    ASSERT_EQ(parameterDigestSalt().size(), 17u);
    for (char c : parameterDigestSalt()) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    // The empty name digests the salt alone, and the salt always takes part.
    EXPECT_EQ(parameterDigest(""), sha256(parameterDigestSalt()));
    EXPECT_NE(parameterDigest("maxFrames"), sha256(std::string("maxFrames")));
}

TEST(KeyDigest, NamesAreTakenByteForByte) {
    const KeyDigest reference = parameterDigest("maxFrames");
    EXPECT_EQ(parameterDigest("maxFrames"), reference);
    for (const char *variant : {"maxframes", "MaxFrames", " maxFrames", "maxFrames ", "maxFrames\n", "max Frames"}) {
        EXPECT_NE(parameterDigest(variant), reference) << '"' << variant << '"';
    }
    // An embedded NUL is part of the name.
    EXPECT_NE(parameterDigest(std::string("maxFrames\0", 10)), reference);
}

TEST(KeyDigest, HashIsTheLittleEndianFirstEightBytes) {
    KeyDigest a{};
    for (int i = 0; i < 32; ++i) a[i] = std::uint8_t(i + 1);
    EXPECT_EQ(KeyDigestHash()(a), std::size_t(0x0807060504030201ull));

    // Equal first 8 bytes: same bucket, yet different keys in a hashed set.
    KeyDigest b = a;
    b[31] ^= 0xff;
    EXPECT_EQ(KeyDigestHash()(a), KeyDigestHash()(b));
    EXPECT_NE(a, b);
    std::unordered_set<KeyDigest, KeyDigestHash> set{a, b};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set.bucket(a), set.bucket(b));
    EXPECT_EQ(set.count(a), 1u);
    EXPECT_EQ(set.count(b), 1u);
}

}  // namespace
