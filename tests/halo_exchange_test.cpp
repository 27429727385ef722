// The halo exchange on virtual devices: exactly the level-1 strips at the
// ends of every share move, into the neighbours' halo columns of the same
// global columns, and nothing else changes.

#include "decomposition.h"
#include "halo_exchange.h"
#include "support/device_arrays.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quillow {
namespace {

using testing::DeviceArray;
using testing::DeviceStream;

const bool eight_devices = testing::request_virtual_devices(8);

constexpr int rows = 5;

// What device g holds at global column x before the exchange: every value
// names its device, level, column and row.
float value_before(int g, int level, int x, int y)
{
    const float value = static_cast<float>((g + 1) * 100000 + x * 10 + y);
    return level == 0 ? -value : value;
}

struct Exchanged {
    GpuDecomposition d;
    std::vector<std::vector<float>> arrays;  // per device, both levels, after the exchange

    float at(int g, int level, int x, int y) const
    {
        const int L = d.gpu_domain_local_nx[g];
        return arrays[static_cast<std::size_t>(g)][static_cast<std::size_t>((x - d.gpu_domain_start[g] + level * L) * rows + y)];
    }

    // The global columns whose level-1 values on device g differ from before.
    std::set<int> changed_columns(int g) const
    {
        std::set<int> columns;
        for (int x = d.gpu_domain_start[g]; x < d.gpu_domain_end[g]; ++x) {
            for (int y = 0; y < rows; ++y) {
                if (at(g, 1, x, y) != value_before(g, 1, x, y)) {
                    columns.insert(x);
                }
            }
        }
        return columns;
    }
};

Exchanged exchange_once(int nX, int devices)
{
    Exchanged result{decompose_grid(nX, devices), {}};
    const GpuDecomposition& d = result.d;
    std::vector<std::unique_ptr<DeviceStream>> streams;
    std::vector<std::unique_ptr<DeviceArray<float>>> arrays;
    float* array_table[max_gpus] = {};
    gpu::Stream stream_table[max_gpus] = {};
    for (int g = 0; g < devices; ++g) {
        const int L = d.gpu_domain_local_nx[g];
        std::vector<float> values(static_cast<std::size_t>(2 * L * rows));
        for (int level = 0; level < 2; ++level) {
            for (int c = 0; c < L; ++c) {
                for (int y = 0; y < rows; ++y) {
                    values[static_cast<std::size_t>((c + level * L) * rows + y)] =
                        value_before(g, level, d.gpu_domain_start[g] + c, y);
                }
            }
        }
        streams.push_back(std::make_unique<DeviceStream>(g));
        arrays.push_back(std::make_unique<DeviceArray<float>>(*streams.back(), values));
        array_table[g] = arrays.back()->get();
        stream_table[g] = streams.back()->get();
    }

    exchange_halos_async(array_table, d.gpu_domain_local_nx, stream_table, devices, rows, halo_width);

    for (int g = 0; g < devices; ++g) {
        gpu::stream_synchronize(streams[static_cast<std::size_t>(g)]->select());
        result.arrays.push_back(arrays[static_cast<std::size_t>(g)]->read());
    }
    return result;
}

std::set<int> columns(int first, int end)
{
    std::set<int> range;
    for (int x = first; x < end; ++x) {
        range.insert(x);
    }
    return range;
}

TEST(HaloExchange, HundredColumnsOnTwoDevicesSwapColumns42To49And50To57)
{
    ASSERT_TRUE(eight_devices);
    const Exchanged e = exchange_once(100, 2);
    EXPECT_EQ(e.changed_columns(0), columns(50, 58));
    EXPECT_EQ(e.changed_columns(1), columns(42, 50));
    for (int y = 0; y < rows; ++y) {
        EXPECT_EQ(e.at(0, 1, 50, y), value_before(1, 1, 50, y));
        EXPECT_EQ(e.at(0, 1, 57, y), value_before(1, 1, 57, y));
        EXPECT_EQ(e.at(1, 1, 42, y), value_before(0, 1, 42, y));
        EXPECT_EQ(e.at(1, 1, 49, y), value_before(0, 1, 49, y));
    }
}

class HaloExchangeOnDevices : public ::testing::TestWithParam<std::tuple<int, int>> {};

// Every device's halo columns (the slab columns outside its share) receive
// level 1 of the same global columns from the neighbour that owns them; every
// other value, and all of level 0, stays as it was.
TEST_P(HaloExchangeOnDevices, HaloColumnsReceiveTheOwnersLevelOneAndNothingElseChanges)
{
    ASSERT_TRUE(eight_devices);
    const auto [nX, devices] = GetParam();
    const Exchanged e = exchange_once(nX, devices);
    const GpuDecomposition& d = e.d;
    for (int g = 0; g < devices; ++g) {
        SCOPED_TRACE("device " + std::to_string(g));
        int wrong = 0;
        for (int x = d.gpu_domain_start[g]; x < d.gpu_domain_end[g]; ++x) {
            const int owner = x < d.output_domain_start[g] ? g - 1 : x >= d.output_domain_end[g] ? g + 1 : g;
            for (int y = 0; y < rows; ++y) {
                wrong += e.at(g, 0, x, y) != value_before(g, 0, x, y);
                wrong += e.at(g, 1, x, y) != value_before(owner, 1, x, y);
            }
        }
        EXPECT_EQ(wrong, 0);
        const std::set<int> halo_columns = [&] {
            std::set<int> halo = columns(d.gpu_domain_start[g], d.output_domain_start[g]);
            halo.merge(columns(d.output_domain_end[g], d.gpu_domain_end[g]));
            return halo;
        }();
        EXPECT_EQ(e.changed_columns(g), halo_columns);
        EXPECT_EQ(halo_columns.size(), static_cast<std::size_t>(g == 0 || g == devices - 1 ? 8 : 16) *
                                           (devices > 1 ? 1 : 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Splits, HaloExchangeOnDevices,
                         ::testing::Values(std::tuple{100, 1}, std::tuple{100, 2}, std::tuple{100, 3},
                                           std::tuple{133, 8}),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
                             return std::to_string(std::get<0>(info.param)) + "ColumnsOn" +
                                    std::to_string(std::get<1>(info.param)) + "Devices";
                         });

}  // namespace
}  // namespace quillow
