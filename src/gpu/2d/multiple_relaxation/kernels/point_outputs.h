#pragma once

// What a field kernel writes at a point: N new values, each into level 1 of
// one of its two-level arrays at the point's level-1 index. Computing the
// values and storing them are apart so that a backend may gather a run of
// points' values first and then write them out in one sweep (the CPU backend
// streams them past the caches); the values are the same either way.

#include "../../../../common/host_device.h"

namespace quillow {

template <int N>
struct FieldValues {
    float value[N];
};

template <int N>
struct FieldOutputs {
    float* array[N];
};

// Level-1 index of thread (ix, y) of a field kernel's launch.
template <class FieldArgs>
QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE int level1_index(const FieldArgs& a, int ix, int y)
{
    return (ix + a.region_local_start + a.level_offset) * a.nY + y;
}

template <int N>
QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE void store_values(const FieldOutputs<N>& outputs, int index,
                                                           const FieldValues<N>& values)
{
    for (int k = 0; k < N; ++k) {
        outputs.array[k][index] = values.value[k];
    }
}

}  // namespace quillow
