// Measures the machine's copy bandwidth the way the solver moves memory: all
// cores, each copying its own contiguous part of two large arrays. Prints the
// best of several passes in GB/s, counting bytes read plus bytes written.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

int main(int argc, char** argv)
{
    const std::size_t bytes = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512) << 20;
    const std::size_t count = bytes / sizeof(float);
    std::unique_ptr<float[]> source(new float[count]);
    std::unique_ptr<float[]> destination(new float[count]);
#pragma omp parallel for schedule(static)
    for (std::size_t i = 0; i < count; ++i) {
        source[i] = static_cast<float>(i);
        destination[i] = 0.0f;
    }
    double best_seconds = 1e30;
    for (int pass = 0; pass < 8; ++pass) {
        const auto start = std::chrono::steady_clock::now();
#pragma omp parallel
        {
            const std::size_t threads = static_cast<std::size_t>(omp_get_num_threads());
            const std::size_t me = static_cast<std::size_t>(omp_get_thread_num());
            const std::size_t begin = count * me / threads;
            const std::size_t end = count * (me + 1) / threads;
            std::memcpy(destination.get() + begin, source.get() + begin, (end - begin) * sizeof(float));
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best_seconds = std::min(best_seconds, elapsed.count());
    }
    std::printf("%.2f\n", 2.0 * static_cast<double>(bytes) / best_seconds / 1e9);
    return destination[count / 2] == source[count / 2] ? 0 : 1;
}
