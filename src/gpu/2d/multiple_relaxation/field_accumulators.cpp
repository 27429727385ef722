#include "field_accumulators.h"

#include "../../../common/allocation_failure.h"

#include <algorithm>

namespace quillow {

FieldAccumulators setup_field_accumulators(const FieldRecordRequest& request, const GpuDecomposition& d,
                                           const GpuStreams& streams)
{
    FieldAccumulators accumulators;
    accumulators.start_step = request.start_step;
    accumulators.x_begin = request.x_begin;
    accumulators.y_begin = request.y_begin;
    accumulators.rows = request.rows();
    for (int g = 0; g < d.num_gpus; ++g) {
        accumulators.column_begin[g] = std::clamp(d.output_domain_start[g], request.x_begin, request.x_end);
        accumulators.column_end[g] = std::clamp(d.output_domain_end[g], request.x_begin, request.x_end);
    }
    const struct {
        FieldRecordBit bit;
        PerGpu<float>& arrays;
        const char* name;
    } statistics[] = {
        {record_p_max, accumulators.p_max, "p_max"},
        {record_p_min, accumulators.p_min, "p_min"},
        {record_p_rms, accumulators.p_sum_of_squares, "p_rms"},
    };
    for (int g = 0; g < d.num_gpus; ++g) {
        const std::size_t bytes =
            static_cast<std::size_t>(accumulators.piece_columns(g)) * static_cast<std::size_t>(accumulators.rows) *
            sizeof(float);
        if (bytes == 0) {
            continue;
        }
        gpu::set_device(g);
        for (const auto& statistic : statistics) {
            if (!request.has(statistic.bit)) {
                continue;
            }
            statistic.arrays[g] = static_cast<float*>(gpu::malloc_async(bytes, streams.body_stream[g]));
            require_allocation(statistic.arrays[g], bytes, statistic.name, on_gpu(g));
            // Rows the solver never updates keep these zeros.
            gpu::memset_async(statistic.arrays[g], 0, bytes, streams.body_stream[g]);
        }
        gpu::stream_synchronize(streams.body_stream[g]);
    }
    return accumulators;
}

void release_field_accumulators(const GpuDecomposition& d, FieldAccumulators& accumulators)
{
    for (int g = 0; g < d.num_gpus; ++g) {
        gpu::set_device(g);
        for (PerGpu<float>* arrays : {&accumulators.p_max, &accumulators.p_min, &accumulators.p_sum_of_squares}) {
            if ((*arrays)[g] != nullptr) {
                gpu::device_free((*arrays)[g]);
                (*arrays)[g] = nullptr;
            }
        }
    }
}

}  // namespace quillow
