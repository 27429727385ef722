#pragma once

// Map-indexed staggered first derivatives.
//
// The weights at a point are column m = dcmap(point) of the coefficient table
// dmap, entry [n][j][m] at (2n + j)*ndmap + m: axial weights c_n = [n][0][m]
// for n = 1..M and one transverse weight c_t = [1][1][m].
//
// Forward stagger (derivatives centred between X and X+1, y and y+1):
//   Sx = sum_n fma(f(X+n, y) - f(X-n+1, y), c_n, Sx)
//   Sy = sum_n fma(c_n, f(X, y+n) - f(X, y-n+1), Sy)
//   Tx = ((f(X+1,y+1) - f(X,y+1)) + f(X+1,y-1)) - f(X,y-1)
//   Ty = ((f(X+1,y+1) - f(X+1,y)) + f(X-1,y+1)) - f(X-1,y)
//   Dx = fma(Tx, c_t, Sx) / dX,  Dy = fma(c_t, Ty, Sy) / dX
// Backward stagger (centred between X-1 and X, y-1 and y), of fx and fy:
//   Sx = sum_n fma(fx(X+n-1, y) - fx(X-n, y), c_n, Sx)
//   Sy = sum_n fma(c_n, fy(X, y+n-1) - fy(X, y-n), Sy)
//   Tx = ((fx(X,y+1) - fx(X-1,y+1)) + fx(X,y-1)) - fx(X-1,y-1)
//   Ty = ((fy(X+1,y) - fy(X+1,y-1)) + fy(X-1,y)) - fy(X-1,y-1)
// Orders are accumulated in ascending n, one fused step each; the operand
// order inside each fma is kept as written although it does not change the
// result. Every other operation rounds on its own.

#include "../../../../common/host_device.h"

#include <type_traits>

namespace quillow {

struct Derivatives {
    float dx;
    float dy;
};

// Entries of one coefficient set in dmap: [n][j] for n = 0..8, j = 0..1.
constexpr int coefficient_set_entries = 18;

struct StencilCoefficients {
    const float* dmap;
    int ndmap;
    int map_value;

    QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE float axial(int order) const
    {
        return dmap[2 * order * ndmap + map_value];
    }
    QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE float transverse() const { return dmap[3 * ndmap + map_value]; }
};

// One order's step of the axial sum Sx at X: the difference of samples n
// columns apart, times the order's weight, fused into the sum. at points at
// f(X, y) (fx(X, y) for the backward stagger) in a field whose columns are nY
// apart.
QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE float forward_axial_x_step(const float* at, int nY, int n, float c,
                                                                   float sum)
{
    return fused_multiply_add(at[n * nY] - at[(1 - n) * nY], c, sum);
}

QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE float backward_axial_x_step(const float* at_x, int nY, int n, float c,
                                                                    float sum)
{
    return fused_multiply_add(at_x[(n - 1) * nY] - at_x[-n * nY], c, sum);
}

// Where the axial sum Sx comes from. Every backend can work it out order by
// order beside Sy. The CPU backend may instead accumulate it over the rows of
// a run beforehand, in passes over a few orders each, with the same steps in
// the same order, and hand each point its sum: where columns lie a multiple
// of 4 KiB apart, the sixteen columns a point reads at once compete for one
// set of the first-level cache, and fewer columns per pass do not.
struct AxialSumInPlace {};

struct AxialSumGiven {
    float sum;
};

// The axial sums of a field kernel's points by row: worked out in place, or
// read from the sums of a run of rows accumulated beforehand.
struct AxialSumsInPlace {
    QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE AxialSumInPlace operator()(int) const { return {}; }
};

struct AxialSumsOfRun {
    const float* sums;
    int first_row;

    QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE AxialSumGiven operator()(int row) const
    {
        return {sums[row - first_row]};
    }
};

// HalfWidth is int, or std::integral_constant<int, M> where a backend wants
// the order loop unrolled at compile time; the arithmetic is the same.
//
// f points at column 0 of the level being read; element (X, y) is f[X*nY + y].
template <class HalfWidth, class AxialSum = AxialSumInPlace>
QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE Derivatives forward_staggered_derivatives(
    const float* f, int column, int row, int nY, StencilCoefficients weights, HalfWidth half_width, float dX,
    AxialSum axial_sum = {})
{
    const float* at = f + column * nY + row;  // f(X, y)
    constexpr bool in_place = !std::is_same_v<AxialSum, AxialSumGiven>;
    float sum_x = 0.0f;
    if constexpr (!in_place) {
        sum_x = axial_sum.sum;
    }
    float sum_y = 0.0f;
    for (int n = 1; n <= static_cast<int>(half_width); ++n) {
        const float c = weights.axial(n);
        if constexpr (in_place) {
            sum_x = forward_axial_x_step(at, nY, n, c, sum_x);
        }
        const float difference_y = at[n] - at[1 - n];
        sum_y = fused_multiply_add(c, difference_y, sum_y);
    }
    const float c_t = weights.transverse();
    const float transverse_x = ((at[nY + 1] - at[1]) + at[nY - 1]) - at[-1];
    const float transverse_y = ((at[nY + 1] - at[nY]) + at[-nY + 1]) - at[-nY];
    sum_x = fused_multiply_add(transverse_x, c_t, sum_x);
    sum_y = fused_multiply_add(c_t, transverse_y, sum_y);
    return {sum_x / dX, sum_y / dX};
}

// fx and fy point at column 0 of the level being read.
template <class HalfWidth, class AxialSum = AxialSumInPlace>
QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE Derivatives backward_staggered_derivatives(
    const float* fx, const float* fy, int column, int row, int nY, StencilCoefficients weights, HalfWidth half_width,
    float dX, AxialSum axial_sum = {})
{
    const float* at_x = fx + column * nY + row;  // fx(X, y)
    const float* at_y = fy + column * nY + row;  // fy(X, y)
    constexpr bool in_place = !std::is_same_v<AxialSum, AxialSumGiven>;
    float sum_x = 0.0f;
    if constexpr (!in_place) {
        sum_x = axial_sum.sum;
    }
    float sum_y = 0.0f;
    for (int n = 1; n <= static_cast<int>(half_width); ++n) {
        const float c = weights.axial(n);
        if constexpr (in_place) {
            sum_x = backward_axial_x_step(at_x, nY, n, c, sum_x);
        }
        const float difference_y = at_y[n - 1] - at_y[-n];
        sum_y = fused_multiply_add(c, difference_y, sum_y);
    }
    const float c_t = weights.transverse();
    const float transverse_x = ((at_x[1] - at_x[-nY + 1]) + at_x[-1]) - at_x[-nY - 1];
    const float transverse_y = ((at_y[nY] - at_y[nY - 1]) + at_y[-nY]) - at_y[-nY - 1];
    sum_x = fused_multiply_add(transverse_x, c_t, sum_x);
    sum_y = fused_multiply_add(c_t, transverse_y, sum_y);
    return {sum_x / dX, sum_y / dX};
}

}  // namespace quillow
