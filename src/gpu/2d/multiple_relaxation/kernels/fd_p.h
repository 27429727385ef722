#pragma once

// Pressure update of one point, from time level 0 into level 1.
//
//   (Dx, Dy) = backward staggered derivatives of velocity_x, velocity_y (level 1)
//   memory_ux1' = fma(memory_ux1, bpmlu1, apmlu1*Dx)     [apmlu1*Dx rounded first]
//   memory_ux2' = fma(memory_ux2, bpmlu2, apmlu2*Dx)
//   memory_uy1' = fma(memory_uy1, bpmlu1, apmlu1*Dy)
//   memory_uy2' = fma(memory_uy2, bpmlu2, apmlu2*Dy)
//   S = ((((Dx/kappau + Dy/kappau) + memory_ux1') + memory_ux2') + memory_uy1') + memory_uy2'
//   r = S * (K*dT)
//   g = (1 - (beta + beta)) * (1/K)                      [1/K correctly rounded]
//   pressure' = fma(-r, fma(g, p, 1), p)
// i.e. p' = p - dT*K*S*(1 + (1 - 2 beta) p/K).

#include "../../../../common/host_device.h"
#include "active_threads.h"
#include "point_coefficients.h"
#include "point_outputs.h"
#include "stencil.h"

#include <cstdint>

namespace quillow {

// What the pressure update reads of the model at a point.
struct alignas(32) FdPCoefficients {
    float K;
    float beta;
    float kappau;
    float apmlu1;
    float bpmlu1;
    float apmlu2;
    float bpmlu2;
    int map_value;
};

struct FdPArgs {
    const float* K;
    const float* beta;
    const float* dmap;
    const int* dcmap;
    const float* kappau;
    const float* apmlu1;
    const float* bpmlu1;
    const float* apmlu2;
    const float* bpmlu2;
    float* pressure;
    const float* velocity_x;
    const float* velocity_y;
    float* memory_ux1;
    float* memory_uy1;
    float* memory_ux2;
    float* memory_uy2;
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
    const FdPCoefficients* coefficient_table;
};

QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE FdPCoefficients map_coefficients(const FdPArgs& a, int i0)
{
    return {a.K[i0], a.beta[i0], a.kappau[i0], a.apmlu1[i0], a.bpmlu1[i0], a.apmlu2[i0], a.bpmlu2[i0], a.dcmap[i0]};
}

QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE ActiveThreads2D fd_p_active_threads(const FdPArgs& a)
{
    return {0, a.region_end - a.region_start, a.stencil_half_width, a.nY - a.stencil_half_width};
}

// half_width is a.stencil_half_width, passed apart so that a backend may
// give it as a compile-time constant; coefficients(a, i0) gives the point's
// model values (see point_coefficients.h), axial_sums(y) where the stencil's
// axial sum Sx comes from (see stencil.h).
template <class HalfWidth, class Coefficients, class AxialSums = AxialSumsInPlace>
QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE FieldValues<5> fd_p_values(const FdPArgs& a, int ix, int y,
                                                                 HalfWidth half_width, Coefficients coefficients,
                                                                 AxialSums axial_sums = {})
{
    const int x = ix + a.region_local_start;
    const int i0 = x * a.nY + y;
    const FdPCoefficients& c = coefficients(a, i0);

    const StencilCoefficients weights{a.dmap, a.ndmap, c.map_value};
    const Derivatives d = backward_staggered_derivatives(a.velocity_x, a.velocity_y, x + a.level_offset, y, a.nY,
                                                         weights, half_width, a.dX, axial_sums(y));

    const float ux1 = fused_multiply_add(a.memory_ux1[i0], c.bpmlu1, c.apmlu1 * d.dx);
    const float ux2 = fused_multiply_add(a.memory_ux2[i0], c.bpmlu2, c.apmlu2 * d.dx);
    const float uy1 = fused_multiply_add(a.memory_uy1[i0], c.bpmlu1, c.apmlu1 * d.dy);
    const float uy2 = fused_multiply_add(a.memory_uy2[i0], c.bpmlu2, c.apmlu2 * d.dy);

    const float kappa = c.kappau;
    const float divergence = ((((d.dx / kappa + d.dy / kappa) + ux1) + ux2) + uy1) + uy2;

    const float p = a.pressure[i0];
    const float k = c.K;
    const float b = c.beta;
    const float r = divergence * (k * a.dT);
    const float g = (1.0f - (b + b)) * (1.0f / k);
    const float h = fused_multiply_add(g, p, 1.0f);
    const float p_new = fused_multiply_add(-r, h, p);
    return {{ux1, ux2, uy1, uy2, p_new}};
}

// One order's step of the axial sum Sx of thread (ix, y), for a backend that
// accumulates Sx in passes beforehand (see stencil.h) and hands it to
// fd_p_values.
template <class Coefficients>
QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE float fd_p_axial_step(const FdPArgs& a, int ix, int y,
                                                              Coefficients coefficients, int order, float sum)
{
    const int x = ix + a.region_local_start;
    const StencilCoefficients weights{a.dmap, a.ndmap, coefficients(a, x * a.nY + y).map_value};
    return backward_axial_x_step(a.velocity_x + (x + a.level_offset) * a.nY + y, a.nY, order, weights.axial(order),
                                 sum);
}

// The arrays fd_p_values' results go to, in their order.
QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE FieldOutputs<5> fd_p_outputs(const FdPArgs& a)
{
    return {{a.memory_ux1, a.memory_ux2, a.memory_uy1, a.memory_uy2, a.pressure}};
}

QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE void fd_p_point(const FdPArgs& a, int ix, int y)
{
    store_values(fd_p_outputs(a), level1_index(a, ix, y),
                 fd_p_values(a, ix, y, a.stencil_half_width, CoefficientsOfLaunch{}));
}

}  // namespace quillow
