#include "time_loop.h"

#include "../../../common/allocation_failure.h"
#include "../../../common/float_writer.h"
#include "field_record_output.h"
#include "time_step.h"

#include <cstdio>
#include <cstring>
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

}  // namespace

int run_time_loop(const DeckScalars& s, const HostDeck& deck, const GpuDecomposition& d, GpuArrays& a,
                  GpuStreams& st, const FieldRecordRequest& records, FieldAccumulators& accumulators)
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

    FinalFields final_fields;
    {
        TimeStepper step(s, deck, d, a, st, preferred_time_level_shift());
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
            if (records.accumulates() && t >= accumulators.start_step) {
                step.accumulate_fields(accumulators);
            }
            if (t % s.modT == 0) {
                step.sample_frame(t, out);
                fill_float_buffer(&writer, out.genout_frame, static_cast<std::size_t>(s.ncoordsout > 0 ? s.ncoordsout : 0),
                                  t == s.nT - 1 ? 1 : 0);
            }
            step.shift_time_levels();
            step.wait_for_devices();
        }
        for (int g = 0; g < d.num_gpus; ++g) {
            final_fields.pressure[g] = step.current_state(a.pressure, g);
            final_fields.velocity_x[g] = step.current_state(a.velocity_x, g);
            final_fields.velocity_y[g] = step.current_state(a.velocity_y, g);
        }
    }

    std::printf("\nDone.\n");
    std::fflush(stdout);
    gpu::free_host(out.genout_frame);
    request_float_writer_stop(&writer);
    writer_thread.join();
    cleanup_float_writer(&writer);
    int status = float_writer_exit_status(&writer, "genout.dat");
    if (records.any() && write_field_records(records, accumulators, final_fields, s, d, st) != 0) {
        status = 1;
    }
    release_output_points(d, out);
    release_field_accumulators(d, accumulators);
    release_devices(d, a, st);
    return status;
}

}  // namespace quillow
