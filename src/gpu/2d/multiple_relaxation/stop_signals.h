#pragma once

// SIGTERM (a scheduler ending a job at its time limit) and SIGINT (Ctrl-C)
// stop a run without losing it. Until the first time step starts nothing the
// run has done needs saving, so a signal ends the program at once; from then
// on a signal only asks for a stop, which the time loop honours after the
// step in progress by saving a checkpoint. Either way the program ends with
// exit_status_stopped. A second signal ends the program at once by the
// signal's default action, for a user who will not wait.

namespace quillow {

// Exit status after a stop by signal with everything needed to carry on
// saved (EX_TEMPFAIL of sysexits.h): running again in the same directory
// continues the run. Job scripts requeue on it.
constexpr int exit_status_stopped = 75;

// At program start.
void stop_at_once_on_signal();
// Right before the first time step.
void stop_after_step_on_signal();
// The signal that asked for a stop, or 0.
int requested_stop_signal();
// "SIGTERM", "SIGINT".
const char* stop_signal_name(int signal);

}  // namespace quillow
