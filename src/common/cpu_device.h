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

// Launches smaller than this many elements run on the calling thread: waking
// the other threads would cost more than the work, and far more when the
// machine is busy with other programs.
constexpr long long smallest_parallel_launch = 1 << 16;

// Calls body(x, workspace) for every column x in [begin, end), with a
// workspace of the calling thread's own, from make_workspace() once per launch:
// scratch that a thread's neighbouring columns may share. elements_per_column
// says how much work a column is.
template <class MakeWorkspace, class ColumnBody>
void for_each_column_with(int begin, int end, long long elements_per_column, MakeWorkspace make_workspace,
                          ColumnBody body)
{
    const bool worth_sharing = static_cast<long long>(end - begin) * elements_per_column >= smallest_parallel_launch;
#pragma omp parallel if (worth_sharing)
    {
        auto workspace = make_workspace();
#pragma omp for schedule(static)
        for (int x = begin; x < end; ++x) {
            body(x, workspace);
        }
    }
}

// Calls body(x) for every column x in [begin, end).
template <class ColumnBody>
void for_each_column(int begin, int end, long long elements_per_column, ColumnBody body)
{
    for_each_column_with(begin, end, elements_per_column, [] { return 0; }, [&body](int x, int) { body(x); });
}

template <class ItemBody>
void for_each_item(int count, ItemBody body)
{
    for (int i = 0; i < count; ++i) {
        body(i);
    }
}

}  // namespace gpu::cpu
