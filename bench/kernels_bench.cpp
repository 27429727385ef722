// Throughput of the field kernels on one virtual device: fd_u, fd_p, the level
// copy of the eleven two-level arrays (the GPUs' way of shifting time levels),
// and one step's work as the CPU backend does it. Counters give grid points
// per second and the bytes per second of the least memory traffic each kernel
// can have (every array it touches read or written once).

#include "gpu_runtime.h"
#include "kernels/launch.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace quillow {
namespace {

constexpr int half_width = 8;

struct Field {
    int nX;
    int nY;
    gpu::Stream stream;
    std::vector<float*> two_level;  // pressure, velocity_x, velocity_y, then the eight memories
    std::vector<float*> maps;       // rho, K, beta, kappax, kappau, then the eight a/b coefficients
    int* dcmap;
    float* dmap;
    bool swapped = false;

    Field(int columns, int rows) : nX(columns), nY(rows)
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
        const float constant[5] = {1000.0f, 2.25e9f, -3.5f, 1.0f, 1.0f};
        for (int m = 0; m < 13; ++m) {
            for (std::size_t i = 0; i < level; ++i) {
                host[i] = m < 5 ? constant[m] : (m % 2 == 1 ? -0.01f * unit(random) : 0.9f + 0.05f * unit(random));
            }
            maps.push_back(upload(host.data(), level));
        }
        // Coefficient sets in layers along y, as a layered medium binned by its
        // local Courant number gives them.
        std::vector<int> map_index(level);
        for (std::size_t i = 0; i < level; ++i) {
            map_index[i] = static_cast<int>(i % static_cast<std::size_t>(nY)) * 4 / nY;
        }
        dcmap = static_cast<int*>(gpu::malloc_async(level * sizeof(int), stream));
        gpu::memcpy_host_to_device_async(dcmap, map_index.data(), level * sizeof(int), stream);
        std::vector<float> table(18 * 4);
        for (float& c : table) {
            c = 0.1f * unit(random);
        }
        dmap = upload(table.data(), table.size());
    }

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
                1.0e-8f,     4,           half_width,  nX - half_width, half_width, nullptr, nullptr};
    }

    FdPArgs fd_p_args() const
    {
        return {maps[1],     maps[2],     dmap,        dcmap,       maps[4],        maps[7],        maps[8],
                maps[11],    maps[12],    level0(0),   level0(1),   level0(2),      level0(7),      level0(9),
                level0(8),   level0(10),  half_width,  level_offset(), nX,          nY,             1.0e-4f,
                1.0e-8f,     4,           half_width,  nX - half_width, half_width, nullptr, nullptr};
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

void report(benchmark::State& state, const Field& field, double floats_per_point)
{
    const double points = static_cast<double>(field.nX - 2 * half_width) * (field.nY - 2 * half_width);
    state.counters["points/s"] = benchmark::Counter(points * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["bytes/s"] =
        benchmark::Counter(points * floats_per_point * 4 * state.iterations(), benchmark::Counter::kIsRate);
}

void fd_u_kernel(benchmark::State& state)
{
    const Field field(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        field.fd_u();
    }
    if (!matches_scalar_fd_u(field)) {
        state.SkipWithError("vectorised fd_u differs from the per-point function");
    }
    // Pressure, two velocities and four memories read; six results written;
    // rho, K, kappax, dcmap and four coefficients read.
    report(state, field, 7 + 6 + 8);
}

void fd_p_kernel(benchmark::State& state)
{
    const Field field(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        field.fd_p();
    }
    // Two velocities, pressure and four memories read; five results written;
    // K, beta, kappau, dcmap and four coefficients read.
    report(state, field, 7 + 5 + 8);
}

void level_copy(benchmark::State& state)
{
    const Field field(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        field.proceed_all();
    }
    report(state, field, 22);
}

// A step as the CPU backend runs it: both updates, then the time levels
// swapped rather than copied.
void whole_step(benchmark::State& state)
{
    Field field(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        field.fd_u();
        field.fd_p();
        field.swapped = !field.swapped;
    }
    // The least any step can move: 14 maps read, 11 state arrays read and written.
    report(state, field, 14 + 2 * 11);
}

BENCHMARK(fd_u_kernel)->Args({32, 512})->Args({256, 256})->Args({1024, 1024})->Args({4096, 4096})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(fd_p_kernel)->Args({32, 512})->Args({256, 256})->Args({1024, 1024})->Args({4096, 4096})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(level_copy)->Args({1024, 1024})->Args({4096, 4096})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(whole_step)->Args({1024, 1024})->Args({4096, 4096})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillow

BENCHMARK_MAIN();
