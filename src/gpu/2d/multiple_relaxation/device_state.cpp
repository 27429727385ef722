/*
 * Brings each device of the process from nothing to a zeroed state with its part of the model
 * loaded, and takes it down again. Setup makes one pass over the devices for streams, peer access,
 * allocation and upload, a second to zero the state and a third to wait. Allocations, copies and
 * zeroing for a device all go on its body stream, which keeps them in order without waits in
 * between. The last device's turn also empties most of the deck's arrays, so the deck cannot serve
 * a second setup.
 */
#include "device_state.h"

#include "../../../common/allocation_failure.h"
#include "../../../common/ranks.h"
#include "coefficient_tables.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <type_traits>
#include <vector>

namespace quillow {
namespace {

// Queues the allocation on the stream, so work that uses the array must follow on that stream or
// wait for it. A negative element count is taken as 0, since converting it to std::size_t would
// ask for an enormous size.
template <class T>
T* allocate_on(gpu::Stream stream, long long elements, const char* name, int g)
{
    const std::size_t bytes = static_cast<std::size_t>(elements > 0 ? elements : 0) * sizeof(T);
    void* pointer = gpu::malloc_async(bytes, stream);
    require_allocation(pointer, bytes, name, on_gpu(g));
    return static_cast<T*>(pointer);
}

// Devices of one process copy halo strips between them directly; those of
// different processes exchange them by message, so only the pairs within the
// process need access, and the lines name them as the run numbers them.
void enable_peer_access(int g, const GpuDecomposition& d)
{
    for (int k = 0; k < d.num_gpus; ++k) {
        if (k == g) {
            continue;
        }
        if (!gpu::device_can_access_peer(g, k)) {
            ranks::abandon("GPU " + std::to_string(d.first_gpu + g) + " cannot access GPU " +
                           std::to_string(d.first_gpu + k) + ranks::where() +
                           "\nThe Multi-GPU feature requires peer access to the GPUs.\nPeer access not supported. "
                           "Exiting.");
        }
        // Grants access to the current device only, so the caller must have selected g. The other
        // direction of the pair is enabled when setup reaches device k.
        gpu::device_enable_peer_access(k);
        std::printf("GPU %d enabled peer access to GPU %d\n", d.first_gpu + g, d.first_gpu + k);
    }
}

}  // namespace

std::vector<int> process_source_points(const HostDeck& deck)
{
    std::vector<int> points;
    points.reserve(2 * deck.source_rows.size());
    for (const int row : deck.source_rows) {
        points.insert(points.end(), {deck.icc[row][0], deck.icc[row][1]});
    }
    return points;
}

// The order must stay that of state_names, which pairs with it by position; it differs from the
// order in which the members are declared.
std::array<float*, 11> GpuArrays::state_of(int g) const
{
    return {pressure[g],   velocity_x[g], velocity_y[g], memory_ux1[g], memory_ux2[g], memory_uy1[g],
            memory_uy2[g], memory_px1[g], memory_px2[g], memory_py1[g], memory_py2[g]};
}

// release_devices frees exactly what is listed here, so a new array has to be added and the size
// raised. The first 21 places are the model and the tables; the 11 state arrays follow from place
// 21.
std::array<void*, 32> GpuArrays::all_of(int g) const
{
    std::array<void*, 32> arrays = {rho[g],    K[g],      beta[g],   dcmap[g],  kappax[g], apmlx1[g], bpmlx1[g],
                                    apmlx2[g], bpmlx2[g], kappau[g], apmlu1[g], bpmlu1[g], apmlu2[g], bpmlu2[g],
                                    coefficient_index[g], fd_u_table[g], fd_p_table[g], dmap[g], icmat[g], icc[g],
                                    icczero[g]};
    const std::array<float*, 11> state = state_of(g);
    std::copy(state.begin(), state.end(), arrays.begin() + 21);
    return arrays;
}

void setup_devices(const DeckScalars& s, HostDeck& deck, const GpuDecomposition& d, GpuArrays& a,
                   GpuStreams& streams, int table_entry_limit)
{
    const std::vector<int> sources = process_source_points(deck);
    int least_priority = 0;
    int greatest_priority = 0;
    gpu::device_get_stream_priority_range(&least_priority, &greatest_priority);

    for (int g = 0; g < d.num_gpus; ++g) {
        gpu::set_device(g);
        // The body gets the lowest priority and the halo and output streams the highest, so that
        // their work can be scheduled ahead of a long body update.
        streams.body_stream[g] = gpu::stream_create_with_priority(least_priority);
        streams.halo_stream1[g] = gpu::stream_create_with_priority(greatest_priority);
        streams.halo_stream2[g] = gpu::stream_create_with_priority(greatest_priority);
        streams.halo_stream3[g] = gpu::stream_create_with_priority(greatest_priority);
        streams.output_stream[g] = gpu::stream_create_with_priority(greatest_priority);

        enable_peer_access(g, d);

        gpu::Stream stream = streams.body_stream[g];
        // Elements in one time level of the slab: 49 columns of 1000 rows make 49000, and
        // two_levels 98000. The cast comes first so that the product is formed in 64 bits.
        const long long level = static_cast<long long>(d.gpu_domain_local_nx[g]) * s.nY;
        const long long two_levels = 2 * level;
        // The deck holds the process's columns from deck.first_column on.
        const std::size_t slab_offset =
            static_cast<std::size_t>(std::max(0, d.gpu_domain_start[g]) - deck.first_column) *
            static_cast<std::size_t>(s.nY);
        // Has to run before this device's uploads, because on the last device those empty the host
        // maps it reads. The choice is made slab by slab, so one device may use tables while
        // another keeps the maps.
        const std::optional<CoefficientTables> tables =
            table_entry_limit > 0
                ? tabulate_coefficients(host_maps(deck, slab_offset), static_cast<std::size_t>(level),
                                        table_entry_limit)
                : std::nullopt;
        const bool maps = !tables.has_value();
        // A device without maps keeps null pointers for them.
        const auto allocate_map = [&](auto& table, const char* name) {
            if (maps) {
                // table[g] is a reference to a pointer; stripping both gives the element type, int
                // for dcmap and float for the other maps.
                table[g] = allocate_on<std::remove_pointer_t<std::remove_reference_t<decltype(table[g])>>>(
                    stream, level, name, g);
            }
        };
        a.pressure[g] = allocate_on<float>(stream, two_levels, "pressure", g);
        a.velocity_x[g] = allocate_on<float>(stream, two_levels, "velocity_x", g);
        a.velocity_y[g] = allocate_on<float>(stream, two_levels, "velocity_y", g);
        allocate_map(a.kappax, "kappax");
        allocate_map(a.kappau, "kappau");
        allocate_map(a.apmlu1, "apmlu1");
        allocate_map(a.bpmlu1, "bpmlu1");
        allocate_map(a.apmlx1, "apmlx1");
        allocate_map(a.bpmlx1, "bpmlx1");
        allocate_map(a.apmlu2, "apmlu2");
        allocate_map(a.bpmlu2, "bpmlu2");
        allocate_map(a.apmlx2, "apmlx2");
        allocate_map(a.bpmlx2, "bpmlx2");
        a.memory_ux1[g] = allocate_on<float>(stream, two_levels, "memory_ux1", g);
        a.memory_ux2[g] = allocate_on<float>(stream, two_levels, "memory_ux2", g);
        a.memory_uy1[g] = allocate_on<float>(stream, two_levels, "memory_uy1", g);
        a.memory_uy2[g] = allocate_on<float>(stream, two_levels, "memory_uy2", g);
        a.memory_px1[g] = allocate_on<float>(stream, two_levels, "memory_px1", g);
        a.memory_px2[g] = allocate_on<float>(stream, two_levels, "memory_px2", g);
        a.memory_py1[g] = allocate_on<float>(stream, two_levels, "memory_py1", g);
        a.memory_py2[g] = allocate_on<float>(stream, two_levels, "memory_py2", g);
        allocate_map(a.rho, "rho");
        allocate_map(a.K, "K");
        allocate_map(a.beta, "beta");
        a.dmap[g] = allocate_on<float>(stream, 18LL * s.ndmap, "dmap", g);
        allocate_map(a.dcmap, "dcmap");
        if (tables) {
            const long long entries = static_cast<long long>(tables->fd_u.size());
            // One index per point selects the entry in both tables, so fd_u and fd_p must have the
            // same number of entries. A 16-bit index can tell at most 65536 entries apart, which
            // bounds a usable table_entry_limit.
            a.coefficient_index[g] = allocate_on<std::uint16_t>(stream, level, "coefficient index", g);
            a.fd_u_table[g] = allocate_on<FdUCoefficients>(stream, entries, "fd_u coefficient table", g);
            a.fd_p_table[g] = allocate_on<FdPCoefficients>(stream, entries, "fd_p coefficient table", g);
        }
        // sources holds two ints per point, so 3 source points give 6 ints in icc and 3 * nTic
        // samples in icmat.
        a.icmat[g] = allocate_on<float>(stream, static_cast<long long>(sources.size() / 2) * s.nTic, "icmat", g);
        a.icc[g] = allocate_on<int>(stream, static_cast<long long>(sources.size()), "icc", g);
        a.icczero[g] = allocate_on<int>(stream, 2LL * s.ncoordszero, "icczero", g);

        // The factor 4 is the element size of the float maps and of the int map dcmap alike; an
        // array with another element size cannot go through upload_slab.
        const std::size_t slab_bytes = static_cast<std::size_t>(level) * 4;
        // The last device's upload is a host array's last use. Releasing it
        // at once keeps the deck's copy of the model and the devices' copies
        // from being resident together; a copy from pageable host memory has
        // read its source by the time it returns.
        const bool last_device = g == d.num_gpus - 1;
        const auto release_once_uploaded = [last_device](auto& host_array) {
            if (last_device) {
                host_array = {};
            }
        };
        // Copies only this device's columns. With deck.first_column = 26, a slab starting at
        // column 59 and nY = 1000, slab_offset is 33 * 1000 elements and the copy starts 132000
        // bytes into the host array.
        const auto upload_slab = [&](void* device_array, auto& host_array) {
            if (maps) {
                const char* slab = reinterpret_cast<const char*>(host_array.data()) + slab_offset * 4;
                gpu::memcpy_host_to_device_async(device_array, slab, slab_bytes, stream);
            }
            // Stands outside the test on maps, so the host maps are dropped even when the last
            // device uses tables and uploads none of them.
            release_once_uploaded(host_array);
        };
        const auto upload_whole = [&](void* device_array, const auto& host_array) {
            gpu::memcpy_host_to_device_async(device_array, host_array.data(),
                                             host_array.size() * sizeof(host_array.data()[0]), stream);
        };
        // The tables last only until the end of this iteration, while the copies are merely
        // queued; this relies on the same rule for pageable memory as the release of the deck's
        // arrays.
        if (tables) {
            upload_whole(a.coefficient_index[g], tables->entry_of_point);
            upload_whole(a.fd_u_table[g], tables->fd_u);
            upload_whole(a.fd_p_table[g], tables->fd_p);
        }
        upload_slab(a.rho[g], deck.rho);
        upload_slab(a.K[g], deck.K);
        upload_slab(a.beta[g], deck.beta);
        upload_slab(a.dcmap[g], deck.dcmap);
        upload_slab(a.kappax[g], deck.kappax);
        upload_slab(a.kappau[g], deck.kappau);
        upload_slab(a.apmlu1[g], deck.apmlu1);
        upload_slab(a.bpmlu1[g], deck.bpmlu1);
        upload_slab(a.apmlx1[g], deck.apmlx1);
        upload_slab(a.bpmlx1[g], deck.bpmlx1);
        upload_slab(a.apmlu2[g], deck.apmlu2);
        upload_slab(a.bpmlu2[g], deck.bpmlu2);
        upload_slab(a.apmlx2[g], deck.apmlx2);
        upload_slab(a.bpmlx2[g], deck.bpmlx2);
        upload_whole(a.dmap[g], deck.dmap);
        release_once_uploaded(deck.dmap);
        upload_whole(a.icmat[g], deck.icmat);
        release_once_uploaded(deck.icmat);
        // The time loop still needs the point lists.
        gpu::memcpy_host_to_device_async(a.icc[g], sources.data(), sources.size() * sizeof(int), stream);
        upload_whole(a.icczero[g], deck.icczero);
    }

    for (int g = 0; g < d.num_gpus; ++g) {
        gpu::set_device(g);
        // Covers both time levels. Zero bytes are 0.0f, so a byte-wise fill is enough.
        const std::size_t state_bytes =
            static_cast<std::size_t>(2LL * d.gpu_domain_local_nx[g] * s.nY) * sizeof(float);
        for (float* state : a.state_of(g)) {
            gpu::memset_async(state, 0, state_bytes, streams.body_stream[g]);
        }
    }

    // Waiting in a loop of its own lets the devices upload and zero side by side. Afterwards the
    // arrays may be used from any stream.
    for (int g = 0; g < d.num_gpus; ++g) {
        gpu::set_device(g);
        gpu::stream_synchronize(streams.body_stream[g]);
        gpu::stream_synchronize(streams.halo_stream1[g]);
    }
}

// The pointers and stream handles keep their old values, so neither struct may be used or released
// again afterwards. Each device is selected before its arrays and streams are given up.
void release_devices(const GpuDecomposition& d, GpuArrays& a, GpuStreams& streams)
{
    for (int g = 0; g < d.num_gpus; ++g) {
        gpu::set_device(g);
        for (void* array : a.all_of(g)) {
            gpu::device_free(array);
        }
        gpu::stream_destroy(streams.body_stream[g]);
        gpu::stream_destroy(streams.halo_stream1[g]);
        gpu::stream_destroy(streams.halo_stream2[g]);
        gpu::stream_destroy(streams.halo_stream3[g]);
        gpu::stream_destroy(streams.output_stream[g]);
    }
}

}  // namespace quillow
