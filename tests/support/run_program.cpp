/*
 * Runs the solver as a child process and reads back what it leaves behind. RunningSolver forks,
 * sends both output streams to files in a scratch directory of its own, and executes the command;
 * output_so_far can read the first file meanwhile, and wait collects both with the exit state.
 * pid_ ties these together: it is positive while a child remains to be reaped and -1 after wait.
 */
#include "run_program.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace quillow::testing {
namespace {

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string slurp(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

RunningSolver::RunningSolver(const std::filesystem::path& working_directory, const Environment& environment)
    : RunningSolver(working_directory, environment, {QUILLOW_SOLVER_PATH})
{
}

RunningSolver::RunningSolver(const std::filesystem::path& working_directory, const Environment& environment,
                             const std::vector<std::string>& command)
    // Captured outside the deck directory, so that a test sees the directory exactly as the solver left it.
    : capture_(std::make_unique<ScratchDirectory>())
{
    // These pointers refer to the strings of command, which stays alive through the exec; execvp
    // needs the closing null.
    std::vector<char*> arguments;
    for (const std::string& word : command) {
        arguments.push_back(const_cast<char*>(word.c_str()));
    }
    arguments.push_back(nullptr);
    const std::filesystem::path out_path = *capture_ / "stdout";
    const std::filesystem::path err_path = *capture_ / "stderr";
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(working_directory.c_str()) != 0) {
            // _exit skips the exit handlers and stream buffers inherited from the test process,
            // which must not run or be flushed twice.
            _exit(127);
        }
        // Inherited settings are cleared before the test's own are applied, so the shell's cannot
        // leak in and the test's still take effect.
        for (const char* variable :
             {"QUILLOW_CPU_DEVICES", "QUILLOW_CPU_DENY_PEER_ACCESS", "QUILLOW_CPU_DEVICE_MEMORY",
              "QUILLOW_MPI_HOST_STAGING", "QUILLOW_CHECKPOINT_STEPS", "QUILLOW_CHECKPOINT_MINUTES", "QUILLOW_RESTART",
              "QUILLOW_TEST_SIGNAL_AT_STEP", "QUILLOW_TEST_KILL_DURING_SAVE"}) {
            unsetenv(variable);
        }
        for (const auto& [name, value] : environment) {
            if (value == nullptr) {
                unsetenv(name.c_str());
            } else {
                setenv(name.c_str(), value, 1);
            }
        }
        alarm(600);  // survives the exec
        execvp(arguments[0], arguments.data());
        _exit(127);
    }
}

RunningSolver::~RunningSolver()
{
    // The check matters after wait: kill takes -1 to mean every process it may signal. The waitpid
    // keeps a killed child from staying a zombie.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string RunningSolver::output_so_far() const
{
    return slurp(*capture_ / "stdout");
}

// For use before wait, while pid_ still names the child.
void RunningSolver::send_signal(int signal) const
{
    kill(pid_, signal);
}

ProgramResult RunningSolver::wait()
{
    int status = 0;
    waitpid(pid_, &status, 0);
    // Once reaped, the number may be given to another process, so the destructor must not use it.
    pid_ = -1;
    ProgramResult result;
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.killed_by = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.standard_output = slurp(*capture_ / "stdout");
    result.standard_error = slurp(*capture_ / "stderr");
    return result;
}

ProgramResult run_solver(const std::filesystem::path& working_directory, const Environment& environment)
{
    return RunningSolver(working_directory, environment).wait();
}

std::string without_needs_line(const std::string& standard_error)
{
    const std::size_t start = standard_error.starts_with("Needs: ") ? 0 : standard_error.find("\nNeeds: ");
    if (start == std::string::npos) {
        return standard_error;
    }
    const std::size_t line_start = start == 0 ? 0 : start + 1;
    const std::size_t line_end = standard_error.find('\n', line_start);
    std::string rest = standard_error;
    // For "A\nNeeds: 5\nB\n" the line starts at 2 and its newline is at 10, so 9 characters go and
    // "A\nB\n" is left. Without a closing newline, everything from the line's start goes.
    rest.erase(line_start, line_end == std::string::npos ? std::string::npos : line_end + 1 - line_start);
    return rest;
}

ScratchDirectory::ScratchDirectory()
{
    // mkdtemp writes the chosen name over the X characters, so the path is taken from this string
    // after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "quillow-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("could not create a scratch directory");
    }
    path_ = pattern;
}

ScratchDirectory::~ScratchDirectory()
{
    std::error_code ignored;
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::filesystem::remove_all(path_, ignored);
}

std::vector<char> read_file_bytes(const std::filesystem::path& path)
{
    const std::string bytes = slurp(path);
    return {bytes.begin(), bytes.end()};
}

std::vector<float> read_floats(const std::filesystem::path& path)
{
    const std::vector<char> bytes = read_file_bytes(path);
    // The division drops an incomplete last value: 10 bytes give two floats.
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

}  // namespace quillow::testing
