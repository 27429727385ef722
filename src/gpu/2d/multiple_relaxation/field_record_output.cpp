#include "field_record_output.h"

#include "../../../common/ranks.h"
#include "../../../common/replacing_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace quillow {
namespace {

// This process's part of the region's map (all of it in a run of one
// process), put together from each device's piece of a slab array (element
// (x, y) at x * nY + y, slab-local x): for every column of the pieces, from
// the first, the region's rows.
std::vector<float> gather_region(const FieldAccumulators& pieces, const PerGpu<const float>& slab_arrays,
                                 const DeckScalars& s, const GpuDecomposition& d, const GpuStreams& streams)
{
    int columns = 0;
    int first_column = pieces.x_begin;
    for (int g = d.num_gpus - 1; g >= 0; --g) {
        columns += pieces.piece_columns(g);
        if (pieces.piece_columns(g) > 0) {
            first_column = pieces.column_begin[g];
        }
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
            gpu::memcpy_device_to_host_async(map.data() + static_cast<std::size_t>(x - first_column) * rows,
                                             slab_arrays[g] + slab_column * s.nY + pieces.y_begin,
                                             copied * rows * sizeof(float), streams.output_stream[g]);
        }
        gpu::stream_synchronize(streams.output_stream[g]);
    }
    return map;
}

// The tag of the parts other processes send to the first; halo strips and
// checkpoints use others.
constexpr int map_part_tag = 1 << 17;

// One file for the whole region, replaced whole: the first process writes it,
// the others send it their parts, which follow one another in the region's
// column order. Returns the first process's error, on every process; empty
// when the file is in place.
std::string write_map(const std::string& path, const std::vector<float>& part)
{
    const std::vector<long long> sizes = ranks::all_gather(static_cast<long long>(part.size()));
    ranks::Messages messages;
    if (ranks::rank() != 0) {
        messages.send(part.data(), part.size() * sizeof(float), 0, map_part_tag);
        messages.wait_all();
        return ranks::from(0, {});
    }
    ReplacingFile file(path);
    file.write(part.data(), part.size() * sizeof(float));
    std::vector<float> received;
    for (std::size_t r = 1; r < sizes.size(); ++r) {
        received.resize(static_cast<std::size_t>(sizes[r]));
        messages.receive(received.data(), received.size() * sizeof(float), static_cast<int>(r), map_part_tag);
        messages.wait_all();
        file.write(received.data(), received.size() * sizeof(float));
    }
    file.commit();
    return ranks::from(0, file.error());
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
        const std::string error = write_map(path, map);
        if (error.empty()) {
            std::printf("Wrote %s: %d x %d float32 values, x-major\n", path.c_str(), request.columns(),
                        request.rows());
            continue;
        }
        ranks::note("Error: " + path + " could not be written (" + error + "). An earlier " + path +
                    ", if there was one, is left as it was; make room in the deck directory or let the solver write "
                    "there, and run again.");
        status = 1;
    }
    std::fflush(stdout);
    return status;
}

}  // namespace quillow
