#include "run_needs.h"

#include "../../../common/ranks.h"
#include "problems.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

namespace quillow {
namespace {

// Grid arrays of the deck on the host: c, rho, K, beta, dcmap and the ten
// relaxation maps; on a device: eleven of two time levels and fourteen of one.
constexpr std::uint64_t host_grid_arrays = 15;
constexpr std::uint64_t device_grid_levels = 2 * 11 + 14;

std::uint64_t wide(int value)
{
    return static_cast<std::uint64_t>(value > 0 ? value : 0);
}

std::string size_text(std::uint64_t bytes)
{
    if (bytes < 1024) {
        return std::to_string(bytes) + " bytes";
    }
    const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// The directory a file at path will be created in, following a symbolic
// link that names a file yet to be made.
std::filesystem::path directory_of_new_file(const char* path)
{
    std::filesystem::path target = path;
    std::error_code ignored;
    for (int link = 0; link < 8 && std::filesystem::is_symlink(target, ignored); ++link) {
        const std::filesystem::path next = std::filesystem::read_symlink(target, ignored);
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// Bytes that writing path can take: the free space of its file system for
// this user, plus what the file holds now, as the run truncates it first.
// Returns false when the file system cannot be asked.
bool space_for(const char* path, std::uint64_t& bytes)
{
    struct stat file {};
    const bool exists = stat(path, &file) == 0;
    struct statvfs system {};
    if (statvfs(exists ? path : directory_of_new_file(path).c_str(), &system) != 0) {
        return false;
    }
    bytes = static_cast<std::uint64_t>(system.f_bavail) * system.f_frsize;
    if (exists && S_ISREG(file.st_mode)) {
        bytes += static_cast<std::uint64_t>(file.st_size);
    }
    return true;
}

std::uint64_t all_devices_of(const RunNeeds& needs)
{
    std::uint64_t bytes = 0;
    for (int g = 0; g < needs.num_gpus; ++g) {
        bytes += needs.device_bytes[g];
    }
    return bytes;
}

}  // namespace

RunNeeds estimate_run_needs(const DeckScalars& s, const GpuDecomposition& d, const FieldRecordRequest& records)
{
    RunNeeds needs;
    // The process's columns of the grid: all of it in a run of one process.
    const ColumnRange columns = process_columns(d);
    const std::uint64_t grid = wide(columns.end - columns.start) * wide(s.nY);
    const std::uint64_t tables = 18 * wide(s.ndmap) + wide(s.ncoords) * wide(s.nTic) + 2 * wide(s.ncoords) +
                                 2 * wide(s.ncoordszero);
    // The output frame and the writer's two slots, page-locked, and the
    // devices' lists of output points (triples), which select each point once.
    const std::uint64_t frame_buffers = 3 * wide(s.ncoordsout) + 3 * wide(s.ncoordsout);
    const std::uint64_t host_values = host_grid_arrays * grid + 18 + tables + 2 * wide(s.ncoordsout) + frame_buffers;
    const std::uint64_t row_pointers = host_grid_arrays * wide(columns.end - columns.start) + 9 + 2 * 9 + 9 + wide(s.ncoords) +
                                       wide(s.ncoordsout) + wide(s.ncoordszero) + wide(s.ncoords);
    needs.host_bytes = 4 * host_values + sizeof(void*) * row_pointers;

    // Each statistic over the steps is held for the device's whole slab.
    const std::uint64_t statistics = (records.has(record_p_max) ? 1 : 0) + (records.has(record_p_min) ? 1 : 0) +
                                     (records.has(record_p_rms) ? 1 : 0);
    needs.num_gpus = d.num_gpus;
    for (int g = 0; g < d.num_gpus; ++g) {
        const std::uint64_t level = wide(d.gpu_domain_local_nx[g]) * wide(s.nY);
        // Per output point: its triple, its sample and its recorded index.
        needs.device_bytes[g] = 4 * ((device_grid_levels + statistics) * level + tables + 5 * wide(s.ncoordsout));
    }

    needs.frames = s.nT > 0 ? (static_cast<long long>(s.nT) + s.modT - 1) / s.modT : 0;
    for (const FieldRecordMap& map : field_record_maps) {
        needs.field_maps += records.has(map.bit) ? 1 : 0;
    }
    needs.map_columns = records.columns();
    needs.map_rows = records.rows();
    needs.output_bytes = static_cast<std::uint64_t>(needs.frames) * wide(s.ncoordsout) * 4 +
                         static_cast<std::uint64_t>(needs.field_maps) * wide(needs.map_columns) *
                             wide(needs.map_rows) * 4;
    return needs;
}

void report_run_needs(const RunNeeds& needs, const DeckScalars& s, const char* output_path)
{
    // Over all processes of a run: the most host memory any one takes, and
    // every device.
    std::uint64_t all_devices = all_devices_of(needs);
    std::uint64_t largest = 0;
    for (int g = 0; g < needs.num_gpus; ++g) {
        largest = std::max(largest, needs.device_bytes[g]);
    }
    int devices = needs.num_gpus;
    std::uint64_t host_bytes = needs.host_bytes;
    const int processes = ranks::count();
    if (processes > 1) {
        all_devices = 0;
        for (const long long bytes : ranks::all_gather(static_cast<long long>(all_devices_of(needs)))) {
            all_devices += static_cast<std::uint64_t>(bytes);
        }
        largest = static_cast<std::uint64_t>(ranks::max(static_cast<long long>(largest)));
        host_bytes = static_cast<std::uint64_t>(ranks::max(static_cast<long long>(host_bytes)));
        devices = 0;
        for (const long long count : ranks::all_gather(needs.num_gpus)) {
            devices += static_cast<int>(count);
        }
    }
    const std::string host_text =
        size_text(host_bytes) + " of host memory" +
        (processes > 1 ? " in each of " + std::to_string(processes) + " processes at most" : "");
    const std::string per_device =
        devices > 1 ? " (" + size_text(largest) + " on each of " + std::to_string(devices) + " devices at most)" : "";
    const std::string maps = needs.field_maps > 0 ? " and " + std::to_string(needs.field_maps) + " field maps of " +
                                                        std::to_string(needs.map_columns) + " x " +
                                                        std::to_string(needs.map_rows) + " points"
                                                  : "";
    ranks::note(formatted("Needs: %s, %s of device memory%s, %s of output (%lld frames of %d values in %s%s).",
                          host_text.c_str(), size_text(all_devices).c_str(), per_device.c_str(),
                          size_text(needs.output_bytes).c_str(), needs.frames, s.ncoordsout, output_path,
                          maps.c_str()));
    std::uint64_t space = 0;
    if (space_for(output_path, space) && needs.output_bytes > space) {
        const std::string output = needs.field_maps > 0 ? std::string(output_path) + " and the field maps" : output_path;
        ranks::note("Warning: " + output + " will need " + size_text(needs.output_bytes) + ", more than the " +
                    size_text(space) +
                    " free on its file system: the frames that do not fit will be lost. Free some space, or write "
                    "fewer frames (modT.dat) or output points.");
    }
}

}  // namespace quillow
