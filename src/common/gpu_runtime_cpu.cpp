// Virtual GPUs on the CPU. Each device keeps its own allocations; every copy
// and fill is checked against them, so a wrong offset or a copy into the wrong
// device stops the program instead of quietly touching other memory.

#include "cpu_device.h"
#include "gpu_runtime.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <sys/mman.h>

namespace gpu {

struct StreamState {
    int device;
    int priority;
};

namespace {

constexpr int max_devices = 8;
constexpr int least_stream_priority = 0;
constexpr int greatest_stream_priority = -5;
constexpr std::size_t allocation_alignment = 64;
constexpr int uninitialised_byte = 0xFF;

// Allocations from this size on (the arrays of a real deck) start at
// staggered offsets from their blocks, ask for huge pages and are not filled.
// Arrays of a power-of-two size would otherwise all start at the same place
// within a page and within the cache's set-index range, so the same element
// of every array (what a kernel reads at once) would compete for one cache set.
constexpr std::size_t large_allocation_bytes = std::size_t{1} << 20;
constexpr std::size_t stagger_step = 4096 + 64;
constexpr int stagger_count = 32;

struct Allocation {
    std::size_t bytes;
    int device;  // -1: page-locked host memory
    void* block;  // what to free
};



[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "virtual GPU runtime: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

// A setting read from the environment: its value, or a message saying why
// the variable's text cannot be used.
template <class T>
struct Setting {
    T value{};
    std::string problem;
};

Setting<int> device_count_setting()
{
    const char* text = std::getenv("QUILLOW_CPU_DEVICES");
    if (text == nullptr) {
        return {1, ""};
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > max_devices) {
        return {1, "Error: QUILLOW_CPU_DEVICES=\"" + std::string(text) +
                       "\" is not a device count. Set it to a whole number from 1 to " +
                       std::to_string(max_devices) + ", or unset it for 1 device."};
    }
    return {static_cast<int>(value), ""};
}

// QUILLOW_CPU_DENY_PEER_ACCESS="g:k[,g:k...]" models a machine on which device g
// cannot address device k, so the failure path of the peer-access check can be
// exercised without such hardware.
Setting<std::set<std::pair<int, int>>> denied_peer_pairs_setting()
{
    Setting<std::set<std::pair<int, int>>> pairs;
    const char* text = std::getenv("QUILLOW_CPU_DENY_PEER_ACCESS");
    if (text == nullptr) {
        return pairs;
    }
    const char* cursor = text;
    while (*cursor != '\0') {
        int device = 0;
        int peer = 0;
        int consumed = 0;
        if (std::sscanf(cursor, "%d:%d%n", &device, &peer, &consumed) != 2) {
            pairs.problem = "Error: QUILLOW_CPU_DENY_PEER_ACCESS=\"" + std::string(text) +
                            "\" is not a list of device pairs like \"1:0,2:3\".";
            return pairs;
        }
        pairs.value.insert({device, peer});
        cursor += consumed;
        if (*cursor == ',') {
            ++cursor;
        }
    }
    return pairs;
}

// QUILLOW_CPU_DEVICE_MEMORY=bytes models devices with that much memory each:
// an allocation that would pass it fails, as on a GPU that is full. Unset:
// as much as the host gives (0).
Setting<std::size_t> device_memory_setting()
{
    const char* text = std::getenv("QUILLOW_CPU_DEVICE_MEMORY");
    if (text == nullptr) {
        return {0, ""};
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value == 0 || text[0] == '-') {
        return {0, "Error: QUILLOW_CPU_DEVICE_MEMORY=\"" + std::string(text) +
                       "\" is not a number of bytes. Set it to a whole number of at least 1, or unset it."};
    }
    return {static_cast<std::size_t>(value), ""};
}

// The solver checks the settings before it starts the runtime; a program that
// does not is stopped here rather than run with a setting it did not ask for.
template <class T>
T usable_or_exit(const Setting<T>& setting)
{
    if (!setting.problem.empty()) {
        std::fprintf(stderr, "%s\n", setting.problem.c_str());
        std::exit(1);
    }
    return setting.value;
}

struct Runtime {
    int device_count = usable_or_exit(device_count_setting());
    std::set<std::pair<int, int>> denied_peer_pairs = usable_or_exit(denied_peer_pairs_setting());
    std::size_t device_memory = usable_or_exit(device_memory_setting());
    std::size_t device_bytes_used[max_devices] = {};
    std::mutex mutex;  // the writer thread allocates nothing, but keep the tables safe anyway
    std::map<std::uintptr_t, Allocation> allocations;
    int large_allocations = 0;
};

Runtime& runtime()
{
    static Runtime instance;
    return instance;
}

thread_local int current_device = 0;

// Large fills and copies are shared among the host threads in contiguous
// pieces, so that device memory is first touched by the threads whose
// column ranges later work on it and the copies use the whole memory bandwidth.
constexpr std::size_t parallel_piece_bytes = std::size_t{1} << 20;

template <class PieceOperation>
void in_parallel_pieces(std::size_t bytes, PieceOperation operation)
{
    // An empty array has a null pointer, which memset and memcpy must not see.
    if (bytes == 0) {
        return;
    }
    const std::size_t pieces = (bytes + parallel_piece_bytes - 1) / parallel_piece_bytes;
    if (pieces <= 1) {
        operation(std::size_t{0}, bytes);
        return;
    }
#pragma omp parallel for schedule(static)
    for (std::size_t piece = 0; piece < pieces; ++piece) {
        const std::size_t begin = piece * parallel_piece_bytes;
        operation(begin, std::min(bytes, begin + parallel_piece_bytes) - begin);
    }
}

void fill(void* destination, int value, std::size_t bytes)
{
    in_parallel_pieces(bytes, [&](std::size_t offset, std::size_t length) {
        std::memset(static_cast<char*>(destination) + offset, value, length);
    });
}

void copy(void* destination, const void* source, std::size_t bytes)
{
    in_parallel_pieces(bytes, [&](std::size_t offset, std::size_t length) {
        std::memcpy(static_cast<char*>(destination) + offset, static_cast<const char*>(source) + offset, length);
    });
}

// Kernels stream through dozens of large arrays at once, touching a new 4 KiB
// page of each every few hundred points; on huge pages the address
// translations stay cached. Where the system offers no huge pages this is a
// request it may ignore.
void ask_for_huge_pages(void* block, std::size_t bytes)
{
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t page = 4096;
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first_page = (begin + page - 1) & ~(page - 1);
    if (first_page < begin + bytes) {
        madvise(reinterpret_cast<void*>(first_page), begin + bytes - first_page, MADV_HUGEPAGE);
    }
#else
    (void)block;
    (void)bytes;
#endif
}

void* allocate(std::size_t bytes, int device)
{
    if (bytes == 0) {
        return nullptr;
    }
    Runtime& r = runtime();
    if (device >= 0 && r.device_memory > 0) {
        const std::lock_guard<std::mutex> lock(r.mutex);
        if (bytes > r.device_memory - r.device_bytes_used[device]) {
            return nullptr;
        }
        r.device_bytes_used[device] += bytes;
    }
    const bool large = bytes >= large_allocation_bytes;
    std::size_t offset = 0;
    if (large) {
        const std::lock_guard<std::mutex> lock(r.mutex);
        offset = static_cast<std::size_t>(r.large_allocations++ % stagger_count) * stagger_step;
    }
    const std::size_t rounded =
        (offset + bytes + allocation_alignment - 1) / allocation_alignment * allocation_alignment;
    void* block = std::aligned_alloc(allocation_alignment, rounded);
    if (block == nullptr) {
        if (device >= 0 && r.device_memory > 0) {
            const std::lock_guard<std::mutex> lock(r.mutex);
            r.device_bytes_used[device] -= bytes;
        }
        return nullptr;
    }
    void* pointer = static_cast<char*>(block) + offset;
    if (large) {
        // Left untouched, and so not yet resident, until first written: the
        // deck's host copy of the model is released array by array as it is
        // uploaded, and filling here would make every device array resident
        // beside it.
        ask_for_huge_pages(block, rounded);
    } else {
        // New GPU memory holds whatever was there before. Filling it with NaN
        // patterns makes a missing initialisation show in the results (of
        // every test deck, all small) instead of hiding behind memory the
        // operating system happened to zero.
        fill(pointer, uninitialised_byte, bytes);
    }
    const std::lock_guard<std::mutex> lock(r.mutex);
    r.allocations[reinterpret_cast<std::uintptr_t>(pointer)] = {bytes, device, block};
    return pointer;
}

void release(void* pointer, bool host)
{
    if (pointer == nullptr) {
        return;
    }
    Runtime& r = runtime();
    void* block = nullptr;
    {
        const std::lock_guard<std::mutex> lock(r.mutex);
        const auto found = r.allocations.find(reinterpret_cast<std::uintptr_t>(pointer));
        if (found == r.allocations.end() || (found->second.device < 0) != host) {
            fail("release of a pointer that this runtime did not allocate");
        }
        block = found->second.block;
        if (found->second.device >= 0 && r.device_memory > 0) {
            r.device_bytes_used[found->second.device] -= found->second.bytes;
        }
        r.allocations.erase(found);
    }
    std::free(block);
}

// Checks that [pointer, pointer + bytes) lies inside one allocation of device
// (-1 for page-locked host memory, -2 for any host memory at all).
void check_range(const void* pointer, std::size_t bytes, int device, const char* what)
{
    if (bytes == 0 || device == -2) {
        return;
    }
    Runtime& r = runtime();
    const std::lock_guard<std::mutex> lock(r.mutex);
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    auto found = r.allocations.upper_bound(address);
    if (found == r.allocations.begin()) {
        fail(std::string(what) + ": address outside every allocation");
    }
    --found;
    const std::uintptr_t start = found->first;
    const Allocation& allocation = found->second;
    if (address + bytes > start + allocation.bytes) {
        fail(std::string(what) + ": range runs past the end of its allocation");
    }
    if (allocation.device != device) {
        fail(std::string(what) + ": memory of device " + std::to_string(allocation.device) + " used as memory of device " +
             std::to_string(device));
    }
}

void check_stream_device(Stream stream, const char* what)
{
    if (stream == nullptr || stream->device != current_device) {
        fail(std::string(what) + ": stream does not belong to the current device " + std::to_string(current_device));
    }
}

}  // namespace

std::vector<std::string> environment_problems()
{
    std::vector<std::string> problems;
    for (std::string problem : {device_count_setting().problem, denied_peer_pairs_setting().problem,
                                device_memory_setting().problem}) {
        if (!problem.empty()) {
            problems.push_back(std::move(problem));
        }
    }
    return problems;
}

void share_node_devices(int, int) {}

int get_device_count()
{
    return runtime().device_count;
}

bool host_can_address_device_memory()
{
    return true;
}

void set_device(int device)
{
    if (device < 0 || device >= runtime().device_count) {
        fail("set_device(" + std::to_string(device) + "): no such device");
    }
    current_device = device;
}

void device_get_stream_priority_range(int* least_priority, int* greatest_priority)
{
    *least_priority = least_stream_priority;
    *greatest_priority = greatest_stream_priority;
}

Stream stream_create_with_priority(int priority)
{
    return new StreamState{current_device, priority};
}

void stream_destroy(Stream stream)
{
    delete stream;
}

void stream_synchronize(Stream stream)
{
    if (stream == nullptr) {
        fail("stream_synchronize on a null stream");
    }
}

void device_synchronize() {}

bool device_can_access_peer(int device, int peer_device)
{
    const Runtime& r = runtime();
    if (device == peer_device || device < 0 || peer_device < 0 || device >= r.device_count ||
        peer_device >= r.device_count) {
        return false;
    }
    return r.denied_peer_pairs.count({device, peer_device}) == 0;
}

void device_enable_peer_access(int) {}

void* malloc_async(std::size_t bytes, Stream stream)
{
    check_stream_device(stream, "malloc_async");
    return allocate(bytes, current_device);
}

void* device_malloc(std::size_t bytes)
{
    return allocate(bytes, current_device);
}

void device_free(void* device_pointer)
{
    release(device_pointer, false);
}

void memset_async(void* device_pointer, int value, std::size_t bytes, Stream stream)
{
    check_range(device_pointer, bytes, stream->device, "memset_async");
    fill(device_pointer, value, bytes);
}

void memcpy_host_to_device_async(void* device_destination, const void* host_source, std::size_t bytes, Stream stream)
{
    check_range(device_destination, bytes, stream->device, "memcpy_host_to_device_async");
    copy(device_destination, host_source, bytes);
}

void memcpy_device_to_host_async(void* host_destination, const void* device_source, std::size_t bytes, Stream stream)
{
    check_range(device_source, bytes, stream->device, "memcpy_device_to_host_async");
    copy(host_destination, device_source, bytes);
}

void memcpy_host_to_device(void* device_destination, const void* host_source, std::size_t bytes)
{
    check_range(device_destination, bytes, current_device, "memcpy_host_to_device");
    copy(device_destination, host_source, bytes);
}

void memcpy_peer_async(void* destination, int destination_device, const void* source, int source_device,
                       std::size_t bytes, Stream stream)
{
    check_range(destination, bytes, destination_device, "memcpy_peer_async destination");
    check_range(source, bytes, source_device, "memcpy_peer_async source");
    if (stream == nullptr) {
        fail("memcpy_peer_async on a null stream");
    }
    copy(destination, source, bytes);
}

void* malloc_host(std::size_t bytes)
{
    return allocate(bytes, -1);
}

void free_host(void* host_pointer)
{
    release(host_pointer, true);
}

namespace cpu {

void check_launch_stream(Stream stream, const char* kernel_name)
{
    check_stream_device(stream, kernel_name);
}

}  // namespace cpu

}  // namespace gpu
