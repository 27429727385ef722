#pragma once

// Hard sources and points held at zero, on time level 0 of pressure. One
// thread per listed point; a launch writes only the points whose global
// column lies in its region [region_start, region_end):
//   inject_source:      pressure(x, y) = icmat[i*nTic + step_index]
//   inject_source_zero: pressure(x, y) = +0

#include "../../../../common/host_device.h"

namespace quillow {

struct InjectSourceArgs {
    float* pressure;
    const int* icc;
    const float* icmat;
    int ncoords;
    int step_index;
    int nY;
    int nTic;
    int region_start;
    int region_end;
    int gpu_domain_start;
    int gpu_domain_local_nx;  // kept in the argument list; no point needs it
    int halo_width;           // likewise
};

struct InjectSourceZeroArgs {
    float* pressure;
    const int* icczero;
    int ncoordszero;
    int nY;
    int region_start;
    int region_end;
    int gpu_domain_start;
    int gpu_domain_local_nx;  // kept in the argument list; no point needs it
};

QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE void inject_source_point(const InjectSourceArgs& a, int i)
{
    if (i >= a.ncoords) {
        return;
    }
    const int x = a.icc[2 * i];
    if (x < a.region_start || x >= a.region_end) {
        return;
    }
    const int y = a.icc[2 * i + 1];
    a.pressure[(x - a.gpu_domain_start) * a.nY + y] = a.icmat[i * a.nTic + a.step_index];
}

QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE void inject_source_zero_point(const InjectSourceZeroArgs& a, int i)
{
    if (i >= a.ncoordszero) {
        return;
    }
    const int x = a.icczero[2 * i];
    if (x < a.region_start || x >= a.region_end) {
        return;
    }
    const int y = a.icczero[2 * i + 1];
    a.pressure[(x - a.gpu_domain_start) * a.nY + y] = 0.0f;
}

}  // namespace quillow
