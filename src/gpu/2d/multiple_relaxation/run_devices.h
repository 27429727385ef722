#pragma once

// Which devices of the run are this process's. Each process offers the
// devices it can use (at most max_gpus); the run takes them in process
// order, as many as the grid gives a share of at least 2*halo_width columns,
// so a run in one process uses the devices usable_gpu_count allows.

#include "problems.h"

namespace quillow {

struct RunDevices {
    int total = 0;  // devices of the whole run
    int first = 0;  // this process's first device, in the run's numbering
    int count = 0;  // this process's devices
};

// reported_devices: the devices this process found. Adds a message to
// problems when this process has no device or the grid leaves it none; every
// process of the run must call it.
RunDevices plan_run_devices(int nX, int reported_devices, Problems& problems);

}  // namespace quillow
