#pragma once

#include "../../../../common/host_device.h"

namespace quillow {

// The threads of a two-dimensional launch that do work: ix in [x_begin, x_end),
// y in [y_begin, y_end). A GPU kernel tests its own thread against it; the CPU
// backend loops over exactly this rectangle (clipped to the launch), so the
// bounds are stated once for both.
struct ActiveThreads2D {
    int x_begin;
    int x_end;
    int y_begin;
    int y_end;

    QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE bool contains(int ix, int y) const
    {
        return ix >= x_begin && ix < x_end && y >= y_begin && y < y_end;
    }
};

}  // namespace quillow
