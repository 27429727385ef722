/*
 * Sets up, lists and frees the per-device arrays that collect pressure statistics over a chosen
 * region of the grid. Setup copies the request, cuts the region along the devices' shares, and
 * then allocates through the list that statistics() builds from the record bits, so those bits
 * must be set first.
 */
#include "field_accumulators.h"

#include "../../../common/allocation_failure.h"

#include <algorithm>

namespace quillow {

// The entries point into this object's own tables: writing through arrays[g] changes the member,
// and the list must not outlive the object or be applied to a copy of it.
std::vector<FieldStatistic> FieldAccumulators::statistics()
{
    std::vector<FieldStatistic> kept;
    if ((records & record_p_max) != 0) {
        kept.push_back({"p_max", p_max});
    }
    if ((records & record_p_min) != 0) {
        kept.push_back({"p_min", p_min});
    }
    if ((records & record_p_rms) != 0) {
        kept.push_back({"p_sum_of_squares", p_sum_of_squares});
    }
    return kept;
}

void FieldAccumulators::resume_before(int next_step)
{
    // With start_step = 100, resuming before step 250 means 150 steps are held (100 to 249);
    // resuming before step 40 means none.
    accumulated_steps = std::max(0, next_step - start_step);
}

FieldAccumulators setup_field_accumulators(const FieldRecordRequest& request, const DeckScalars& s,
                                           const GpuDecomposition& d, const GpuStreams& streams)
{
    FieldAccumulators accumulators;
    accumulators.records = request.records;
    accumulators.start_step = request.start_step;
    accumulators.x_begin = request.x_begin;
    accumulators.y_begin = request.y_begin;
    accumulators.rows = request.rows();
    for (int g = 0; g < d.num_gpus; ++g) {
        // Clamping both ends makes a piece empty where share and region do not meet. For shares
        // [0, 34), [34, 67), [67, 100) and region columns [40, 60) the pieces are [40, 40), [40,
        // 60), [60, 60). Using shares, not slabs, keeps overlapping columns from being taken
        // twice.
        accumulators.column_begin[g] = std::clamp(d.output_domain_start[g], request.x_begin, request.x_end);
        accumulators.column_end[g] = std::clamp(d.output_domain_end[g], request.x_begin, request.x_end);
    }
    const std::vector<FieldStatistic> statistics = accumulators.statistics();
    for (int g = 0; g < d.num_gpus && !statistics.empty(); ++g) {
        gpu::set_device(g);
        const std::size_t bytes =
            static_cast<std::size_t>(d.gpu_domain_local_nx[g]) * static_cast<std::size_t>(s.nY) * sizeof(float);
        for (const FieldStatistic& statistic : statistics) {
            // A reference, so that the allocation lands in the accumulators' own table.
            float*& array = statistic.arrays[g];
            array = static_cast<float*>(gpu::malloc_async(bytes, streams.body_stream[g]));
            require_allocation(array, bytes, statistic.name, on_gpu(g));
            // Points outside the piece, and rows the solver never updates,
            // keep these zeros.
            gpu::memset_async(array, 0, bytes, streams.body_stream[g]);
        }
        gpu::stream_synchronize(streams.body_stream[g]);
    }
    return accumulators;
}

// Goes through all three tables whatever was requested and skips null entries; resetting each
// freed pointer means a second call finds nothing left to free.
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
