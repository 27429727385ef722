// A run of one process: every question about the others has the answer this
// process gives itself.

#include "ranks.h"

#include <cstdio>
#include <cstdlib>

namespace ranks {

// Empty, since no message is ever under way here; it is defined ahead of the defaulted constructor
// and destructor below, so the type is complete there.
struct Messages::Pending {};

std::string start()
{
    return {};
}

void finish() {}

int rank()
{
    return 0;
}

int count()
{
    return 1;
}

int node_rank()
{
    return 0;
}

int node_count()
{
    return 1;
}

std::string where()
{
    return {};
}

// Flushes standard output first, so that what the run has already printed comes out before these
// lines. True means at least one problem was given; an empty list prints nothing.
bool agree_on_problems(const std::vector<std::string>& problems)
{
    std::fflush(stdout);
    for (const std::string& problem : problems) {
        std::fprintf(stderr, "%s\n", problem.c_str());
    }
    return !problems.empty();
}

bool all(bool ok)
{
    return ok;
}

// One element, for rank 0, so code that indexes the result by rank works unchanged.
std::vector<long long> all_gather(long long value)
{
    return {value};
}

long long min(long long value)
{
    return value;
}

long long max(long long value)
{
    return value;
}

std::vector<std::uint64_t> all_gather_values(const std::vector<std::uint64_t>& values)
{
    return values;
}

std::string from(int, const std::string& text)
{
    return text;
}

void note(const std::string& line)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
}

// Leaves through exit, so exit handlers run, but destructors of the callers' local objects do not.
void abandon(const std::string& message)
{
    agree_on_problems({message});
    std::exit(1);
}

Messages::Messages() = default;
Messages::~Messages() = default;

// A process alone has no neighbour to exchange with.
void Messages::receive(void*, std::size_t, int, int)
{
    std::fprintf(stderr, "internal error: a run of one process has no process to receive from\n");
    std::abort();
}

void Messages::send(const void*, std::size_t, int, int)
{
    std::fprintf(stderr, "internal error: a run of one process has no process to send to\n");
    std::abort();
}

// Returns at once: both send and receive abort, so there is nothing to wait for.
void Messages::wait_all() {}

bool messages_reach_gpu_memory()
{
    return false;
}

}  // namespace ranks
