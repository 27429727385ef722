#pragma once

// In the CUDA build a gpu::Stream is the cudaStream_t itself, passed through
// the opaque handle type of gpu_runtime.h.

#include "gpu_runtime.h"

#include <cuda_runtime.h>

namespace gpu::cuda {

inline cudaStream_t native_stream(Stream stream)
{
    return reinterpret_cast<cudaStream_t>(stream);
}

inline Stream wrap_stream(cudaStream_t stream)
{
    return reinterpret_cast<Stream>(stream);
}

}  // namespace gpu::cuda
