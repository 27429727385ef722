// The virtual devices' large allocations: each starts at its own offset inside
// the block it was cut from (so that arrays of a power-of-two size do not all
// share one cache set), and still behaves as exactly `bytes` of memory of its
// device: whole-range transfers work, a byte past the end is refused, and
// freeing returns the right block (the sanitizer build checks the latter).

#include "support/device_arrays.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace quillow::testing {
namespace {

// Blocks this large come straight from the operating system, page-aligned,
// whatever the C library did before; without staggering they would all begin
// at the same offset within a page.
constexpr std::size_t mapped_bytes = (std::size_t{32} << 20) + 4096;

TEST(VirtualDeviceAllocation, LargeArraysStartAtDifferentPlacesWithinAPageAndHoldEveryByte)
{
    const DeviceStream stream;
    std::vector<unsigned char*> arrays;
    std::set<std::uintptr_t> page_offsets;
    for (int k = 0; k < 4; ++k) {
        auto* array = static_cast<unsigned char*>(gpu::malloc_async(mapped_bytes, stream.get()));
        ASSERT_NE(array, nullptr);
        const auto address = reinterpret_cast<std::uintptr_t>(array);
        EXPECT_EQ(address % 64, 0u) << "allocation " << k;
        page_offsets.insert(address % 4096);
        gpu::memset_async(array, 0x40 + k, mapped_bytes, stream.get());
        arrays.push_back(array);
    }
    EXPECT_EQ(page_offsets.size(), arrays.size());
    for (std::size_t k = 0; k < arrays.size(); ++k) {
        const std::vector<unsigned char> values = read_back(arrays[k], mapped_bytes, stream);
        EXPECT_EQ(std::count(values.begin(), values.end(), 0x40 + k), static_cast<std::ptrdiff_t>(mapped_bytes));
        gpu::device_free(arrays[k]);
    }
}

TEST(VirtualDeviceAllocationDeathTest, ATransferOneBytePastALargeArrayIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const DeviceStream stream;
    // Large enough to be staggered.
    constexpr std::size_t bytes = (std::size_t{1} << 20) + 4096;
    void* array = gpu::malloc_async(bytes, stream.get());
    EXPECT_DEATH(gpu::memset_async(array, 0, bytes + 1, stream.get()),
                 "memset_async: range runs past the end of its allocation");
    EXPECT_DEATH(gpu::memset_async(static_cast<char*>(array) - 64, 0, 64, stream.get()),
                 "memset_async: ");
    gpu::device_free(array);
}

}  // namespace
}  // namespace quillow::testing
