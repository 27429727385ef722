#pragma once

// Finding the first value of a long array that fails a test, at memory
// speed: the deck's maps hold hundreds of millions of values, and every frame
// of a run is looked at.

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace quillow {

// NaN fails every comparison, so it is neither finite here nor positive below.
inline bool finite_value(float value)
{
    return std::fabs(value) <= FLT_MAX;
}

inline bool finite_positive_value(float value)
{
    return value > 0.0f && value <= FLT_MAX;
}

inline bool finite_nonzero_value(float value)
{
    return finite_value(value) && value != 0.0f;
}

// Index of the first of values[0, count) for which acceptable is false, or -1
// when there is none. Blocks are tested without branches, which the compiler
// vectorises; only a block that fails is looked at value by value.
template <class T, class Acceptable>
long long first_unacceptable(const T* values, long long count, Acceptable acceptable)
{
    constexpr long long block = 4096;
    for (long long start = 0; start < count; start += block) {
        const long long end = std::min(count, start + block);
        unsigned failed = 0;
        for (long long i = start; i < end; ++i) {
            failed |= acceptable(values[i]) ? 0u : 1u;
        }
        if (failed != 0) {
            for (long long i = start; i < end; ++i) {
                if (!acceptable(values[i])) {
                    return i;
                }
            }
        }
    }
    return -1;
}

}  // namespace quillow
