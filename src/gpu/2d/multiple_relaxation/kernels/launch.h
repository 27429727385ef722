#pragma once

// One host wrapper per kernel. The driver chooses the launch geometry; the
// wrapper hands it, with the kernel's arguments, to the backend: a CUDA kernel
// launch (launch_cuda.cu) or loops over the virtual device (launch_cpu.cpp).

#include "../../../../common/gpu_runtime.h"
#include "accumulate_field.h"
#include "fd_p.h"
#include "fd_u.h"
#include "inject_source.h"
#include "proceed_time.h"
#include "sampling.h"

namespace quillow {

void launch_fd_u(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream, const FdUArgs& args);
void launch_fd_p(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream, const FdPArgs& args);
void launch_inject_source(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream, const InjectSourceArgs& args);
void launch_inject_source_zero(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream,
                               const InjectSourceZeroArgs& args);
void launch_compute_genout_frame_multi(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream,
                                       const ComputeGenoutFrameArgs& args);
void launch_extract_pressure_values(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream,
                                    const ExtractPressureArgs& args);
void launch_proceed_time(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream, const ProceedTimeArgs& args);
void launch_accumulate_field(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream, const AccumulateFieldArgs& args);

}  // namespace quillow
