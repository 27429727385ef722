// Times the memory traffic of the solver's time step without its arithmetic:
// on arrays of a deck's size, allocated as a virtual device allocates them,
// each step reads and writes exactly what the two field kernels of a step do,
// column by column, with the columns shared among the threads as the CPU
// backend shares them. The velocity update reads eight maps, pressure, the two
// velocities and four memories at level 0 and streams six results to level 1;
// the pressure update reads eight maps, the two new velocities, pressure and
// four memories and streams five results; then the levels swap. Each input
// only feeds one addition, so what is timed is how fast the machine moves this
// pattern of streams: the most any schedule of these two updates can reach.
//
//     step_traffic [NX NY]     prints point-steps per second, best of several steps

#include "gpu_runtime.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

// Sums the inputs' column x and streams the sum to every output's column x.
template <std::size_t Inputs, std::size_t Outputs>
void move_column(const std::array<const float*, Inputs>& inputs, const std::array<float*, Outputs>& outputs,
                 std::size_t x, std::size_t rows)
{
    const std::size_t first = x * rows;
    const auto scalar_row = [&](std::size_t i) {
        float sum = 0.0f;
        for (const float* input : inputs) {
            sum += input[i];
        }
        for (float* output : outputs) {
            output[i] = sum;
        }
    };
    std::size_t i = first;
    const std::size_t end = first + rows;
#if defined(__AVX__)
    // Every array starts at a multiple of 32 bytes, so all outputs align together.
    while (i < end && reinterpret_cast<std::uintptr_t>(outputs[0] + i) % 32 != 0) {
        scalar_row(i++);
    }
    for (; i + 8 <= end; i += 8) {
        __m256 sum = _mm256_loadu_ps(inputs[0] + i);
        for (std::size_t k = 1; k < Inputs; ++k) {
            sum = _mm256_add_ps(sum, _mm256_loadu_ps(inputs[k] + i));
        }
        for (float* output : outputs) {
            _mm256_stream_ps(output + i, sum);
        }
    }
#endif
    for (; i < end; ++i) {
        scalar_row(i);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t nX = argc > 2 ? std::strtoull(argv[1], nullptr, 10) : 4096;
    const std::size_t nY = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4096;
    const std::size_t level = nX * nY;
    if (nX == 0 || nY == 0) {
        std::fprintf(stderr, "usage: step_traffic [NX NY] (both at least 1)\n");
        return 1;
    }
    gpu::set_device(0);
    std::vector<float*> blocks;
    const auto allocate = [&](std::size_t count) {
        auto* block = static_cast<float*>(gpu::device_malloc(count * sizeof(float)));
        if (block == nullptr) {
            std::fprintf(stderr, "step_traffic: could not allocate %zu bytes\n", count * sizeof(float));
            std::exit(1);
        }
        blocks.push_back(block);
        return block;
    };
    // rho, K, beta, kappax, kappau, dcmap and the eight a/b coefficients.
    std::array<float*, 14> maps{};
    for (float*& map : maps) {
        map = allocate(level);
    }
    // pressure, velocity_x, velocity_y, then the eight memories: two levels each.
    std::array<float*, 11> state{};
    for (float*& array : state) {
        array = allocate(2 * level);
    }
#pragma omp parallel for schedule(static)
    for (std::size_t x = 0; x < nX; ++x) {
        for (float* map : maps) {
            std::fill_n(map + x * nY, nY, 1.0f);
        }
        for (float* array : state) {
            std::fill_n(array + x * nY, nY, 0.0f);
            std::fill_n(array + level + x * nY, nY, 0.0f);
        }
    }

    bool swapped = false;
    const auto at_level = [&](float* array, int which) {
        return array + ((which == 1) != swapped ? level : 0);
    };
    const auto step = [&] {
        const std::array<const float*, 15> velocity_inputs{
            maps[0], maps[1], maps[5], maps[3], maps[6], maps[7], maps[8], maps[9],
            at_level(state[0], 0), at_level(state[1], 0), at_level(state[2], 0),
            at_level(state[3], 0), at_level(state[4], 0), at_level(state[5], 0), at_level(state[6], 0)};
        const std::array<float*, 6> velocity_outputs{at_level(state[1], 1), at_level(state[2], 1),
                                                     at_level(state[3], 1), at_level(state[4], 1),
                                                     at_level(state[5], 1), at_level(state[6], 1)};
        const std::array<const float*, 15> pressure_inputs{
            maps[1], maps[2], maps[5], maps[4], maps[10], maps[11], maps[12], maps[13],
            at_level(state[1], 1), at_level(state[2], 1), at_level(state[0], 0),
            at_level(state[7], 0), at_level(state[8], 0), at_level(state[9], 0), at_level(state[10], 0)};
        const std::array<float*, 5> pressure_outputs{at_level(state[0], 1), at_level(state[7], 1),
                                                     at_level(state[8], 1), at_level(state[9], 1),
                                                     at_level(state[10], 1)};
#pragma omp parallel for schedule(static)
        for (std::size_t x = 0; x < nX; ++x) {
            move_column(velocity_inputs, velocity_outputs, x, nY);
        }
#pragma omp parallel for schedule(static)
        for (std::size_t x = 0; x < nX; ++x) {
            move_column(pressure_inputs, pressure_outputs, x, nY);
        }
#if defined(__SSE2__)
        _mm_sfence();
#endif
        swapped = !swapped;
    };

    double best_seconds = 1e30;
    for (int pass = 0; pass < 10; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        step();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best_seconds = std::min(best_seconds, elapsed.count());
    }
    std::printf("%.2f\n", static_cast<double>(level) / best_seconds / 1e6);
    for (float* block : blocks) {
        gpu::device_free(block);
    }
    return 0;
}
