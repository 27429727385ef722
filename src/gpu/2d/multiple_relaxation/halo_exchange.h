#pragma once

// Copies, for one two-level array, the level-1 strips at the ends of every
// device's share into the halo columns of its neighbours, device to device.
// Only enqueues the copies, each on the stream of the sending device.

#include "../../../common/gpu_runtime.h"

namespace quillow {

void exchange_halos_async(float* const arrays[], const int local_nx[], const gpu::Stream streams[], int num_gpus,
                          int ny, int halo_width);

}  // namespace quillow
