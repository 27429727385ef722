#include "time_loop.h"

#include "../../../common/allocation_failure.h"
#include "../../../common/float_writer.h"
#include "../../../common/value_scan.h"
#include "time_step.h"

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

// Where a run stopped because its field was no longer finite.
struct NonFiniteSample {
    int step = -1;
    int x = 0;
    int y = 0;
    float value = 0.0f;
};

// The first sample of the frame that is not finite, with the grid point it
// was taken at; step stays -1 when every sample is finite. Points no device
// samples leave 0 in the frame, so only the devices' shares are looked at.
NonFiniteSample first_non_finite_sample(int t, const OutputPoints& out, const GpuDecomposition& d)
{
    NonFiniteSample sample;
    int frame_index = 0;
    for (int g = 0; g < d.num_gpus; ++g) {
        const float* share = out.genout_frame + frame_index;
        const long long j = first_unacceptable(share, out.output_count[g], finite_value);
        if (j >= 0) {
            sample.step = t;
            sample.y = out.outc_local_host[g][3 * j + 1];
            sample.x = out.outc_local_host[g][3 * j + 2];
            sample.value = share[j];
            return sample;
        }
        frame_index += out.output_count[g];
    }
    return sample;
}

void report_non_finite(const NonFiniteSample& sample, const FloatWriterContext& writer)
{
    const std::string kept =
        writer.output_failed == 0 ? " genout.dat holds the " + std::to_string(writer.frames_written) + " frames before it." : "";
    std::fflush(stdout);
    std::fprintf(stderr,
                 "Error: the field is no longer finite at step %d: output point (x = %d, y = %d) reads %e. This "
                 "usually means the time step is too large for the medium (see the toolkit's stability check, "
                 "python -m quillow check); a huge source amplitude or a tiny grid spacing does the same.%s\n",
                 sample.step, sample.x, sample.y, static_cast<double>(sample.value), kept.c_str());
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
                  GpuStreams& st, TimeLevelShift time_level_shift)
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
    require_allocation(out.genout_frame, frame_bytes, "genout_frame", "in page-locked host memory");
    if (frame_bytes > 0) {
        std::memset(out.genout_frame, 0, frame_bytes);
    }
    prepare_output_points(s, deck, d, out);

    NonFiniteSample non_finite;
    {
        TimeStepper step(s, deck, d, a, st, time_level_shift);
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
                non_finite = first_non_finite_sample(t, out, d);
                if (non_finite.step >= 0) {
                    break;
                }
                fill_float_buffer(&writer, out.genout_frame, static_cast<std::size_t>(s.ncoordsout > 0 ? s.ncoordsout : 0),
                                  t == s.nT - 1 ? 1 : 0);
            }
            step.shift_time_levels();
            step.wait_for_devices();
        }
    }

    std::printf(non_finite.step < 0 ? "\nDone.\n" : "\n");
    std::fflush(stdout);
    gpu::free_host(out.genout_frame);
    request_float_writer_stop(&writer);
    writer_thread.join();
    cleanup_float_writer(&writer);
    release_output_points(d, out);
    release_devices(d, a, st);
    const int status = float_writer_exit_status(&writer, "genout.dat");
    if (non_finite.step >= 0) {
        report_non_finite(non_finite, writer);
        return 1;
    }
    return status;
}

}  // namespace quillow
