#include "decomposition.h"

#include <algorithm>

namespace quillow {

int usable_gpu_count(int nX, int reported_devices)
{
    const int narrowest_share = 2 * halo_width;
    const int widest_split = std::max(1, nX / narrowest_share);
    return std::max(1, std::min({reported_devices, max_gpus, widest_split}));
}

GpuDecomposition decompose_grid(int nX, int num_gpus)
{
    GpuDecomposition d;
    const int G = num_gpus;
    d.num_gpus = G;
    const int share_base = nX / G;
    const int share_extra = nX % G;
    const auto share = [&](int g) { return share_base + (g < share_extra ? 1 : 0); };

    for (int g = 0; g < G; ++g) {
        if (G == 1) {
            d.gpu_domain_start[g] = 0;
            d.gpu_domain_local_nx[g] = nX;
        } else if (g == 0) {
            d.gpu_domain_start[g] = 0;
            d.gpu_domain_local_nx[g] = share(g) + halo_width;
        } else if (g < G - 1) {
            d.gpu_domain_start[g] = d.gpu_domain_end[g - 1] - 2 * halo_width;
            d.gpu_domain_local_nx[g] = share(g) + 2 * halo_width;
        } else {
            d.gpu_domain_start[g] = d.gpu_domain_end[g - 1] - 2 * halo_width;
            d.gpu_domain_local_nx[g] = share(g) + halo_width;
        }
        d.gpu_domain_end[g] = d.gpu_domain_start[g] + d.gpu_domain_local_nx[g];
    }

    for (int g = 0; g < G; ++g) {
        d.output_domain_start[g] = g == 0 ? 0 : d.output_domain_end[g - 1];
        d.output_domain_local_nx[g] = share(g);
        d.output_domain_end[g] = d.output_domain_start[g] + d.output_domain_local_nx[g];
    }

    const int body_columns = nX - 2 * halo_width * G;
    const int body_base = body_columns / G;
    const int body_extra = body_columns % G;
    for (int g = 0; g < G; ++g) {
        d.body_start[g] = g == 0 ? halo_width : d.body_end[g - 1] + 2 * halo_width;
        d.body_local_nx[g] = body_base + (g < body_extra ? 1 : 0);
        d.body_end[g] = d.body_start[g] + d.body_local_nx[g];
    }

    if (G >= 2) {
        for (int h = 0; h < 2 * G - 2; ++h) {
            d.halo_start[h] = h % 2 == 0 ? d.body_end[h / 2] : d.halo_start[h - 1] + halo_width;
            d.halo_end[h] = d.halo_start[h] + halo_width;
            d.halo_local_nx[h] = halo_width;
        }
    }
    return d;
}

void print_decomposition(const GpuDecomposition& d, std::FILE* out)
{
    const int G = d.num_gpus;
    for (int g = 0; g < G; ++g) {
        std::fprintf(out, "GPU %d: global range [%d, %d), gpu_domain_local_nx = %d\n", g, d.gpu_domain_start[g],
                     d.gpu_domain_end[g], d.gpu_domain_local_nx[g]);
    }
    for (int g = 0; g < G; ++g) {
        std::fprintf(out, "Output GPU %d: global range [%d, %d), gpu_domain_local_nx = %d\n", g,
                     d.output_domain_start[g], d.output_domain_end[g], d.output_domain_local_nx[g]);
    }
    std::fflush(out);
    for (int g = 0; g < G; ++g) {
        std::fprintf(out, "Body region %d: global range [%d, %d), body_local_nx = %d\n", g, d.body_start[g],
                     d.body_end[g], d.body_local_nx[g]);
    }
    std::fflush(out);
    if (G >= 2) {
        for (int h = 0; h < 2 * G - 2; ++h) {
            std::fprintf(out, "Halo region %d: global range [%d, %d), halo_local_nx = %d\n", h, d.halo_start[h],
                         d.halo_end[h], d.halo_local_nx[h]);
        }
    }
    std::fflush(out);
}

namespace {

bool selects(int x, int y, int local_nx, int nY, int start, int end)
{
    return x >= start && x < end && x - start < local_nx && y < nY;
}

}  // namespace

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

std::vector<int> frame_places(const int* coords, int n, int nY, const GpuDecomposition& d)
{
    std::vector<int> places(static_cast<std::size_t>(n > 0 ? n : 0), -1);
    int next = 0;
    for (int g = 0; g < d.num_gpus; ++g) {
        for (int i = 0; i < n; ++i) {
            if (selects(coords[2 * i], coords[2 * i + 1], d.output_domain_local_nx[g], nY, d.output_domain_start[g],
                        d.output_domain_end[g])) {
                places[static_cast<std::size_t>(i)] = next++;
            }
        }
    }
    return places;
}

}  // namespace quillow
