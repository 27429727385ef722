#pragma once

// The arrays of one device slab that the field kernels (fd_u, fd_p) touch, on
// the host and as copies on a virtual device, with the kernels' argument
// records built over either.
//
// Every float array is stored with two levels of L x nY values, element (x, y)
// of level l at (x + l L) nY + y, and so is dcmap. The kernels see only level 0
// of the single-level maps; their level 1 is a decoy that a kernel indexing a
// map at a level-1 index would read instead. The coefficient table gets one
// extra column beyond the test's own, all NaN, and the decoy half of dcmap
// points at it.
//
// Everything starts as poison, a NaN with a payload no arithmetic produces:
// a test sets what a kernel should read, and any value a kernel reads or
// leaves unexpectedly shows up.

#include "device_arrays.h"
#include "kernels/fd_p.h"
#include "kernels/fd_u.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quillow::testing {

constexpr std::uint32_t poison_bits = 0x7fc0dead;
float poison();

// The float arrays of the two field kernels, in a fixed order.
const std::vector<std::string>& field_array_names();

// The model arrays (every map and dcmap), as the coefficient tables tell
// points apart.
const std::vector<std::string>& model_array_names();

struct FieldSlab {
    FieldSlab(int L, int nY, int ndmap);

    int L;
    int nY;
    int ndmap;                        // the test's coefficient columns
    std::map<std::string, std::vector<float>> arrays;
    std::vector<int> dcmap;           // level 0: all 0; level 1: the decoy column
    std::vector<float> dmap;          // 18 x columns()

    int columns() const { return ndmap + 1; }  // what the kernels get as ndmap
    int decoy_column() const { return ndmap; }
    std::size_t index(int level, int x, int y) const;
    float& at(const std::string& name, int level, int x, int y) { return arrays.at(name)[index(level, x, y)]; }
    int& map_value(int x, int y) { return dcmap[index(0, x, y)]; }
    // Entry [n][j][m] of the coefficient table.
    float& coefficient(int n, int j, int m);
    void fill_level(const std::string& name, int level, float value);
    // Gives point (x, y) every model value (maps and dcmap) of point (from_x, from_y).
    void copy_model(int x, int y, int from_x, int from_y);

    float* pointer(const std::string& name) { return arrays.at(name).data(); }
    int* dcmap_pointer() { return dcmap.data(); }
    float* dmap_pointer() { return dmap.data(); }
};

// Random inputs for every value a launch may read: ordinary numbers over a wide
// range of magnitudes mixed with subnormals, zeros of both signs and,
// rarely, infinities; map values spread over the test's columns. Level 1 of
// the two-level arrays and the decoys stay poison.
FieldSlab random_field_slab(int L, int nY, int ndmap, std::uint32_t seed);

class DeviceFieldSlab {
public:
    DeviceFieldSlab(const DeviceStream& stream, const FieldSlab& host);
    DeviceFieldSlab(const DeviceFieldSlab&) = delete;
    DeviceFieldSlab& operator=(const DeviceFieldSlab&) = delete;

    int L;
    int nY;
    int ndmap;

    int columns() const { return ndmap + 1; }
    float* pointer(const std::string& name) const { return arrays_.at(name)->get(); }
    int* dcmap_pointer() const { return dcmap_.get(); }
    float* dmap_pointer() const { return dmap_.get(); }
    // Every array copied back, in the layout of the host slab.
    FieldSlab read() const;

private:
    std::map<std::string, std::unique_ptr<DeviceArray<float>>> arrays_;
    DeviceArray<int> dcmap_;
    DeviceArray<float> dmap_;
};

// A device slab's model as coefficient tables on its device, tabulated from
// the slab's maps as device setup tabulates a deck's, for launches that read
// the tables instead of the maps.
class DeviceCoefficientTables {
public:
    DeviceCoefficientTables(const DeviceStream& stream, const DeviceFieldSlab& slab);

    int entries() const { return entries_; }
    // The arguments with the tables in place of the maps, which become null
    // so that a launch reading them would fail.
    FdUArgs applied_to(FdUArgs args) const;
    FdPArgs applied_to(FdPArgs args) const;

private:
    int entries_;
    std::unique_ptr<DeviceArray<std::uint16_t>> index_;
    std::unique_ptr<DeviceArray<FdUCoefficients>> fd_u_;
    std::unique_ptr<DeviceArray<FdPCoefficients>> fd_p_;
};

// One launch of a field kernel on a slab whose column 0 is global column
// gpu_domain_start, over the global columns [region_start, region_end), with
// launch_columns threads across (16 for a halo strip, the region's width for
// a body).
struct FieldLaunch {
    int gpu_domain_start = 0;
    int region_start = 8;
    int region_end = 16;
    int launch_columns = 16;
    int stencil_half_width = 8;
    float dX = 1.0f;
    float dT = 1.0f;

    static constexpr gpu::Dim3 block{16, 16, 1};
    gpu::Dim3 grid(int nY) const { return {(launch_columns + 15) / 16, (nY + 15) / 16, 1}; }
    int region_local_start() const { return region_start - gpu_domain_start; }
};

template <class Slab>
FdUArgs fd_u_args(Slab& slab, const FieldLaunch& l)
{
    return {slab.pointer("rho"), slab.pointer("K"), slab.dmap_pointer(), slab.dcmap_pointer(),
            slab.pointer("kappax"), slab.pointer("apmlx1"), slab.pointer("bpmlx1"), slab.pointer("apmlx2"),
            slab.pointer("bpmlx2"), slab.pointer("pressure"), slab.pointer("velocity_x"), slab.pointer("velocity_y"),
            slab.pointer("memory_px1"), slab.pointer("memory_py1"), slab.pointer("memory_px2"),
            slab.pointer("memory_py2"), l.stencil_half_width, slab.L, l.gpu_domain_start + slab.L + 8, slab.nY,
            l.dX, l.dT, slab.columns(), l.region_start, l.region_end, l.region_local_start(), nullptr, nullptr};
}

template <class Slab>
FdPArgs fd_p_args(Slab& slab, const FieldLaunch& l)
{
    return {slab.pointer("K"), slab.pointer("beta"), slab.dmap_pointer(), slab.dcmap_pointer(),
            slab.pointer("kappau"), slab.pointer("apmlu1"), slab.pointer("bpmlu1"), slab.pointer("apmlu2"),
            slab.pointer("bpmlu2"), slab.pointer("pressure"), slab.pointer("velocity_x"), slab.pointer("velocity_y"),
            slab.pointer("memory_ux1"), slab.pointer("memory_uy1"), slab.pointer("memory_ux2"),
            slab.pointer("memory_uy2"), l.stencil_half_width, slab.L, l.gpu_domain_start + slab.L + 8, slab.nY,
            l.dX, l.dT, slab.columns(), l.region_start, l.region_end, l.region_local_start(), nullptr, nullptr};
}

}  // namespace quillow::testing
