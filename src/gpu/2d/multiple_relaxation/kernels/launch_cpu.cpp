// CPU backend of the kernel launches: the same per-point functions as the GPU
// kernels, run over the threads of the launch that do work. Columns are shared
// among host threads; each column's rows form the inner loop, which the
// compiler vectorises (each lane performs the same operations as a scalar
// thread, so the bits do not change).

#include "launch.h"

#include "../time_level_shift.h"

#include "../../../../common/cpu_device.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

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

// Rows of a column swept at a time (the longest run): long enough that
// setting a run up (a shared tuple's divisions, the loop's pointers, more than
// sixteen AVX2 registers hold) costs little beside its rows.
constexpr int map_run_rows = 256;

// Stretches of rows sharing one coefficient tuple (or, with per-point maps,
// one coefficient set) at least this long are swept with those values
// broadcast; the rest of a run, where they change, with the values laid out
// row by row (StretchCoefficients).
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

constexpr int floats_per_line = 64 / sizeof(float);

// The values of rows whose coefficients change from row to row, laid out for
// the rows' vectors: the rows' coefficient sets as a coefficient-set table of
// their own, whose set y is that of row y, and, where the launch keeps a
// coefficient table, the rows' tuples word by word. A point then reads each
// value with its neighbours' as one vector rather than lane by lane through
// its entry and coefficient set. In a layered medium neighbouring columns
// hold the same coefficients row for row, so a thread lays out a row again
// only where its key differs from the one it laid out last in the launch.
template <class Coefficients>
class StretchCoefficients {
public:
    static constexpr int words = sizeof(Coefficients) / sizeof(float);
    static_assert(sizeof(Coefficients) == words * sizeof(float));

    // The calling thread's, emptied for a launch over columns of nY rows.
    static StretchCoefficients& of_thread(int nY)
    {
        thread_local StretchCoefficients laid_out;
        laid_out.empty(nY);
        return laid_out;
    }

    // Lays out rows [first, last) of the column whose first point has
    // level-0 index column_i0, as layout holds them.
    template <class Layout, class Args>
    void hold(const Layout& layout, const Args& args, int column_i0, int first, int last)
    {
        const auto* keys = layout.keys() + column_i0;
        for (int y = first; y < last; ++y) {
            if (key_[y] == keys[y]) {
                continue;
            }
            key_[y] = keys[y];
            const Coefficients point = layout.by_point()(args, column_i0 + y);
            if constexpr (Layout::keys_name_tuples) {
                const auto point_words = std::bit_cast<std::array<float, words>>(point);
                for (int word = 0; word < words; ++word) {
                    tuple_words_[word * stride_ + y] = point_words[word];
                }
            }
            for (int entry = 0; entry < coefficient_set_entries; ++entry) {
                dmap_[entry * stride_ + y] = args.dmap[entry * args.ndmap + point.map_value];
            }
        }
    }

    // The arguments of the laid-out rows' points: the launch's, with their
    // coefficient-set table.
    template <class Args>
    Args arguments(const Args& args) const
    {
        Args stretch_args = args;
        stretch_args.dmap = dmap_.data();
        stretch_args.ndmap = stride_;
        return stretch_args;
    }

    // Word w of row y's tuple is at tuple_words()[w * stride() + y].
    const float* tuple_words() const { return tuple_words_.data(); }
    int stride() const { return stride_; }

private:
    void empty(int rows)
    {
        // The words and entries of a row lie an odd number of cache lines
        // apart, so that the ones a point reads fall into different sets of
        // a first-level cache (see columns_compete_for_cache_sets).
        const int lines = (rows + floats_per_line - 1) / floats_per_line;
        stride_ = (lines | 1) * floats_per_line;
        const auto size = static_cast<std::size_t>(stride_);
        dmap_.resize(coefficient_set_entries * size);
        tuple_words_.resize(words * size);
        key_.assign(static_cast<std::size_t>(rows), -1);  // no key of either layout
    }

    int stride_ = 0;
    std::vector<float> dmap_;
    std::vector<float> tuple_words_;
    std::vector<int> key_;
};

// A point's coefficients from rows laid out by StretchCoefficients, in the
// column whose first point has level-0 index column_i0.
template <class Coefficients>
struct CoefficientsOfStretch {
    const float* tuple_words;
    int stride;
    int column_i0;

    template <class Args>
    QUILLOW_FORCE_INLINE Coefficients operator()(const Args&, int i0) const
    {
        const int y = i0 - column_i0;
        std::array<float, StretchCoefficients<Coefficients>::words> point_words;
        for (int word = 0; word < StretchCoefficients<Coefficients>::words; ++word) {
            point_words[word] = tuple_words[word * stride + y];
        }
        Coefficients coefficients = std::bit_cast<Coefficients>(point_words);
        coefficients.map_value = y;
        return coefficients;
    }
};

// A point's values from the maps, with its coefficient set the one of its row
// in the table of StretchCoefficients, in the column whose first point has
// level-0 index column_i0.
struct CoefficientsFromMapsWithStretchSets {
    int column_i0;

    template <class Args>
    QUILLOW_FORCE_INLINE auto operator()(const Args& a, int i0) const
    {
        auto coefficients = map_coefficients(a, i0);
        coefficients.map_value = i0 - column_i0;
        return coefficients;
    }
};

// How a launch keeps its coefficients, as run_field_kernel sweeps them: the
// key per point that tells stretches apart, whether equal keys mean equal
// tuples, and the source of a point's values for a stretch sharing one key,
// read point by point, or laid out by StretchCoefficients.
template <class Args>
struct TableLayout {
    using Coefficients = std::remove_cvref_t<decltype(std::declval<Args>().coefficient_table[0])>;
    static constexpr bool keys_name_tuples = true;
    const Args& args;

    const std::uint16_t* keys() const { return args.coefficient_index; }
    SharedCoefficients<Coefficients> shared(std::uint16_t entry) const { return {args.coefficient_table[entry]}; }
    CoefficientsFromTable by_point() const { return {}; }
    CoefficientsOfStretch<Coefficients> stretch(const StretchCoefficients<Coefficients>& laid_out,
                                                int column_i0) const
    {
        return {laid_out.tuple_words(), laid_out.stride(), column_i0};
    }
};

template <class Args>
struct MapLayout {
    using Coefficients = decltype(map_coefficients(std::declval<Args>(), 0));
    static constexpr bool keys_name_tuples = false;  // the key is the coefficient set
    const Args& args;

    const int* keys() const { return args.dcmap; }
    CoefficientsFromMapsWithSharedSet shared(int map_value) const { return {map_value}; }
    CoefficientsFromMaps by_point() const { return {}; }
    CoefficientsFromMapsWithStretchSets stretch(const StretchCoefficients<Coefficients>&, int column_i0) const
    {
        return {column_i0};
    }
};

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
// sums, as axial(a, ix, y, coefficients, order, sum) steps them. A function of
// its own, apart from the point's other arithmetic.
template <class AxialFunction, class Args, class Coefficients>
__attribute__((noinline)) void axial_sums_pass(const AxialFunction& axial, const Args& run_args, int ix, int first,
                                               int count, Coefficients coefficients, int first_order, float* sums)
{
    const Args a = run_args;  // as in run_field_kernel: loads the stores cannot alias
#pragma GCC ivdep
    for (int k = 0; k < count; ++k) {
        float sum = sums[k];
#pragma GCC unroll 4
        for (int order = first_order; order < first_order + orders_per_axial_pass; ++order) {
            sum = axial(a, ix, first + k, coefficients, order, sum);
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
// share their coefficients where they do. values(a, ix, y, half_width,
// coefficients, axial_sums) gives a point's results for the arrays in
// outputs; axial(a, ix, y, coefficients, order, sum) steps its axial sum by
// one order, for runs whose axial sums are accumulated beforehand in passes.
// a is the launch's arguments, or a copy of them whose coefficient-set table
// is that of laid-out rows (StretchCoefficients). The row loops vectorise
// only with both inlined, so the launchers force it.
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

    const auto sweep_rows_with = [&](const Args& run_args, int ix, int first, int last, auto half_width,
                                     auto coefficients, auto axial_sums) {
        // A copy of its own: the launch's arguments (dX, dT) are floats the
        // stores could alias for all the compiler knows, so it would read
        // them again for every vector and could not hoist what depends only
        // on them and a shared tuple (dT/rho, 1/K) out of the loop.
        const Args a = run_args;
        if (!streaming) {
            // Each point writes only its own level-1 elements and reads
            // nothing that a point of the same launch writes.
#pragma GCC ivdep
            for (int y = first; y < last; ++y) {
                store_values(outputs, level1_index(args, ix, y),
                             values(a, ix, y, half_width, coefficients, axial_sums));
            }
            return;
        }
        alignas(64) float run[N][map_run_rows];
        const int count = last - first;
#pragma GCC ivdep
        for (int k = 0; k < count; ++k) {
            const FieldValues<N> point = values(a, ix, first + k, half_width, coefficients, axial_sums);
            for (int n = 0; n < N; ++n) {
                run[n][k] = point.value[n];
            }
        }
        const int first_index = level1_index(args, ix, first);
        for (int n = 0; n < N; ++n) {
            stream_out(outputs.array[n] + first_index, run[n], count);
        }
    };
    const auto sweep_rows = [&](const Args& run_args, int ix, int first, int last, auto half_width,
                                auto coefficients) {
        if constexpr (std::is_same_v<decltype(half_width), std::integral_constant<int, usual_half_width>>) {
            if (axial_passes) {
                alignas(64) float sums[map_run_rows] = {};
                for (int order = 1; order <= usual_half_width; order += orders_per_axial_pass) {
                    axial_sums_pass(axial, run_args, ix, first, last - first, coefficients, order, sums);
                }
                sweep_rows_with(run_args, ix, first, last, half_width, coefficients, AxialSumsOfRun{sums, first});
                return;
            }
        }
        sweep_rows_with(run_args, ix, first, last, half_width, coefficients, AxialSumsInPlace{});
    };
    const auto sweep_column = [&](int ix, auto half_width, const auto& layout, auto& stretch) {
        const int column_i0 = (ix + args.region_local_start) * args.nY;
        const auto* column_keys = layout.keys() + column_i0;
        // Runs end where a row of the results starts a cache line (the
        // outputs all lie alike within their lines), so that runs stream
        // whole lines: a line written partly by streaming and partly by
        // ordinary stores costs many times a whole line, and short runs cost
        // their setting up besides. So a run is cut for length, or where a
        // stretch sharing values ends, at a line's start; what follows the
        // stretch, up to the run's length, is one run of laid-out rows.
        const auto row_address = reinterpret_cast<std::uintptr_t>(outputs.array[0] + level1_index(args, ix, 0));
        const int line_phase = static_cast<int>(row_address / sizeof(float) % floats_per_line);
        const auto line_start_before = [&](int row) { return row - (row + line_phase) % floats_per_line; };
        const auto run_limit = [&](int first) {
            const int end = first + map_run_rows;
            const int line_start = line_start_before(end);
            return std::min(y_end, line_start > first ? line_start : end);
        };
        for (int first = y_begin; first < y_end;) {
            const int limit = run_limit(first);
            const int shared_end = end_of_shared_stretch(column_keys, first, limit);
            const int shared_run_end = shared_end == limit ? limit : line_start_before(shared_end);
            if (shared_run_end - first >= shortest_shared_run) {
                sweep_rows(args, ix, first, shared_run_end, half_width, layout.shared(column_keys[first]));
                first = shared_run_end;
                continue;
            }
            stretch.hold(layout, args, column_i0, first, limit);
            sweep_rows(stretch.arguments(args), ix, first, limit, half_width, layout.stretch(stretch, column_i0));
            first = limit;
        }
    };
    const auto sweep_columns = [&](auto half_width, const auto& layout) {
        using Stretch = StretchCoefficients<typename std::remove_cvref_t<decltype(layout)>::Coefficients>;
        gpu::cpu::for_each_column_with(
            x_begin, x_end, y_end - y_begin, [&] { return &Stretch::of_thread(args.nY); },
            [&](int ix, Stretch* stretch) {
                sweep_column(ix, half_width, layout, *stretch);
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
        [](const FdUArgs& a, int ix, int y, auto half_width, auto coefficients,
           auto axial_sums) __attribute__((always_inline)) {
            return fd_u_values(a, ix, y, half_width, coefficients, axial_sums);
        },
        [](const FdUArgs& a, int ix, int y, auto coefficients, int order,
           float sum) __attribute__((always_inline)) {
            return fd_u_axial_step(a, ix, y, coefficients, order, sum);
        });
}

void launch_fd_p(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream, const FdPArgs& args)
{
    gpu::cpu::check_launch_stream(stream, "fd_p");
    run_field_kernel(
        grid, block, fd_p_active_threads(args), args, fd_p_outputs(args),
        [](const FdPArgs& a, int ix, int y, auto half_width, auto coefficients,
           auto axial_sums) __attribute__((always_inline)) {
            return fd_p_values(a, ix, y, half_width, coefficients, axial_sums);
        },
        [](const FdPArgs& a, int ix, int y, auto coefficients, int order,
           float sum) __attribute__((always_inline)) {
            return fd_p_axial_step(a, ix, y, coefficients, order, sum);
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
