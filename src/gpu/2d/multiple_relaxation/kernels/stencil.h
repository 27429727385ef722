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

namespace quillow {

struct Derivatives {
    float dx;
    float dy;
};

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

// HalfWidth is int, or std::integral_constant<int, M> where a backend wants
// the order loop unrolled at compile time; the arithmetic is the same.
//
// f points at column 0 of the level being read; element (X, y) is f[X*nY + y].
template <class HalfWidth>
QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE Derivatives forward_staggered_derivatives(
    const float* f, int column, int row, int nY, StencilCoefficients weights, HalfWidth half_width, float dX)
{
    const float* at = f + column * nY + row;  // f(X, y)
    float sum_x = 0.0f;
    float sum_y = 0.0f;
    for (int n = 1; n <= static_cast<int>(half_width); ++n) {
        const float c = weights.axial(n);
        const float difference_x = at[n * nY] - at[(1 - n) * nY];
        const float difference_y = at[n] - at[1 - n];
        sum_x = fused_multiply_add(difference_x, c, sum_x);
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
template <class HalfWidth>
QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE Derivatives backward_staggered_derivatives(
    const float* fx, const float* fy, int column, int row, int nY, StencilCoefficients weights, HalfWidth half_width,
    float dX)
{
    const float* at_x = fx + column * nY + row;  // fx(X, y)
    const float* at_y = fy + column * nY + row;  // fy(X, y)
    float sum_x = 0.0f;
    float sum_y = 0.0f;
    for (int n = 1; n <= static_cast<int>(half_width); ++n) {
        const float c = weights.axial(n);
        const float difference_x = at_x[(n - 1) * nY] - at_x[-n * nY];
        const float difference_y = at_y[n - 1] - at_y[-n];
        sum_x = fused_multiply_add(difference_x, c, sum_x);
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
