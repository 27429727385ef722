#pragma once

// Velocity update of one point, from time level 0 into level 1.
//
//   (Dx, Dy) = forward staggered derivatives of pressure (level 0)
//   memory_px1' = fma(memory_px1, bpmlx1, apmlx1*Dx)     [apmlx1*Dx rounded first]
//   memory_px2' = fma(memory_px2, bpmlx2, apmlx2*Dx)
//   memory_py1' = fma(memory_py1, bpmlx1, apmlx1*Dy)
//   memory_py2' = fma(memory_py2, bpmlx2, apmlx2*Dy)
//   w = (dT/rho) / fma(p, 1/K, 1)                        [1/K correctly rounded]
//   velocity_x' = fma(((Dx/kappax) + memory_px1') + memory_px2', -w, velocity_x)
//   velocity_y' = fma(((Dy/kappax) + memory_py1') + memory_py2', -w, velocity_y)

#include "../../../../common/host_device.h"
#include "active_threads.h"
#include "point_coefficients.h"
#include "point_outputs.h"
#include "stencil.h"

#include <cstdint>

namespace quillow {

// What the velocity update reads of the model at a point.
struct alignas(32) FdUCoefficients {
    float rho;
    float K;
    float kappax;
    float apmlx1;
    float bpmlx1;
    float apmlx2;
    float bpmlx2;
    int map_value;
};

struct FdUArgs {
    const float* rho;
    const float* K;
    const float* dmap;
    const int* dcmap;
    const float* kappax;
    const float* apmlx1;
    const float* bpmlx1;
    const float* apmlx2;
    const float* bpmlx2;
    const float* pressure;
    float* velocity_x;
    float* velocity_y;
    float* memory_px1;
    float* memory_py1;
    float* memory_px2;
    float* memory_py2;
    int stencil_half_width;
    int level_offset;
    int nX;  // kept in the argument list; no point needs it
    int nY;
    float dX;
    float dT;
    int ndmap;
    int region_start;
    int region_end;
    int region_local_start;
    // Set where the slab's coefficients take few distinct tuples: the tuples,
    // and per point the entry of its own. The maps above are then null.
    const std::uint16_t* coefficient_index;
    const FdUCoefficients* coefficient_table;
};

QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE FdUCoefficients map_coefficients(const FdUArgs& a, int i0)
{
    return {a.rho[i0], a.K[i0], a.kappax[i0], a.apmlx1[i0], a.bpmlx1[i0], a.apmlx2[i0], a.bpmlx2[i0], a.dcmap[i0]};
}

// Thread (ix, y) of a launch updates region column ix, rows away from the
// stencil's reach of the grid's first and last rows.
QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE ActiveThreads2D fd_u_active_threads(const FdUArgs& a)
{
    return {0, a.region_end - a.region_start, a.stencil_half_width, a.nY - a.stencil_half_width};
}

// half_width is a.stencil_half_width, passed apart so that a backend may
// give it as a compile-time constant; coefficients(a, i0) gives the point's
// model values (see point_coefficients.h), axial_sums(y) where the stencil's
// axial sum Sx comes from (see stencil.h).
template <class HalfWidth, class Coefficients, class AxialSums = AxialSumsInPlace>
QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE FieldValues<6> fd_u_values(const FdUArgs& a, int ix, int y,
                                                                 HalfWidth half_width, Coefficients coefficients,
                                                                 AxialSums axial_sums = {})
{
    const int x = ix + a.region_local_start;
    const int i0 = x * a.nY + y;
    const FdUCoefficients& c = coefficients(a, i0);

    const StencilCoefficients weights{a.dmap, a.ndmap, c.map_value};
    const Derivatives d =
        forward_staggered_derivatives(a.pressure, x, y, a.nY, weights, half_width, a.dX, axial_sums(y));

    const float px1 = fused_multiply_add(a.memory_px1[i0], c.bpmlx1, c.apmlx1 * d.dx);
    const float px2 = fused_multiply_add(a.memory_px2[i0], c.bpmlx2, c.apmlx2 * d.dx);
    const float py1 = fused_multiply_add(a.memory_py1[i0], c.bpmlx1, c.apmlx1 * d.dy);
    const float py2 = fused_multiply_add(a.memory_py2[i0], c.bpmlx2, c.apmlx2 * d.dy);

    const float time_over_density = a.dT / c.rho;
    const float inverse_modulus = 1.0f / c.K;
    const float density_correction = fused_multiply_add(a.pressure[i0], inverse_modulus, 1.0f);
    const float w = time_over_density / density_correction;

    const float kappa = c.kappax;
    const float vx = fused_multiply_add(((d.dx / kappa) + px1) + px2, -w, a.velocity_x[i0]);
    const float vy = fused_multiply_add(((d.dy / kappa) + py1) + py2, -w, a.velocity_y[i0]);
    return {{px1, px2, py1, py2, vx, vy}};
}

// One order's step of the axial sum Sx of thread (ix, y), for a backend that
// accumulates Sx in passes beforehand (see stencil.h) and hands it to
// fd_u_values.
template <class Coefficients>
QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE float fd_u_axial_step(const FdUArgs& a, int ix, int y,
                                                              Coefficients coefficients, int order, float sum)
{
    const int x = ix + a.region_local_start;
    const int i0 = x * a.nY + y;
    const StencilCoefficients weights{a.dmap, a.ndmap, coefficients(a, i0).map_value};
    return forward_axial_x_step(a.pressure + i0, a.nY, order, weights.axial(order), sum);
}

// The arrays fd_u_values' results go to, in their order.
QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE FieldOutputs<6> fd_u_outputs(const FdUArgs& a)
{
    return {{a.memory_px1, a.memory_px2, a.memory_py1, a.memory_py2, a.velocity_x, a.velocity_y}};
}

QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE void fd_u_point(const FdUArgs& a, int ix, int y)
{
    store_values(fd_u_outputs(a), level1_index(a, ix, y),
                 fd_u_values(a, ix, y, a.stencil_half_width, CoefficientsOfLaunch{}));
}

}  // namespace quillow
