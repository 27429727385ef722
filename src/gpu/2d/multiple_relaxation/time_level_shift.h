#pragma once

#include <string>

namespace quillow {

// How a step's level 1 becomes the next step's level 0.
//  copy: level 1 is copied onto level 0 for all eleven two-level arrays.
//  swap: the two halves of every two-level array trade roles, which moves no
//        data. Points that no update writes hold zero in both halves in
//        either schedule, except pressure at source points in the first and
//        last rows, which the swap clears explicitly: the results are the
//        same bits.
enum class TimeLevelShift { copy, swap };

// The schedule the backend runs best. GPUs copy, as the kernels' launch plan
// was laid out for; the CPU backend swaps unless QUILLOW_CPU_LEVEL_SHIFT=copy
// asks for the copying schedule. A value of that variable that names no
// schedule sets problem to a message saying so.
TimeLevelShift preferred_time_level_shift(std::string& problem);

}  // namespace quillow
