#pragma once

// Device memory for tests that drive kernels, setup and exchange through the
// runtime layer exactly as the solver does: a stream of a chosen device, and
// arrays allocated stream-ordered on it, uploaded from and read back into
// host vectors.

#include "gpu_runtime.h"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace quillow::testing {

// Asks the CPU runtime for count virtual devices. Takes effect only before the
// runtime's first use, so a test program calls it from a static initialiser.
inline bool request_virtual_devices(int count)
{
    return setenv("QUILLOW_CPU_DEVICES", std::to_string(count).c_str(), 1) == 0;
}

// A high-priority stream of one device, made current for the stream's lifetime.
class DeviceStream {
public:
    explicit DeviceStream(int device = 0) : device_(device)
    {
        gpu::set_device(device);
        int least = 0;
        int greatest = 0;
        gpu::device_get_stream_priority_range(&least, &greatest);
        stream_ = gpu::stream_create_with_priority(greatest);
    }
    ~DeviceStream()
    {
        gpu::set_device(device_);
        gpu::stream_destroy(stream_);
    }
    DeviceStream(const DeviceStream&) = delete;
    DeviceStream& operator=(const DeviceStream&) = delete;

    int device() const { return device_; }
    gpu::Stream get() const { return stream_; }
    // Makes the device current again (the runtime's current device is per thread).
    gpu::Stream select() const
    {
        gpu::set_device(device_);
        return stream_;
    }

private:
    int device_;
    gpu::Stream stream_ = nullptr;
};

// count elements of device memory at pointer, copied back on stream.
template <class T>
std::vector<T> read_back(const T* pointer, std::size_t count, const DeviceStream& stream)
{
    std::vector<T> values(count);
    const gpu::Stream s = stream.select();
    gpu::memcpy_device_to_host_async(values.data(), pointer, count * sizeof(T), s);
    gpu::stream_synchronize(s);
    return values;
}

template <class T>
class DeviceArray {
public:
    DeviceArray(const DeviceStream& stream, const std::vector<T>& values) : stream_(&stream), count_(values.size())
    {
        const gpu::Stream s = stream.select();
        pointer_ = static_cast<T*>(gpu::malloc_async(count_ * sizeof(T), s));
        gpu::memcpy_host_to_device_async(pointer_, values.data(), count_ * sizeof(T), s);
        gpu::stream_synchronize(s);
    }
    ~DeviceArray() { gpu::device_free(pointer_); }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;

    T* get() const { return pointer_; }
    std::vector<T> read() const { return read_back(pointer_, count_, *stream_); }

private:
    const DeviceStream* stream_;
    std::size_t count_;
    T* pointer_ = nullptr;
};

inline std::uint32_t bits_of(float value)
{
    return std::bit_cast<std::uint32_t>(value);
}

}  // namespace quillow::testing
