#pragma once

// Coefficient tables. The field kernels read fourteen model values per point
// (density, modulus, nonlinearity, coefficient set, and the absorbing layer's
// and relaxation's coefficients), and in the media users build they take few
// distinct tuples: a handful of materials, and one layer profile value per
// depth. Where a device's slab holds few, the device keeps each tuple once,
// in tables small enough to stay in a core's near caches, and one 16-bit
// entry index per point instead of fourteen 4-byte maps.

#include "kernels/fd_p.h"
#include "kernels/fd_u.h"
#include "problems.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillow {

struct CoefficientTables {
    std::vector<std::uint16_t> entry_of_point;
    std::vector<FdUCoefficients> fd_u;  // one per entry, and so is fd_p
    std::vector<FdPCoefficients> fd_p;
};

// The most entries a device's tables hold in a run: 512 KiB per kernel's
// table. A sweep touches few of them at a time (the materials of a stretch of
// rows, and the layer's profile near the edges), so the entries in use stay
// in a core's L2 cache beside the rows the kernel streams through even when
// the whole table does not; the toolkit's layered decks hold about 5000, as
// the coefficient sets follow the sound speed across interfaces. Entry
// indices are 16-bit, so no limit may exceed 65536.
constexpr int most_table_entries = 16384;
constexpr int most_indexable_entries = 65536;

// Maps as the two kernels' argument records hold them, every other member
// zero.
struct KernelMaps {
    FdUArgs velocity;
    FdPArgs pressure;
};

// The maps of a deck's arrays (a HostDeck, or any record with the deck's map
// names) from grid point first on; the maps are stored x-major.
template <class Deck>
KernelMaps host_maps(const Deck& deck, std::size_t first)
{
    KernelMaps maps{};
    FdUArgs& u = maps.velocity;
    u.rho = deck.rho.data() + first;
    u.K = deck.K.data() + first;
    u.dcmap = deck.dcmap.data() + first;
    u.kappax = deck.kappax.data() + first;
    u.apmlx1 = deck.apmlx1.data() + first;
    u.bpmlx1 = deck.bpmlx1.data() + first;
    u.apmlx2 = deck.apmlx2.data() + first;
    u.bpmlx2 = deck.bpmlx2.data() + first;
    FdPArgs& p = maps.pressure;
    p.K = deck.K.data() + first;
    p.beta = deck.beta.data() + first;
    p.dcmap = deck.dcmap.data() + first;
    p.kappau = deck.kappau.data() + first;
    p.apmlu1 = deck.apmlu1.data() + first;
    p.bpmlu1 = deck.bpmlu1.data() + first;
    p.apmlu2 = deck.apmlu2.data() + first;
    p.bpmlu2 = deck.bpmlu2.data() + first;
    return maps;
}

// The tables of points [0, count) of the maps, as the kernels read them, with
// the entries in order of first appearance; none if those points hold more
// than most_entries (at most most_indexable_entries) distinct tuples. Tuples
// are told apart by their bits, so a point's values come back exactly, NaN
// payloads and signed zeros included.
std::optional<CoefficientTables> tabulate_coefficients(const KernelMaps& maps, std::size_t count, int most_entries);

// Whether the run may use tables: QUILLOW_COEFFICIENT_TABLES unset or "on"
// says yes, "off" keeps the per-point maps on every device (to compare the
// two). Any other value adds a message to problems, naming the value and the
// choices.
bool coefficient_tables_allowed(Problems& problems);

}  // namespace quillow
