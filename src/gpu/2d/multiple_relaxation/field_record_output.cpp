#include "field_record_output.h"

#include "../../../common/file_replacement.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace quillow {
namespace {

// The region's map, put together from each device's piece: the piece's
// columns start at device_columns[g], column_stride floats apart, and the
// region's rows start first_row floats into each column.
std::vector<float> gather_region(const FieldAccumulators& pieces, const PerGpu<const float>& device_columns,
                                 int column_stride, int first_row, const GpuDecomposition& d,
                                 const GpuStreams& streams)
{
    int columns = 0;
    for (int g = 0; g < d.num_gpus; ++g) {
        columns += pieces.piece_columns(g);
    }
    const std::size_t rows = static_cast<std::size_t>(pieces.rows);
    std::vector<float> map(static_cast<std::size_t>(columns) * rows);
    for (int g = 0; g < d.num_gpus; ++g) {
        const int piece_columns = pieces.piece_columns(g);
        if (piece_columns == 0) {
            continue;
        }
        gpu::set_device(g);
        float* destination = map.data() + static_cast<std::size_t>(pieces.column_begin[g] - pieces.x_begin) * rows;
        const float* source = device_columns[g] + first_row;
        if (static_cast<std::size_t>(column_stride) == rows) {
            gpu::memcpy_device_to_host_async(destination, source, piece_columns * rows * sizeof(float),
                                             streams.output_stream[g]);
        } else {
            for (int c = 0; c < piece_columns; ++c) {
                gpu::memcpy_device_to_host_async(destination + c * rows,
                                                 source + static_cast<std::size_t>(c) * column_stride,
                                                 rows * sizeof(float), streams.output_stream[g]);
            }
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
    const auto statistic = [&](const PerGpu<float>& arrays) {
        PerGpu<const float> pieces = {};
        for (int g = 0; g < d.num_gpus; ++g) {
            pieces[g] = arrays[g];
        }
        return gather_region(accumulators, pieces, accumulators.rows, 0, d, streams);
    };
    const auto final_state = [&](const PerGpu<const float>& state) {
        PerGpu<const float> columns = {};
        for (int g = 0; g < d.num_gpus; ++g) {
            columns[g] = state[g] + static_cast<std::size_t>(accumulators.column_begin[g] - d.gpu_domain_start[g]) *
                                        static_cast<std::size_t>(s.nY);
        }
        return gather_region(accumulators, columns, s.nY, accumulators.y_begin, d, streams);
    };

    int status = 0;
    for (const FieldRecordMap& record : field_record_maps) {
        if (!request.has(record.bit)) {
            continue;
        }
        std::vector<float> map;
        switch (record.map) {
        case FieldMap::p_max:
            map = statistic(accumulators.p_max);
            break;
        case FieldMap::p_min:
            map = statistic(accumulators.p_min);
            break;
        case FieldMap::p_rms:
            map = statistic(accumulators.p_sum_of_squares);
            for (float& value : map) {
                value = rms_from_sum_of_squares(value, accumulators.accumulated_steps);
            }
            break;
        case FieldMap::p_final:
            map = final_state(final_fields.pressure);
            break;
        case FieldMap::ux_final:
            map = final_state(final_fields.velocity_x);
            break;
        case FieldMap::uy_final:
            map = final_state(final_fields.velocity_y);
            break;
        }
        const std::string file = std::string(record.name) + ".dat";
        const std::string problem = replace_file(file, map.data(), map.size() * sizeof(float));
        if (problem.empty()) {
            std::printf("Wrote %s: %d x %d float32 values, x-major\n", file.c_str(), request.columns(),
                        request.rows());
            continue;
        }
        std::fflush(stdout);
        std::fprintf(stderr,
                     "Error: %s could not be written (%s). An earlier %s, if there was one, is left as it was; make "
                     "room in the deck directory or let the solver write there, and run again.\n",
                     file.c_str(), problem.c_str(), file.c_str());
        status = 1;
    }
    std::fflush(stdout);
    return status;
}

}  // namespace quillow
