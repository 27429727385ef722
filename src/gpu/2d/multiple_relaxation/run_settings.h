#pragma once

// What a run takes from its environment instead of the deck: the runtime's
// own variables (such as the number of virtual devices), the schedule of the
// time-level shift, whether devices may hold coefficient tables and the
// checkpoint settings. They are read and checked
// first, before any deck file is opened, so that a setting the solver cannot
// use stops it at once and never costs an earlier result.

#include "checkpoint_settings.h"
#include "problems.h"
#include "time_level_shift.h"

namespace quillow {

struct RunSettings {
    TimeLevelShift time_level_shift = TimeLevelShift::copy;
    int table_entry_limit = 0;  // the most coefficient tuples a device tabulates; 0: maps everywhere
    CheckpointSettings checkpoints;
};

// Adds one message to problems for each variable whose value is unusable.
RunSettings read_run_settings(Problems& problems);

}  // namespace quillow
