/*
 * Hashes a stream of bytes to 64 bits in the steps of XXH64. add mixes whole 32-byte stripes into
 * four lanes and keeps the rest, at most 31 bytes, in pending_, so the result does not depend on
 * how the input is cut into calls. value merges the lanes, then mixes in the total length and the
 * kept bytes. It changes no member, so it can be called midway and more bytes added afterwards.
 */
#include "content_hash.h"

#include <cstring>

namespace quillow {
namespace {

constexpr std::uint64_t prime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t prime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t prime3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t prime4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t prime5 = 0x27D4EB2F165667C5ULL;

// bits must lie in 1 to 63, since 0 would shift right by the full 64, which is undefined.
std::uint64_t rotate_left(std::uint64_t value, int bits)
{
    return (value << bits) | (value >> (64 - bits));
}

// Bytes in little-endian order whatever the machine, so that a value written
// into a file means the same everywhere.
std::uint64_t read64(const unsigned char* p)
{
    std::uint64_t value = 0;
    for (int k = 7; k >= 0; --k) {
        value = (value << 8) | p[k];
    }
    return value;
}

std::uint32_t read32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t round(std::uint64_t lane, std::uint64_t input)
{
    return rotate_left(lane + input * prime2, 31) * prime1;
}

std::uint64_t merge_round(std::uint64_t hash, std::uint64_t lane)
{
    return (hash ^ round(0, lane)) * prime1 + prime4;
}

void consume_stripe(std::uint64_t (&lanes)[4], const unsigned char* stripe)
{
    for (int k = 0; k < 4; ++k) {
        lanes[k] = round(lanes[k], read64(stripe + 8 * k));
    }
}

}  // namespace

void ContentHash::add(const void* bytes, std::size_t count)
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    total_ += count;
    // A stripe begun by an earlier call is completed first. With 20 bytes kept and 50 added, 12
    // fill it, 32 of the other 38 go straight into the lanes, and 6 are kept.
    if (pending_count_ > 0) {
        const std::size_t taken = count < 32 - pending_count_ ? count : 32 - pending_count_;
        std::memcpy(pending_ + pending_count_, p, taken);
        pending_count_ += taken;
        p += taken;
        count -= taken;
        if (pending_count_ < 32) {
            return;
        }
        consume_stripe(lanes_, pending_);
        pending_count_ = 0;
    }
    for (; count >= 32; p += 32, count -= 32) {
        consume_stripe(lanes_, p);
    }
    std::memcpy(pending_, p, count);
    pending_count_ = count;
}

std::uint64_t ContentHash::value() const
{
    std::uint64_t hash = 0;
    // Below 32 bytes no stripe has reached the lanes, so merging them would add nothing from the
    // input.
    if (total_ >= 32) {
        hash = rotate_left(lanes_[0], 1) + rotate_left(lanes_[1], 7) + rotate_left(lanes_[2], 12) +
               rotate_left(lanes_[3], 18);
        for (const std::uint64_t lane : lanes_) {
            hash = merge_round(hash, lane);
        }
    } else {
        hash = lanes_[2] + prime5;
    }
    hash += total_;
    const unsigned char* p = pending_;
    std::size_t left = pending_count_;
    // The kept bytes go in by eights, then at most one four, then singly: 15 are taken as 8 + 4 +
    // 3.
    for (; left >= 8; p += 8, left -= 8) {
        hash = rotate_left(hash ^ round(0, read64(p)), 27) * prime1 + prime4;
    }
    if (left >= 4) {
        hash = rotate_left(hash ^ (static_cast<std::uint64_t>(read32(p)) * prime1), 23) * prime2 + prime3;
        p += 4;
        left -= 4;
    }
    for (; left > 0; ++p, --left) {
        hash = rotate_left(hash ^ (*p * prime5), 11) * prime1;
    }
    // The shifts carry high bits down into low ones, which multiplication alone cannot do.
    hash ^= hash >> 33;
    hash *= prime2;
    hash ^= hash >> 29;
    hash *= prime3;
    hash ^= hash >> 32;
    return hash;
}

}  // namespace quillow
