// CPU backend of the kernel launches: the same per-point functions as the GPU
// kernels, run over the threads of the launch that do work. Columns are shared
// among host threads; each column's rows form the inner loop, which the
// compiler vectorises (each lane performs the same operations as a scalar
// thread, so the bits do not change).

#include "launch.h"

#include "../time_level_shift.h"

#include "../../../../common/cpu_device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace quillow {
namespace {

int launched_threads(int blocks, int threads_per_block)
{
    return blocks > 0 && threads_per_block > 0 ? blocks * threads_per_block : 0;
}

template <class ItemFunction>
void run_1d(gpu::Dim3 grid, gpu::Dim3 block, int count, ItemFunction item)
{
    gpu::cpu::for_each_item(std::min(count, launched_threads(grid.x, block.x)), item);
}

// The driver always passes the halo width as the stencil half-width; with it
// known at compile time the order loop unrolls and the row loop vectorises.
constexpr int usual_half_width = 8;

// Rows of a column swept at a time (the longest run).
constexpr int map_run_rows = 128;

// Stretches of rows sharing one coefficient tuple (or, with per-point maps,
// one coefficient set) are swept with those values broadcast; shorter ones,
// where they change often, with the values gathered point by point.
constexpr int shortest_shared_run = 16;

// The end of the stretch of rows from first (before limit) whose key equals
// that of row first. Whole blocks are compared first: folding a block's
// differences together vectorises, a search for the first one does not.
template <class Key>
int end_of_shared_stretch(const Key* column_keys, int first, int limit)
{
    constexpr int block = 32;
    const Key key = column_keys[first];
    int end = first + 1;
    while (end + block <= limit) {
        Key differences = 0;
        for (int k = 0; k < block; ++k) {
            differences |= column_keys[end + k] ^ key;
        }
        if (differences != 0) {
            break;
        }
        end += block;
    }
    while (end < limit && column_keys[end] == key) {
        ++end;
    }
    return end;
}

// How a launch keeps its coefficients, as run_field_kernel sweeps them: the
// key per point that tells stretches apart, and the source of a point's values
// for a stretch sharing one key or for rows gathered point by point.
template <class Args>
struct TableLayout {
    const Args& args;

    const std::uint16_t* keys() const { return args.coefficient_index; }
    auto shared(std::uint16_t entry) const
    {
        return SharedCoefficients<std::remove_cvref_t<decltype(args.coefficient_table[0])>>{
            args.coefficient_table[entry]};
    }
    CoefficientsFromTable gathered() const { return {}; }
};

template <class Args>
struct MapLayout {
    const Args& args;

    const int* keys() const { return args.dcmap; }
    CoefficientsFromMapsWithSharedSet shared(int map_value) const { return {map_value}; }
    CoefficientsFromMaps gathered() const { return {}; }
};

constexpr int floats_per_line = 64 / sizeof(float);

// Whether the columns a point's axial sum reads at once (2 M of them, nY
// floats apart) fall into so few sets of a first-level cache (64 sets of
// 64-byte lines, 8 ways, as most cores have) that they evict each other before
// the next rows of the run use them, as when nY is a multiple of 1024.
bool columns_compete_for_cache_sets(int nY)
{
    constexpr int sets = 64;
    constexpr int ways = 8;
    int lines[sets] = {};
    for (int column = 0; column < 2 * usual_half_width; ++column) {
        const long long line = static_cast<long long>(column) * nY * static_cast<long long>(sizeof(float)) / 64;
        if (++lines[line % sets] > ways) {
            return true;
        }
    }
    return false;
}

// Orders of the axial sum per pass where columns compete for cache sets: a
// pass reads 2 * orders_per_axial_pass columns, which the ways of one set hold.
constexpr int orders_per_axial_pass = 4;

// Accumulates the axial sums of rows [first, first + count) of region column
// ix over orders first_order .. first_order + orders_per_axial_pass - 1 into
// sums, as axial(ix, y, coefficients, order, sum) steps them. A function of
// its own, apart from the point's other arithmetic.
template <class AxialFunction, class Coefficients>
__attribute__((noinline)) void axial_sums_pass(const AxialFunction& axial, int ix, int first, int count,
                                               Coefficients coefficients, int first_order, float* sums)
{
    const AxialFunction step = axial;
#pragma GCC ivdep
    for (int k = 0; k < count; ++k) {
        float sum = sums[k];
#pragma GCC unroll 4
        for (int order = first_order; order < first_order + orders_per_axial_pass; ++order) {
            sum = step(ix, first + k, coefficients, order, sum);
        }
        sums[k] = sum;
    }
}

// Writes count values to destination past the caches where they fill whole
// cache lines, the rest with ordinary stores. The results of a large launch
// are read again only in the next kernel, long after they would have left the
// caches, so streaming saves reading each line before writing it. A line the
// run fills only partly is left to ordinary stores, as is the neighbouring
// run's share of it: a line written partly by streaming and partly by
// ordinary stores costs many times a whole line.
void stream_out(float* destination, const float* values, int count)
{
#if defined(__AVX__)
    constexpr int lanes = 8;
    const auto stream_vector = [](float* to, const float* from) { _mm256_stream_ps(to, _mm256_loadu_ps(from)); };
#elif defined(__SSE2__)
    constexpr int lanes = 4;
    const auto stream_vector = [](float* to, const float* from) { _mm_stream_ps(to, _mm_loadu_ps(from)); };
#else
    constexpr int lanes = 1;
    const auto stream_vector = [](float* to, const float* from) { *to = *from; };
#endif
    int k = 0;
    while (k < count && reinterpret_cast<std::uintptr_t>(destination + k) % (floats_per_line * sizeof(float)) != 0) {
        destination[k] = values[k];
        ++k;
    }
    for (; k + floats_per_line <= count; k += floats_per_line) {
        for (int vector = 0; vector < floats_per_line; vector += lanes) {
            stream_vector(destination + k + vector, values + k + vector);
        }
    }
    for (; k < count; ++k) {
        destination[k] = values[k];
    }
}

// Levels from this size on are written with streaming stores.
constexpr long long streaming_level_bytes = 1LL << 20;

// Runs a field kernel over the working threads of its launch: columns shared
// among host threads, rows as the vectorised inner loop, in runs whose points
// share their coefficients where they do. values(ix, y, half_width,
// coefficients, axial_sums) gives a point's results for the arrays in
// outputs; axial(ix, y, coefficients, order, sum) steps its axial sum by one
// order, for runs whose axial sums are accumulated beforehand in passes.
template <int N, class Args, class ValuesFunction, class AxialFunction>
void run_field_kernel(gpu::Dim3 grid, gpu::Dim3 block, ActiveThreads2D active, const Args& args,
                      const FieldOutputs<N>& outputs, ValuesFunction values, AxialFunction axial)
{
    const int x_begin = std::max(active.x_begin, 0);
    const int x_end = std::min(active.x_end, launched_threads(grid.x, block.x));
    const int y_begin = std::max(active.y_begin, 0);
    const int y_end = std::min(active.y_end, launched_threads(grid.y, block.y));
    if (x_begin >= x_end || y_begin >= y_end) {
        return;
    }
    const long long level_bytes = static_cast<long long>(args.level_offset < 0 ? -args.level_offset
                                                                                 : args.level_offset) *
                                  args.nY * static_cast<long long>(sizeof(float));
    const bool streaming = level_bytes >= streaming_level_bytes;
    const bool axial_passes = columns_compete_for_cache_sets(args.nY);

    const auto sweep_rows_with = [&](int ix, int first, int last, auto half_width, auto coefficients,
                                     auto axial_sums) {
        // A copy of its own: the launch's arguments (dX, dT) are floats the
        // stores could alias for all the compiler knows, so it would read
        // them again for every vector and could not hoist what depends only
        // on them and a shared tuple (dT/rho, 1/K) out of the loop.
        const ValuesFunction point_values = values;
        if (!streaming) {
            // Each point writes only its own level-1 elements and reads
            // nothing that a point of the same launch writes.
#pragma GCC ivdep
            for (int y = first; y < last; ++y) {
                store_values(outputs, level1_index(args, ix, y),
                             point_values(ix, y, half_width, coefficients, axial_sums));
            }
            return;
        }
        alignas(64) float run[N][map_run_rows];
        const int count = last - first;
#pragma GCC ivdep
        for (int k = 0; k < count; ++k) {
            const FieldValues<N> point = point_values(ix, first + k, half_width, coefficients, axial_sums);
            for (int n = 0; n < N; ++n) {
                run[n][k] = point.value[n];
            }
        }
        const int first_index = level1_index(args, ix, first);
        for (int n = 0; n < N; ++n) {
            stream_out(outputs.array[n] + first_index, run[n], count);
        }
    };
    const auto sweep_rows = [&](int ix, int first, int last, auto half_width, auto coefficients) {
        if constexpr (std::is_same_v<decltype(half_width), std::integral_constant<int, usual_half_width>>) {
            if (axial_passes) {
                alignas(64) float sums[map_run_rows] = {};
                for (int order = 1; order <= usual_half_width; order += orders_per_axial_pass) {
                    axial_sums_pass(axial, ix, first, last - first, coefficients, order, sums);
                }
                sweep_rows_with(ix, first, last, half_width, coefficients, AxialSumsOfRun{sums, first});
                return;
            }
        }
        sweep_rows_with(ix, first, last, half_width, coefficients, AxialSumsInPlace{});
    };
    const auto sweep_column = [&](int ix, auto half_width, const auto& layout) {
        const auto* column_keys = layout.keys() + static_cast<std::ptrdiff_t>(ix + args.region_local_start) * args.nY;
        // Runs cut for length end where a row of the results starts a cache
        // line (the outputs all lie alike within their lines), so that runs
        // stream whole lines.
        const auto row_address = reinterpret_cast<std::uintptr_t>(outputs.array[0] + level1_index(args, ix, 0));
        const int line_phase = static_cast<int>(row_address / sizeof(float) % floats_per_line);
        const auto run_limit = [&](int first) {
            const int end = first + map_run_rows;
            const int line_start = end - (end + line_phase) % floats_per_line;
            return std::min(y_end, line_start > first ? line_start : end);
        };
        for (int first = y_begin; first < y_end;) {
            const int limit = run_limit(first);
            const int shared_end = end_of_shared_stretch(column_keys, first, limit);
            if (shared_end - first >= shortest_shared_run) {
                sweep_rows(ix, first, shared_end, half_width, layout.shared(column_keys[first]));
                first = shared_end;
                continue;
            }
            // Rows where the values change often, up to where a long stretch begins.
            int last = shared_end;
            while (last < limit) {
                const int stretch_end = end_of_shared_stretch(column_keys, last, limit);
                if (stretch_end - last >= shortest_shared_run) {
                    break;
                }
                last = stretch_end;
            }
            sweep_rows(ix, first, last, half_width, layout.gathered());
            first = last;
        }
    };
    const auto sweep_columns = [&](auto half_width, const auto& layout) {
        gpu::cpu::for_each_column(x_begin, x_end, y_end - y_begin, [&](int ix) {
            sweep_column(ix, half_width, layout);
#if defined(__SSE2__)
            // Streamed lines become visible to the other threads before the launch ends.
            _mm_sfence();
#endif
        });
    };
    const auto sweep_layout = [&](const auto& layout) {
        if (args.stencil_half_width == usual_half_width) {
            sweep_columns(std::integral_constant<int, usual_half_width>{}, layout);
        } else {
            sweep_columns(args.stencil_half_width, layout);
        }
    };
    if (args.coefficient_table != nullptr) {
        sweep_layout(TableLayout<Args>{args});
    } else {
        sweep_layout(MapLayout<Args>{args});
    }
}

}  // namespace

void launch_fd_u(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream, const FdUArgs& args)
{
    gpu::cpu::check_launch_stream(stream, "fd_u");
    run_field_kernel(
        grid, block, fd_u_active_threads(args), args, fd_u_outputs(args),
        [args](int ix, int y, auto half_width, auto coefficients, auto axial_sums) {
            return fd_u_values(args, ix, y, half_width, coefficients, axial_sums);
        },
        [args](int ix, int y, auto coefficients, int order, float sum) {
            return fd_u_axial_step(args, ix, y, coefficients, order, sum);
        });
}

void launch_fd_p(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream, const FdPArgs& args)
{
    gpu::cpu::check_launch_stream(stream, "fd_p");
    run_field_kernel(
        grid, block, fd_p_active_threads(args), args, fd_p_outputs(args),
        [args](int ix, int y, auto half_width, auto coefficients, auto axial_sums) {
            return fd_p_values(args, ix, y, half_width, coefficients, axial_sums);
        },
        [args](int ix, int y, auto coefficients, int order, float sum) {
            return fd_p_axial_step(args, ix, y, coefficients, order, sum);
        });
}

void launch_inject_source(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream, const InjectSourceArgs& args)
{
    gpu::cpu::check_launch_stream(stream, "inject_source");
    run_1d(grid, block, args.ncoords, [&args](int i) { inject_source_point(args, i); });
}

void launch_inject_source_zero(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream,
                               const InjectSourceZeroArgs& args)
{
    gpu::cpu::check_launch_stream(stream, "inject_source_zero");
    run_1d(grid, block, args.ncoordszero, [&args](int i) { inject_source_zero_point(args, i); });
}

void launch_compute_genout_frame_multi(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream,
                                       const ComputeGenoutFrameArgs& args)
{
    gpu::cpu::check_launch_stream(stream, "compute_genout_frame_multi");
    run_1d(grid, block, args.output_count, [&args](int i) { compute_genout_frame_point(args, i); });
}

void launch_extract_pressure_values(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream,
                                    const ExtractPressureArgs& args)
{
    gpu::cpu::check_launch_stream(stream, "extract_pressure_values");
    run_1d(grid, block, args.output_count, [&args](int i) { extract_pressure_point(args, i); });
}

void launch_proceed_time(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream, const ProceedTimeArgs& args)
{
    gpu::cpu::check_launch_stream(stream, "proceed_time");
    const int count = std::min(args.level_size, launched_threads(grid.x, block.x));
    // A plain copy in pieces shared among the threads: the same result as the
    // per-element kernel, at memory speed.
    static constexpr int piece = 1 << 16;
    gpu::cpu::for_each_column(0, (count + piece - 1) / piece, piece, [&args, count](int k) {
        const int begin = k * piece;
        std::copy_n(args.level1 + begin, std::min(piece, count - begin), args.level0 + begin);
    });
}

void launch_accumulate_field(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream, const AccumulateFieldArgs& args)
{
    gpu::cpu::check_launch_stream(stream, "accumulate_field");
    const ActiveThreads2D active = accumulate_field_active_threads(args);
    const int x_end = std::min(active.x_end, launched_threads(grid.x, block.x));
    const int y_begin = std::max(active.y_begin, 0);
    const int y_end = std::min(active.y_end, launched_threads(grid.y, block.y));
    if (y_begin >= y_end) {
        return;
    }
    gpu::cpu::for_each_column(std::max(active.x_begin, 0), x_end, y_end - y_begin, [&args, y_begin, y_end](int ix) {
        // Each point reads and writes only its own statistics.
#pragma GCC ivdep
        for (int iy = y_begin; iy < y_end; ++iy) {
            accumulate_field_point(args, ix, iy);
        }
    });
}

TimeLevelShift preferred_time_level_shift(std::string& problem)
{
    const char* choice = std::getenv("QUILLOW_CPU_LEVEL_SHIFT");
    if (choice == nullptr || std::strcmp(choice, "swap") == 0) {
        return TimeLevelShift::swap;
    }
    if (std::strcmp(choice, "copy") == 0) {
        return TimeLevelShift::copy;
    }
    problem = "Error: QUILLOW_CPU_LEVEL_SHIFT=\"" + std::string(choice) +
              "\" is not a schedule. Set it to swap or copy, or unset it.";
    return TimeLevelShift::swap;
}

}  // namespace quillow
