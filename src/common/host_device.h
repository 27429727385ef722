#pragma once

// The one place that knows whether a translation unit is compiled by nvcc.
// Per-point arithmetic marked QUILLOW_HOST_DEVICE compiles unchanged as host
// C++ (CPU backend, reference code, tests) and as CUDA device code.
#if defined(__CUDACC__)
#define QUILLOW_HOST_DEVICE __host__ __device__
#define QUILLOW_FORCE_INLINE __forceinline__
#else
#define QUILLOW_HOST_DEVICE
#define QUILLOW_FORCE_INLINE inline __attribute__((always_inline))
#endif

#if defined(__CUDACC__)
#include <math.h>
#include <string.h>
#else
#include <cmath>
#endif

namespace quillow {

// Fused multiply-add with a single rounding. Written out at every place the
// scheme fuses, and nowhere else: the builds forbid the compiler to contract
// a*b+c on its own, so results are the same bits on every backend.
QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE float fused_multiply_add(float a, float b, float c)
{
#if defined(__CUDA_ARCH__)
    return __fmaf_rn(a, b, c);
#else
    return std::fma(a, b, c);
#endif
}

// Reads a record that no thread of the launch writes. On a GPU it goes
// through the read-only data cache in 16-byte pieces, so T must be a multiple
// of 16 bytes long and aligned to 16.
template <class T>
QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE T read_only_load(const T* address)
{
#if defined(__CUDA_ARCH__)
    static_assert(sizeof(T) % sizeof(int4) == 0 && alignof(T) % alignof(int4) == 0);
    int4 pieces[sizeof(T) / sizeof(int4)];
    for (unsigned k = 0; k < sizeof(T) / sizeof(int4); ++k) {
        pieces[k] = __ldg(reinterpret_cast<const int4*>(address) + k);
    }
    T value;
    memcpy(&value, pieces, sizeof(T));
    return value;
#else
    return *address;
#endif
}

}  // namespace quillow
