#pragma once

// Sampling of level 1 of pressure at a device's output points.
//
// compute_genout_frame_multi (first output step) finds each point's place in
// the slab, samples it and records the index; extract_pressure_values (every
// later output step) gathers at the recorded indices. A point outside the
// device's share or within y_margin rows of the grid's first or last row
// reads 0; it is recorded as index -1 so that later gathers also give 0.

#include "../../../../common/host_device.h"

namespace quillow {

constexpr int unsampled_output_index = -1;

struct ComputeGenoutFrameArgs {
    int* genout_index;
    float* genout_local;
    const float* pressure;
    const int* outc_local;
    int output_count;
    int gpu_domain_local_nx;
    int nY;
    int output_domain_start;
    int output_domain_end;
    int y_margin;
    int offset;
};

struct ExtractPressureArgs {
    const int* genout_index;
    float* genout_local;
    const float* pressure;
    int output_count;
};

QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE void compute_genout_frame_point(const ComputeGenoutFrameArgs& a, int i)
{
    if (i >= a.output_count) {
        return;
    }
    const int share_column = a.outc_local[3 * i];
    const int y = a.outc_local[3 * i + 1];
    const int global_column = a.outc_local[3 * i + 2];
    const int x = share_column + a.offset;
    const int L = a.gpu_domain_local_nx;
    const bool inside = global_column >= a.output_domain_start && global_column < a.output_domain_end && x >= 0 &&
                        x < L && y >= a.y_margin && y < a.nY - a.y_margin;
    if (inside) {
        const int j = (x + L) * a.nY + y;
        a.genout_local[i] = a.pressure[j];
        a.genout_index[i] = j;
    } else {
        a.genout_local[i] = 0.0f;
        a.genout_index[i] = unsampled_output_index;
    }
}

QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE void extract_pressure_point(const ExtractPressureArgs& a, int i)
{
    if (i >= a.output_count) {
        return;
    }
    const int j = a.genout_index[i];
    a.genout_local[i] = j == unsampled_output_index ? 0.0f : a.pressure[j];
}

}  // namespace quillow
