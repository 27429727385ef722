#pragma once

// The end of a run with whole-field records: every map the deck asks for is
// gathered from the devices into one map of the record region, x-major like
// the deck's maps (column after column, y fastest), and written as raw
// float32 to <name>.dat beside genout.dat.

#include "decomposition.h"
#include "deck.h"
#include "device_state.h"
#include "field_accumulators.h"
#include "field_record_request.h"

namespace quillow {

// Device g's final state: time level 0 of its slab arrays after the last step.
struct FinalFields {
    PerGpu<const float> pressure = {};
    PerGpu<const float> velocity_x = {};
    PerGpu<const float> velocity_y = {};
};

// The RMS pressure of a point from its sum of squares over the given number
// of steps, in single precision: sqrt(sum / steps), both operations
// correctly rounded.
float rms_from_sum_of_squares(float sum_of_squares, int steps);

// Writes each map so that an earlier file of the same name is replaced only
// by a complete new one, and says so on standard output. Returns 0, or 1
// after a message on standard error for every map that could not be written
// (the others are still written).
int write_field_records(const FieldRecordRequest& request, const FieldAccumulators& accumulators,
                        const FinalFields& final_fields, const DeckScalars& scalars,
                        const GpuDecomposition& decomposition, const GpuStreams& streams);

}  // namespace quillow
