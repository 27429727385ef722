// The processes of a run are the ranks of MPI_COMM_WORLD. Agreement and halo
// messages each use a communicator of their own, so that neither can match
// the other's messages, nor those of the output file's collective writes,
// which the writer thread makes meanwhile (hence MPI_THREAD_MULTIPLE).
//
// Before start() (unit tests of an MPI build call the driver's functions
// without it) every question is answered as for a run of one process.

#include "ranks.h"

#include <mpi.h>
#if __has_include(<mpi-ext.h>)
#include <mpi-ext.h>
#endif

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace ranks {
namespace {

struct Run {
    // True between start() and finish(); while false, the functions below answer locally and make
    // no MPI call. The other defaults describe a run of one process.
    bool joined = false;
    int rank = 0;
    int count = 1;
    int node_rank = 0;
    int node_count = 1;
    std::string host;
    MPI_Comm agreement = MPI_COMM_NULL;
    MPI_Comm halos = MPI_COMM_NULL;
};

Run& run()
{
    // Constructed at the first call, so it can be asked before start().
    static Run state;
    return state;
}

// Ends every line with a newline, the last one too, so that the texts of several processes can be
// laid end to end and still be split into lines.
std::string joined_lines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

int message_size(std::size_t bytes)
{
    // MPI counts are ints: 2147483648 bytes would not fit, and a narrowed count would transfer the
    // wrong length.
    if (bytes > static_cast<std::size_t>(INT_MAX)) {
        std::fprintf(stderr, "internal error: a halo message of %zu bytes is more than MPI takes at once\n", bytes);
        std::abort();
    }
    return static_cast<int>(bytes);
}

// value combined by op over every process of the run (value itself outside one).
long long all_reduce(long long value, MPI_Op op)
{
    const Run& r = run();
    if (!r.joined) {
        return value;
    }
    long long combined = value;
    MPI_Allreduce(&value, &combined, 1, MPI_LONG_LONG, op, r.agreement);
    return combined;
}

}  // namespace

// Defined here and not in ranks.h, so that users of Messages need no mpi.h. Holds the requests
// posted since the last wait_all().
struct Messages::Pending {
    std::vector<MPI_Request> requests;
};

std::string start()
{
    int provided = MPI_THREAD_SINGLE;
    MPI_Init_thread(nullptr, nullptr, MPI_THREAD_MULTIPLE, &provided);
    Run& r = run();
    r.joined = true;
    MPI_Comm_rank(MPI_COMM_WORLD, &r.rank);
    MPI_Comm_size(MPI_COMM_WORLD, &r.count);
    MPI_Comm node = MPI_COMM_NULL;
    // Groups the ranks that can share memory, which means those on one node. The world rank as key
    // keeps their order: world ranks 4 to 7 on one node become node ranks 0 to 3.
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, r.rank, MPI_INFO_NULL, &node);
    MPI_Comm_rank(node, &r.node_rank);
    MPI_Comm_size(node, &r.node_count);
    MPI_Comm_free(&node);
    // Duplicating is collective, so every process must make these two calls in the same order.
    MPI_Comm_dup(MPI_COMM_WORLD, &r.agreement);
    MPI_Comm_dup(MPI_COMM_WORLD, &r.halos);
    char host[MPI_MAX_PROCESSOR_NAME] = {};
    int host_length = 0;
    MPI_Get_processor_name(host, &host_length);
    r.host.assign(host, static_cast<std::size_t>(host_length));
    // The problems below are returned only now, when the communicators exist, so the caller can
    // still put them through agree_on_problems().
    if (r.rank != 0 && std::freopen("/dev/null", "w", stdout) == nullptr) {
        return "Error: process " + std::to_string(r.rank) + " could not silence its standard output.";
    }
    if (provided < MPI_THREAD_MULTIPLE) {
        return "Error: this MPI library does not let several threads of a process call it "
               "(MPI_THREAD_MULTIPLE), which the solver's frame writer needs. Use an MPI built with thread "
               "support, such as Debian's Open MPI (openmpi-bin).";
    }
    return {};
}

// Does nothing when the run was never joined or has already been left. Otherwise it is collective,
// and the communicators must be freed before MPI_Finalize.
void finish()
{
    Run& r = run();
    if (!r.joined) {
        return;
    }
    // Once the first process of a run has exited, the launcher may end the
    // others with SIGTERM while they are still leaving; the run is over, so
    // there is nothing left for a stop to save.
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    std::fflush(stdout);
    MPI_Comm_free(&r.halos);
    MPI_Comm_free(&r.agreement);
    MPI_Finalize();
    r.joined = false;
}

int rank()
{
    return run().rank;
}

int count()
{
    return run().count;
}

int node_rank()
{
    return run().node_rank;
}

int node_count()
{
    return run().node_count;
}

std::string where()
{
    const Run& r = run();
    if (r.count == 1) {
        return {};
    }
    return " (process " + std::to_string(r.rank) + " of " + std::to_string(r.count) + ", on host " + r.host + ")";
}

bool agree_on_problems(const std::vector<std::string>& problems)
{
    const Run& r = run();
    // Pushes out pending standard output first, so that the problems appear after it on a shared
    // console.
    std::fflush(stdout);
    if (!r.joined || r.count == 1) {
        for (const std::string& problem : problems) {
            std::fprintf(stderr, "%s\n", problem.c_str());
        }
        return !problems.empty();
    }
    // Three steps: gather the text lengths on the first process, gather the texts there, then
    // reduce a flag so that every process learns the outcome. All processes must make this call
    // together, those without problems included.
    const std::string text = joined_lines(problems);
    const int length = static_cast<int>(text.size());
    // Only the root's receive arrays count in a gather, so they stay empty on the other processes.
    std::vector<int> lengths(r.rank == 0 ? static_cast<std::size_t>(r.count) : 0);
    MPI_Gather(&length, 1, MPI_INT, lengths.data(), 1, MPI_INT, 0, r.agreement);
    std::vector<int> offsets(lengths.size());
    int total = 0;
    for (std::size_t k = 0; k < lengths.size(); ++k) {
        // Lengths 5, 0 and 7 give offsets 0, 5 and 5 and a total of 12; a process without problems
        // adds nothing.
        offsets[k] = total;
        total += lengths[k];
    }
    std::string all_text(static_cast<std::size_t>(total), '\0');
    MPI_Gatherv(text.data(), length, MPI_CHAR, all_text.data(), lengths.data(), offsets.data(), MPI_CHAR, 0,
                r.agreement);
    if (r.rank == 0) {
        // Checks that every process makes alike (of the deck's scalars, for
        // one) find the same problem everywhere: say it once.
        std::set<std::string> said;
        std::size_t begin = 0;
        while (begin < all_text.size()) {
            // Always finds a newline, because joined_lines() ends each line with one. A problem
            // that itself contains newlines is therefore split and compared line by line.
            const std::size_t end = all_text.find('\n', begin);
            const std::string line = all_text.substr(begin, end - begin);
            if (said.insert(line).second) {
                std::fprintf(stderr, "%s\n", line.c_str());
            }
            begin = end + 1;
        }
        std::fflush(stderr);
    }
    // Needed because only the first process holds the gathered texts.
    int any = problems.empty() ? 0 : 1;
    int any_anywhere = 0;
    MPI_Allreduce(&any, &any_anywhere, 1, MPI_INT, MPI_MAX, r.agreement);
    return any_anywhere != 0;
}

bool all(bool ok)
{
    const Run& r = run();
    if (!r.joined) {
        return ok;
    }
    int mine = ok ? 1 : 0;
    int everyone = 0;
    // The minimum of the flags is 1 only if every process passed 1; a single 0 makes the answer
    // false everywhere.
    MPI_Allreduce(&mine, &everyone, 1, MPI_INT, MPI_MIN, r.agreement);
    return everyone != 0;
}

std::vector<long long> all_gather(long long value)
{
    const Run& r = run();
    if (!r.joined) {
        return {value};
    }
    std::vector<long long> values(static_cast<std::size_t>(r.count));
    MPI_Allgather(&value, 1, MPI_LONG_LONG, values.data(), 1, MPI_LONG_LONG, r.agreement);
    return values;
}

long long min(long long value)
{
    return all_reduce(value, MPI_MIN);
}

long long max(long long value)
{
    return all_reduce(value, MPI_MAX);
}

std::vector<std::uint64_t> all_gather_values(const std::vector<std::uint64_t>& values)
{
    const Run& r = run();
    if (!r.joined) {
        return values;
    }
    const int mine = static_cast<int>(values.size());
    std::vector<int> counts(static_cast<std::size_t>(r.count));
    // The processes may pass vectors of different lengths, so the counts are exchanged first.
    // Counts 2, 0 and 3 put the values at offsets 0, 2 and 2 of a result of 5.
    MPI_Allgather(&mine, 1, MPI_INT, counts.data(), 1, MPI_INT, r.agreement);
    std::vector<int> offsets(counts.size());
    int total = 0;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        offsets[k] = total;
        total += counts[k];
    }
    std::vector<std::uint64_t> everyone(static_cast<std::size_t>(total));
    MPI_Allgatherv(values.data(), mine, MPI_UINT64_T, everyone.data(), counts.data(), offsets.data(), MPI_UINT64_T,
                   r.agreement);
    return everyone;
}

std::string from(int rank, const std::string& text)
{
    const Run& r = run();
    if (!r.joined) {
        return text;
    }
    int length = static_cast<int>(text.size());
    // The length goes first so that the receivers can size their buffer. Every process must name
    // the same sending rank; the text passed by the others is ignored.
    MPI_Bcast(&length, 1, MPI_INT, rank, r.agreement);
    std::string received = r.rank == rank ? text : std::string(static_cast<std::size_t>(length), '\0');
    MPI_Bcast(received.data(), length, MPI_CHAR, rank, r.agreement);
    return received;
}

// Involves no communication, so it need not be called by all processes at once.
void note(const std::string& line)
{
    std::fflush(stdout);
    if (run().rank == 0) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

void abandon(const std::string& message)
{
    // Agreement comes before finish(), which frees the communicator it uses. The call pairs with
    // the other processes' next agree_on_problems(), where they get true; finish() in turn needs
    // them to leave the run as well.
    agree_on_problems({message});
    finish();
    std::exit(1);
}

Messages::Messages() : pending_(std::make_unique<Pending>()) {}

Messages::~Messages() = default;

// Only posts the receive: data must stay allocated and unread until wait_all() returns. The number
// of bytes is the most that the matching message may hold.
void Messages::receive(void* data, std::size_t bytes, int from_rank, int tag)
{
    MPI_Request request = MPI_REQUEST_NULL;
    MPI_Irecv(data, message_size(bytes), MPI_BYTE, from_rank, tag, run().halos, &request);
    pending_->requests.push_back(request);
}

// Returns before the data has necessarily left, so the buffer must not be changed or freed until
// wait_all() returns.
void Messages::send(const void* data, std::size_t bytes, int to_rank, int tag)
{
    MPI_Request request = MPI_REQUEST_NULL;
    MPI_Isend(data, message_size(bytes), MPI_BYTE, to_rank, tag, run().halos, &request);
    pending_->requests.push_back(request);
}

void Messages::wait_all()
{
    std::vector<MPI_Request>& requests = pending_->requests;
    if (!requests.empty()) {
        MPI_Waitall(static_cast<int>(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
        // Emptied so that the same object can serve the next round of messages.
        requests.clear();
    }
}

bool messages_reach_gpu_memory()
{
#if defined(MPIX_CUDA_AWARE_SUPPORT) && MPIX_CUDA_AWARE_SUPPORT
    // Built with CUDA support, the library must also have it at run time.
    return MPIX_Query_cuda_support() == 1;
#else
    return false;
#endif
}

}  // namespace ranks
