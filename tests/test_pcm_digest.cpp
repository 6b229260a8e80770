// The MD5 against the test suite of RFC 1321, and the check of a file's
// digest of its audio over the PCM the program delivers in other forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audio/core/PcmDigest.h"

namespace corvanel::test {
namespace {

std::string Hex(const TMd5::TDigest& digest) {
    std::string text;
    char two[3];
    for (std::uint8_t byte : digest) {
        std::snprintf(two, sizeof two, "%02x", byte);
        text += two;
    }
    return text;
}

TEST(Md5, GivesTheDigestsOfTheRfcTestSuiteInPiecesOfAnySize) {
    const struct {
        std::string Text;
        const char* Digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        // Whole, and in pieces that cross the 64-byte blocks at every offset.
        for (std::size_t piece : {c.Text.size() + 1, std::size_t{1}, std::size_t{7}, std::size_t{63}}) {
            TMd5 md5;
            for (std::size_t at = 0; at < c.Text.size(); at += piece)
                md5.Update(c.Text.data() + at, std::min(piece, c.Text.size() - at));
            EXPECT_EQ(Hex(md5.Final()), c.Digest) << '"' << c.Text << "\" in pieces of " << piece;
        }
    }
}

// The program delivers 8-bit samples unsigned and 12 or 20 bits moved to the
// top of their bytes; the digest was taken over the signed values as they
// are. Pieces may end inside a sample.
TEST(PcmDigest, HashesTheSamplesAsTheFileHashedThem) {
    const struct {
        const char* What;
        std::vector<std::uint8_t> Delivered;
        std::vector<std::uint8_t> Hashed;
        std::uint32_t Width;
        std::uint32_t Shift;
    } cases[] = {
        {"16 bits as they are", {0x01, 0x80, 0xFF, 0x7F}, {0x01, 0x80, 0xFF, 0x7F}, 2, 0},
        {"8 bits unsigned", {0x00, 0x80, 0xFF, 0x7F}, {0x80, 0x00, 0x7F, 0xFF}, 1, 0},
        // -1, the most negative and the largest 12-bit values, shifted by 4.
        {"12 bits in 16", {0xF0, 0xFF, 0x00, 0x80, 0xF0, 0x7F}, {0xFF, 0xFF, 0x00, 0xF8, 0xFF, 0x07}, 2, 4},
        // -2 and 5 of 20 bits in 24.
        {"20 bits in 24", {0xE0, 0xFF, 0xFF, 0x50, 0x00, 0x00}, {0xFE, 0xFF, 0xFF, 0x05, 0x00, 0x00}, 3, 4},
    };
    for (const auto& c : cases) {
        TMd5 reference;
        reference.Update(c.Hashed.data(), c.Hashed.size());
        const TPcmDigest digest{reference.Final(), c.Width, c.Shift};
        for (std::size_t piece : {c.Delivered.size(), std::size_t{1}, std::size_t{5}}) {
            TPcmDigestCheck check(digest);
            for (std::size_t at = 0; at < c.Delivered.size(); at += piece)
                check.Update(c.Delivered.data() + at, std::min(piece, c.Delivered.size() - at));
            EXPECT_TRUE(check.Matches()) << c.What << " in pieces of " << piece;
        }
        // One bit off is a mismatch.
        std::vector<std::uint8_t> wrong = c.Delivered;
        wrong.back() ^= 0x80;
        TPcmDigestCheck check(digest);
        check.Update(wrong.data(), wrong.size());
        EXPECT_FALSE(check.Matches()) << c.What;
    }
}

}  // namespace
}  // namespace corvanel::test
