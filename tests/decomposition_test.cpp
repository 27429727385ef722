// The split of the grid between devices: the worked examples, the invariants
// over many grid widths and device counts, and the selection of output points.

#include "decomposition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace quillow {
namespace {

std::string printed(int nX, int G)
{
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    print_decomposition(nX, G, out);
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    return result;
}

TEST(Decomposition, HundredColumnsOnThreeDevices)
{
    EXPECT_EQ(printed(100, 3),
              "GPU 0: global range [0, 42), gpu_domain_local_nx = 42\n"
              "GPU 1: global range [26, 75), gpu_domain_local_nx = 49\n"
              "GPU 2: global range [59, 100), gpu_domain_local_nx = 41\n"
              "Output GPU 0: global range [0, 34), gpu_domain_local_nx = 34\n"
              "Output GPU 1: global range [34, 67), gpu_domain_local_nx = 33\n"
              "Output GPU 2: global range [67, 100), gpu_domain_local_nx = 33\n"
              "Body region 0: global range [8, 26), body_local_nx = 18\n"
              "Body region 1: global range [42, 59), body_local_nx = 17\n"
              "Body region 2: global range [75, 92), body_local_nx = 17\n"
              "Halo region 0: global range [26, 34), halo_local_nx = 8\n"
              "Halo region 1: global range [34, 42), halo_local_nx = 8\n"
              "Halo region 2: global range [59, 67), halo_local_nx = 8\n"
              "Halo region 3: global range [67, 75), halo_local_nx = 8\n");
}

TEST(Decomposition, HundredColumnsOnTwoDevices)
{
    EXPECT_EQ(printed(100, 2),
              "GPU 0: global range [0, 58), gpu_domain_local_nx = 58\n"
              "GPU 1: global range [42, 100), gpu_domain_local_nx = 58\n"
              "Output GPU 0: global range [0, 50), gpu_domain_local_nx = 50\n"
              "Output GPU 1: global range [50, 100), gpu_domain_local_nx = 50\n"
              "Body region 0: global range [8, 42), body_local_nx = 34\n"
              "Body region 1: global range [58, 92), body_local_nx = 34\n"
              "Halo region 0: global range [42, 50), halo_local_nx = 8\n"
              "Halo region 1: global range [50, 58), halo_local_nx = 8\n");
}

TEST(Decomposition, OneDeviceHoldsTheWholeGridAndHasNoHalo)
{
    EXPECT_EQ(printed(37, 1),
              "GPU 0: global range [0, 37), gpu_domain_local_nx = 37\n"
              "Output GPU 0: global range [0, 37), gpu_domain_local_nx = 37\n"
              "Body region 0: global range [8, 29), body_local_nx = 21\n");
}

// Checks every invariant of a split with G >= 2 devices and shares of at least
// 16 columns, each one derived from what the ranges mean rather than from the
// formulas that compute them.
void expect_valid_split(int nX, int G)
{
    SCOPED_TRACE("nX = " + std::to_string(nX) + ", devices = " + std::to_string(G));
    const GpuDecomposition d = decompose_grid(nX, G);
    ASSERT_EQ(d.num_gpus, G);
    std::vector<int> body_or_halo_owner(static_cast<std::size_t>(nX), 0);
    for (int g = 0; g < G; ++g) {
        const int share = d.output_domain_local_nx[g];
        // Shares partition [0, nX) in order, the first nX mod G one column wider.
        EXPECT_EQ(d.output_domain_start[g], g == 0 ? 0 : d.output_domain_end[g - 1]);
        EXPECT_EQ(d.output_domain_end[g] - d.output_domain_start[g], share);
        EXPECT_EQ(share, nX / G + (g < nX % G ? 1 : 0));
        // The slab is the share widened by 8 columns towards each neighbour.
        EXPECT_EQ(d.gpu_domain_start[g], d.output_domain_start[g] - (g > 0 ? 8 : 0));
        EXPECT_EQ(d.gpu_domain_end[g], d.output_domain_end[g] + (g < G - 1 ? 8 : 0));
        EXPECT_EQ(d.gpu_domain_local_nx[g], d.gpu_domain_end[g] - d.gpu_domain_start[g]);
        // The body keeps 8 columns from both ends of the share.
        EXPECT_EQ(d.body_start[g], d.output_domain_start[g] + 8);
        EXPECT_EQ(d.body_end[g], d.output_domain_end[g] - 8);
        EXPECT_EQ(d.body_local_nx[g], share - 16);
        for (int x = d.body_start[g]; x < d.body_end[g]; ++x) {
            ++body_or_halo_owner[static_cast<std::size_t>(x)];
        }
    }
    EXPECT_EQ(d.gpu_domain_end[G - 1], nX);
    for (int k = 0; k + 1 < G; ++k) {
        // Region 2k ends device k's share; region 2k + 1 starts device k + 1's.
        EXPECT_EQ(d.halo_start[2 * k], d.output_domain_end[k] - 8);
        EXPECT_EQ(d.halo_end[2 * k], d.output_domain_end[k]);
        EXPECT_EQ(d.halo_start[2 * k + 1], d.output_domain_start[k + 1]);
        EXPECT_EQ(d.halo_end[2 * k + 1], d.output_domain_start[k + 1] + 8);
        // Each strip lies in the slab of the neighbour that receives it.
        EXPECT_GE(d.halo_start[2 * k], d.gpu_domain_start[k + 1]);
        EXPECT_LE(d.halo_end[2 * k + 1], d.gpu_domain_end[k]);
        for (int h : {2 * k, 2 * k + 1}) {
            EXPECT_EQ(d.halo_local_nx[h], 8);
            for (int x = d.halo_start[h]; x < d.halo_end[h]; ++x) {
                ++body_or_halo_owner[static_cast<std::size_t>(x)];
            }
        }
    }
    // Bodies and halo regions cover [8, nX - 8) exactly once, and nothing else.
    for (int x = 0; x < nX; ++x) {
        EXPECT_EQ(body_or_halo_owner[static_cast<std::size_t>(x)], x >= 8 && x < nX - 8 ? 1 : 0) << "column " << x;
    }
}

TEST(Decomposition, InvariantsHoldForEveryWidthAndDeviceCount)
{
    for (int G = 2; G <= 8; ++G) {
        for (int nX = 16 * G; nX <= 16 * G + 3 * G + 40; ++nX) {
            expect_valid_split(nX, G);
        }
        expect_valid_split(4099 * G + G - 1, G);
    }
}

// In a run over several processes, each holds the part of the run's split that
// covers its devices: the same ranges as the split of one process, and halo
// strips wherever a device of any process lies next to one of its own. Runs
// may have more than eight devices in all.
TEST(Decomposition, EachProcessHoldsItsDevicesPartOfTheRunsSplit)
{
    for (const int total : {2, 3, 5, 8, 12, 33}) {
        const int nX = 23 * total + 5;
        SCOPED_TRACE("devices = " + std::to_string(total));
        const GpuDecomposition whole = decompose_grid(nX, std::min(total, max_gpus));
        int next_share_start = 0;
        for (int first = 0; first < total;) {
            const int count = std::min({1 + first % 3, total - first, max_gpus});
            const GpuDecomposition part = decompose_grid(nX, total, first, count);
            EXPECT_EQ(process_columns(part).start, part.gpu_domain_start[0]);
            EXPECT_EQ(process_columns(part).end, part.gpu_domain_end[count - 1]);
            for (int g = 0; g < count; ++g) {
                const int device = first + g;
                if (total <= max_gpus) {
                    EXPECT_EQ(part.gpu_domain_start[g], whole.gpu_domain_start[device]);
                    EXPECT_EQ(part.gpu_domain_end[g], whole.gpu_domain_end[device]);
                    EXPECT_EQ(part.output_domain_start[g], whole.output_domain_start[device]);
                    EXPECT_EQ(part.output_domain_end[g], whole.output_domain_end[device]);
                    EXPECT_EQ(part.body_start[g], whole.body_start[device]);
                    EXPECT_EQ(part.body_end[g], whole.body_end[device]);
                }
                EXPECT_EQ(part.output_domain_start[g], next_share_start);
                next_share_start = part.output_domain_end[g];
                EXPECT_EQ(part.body_start[g], part.output_domain_start[g] + 8);
                EXPECT_EQ(part.body_end[g], part.output_domain_end[g] - 8);
                EXPECT_EQ(part.gpu_domain_start[g], part.output_domain_start[g] - (device > 0 ? 8 : 0));
                EXPECT_EQ(part.gpu_domain_end[g], part.output_domain_end[g] + (device < total - 1 ? 8 : 0));
                std::vector<ColumnRange> expected;
                if (device > 0) {
                    expected.push_back({part.output_domain_start[g], part.output_domain_start[g] + 8});
                }
                if (device < total - 1) {
                    expected.push_back({part.output_domain_end[g] - 8, part.output_domain_end[g]});
                }
                const std::vector<ColumnRange> strips = halo_strips(part, g);
                ASSERT_EQ(strips.size(), expected.size()) << "device " << device;
                for (std::size_t k = 0; k < strips.size(); ++k) {
                    EXPECT_EQ(strips[k].start, expected[k].start);
                    EXPECT_EQ(strips[k].end, expected[k].end);
                }
            }
            first += count;
        }
        EXPECT_EQ(next_share_start, nX);
    }
}

TEST(Decomposition, DeviceCountIsLimitedToEightAndToSharesOfSixteenColumns)
{
    struct Case {
        int nX;
        int reported;
        int used;
    };
    for (const Case c : {Case{1000, 1, 1}, Case{1000, 8, 8}, Case{1000, 9, 8}, Case{1000, 64, 8}, Case{127, 8, 7},
                         Case{128, 8, 8}, Case{47, 3, 2}, Case{48, 3, 3}, Case{31, 2, 1}, Case{32, 2, 2}, Case{5, 4, 1},
                         Case{1, 8, 1}}) {
        EXPECT_EQ(usable_gpu_count(c.nX, c.reported), c.used) << "nX = " << c.nX << ", reported " << c.reported;
    }
}

TEST(OutputPoints, EveryPointInsideTheGridIsSelectedByExactlyOneDeviceInOrder)
{
    const int nX = 100;
    const int nY = 30;
    // Inside points on and around every boundary of the 3-device split, plus
    // points outside the grid: x < 0, x >= nX, y >= nY (never selected) and
    // y < 0 (selected by the owner of its column).
    const std::vector<int> outc = {99, 5, 0, 0, 33, 1, 34, 29, 66, 7, 67, 8, 50, 12, -1, 3,
                                   100, 3, 20, 30, 41, -2, 26, 29, 42, 0, 75, 15, 59, 2};
    const int n = static_cast<int>(outc.size() / 2);
    for (int G = 1; G <= 3; ++G) {
        const GpuDecomposition d = decompose_grid(nX, G);
        std::vector<int> selections(static_cast<std::size_t>(n), 0);
        for (int g = 0; g < G; ++g) {
            const int start = d.output_domain_start[g];
            const int end = d.output_domain_end[g];
            const int count = count_coordsout_local(outc.data(), n, d.gpu_domain_local_nx[g], nY, start, end);
            std::vector<int> triples(3 * static_cast<std::size_t>(count), -999);
            separate_coordsout_local(triples.data(), n, outc.data(), d.output_domain_local_nx[g], nY, start, end);
            int previous_index = -1;
            for (int k = 0; k < count; ++k) {
                const int x = triples[3 * k + 2];
                const int y = triples[3 * k + 1];
                EXPECT_EQ(triples[3 * k], x - start);
                EXPECT_TRUE(x >= start && x < end);
                int index = previous_index + 1;
                while (index < n && !(outc[2 * index] == x && outc[2 * index + 1] == y)) {
                    ++index;
                }
                ASSERT_LT(index, n) << "triple " << k << " of device " << g << " is not in outc after the previous one";
                ++selections[static_cast<std::size_t>(index)];
                previous_index = index;
            }
        }
        for (int i = 0; i < n; ++i) {
            const int x = outc[2 * i];
            const int y = outc[2 * i + 1];
            EXPECT_EQ(selections[static_cast<std::size_t>(i)], x >= 0 && x < nX && y < nY ? 1 : 0)
                << "point (" << x << ", " << y << ") with " << G << " devices";
        }
    }
}

}  // namespace
}  // namespace quillow
