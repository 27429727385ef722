/*
 * Moves halo strips between this process's end devices and the neighbouring processes, one phase
 * at a time. The constructor fixes up to two sides, with their columns, tag directions and, when
 * staged, host buffers. Each phase then needs start followed by finish: start posts the receives,
 * copies strips to the host if staged, and sends; finish waits and, if staged, copies what arrived
 * into the halo columns. The landing places and the number of arrays noted by start carry over to
 * finish.
 */
#include "process_halo_exchange.h"

#include "../../../common/allocation_failure.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

namespace quillow {
namespace {

// QUILLOW_MPI_HOST_STAGING=1 sends strips through host memory even where MPI
// could take device memory, so that the path of GPUs without a CUDA-aware MPI
// runs on virtual devices too.
bool staging_asked_for()
{
    // Only the exact text 1 forces staging; when the variable is unset or holds anything else, the
    // constructor decides by what MPI can reach.
    const char* value = std::getenv("QUILLOW_MPI_HOST_STAGING");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

float* allocate_strip(std::size_t bytes)
{
    auto* strip = static_cast<float*>(gpu::malloc_host(bytes));
    require_allocation(strip, bytes, "a halo strip for another process", "in page-locked host memory");
    return strip;
}

}  // namespace

ProcessHaloExchange::ProcessHaloExchange(const GpuDecomposition& d, int nY, const GpuStreams& streams)
    : streams_(streams),
      nY_(nY),
      strip_bytes_(static_cast<std::size_t>(halo_width) * static_cast<std::size_t>(nY) * sizeof(float)),
      staged_(staging_asked_for() || !(gpu::host_can_address_device_memory() || ranks::messages_reach_gpu_memory()))
{
    // strip and halo: the first level-1 column of the strip sent and of the
    // halo received; level 1 starts L columns past the origin.
    const auto add_side = [&](int device, int neighbour, int strip, int halo, int sent_direction) {
        const int L = d.gpu_domain_local_nx[device];
        Side side;
        side.device = device;
        side.neighbour = neighbour;
        side.strip_column = L + strip;
        side.halo_column = L + halo;
        side.sent_direction = sent_direction;
        // A strip received travels opposite to the one sent on the same side. The neighbour to the
        // right sends left, with direction 1, and this side sends 0 and expects 1, so the tags at
        // both ends agree: for array 2, 4 rightwards and 5 leftwards.
        side.received_direction = 1 - sent_direction;
        for (int a = 0; a < max_arrays && staged_; ++a) {
            side.sent[a] = allocate_strip(strip_bytes_);
            side.received[a] = allocate_strip(strip_bytes_);
        }
        sides_.push_back(side);
    };
    if (has_left_neighbour(d, 0)) {
        add_side(0, ranks::rank() - 1, halo_width, 0, 1);
    }
    const int last = d.num_gpus - 1;
    if (has_right_neighbour(d, last)) {
        // The last halo_width columns are the halo, so the strip sent is the halo_width columns
        // just before them, from L - 2 * halo_width up to L - halo_width - 1.
        const int L = d.gpu_domain_local_nx[last];
        add_side(last, ranks::rank() + 1, L - 2 * halo_width, L - halo_width, 0);
    }
}

ProcessHaloExchange::~ProcessHaloExchange()
{
    for (Side& side : sides_) {
        for (int a = 0; a < max_arrays && staged_; ++a) {
            gpu::free_host(side.sent[a]);
            gpu::free_host(side.received[a]);
        }
    }
}

// Columns lie nY floats apart without gaps, so halo_width of them from here form one block of
// strip_bytes_. Widening before the product keeps it from overflowing int.
float* ProcessHaloExchange::column_of(const PerGpu<float>& origins, const Side& side, int column) const
{
    return origins[side.device] + static_cast<std::size_t>(column) * static_cast<std::size_t>(nY_);
}

void ProcessHaloExchange::start(const std::vector<const PerGpu<float>*>& level1_origins)
{
    assert(level1_origins.size() <= static_cast<std::size_t>(max_arrays));
    arrays_in_phase_ = static_cast<int>(level1_origins.size());
    // Receives first, so that no strip that arrives early waits for a place.
    for (Side& side : sides_) {
        for (int a = 0; a < arrays_in_phase_; ++a) {
            // Noted in both modes, because finish is not given the origins and needs the place for
            // its staged copy.
            side.landing[a] = column_of(*level1_origins[a], side, side.halo_column);
            messages_.receive(staged_ ? side.received[a] : side.landing[a], strip_bytes_, side.neighbour,
                              2 * a + side.received_direction);
        }
    }
    if (staged_) {
        for (Side& side : sides_) {
            gpu::set_device(side.device);
            for (int a = 0; a < arrays_in_phase_; ++a) {
                gpu::memcpy_device_to_host_async(side.sent[a], column_of(*level1_origins[a], side, side.strip_column),
                                                 strip_bytes_, streams_.halo_stream1[side.device]);
            }
            // The copies are asynchronous; without this wait the sends below could read host
            // buffers that are not filled yet.
            gpu::stream_synchronize(streams_.halo_stream1[side.device]);
        }
    }
    for (Side& side : sides_) {
        for (int a = 0; a < arrays_in_phase_; ++a) {
            const float* strip = staged_ ? side.sent[a] : column_of(*level1_origins[a], side, side.strip_column);
            messages_.send(strip, strip_bytes_, side.neighbour, 2 * a + side.sent_direction);
        }
    }
}

void ProcessHaloExchange::finish()
{
    // Must come before the copies below, which read the buffers the messages arrive in.
    messages_.wait_all();
    if (!staged_) {
        return;
    }
    for (Side& side : sides_) {
        gpu::set_device(side.device);
        for (int a = 0; a < arrays_in_phase_; ++a) {
            gpu::memcpy_host_to_device_async(side.landing[a], side.received[a], strip_bytes_,
                                             streams_.halo_stream1[side.device]);
        }
        // Once this returns the halos are complete on the device, and the next start can receive
        // into the same host buffers.
        gpu::stream_synchronize(streams_.halo_stream1[side.device]);
    }
    arrays_in_phase_ = 0;
}

}  // namespace quillow
