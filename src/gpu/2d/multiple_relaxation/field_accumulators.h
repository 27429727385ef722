#pragma once

// The device state of the whole-field records: per device, the statistics of
// the step's new pressure (maximum, minimum, sum of squares) over the part of
// the record region that lies in the device's own share of columns, and how
// many steps they hold. Each statistic is one array of the device's slab,
// laid out like one time level of its state (element (x, y) at x * nY + y,
// slab-local x); points outside the piece stay 0. A checkpoint carries the
// arrays like the state; the step count follows from the step it resumes.

#include "decomposition.h"
#include "deck.h"
#include "device_state.h"
#include "field_record_request.h"

#include <vector>

namespace quillow {

// One statistic: its name in a checkpoint and its array on every device.
struct FieldStatistic {
    const char* name;
    float** arrays;  // a PerGpu table
};

struct FieldAccumulators {
    int records = 0;  // FieldRecordBit values of the request
    // Null where the request does not ask for the statistic.
    PerGpu<float> p_max = {};
    PerGpu<float> p_min = {};
    PerGpu<float> p_sum_of_squares = {};
    // The region: columns from x_begin, rows [y_begin, y_begin + rows).
    // Device g's piece: global columns [column_begin[g], column_end[g]) of
    // it, empty where the device's share and the region do not meet.
    int x_begin = 0;
    int y_begin = 0;
    int rows = 0;
    int column_begin[max_gpus] = {};
    int column_end[max_gpus] = {};
    // The first step the statistics take in, and how many steps they hold.
    int start_step = 0;
    int accumulated_steps = 0;

    int piece_columns(int g) const { return column_end[g] - column_begin[g]; }
    // The statistics the request asks for.
    std::vector<FieldStatistic> statistics();
    // Steps held when a run carries on before step next_step.
    void resume_before(int next_step);
};

// Allocates and zeroes, on every device's body stream, the statistics the
// request asks for, and waits for them. Allocates nothing when it asks for
// none.
FieldAccumulators setup_field_accumulators(const FieldRecordRequest& request, const DeckScalars& scalars,
                                           const GpuDecomposition& decomposition, const GpuStreams& streams);

void release_field_accumulators(const GpuDecomposition& decomposition, FieldAccumulators& accumulators);

}  // namespace quillow
