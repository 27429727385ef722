// The GPU runtime layer on NVIDIA GPUs: each function is the one CUDA runtime
// call it is named after. Status codes are not examined, as the driver
// expects, except where the interface promises an answer the caller acts on:
// a device count of 0 when the runtime finds no usable GPU, and a null pointer
// from an allocation that failed.

#include "gpu_runtime_cuda.h"

// Calls that name no stream (the blocking upload) go to the calling thread's
// default stream, not to the legacy default stream that serialises with the
// whole device. nvcc defines this for the kernels (--default-stream=per-thread);
// the build defines it for this file.
#if !defined(CUDA_API_PER_THREAD_DEFAULT_STREAM)
#error "gpu_runtime_cuda.cpp must be compiled with CUDA_API_PER_THREAD_DEFAULT_STREAM defined"
#endif

namespace gpu {

namespace {

void* allocated_or_null(cudaError_t status, void* pointer)
{
    return status == cudaSuccess ? pointer : nullptr;
}

// This process's devices: first_device .. first_device + device_count - 1 of
// those the runtime reports.
int first_device = 0;
int device_count = -1;  // -1: all of them

int reported_device_count()
{
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
        return 0;
    }
    return count;
}

}  // namespace

// The CUDA runtime reads its own variables (CUDA_VISIBLE_DEVICES) and reports
// what it makes of them through the device count.
std::vector<std::string> environment_problems()
{
    return {};
}

void share_node_devices(int node_rank, int node_count)
{
    const int reported = reported_device_count();
    const int base = reported / node_count;
    const int extra = reported % node_count;
    first_device = node_rank * base + (node_rank < extra ? node_rank : extra);
    device_count = base + (node_rank < extra ? 1 : 0);
}

int get_device_count()
{
    return device_count >= 0 ? device_count : reported_device_count();
}

void set_device(int device)
{
    cudaSetDevice(first_device + device);
}

bool host_can_address_device_memory()
{
    return false;
}

void device_get_stream_priority_range(int* least_priority, int* greatest_priority)
{
    cudaDeviceGetStreamPriorityRange(least_priority, greatest_priority);
}

Stream stream_create_with_priority(int priority)
{
    cudaStream_t stream = nullptr;
    cudaStreamCreateWithPriority(&stream, cudaStreamNonBlocking, priority);
    return cuda::wrap_stream(stream);
}

void stream_destroy(Stream stream)
{
    cudaStreamDestroy(cuda::native_stream(stream));
}

void stream_synchronize(Stream stream)
{
    cudaStreamSynchronize(cuda::native_stream(stream));
}

void device_synchronize()
{
    cudaDeviceSynchronize();
}

bool device_can_access_peer(int device, int peer_device)
{
    int can_access = 0;
    cudaDeviceCanAccessPeer(&can_access, first_device + device, first_device + peer_device);
    return can_access != 0;
}

void device_enable_peer_access(int peer_device)
{
    cudaDeviceEnablePeerAccess(first_device + peer_device, 0);
}

void* malloc_async(std::size_t bytes, Stream stream)
{
    void* pointer = nullptr;
    const cudaError_t status = cudaMallocAsync(&pointer, bytes, cuda::native_stream(stream));
    return allocated_or_null(status, pointer);
}

void* device_malloc(std::size_t bytes)
{
    void* pointer = nullptr;
    const cudaError_t status = cudaMalloc(&pointer, bytes);
    return allocated_or_null(status, pointer);
}

void device_free(void* device_pointer)
{
    cudaFree(device_pointer);
}

void memset_async(void* device_pointer, int value, std::size_t bytes, Stream stream)
{
    cudaMemsetAsync(device_pointer, value, bytes, cuda::native_stream(stream));
}

void memcpy_host_to_device_async(void* device_destination, const void* host_source, std::size_t bytes, Stream stream)
{
    cudaMemcpyAsync(device_destination, host_source, bytes, cudaMemcpyHostToDevice, cuda::native_stream(stream));
}

void memcpy_device_to_host_async(void* host_destination, const void* device_source, std::size_t bytes, Stream stream)
{
    cudaMemcpyAsync(host_destination, device_source, bytes, cudaMemcpyDeviceToHost, cuda::native_stream(stream));
}

void memcpy_host_to_device(void* device_destination, const void* host_source, std::size_t bytes)
{
    cudaMemcpy(device_destination, host_source, bytes, cudaMemcpyHostToDevice);
}

void memcpy_peer_async(void* destination, int destination_device, const void* source, int source_device,
                       std::size_t bytes, Stream stream)
{
    cudaMemcpyPeerAsync(destination, first_device + destination_device, source, first_device + source_device, bytes,
                        cuda::native_stream(stream));
}

void* malloc_host(std::size_t bytes)
{
    void* pointer = nullptr;
    const cudaError_t status = cudaMallocHost(&pointer, bytes);
    return allocated_or_null(status, pointer);
}

void free_host(void* host_pointer)
{
    cudaFreeHost(host_pointer);
}

}  // namespace gpu
