#pragma once

// The processes of one run. The default build runs as one process. The MPI
// build (QUILLOW_MPI) runs one process per MPI rank, each owning some of the
// run's devices; this interface is all the driver knows of that: who this
// process is, agreeing on failures, halo strips sent to neighbouring
// processes, and the output file written together (frame_file.h). Two
// implementations exist, chosen by the build: ranks_single.cpp and
// ranks_mpi.cpp, so call sites carry no #if.
//
// Agreement keeps every process of a run in step when something fails: a
// process that cannot go on says so at the next point where all of them ask
// (agree), so that all end together, none left waiting for the others.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ranks {

// Joins the run, before anything is printed. Processes other than the first
// print nothing on standard output, so that the console is the one a run in
// one process shows. Returns a message when this process cannot take part.
std::string start();
// Leaves the run; every process calls it once, at its end.
void finish();

int rank();
int count();
// This process among the processes of its node (host), and their number.
int node_rank();
int node_count();
// Where a message from this process comes from: "" in a run of one process,
// otherwise " (process 2 of 4, on host node07)".
std::string where();

// Every process passes the problems it found at this point (one line each,
// possibly none). The first process prints the lines of all on standard
// error, each distinct line once, in process order; every process returns
// whether any process had a problem.
bool agree_on_problems(const std::vector<std::string>& problems);
// Whether every process says ok, without messages.
bool all(bool ok);
// The value of every process, in process order.
std::vector<long long> all_gather(long long value);
// The lowest and the highest value of any process.
long long min(long long value);
long long max(long long value);
// The values of every process, one after the other in process order.
std::vector<std::uint64_t> all_gather_values(const std::vector<std::uint64_t>& values);
// The text the given process passes, on every process.
std::string from(int rank, const std::string& text);
// Prints a line on standard error from the first process only, after what is
// pending on standard output: for what every process knows alike.
void note(const std::string& line);

// Ends this process after a failure that only it met, such as an allocation:
// its message reaches the console through the others' next agreement, which
// then tells them to end as well. Never returns; exit status 1.
[[noreturn]] void abandon(const std::string& message);

// Non-blocking messages between processes: receives and sends are posted,
// then completed together. Each pair of processes keeps the order of
// messages with the same tag.
class Messages {
public:
    Messages();
    ~Messages();
    Messages(const Messages&) = delete;
    Messages& operator=(const Messages&) = delete;

    void receive(void* data, std::size_t bytes, int from_rank, int tag);
    void send(const void* data, std::size_t bytes, int to_rank, int tag);
    // Waits until every posted message has arrived or left.
    void wait_all();

private:
    struct Pending;
    std::unique_ptr<Pending> pending_;
};

// Whether messages may be sent from and received into GPU memory directly (a
// CUDA-aware MPI); otherwise they go through host memory.
bool messages_reach_gpu_memory();

}  // namespace ranks
