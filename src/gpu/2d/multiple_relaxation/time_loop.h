#pragma once

#include "decomposition.h"
#include "deck.h"
#include "device_state.h"

namespace quillow {

// Starts the frame writer, runs the nT time steps on every device with
// halo-first scheduling, writes a frame of sampled pressure every modT steps
// to genout.dat, then stops the writer and releases every device resource.
// Returns the process exit status.
int run_time_loop(const DeckScalars& scalars, const HostDeck& deck, const GpuDecomposition& decomposition,
                  GpuArrays& arrays, GpuStreams& streams);

}  // namespace quillow
