#include "stop_signals.h"

#include <atomic>
#include <csignal>
#include <cstring>

#include <unistd.h>

namespace quillow {
namespace {

// Set by a handler that may run on any of the program's threads, and read
// by the stepping thread: lock-free atomics are safe for both.
std::atomic<bool> stop_deferred = false;
std::atomic<int> stop_signal = 0;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Only async-signal-safe calls here: write and _exit.
void write_to_standard_error(const char* text)
{
    const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

void on_stop_signal(int signal)
{
    if (!stop_deferred) {
        write_to_standard_error("Stopped by ");
        write_to_standard_error(stop_signal_name(signal));
        write_to_standard_error(" before the first time step; nothing is lost. Run again in this directory to carry on.\n");
        _exit(exit_status_stopped);
    }
    stop_signal = signal;
}

void install(int signal)
{
    // A signal ignored from the start (a job started in the background by a
    // shell ignores SIGINT) stays ignored.
    struct sigaction previous = {};
    sigaction(signal, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND: the second signal takes the default action.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(signal, &action, nullptr);
}

}  // namespace

void stop_at_once_on_signal()
{
    stop_deferred = false;
    install(SIGTERM);
    install(SIGINT);
}

void stop_after_step_on_signal()
{
    stop_deferred = true;
}

int requested_stop_signal()
{
    return stop_signal;
}

const char* stop_signal_name(int signal)
{
    return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace quillow
