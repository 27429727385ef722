#pragma once

// Whole-field statistics of one point, after the step's pressure update, with
// p the new pressure (level 1) at the point:
//
//   p_max' = p  if p > p_max or p is NaN, else p_max
//   p_min' = p  if p < p_min or p is NaN, else p_min
//   p_sum_of_squares' = fma(p, p, p_sum_of_squares)
//
// and on the first step accumulated p_max' = p_min' = p and
// p_sum_of_squares' = fma(p, p, 0). A NaN, once met, stays in the maximum and
// the minimum, so that a point that went wrong shows in the maps.
//
// The statistics are arrays of the device's slab laid out like one level of
// pressure. A launch covers the device's piece of the record region:
// piece_columns columns from slab column piece_local_start, region_rows rows
// from row region_y_begin. Rows within y_margin of the grid's first or last
// row are never updated by the solver and are left alone here, so that their
// statistics stay 0, as the sampling kernels read 0 there. A statistic whose
// array is null is not kept.

#include "../../../../common/host_device.h"
#include "active_threads.h"

namespace quillow {

struct AccumulateFieldArgs {
    const float* pressure_level1;  // level 1 of the device's pressure, element (x, y) at x * nY + y
    float* p_max;
    float* p_min;
    float* p_sum_of_squares;
    int nY;
    int piece_local_start;
    int piece_columns;
    int region_y_begin;
    int region_rows;
    int y_margin;
    int first_step;  // 1: this step starts the statistics afresh
};

// Threads (ix, iy): piece column ix, region row iy.
QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE ActiveThreads2D accumulate_field_active_threads(const AccumulateFieldArgs& a)
{
    const int first_row = a.y_margin - a.region_y_begin;
    const int end_row = a.nY - a.y_margin - a.region_y_begin;
    return {0, a.piece_columns, first_row > 0 ? first_row : 0, end_row < a.region_rows ? end_row : a.region_rows};
}

QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE float running_maximum(float so_far, float p)
{
    return (p > so_far || p != p) ? p : so_far;
}

QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE float running_minimum(float so_far, float p)
{
    return (p < so_far || p != p) ? p : so_far;
}

QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE void accumulate_field_point(const AccumulateFieldArgs& a, int ix, int iy)
{
    const int i = (a.piece_local_start + ix) * a.nY + a.region_y_begin + iy;
    const float p = a.pressure_level1[i];
    if (a.p_max != nullptr) {
        a.p_max[i] = running_maximum(a.first_step ? p : a.p_max[i], p);
    }
    if (a.p_min != nullptr) {
        a.p_min[i] = running_minimum(a.first_step ? p : a.p_min[i], p);
    }
    if (a.p_sum_of_squares != nullptr) {
        a.p_sum_of_squares[i] = fused_multiply_add(p, p, a.first_step ? 0.0f : a.p_sum_of_squares[i]);
    }
}

}  // namespace quillow
