/*
 * Queues a step's kernels and halo copies on per-device streams, mostly returning before they
 * finish. An update puts narrow strips on halo_stream1 and the body on body_stream, so strips can
 * be exchanged while bodies still run. A two-level array keeps its levels in the two halves of one
 * allocation; levels_swapped_ says which is which, and level0, level1_origin and level_offset turn
 * that into kernel arguments. Streams are not ordered among themselves, so waits do it:
 * impose_sources ends with one, exchange_phase begins with one, and wait_for_compute_streams must
 * precede sample_frame. accumulate_fields must come before shift_time_levels.
 */
#include "time_step.h"

#include "../../../common/allocation_failure.h"
#include "halo_exchange.h"
#include "kernels/launch.h"

#include <cassert>
#include <string>
#include <utility>

namespace quillow {
namespace {

// Rounds up to whole blocks of 16 by 16: 150 columns and 24 rows give 165 / 16 = 10 by 39 / 16 = 2
// blocks, which span 160 by 32 threads.
gpu::Dim3 field_grid(int columns, int nY)
{
    return {(columns + 15) / 16, (nY + 15) / 16, 1};
}

constexpr gpu::Dim3 field_block{16, 16, 1};

// The pressure update takes the strips the other way round: right, then left.
std::vector<ColumnRange> pressure_halo_strips(const GpuDecomposition& d, int g)
{
    std::vector<ColumnRange> strips = halo_strips(d, g);
    if (strips.size() == 2) {
        std::swap(strips[0], strips[1]);
    }
    return strips;
}

}  // namespace

// Keeps references to the scalars, decomposition, arrays, fields and streams, so these have to
// outlive the stepper. Of the deck it keeps just the number of source rows and, for the swap, the
// points copied below.
TimeStepper::TimeStepper(const DeckScalars& s, const HostDeck& deck, const GpuDecomposition& d, GpuArrays& a,
                         FieldAccumulators& fields, GpuStreams& st, TimeLevelShift shift)
    : s_(s),
      d_(d),
      a_(a),
      fields_(fields),
      st_(st),
      shift_(shift),
      sources_(static_cast<int>(deck.source_rows.size())),
      process_halos_(d, s.nY, st)
{
    // The edge-row list serves the swap alone. With copying, the pointers stay null and the
    // destructor has nothing to free.
    if (shift_ != TimeLevelShift::swap) {
        return;
    }
    std::vector<int> edge_row_sources;
    for (const int i : deck.source_rows) {
        const int y = deck.icc[i][1];
        // Rows closer than halo_width to either end: with nY 24 and, say, a halo_width of 4, rows
        // 0 to 3 and 20 to 23. Points are stored as flat x, y pairs, hence the division by two for
        // the count.
        if (y < halo_width || y >= s.nY - halo_width) {
            edge_row_sources.insert(edge_row_sources.end(), {deck.icc[i][0], y});
        }
    }
    edge_row_source_count_ = static_cast<int>(edge_row_sources.size() / 2);
    const std::size_t bytes = edge_row_sources.size() * sizeof(int);
    // Each device gets the full list; shift_time_levels passes the device's column range along
    // with it. Without edge-row sources bytes is 0 and nothing is allocated.
    for (int g = 0; g < d.num_gpus && bytes > 0; ++g) {
        gpu::set_device(g);
        edge_row_sources_[g] = static_cast<int*>(gpu::device_malloc(bytes));
        require_allocation(edge_row_sources_[g], bytes, "edge-row source list", on_gpu(g));
        gpu::memcpy_host_to_device(edge_row_sources_[g], edge_row_sources.data(), bytes);
    }
}

TimeStepper::~TimeStepper()
{
    for (int g = 0; g < d_.num_gpus; ++g) {
        if (edge_row_sources_[g] != nullptr) {
            gpu::set_device(g);
            gpu::device_free(edge_row_sources_[g]);
        }
    }
}

// Length of one time level in floats, halo columns included: 50 local columns of 24 rows make
// 1200, so the second half starts at element 1200.
int TimeStepper::level_size(int g) const
{
    return d_.gpu_domain_local_nx[g] * s_.nY;
}

float* TimeStepper::level0(const PerGpu<float>& array, int g) const
{
    return levels_swapped_ ? array[g] + level_size(g) : array[g];
}

// Kernels and the exchange find level 1 of a device's array L columns past the
// pointer they receive. While the halves are swapped level 1 is the first
// half, so that pointer lies L columns before the allocation; only addresses
// inside level 1 are ever formed from it.
float* TimeStepper::level1_origin(const PerGpu<float>& array, int g) const
{
    return levels_swapped_ ? array[g] - level_size(g) : array[g];
}

// Where level 1 lies from the pointer level0 returns, in columns and not in elements. With 50
// columns of 24 rows, unswapped, +50 columns lead from array to array + 1200; swapped, -50 columns
// lead from array + 1200 back to array. The two functions must therefore change together.
int TimeStepper::level_offset(int g) const
{
    return levels_swapped_ ? -d_.gpu_domain_local_nx[g] : d_.gpu_domain_local_nx[g];
}

// Sources go to the halo strips and the halo columns on halo_stream1, then to
// the body on body_stream. Imposing them in the halo columns too (the copies
// of the neighbours' edge columns) lets the velocity update next to a device
// boundary read the same pressure as it would with a single device.
std::vector<TimeStepper::SourceLaunch> TimeStepper::source_launches(int g) const
{
    std::vector<SourceLaunch> launches;
    for (const ColumnRange strip : halo_strips(d_, g)) {
        launches.push_back({strip, st_.halo_stream1[g]});
    }
    // Equal starts mean there are no halo columns on the left, so no empty launch is queued; the
    // right side is treated alike.
    if (d_.output_domain_start[g] > d_.gpu_domain_start[g]) {
        launches.push_back({{d_.gpu_domain_start[g], d_.output_domain_start[g]}, st_.halo_stream1[g]});
    }
    if (d_.gpu_domain_end[g] > d_.output_domain_end[g]) {
        launches.push_back({{d_.output_domain_end[g], d_.gpu_domain_end[g]}, st_.halo_stream1[g]});
    }
    launches.push_back({{d_.body_start[g], d_.body_end[g]}, st_.body_stream[g]});
    return launches;
}

void TimeStepper::impose_sources(int t)
{
    // Injection ends after nTic steps, while the zero points are imposed in every step.
    const bool sources = t < s_.nTic && sources_ > 0;
    const bool zeros = s_.ncoordszero > 0;
    for (int g = 0; g < d_.num_gpus; ++g) {
        gpu::set_device(g);
        const std::vector<SourceLaunch> launches = source_launches(g);
        if (sources) {
            for (const SourceLaunch& launch : launches) {
                inject_source_on(g, launch.columns, launch.stream, t);
            }
        }
        // Queued after the injection and, for the same columns, on the same stream, so at a point
        // named by both lists the zero is what remains.
        if (zeros) {
            for (const SourceLaunch& launch : launches) {
                inject_zero_on(g, launch.columns, launch.stream, a_.icczero[g], s_.ncoordszero);
            }
        }
    }
    // The velocity update reads pressure up to 8 columns beyond its region,
    // where the other stream's source kernels write.
    for (int g = 0; g < d_.num_gpus; ++g) {
        gpu::set_device(g);
        gpu::stream_synchronize(st_.body_stream[g]);
        gpu::stream_synchronize(st_.halo_stream1[g]);
    }
}

void TimeStepper::update_velocity_halos()
{
    for (int g = 0; g < d_.num_gpus; ++g) {
        gpu::set_device(g);
        for (const ColumnRange strip : halo_strips(d_, g)) {
            // The launch is sized for 2 * halo_width columns while the strip itself travels as the
            // range, so a strip must fit in that width. It has to run on halo_stream1, the stream
            // wait_for_halo_kernels waits for; elsewhere the exchange could copy unfinished
            // columns.
            fd_u_on(g, strip, 2 * halo_width, st_.halo_stream1[g]);
        }
    }
}

void TimeStepper::update_velocity_bodies()
{
    for (int g = 0; g < d_.num_gpus; ++g) {
        gpu::set_device(g);
        // Can run beside the strips and their exchange, since wait_for_halo_kernels leaves
        // body_stream alone. wait_for_compute_streams is where the bodies are joined.
        fd_u_on(g, {d_.body_start[g], d_.body_end[g]}, d_.body_local_nx[g], st_.body_stream[g]);
    }
}

void TimeStepper::update_pressure_halos()
{
    for (int g = 0; g < d_.num_gpus; ++g) {
        gpu::set_device(g);
        for (const ColumnRange strip : pressure_halo_strips(d_, g)) {
            fd_p_on(g, strip, 2 * halo_width, st_.halo_stream1[g]);
        }
    }
}

void TimeStepper::update_pressure_bodies()
{
    for (int g = 0; g < d_.num_gpus; ++g) {
        gpu::set_device(g);
        fd_p_on(g, {d_.body_start[g], d_.body_end[g]}, d_.body_local_nx[g], st_.body_stream[g]);
    }
}

void TimeStepper::exchange_velocity()
{
    exchange_phase({{&a_.velocity_x, &st_.halo_stream1},
                    {&a_.velocity_y, &st_.halo_stream1},
                    {&a_.memory_px1, &st_.halo_stream2},
                    {&a_.memory_px2, &st_.halo_stream2},
                    {&a_.memory_py1, &st_.halo_stream3},
                    {&a_.memory_py2, &st_.halo_stream3}});
}

void TimeStepper::exchange_pressure()
{
    exchange_phase({{&a_.pressure, &st_.halo_stream1},
                    {&a_.memory_ux1, &st_.halo_stream2},
                    {&a_.memory_ux2, &st_.halo_stream2},
                    {&a_.memory_uy1, &st_.halo_stream3},
                    {&a_.memory_uy2, &st_.halo_stream3}});
}

// The strips for other processes leave first: their messages take longest.
// Those between this process's devices go as copies on the given streams.
void TimeStepper::exchange_phase(const std::vector<ExchangedArray>& arrays)
{
    // The strips were computed on halo_stream1, but some copies go on streams 2 and 3, which are
    // not ordered behind it. Without this wait they could pick up old values.
    wait_for_halo_kernels();
    // Sized once, before addresses are taken: tables points into this vector, and growing it in
    // the loop would leave those pointers dangling.
    std::vector<PerGpu<float>> origins(arrays.size());
    std::vector<const PerGpu<float>*> tables;
    for (std::size_t k = 0; k < arrays.size(); ++k) {
        level1_origins(*arrays[k].array, origins[k]);
        tables.push_back(&origins[k]);
    }
    process_halos_.start(tables);
    for (std::size_t k = 0; k < arrays.size(); ++k) {
        exchange_halos_async(origins[k], d_.gpu_domain_local_nx, *arrays[k].streams, d_.num_gpus, s_.nY,
                             halo_width);
    }
}

// Joins the bodies and the exchange copies, then completes the transfers exchange_phase started
// for other processes. output_stream is left out, as sample_frame waits for it itself.
void TimeStepper::wait_for_compute_streams()
{
    for (int g = 0; g < d_.num_gpus; ++g) {
        gpu::set_device(g);
        gpu::stream_synchronize(st_.body_stream[g]);
        gpu::stream_synchronize(st_.halo_stream1[g]);
        gpu::stream_synchronize(st_.halo_stream2[g]);
        gpu::stream_synchronize(st_.halo_stream3[g]);
    }
    process_halos_.finish();
}

// Gathers the output points from the new pressure and returns with the whole frame in host memory.
// Nothing here orders output_stream behind the update streams, so the pressure must be finished
// before the call.
void TimeStepper::sample_frame(OutputPoints& out)
{
    for (int g = 0; g < d_.num_gpus; ++g) {
        gpu::set_device(g);
        if (out.output_count[g] == 0) {
            continue;
        }
        const int offset = d_.output_domain_start[g] - d_.gpu_domain_start[g];
        assert(offset >= 0);
        assert(offset + d_.output_domain_local_nx[g] <= d_.gpu_domain_local_nx[g]);
        const gpu::Dim3 grid{(out.output_count[g] + 15) / 16, 1, 1};
        const gpu::Dim3 block{16, 1, 1};
        // The recorded indices count from this pointer and not from the allocation. Level 1 lies
        // the same distance past it in both states, so indices recorded in one step still fit
        // after a swap.
        float* pressure = level1_origin(a_.pressure, g);
        if (!output_indices_recorded_) {
            launch_compute_genout_frame_multi(grid, block, st_.output_stream[g],
                                              {out.genout_index[g], out.genout_local[g], pressure,
                                               out.outc_local[g], out.output_count[g], d_.gpu_domain_local_nx[g],
                                               s_.nY, d_.output_domain_start[g], d_.output_domain_end[g],
                                               halo_width, offset});
        } else {
            launch_extract_pressure_values(grid, block, st_.output_stream[g],
                                           {out.genout_index[g], out.genout_local[g], pressure, out.output_count[g]});
        }
    }
    // The pieces are laid end to end in device order: counts of 5, 0 and 3 put the first at 0 and
    // the last at 5. The layout of a frame thus depends on how the points are divided among
    // devices.
    int frame_index = 0;
    for (int g = 0; g < d_.num_gpus; ++g) {
        gpu::set_device(g);
        if (out.output_count[g] == 0) {
            continue;
        }
        gpu::memcpy_device_to_host_async(out.genout_frame + frame_index, out.genout_local[g],
                                         static_cast<std::size_t>(out.output_count[g]) * sizeof(float),
                                         st_.output_stream[g]);
        frame_index += out.output_count[g];
    }
    for (int g = 0; g < d_.num_gpus; ++g) {
        gpu::set_device(g);
        // The copies above are asynchronous; genout_frame may be read on the host once these waits
        // are over.
        gpu::stream_synchronize(st_.output_stream[g]);
    }
    output_indices_recorded_ = true;
}

void TimeStepper::accumulate_fields()
{
    FieldAccumulators& f = fields_;
    // Is 1 while no step has been taken in, so the kernel can tell the first step from later ones.
    // The count rises after the loop, which gives every device the same value.
    const int first_step = f.accumulated_steps == 0 ? 1 : 0;
    for (int g = 0; g < d_.num_gpus; ++g) {
        const int columns = f.piece_columns(g);
        if (columns == 0) {
            continue;
        }
        // level1_origin plus level_size is the true start of level 1 in either state: for a level
        // of 1200 floats, array + 1200 unswapped and array - 1200 + 1200 = array swapped.
        gpu::set_device(g);
        // On the body stream, ahead of the time-level shift that follows there.
        launch_accumulate_field(field_grid(columns, f.rows), field_block, st_.body_stream[g],
                                {level1_origin(a_.pressure, g) + level_size(g), f.p_max[g], f.p_min[g],
                                 f.p_sum_of_squares[g], s_.nY, f.column_begin[g] - d_.gpu_domain_start[g], columns,
                                 f.y_begin, f.rows, halo_width, first_step});
    }
    ++f.accumulated_steps;
}

void TimeStepper::shift_time_levels()
{
    if (shift_ == TimeLevelShift::swap) {
        // One flag turns over the two-level arrays on every device without moving data. It has to
        // flip before the zeroing below, because inject_zero_on finds its target through level0.
        levels_swapped_ = !levels_swapped_;
        // The new level 0 is the half where sources were imposed a step ago;
        // in rows no update reaches, level 1 (and so a copied level 0) is zero.
        for (int g = 0; g < d_.num_gpus && edge_row_source_count_ > 0; ++g) {
            gpu::set_device(g);
            inject_zero_on(g, {d_.gpu_domain_start[g], d_.gpu_domain_end[g]}, st_.body_stream[g],
                           edge_row_sources_[g], edge_row_source_count_);
        }
        return;
    }
    for (int g = 0; g < d_.num_gpus; ++g) {
        gpu::set_device(g);
        // The copies are only queued, over four streams. The next step's source kernels also write
        // level 0 pressure from halo_stream1, which does not wait for body_stream, so a wait such
        // as wait_for_devices belongs in between.
        copy_level(g, a_.pressure, st_.body_stream);
        copy_level(g, a_.velocity_x, st_.body_stream);
        copy_level(g, a_.velocity_y, st_.body_stream);
        copy_level(g, a_.memory_px1, st_.halo_stream1);
        copy_level(g, a_.memory_py1, st_.halo_stream1);
        copy_level(g, a_.memory_px2, st_.halo_stream1);
        copy_level(g, a_.memory_py2, st_.halo_stream2);
        copy_level(g, a_.memory_ux1, st_.halo_stream2);
        copy_level(g, a_.memory_uy1, st_.halo_stream2);
        copy_level(g, a_.memory_ux2, st_.halo_stream3);
        copy_level(g, a_.memory_uy2, st_.halo_stream3);
    }
}

void TimeStepper::wait_for_devices()
{
    for (int g = 0; g < d_.num_gpus; ++g) {
        gpu::set_device(g);
        // Covers whatever is queued on the device, output_stream included, but does not finish the
        // exchange with other processes as wait_for_compute_streams does.
        gpu::device_synchronize();
    }
}

std::vector<CheckpointArray> TimeStepper::checkpoint_arrays() const
{
    std::vector<CheckpointArray> arrays;
    for (std::size_t k = 0; k < GpuArrays::state_names.size(); ++k) {
        CheckpointArray array;
        array.name = GpuArrays::state_names[k];
        for (int g = 0; g < d_.num_gpus; ++g) {
            // state_of is indexed in the order of state_names and gives the start of the
            // allocation, so the step to the second half is made here. The pointers describe level
            // 0 until the next shift.
            float* const first_half = a_.state_of(g)[k];
            float* const level0 = levels_swapped_ ? first_half + level_size(g) : first_half;
            array.on_device[g] = {level0, d_.gpu_domain_start[g], d_.gpu_domain_local_nx[g]};
        }
        arrays.push_back(array);
    }
    for (const FieldStatistic& statistic : fields_.statistics()) {
        CheckpointArray array;
        array.name = statistic.name;
        for (int g = 0; g < d_.num_gpus; ++g) {
            array.on_device[g] = {statistic.arrays[g], d_.gpu_domain_start[g], d_.gpu_domain_local_nx[g]};
        }
        arrays.push_back(array);
    }
    return arrays;
}

void TimeStepper::inject_source_on(int g, ColumnRange r, gpu::Stream stream, int t)
{
    // Rounds up to blocks of 256 points: 300 sources take 555 / 256 = 2. Each launch gets the
    // process's full list, and r tells the kernel which columns are its own.
    launch_inject_source({(sources_ + 255) / 256, 1, 1}, {256, 1, 1}, stream,
                         {level0(a_.pressure, g), a_.icc[g], a_.icmat[g], sources_, t, s_.nY, s_.nTic, r.start,
                          r.end, d_.gpu_domain_start[g], d_.gpu_domain_local_nx[g], halo_width});
}

void TimeStepper::inject_zero_on(int g, ColumnRange r, gpu::Stream stream, const int* points, int count)
{
    launch_inject_source_zero({(count + 255) / 256, 1, 1}, {256, 1, 1}, stream,
                              {level0(a_.pressure, g), points, count, s_.nY, r.start, r.end, d_.gpu_domain_start[g],
                               d_.gpu_domain_local_nx[g]});
}

void TimeStepper::fd_u_on(int g, ColumnRange r, int launch_columns, gpu::Stream stream)
{
    // Two-level arrays go in as their level 0, with level_offset leading to level 1. r is in
    // global columns; r.start - gpu_domain_start is the same start within the slab, e.g. 50 - 46 =
    // 4.
    launch_fd_u(field_grid(launch_columns, s_.nY), field_block, stream,
                {a_.rho[g], a_.K[g], a_.dmap[g], a_.dcmap[g], a_.kappax[g], a_.apmlx1[g], a_.bpmlx1[g], a_.apmlx2[g],
                 a_.bpmlx2[g], level0(a_.pressure, g), level0(a_.velocity_x, g), level0(a_.velocity_y, g),
                 level0(a_.memory_px1, g), level0(a_.memory_py1, g), level0(a_.memory_px2, g),
                 level0(a_.memory_py2, g), halo_width, level_offset(g), s_.nX, s_.nY, s_.dX, s_.dT, s_.ndmap,
                 r.start, r.end, r.start - d_.gpu_domain_start[g], a_.coefficient_index[g], a_.fd_u_table[g]});
}

void TimeStepper::fd_p_on(int g, ColumnRange r, int launch_columns, gpu::Stream stream)
{
    launch_fd_p(field_grid(launch_columns, s_.nY), field_block, stream,
                {a_.K[g], a_.beta[g], a_.dmap[g], a_.dcmap[g], a_.kappau[g], a_.apmlu1[g], a_.bpmlu1[g],
                 a_.apmlu2[g], a_.bpmlu2[g], level0(a_.pressure, g), level0(a_.velocity_x, g),
                 level0(a_.velocity_y, g), level0(a_.memory_ux1, g), level0(a_.memory_uy1, g),
                 level0(a_.memory_ux2, g), level0(a_.memory_uy2, g), halo_width, level_offset(g), s_.nX, s_.nY,
                 s_.dX, s_.dT, s_.ndmap, r.start, r.end, r.start - d_.gpu_domain_start[g], a_.coefficient_index[g],
                 a_.fd_p_table[g]});
}

void TimeStepper::wait_for_halo_kernels()
{
    for (int g = 0; g < d_.num_gpus; ++g) {
        gpu::set_device(g);
        // The strips of both updates run on halo_stream1, so this one wait covers them while the
        // bodies carry on.
        gpu::stream_synchronize(st_.halo_stream1[g]);
    }
}

void TimeStepper::level1_origins(const PerGpu<float>& array, PerGpu<float>& origins) const
{
    for (int g = 0; g < d_.num_gpus; ++g) {
        origins[g] = level1_origin(array, g);
    }
}



void TimeStepper::copy_level(int g, const PerGpu<float>& array, const gpu::Stream (&streams)[max_gpus])
{
    // Uses the plain halves, because this runs with copying alone, where levels_swapped_ stays
    // false. A level of 1200 floats takes 1231 / 32 = 38 blocks, or 1216 threads, so size goes
    // along as the bound.
    const int size = level_size(g);
    launch_proceed_time({(size + 31) / 32, 1, 1}, {32, 1, 1}, streams[g], {array[g], array[g] + size, size});
}

}  // namespace quillow
