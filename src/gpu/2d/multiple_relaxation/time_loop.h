#pragma once

#include "checkpoint_keeper.h"
#include "decomposition.h"
#include "deck.h"
#include "device_state.h"
#include "field_accumulators.h"
#include "field_record_request.h"
#include "time_level_shift.h"

namespace quillow {

// Starts the frame writer, runs the time steps on every device with
// halo-first scheduling (from step 0, or from the checkpoint resumed, keeping
// the frames of genout.dat it covers), writes a frame of sampled pressure
// every modT steps to genout.dat, takes every step from the records' start
// step into the whole-field statistics, saves checkpoints when they are due
// and when a signal asks for a stop, then stops the writer, writes the field
// records of a complete run and releases every device resource. A frame
// holding a value that is not finite stops the run before it is written: the
// field has blown up, and every later frame would say nothing more. Returns
// the process exit status: 1 after such a stop or when genout.dat or the
// field records could not be written whole.
int run_time_loop(const DeckScalars& scalars, const HostDeck& deck, const GpuDecomposition& decomposition,
                  GpuArrays& arrays, GpuStreams& streams, const Checkpointing& checkpointing,
                  const FieldRecordRequest& records, FieldAccumulators& fields, TimeLevelShift time_level_shift);

}  // namespace quillow
