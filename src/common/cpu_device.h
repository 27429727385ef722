#pragma once

// What the CPU backend's kernel launchers need from the virtual devices.
//
// Virtual devices run stream work at the moment it is issued, in issue order.
// That order respects every stream's order and every host wait, so it is one
// of the executions a GPU may perform; a program whose results depend on the
// execution order is wrong on a GPU whatever this backend shows. Parallelism
// lives inside a launch: the columns of a launch are shared among the host
// threads (OpenMP), each thread sweeping whole columns so that the rows, which
// are contiguous in memory, form vectorisable inner loops.

#include "gpu_runtime.h"

namespace gpu::cpu {

// Checks that stream belongs to the current device, as a GPU runtime requires
// of a launch, and aborts with a message naming the kernel otherwise.
void check_launch_stream(Stream stream, const char* kernel_name);

template <class ColumnBody>
void for_each_column(int begin, int end, ColumnBody body)
{
#pragma omp parallel for schedule(static)
    for (int x = begin; x < end; ++x) {
        body(x);
    }
}

template <class ItemBody>
void for_each_item(int count, ItemBody body)
{
    for (int i = 0; i < count; ++i) {
        body(i);
    }
}

}  // namespace gpu::cpu
