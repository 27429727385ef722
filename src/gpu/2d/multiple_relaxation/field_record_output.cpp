#include "field_record_output.h"

#include "../../../common/replacing_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace quillow {
namespace {

// The region's map, put together from each device's piece of a slab array
// (element (x, y) at x * nY + y, slab-local x): for every column of the
// piece, the region's rows.
std::vector<float> gather_region(const FieldAccumulators& pieces, const PerGpu<const float>& slab_arrays,
                                 const DeckScalars& s, const GpuDecomposition& d, const GpuStreams& streams)
{
    int columns = 0;
    for (int g = 0; g < d.num_gpus; ++g) {
        columns += pieces.piece_columns(g);
    }
    const std::size_t rows = static_cast<std::size_t>(pieces.rows);
    std::vector<float> map(static_cast<std::size_t>(columns) * rows);
    // Whole columns make the piece one stretch of the slab.
    const int columns_per_copy = pieces.rows == s.nY ? columns : 1;
    for (int g = 0; g < d.num_gpus; ++g) {
        gpu::set_device(g);
        for (int x = pieces.column_begin[g]; x < pieces.column_end[g]; x += columns_per_copy) {
            const int copied = std::min(columns_per_copy, pieces.column_end[g] - x);
            const std::size_t slab_column = static_cast<std::size_t>(x - d.gpu_domain_start[g]);
            gpu::memcpy_device_to_host_async(map.data() + static_cast<std::size_t>(x - pieces.x_begin) * rows,
                                             slab_arrays[g] + slab_column * s.nY + pieces.y_begin,
                                             copied * rows * sizeof(float), streams.output_stream[g]);
        }
        gpu::stream_synchronize(streams.output_stream[g]);
    }
    return map;
}

}  // namespace

float rms_from_sum_of_squares(float sum_of_squares, int steps)
{
    return std::sqrt(sum_of_squares / static_cast<float>(steps));
}

int write_field_records(const FieldRecordRequest& request, const FieldAccumulators& accumulators,
                        const FinalFields& final_fields, const DeckScalars& s, const GpuDecomposition& d,
                        const GpuStreams& streams)
{
    const auto region_of = [&](const auto& slab_arrays) {
        PerGpu<const float> arrays = {};
        for (int g = 0; g < d.num_gpus; ++g) {
            arrays[g] = slab_arrays[g];
        }
        return gather_region(accumulators, arrays, s, d, streams);
    };

    int status = 0;
    for (const FieldRecordMap& record : field_record_maps) {
        if (!request.has(record.bit)) {
            continue;
        }
        std::vector<float> map;
        switch (record.map) {
        case FieldMap::p_max:
            map = region_of(accumulators.p_max);
            break;
        case FieldMap::p_min:
            map = region_of(accumulators.p_min);
            break;
        case FieldMap::p_rms:
            map = region_of(accumulators.p_sum_of_squares);
            for (float& value : map) {
                value = rms_from_sum_of_squares(value, accumulators.accumulated_steps);
            }
            break;
        case FieldMap::p_final:
            map = region_of(final_fields.pressure);
            break;
        case FieldMap::ux_final:
            map = region_of(final_fields.velocity_x);
            break;
        case FieldMap::uy_final:
            map = region_of(final_fields.velocity_y);
            break;
        }
        const std::string path = std::string(record.name) + ".dat";
        ReplacingFile file(path);
        file.write(map.data(), map.size() * sizeof(float));
        if (file.commit()) {
            std::printf("Wrote %s: %d x %d float32 values, x-major\n", path.c_str(), request.columns(),
                        request.rows());
            continue;
        }
        std::fflush(stdout);
        std::fprintf(stderr,
                     "Error: %s could not be written (%s). An earlier %s, if there was one, is left as it was; make "
                     "room in the deck directory or let the solver write there, and run again.\n",
                     path.c_str(), file.error().c_str(), path.c_str());
        status = 1;
    }
    std::fflush(stdout);
    return status;
}

}  // namespace quillow
