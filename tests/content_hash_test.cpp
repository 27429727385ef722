// The hash behind deck fingerprints and checkpoint checksums: the XXH64
// values of the reference implementation, whatever pieces the bytes come in.

#include "content_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quillow {
namespace {

// Bytes i * 7 + 3 (mod 256), i = 0, 1, ...
std::vector<unsigned char> pattern(std::size_t count)
{
    std::vector<unsigned char> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    return bytes;
}

TEST(ContentHash, GivesTheReferenceValuesInPiecesOfAnySize)
{
    // From libxxhash 0.8.1, XXH64(pattern, length, seed 0): every tail length
    // class (none, bytes, a 4-byte word, 8-byte words) below and above one
    // 32-byte stripe.
    struct Case {
        std::size_t length;
        std::uint64_t value;
    };
    for (const Case c : {Case{0, 0xef46db3751d8e999ULL}, Case{1, 0x1f25c8d0bc1f4bb6ULL}, Case{3, 0x31d2363f52e564c9ULL},
                         Case{4, 0x9bb64b7d66ee9fdaULL}, Case{7, 0x9a7b149959ce60d8ULL}, Case{8, 0xdab99d95c6f90092ULL},
                         Case{31, 0xa2aa5f33cc4a6119ULL}, Case{32, 0x23c3c17ef790fd97ULL},
                         Case{33, 0x50a7cfc7ba588784ULL}, Case{63, 0x5e3e54b431c7493cULL},
                         Case{64, 0x0eb64b3ef6eeb01fULL}, Case{100, 0xa61f8d4c170fe531ULL},
                         Case{1000, 0x5f235fa033f1a3fbULL}}) {
        const std::vector<unsigned char> bytes = pattern(c.length);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{32}, std::size_t{1000}}) {
            ContentHash hash;
            for (std::size_t start = 0; start < bytes.size(); start += piece) {
                hash.add(bytes.data() + start, std::min(piece, bytes.size() - start));
            }
            EXPECT_EQ(hash.value(), c.value) << c.length << " bytes in pieces of " << piece;
        }
    }
}

}  // namespace
}  // namespace quillow
