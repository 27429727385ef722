// Measures the machine's copy bandwidth the way the solver moves memory: all
// cores, each copying its own contiguous part of two large arrays allocated
// as a virtual device allocates its arrays (so on huge pages where the
// system has them, as the solver's are). Prints two
// figures in GB/s, counting bytes read plus bytes written, best of several
// passes: memcpy (which the C library does with the processor's fastest
// string moves), then a vectorised loop with streaming stores, which is what
// a compiled kernel can reach at best.

#include "gpu_runtime.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__AVX__)
#include <immintrin.h>
#endif

namespace {

void loop_copy(float* destination, const float* source, std::size_t count)
{
    std::size_t i = 0;
#if defined(__AVX__)
    for (; i + 8 <= count; i += 8) {
        _mm256_stream_ps(destination + i, _mm256_load_ps(source + i));
    }
    _mm_sfence();
#endif
    for (; i < count; ++i) {
        destination[i] = source[i];
    }
}

template <class Copy>
double best_bandwidth(float* destination, const float* source, std::size_t count, Copy copy)
{
    double best_seconds = 1e30;
    for (int pass = 0; pass < 8; ++pass) {
        const auto start = std::chrono::steady_clock::now();
#pragma omp parallel
        {
            const std::size_t threads = static_cast<std::size_t>(omp_get_num_threads());
            const std::size_t me = static_cast<std::size_t>(omp_get_thread_num());
            // Pieces of whole 64-byte lines, so that every thread's part is aligned.
            const std::size_t lines = count / 16;
            const std::size_t begin = lines * me / threads * 16;
            const std::size_t end = me + 1 == threads ? count : lines * (me + 1) / threads * 16;
            copy(destination + begin, source + begin, end - begin);
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best_seconds = std::min(best_seconds, elapsed.count());
    }
    return 2.0 * static_cast<double>(count * sizeof(float)) / best_seconds / 1e9;
}

struct FreeOnDevice {
    void operator()(float* block) const { gpu::device_free(block); }
};

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t bytes = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512) << 20;
    const std::size_t count = bytes / sizeof(float);
    gpu::set_device(0);
    const std::unique_ptr<float, FreeOnDevice> source(static_cast<float*>(gpu::device_malloc(bytes)));
    const std::unique_ptr<float, FreeOnDevice> destination(static_cast<float*>(gpu::device_malloc(bytes)));
    if (!source || !destination) {
        std::fprintf(stderr, "copy_bandwidth: could not allocate 2 x %zu bytes\n", bytes);
        return 1;
    }
#pragma omp parallel for schedule(static)
    for (std::size_t i = 0; i < count; ++i) {
        source.get()[i] = static_cast<float>(i);
        destination.get()[i] = 0.0f;
    }
    const double library = best_bandwidth(destination.get(), source.get(), count,
                                          [](float* d, const float* s, std::size_t n) { std::memcpy(d, s, n * 4); });
    const double loop = best_bandwidth(destination.get(), source.get(), count, loop_copy);
    std::printf("%.2f %.2f\n", library, loop);
    return destination.get()[count / 2] == source.get()[count / 2] ? 0 : 1;
}
