#pragma once

// Runs the solver of an MPI build as a user would on one machine: through
// mpirun, as several processes, each group of them with its own variables.

#include "run_program.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quillow::testing {

struct ProcessGroup {
    int processes = 1;
    std::vector<std::pair<std::string, std::string>> environment;
};

// Every process runs with one host thread, since the machine has fewer cores
// than most tests start processes. A run that takes longer than five minutes
// (a hang) is ended and reported with exit status -1.
ProgramResult run_solver_on_processes(const std::filesystem::path& working_directory,
                                      const std::vector<ProcessGroup>& groups);

}  // namespace quillow::testing
