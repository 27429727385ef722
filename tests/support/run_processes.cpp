/*
 * Starts the solver under mpirun by building one long command line for RunningSolver, and reports
 * a run that hit the time limit as exit status -1.
 */
#include "run_processes.h"

namespace quillow::testing {
namespace {

// timeout(1) ends mpirun, and so every process, after this long; its exit
// status then is 124.
constexpr const char* time_limit = "300";
constexpr int timed_out = 124;

std::vector<std::string> command_line(const std::vector<ProcessGroup>& groups)
{
    std::vector<std::string> words = {"timeout", time_limit, QUILLOW_MPIEXEC_PATH, "-q", "--allow-run-as-root",
                                      "--oversubscribe"};
    for (std::size_t k = 0; k < groups.size(); ++k) {
        if (k > 0) {
            words.emplace_back(":");
        }
        // mpirun applies these options only up to the next colon, so each group repeats the thread
        // setting ahead of its own variables.
        words.insert(words.end(), {"-np", std::to_string(groups[k].processes), "-x", "OMP_NUM_THREADS=1"});
        for (const auto& [name, value] : groups[k].environment) {
            words.insert(words.end(), {"-x", name + "=" + value});
        }
        words.emplace_back(QUILLOW_SOLVER_PATH);
    }
    return words;
}

}  // namespace

ProgramResult run_solver_on_processes(const std::filesystem::path& working_directory,
                                      const std::vector<ProcessGroup>& groups)
{
    ProgramResult result = RunningSolver(working_directory, {}, command_line(groups)).wait();
    // timeout itself exits normally, so killed_by stays 0 and the status alone marks the hang.
    if (result.exit_status == timed_out) {
        result.exit_status = -1;
    }
    return result;
}

}  // namespace quillow::testing
