#pragma once

// A 64-bit hash of a stream of bytes (the XXH64 algorithm, seed 0), fed in
// pieces of any size: the value depends only on the bytes, not on how they
// were split. Fast enough (several GB/s) to run over a whole deck or
// checkpoint as it is read or written. It detects accidental change, not
// tampering.

#include <cstddef>
#include <cstdint>

namespace quillow {

class ContentHash {
public:
    void add(const void* bytes, std::size_t count);

    template <class T>
    void add_value(const T& value)
    {
        add(&value, sizeof(value));
    }

    std::uint64_t value() const;

private:
    // The four lanes' starting values for seed 0: prime1 + prime2, prime2, 0,
    // -prime1 (modulo 2^64; the primes are in content_hash.cpp).
    std::uint64_t lanes_[4] = {0x60ea27eeadc0b5d6ULL, 0xc2b2ae3d27d4eb4fULL, 0ULL, 0x61c8864e7a143579ULL};
    unsigned char pending_[32] = {};
    std::size_t pending_count_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace quillow
