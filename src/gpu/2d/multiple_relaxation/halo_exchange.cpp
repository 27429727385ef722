#include "halo_exchange.h"

#include <cstddef>

namespace quillow {
namespace {

// Float offset of level-1 column c of a device whose slab is L columns wide.
std::size_t level1_column(int L, int c, int ny)
{
    return static_cast<std::size_t>(L + c) * static_cast<std::size_t>(ny);
}

}  // namespace

void exchange_halos_async(float* const arrays[], const int local_nx[], const gpu::Stream streams[], int num_gpus,
                          int ny, int halo_width)
{
    const int w = halo_width;
    const std::size_t strip_bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(ny) * sizeof(float);
    const auto send_right = [&](int i) {
        // The last w columns of i's share become the first w (left halo) columns of i + 1.
        gpu::memcpy_peer_async(arrays[i + 1] + level1_column(local_nx[i + 1], 0, ny), i + 1,
                               arrays[i] + level1_column(local_nx[i], local_nx[i] - 2 * w, ny), i, strip_bytes,
                               streams[i]);
    };
    const auto send_left = [&](int i) {
        // The first w columns of i's share become the last w (right halo) columns of i - 1.
        gpu::memcpy_peer_async(arrays[i - 1] + level1_column(local_nx[i - 1], local_nx[i - 1] - w, ny), i - 1,
                               arrays[i] + level1_column(local_nx[i], w, ny), i, strip_bytes, streams[i]);
    };
    for (int i = 0; i < num_gpus; ++i) {
        if (i > 0) {
            send_left(i);
        }
        if (i < num_gpus - 1) {
            send_right(i);
        }
    }
}

}  // namespace quillow
