#include "time_loop.h"

#include "../../../common/allocation_failure.h"
#include "../../../common/float_writer.h"
#include "../../../common/value_scan.h"
#include "checkpoint_keeper.h"
#include "field_record_output.h"
#include "frame_layout.h"
#include "stop_signals.h"
#include "time_step.h"

#include <chrono>
#include <csignal>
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

// The first sample of the frame, as the devices gathered it, that is not
// finite, with the grid point it was taken at; step stays -1 when every
// sample is finite. Points no device samples leave 0 in the frame, so only
// the devices' shares are looked at.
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
    const std::string kept = writer.output_failed == 0 ?
                                 " genout.dat holds the " + std::to_string(writer.frames_written) + " frames before it." :
                                 "";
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

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Loads the checkpoint into the devices; false (with the reason printed) when
// it cannot be used.
bool resume(const DeckScalars& s, const GpuDecomposition& d, const CheckpointHeader& checkpoint,
            const TimeStepper& step)
{
    const auto started = std::chrono::steady_clock::now();
    std::string problem;
    const bool loaded = load_checkpoint_arrays(checkpoint, s, d, step.checkpoint_arrays(), problem);
    std::fflush(stdout);
    if (!loaded) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return false;
    }
    std::fprintf(stderr,
                 "Resuming from %s after %d of %d steps, keeping the first %lld frames of genout.dat (loaded in "
                 "%.1f s).\n",
                 checkpoint_path, checkpoint.position.next_step, s.nT, checkpoint.position.frames,
                 seconds_since(started));
    return true;
}

// The end of a run stopped by signal: what was saved and how to carry on.
int report_stop(int signal, int next_step, const DeckScalars& s, const CheckpointSaved& saved,
                const CheckpointKeeper& keeper)
{
    std::printf("\n");
    std::fflush(stdout);
    if (saved.ok) {
        std::fprintf(stderr,
                     "Stopped by %s after %d of %d steps: checkpoint saved in %s (%.1f MB in %.1f s). Run again in "
                     "this directory to continue.\n",
                     stop_signal_name(signal), next_step, s.nT, checkpoint_path, static_cast<double>(saved.bytes) / 1e6,
                     saved.seconds);
        return exit_status_stopped;
    }
    const std::string carry_on =
        keeper.last_saved_step() > 0 ?
            "A run in this directory resumes from the checkpoint saved after " +
                std::to_string(keeper.last_saved_step()) + " steps." :
            "A run in this directory starts again from step 0.";
    std::fprintf(stderr, "Error: stopped by %s after %d of %d steps, but no checkpoint could be saved: %s. %s\n",
                 stop_signal_name(signal), next_step, s.nT, saved.error.c_str(), carry_on.c_str());
    return 1;
}

// The end of a complete run: the field records the deck asks for, from the
// statistics and the final state. Returns 0, or 1 when one could not be
// written.
int write_records(const DeckScalars& s, const GpuDecomposition& d, const GpuArrays& a, GpuStreams& st,
                  const FieldRecordRequest& records, const FieldAccumulators& fields, const TimeStepper& step)
{
    FinalFields final_fields;
    for (int g = 0; g < d.num_gpus; ++g) {
        final_fields.pressure[g] = step.current_state(a.pressure, g);
        final_fields.velocity_x[g] = step.current_state(a.velocity_x, g);
        final_fields.velocity_y[g] = step.current_state(a.velocity_y, g);
    }
    return write_field_records(records, fields, final_fields, s, d, st);
}

int run_steps(const DeckScalars& s, const HostDeck& deck, const GpuDecomposition& d, const GpuArrays& a,
              GpuStreams& st, const Checkpointing& c, const FieldRecordRequest& records, FieldAccumulators& fields,
              TimeStepper& step)
{
    int first_step = 0;
    if (c.resume_from) {
        if (!resume(s, d, *c.resume_from, step)) {
            return 1;
        }
        first_step = c.resume_from->position.next_step;
        fields.resume_before(first_step);
    } else {
        // genout.dat starts anew, which leaves any checkpoint here nothing to
        // carry on.
        remove_checkpoint();
    }

    FloatWriterContext writer;
    const std::size_t frame_bytes = static_cast<std::size_t>(s.ncoordsout > 0 ? s.ncoordsout : 0) * sizeof(float);
    const int writer_ready =
        c.resume_from ? init_float_writer_keeping(&writer, "genout.dat", frame_bytes,
                                                  static_cast<int>(c.resume_from->position.frames)) :
                        init_float_writer(&writer, "genout.dat", frame_bytes);
    if (writer_ready != 0) {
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

    FrameLayout layout(s, deck, d, c.resume_from ? c.resume_from->position.frame_layout_devices : d.num_gpus);
    CheckpointKeeper keeper(s, d, st, c, step, writer, layout);
    int stop_status = 0;
    NonFiniteSample non_finite;
    stop_after_step_on_signal();
    for (int t = first_step; t < s.nT; ++t) {
        if (t == c.settings.signal_at_step) {
            std::raise(SIGTERM);
        }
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
        if (records.accumulates() && t >= fields.start_step) {
            step.accumulate_fields();
        }
        if (t % s.modT == 0) {
            step.sample_frame(out);
            non_finite = first_non_finite_sample(t, out, d);
            if (non_finite.step >= 0) {
                break;
            }
            fill_float_buffer(&writer, layout.arrange(out.genout_frame),
                              static_cast<std::size_t>(s.ncoordsout > 0 ? s.ncoordsout : 0), t == s.nT - 1 ? 1 : 0);
        }
        step.shift_time_levels();
        step.wait_for_devices();

        const int next_step = t + 1;
        if (next_step == s.nT) {
            // Complete: a stop asked for now has nothing left to save.
            break;
        }
        if (requested_stop_signal() == 0 && !keeper.due(next_step)) {
            continue;
        }
        const CheckpointSaved saved = keeper.save(next_step);
        // A stop asked for during a save on schedule needs no second one.
        if (const int signal = requested_stop_signal(); signal != 0) {
            stop_status = report_stop(signal, next_step, s, saved, keeper);
            break;
        }
        keeper.report_scheduled(saved, next_step);
    }

    if (stop_status == 0) {
        std::printf(non_finite.step < 0 ? "\nDone.\n" : "\n");
        std::fflush(stdout);
    }
    gpu::free_host(out.genout_frame);
    request_float_writer_stop(&writer);
    writer_thread.join();
    cleanup_float_writer(&writer);
    release_output_points(d, out);
    const int output_status = float_writer_exit_status(&writer, "genout.dat");
    if (non_finite.step >= 0) {
        // Carried on from, a checkpoint of this deck would blow up alike; and
        // the field records of a blown-up field say nothing.
        remove_checkpoint();
        report_non_finite(non_finite, writer);
        return 1;
    }
    // A stopped run has statistics of part of its steps only: it writes none.
    const int records_status = stop_status == 0 && records.any() ? write_records(s, d, a, st, records, fields, step) : 0;
    if ((output_status != 0 || records_status != 0) && stop_status == 0 && keeper.last_saved_step() > 0) {
        std::fprintf(stderr,
                     "The checkpoint saved after %d steps stays in place: once %s can be written, run again in this "
                     "directory to carry on from there.\n",
                     keeper.last_saved_step(), output_status != 0 ? "genout.dat" : "the field records");
    }
    if (output_status != 0 || records_status != 0) {
        return 1;
    }
    if (stop_status == 0) {
        remove_checkpoint();
    }
    return stop_status;
}

}  // namespace

int run_time_loop(const DeckScalars& s, const HostDeck& deck, const GpuDecomposition& d, GpuArrays& a,
                  GpuStreams& st, const Checkpointing& checkpointing, const FieldRecordRequest& records,
                  FieldAccumulators& fields, TimeLevelShift time_level_shift)
{
    int status = 0;
    {
        TimeStepper step(s, deck, d, a, fields, st, time_level_shift);
        status = run_steps(s, deck, d, a, st, checkpointing, records, fields, step);
    }
    release_field_accumulators(d, fields);
    release_devices(d, a, st);
    return status;
}

}  // namespace quillow
