/*
 * Collects the problems of every setting into one list rather than stopping at the first, so the
 * returned settings mean something only if nothing was added to problems.
 */
#include "run_settings.h"

#include "../../../common/gpu_runtime.h"
#include "coefficient_tables.h"

namespace quillow {

RunSettings read_run_settings(Problems& problems)
{
    for (std::string& problem : gpu::environment_problems()) {
        problems.push_back(std::move(problem));
    }
    RunSettings settings;
    std::string shift_problem;
    settings.time_level_shift = preferred_time_level_shift(shift_problem);
    // The shift reports through a single string, where empty means no problem.
    if (!shift_problem.empty()) {
        problems.push_back(shift_problem);
    }
    settings.table_entry_limit = coefficient_tables_allowed(problems) ? most_table_entries : 0;
    settings.checkpoints = read_checkpoint_settings(problems);
    return settings;
}

}  // namespace quillow
