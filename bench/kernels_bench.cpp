// Throughput of the field kernels on one virtual device: fd_u, fd_p, the level
// copy of the eleven two-level arrays (the GPUs' way of shifting time levels),
// one step's work as the CPU backend does it, the field kernels with the
// model held as per-point maps (layout 0) or as coefficient tables (layout 1),
// and the whole-field statistics of the field records. Counters give grid
// points per second and the bytes per second of the least memory traffic each
// kernel can have (every array it touches read or written once).

#include "coefficient_tables.h"
#include "gpu_runtime.h"
#include "kernels/launch.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace quillow {
namespace {

constexpr int half_width = 8;
constexpr int layer_points = 20;  // the toolkit's default absorbing layer, inside the frozen margin of 8

enum Layout { maps_layout = 0, tables_layout = 1 };

struct Field {
    int nX;
    int nY;
    gpu::Stream stream;
    std::vector<float*> two_level;  // pressure, velocity_x, velocity_y, then the eight memories
    std::vector<float*> maps;       // rho, K, beta, kappax, kappau, then the eight a/b coefficients
    int* dcmap;
    float* dmap;
    std::uint16_t* coefficient_index = nullptr;
    FdUCoefficients* fd_u_table = nullptr;
    FdPCoefficients* fd_p_table = nullptr;
    bool swapped = false;

    // A layered medium as the toolkit builds one: four materials in layers
    // along y, each with its coefficient set and relaxation coefficients, and
    // an absorbing layer whose memory coefficients of mechanism 1 take one
    // value per depth into it, the corners one per pair of depths.
    Field(int columns, int rows, Layout layout) : nX(columns), nY(rows)
    {
        gpu::set_device(0);
        stream = gpu::stream_create_with_priority(0);
        std::mt19937 random(1);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        const std::size_t level = static_cast<std::size_t>(nX) * nY;
        std::vector<float> host(2 * level);
        for (int a = 0; a < 11; ++a) {
            for (float& value : host) {
                value = a == 0 ? 1.0e4f * (unit(random) - 0.5f) : 1.0e-3f * (unit(random) - 0.5f);
            }
            two_level.push_back(upload(host.data(), 2 * level));
        }
        const auto material = [&](int y) { return y * 4 / nY; };
        const auto depth = [](int i, int count) {
            const int inner = half_width + layer_points;
            return std::max({0, inner - i, i - (count - 1 - inner)});
        };
        const float density[4] = {998.0f, 950.0f, 1050.0f, 1900.0f};
        const float speed[4] = {1482.0f, 1450.0f, 1580.0f, 3000.0f};
        for (int m = 0; m < 13; ++m) {
            for (int x = 0; x < nX; ++x) {
                for (int y = 0; y < nY; ++y) {
                    const int layer = material(y);
                    const float depth_pair = std::hypot(static_cast<float>(depth(x, nX)), static_cast<float>(depth(y, nY)));
                    const bool mechanism_1 = m == 5 || m == 6 || m == 9 || m == 10;
                    float value = 0.0f;
                    switch (m) {
                    case 0: value = density[layer]; break;
                    case 1: value = density[layer] * speed[layer] * speed[layer]; break;
                    case 2: value = -3.5f - layer; break;
                    case 3:
                    case 4: value = 1.0f; break;
                    default:
                        value = m % 2 == 1 ? -0.01f * (1.0f + layer) : 0.9f + 0.01f * layer;
                        if (mechanism_1 && depth_pair > 0.0f) {
                            value = m % 2 == 1 ? -0.002f * depth_pair : std::exp(-0.05f * depth_pair);
                        }
                    }
                    host[static_cast<std::size_t>(x) * nY + y] = value;
                }
            }
            maps.push_back(upload(host.data(), level));
        }
        std::vector<int> map_index(level);
        for (std::size_t i = 0; i < level; ++i) {
            map_index[i] = material(static_cast<int>(i % static_cast<std::size_t>(nY)));
        }
        dcmap = static_cast<int*>(gpu::malloc_async(level * sizeof(int), stream));
        gpu::memcpy_host_to_device_async(dcmap, map_index.data(), level * sizeof(int), stream);
        std::vector<float> table(18 * 4);
        for (float& c : table) {
            c = 0.1f * unit(random);
        }
        dmap = upload(table.data(), table.size());
        if (layout == tables_layout) {
            tabulate();
        }
    }

    // Virtual devices' memory is the host's, so the maps are tabulated in place.
    void tabulate()
    {
        const KernelMaps device_maps{fd_u_args(), fd_p_args()};
        const std::size_t level = static_cast<std::size_t>(nX) * nY;
        const auto tables = tabulate_coefficients(device_maps, level, most_table_entries);
        if (!tables) {
            return;
        }
        const auto upload_vector = [&](const auto& values) {
            const std::size_t bytes = values.size() * sizeof(values[0]);
            auto* device = static_cast<std::remove_cvref_t<decltype(values[0])>*>(gpu::malloc_async(bytes, stream));
            gpu::memcpy_host_to_device_async(device, values.data(), bytes, stream);
            return device;
        };
        coefficient_index = upload_vector(tables->entry_of_point);
        fd_u_table = upload_vector(tables->fd_u);
        fd_p_table = upload_vector(tables->fd_p);
    }

    bool tables() const { return coefficient_index != nullptr; }

    float* upload(const float* host, std::size_t count)
    {
        auto* device = static_cast<float*>(gpu::malloc_async(count * sizeof(float), stream));
        gpu::memcpy_host_to_device_async(device, host, count * sizeof(float), stream);
        return device;
    }

    // Level 0 of a two-level array: its first half, or its second while the
    // halves are swapped (the CPU backend's way of shifting time levels).
    float* level0(int a) const { return two_level[a] + (swapped ? static_cast<std::size_t>(nX) * nY : 0); }
    int level_offset() const { return swapped ? -nX : nX; }

    FdUArgs fd_u_args() const
    {
        return {maps[0],     maps[1],     dmap,        dcmap,       maps[3],        maps[5],        maps[6],
                maps[9],     maps[10],    level0(0),   level0(1),   level0(2),      level0(3),      level0(5),
                level0(4),   level0(6),   half_width,  level_offset(), nX,          nY,             1.0e-4f,
                1.0e-8f,     4,           half_width,  nX - half_width, half_width, coefficient_index, fd_u_table};
    }

    FdPArgs fd_p_args() const
    {
        return {maps[1],     maps[2],     dmap,        dcmap,       maps[4],        maps[7],        maps[8],
                maps[11],    maps[12],    level0(0),   level0(1),   level0(2),      level0(7),      level0(9),
                level0(8),   level0(10),  half_width,  level_offset(), nX,          nY,             1.0e-4f,
                1.0e-8f,     4,           half_width,  nX - half_width, half_width, coefficient_index, fd_p_table};
    }

    gpu::Dim3 grid() const { return {(nX - 2 * half_width + 15) / 16, (nY + 15) / 16, 1}; }

    void fd_u() const { launch_fd_u(grid(), {16, 16, 1}, stream, fd_u_args()); }
    void fd_p() const { launch_fd_p(grid(), {16, 16, 1}, stream, fd_p_args()); }
    void proceed_all() const
    {
        const int level = nX * nY;
        for (float* array : two_level) {
            launch_proceed_time({(level + 31) / 32, 1, 1}, {32, 1, 1}, stream, {array, array + level, level});
        }
    }
};

Field make_field(benchmark::State& state)
{
    return Field(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)),
                 static_cast<Layout>(state.range(0)));
}

// The vectorised launch against the plain per-point function, bit for bit, on
// one column of what the last launch wrote.
bool matches_scalar_fd_u(const Field& field)
{
    const FdUArgs args = field.fd_u_args();
    const int ix = (field.nX - 2 * half_width) / 2;
    std::vector<float> launched(static_cast<std::size_t>(field.nY));
    float* velocity = args.velocity_x + level1_index(args, ix, 0);
    std::memcpy(launched.data(), velocity, launched.size() * sizeof(float));
    for (int y = half_width; y < field.nY - half_width; ++y) {
        fd_u_point(args, ix, y);
    }
    return std::memcmp(launched.data(), velocity, launched.size() * sizeof(float)) == 0;
}

// floats_per_point counts the state arrays touched per point; the model adds
// eight 4-byte maps per kernel, or a 2-byte entry index.
void report(benchmark::State& state, const Field& field, double state_floats, double maps_per_point)
{
    if (state.range(0) == tables_layout && !field.tables()) {
        state.SkipWithError("the medium holds too many coefficient tuples for tables");
    }
    const double points = static_cast<double>(field.nX - 2 * half_width) * (field.nY - 2 * half_width);
    const double model_bytes = field.tables() ? 2.0 * maps_per_point / 8.0 : 4.0 * maps_per_point;
    state.counters["points/s"] = benchmark::Counter(points * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["bytes/s"] = benchmark::Counter(points * (state_floats * 4 + model_bytes) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}

void fd_u_kernel(benchmark::State& state)
{
    const Field field = make_field(state);
    for (auto _ : state) {
        field.fd_u();
    }
    if (!matches_scalar_fd_u(field)) {
        state.SkipWithError("vectorised fd_u differs from the per-point function");
    }
    // Pressure, two velocities and four memories read; six results written;
    // rho, K, kappax, dcmap and four coefficients read (or an entry index).
    report(state, field, 7 + 6, 8);
}

void fd_p_kernel(benchmark::State& state)
{
    const Field field = make_field(state);
    for (auto _ : state) {
        field.fd_p();
    }
    // Two velocities, pressure and four memories read; five results written;
    // K, beta, kappau, dcmap and four coefficients read (or an entry index).
    report(state, field, 7 + 5, 8);
}

void level_copy(benchmark::State& state)
{
    const Field field = make_field(state);
    for (auto _ : state) {
        field.proceed_all();
    }
    report(state, field, 22, 0);
}

// A step as the CPU backend runs it: both updates, then the time levels
// swapped rather than copied.
void whole_step(benchmark::State& state)
{
    Field field = make_field(state);
    for (auto _ : state) {
        field.fd_u();
        field.fd_p();
        field.swapped = !field.swapped;
    }
    // The least any step can move: 11 state arrays read and written, the
    // fourteen maps (or the entry index, read by both updates) read.
    report(state, field, 2 * 11, 14);
}

// The maximum, minimum and sum of squares of the pressure over the grid.
void accumulate_field_kernel(benchmark::State& state)
{
    Field field(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), maps_layout);
    const std::size_t level = static_cast<std::size_t>(field.nX) * field.nY;
    const std::vector<float> zeros(level, 0.0f);
    float* statistics[3];
    for (float*& array : statistics) {
        array = field.upload(zeros.data(), level);
    }
    // The columns the updates reach, as the points counted in report().
    const int columns = field.nX - 2 * half_width;
    AccumulateFieldArgs args{field.two_level[0] + level, statistics[0], statistics[1], statistics[2], field.nY,
                             half_width, columns, 0, field.nY, half_width, 1};
    const gpu::Dim3 grid{(columns + 15) / 16, (field.nY + 15) / 16, 1};
    for (auto _ : state) {
        launch_accumulate_field(grid, {16, 16, 1}, field.stream, args);
        args.first_step = 0;
    }
    // One more launch against the plain per-point function on one column.
    const int ix = columns / 2;
    const std::size_t column = static_cast<std::size_t>(half_width + ix) * field.nY;
    const auto column_of = [&](float* array) { return std::vector<float>(array + column, array + column + field.nY); };
    std::vector<float> before[3];
    std::vector<float> launched[3];
    for (int n = 0; n < 3; ++n) {
        before[n] = column_of(statistics[n]);
    }
    launch_accumulate_field(grid, {16, 16, 1}, field.stream, args);
    for (int n = 0; n < 3; ++n) {
        launched[n] = column_of(statistics[n]);
        std::copy(before[n].begin(), before[n].end(), statistics[n] + column);
    }
    for (int iy = half_width; iy < field.nY - half_width; ++iy) {
        accumulate_field_point(args, ix, iy);
    }
    bool same = true;
    for (int n = 0; n < 3; ++n) {
        same = same && std::memcmp(launched[n].data(), statistics[n] + column, field.nY * sizeof(float)) == 0;
    }
    if (!same) {
        state.SkipWithError("vectorised accumulate_field differs from the per-point function");
    }
    // Pressure read; three statistics read and written.
    report(state, field, 1 + 2 * 3, 0);
    for (float* array : statistics) {
        gpu::device_free(array);
    }
}

// Layout, then columns and rows: 32 x 512 stays in a core's L2 cache.
void sizes(benchmark::internal::Benchmark* benchmark)
{
    for (int layout : {maps_layout, tables_layout}) {
        for (auto [columns, rows] : {std::pair{32, 512}, std::pair{256, 256}, std::pair{1024, 1024},
                                     std::pair{4096, 4096}}) {
            benchmark->Args({layout, columns, rows});
        }
    }
}

BENCHMARK(fd_u_kernel)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(fd_p_kernel)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(level_copy)->Args({0, 1024, 1024})->Args({0, 4096, 4096})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(whole_step)
    ->Args({maps_layout, 1024, 1024})
    ->Args({tables_layout, 1024, 1024})
    ->Args({maps_layout, 4096, 4096})
    ->Args({tables_layout, 4096, 4096})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(accumulate_field_kernel)->Args({1024, 1024})->Args({4096, 4096})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillow

BENCHMARK_MAIN();
