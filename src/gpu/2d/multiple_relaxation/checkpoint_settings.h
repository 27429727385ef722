#pragma once

// When a run saves checkpoints and whether it resumes from one, as asked by
// environment variables:
//   QUILLOW_CHECKPOINT_STEPS=N    a checkpoint after every N steps (counted
//                                 from step 0, so a resumed run keeps the
//                                 same schedule);
//   QUILLOW_CHECKPOINT_MINUTES=T  a checkpoint whenever T minutes of wall
//                                 time have passed since the loop started or
//                                 the last checkpoint was saved;
//   QUILLOW_RESTART=never         run from step 0 even where a checkpoint is
//                                 (auto, the default: resume from it).
// A stop by signal saves a checkpoint whatever these say. Two more variables
// are test hooks, to make the moments the tests need happen on cue:
//   QUILLOW_TEST_SIGNAL_AT_STEP=N   the run sends itself SIGTERM as step N starts;
//   QUILLOW_TEST_KILL_DURING_SAVE=K the run kills itself (SIGKILL) halfway
//                                   through writing its K-th checkpoint.

#include <string>
#include <vector>

namespace quillow {

struct CheckpointSettings {
    int every_steps = 0;         // 0: none
    double every_minutes = 0.0;  // 0: none
    bool resume = true;
    int signal_at_step = -1;    // -1: none
    int kill_during_save = 0;   // 0: none
};

// Reads the variables. Each one set to something that is not a valid value
// gives one message in problems, naming the variable, the value and what
// would be valid.
CheckpointSettings read_checkpoint_settings(std::vector<std::string>& problems);

}  // namespace quillow
