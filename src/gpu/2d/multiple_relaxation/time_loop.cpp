#include "time_loop.h"

#include "../../../common/allocation_failure.h"
#include "../../../common/float_writer.h"
#include "../../../common/ranks.h"
#include "time_step.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace quillow {
namespace {

void prepare_output_points(const DeckScalars& s, const HostDeck& deck, const GpuDecomposition& d, OutputPoints& out)
{
    for (int g = 0; g < d.num_gpus; ++g) {
        gpu::set_device(g);
        const int count = count_coordsout_local(deck.outc.data(), s.ncoordsout, d.gpu_domain_local_nx[g], s.nY,
                                                d.output_domain_start[g], d.output_domain_end[g]);
        out.output_count[g] = count;
        const std::size_t list_bytes = 3 * static_cast<std::size_t>(count) * sizeof(int);
        out.outc_local_host[g] = static_cast<int*>(gpu::malloc_host(list_bytes));
        require_allocation(out.outc_local_host[g], list_bytes, "outc_local", "in page-locked host memory");
        separate_coordsout_local(out.outc_local_host[g], s.ncoordsout, deck.outc.data(),
                                 d.output_domain_local_nx[g], s.nY, d.output_domain_start[g], d.output_domain_end[g]);
        const std::size_t sample_bytes = static_cast<std::size_t>(count) * sizeof(float);
        out.genout_local[g] = static_cast<float*>(gpu::device_malloc(sample_bytes));
        require_allocation(out.genout_local[g], sample_bytes, "genout_local", on_gpu(g));
        out.outc_local[g] = static_cast<int*>(gpu::device_malloc(list_bytes));
        require_allocation(out.outc_local[g], list_bytes, "outc_local", on_gpu(g));
        gpu::memcpy_host_to_device(out.outc_local[g], out.outc_local_host[g], list_bytes);
        const std::size_t index_bytes = static_cast<std::size_t>(count) * sizeof(int);
        out.genout_index[g] = static_cast<int*>(gpu::device_malloc(index_bytes));
        require_allocation(out.genout_index[g], index_bytes, "genout_index", on_gpu(g));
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

// This process's stretch of every frame: the samples of its devices, which
// follow those of the devices before them in the run. The last process's
// stretch also holds the frame's tail of points no device samples, which
// reads 0.
FramePart frame_part(const DeckScalars& s, const HostDeck& deck, const GpuDecomposition& d, const OutputPoints& out)
{
    FramePart part;
    part.frame_floats = static_cast<std::size_t>(s.ncoordsout > 0 ? s.ncoordsout : 0);
    part.first = static_cast<std::size_t>(
        count_coordsout_local(deck.outc.data(), s.ncoordsout, s.nX, s.nY, 0, d.output_domain_start[0]));
    for (int g = 0; g < d.num_gpus; ++g) {
        part.count += static_cast<std::size_t>(out.output_count[g]);
    }
    if (!has_right_neighbour(d, d.num_gpus - 1)) {
        part.count = part.frame_floats - part.first;
    }
    return part;
}

// Opens genout.dat, runs the steps and writes their frames; returns the
// run's exit status once the writer has stopped.
int run_steps(const DeckScalars& s, const GpuDecomposition& d, const FramePart& part, OutputPoints& out,
              TimeStepper& step)
{
    FloatWriterContext writer;
    if (init_float_writer(&writer, "genout.dat", part) != 0) {
        ranks::agree_on_problems({std::string("Failed to initialize float writer: ") + std::strerror(errno)});
        return 1;
    }
    std::thread writer_thread(float_writer_thread, &writer);

    std::printf("Starting time stepping loop...\n");
    std::printf("Progress :      ");

    const bool exchanges = d.total_gpus >= 2;
    for (int t = 0; t < s.nT; ++t) {
        show_progress(t, s.nT);
        step.impose_sources(t);
        step.update_velocity_halos();
        step.update_velocity_bodies();
        if (exchanges) {
            step.exchange_velocity();
        }
        step.wait_for_compute_streams();
        step.update_pressure_halos();
        step.update_pressure_bodies();
        if (exchanges) {
            step.exchange_pressure();
        }
        step.wait_for_compute_streams();
        if (t % s.modT == 0) {
            step.sample_frame(t, out);
            fill_float_buffer(&writer, out.genout_frame, part.count, t == s.nT - 1 ? 1 : 0);
        }
        step.shift_time_levels();
        step.wait_for_devices();
    }

    std::printf("\nDone.\n");
    std::fflush(stdout);
    request_float_writer_stop(&writer);
    writer_thread.join();
    cleanup_float_writer(&writer);
    return float_writer_exit_status(&writer, "genout.dat");
}

}  // namespace

int run_time_loop(const DeckScalars& s, const HostDeck& deck, const GpuDecomposition& d, GpuArrays& a,
                  GpuStreams& st)
{
    // Everything the loop allocates comes first: a process that runs out of
    // memory ends the run before genout.dat is opened (and so before an
    // earlier result is lost), and the others learn of it below.
    OutputPoints out;
    prepare_output_points(s, deck, d, out);
    const FramePart part = frame_part(s, deck, d, out);
    const std::size_t frame_bytes = part.count * sizeof(float);
    out.genout_frame = static_cast<float*>(gpu::malloc_host(frame_bytes));
    require_allocation(out.genout_frame, frame_bytes, "genout_frame", "in page-locked host memory");
    if (frame_bytes > 0) {
        std::memset(out.genout_frame, 0, frame_bytes);
    }
    int status = 1;
    {
        TimeStepper step(s, deck, d, a, st, preferred_time_level_shift());
        if (ranks::agree_on_problems({})) {
            return 1;
        }
        status = run_steps(s, d, part, out, step);
    }
    gpu::free_host(out.genout_frame);
    release_output_points(d, out);
    release_devices(d, a, st);
    return status;
}

}  // namespace quillow
