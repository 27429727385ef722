// The one-dimensional kernels, run through the launch wrappers on a virtual
// device: the source kernels (which points a region's launch writes, which
// sample, sources against points held at zero), the sampling kernels (which
// points are sampled, where, and that later frames gather the same places)
// the time-level copy and the whole-field statistics.

#include "kernels/launch.h"
#include "support/device_arrays.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace quillow {
namespace {

using testing::bits_of;
using testing::DeviceArray;
using testing::DeviceStream;

// Device 1 of a 100-column grid on two devices: slab [42, 100), 58 columns,
// share [50, 100); halo region [50, 58), body [58, 92).
constexpr int gpu_domain_start = 42;
constexpr int L = 58;
constexpr int output_domain_start = 50;
constexpr int output_domain_end = 100;
constexpr int nY = 24;

std::size_t at(int level, int global_column, int y)
{
    return static_cast<std::size_t>((global_column - gpu_domain_start + level * L) * nY + y);
}

// Two levels of pressure, every element distinct and nonzero.
std::vector<float> numbered_pressure(float level_base)
{
    std::vector<float> pressure(2 * L * nY);
    for (std::size_t i = 0; i < pressure.size(); ++i) {
        pressure[i] = level_base + static_cast<float>(i);
    }
    return pressure;
}

gpu::Dim3 list_grid(int count, int block)
{
    return {(count + block - 1) / block, 1, 1};
}

// ---------------------------------------------------------------------------
// Source kernels.

// Sources in the left halo copy (49), at both ends of the halo strip (50, 57),
// at the start and the end of the body (58, 91) and in the outer columns no
// region covers (92).
const std::vector<int> source_points = {49, 3, 50, 8, 57, 23, 58, 0, 91, 12, 92, 5};
constexpr int ncoords = 6;
constexpr int nTic = 4;

std::vector<float> source_signals()
{
    std::vector<float> icmat(ncoords * nTic);
    for (int i = 0; i < ncoords; ++i) {
        for (int t = 0; t < nTic; ++t) {
            icmat[static_cast<std::size_t>(i * nTic + t)] = 1000.0f * static_cast<float>(i + 1) + static_cast<float>(t);
        }
    }
    return icmat;
}

void inject(const DeviceStream& stream, DeviceArray<float>& pressure, const DeviceArray<int>& icc,
            const DeviceArray<float>& icmat, int step, int region_start, int region_end)
{
    launch_inject_source(list_grid(ncoords, 256), {256, 1, 1}, stream.select(),
                         {pressure.get(), icc.get(), icmat.get(), ncoords, step, nY, nTic, region_start, region_end,
                          gpu_domain_start, L, 8});
}

TEST(InjectSource, WritesSampleTOfTheSourcesInItsRegionIntoLevelZero)
{
    const DeviceStream stream(0);
    const std::vector<float> initial = numbered_pressure(0.5f);
    DeviceArray<float> pressure(stream, initial);
    const DeviceArray<int> icc(stream, source_points);
    const DeviceArray<float> icmat(stream, source_signals());
    constexpr int step = 2;

    std::vector<float> expected = initial;
    // The strip [50, 58) takes 50 and 57; 58 is its end and belongs to the body.
    inject(stream, pressure, icc, icmat, step, 50, 58);
    expected[at(0, 50, 8)] = 2002.0f;
    expected[at(0, 57, 23)] = 3002.0f;
    EXPECT_EQ(pressure.read(), expected);

    inject(stream, pressure, icc, icmat, step, 58, 92);
    expected[at(0, 58, 0)] = 4002.0f;
    expected[at(0, 91, 12)] = 5002.0f;
    EXPECT_EQ(pressure.read(), expected);
}

TEST(InjectSourceZero, ZeroesItsRegionsPointsAndWinsOverASourceAtTheSamePoint)
{
    const DeviceStream stream(0);
    const std::vector<float> initial = numbered_pressure(-0.5f - static_cast<float>(2 * L * nY));  // all negative
    DeviceArray<float> pressure(stream, initial);
    const DeviceArray<int> icc(stream, source_points);
    const DeviceArray<float> icmat(stream, source_signals());
    // (57, 23) is also a source; (49, 3) and (92, 5) lie outside the body.
    const std::vector<int> zero_points = {57, 23, 60, 9, 49, 3, 92, 5, 91, 10};
    const DeviceArray<int> icczero(stream, zero_points);
    const auto zero = [&](int region_start, int region_end) {
        launch_inject_source_zero(list_grid(5, 256), {256, 1, 1}, stream.select(),
                                  {pressure.get(), icczero.get(), 5, nY, region_start, region_end, gpu_domain_start, L});
    };

    inject(stream, pressure, icc, icmat, 0, 50, 58);
    zero(50, 58);
    inject(stream, pressure, icc, icmat, 0, 58, 92);
    zero(58, 92);

    std::vector<float> expected = initial;
    expected[at(0, 50, 8)] = 2000.0f;
    expected[at(0, 57, 23)] = 0.0f;
    expected[at(0, 58, 0)] = 4000.0f;
    expected[at(0, 91, 12)] = 5000.0f;
    expected[at(0, 60, 9)] = 0.0f;
    expected[at(0, 91, 10)] = 0.0f;
    const std::vector<float> result = pressure.read();
    EXPECT_EQ(result, expected);
    EXPECT_EQ(bits_of(result[at(0, 57, 23)]), 0u) << "a zeroed point holds +0";
}

// ---------------------------------------------------------------------------
// Sampling kernels.

struct OutputPoint {
    int x;  // global column as the triple records it
    int y;
    int share_column;  // x - output_domain_start, unless the triple is inconsistent on purpose
    bool sampled;
};

// Row 8 and row nY - 9 are sampled, rows 7, nY - 8 and -1 are not; neither are
// triples whose global column lies outside the share, even where their share
// column names a valid slab column.
const std::vector<OutputPoint> output_points = {
    {50, 8, 0, true},   {60, 7, 10, false}, {61, 15, 11, true}, {62, 16, 12, false}, {99, 12, 49, true},
    {70, -1, 20, false}, {49, 10, 10, false}, {100, 10, 5, false}, {75, 11, 25, true},
};

std::vector<int> triples()
{
    std::vector<int> outc_local;
    for (const OutputPoint& p : output_points) {
        outc_local.insert(outc_local.end(), {p.share_column, p.y, p.x});
    }
    return outc_local;
}

// The value of level 1 at a point, or 0 for a point that is not sampled.
std::vector<float> expected_frame(const std::vector<float>& pressure)
{
    std::vector<float> frame;
    for (const OutputPoint& p : output_points) {
        frame.push_back(p.sampled ? pressure[at(1, p.x, p.y)] : 0.0f);
    }
    return frame;
}

TEST(Sampling, FirstFrameFindsThePointsAndLaterFramesGatherTheSamePlaces)
{
    const DeviceStream stream(0);
    const int count = static_cast<int>(output_points.size());
    const std::vector<float> first_pressure = numbered_pressure(1.0f);
    const DeviceArray<float> pressure(stream, first_pressure);
    const DeviceArray<int> outc_local(stream, triples());
    const DeviceArray<int> genout_index(stream, std::vector<int>(output_points.size(), 12345));
    const DeviceArray<float> genout_local(
        stream, std::vector<float>(output_points.size(), std::numeric_limits<float>::quiet_NaN()));

    launch_compute_genout_frame_multi(list_grid(count, 16), {16, 1, 1}, stream.select(),
                                      {genout_index.get(), genout_local.get(), pressure.get(), outc_local.get(), count,
                                       L, nY, output_domain_start, output_domain_end, 8,
                                       output_domain_start - gpu_domain_start});
    const std::vector<float> first_frame = genout_local.read();
    EXPECT_EQ(first_frame, expected_frame(first_pressure));
    const std::vector<int> indices = genout_index.read();
    for (std::size_t i = 0; i < output_points.size(); ++i) {
        if (output_points[i].sampled) {
            EXPECT_EQ(static_cast<std::size_t>(indices[i]), at(1, output_points[i].x, output_points[i].y)) << i;
        }
    }

    const auto extract = [&]() {
        launch_extract_pressure_values(list_grid(count, 16), {16, 1, 1}, stream.select(),
                                       {genout_index.get(), genout_local.get(), pressure.get(), count});
        return genout_local.read();
    };
    EXPECT_EQ(extract(), first_frame) << "unchanged pressure, same frame";

    const std::vector<float> later_pressure = numbered_pressure(-7.0e5f);
    gpu::memcpy_host_to_device_async(pressure.get(), later_pressure.data(), later_pressure.size() * sizeof(float),
                                     stream.select());
    EXPECT_EQ(extract(), expected_frame(later_pressure));
}

// ---------------------------------------------------------------------------
// Time-level copy.

TEST(ProceedTime, LevelZeroBecomesLevelOneAndNothingElseChanges)
{
    // 37 elements per level: the second block of 32 threads is mostly idle.
    // The array is followed by a third stretch that a copy running past its
    // level would overwrite.
    constexpr int level_size = 37;
    std::vector<float> values(3 * level_size);
    for (int i = 0; i < 3 * level_size; ++i) {
        values[static_cast<std::size_t>(i)] = static_cast<float>(i % level_size) * (i < level_size ? -1.0f : 3.0f) +
                                              static_cast<float>(i / level_size);
    }
    values[level_size + 5] = -0.0f;
    values[level_size + 6] = std::numeric_limits<float>::quiet_NaN();
    values[level_size + 7] = 0x1p-140f;

    const DeviceStream stream(0);
    const DeviceArray<float> array(stream, values);
    launch_proceed_time(list_grid(level_size, 32), {32, 1, 1}, stream.select(),
                        {array.get(), array.get() + level_size, level_size});
    const std::vector<float> result = array.read();
    for (int i = 0; i < 3 * level_size; ++i) {
        const int source = i < level_size ? i + level_size : i;
        EXPECT_EQ(bits_of(result[static_cast<std::size_t>(i)]), bits_of(values[static_cast<std::size_t>(source)]))
            << "element " << i;
    }
}


// ---------------------------------------------------------------------------
// Whole-field statistics.

// A piece of 4 columns from slab column 10 by region rows 5 to 19: rows 5 to 7
// and 16 to 19 lie within 8 rows of the grid's edges. The statistics are slab
// arrays like one level of pressure.
constexpr int piece_local_start = 10;
constexpr int piece_columns = 4;
constexpr int region_y_begin = 5;
constexpr int region_rows = 15;

// Whether element i of a slab array is a point the launch updates.
bool updated_point(std::size_t i)
{
    const int x = static_cast<int>(i) / nY;
    const int y = static_cast<int>(i) % nY;
    return x >= piece_local_start && x < piece_local_start + piece_columns && y >= region_y_begin &&
           y < region_y_begin + region_rows && y >= 8 && y < nY - 8;
}

void accumulate(const DeviceStream& stream, const DeviceArray<float>& pressure, float* p_max, float* p_min,
                float* sums, int first_step)
{
    launch_accumulate_field({1, 1, 1}, {16, 16, 1}, stream.select(),
                            {pressure.get(), p_max, p_min, sums, nY, piece_local_start, piece_columns, region_y_begin,
                             region_rows, 8, first_step});
}

TEST(AccumulateField, KeepsExtremesAndSumOfSquaresOfItsPieceAndANaNStays)
{
    const DeviceStream stream(0);
    const std::size_t level = static_cast<std::size_t>(L) * nY;
    const std::vector<float> untouched(level, 7.0f);
    const DeviceArray<float> p_max(stream, untouched);
    const DeviceArray<float> p_min(stream, untouched);
    const DeviceArray<float> sums(stream, untouched);
    // Level 1 of pressure at three steps; one point of the piece turns NaN at
    // the second step and is finite again at the third.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::size_t turning = static_cast<std::size_t>((piece_local_start + 1) * nY + 11);
    std::vector<std::vector<float>> steps;
    for (int step = 0; step < 3; ++step) {
        std::vector<float> level1(level);
        for (std::size_t i = 0; i < level1.size(); ++i) {
            level1[i] = static_cast<float>((i * (7 + 5 * step)) % 23) - 11.5f + 0.25f * static_cast<float>(step);
        }
        level1[turning] = step == 1 ? nan : 3.0f;
        steps.push_back(level1);
    }

    for (int step = 0; step < 3; ++step) {
        const DeviceArray<float> pressure(stream, steps[static_cast<std::size_t>(step)]);
        accumulate(stream, pressure, p_max.get(), p_min.get(), sums.get(), step == 0 ? 1 : 0);
    }

    const std::vector<float> largest = p_max.read();
    const std::vector<float> smallest = p_min.read();
    const std::vector<float> sum_of_squares = sums.read();
    int updated = 0;
    for (std::size_t i = 0; i < level; ++i) {
        if (!updated_point(i)) {
            EXPECT_EQ(largest[i], 7.0f) << i;
            EXPECT_EQ(smallest[i], 7.0f) << i;
            EXPECT_EQ(sum_of_squares[i], 7.0f) << i;
            continue;
        }
        ++updated;
        const float p0 = steps[0][i];
        const float p1 = steps[1][i];
        const float p2 = steps[2][i];
        EXPECT_EQ(bits_of(sum_of_squares[i]), bits_of(std::fma(p2, p2, std::fma(p1, p1, p0 * p0)))) << i;
        if (i == turning) {
            EXPECT_TRUE(std::isnan(largest[i]));
            EXPECT_TRUE(std::isnan(smallest[i]));
            continue;
        }
        EXPECT_EQ(largest[i], std::max({p0, p1, p2})) << i;
        EXPECT_EQ(smallest[i], std::min({p0, p1, p2})) << i;
    }
    EXPECT_EQ(updated, piece_columns * 8);
}

TEST(AccumulateField, AFirstStepStartsAfreshAndAbsentStatisticsAreSkipped)
{
    const DeviceStream stream(0);
    const std::size_t level = static_cast<std::size_t>(L) * nY;
    const DeviceArray<float> p_max(stream, std::vector<float>(level, 1.0e9f));
    const DeviceArray<float> sums(stream, std::vector<float>(level, 1.0e9f));
    const DeviceArray<float> pressure(stream, std::vector<float>(level, -2.0f));
    accumulate(stream, pressure, p_max.get(), nullptr, sums.get(), 1);
    const std::vector<float> largest = p_max.read();
    const std::vector<float> sum_of_squares = sums.read();
    for (std::size_t i = 0; i < level; ++i) {
        EXPECT_EQ(largest[i], updated_point(i) ? -2.0f : 1.0e9f) << i;
        EXPECT_EQ(sum_of_squares[i], updated_point(i) ? 4.0f : 1.0e9f) << i;
    }
}

}  // namespace
}  // namespace quillow
