/*
 * Condenses per-point coefficient maps into one table per kernel and a 16-bit index per point.
 * tabulate_coefficients walks the points once, gives each new tuple the next index through a hash
 * map, and gives up as soon as there are too many. Tuples are hashed and compared as raw bits, so
 * looking an index up returns exactly the values the maps held. Whether tables may be used at all
 * is a separate choice, read from the environment.
 */
#include "coefficient_tables.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace quillow {
namespace {

// A point's values for both kernels, as raw bits: what tells tuples apart.
struct Tuple {
    FdUCoefficients fd_u;
    FdPCoefficients fd_p;

    // Float comparison would never match a NaN with itself, adding an entry for every such point,
    // and would merge 0.0 with -0.0.
    bool operator==(const Tuple& other) const { return std::memcmp(this, &other, sizeof(Tuple)) == 0; }
};
// Padding bytes have no defined value, so with them equal tuples could compare or hash as
// different.
static_assert(sizeof(Tuple) == sizeof(FdUCoefficients) + sizeof(FdPCoefficients), "tuples have no padding");

struct TupleHash {
    std::size_t operator()(const Tuple& tuple) const
    {
        // Covers the same bytes as operator==, so equal tuples hash alike, as unordered_map
        // requires.
        std::array<std::uint32_t, sizeof(Tuple) / 4> words;
        std::memcpy(words.data(), &tuple, sizeof(Tuple));
        std::uint64_t hash = 14695981039346656037ull;
        for (std::uint32_t word : words) {
            hash = (hash ^ word) * 1099511628211ull;
        }
        return static_cast<std::size_t>(hash);
    }
};

}  // namespace

std::optional<CoefficientTables> tabulate_coefficients(const KernelMaps& maps, std::size_t count, int most_entries)
{
    CoefficientTables tables;
    tables.entry_of_point.resize(count);
    std::unordered_map<Tuple, std::uint16_t, TupleHash> entries;
    Tuple previous{};
    std::uint16_t previous_entry = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int point = static_cast<int>(i);
        const Tuple tuple{map_coefficients(maps.velocity, point), map_coefficients(maps.pressure, point)};
        // Neighbouring rows mostly share their tuple; a comparison is cheaper than a lookup.
        if (i == 0 || !(tuple == previous)) {
            // The size is taken before the insertion, so a new tuple's index equals its position
            // in fd_u and fd_p.
            const auto [found, added] = entries.try_emplace(tuple, static_cast<std::uint16_t>(entries.size()));
            if (added) {
                // The size now includes the new tuple: with a limit of 16384, the 16384th is kept
                // and the 16385th ends the attempt. This also discards an index that wrapped past
                // 65535.
                if (static_cast<int>(entries.size()) > std::min(most_entries, most_indexable_entries)) {
                    return std::nullopt;
                }
                tables.fd_u.push_back(tuple.fd_u);
                tables.fd_p.push_back(tuple.fd_p);
            }
            previous = tuple;
            previous_entry = found->second;
        }
        tables.entry_of_point[i] = previous_entry;
    }
    return tables;
}

bool coefficient_tables_allowed(Problems& problems)
{
    const char* choice = std::getenv("QUILLOW_COEFFICIENT_TABLES");
    if (choice == nullptr || std::strcmp(choice, "on") == 0) {
        return true;
    }
    if (std::strcmp(choice, "off") == 0) {
        return false;
    }
    // The message goes with a false result, so a bad value leaves tables off.
    problems.push_back(std::string("Error: QUILLOW_COEFFICIENT_TABLES=\"") + choice +
                       "\" is not a choice. Set it to on (tables where a device's slab holds few distinct "
                       "coefficient tuples) or off (per-point maps), or unset it.");
    return false;
}

}  // namespace quillow
