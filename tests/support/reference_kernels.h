#pragma once

// A slow, plain scalar evaluation of the velocity and pressure updates, for
// comparing the launch paths with. It walks every thread of the launch
// geometry one at a time, applies the kernels' bounds test literally, and
// evaluates each point straight from the scheme's formulas in its own code:
// every fused multiply-add is std::fma, every other operation rounds on its
// own. Only the argument records are shared with the kernels.

#include "gpu_runtime.h"
#include "kernels/fd_p.h"
#include "kernels/fd_u.h"

namespace quillow::reference {

void fd_u(gpu::Dim3 grid, gpu::Dim3 block, const FdUArgs& args);
void fd_p(gpu::Dim3 grid, gpu::Dim3 block, const FdPArgs& args);

}  // namespace quillow::reference
