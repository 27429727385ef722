#pragma once

// End of a time step: level0[i] = level1[i] for every element of one
// two-level array.

#include "../../../../common/host_device.h"

namespace quillow {

struct ProceedTimeArgs {
    float* level0;
    const float* level1;
    int level_size;
};

QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE void proceed_time_point(const ProceedTimeArgs& a, int i)
{
    if (i < a.level_size) {
        a.level0[i] = a.level1[i];
    }
}

}  // namespace quillow
