#pragma once

// Runs the built solver as a user would: in a deck directory, with a chosen
// environment, capturing what it prints and how it ends.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillow::testing {

struct ProgramResult {
    int exit_status = -1;  // -1 when the program did not exit normally
    int killed_by = 0;     // the signal that ended it, if one did
    std::string standard_output;
    std::string standard_error;
};

using Environment = std::vector<std::pair<std::string, const char*>>;

class ScratchDirectory;

// The solver started and not yet waited for, with what it prints captured in
// files until then.
class RunningSolver {
public:
    // environment: variables set (or, with a null value, unset) for the child
    // only. A solver that hangs is stopped after ten minutes (exit_status -1).
    RunningSolver(const std::filesystem::path& working_directory, const Environment& environment);
    // The same through a command that starts the solver (a launcher such as
    // mpirun, with its arguments).
    RunningSolver(const std::filesystem::path& working_directory, const Environment& environment,
                  const std::vector<std::string>& command);
    ~RunningSolver();
    RunningSolver(const RunningSolver&) = delete;
    RunningSolver& operator=(const RunningSolver&) = delete;

    // What it has printed on standard output so far.
    std::string output_so_far() const;
    void send_signal(int signal) const;
    ProgramResult wait();

private:
    std::unique_ptr<ScratchDirectory> capture_;
    int pid_ = -1;
};

ProgramResult run_solver(const std::filesystem::path& working_directory, const Environment& environment = {});

// Standard error without the line, starting "Needs: ", that states the memory
// and output of every run that gets as far as allocating.
std::string without_needs_line(const std::string& standard_error);

// A fresh, empty directory below the system's temporary directory, removed
// when the object goes out of scope.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::vector<char> read_file_bytes(const std::filesystem::path& path);
std::vector<float> read_floats(const std::filesystem::path& path);

}  // namespace quillow::testing
