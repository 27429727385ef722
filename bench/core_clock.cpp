// Estimates the clock one core runs at: a chain of dependent integer
// additions of a register retires one per cycle on x86 and Arm cores, so
// their rate is the clock (the register matters: some cores fold additions of
// small constants into the renaming of a register, retiring several in a
// cycle), best of several tries, timed in processor time so that other
// programs on a busy machine do not count (the system gives no cycle
// counters to programs on every machine, virtual ones least). bench/run turns
// times per point-step into cycles with it.
//
//     core_clock        prints the clock in GHz

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>

int main()
{
    constexpr std::int64_t additions = 200'000'000;
    double best = 0.0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::int64_t chain = attempt;
        std::int64_t one = 1;
        __asm__ volatile("" : "+r"(one));  // unknown to the compiler
        const std::clock_t start = std::clock();
        for (std::int64_t i = 0; i < additions; i += 4) {
            // Four additions the compiler may neither merge nor reorder.
#if defined(__x86_64__) || defined(__i386__)
            __asm__ volatile("add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0" : "+r"(chain) : "r"(one));
#elif defined(__aarch64__)
            __asm__ volatile("add %0, %0, %1\n\tadd %0, %0, %1\n\tadd %0, %0, %1\n\tadd %0, %0, %1"
                             : "+r"(chain)
                             : "r"(one));
#else
#error "core_clock knows the addition instruction of x86 and Arm only"
#endif
        }
        const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        best = std::max(best, additions / seconds);
        if (chain < 0) {
            return 1;
        }
    }
    std::printf("%.3f\n", best / 1e9);
    return 0;
}
