// quillow: two-dimensional ultrasound propagation in heterogeneous,
// attenuating and nonlinear media on one to eight GPUs (or virtual devices on
// the CPU). Started without arguments in the directory of an input deck; the
// sampled pressure goes to genout.dat there. A run stopped by SIGTERM or
// SIGINT saves a checkpoint there, from which the next run carries on.

#include "../../../common/gpu_runtime.h"
#include "checkpoint.h"
#include "checkpoint_settings.h"
#include "coefficient_tables.h"
#include "decomposition.h"
#include "deck.h"
#include "deck_validation.h"
#include "device_state.h"
#include "field_accumulators.h"
#include "field_record_request.h"
#include "run_fingerprint.h"
#include "stop_signals.h"
#include "time_loop.h"

#include <cstdio>
#include <cstdlib>

using namespace quillow;

int main()
{
    stop_at_once_on_signal();

    // A rejected deck stops the run before any memory is sized from it and
    // before genout.dat is opened, so a previous result is left untouched.
    DeckReadLog read_log;
    const DeckScalars scalars = read_deck_scalars(read_log);
    if (report_deck_problems(check_deck_scalars(scalars, read_log))) {
        return 1;
    }
    DeckProblems record_problems;
    const FieldRecordRequest records = read_field_record_request(scalars, record_problems);
    if (report_deck_problems(record_problems)) {
        return 1;
    }
    Checkpointing checkpointing;
    DeckProblems setting_problems;
    checkpointing.settings = read_checkpoint_settings(setting_problems);
    const int table_entry_limit = coefficient_tables_allowed(setting_problems) ? most_table_entries : 0;
    if (report_deck_problems(setting_problems)) {
        return 1;
    }

    const int reported_devices = gpu::get_device_count();
    if (reported_devices < 1) {
        std::fprintf(stderr, "Error: no usable GPU was found. quillow needs at least one device.\n");
        return 1;
    }
    const int num_gpus = usable_gpu_count(scalars.nX, reported_devices);
    std::printf("Number of GPUs: %d\n", num_gpus);
    const GpuDecomposition decomposition = decompose_grid(scalars.nX, num_gpus);
    if (report_deck_problems(check_device_slabs(scalars, decomposition))) {
        return 1;
    }
    print_decomposition(decomposition, stdout);

    HostDeck deck = read_deck_arrays(scalars, read_log);
    if (report_deck_problems(check_deck_arrays(scalars, deck, read_log))) {
        return 1;
    }

    // A checkpoint here that this run cannot carry on from stops it too: it
    // may hold hours of work that a run from step 0 would discard.
    checkpointing.fingerprint = {deck_fingerprint(scalars, deck, records), build_fingerprint()};
    DeckProblems checkpoint_problems;
    checkpointing.resume_from =
        find_checkpoint_to_resume(checkpointing.settings, scalars, checkpointing.fingerprint, checkpoint_problems);
    if (report_deck_problems(checkpoint_problems)) {
        return 1;
    }

    GpuArrays arrays;
    GpuStreams streams;
    setup_devices(scalars, deck, decomposition, arrays, streams, table_entry_limit);
    FieldAccumulators accumulators = setup_field_accumulators(records, scalars, decomposition, streams);

    return run_time_loop(scalars, deck, decomposition, arrays, streams, checkpointing, records, accumulators);
}
