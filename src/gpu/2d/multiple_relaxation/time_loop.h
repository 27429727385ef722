#pragma once

#include "decomposition.h"
#include "deck.h"
#include "device_state.h"
#include "field_accumulators.h"
#include "field_record_request.h"

namespace quillow {

// Starts the frame writer, runs the nT time steps on every device with
// halo-first scheduling, writes a frame of sampled pressure every modT steps
// to genout.dat and takes every step from the request's start step into the
// whole-field statistics, then stops the writer, writes the field records the
// request asks for and releases every device resource. Returns the process
// exit status.
int run_time_loop(const DeckScalars& scalars, const HostDeck& deck, const GpuDecomposition& decomposition,
                  GpuArrays& arrays, GpuStreams& streams, const FieldRecordRequest& records,
                  FieldAccumulators& accumulators);

}  // namespace quillow
