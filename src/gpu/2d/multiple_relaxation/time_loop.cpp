#include "time_loop.h"

#include "../../../common/float_writer.h"
#include "halo_exchange.h"
#include "kernels/launch.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace quillow {
namespace {

struct ColumnRange {
    int start;
    int end;
};

// The output points of every device and the frame they are gathered into.
struct OutputPoints {
    int output_count[max_gpus] = {};
    int* outc_local_host[max_gpus] = {};
    int* outc_local[max_gpus] = {};
    int* genout_index[max_gpus] = {};
    float* genout_local[max_gpus] = {};
    float* genout_frame = nullptr;
};

gpu::Dim3 field_grid(int columns, int nY)
{
    return {(columns + 15) / 16, (nY + 15) / 16, 1};
}

constexpr gpu::Dim3 field_block{16, 16, 1};

// The halo regions inside device g's share, in the order of the source and
// velocity launches: its left strip (region 2g - 1), then its right strip
// (region 2g).
std::vector<int> halo_regions_of(int g, int num_gpus)
{
    std::vector<int> regions;
    if (num_gpus < 2) {
        return regions;
    }
    if (g > 0) {
        regions.push_back(2 * g - 1);
    }
    if (g < num_gpus - 1) {
        regions.push_back(2 * g);
    }
    return regions;
}

// The pressure update takes the strips the other way round: right, then left.
std::vector<int> pressure_halo_regions_of(int g, int num_gpus)
{
    std::vector<int> regions = halo_regions_of(g, num_gpus);
    if (regions.size() == 2) {
        std::swap(regions[0], regions[1]);
    }
    return regions;
}

// Columns device g holds as copies of its neighbours' shares. Sources and zero
// points are imposed there too, so that the velocity update next to a device
// boundary reads the same pressure as it would with a single device.
std::vector<ColumnRange> halo_columns_of(const GpuDecomposition& d, int g)
{
    std::vector<ColumnRange> ranges;
    if (d.output_domain_start[g] > d.gpu_domain_start[g]) {
        ranges.push_back({d.gpu_domain_start[g], d.output_domain_start[g]});
    }
    if (d.gpu_domain_end[g] > d.output_domain_end[g]) {
        ranges.push_back({d.output_domain_end[g], d.gpu_domain_end[g]});
    }
    return ranges;
}

class Stepper {
public:
    Stepper(const DeckScalars& s, const GpuDecomposition& d, GpuArrays& a, GpuStreams& st)
        : s_(s), d_(d), a_(a), st_(st)
    {
    }

    void impose_sources(int t)
    {
        const bool sources = t < s_.nTic && s_.ncoords > 0;
        const bool zeros = s_.ncoordszero > 0;
        for (int g = 0; g < d_.num_gpus; ++g) {
            gpu::set_device(g);
            if (sources) {
                for_each_source_range(g, [&](ColumnRange r, gpu::Stream stream) { inject_source_on(g, r, stream, t); });
            }
            if (zeros) {
                for_each_source_range(g, [&](ColumnRange r, gpu::Stream stream) { inject_zero_on(g, r, stream); });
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

    void update_velocity_halos()
    {
        for (int g = 0; g < d_.num_gpus; ++g) {
            gpu::set_device(g);
            for (int h : halo_regions_of(g, d_.num_gpus)) {
                fd_u_on(g, {d_.halo_start[h], d_.halo_end[h]}, 2 * d_.halo_local_nx[h], st_.halo_stream1[g]);
            }
        }
    }

    void update_velocity_bodies()
    {
        for (int g = 0; g < d_.num_gpus; ++g) {
            gpu::set_device(g);
            fd_u_on(g, {d_.body_start[g], d_.body_end[g]}, d_.body_local_nx[g], st_.body_stream[g]);
        }
    }

    void update_pressure_halos()
    {
        for (int g = 0; g < d_.num_gpus; ++g) {
            gpu::set_device(g);
            for (int h : pressure_halo_regions_of(g, d_.num_gpus)) {
                fd_p_on(g, {d_.halo_start[h], d_.halo_end[h]}, 2 * d_.halo_local_nx[h], st_.halo_stream1[g]);
            }
        }
    }

    void update_pressure_bodies()
    {
        for (int g = 0; g < d_.num_gpus; ++g) {
            gpu::set_device(g);
            fd_p_on(g, {d_.body_start[g], d_.body_end[g]}, d_.body_local_nx[g], st_.body_stream[g]);
        }
    }

    void exchange_velocity()
    {
        wait_for_halo_kernels();
        exchange(a_.velocity_x, st_.halo_stream1);
        exchange(a_.velocity_y, st_.halo_stream1);
        exchange(a_.memory_px1, st_.halo_stream2);
        exchange(a_.memory_px2, st_.halo_stream2);
        exchange(a_.memory_py1, st_.halo_stream3);
        exchange(a_.memory_py2, st_.halo_stream3);
    }

    void exchange_pressure()
    {
        wait_for_halo_kernels();
        exchange(a_.pressure, st_.halo_stream1);
        exchange(a_.memory_ux1, st_.halo_stream2);
        exchange(a_.memory_ux2, st_.halo_stream2);
        exchange(a_.memory_uy1, st_.halo_stream3);
        exchange(a_.memory_uy2, st_.halo_stream3);
    }

    void wait_for_compute_streams()
    {
        for (int g = 0; g < d_.num_gpus; ++g) {
            gpu::set_device(g);
            gpu::stream_synchronize(st_.body_stream[g]);
            gpu::stream_synchronize(st_.halo_stream1[g]);
            gpu::stream_synchronize(st_.halo_stream2[g]);
            gpu::stream_synchronize(st_.halo_stream3[g]);
        }
    }

    void sample_frame(int t, OutputPoints& out)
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
            if (t == 0) {
                launch_compute_genout_frame_multi(
                    grid, block, st_.output_stream[g],
                    {out.genout_index[g], out.genout_local[g], a_.pressure[g], out.outc_local[g], out.output_count[g],
                     d_.gpu_domain_local_nx[g], s_.nY, d_.output_domain_start[g], d_.output_domain_end[g], halo_width,
                     offset});
            } else {
                launch_extract_pressure_values(grid, block, st_.output_stream[g],
                                               {out.genout_index[g], out.genout_local[g], a_.pressure[g],
                                                out.output_count[g]});
            }
        }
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
            gpu::stream_synchronize(st_.output_stream[g]);
        }
    }

    void proceed_all()
    {
        for (int g = 0; g < d_.num_gpus; ++g) {
            gpu::set_device(g);
            proceed(g, a_.pressure, st_.body_stream);
            proceed(g, a_.velocity_x, st_.body_stream);
            proceed(g, a_.velocity_y, st_.body_stream);
            proceed(g, a_.memory_px1, st_.halo_stream1);
            proceed(g, a_.memory_py1, st_.halo_stream1);
            proceed(g, a_.memory_px2, st_.halo_stream1);
            proceed(g, a_.memory_py2, st_.halo_stream2);
            proceed(g, a_.memory_ux1, st_.halo_stream2);
            proceed(g, a_.memory_uy1, st_.halo_stream2);
            proceed(g, a_.memory_ux2, st_.halo_stream3);
            proceed(g, a_.memory_uy2, st_.halo_stream3);
        }
    }

    void wait_for_devices()
    {
        for (int g = 0; g < d_.num_gpus; ++g) {
            gpu::set_device(g);
            gpu::device_synchronize();
        }
    }

private:
    // Sources go to the halo strips and halo columns on halo_stream1, then to
    // the body on body_stream.
    template <class Launch>
    void for_each_source_range(int g, Launch launch)
    {
        for (int h : halo_regions_of(g, d_.num_gpus)) {
            launch(ColumnRange{d_.halo_start[h], d_.halo_end[h]}, st_.halo_stream1[g]);
        }
        for (ColumnRange columns : halo_columns_of(d_, g)) {
            launch(columns, st_.halo_stream1[g]);
        }
        launch(ColumnRange{d_.body_start[g], d_.body_end[g]}, st_.body_stream[g]);
    }

    void inject_source_on(int g, ColumnRange r, gpu::Stream stream, int t)
    {
        launch_inject_source({(s_.ncoords + 255) / 256, 1, 1}, {256, 1, 1}, stream,
                             {a_.pressure[g], a_.icc[g], a_.icmat[g], s_.ncoords, t, s_.nY, s_.nTic, r.start, r.end,
                              d_.gpu_domain_start[g], d_.gpu_domain_local_nx[g], halo_width});
    }

    void inject_zero_on(int g, ColumnRange r, gpu::Stream stream)
    {
        launch_inject_source_zero({(s_.ncoordszero + 255) / 256, 1, 1}, {256, 1, 1}, stream,
                                  {a_.pressure[g], a_.icczero[g], s_.ncoordszero, s_.nY, r.start, r.end,
                                   d_.gpu_domain_start[g], d_.gpu_domain_local_nx[g]});
    }

    void fd_u_on(int g, ColumnRange r, int launch_columns, gpu::Stream stream)
    {
        launch_fd_u(field_grid(launch_columns, s_.nY), field_block, stream,
                    {a_.rho[g], a_.K[g], a_.dmap[g], a_.dcmap[g], a_.kappax[g], a_.apmlx1[g], a_.bpmlx1[g],
                     a_.apmlx2[g], a_.bpmlx2[g], a_.pressure[g], a_.velocity_x[g], a_.velocity_y[g],
                     a_.memory_px1[g], a_.memory_py1[g], a_.memory_px2[g], a_.memory_py2[g], halo_width,
                     d_.gpu_domain_local_nx[g], s_.nX, s_.nY, s_.dX, s_.dT, s_.ndmap, r.start, r.end,
                     r.start - d_.gpu_domain_start[g]});
    }

    void fd_p_on(int g, ColumnRange r, int launch_columns, gpu::Stream stream)
    {
        launch_fd_p(field_grid(launch_columns, s_.nY), field_block, stream,
                    {a_.K[g], a_.beta[g], a_.dmap[g], a_.dcmap[g], a_.kappau[g], a_.apmlu1[g], a_.bpmlu1[g],
                     a_.apmlu2[g], a_.bpmlu2[g], a_.pressure[g], a_.velocity_x[g], a_.velocity_y[g],
                     a_.memory_ux1[g], a_.memory_uy1[g], a_.memory_ux2[g], a_.memory_uy2[g], halo_width,
                     d_.gpu_domain_local_nx[g], s_.nX, s_.nY, s_.dX, s_.dT, s_.ndmap, r.start, r.end,
                     r.start - d_.gpu_domain_start[g]});
    }

    void wait_for_halo_kernels()
    {
        for (int g = 0; g < d_.num_gpus; ++g) {
            gpu::set_device(g);
            gpu::stream_synchronize(st_.halo_stream1[g]);
        }
    }

    void exchange(const PerGpu<float>& array, const gpu::Stream (&streams)[max_gpus])
    {
        exchange_halos_async(array, d_.gpu_domain_local_nx, streams, d_.num_gpus, s_.nY, halo_width);
    }

    void proceed(int g, const PerGpu<float>& array, const gpu::Stream (&streams)[max_gpus])
    {
        const int level_size = d_.gpu_domain_local_nx[g] * s_.nY;
        launch_proceed_time({(level_size + 31) / 32, 1, 1}, {32, 1, 1}, streams[g],
                            {array[g], array[g] + level_size, level_size});
    }

    const DeckScalars& s_;
    const GpuDecomposition& d_;
    GpuArrays& a_;
    GpuStreams& st_;
};

void prepare_output_points(const DeckScalars& s, const HostDeck& deck, const GpuDecomposition& d, OutputPoints& out)
{
    for (int g = 0; g < d.num_gpus; ++g) {
        gpu::set_device(g);
        const int count = count_coordsout_local(deck.outc.data(), s.ncoordsout, d.gpu_domain_local_nx[g], s.nY,
                                                d.output_domain_start[g], d.output_domain_end[g]);
        out.output_count[g] = count;
        const std::size_t list_bytes = 3 * static_cast<std::size_t>(count) * sizeof(int);
        out.outc_local_host[g] = static_cast<int*>(gpu::malloc_host(list_bytes));
        separate_coordsout_local(out.outc_local_host[g], s.ncoordsout, deck.outc.data(),
                                 d.output_domain_local_nx[g], s.nY, d.output_domain_start[g], d.output_domain_end[g]);
        out.genout_local[g] = static_cast<float*>(gpu::device_malloc(count * sizeof(float)));
        out.outc_local[g] = static_cast<int*>(gpu::device_malloc(list_bytes));
        gpu::memcpy_host_to_device(out.outc_local[g], out.outc_local_host[g], list_bytes);
        out.genout_index[g] = static_cast<int*>(gpu::device_malloc(count * sizeof(int)));
    }
}

void release_output_points(const GpuDecomposition& d, OutputPoints& out)
{
    for (int g = 0; g < d.num_gpus; ++g) {
        gpu::set_device(g);
        gpu::device_free(out.outc_local[g]);
        gpu::device_free(out.genout_local[g]);
        gpu::device_free(out.genout_index[g]);
        gpu::free_host(out.outc_local_host[g]);
    }
}

void show_progress(int t, int nT)
{
    // A run of one step is complete after it: show 1.000 rather than 0/0.
    const double fraction = nT > 1 ? static_cast<double>(t) / static_cast<double>(nT - 1) : 1.0;
    std::printf("\b\b\b\b\b%0.3f", fraction);
    std::fflush(stdout);
}

}  // namespace

int run_time_loop(const DeckScalars& s, const HostDeck& deck, const GpuDecomposition& d, GpuArrays& a,
                  GpuStreams& st)
{
    FloatWriterContext writer;
    const std::size_t frame_bytes = static_cast<std::size_t>(s.ncoordsout > 0 ? s.ncoordsout : 0) * sizeof(float);
    if (init_float_writer(&writer, "genout.dat", frame_bytes) != 0) {
        std::perror("Failed to initialize float writer");
        return 1;
    }
    std::thread writer_thread(float_writer_thread, &writer);

    std::printf("Starting time stepping loop...\n");
    std::printf("Progress :      ");

    OutputPoints out;
    out.genout_frame = static_cast<float*>(gpu::malloc_host(frame_bytes));
    if (frame_bytes > 0) {
        std::memset(out.genout_frame, 0, frame_bytes);
    }
    prepare_output_points(s, deck, d, out);

    Stepper step(s, d, a, st);
    for (int t = 0; t < s.nT; ++t) {
        show_progress(t, s.nT);
        step.impose_sources(t);
        step.update_velocity_halos();
        step.update_velocity_bodies();
        if (d.num_gpus >= 2) {
            step.exchange_velocity();
        }
        step.wait_for_compute_streams();
        step.update_pressure_halos();
        step.update_pressure_bodies();
        if (d.num_gpus >= 2) {
            step.exchange_pressure();
        }
        step.wait_for_compute_streams();
        if (t % s.modT == 0) {
            step.sample_frame(t, out);
            fill_float_buffer(&writer, out.genout_frame, static_cast<std::size_t>(s.ncoordsout > 0 ? s.ncoordsout : 0),
                              t == s.nT - 1 ? 1 : 0);
        }
        step.proceed_all();
        step.wait_for_devices();
    }

    std::printf("\nDone.\n");
    std::fflush(stdout);
    gpu::free_host(out.genout_frame);
    request_float_writer_stop(&writer);
    writer_thread.join();
    cleanup_float_writer(&writer);
    release_output_points(d, out);
    release_devices(d, a, st);
    return 0;
}

}  // namespace quillow
