#pragma once

// Where a field kernel finds the model's values at a point, its coefficients:
// in the per-point maps, or, where a device's slab holds few distinct tuples
// of them, in a small table through a per-point entry index. Either layout
// gives the point the same values, so the per-point arithmetic, written once,
// gives the same bits from both.
//
// Each source is a function object called as source(args, i0) for the point
// at level-0 index i0. A kernel's argument record provides
// map_coefficients(args, i0) for its maps, and coefficient_index and
// coefficient_table, null unless the launch uses a table.

#include "../../../../common/host_device.h"

namespace quillow {

// Whichever layout the launch has: what a GPU thread and the reference use.
struct CoefficientsOfLaunch {
    template <class Args>
    QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE auto operator()(const Args& a, int i0) const
    {
        return a.coefficient_table != nullptr ? read_only_load(a.coefficient_table + a.coefficient_index[i0])
                                              : map_coefficients(a, i0);
    }
};

// The CPU backend decides the layout once per launch and, for a stretch of
// rows it has checked to share a tuple or a coefficient set, passes that, so
// that the values are broadcast rather than gathered point by point.

struct CoefficientsFromMaps {
    template <class Args>
    QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE auto operator()(const Args& a, int i0) const
    {
        return map_coefficients(a, i0);
    }
};

struct CoefficientsFromMapsWithSharedSet {
    int map_value;

    template <class Args>
    QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE auto operator()(const Args& a, int i0) const
    {
        auto coefficients = map_coefficients(a, i0);
        coefficients.map_value = map_value;
        return coefficients;
    }
};

// A reference, so that the compiler reads the entry's members where they are
// used (a vector gather each) instead of copying the entry first.
struct CoefficientsFromTable {
    template <class Args>
    QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE const auto& operator()(const Args& a, int i0) const
    {
        return a.coefficient_table[a.coefficient_index[i0]];
    }
};

template <class Coefficients>
struct SharedCoefficients {
    Coefficients value;

    template <class Args>
    QUILLOW_HOST_DEVICE QUILLOW_FORCE_INLINE Coefficients operator()(const Args&, int) const
    {
        return value;
    }
};

}  // namespace quillow
