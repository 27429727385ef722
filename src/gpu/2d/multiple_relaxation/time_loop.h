#pragma once

#include "checkpoint.h"
#include "checkpoint_settings.h"
#include "decomposition.h"
#include "deck.h"
#include "device_state.h"
#include "run_fingerprint.h"

#include <optional>

namespace quillow {

// How a run uses checkpoints: when it saves them, what they must match, and
// the one it resumes from, if any.
struct Checkpointing {
    CheckpointSettings settings;
    RunFingerprint fingerprint;
    std::optional<CheckpointHeader> resume_from;
};

// Starts the frame writer, runs the time steps on every device with
// halo-first scheduling (from step 0, or from the checkpoint resumed, keeping
// the frames of genout.dat it covers), writes a frame of sampled pressure
// every modT steps to genout.dat, saves checkpoints when they are due and
// when a signal asks for a stop, then stops the writer and releases every
// device resource. Returns the process exit status.
int run_time_loop(const DeckScalars& scalars, const HostDeck& deck, const GpuDecomposition& decomposition,
                  GpuArrays& arrays, GpuStreams& streams, const Checkpointing& checkpointing);

}  // namespace quillow
