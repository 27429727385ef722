/*
 * Builds the arrays a field-kernel launch works on, first all poison and then filled in part, and
 * moves them between host and device. Data starts in a host FieldSlab, goes up through
 * DeviceFieldSlab, and comes back from read() in the same layout, so that slabs can be compared
 * value by value. DeviceCoefficientTables needs an uploaded slab, because it tabulates from that
 * slab's device pointers; its applied_to then swaps the tables into argument records. Host and
 * device arrays share one set of names, and the model names are a prefix of that list.
 */
#include "field_slab.h"

#include "coefficient_tables.h"

#include <cmath>
#include <limits>
#include <optional>
#include <random>

namespace quillow::testing {

float poison()
{
    // The bits pass through unchanged. A NaN never equals itself, so a check for poison has to
    // compare bits, not floats.
    return std::bit_cast<float>(poison_bits);
}

const std::vector<std::string>& field_array_names()
{
    static const std::vector<std::string> names = {
        "rho",        "K",          "beta",       "kappax",     "apmlx1",     "bpmlx1",     "apmlx2",
        "bpmlx2",     "kappau",     "apmlu1",     "bpmlu1",     "apmlu2",     "bpmlu2",     "pressure",
        "velocity_x", "velocity_y", "memory_px1", "memory_py1", "memory_px2", "memory_py2", "memory_ux1",
        "memory_uy1", "memory_ux2", "memory_uy2"};
    return names;
}

const std::vector<std::string>& model_array_names()
{
    // The maps are the first 13 names, rho to bpmlu2. Adding or moving a name ahead of pressure
    // means changing this count too.
    static const std::vector<std::string> names(field_array_names().begin(), field_array_names().begin() + 13);
    return names;
}

FieldSlab::FieldSlab(int L_, int nY_, int ndmap_) : L(L_), nY(nY_), ndmap(ndmap_)
{
    const std::size_t level = static_cast<std::size_t>(L) * static_cast<std::size_t>(nY);
    for (const std::string& name : field_array_names()) {
        arrays[name].assign(2 * level, poison());
    }
    dcmap.assign(2 * level, decoy_column());
    // Level 0 becomes column 0 and level 1 keeps the decoy: with ndmap 3 the real columns are 0 to
    // 2 and the decoy is 3.
    std::fill_n(dcmap.begin(), level, 0);
    // The 18 rows are n = 0 to 8 times j = 0 and 1, in the order coefficient() uses.
    dmap.assign(18 * static_cast<std::size_t>(columns()), poison());
}

std::size_t FieldSlab::index(int level, int x, int y) const
{
    // With L = 4 and nY = 10, point (2, 3) of level 1 is at (2 + 4) * 10 + 3 = 63.
    return static_cast<std::size_t>(x + level * L) * static_cast<std::size_t>(nY) + static_cast<std::size_t>(y);
}

float& FieldSlab::coefficient(int n, int j, int m)
{
    // Rows are columns() wide, not ndmap: with ndmap 3, entry [1][1][2] is at 3 * 4 + 2 = 14.
    return dmap[static_cast<std::size_t>((2 * n + j) * columns() + m)];
}

void FieldSlab::fill_level(const std::string& name, int level, float value)
{
    std::vector<float>& array = arrays.at(name);
    const std::size_t size = array.size() / 2;
    std::fill_n(array.begin() + static_cast<std::ptrdiff_t>(level * size), size, value);
}

void FieldSlab::copy_model(int x, int y, int from_x, int from_y)
{
    for (const std::string& name : model_array_names()) {
        // Only level 0 is copied, so the decoy level keeps its poison.
        at(name, 0, x, y) = at(name, 0, from_x, from_y);
    }
    // dcmap holds ints and is not among the named arrays, so it needs its own copy; without it the
    // points could still differ in stencil weights.
    map_value(x, y) = map_value(from_x, from_y);
}

namespace {

// Draws the sign first, then a kind from 0 to 999: 3 values give infinity, 37 zero, 60 a
// subnormal, 100 a very small normal number and the remaining 800 a moderate one. Each draw is a
// statement or branch of its own, which fixes their order and so the values a seed gives.
float random_input(std::mt19937& engine)
{
    const auto random = [&engine]() { return static_cast<std::uint32_t>(engine()); };
    const std::uint32_t sign = (random() & 1u) << 31;
    const std::uint32_t kind = random() % 1000;
    if (kind < 3) {
        return std::copysign(std::numeric_limits<float>::infinity(), std::bit_cast<float>(sign));
    }
    if (kind < 40) {
        return std::bit_cast<float>(sign);  // +0 or -0
    }
    if (kind < 100) {
        // The remainder plus one lies in 1 to 0x7fffff, so the mantissa is never zero and the
        // exponent bits stay clear.
        return std::bit_cast<float>(sign | (random() % 0x7fffffu + 1u));  // subnormal
    }
    // Mostly moderate magnitudes, some so small that products and quotients
    // fall into the subnormal range.
    const int exponent = kind < 200 ? -126 + static_cast<int>(random() % 16) : static_cast<int>(random() % 49) - 24;
    const std::uint32_t mantissa = random() & 0x7fffffu;
    const float unit = std::bit_cast<float>(sign | 0x3f800000u | mantissa);  // +-[1, 2)
    // The exponent is at least -126 and the unit at least 1, so the result is a normal number and
    // the scaling is exact.
    return std::ldexp(unit, exponent);
}

}  // namespace

FieldSlab random_field_slab(int L, int nY, int ndmap, std::uint32_t seed)
{
    std::mt19937 random(seed);
    FieldSlab slab(L, nY, ndmap);
    const std::size_t level = static_cast<std::size_t>(L) * static_cast<std::size_t>(nY);
    // The map iterates in name order, so renaming an array changes which values every array gets
    // from the same seed.
    for (auto& [name, array] : slab.arrays) {
        // fd_p reads the velocities at level 1, where fd_u writes them.
        const std::size_t filled = name == "velocity_x" || name == "velocity_y" ? 2 * level : level;
        for (std::size_t i = 0; i < filled; ++i) {
            array[i] = random_input(random);
        }
    }
    // The remainder needs ndmap above zero, and it keeps level 0 off the decoy column.
    for (std::size_t i = 0; i < level; ++i) {
        slab.dcmap[i] = static_cast<int>(random() % static_cast<std::uint32_t>(ndmap));
    }
    // Only the axial weights of n = 1 to 8 and the one transverse weight are set; the other rows
    // and the decoy column stay poison.
    for (int m = 0; m < ndmap; ++m) {
        for (int n = 1; n <= 8; ++n) {
            slab.coefficient(n, 0, m) = random_input(random);
        }
        slab.coefficient(1, 1, m) = random_input(random);
    }
    return slab;
}

DeviceFieldSlab::DeviceFieldSlab(const DeviceStream& stream, const FieldSlab& host)
    : L(host.L), nY(host.nY), ndmap(host.ndmap), dcmap_(stream, host.dcmap), dmap_(stream, host.dmap)
{
    for (const auto& [name, values] : host.arrays) {
        arrays_[name] = std::make_unique<DeviceArray<float>>(stream, values);
    }
}

FieldSlab DeviceFieldSlab::read() const
{
    // The constructor supplies the names to loop over; its poison is then replaced by what the
    // device holds.
    FieldSlab copy(L, nY, ndmap);
    for (auto& [name, values] : copy.arrays) {
        values = arrays_.at(name)->read();
    }
    copy.dcmap = dcmap_.read();
    copy.dmap = dmap_.read();
    return copy;
}

DeviceCoefficientTables::DeviceCoefficientTables(const DeviceStream& stream, const DeviceFieldSlab& slab)
{
    // The kernels' readers of their maps run on the host: virtual devices'
    // memory is the host's.
    const FieldLaunch any_launch;
    const KernelMaps maps{fd_u_args(slab, any_launch), fd_p_args(slab, any_launch)};
    const std::optional<CoefficientTables> tables =
        tabulate_coefficients(maps, static_cast<std::size_t>(slab.L) * static_cast<std::size_t>(slab.nY),
                              most_indexable_entries);
    entries_ = static_cast<int>(tables->fd_u.size());
    index_ = std::make_unique<DeviceArray<std::uint16_t>>(stream, tables->entry_of_point);
    fd_u_ = std::make_unique<DeviceArray<FdUCoefficients>>(stream, tables->fd_u);
    fd_p_ = std::make_unique<DeviceArray<FdPCoefficients>>(stream, tables->fd_p);
}

// Works on a copy of the record, so the caller's stays usable with the maps. The table pointers
// belong to this object, which has to outlive any launch using them. dmap is kept, unlike dcmap.
FdUArgs DeviceCoefficientTables::applied_to(FdUArgs args) const
{
    args.rho = args.K = args.kappax = args.apmlx1 = args.bpmlx1 = args.apmlx2 = args.bpmlx2 = nullptr;
    args.dcmap = nullptr;
    args.coefficient_index = index_->get();
    args.coefficient_table = fd_u_->get();
    return args;
}

// Uses the same point index as the fd_u overload, but the table of fd_p coefficients.
FdPArgs DeviceCoefficientTables::applied_to(FdPArgs args) const
{
    args.K = args.beta = args.kappau = args.apmlu1 = args.bpmlu1 = args.apmlu2 = args.bpmlu2 = nullptr;
    args.dcmap = nullptr;
    args.coefficient_index = index_->get();
    args.coefficient_table = fd_p_->get();
    return args;
}

}  // namespace quillow::testing
