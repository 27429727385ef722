#include "run_processes.h"

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace quillow::testing {
namespace {

std::string slurp(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// timeout(1) ends mpirun and so every process after this long; its status
// then is 124.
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
    const ScratchDirectory capture;
    const std::filesystem::path out_path = capture / "stdout";
    const std::filesystem::path err_path = capture / "stderr";
    const std::vector<std::string> words = command_line(groups);
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(working_directory.c_str()) != 0) {
            _exit(127);
        }
        for (const char* name : {"QUILLOW_CPU_DEVICES", "QUILLOW_CPU_DENY_PEER_ACCESS", "QUILLOW_CPU_DEVICE_MEMORY",
                                 "QUILLOW_MPI_HOST_STAGING", "QUILLOW_CHECKPOINT_STEPS", "QUILLOW_CHECKPOINT_MINUTES",
                                 "QUILLOW_RESTART", "QUILLOW_TEST_SIGNAL_AT_STEP", "QUILLOW_TEST_KILL_DURING_SAVE"}) {
            unsetenv(name);
        }
        std::vector<char*> arguments;
        for (const std::string& word : words) {
            arguments.push_back(const_cast<char*>(word.c_str()));
        }
        arguments.push_back(nullptr);
        execvp(arguments[0], arguments.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ProgramResult result;
    result.exit_status = WIFEXITED(status) && WEXITSTATUS(status) != timed_out ? WEXITSTATUS(status) : -1;
    result.standard_output = slurp(out_path);
    result.standard_error = slurp(err_path);
    return result;
}

}  // namespace quillow::testing
