// quillow: two-dimensional ultrasound propagation in heterogeneous,
// attenuating and nonlinear media on one to eight GPUs (or virtual devices on
// the CPU), or, built with MPI, on the devices of many processes and nodes.
// Started without arguments in the directory of an input deck; the sampled
// pressure goes to genout.dat there. A run stopped by SIGTERM or SIGINT saves
// a checkpoint there, from which the next run carries on.

#include "../../../common/gpu_runtime.h"
#include "../../../common/ranks.h"
#include "checkpoint.h"
#include "decomposition.h"
#include "deck.h"
#include "deck_validation.h"
#include "device_state.h"
#include "field_accumulators.h"
#include "field_record_request.h"
#include "run_devices.h"
#include "run_fingerprint.h"
#include "run_needs.h"
#include "run_settings.h"
#include "stop_signals.h"
#include "time_loop.h"

#include <cstdio>
#include <string>
#include <utility>

using namespace quillow;

namespace {

int run()
{
    stop_at_once_on_signal();

    // A rejected setting or deck stops the run before any memory is sized
    // from it and before genout.dat is opened, so a previous result is left
    // untouched.
    Problems start_problems;
    const RunSettings settings = read_run_settings(start_problems);
    for (std::string& problem : check_deck_file_kinds()) {
        start_problems.push_back(std::move(problem));
    }
    if (report_problems(start_problems)) {
        return 1;
    }

    DeckReadLog read_log;
    const DeckScalars scalars = read_deck_scalars(read_log);
    if (report_problems(check_deck_scalars(scalars, read_log))) {
        return 1;
    }
    Problems record_problems;
    const FieldRecordRequest records = read_field_record_request(scalars, record_problems);
    if (report_problems(record_problems)) {
        return 1;
    }

    gpu::share_node_devices(ranks::node_rank(), ranks::node_count());
    Problems device_problems;
    const RunDevices devices = plan_run_devices(scalars.nX, gpu::get_device_count(), device_problems);
    if (report_problems(device_problems)) {
        return 1;
    }
    std::printf("Number of GPUs: %d\n", devices.total);
    const GpuDecomposition decomposition = decompose_grid(scalars.nX, devices.total, devices.first, devices.count);
    if (report_problems(check_device_slabs(scalars, decomposition))) {
        return 1;
    }
    print_decomposition(scalars.nX, devices.total, stdout);
    if (report_problems(check_deck_file_sizes(scalars, read_log))) {
        return 1;
    }
    report_run_needs(estimate_run_needs(scalars, decomposition, records), scalars, "genout.dat");

    HostDeck deck = read_deck_arrays(scalars, read_log, process_columns(decomposition));
    if (report_problems(check_deck_arrays(scalars, deck, read_log))) {
        return 1;
    }

    // A checkpoint here that this run cannot carry on from stops it too: it
    // may hold hours of work that a run from step 0 would discard.
    Checkpointing checkpointing;
    checkpointing.settings = settings.checkpoints;
    checkpointing.fingerprint = {deck_fingerprint(scalars, deck, records, decomposition), build_fingerprint()};
    Problems checkpoint_problems;
    checkpointing.resume_from =
        find_checkpoint_to_resume(checkpointing.settings, scalars, checkpointing.fingerprint, checkpoint_problems);
    if (report_problems(checkpoint_problems)) {
        return 1;
    }

    GpuArrays arrays;
    GpuStreams streams;
    setup_devices(scalars, deck, decomposition, arrays, streams, settings.table_entry_limit);
    FieldAccumulators accumulators = setup_field_accumulators(records, scalars, decomposition, streams);
    // A process that could not set its devices up has said so (ranks.h):
    // the others end here too.
    if (ranks::agree_on_problems({})) {
        return 1;
    }

    return run_time_loop(scalars, deck, decomposition, arrays, streams, checkpointing, records, accumulators,
                         settings.time_level_shift);
}

}  // namespace

int main()
{
    const std::string not_joined = ranks::start();
    const int status = ranks::agree_on_problems(not_joined.empty() ? Problems{} : Problems{not_joined}) ? 1 : run();
    ranks::finish();
    return status;
}
