/*
 * Works out which columns of an nX-wide grid each device stores, owns and computes as its body,
 * and sorts points by the device that owns their column. One closed-form calculation per device
 * feeds the decomposition tables, the printed listing and the frame places, so these agree and a
 * process needs no data from the others. That calculation takes the run's device numbers, while
 * the tables are indexed by the process's own.
 */
#include "decomposition.h"

#include <algorithm>

namespace quillow {

// With nX = 100 and 8 reported devices, 100 / 16 = 6 caps the count at 6. A grid narrower than 16
// columns, or a report of 0 devices, still gives 1.
int usable_gpu_count(int nX, int reported_devices)
{
    const int narrowest_share = 2 * halo_width;
    const int widest_split = std::max(1, nX / narrowest_share);
    return std::max(1, std::min({reported_devices, max_gpus, widest_split}));
}

namespace {

// The ranges of device g of G, each in closed form: the first
// nX mod G shares are one column wider, and the bodies, which
// together take the nX - 16G columns the halo strips and the grid's edges
// leave, likewise.
struct DeviceColumns {
    int slab_start;
    int slab_end;
    int share_start;
    int share_end;
    int body_start;
    int body_end;
};

int wider_before(int g, int wider)
{
    return std::max(0, std::min(g, wider));
}

// Expects 0 <= g < G and nX of at least 2 * halo_width * G, so that no body width is negative. For
// nX = 100 and G = 3 the shares are [0, 34), [34, 67), [67, 100), the slabs [0, 42), [26, 75),
// [59, 100) and the bodies [8, 26), [42, 59), [75, 92).
DeviceColumns device_columns(int nX, int G, int g)
{
    DeviceColumns c{};
    const int share_base = nX / G;
    const int share_extra = nX % G;
    c.share_start = g * share_base + wider_before(g, share_extra);
    c.share_end = c.share_start + share_base + (g < share_extra ? 1 : 0);
    c.slab_start = g == 0 ? 0 : c.share_start - halo_width;
    c.slab_end = g == G - 1 ? nX : c.share_end + halo_width;
    const int body_columns = nX - 2 * halo_width * G;
    const int body_base = body_columns / G;
    const int body_extra = body_columns % G;
    // Each earlier device contributes its body and the two halo_width strips of its share. Taking
    // a multiple of G from nX leaves the remainder unchanged, so the extra columns go to the same
    // devices as in the shares.
    c.body_start = halo_width + g * (body_base + 2 * halo_width) + wider_before(g, body_extra);
    c.body_end = c.body_start + body_base + (g < body_extra ? 1 : 0);
    return c;
}

}  // namespace

GpuDecomposition decompose_grid(int nX, int num_gpus)
{
    return decompose_grid(nX, num_gpus, 0, num_gpus);
}

GpuDecomposition decompose_grid(int nX, int total_gpus, int first_gpu, int num_gpus)
{
    GpuDecomposition d;
    d.num_gpus = num_gpus;
    d.first_gpu = first_gpu;
    d.total_gpus = total_gpus;
    for (int g = 0; g < num_gpus; ++g) {
        const DeviceColumns c = device_columns(nX, total_gpus, first_gpu + g);
        d.gpu_domain_start[g] = c.slab_start;
        d.gpu_domain_end[g] = c.slab_end;
        d.gpu_domain_local_nx[g] = c.slab_end - c.slab_start;
        d.output_domain_start[g] = c.share_start;
        d.output_domain_end[g] = c.share_end;
        d.output_domain_local_nx[g] = c.share_end - c.share_start;
        d.body_start[g] = c.body_start;
        d.body_end[g] = c.body_end;
        d.body_local_nx[g] = c.body_end - c.body_start;
    }
    // Boundary k yields a pair: the last halo_width columns of the left share, then the first of
    // the right one. With 100 columns on 3 devices the pairs are [26, 34), [34, 42) and [59, 67),
    // [67, 75); a single device has none.
    for (int k = 0; k + 1 < num_gpus; ++k) {
        d.halo_start[2 * k] = d.body_end[k];
        d.halo_start[2 * k + 1] = d.body_end[k] + halo_width;
    }
    for (int h = 0; h < 2 * num_gpus - 2; ++h) {
        d.halo_end[h] = d.halo_start[h] + halo_width;
        d.halo_local_nx[h] = halo_width;
    }
    return d;
}

// Takes the ranges from the closed form, not from a GpuDecomposition, so one process can list
// devices that belong to others.
void print_decomposition(int nX, int total_gpus, std::FILE* out)
{
    const int G = total_gpus;
    for (int g = 0; g < G; ++g) {
        const DeviceColumns c = device_columns(nX, G, g);
        std::fprintf(out, "GPU %d: global range [%d, %d), gpu_domain_local_nx = %d\n", g, c.slab_start, c.slab_end,
                     c.slab_end - c.slab_start);
    }
    for (int g = 0; g < G; ++g) {
        const DeviceColumns c = device_columns(nX, G, g);
        std::fprintf(out, "Output GPU %d: global range [%d, %d), gpu_domain_local_nx = %d\n", g, c.share_start,
                     c.share_end, c.share_end - c.share_start);
    }
    std::fflush(out);
    for (int g = 0; g < G; ++g) {
        const DeviceColumns c = device_columns(nX, G, g);
        std::fprintf(out, "Body region %d: global range [%d, %d), body_local_nx = %d\n", g, c.body_start, c.body_end,
                     c.body_end - c.body_start);
    }
    std::fflush(out);
    for (int k = 0; k + 1 < G; ++k) {
        const int start = device_columns(nX, G, k).body_end;
        std::fprintf(out, "Halo region %d: global range [%d, %d), halo_local_nx = %d\n", 2 * k, start,
                     start + halo_width, halo_width);
        std::fprintf(out, "Halo region %d: global range [%d, %d), halo_local_nx = %d\n", 2 * k + 1,
                     start + halo_width, start + 2 * halo_width, halo_width);
    }
    std::fflush(out);
}

// Compares numbers within the run, so the first device of a later process has a left neighbour
// too.
bool has_left_neighbour(const GpuDecomposition& d, int g)
{
    return d.first_gpu + g > 0;
}

bool has_right_neighbour(const GpuDecomposition& d, int g)
{
    return d.first_gpu + g < d.total_gpus - 1;
}

std::vector<ColumnRange> halo_strips(const GpuDecomposition& d, int g)
{
    std::vector<ColumnRange> strips;
    if (has_left_neighbour(d, g)) {
        strips.push_back({d.output_domain_start[g], d.output_domain_start[g] + halo_width});
    }
    if (has_right_neighbour(d, g)) {
        strips.push_back({d.output_domain_end[g] - halo_width, d.output_domain_end[g]});
    }
    return strips;
}

// Needs num_gpus of at least 1. One range is enough because the devices are consecutive and
// adjacent slabs overlap.
ColumnRange process_columns(const GpuDecomposition& d)
{
    return {d.gpu_domain_start[0], d.gpu_domain_end[d.num_gpus - 1]};
}

namespace {

bool selects(int x, int y, int local_nx, int nY, int start, int end)
{
    return x >= start && x < end && x - start < local_nx && y < nY;
}

}  // namespace

// Applies the same test as separate_coordsout_local, which therefore writes three ints for each
// point counted here.
int count_coordsout_local(const int* coords, int n, int local_nx, int nY, int start, int end)
{
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (selects(coords[2 * i], coords[2 * i + 1], local_nx, nY, start, end)) {
            ++count;
        }
    }
    return count;
}

void separate_coordsout_local(int* out, int n, const int* coords, int local_nx, int nY, int start, int end)
{
    int written = 0;
    for (int i = 0; i < n; ++i) {
        const int x = coords[2 * i];
        const int y = coords[2 * i + 1];
        if (selects(x, y, local_nx, nY, start, end)) {
            out[3 * written] = x - start;
            out[3 * written + 1] = y;
            out[3 * written + 2] = x;
            ++written;
        }
    }
}

// Shares do not overlap, so a point gets at most one place. With nX = 100, 3 devices and points at
// x = 70, 10, 40, 12 (y below nY) the places are 3, 0, 2, 1.
std::vector<int> frame_places(const int* coords, int n, int nX, int nY, int num_gpus)
{
    std::vector<int> places(static_cast<std::size_t>(n > 0 ? n : 0), -1);
    int next = 0;
    for (int g = 0; g < num_gpus; ++g) {
        const DeviceColumns c = device_columns(nX, num_gpus, g);
        for (int i = 0; i < n; ++i) {
            if (selects(coords[2 * i], coords[2 * i + 1], c.share_end - c.share_start, nY, c.share_start,
                        c.share_end)) {
                places[static_cast<std::size_t>(i)] = next++;
            }
        }
    }
    return places;
}

}  // namespace quillow
