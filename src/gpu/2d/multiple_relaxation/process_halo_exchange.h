#pragma once

// Halo strips between processes. The first and the last device of a process
// may border a device of the neighbouring process (the run's split continues
// across processes); after each update phase their level-1 strips travel to
// that process as messages and its strips arrive in their halo columns, while
// the body updates go on. Devices within a process keep exchanging directly
// (halo_exchange.h).
//
// Messages leave from and arrive in device memory where MPI can reach it
// (virtual devices, a CUDA-aware MPI); otherwise they go through page-locked
// host buffers, copied on the devices' halo_stream1.

#include "../../../common/gpu_runtime.h"
#include "../../../common/ranks.h"
#include "decomposition.h"
#include "device_state.h"

#include <cstddef>
#include <vector>

namespace quillow {

class ProcessHaloExchange {
public:
    // At most max_arrays arrays per phase.
    static constexpr int max_arrays = 6;

    ProcessHaloExchange(const GpuDecomposition& decomposition, int nY, const GpuStreams& streams);
    ~ProcessHaloExchange();
    ProcessHaloExchange(const ProcessHaloExchange&) = delete;
    ProcessHaloExchange& operator=(const ProcessHaloExchange&) = delete;

    // Starts the exchange of one phase. Each entry is an array's table of
    // level-1 origins per device: level-1 column c of device g starts
    // (L + c) * nY floats past origins[g]. The strips must be complete.
    void start(const std::vector<const PerGpu<float>*>& level1_origins);
    // Waits until every strip of the phase has left and arrived.
    void finish();


private:
    // One end of the process's part of the split that borders another
    // process. Messages carry the array's number and their direction in the
    // tag: 2 * array when they travel right, 2 * array + 1 when left.
    struct Side {
        int device = 0;        // this process's device at that end
        int neighbour = 0;     // the process on that side
        int strip_column = 0;  // column, counted from the origin, where the strip sent starts
        int halo_column = 0;   // and where the halo received starts
        int sent_direction = 0;
        int received_direction = 0;
        float* sent[max_arrays] = {};  // page-locked host buffers, when staged
        float* received[max_arrays] = {};
        float* landing[max_arrays] = {};  // where each received strip belongs
    };

    float* column_of(const PerGpu<float>& origins, const Side& side, int column) const;

    const GpuStreams& streams_;
    const int nY_;
    const std::size_t strip_bytes_;
    const bool staged_;
    std::vector<Side> sides_;
    ranks::Messages messages_;
    int arrays_in_phase_ = 0;
};

}  // namespace quillow
