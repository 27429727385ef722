#pragma once

// The device state of the whole-field records: per device, the statistics of
// the part of the record region that lies in the device's own share of
// columns, and how far the statistics have come. Each piece is stored column
// after column of the region's rows (row fastest), so the pieces of devices
// 0, 1, ... follow one another in the region's map as their shares do.
// Together with the step counters these arrays are all a checkpoint needs to
// carry the statistics across a restart.

#include "decomposition.h"
#include "deck.h"
#include "device_state.h"
#include "field_record_request.h"

namespace quillow {

struct FieldAccumulators {
    // Null where the deck does not ask for the statistic.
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
};

// Allocates and zeroes each device's pieces of the statistics the request
// asks for, on its body stream, and waits for them. Allocates nothing when
// the request asks for no statistic.
FieldAccumulators setup_field_accumulators(const FieldRecordRequest& request, const GpuDecomposition& decomposition,
                                           const GpuStreams& streams);

void release_field_accumulators(const GpuDecomposition& decomposition, FieldAccumulators& accumulators);

}  // namespace quillow
