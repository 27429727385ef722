#pragma once

// What a run will take, worked out from the deck's scalars, its field record
// request and the split before anything is allocated: host memory for the
// deck and the frame buffers, memory on each device, and the size of
// genout.dat and of the field record maps. Said on
// standard error, so that a run too large for the machine can be stopped
// before it starts and the console of a good run stays as it was.

#include "decomposition.h"
#include "deck.h"
#include "field_record_request.h"

#include <cstdint>

namespace quillow {

struct RunNeeds {
    std::uint64_t host_bytes = 0;
    // At most: the output lists are counted as if one device sampled every
    // point, and the model as fourteen maps, which a device with coefficient
    // tables (decided once the maps are read) holds in a fraction of that.
    std::uint64_t device_bytes[max_gpus] = {};
    int num_gpus = 0;
    long long frames = 0;
    int field_maps = 0;
    int map_columns = 0;
    int map_rows = 0;
    std::uint64_t output_bytes = 0;  // genout.dat and the field record maps
};

// For scalars and a request that passed their checks.
RunNeeds estimate_run_needs(const DeckScalars& scalars, const GpuDecomposition& decomposition,
                            const FieldRecordRequest& records);

// One line with the needs, and a warning line when the output will not fit
// the free space of the file system that output_path (created or truncated by
// the run) is on.
void report_run_needs(const RunNeeds& needs, const DeckScalars& scalars, const char* output_path);

}  // namespace quillow
