#pragma once

// Split of the grid along x into one slab per device. Each device owns a share
// of the columns and stores a slab: its share widened by halo_width columns on
// every side that borders another device. Within a share, the body region lies
// halo_width columns away from both ends; the halo regions are the halo_width
// columns at the ends of the shares next to each device boundary. All ranges
// are half-open [start, end) in global columns.
//
// A run over several processes splits the grid between all the devices of
// all of them exactly as one process would split it between as many devices;
// each process holds the part of the split that covers its own devices.

#include <cstdio>
#include <vector>

namespace quillow {

constexpr int max_gpus = 8;
constexpr int halo_width = 8;
constexpr int max_halo_regions = 2 * max_gpus;

struct GpuDecomposition {
    // The devices of this process: devices first_gpu .. first_gpu + num_gpus
    // - 1 of the run's total_gpus. Every table below has one entry per device
    // of this process, entry g for device first_gpu + g, and the halo regions
    // are those between these devices.
    int num_gpus = 0;
    int first_gpu = 0;
    int total_gpus = 0;
    int gpu_domain_start[max_gpus] = {};
    int gpu_domain_end[max_gpus] = {};
    int gpu_domain_local_nx[max_gpus] = {};
    int output_domain_start[max_gpus] = {};
    int output_domain_end[max_gpus] = {};
    int output_domain_local_nx[max_gpus] = {};
    int body_start[max_gpus] = {};
    int body_end[max_gpus] = {};
    int body_local_nx[max_gpus] = {};
    int halo_start[max_halo_regions] = {};
    int halo_end[max_halo_regions] = {};
    int halo_local_nx[max_halo_regions] = {};
};

// How many of the reported devices the run uses: at most max_gpus, and no more
// than keep every share at least 2*halo_width columns wide; at least 1.
int usable_gpu_count(int nX, int reported_devices);

// The split between the num_gpus devices of a run in one process.
GpuDecomposition decompose_grid(int nX, int num_gpus);
// The part of the split between total_gpus devices that covers devices
// first_gpu .. first_gpu + num_gpus - 1.
GpuDecomposition decompose_grid(int nX, int total_gpus, int first_gpu, int num_gpus);

// The run's split as slab, output, body and halo lines, in blocks, flushing
// after each of the last three kinds.
void print_decomposition(int nX, int total_gpus, std::FILE* out);

struct ColumnRange {
    int start;
    int end;
};

// The halo strips inside device g's share: its first halo_width columns when
// a device of the run lies to its left, then its last halo_width columns when
// one lies to its right.
std::vector<ColumnRange> halo_strips(const GpuDecomposition& d, int g);
bool has_left_neighbour(const GpuDecomposition& d, int g);
bool has_right_neighbour(const GpuDecomposition& d, int g);

// The columns of the deck's maps this process needs: the slabs of its devices.
ColumnRange process_columns(const GpuDecomposition& d);

// Output points of a device: pairs (x, y) of coords with start <= x < end,
// x - start < local_nx and y < nY.
int count_coordsout_local(const int* coords, int n, int local_nx, int nY, int start, int end);
// Writes those points, in their order in coords, as triples (x - start, y, x).
void separate_coordsout_local(int* out, int n, const int* coords, int local_nx, int nY, int start, int end);

// The place of each output point in a frame of genout.dat written by a run on
// num_gpus devices: device by device, each device's points in their order in
// coords. -1 for a point no device samples; the frame's last places, which
// read 0, are left for those.
std::vector<int> frame_places(const int* coords, int n, int nX, int nY, int num_gpus);

}  // namespace quillow
