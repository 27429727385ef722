#include "time_loop.h"

#include "../../../common/allocation_failure.h"
#include "../../../common/float_writer.h"
#include "../../../common/ranks.h"
#include "../../../common/value_scan.h"
#include "checkpoint_keeper.h"
#include "field_record_output.h"
#include "frame_layout.h"
#include "problems.h"
#include "stop_signals.h"
#include "time_step.h"

#include <cerrno>
#include <climits>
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
    bool here = false;  // whether this process sampled it
    int x = 0;
    int y = 0;
    float value = 0.0f;
};

// The first sample of the frame, as the devices gathered it, that is not
// finite, with the grid point it was taken at; step stays -1 when every
// sample is finite. Points no device samples leave 0 in the frame, so only
// the devices' shares are looked at. Each process looks at its stretch of the
// frame; the first in the whole frame is the run's, and every process learns
// of it, so that all of them stop after the same step.
NonFiniteSample first_non_finite_sample(int t, const OutputPoints& out, const GpuDecomposition& d,
                                        const FramePart& part)
{
    NonFiniteSample sample;
    long long place = LLONG_MAX;
    int frame_index = 0;
    for (int g = 0; g < d.num_gpus && place == LLONG_MAX; ++g) {
        const float* share = out.genout_frame + frame_index;
        const long long j = first_unacceptable(share, out.output_count[g], finite_value);
        if (j >= 0) {
            place = static_cast<long long>(part.first) + frame_index + j;
            sample.y = out.outc_local_host[g][3 * j + 1];
            sample.x = out.outc_local_host[g][3 * j + 2];
            sample.value = share[j];
        }
        frame_index += out.output_count[g];
    }
    const long long first = ranks::min(place);
    if (first != LLONG_MAX) {
        sample.step = t;
        sample.here = place == first;
    }
    return sample;
}

// What the process that sampled it says of the run's first non-finite sample.
std::vector<std::string> non_finite_problem(const NonFiniteSample& sample, const FloatWriterContext& writer)
{
    if (!sample.here) {
        return {};
    }
    const std::string kept = writer.output_failed == 0 ?
                                 " genout.dat holds the " + std::to_string(writer.frames_written) + " frames before it." :
                                 "";
    return {formatted("Error: the field is no longer finite at step %d: output point (x = %d, y = %d) reads %e. This "
                      "usually means the time step is too large for the medium (see the toolkit's stability check, "
                      "python -m quillow check); a huge source amplitude or a tiny grid spacing does the same.%s",
                      sample.step, sample.x, sample.y, static_cast<double>(sample.value), kept.c_str())};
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

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Loads the checkpoint into the devices of every process; false (with the
// reason printed) when it cannot be used.
bool resume(const DeckScalars& s, const GpuDecomposition& d, const CheckpointHeader& checkpoint,
            const TimeStepper& step)
{
    const auto started = std::chrono::steady_clock::now();
    std::string problem;
    const bool loaded = load_checkpoint_arrays(checkpoint, s, d, step.checkpoint_arrays(), problem);
    if (ranks::agree_on_problems(loaded ? std::vector<std::string>{} : std::vector<std::string>{problem})) {
        return false;
    }
    char line[256];
    std::snprintf(line, sizeof line,
                  "Resuming from %s after %d of %d steps, keeping the first %lld frames of genout.dat (loaded in "
                  "%.1f s).",
                  checkpoint_path, checkpoint.position.next_step, s.nT, checkpoint.position.frames,
                  seconds_since(started));
    ranks::note(line);
    return true;
}

// The end of a run stopped by signal: what was saved and how to carry on.
int report_stop(int signal, int next_step, const DeckScalars& s, const CheckpointSaved& saved,
                const CheckpointKeeper& keeper)
{
    std::printf("\n");
    std::fflush(stdout);
    char line[512];
    if (saved.ok) {
        std::snprintf(line, sizeof line,
                      "Stopped by %s after %d of %d steps: checkpoint saved in %s (%.1f MB in %.1f s). Run again in "
                      "this directory to continue.",
                      stop_signal_name(signal), next_step, s.nT, checkpoint_path,
                      static_cast<double>(saved.bytes) / 1e6, saved.seconds);
        ranks::note(line);
        return exit_status_stopped;
    }
    const std::string carry_on =
        keeper.last_saved_step() > 0 ?
            "A run in this directory resumes from the checkpoint saved after " +
                std::to_string(keeper.last_saved_step()) + " steps." :
            "A run in this directory starts again from step 0.";
    ranks::note("Error: stopped by " + std::string(stop_signal_name(signal)) + " after " + std::to_string(next_step) +
                " of " + std::to_string(s.nT) + " steps, but no checkpoint could be saved: " + saved.error + ". " +
                carry_on);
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

// A stop asked for by signal, and whether a checkpoint is due: every process
// of a run sees the same, so that all of them stop, or save, together (a
// signal may reach them during different steps, and their clocks differ).
// One agreement carries both: the highest of 2 * signal + due.
struct StepEnd {
    int stop_signal;
    bool checkpoint_due;
};

StepEnd agreed_step_end(const CheckpointKeeper& keeper, int next_step)
{
    const long long run = ranks::max(2LL * requested_stop_signal() + (keeper.due(next_step) ? 1 : 0));
    return {static_cast<int>(run / 2), run % 2 == 1};
}

// A process holds only its own stretch of each frame, which keeps its place
// only in the layout of the run's own split.
std::vector<std::string> layout_problems(const FrameLayout& layout, const GpuDecomposition& d)
{
    if (layout.is_own() || ranks::count() == 1) {
        return {};
    }
    return {"Error: genout.dat was begun by a run on " + std::to_string(layout.devices()) +
            " devices, and as the output points of outc.dat are not listed by column, its frames lay them out as " +
            std::to_string(layout.devices()) + " devices do, not as the " + std::to_string(d.total_gpus) +
            " devices of this run; a run over several processes cannot keep that layout. Carry it on with " +
            std::to_string(layout.devices()) + " devices in all, or in one process."};
}

int run_steps(const DeckScalars& s, const HostDeck& deck, const GpuDecomposition& d, const GpuArrays& a,
              GpuStreams& st, const Checkpointing& c, const FieldRecordRequest& records, FieldAccumulators& fields,
              TimeStepper& step, OutputPoints& out, const FramePart& part)
{
    FrameLayout layout(s, deck, d, c.resume_from ? c.resume_from->position.frame_layout_devices : d.total_gpus);
    if (ranks::agree_on_problems(layout_problems(layout, d))) {
        return 1;
    }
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
    const int writer_ready =
        c.resume_from ? init_float_writer_keeping(&writer, "genout.dat", part,
                                                  static_cast<int>(c.resume_from->position.frames)) :
                        init_float_writer(&writer, "genout.dat", part);
    if (writer_ready != 0) {
        ranks::agree_on_problems({std::string("Failed to initialize float writer: ") + std::strerror(errno)});
        return 1;
    }
    std::thread writer_thread(float_writer_thread, &writer);

    std::printf("Starting time stepping loop...\n");
    std::printf("Progress :      ");

    CheckpointKeeper keeper(s, d, st, c, step, writer, layout);
    int stop_status = 0;
    NonFiniteSample non_finite;
    stop_after_step_on_signal();
    const bool exchanges = d.total_gpus >= 2;
    for (int t = first_step; t < s.nT; ++t) {
        if (t == c.settings.signal_at_step) {
            std::raise(SIGTERM);
        }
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
        if (records.accumulates() && t >= fields.start_step) {
            step.accumulate_fields();
        }
        if (t % s.modT == 0) {
            step.sample_frame(out);
            non_finite = first_non_finite_sample(t, out, d, part);
            if (non_finite.step >= 0) {
                break;
            }
            fill_float_buffer(&writer, layout.arrange(out.genout_frame), part.count, t == s.nT - 1 ? 1 : 0);
        }
        step.shift_time_levels();
        step.wait_for_devices();

        const int next_step = t + 1;
        if (next_step == s.nT) {
            // Complete: a stop asked for now has nothing left to save.
            break;
        }
        const StepEnd end = agreed_step_end(keeper, next_step);
        if (end.stop_signal == 0 && !end.checkpoint_due) {
            continue;
        }
        const CheckpointSaved saved = keeper.save(next_step);
        // A stop asked for during a save on schedule needs no second one.
        if (const int signal = static_cast<int>(ranks::max(requested_stop_signal())); signal != 0) {
            stop_status = report_stop(signal, next_step, s, saved, keeper);
            break;
        }
        keeper.report_scheduled(saved, next_step);
    }

    if (stop_status == 0) {
        std::printf(non_finite.step < 0 ? "\nDone.\n" : "\n");
        std::fflush(stdout);
    }
    request_float_writer_stop(&writer);
    writer_thread.join();
    cleanup_float_writer(&writer);
    const int output_status = float_writer_exit_status(&writer, "genout.dat");
    if (non_finite.step >= 0) {
        // Carried on from, a checkpoint of this deck would blow up alike; and
        // the field records of a blown-up field say nothing.
        remove_checkpoint();
        ranks::agree_on_problems(non_finite_problem(non_finite, writer));
        return 1;
    }
    // A stopped run has statistics of part of its steps only: it writes none.
    const int records_status = stop_status == 0 && records.any() ? write_records(s, d, a, st, records, fields, step) : 0;
    if ((output_status != 0 || records_status != 0) && stop_status == 0 && keeper.last_saved_step() > 0) {
        ranks::note("The checkpoint saved after " + std::to_string(keeper.last_saved_step()) +
                    " steps stays in place: once " +
                    std::string(output_status != 0 ? "genout.dat" : "the field records") +
                    " can be written, run again in this directory to carry on from there.");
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
        TimeStepper step(s, deck, d, a, fields, st, time_level_shift);
        if (ranks::agree_on_problems({})) {
            return 1;
        }
        status = run_steps(s, deck, d, a, st, checkpointing, records, fields, step, out, part);
    }
    gpu::free_host(out.genout_frame);
    release_output_points(d, out);
    release_field_accumulators(d, fields);
    release_devices(d, a, st);
    return status;
}

}  // namespace quillow
