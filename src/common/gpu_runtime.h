#pragma once

// The operations of a GPU runtime that the solver relies on, behind one
// interface. Two implementations exist, chosen by the build: the CUDA
// runtime (gpu_runtime_cuda.cpp) and virtual devices on the CPU
// (gpu_runtime_cpu.cpp). The driver calls only these functions, so it builds
// unchanged against either.
//
// Conventions follow the CUDA runtime: a current device per host thread,
// asynchronous work ordered per stream, device pointers valid only on their
// own device unless peer access was enabled. Status codes are not returned;
// allocation functions return nullptr when they fail.

#include <cstddef>
#include <string>
#include <vector>

namespace gpu {

// The settings this runtime takes from environment variables (the number of
// virtual devices, for one), checked: one message for each variable whose
// value it cannot use, none when all are usable. The solver asks before it
// reads anything else, so that a bad setting stops it at once.
std::vector<std::string> environment_problems();

struct Dim3 {
    int x = 1;
    int y = 1;
    int z = 1;
};

// Opaque handle of a stream; the implementation decides what it points to.
struct StreamState;
using Stream = StreamState*;

// When several processes of a run share a node, each takes its part of the
// node's devices, by its place among them; device numbers, the count and
// peers then count within that part. Virtual devices belong to their process
// alone, so there this does nothing.
void share_node_devices(int node_rank, int node_count);
int get_device_count();
void set_device(int device);
// Whether device memory is host memory that any host code may read and write.
bool host_can_address_device_memory();

void device_get_stream_priority_range(int* least_priority, int* greatest_priority);
// A non-blocking stream on the current device.
Stream stream_create_with_priority(int priority);
void stream_destroy(Stream stream);
void stream_synchronize(Stream stream);
// Waits for all work of the current device.
void device_synchronize();

bool device_can_access_peer(int device, int peer_device);
// Lets the current device address the memory of peer_device.
void device_enable_peer_access(int peer_device);

void* malloc_async(std::size_t bytes, Stream stream);
void* device_malloc(std::size_t bytes);
void device_free(void* device_pointer);
void memset_async(void* device_pointer, int value, std::size_t bytes, Stream stream);
void memcpy_host_to_device_async(void* device_destination, const void* host_source, std::size_t bytes,
                                 Stream stream);
void memcpy_device_to_host_async(void* host_destination, const void* device_source, std::size_t bytes,
                                 Stream stream);
// Blocking upload.
void memcpy_host_to_device(void* device_destination, const void* host_source, std::size_t bytes);
void memcpy_peer_async(void* destination, int destination_device, const void* source, int source_device,
                       std::size_t bytes, Stream stream);

// Page-locked host memory.
void* malloc_host(std::size_t bytes);
void free_host(void* host_pointer);

}  // namespace gpu
