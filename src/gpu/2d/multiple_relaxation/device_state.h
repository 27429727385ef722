#pragma once

// Per-device state of the run: the arrays of every device, held as one table
// of device pointers per array (the halo exchange takes one array across all
// devices), and the five streams of every device, one table per stream role.

#include "../../../common/gpu_runtime.h"
#include "decomposition.h"
#include "deck.h"
#include "kernels/fd_p.h"
#include "kernels/fd_u.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quillow {

template <class T>
using PerGpu = T* [max_gpus];

struct GpuArrays {
    // Two time levels each: level 0 (state at the start of a step), then level 1.
    PerGpu<float> pressure = {};
    PerGpu<float> velocity_x = {};
    PerGpu<float> velocity_y = {};
    PerGpu<float> memory_px1 = {};
    PerGpu<float> memory_px2 = {};
    PerGpu<float> memory_py1 = {};
    PerGpu<float> memory_py2 = {};
    PerGpu<float> memory_ux1 = {};
    PerGpu<float> memory_ux2 = {};
    PerGpu<float> memory_uy1 = {};
    PerGpu<float> memory_uy2 = {};
    // Model slabs, one level: either the fourteen maps, or, where the slab
    // holds few distinct coefficient tuples, an entry index per point and the
    // two kernels' tables of entries (see coefficient_tables.h). A device
    // holds one or the other; the pointers of the other stay null.
    PerGpu<float> rho = {};
    PerGpu<float> K = {};
    PerGpu<float> beta = {};
    PerGpu<int> dcmap = {};
    PerGpu<float> kappax = {};
    PerGpu<float> apmlx1 = {};
    PerGpu<float> bpmlx1 = {};
    PerGpu<float> apmlx2 = {};
    PerGpu<float> bpmlx2 = {};
    PerGpu<float> kappau = {};
    PerGpu<float> apmlu1 = {};
    PerGpu<float> bpmlu1 = {};
    PerGpu<float> apmlu2 = {};
    PerGpu<float> bpmlu2 = {};
    PerGpu<std::uint16_t> coefficient_index = {};
    PerGpu<FdUCoefficients> fd_u_table = {};
    PerGpu<FdPCoefficients> fd_p_table = {};
    // Tables every device holds whole.
    PerGpu<float> dmap = {};
    PerGpu<float> icmat = {};
    PerGpu<int> icc = {};
    PerGpu<int> icczero = {};

    // The eleven two-level arrays of device g, in the order they are zeroed,
    // and their names in the same order.
    std::array<float*, 11> state_of(int g) const;
    static constexpr std::array<const char*, 11> state_names = {
        "pressure",   "velocity_x", "velocity_y", "memory_ux1", "memory_ux2", "memory_uy1",
        "memory_uy2", "memory_px1", "memory_px2", "memory_py1", "memory_py2"};
    // Every array of device g, null where the device does without.
    std::array<void*, 32> all_of(int g) const;
};

struct GpuStreams {
    gpu::Stream body_stream[max_gpus] = {};
    gpu::Stream halo_stream1[max_gpus] = {};
    gpu::Stream halo_stream2[max_gpus] = {};
    gpu::Stream halo_stream3[max_gpus] = {};
    gpu::Stream output_stream[max_gpus] = {};
};

// The source points of this process's devices, as (x, y) pairs in the order
// of their signals in deck.icmat.
std::vector<int> process_source_points(const HostDeck& deck);

// Creates every device's streams, enables peer access between every pair of
// devices (or ends the program with status 1 if a pair lacks it), allocates
// the arrays, uploads the model slabs and tables, zeroes the state, then
// waits until every device has finished. A device whose slab holds at most
// table_entry_limit distinct coefficient tuples gets coefficient tables in
// place of the maps (see coefficient_tables.h); 0 keeps the maps everywhere.
// The deck's model maps, coefficient table and signals are released as soon
// as the last device holds them, and the state is zeroed (which is when its memory
// becomes resident) only after that, so that the deck's copy of the model and
// the devices' state are never resident together; the point lists stay.
void setup_devices(const DeckScalars& scalars, HostDeck& deck, const GpuDecomposition& decomposition,
                   GpuArrays& arrays, GpuStreams& streams, int table_entry_limit);

// Frees the arrays of setup_devices and destroys the streams.
void release_devices(const GpuDecomposition& decomposition, GpuArrays& arrays, GpuStreams& streams);

}  // namespace quillow
