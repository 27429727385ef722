/*
 * Checks a deck of raw 32-bit files against three tables, scalar_rules, count_rules and
 * array_rules, and words each problem it finds as one message. The scalar check comes first,
 * because the size and array checks multiply and divide by the scalars it has accepted. The size
 * check then compares the counts formed from those scalars with the files on disk, and the array
 * check looks at the values held in memory. Scalars that look byte-swapped are collected while the
 * first two of these checks run and end up in a single message. In the array check, processes that
 * hold different parts of a file agree on its first bad value through ranks, so they must all walk
 * the same files in the same order.
 */
#include "deck_validation.h"

#include "../../../common/ranks.h"
#include "../../../common/value_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <unordered_map>

namespace quillow {
namespace {

// Returns a pointer into the log itself, so it stays usable only while the log is left unchanged;
// nullptr means that the log has no entry for the file.
const DeckFileRead* find_read(const DeckReadLog& log, const std::string& file)
{
    for (const DeckFileRead& read : log) {
        if (file == read.file) {
            return &read;
        }
    }
    return nullptr;
}

// A file without a log entry counts as incomplete. So does a negative obtained, which
// check_deck_scalars words as a file that could not be opened.
bool read_completely(const DeckFileRead* read)
{
    return read != nullptr && read->obtained >= read->wanted;
}

std::string file_of(const char* name)
{
    return std::string(name) + ".dat";
}

bool contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items)
{
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The test for the first item comes before the one for the last, so a single item, which
        // is both, gets no " and " in front.
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    }
    return text;
}

// The updates leave the outermost halo_width columns and rows on each side
// alone (their stencils would reach beyond the grid), so a grid needs one
// more than twice that for any point to change.
constexpr int smallest_grid_size = 2 * halo_width + 1;
// The rule texts for nX and nY spell out 17 and 8 by hand (2*8 + 1 = 17). A different halo_width
// stops the build here until the texts follow it.
static_assert(smallest_grid_size == 17, "the scalar rules' texts state the smallest grid size");

// One deck scalar and what the run needs of it. Exactly one of the two fields
// is set; int scalars have a least valid value, float scalars may have to be
// finite and positive.
struct ScalarRule {
    const char* name;
    int DeckScalars::*int_field;
    float DeckScalars::*float_field;
    // Consulted for int scalars only; the float rules fill in 0, which has no effect.
    int minimum;
    // Consulted for float scalars only. A float rule with false accepts every value, NaN and
    // infinity included.
    bool finite_positive;
    const char* meaning;
    const char* valid;
    const char* preset;  // where the value comes from without its file; nullptr: it has none
    const char* preset_scalar = nullptr;  // the scalar the preset is taken from, if any
};

// The order matters twice: reading_position sorts the scalars of a message by it, and a
// preset_scalar must stand before the scalar that uses it, as nT does before nTic, so that its
// rejection is already known. The names also give the file names through file_of and must match
// the names in the count rules' factors.
const ScalarRule scalar_rules[] = {
    {"nX", &DeckScalars::nX, nullptr, smallest_grid_size, false, "the number of grid columns (x)",
     "one int32 of at least 17 (the 8 columns at each side are never updated)", nullptr},
    {"nY", &DeckScalars::nY, nullptr, smallest_grid_size, false, "the number of grid rows (y)",
     "one int32 of at least 17 (the 8 rows at each side are never updated)", nullptr},
    {"nT", &DeckScalars::nT, nullptr, 0, false, "the number of time steps", "one int32 of at least 0", nullptr},
    {"nTic", &DeckScalars::nTic, nullptr, 0, false, "the number of samples per source signal",
     "one int32 of at least 0", "taken from nT", "nT"},
    {"modT", &DeckScalars::modT, nullptr, 1, false, "the number of steps between output frames",
     "one int32 of at least 1", "its default"},
    {"dX", nullptr, &DeckScalars::dX, 0, true, "the grid spacing", "one finite, positive float32", nullptr},
    {"dY", nullptr, &DeckScalars::dY, 0, false, "the grid spacing along y (only shown)", "one float32", nullptr},
    {"dT", nullptr, &DeckScalars::dT, 0, true, "the time step", "one finite, positive float32", nullptr},
    {"c0", nullptr, &DeckScalars::c0, 0, false, "the reference sound speed (only shown)", "one float32", nullptr},
    {"ncoords", &DeckScalars::ncoords, nullptr, 0, false, "the number of source points", "one int32 of at least 0",
     "its default"},
    {"ncoordszero", &DeckScalars::ncoordszero, nullptr, 0, false, "the number of points held at zero",
     "one int32 of at least 0", "its default"},
    {"ncoordsout", &DeckScalars::ncoordsout, nullptr, 0, false, "the number of output points",
     "one int32 of at least 0", nullptr},
    {"ndmap", &DeckScalars::ndmap, nullptr, 1, false, "the number of stencil coefficient sets in dmap.dat",
     "one int32 of at least 1", nullptr},
};

// The minimum itself is valid: nX = 17 passes and 16 fails. Exactly one field pointer is set, so a
// null int_field means that float_field can be followed.
bool value_in_range(const ScalarRule& rule, const DeckScalars& s)
{
    if (rule.int_field != nullptr) {
        return s.*rule.int_field >= rule.minimum;
    }
    return !rule.finite_positive || finite_positive_value(s.*rule.float_field);
}

std::string value_text(const ScalarRule& rule, const DeckScalars& s)
{
    return rule.int_field != nullptr ? std::to_string(s.*rule.int_field)
                                     : formatted("%e", static_cast<double>(s.*rule.float_field));
}

// A count read from a deck written in the other byte order: a count below
// 65536, its bytes reversed, becomes a nonzero multiple of 65536 (negative
// from 128 on). No round decimal number is such a multiple, but a few real
// counts are (65536 receivers), so such a value is only blamed when it takes
// part in a problem.
int bytes_reversed(int value)
{
    // Swapping the unsigned bit pattern keeps the sign bit out of the way. 100 is 0x00000064 and
    // becomes 0x64000000 = 1677721600; 200 becomes 0xC8000000, which reads as -939524096.
    return static_cast<int>(__builtin_bswap32(static_cast<std::uint32_t>(value)));
}

bool looks_byte_swapped(int value)
{
    const int reversed = bytes_reversed(value);
    // Zero is its own reversal and tells nothing about the byte order, so it is left out.
    // 1677721600 reverses to 100 and is suspected; 17 reverses to 285212672, beyond 65535, and is
    // not.
    return value != 0 && reversed >= 0 && reversed < 1 << 16;
}

struct SwappedScalar {
    std::string name;
    // The value as it was read; byte_order_message works out the reversed one.
    int value;
};

// Gives the scalar's index in scalar_rules. A name that is not in the table gets the table's size
// and so sorts behind all known ones.
std::size_t reading_position(const std::string& name)
{
    std::size_t position = 0;
    while (position < std::size(scalar_rules) && name != scalar_rules[position].name) {
        ++position;
    }
    return position;
}

// Kept in reading order, each scalar once.
void note_swapped(std::vector<SwappedScalar>& swapped, const std::string& name, int value)
{
    // The same scalar can be blamed more than once, as ncoords is a factor of both icc_count and
    // icmat_count.
    for (const SwappedScalar& scalar : swapped) {
        if (scalar.name == name) {
            return;
        }
    }
    // Inserts before the first scalar that is read later, or at the end when there is none.
    // Scalars do not arrive in reading order: icc_count can note ncoords before icmat_count notes
    // nTic, though nTic is read first.
    const auto later = std::find_if(swapped.begin(), swapped.end(), [&](const SwappedScalar& scalar) {
        return reading_position(scalar.name) > reading_position(name);
    });
    swapped.insert(later, {name, value});
}

// Expects at least one scalar; both callers test for an empty list first.
std::string byte_order_message(const std::vector<SwappedScalar>& swapped)
{
    const char* order = std::endian::native == std::endian::little ? "little-endian" : "big-endian";
    const char* advice = "the deck looks written in the other byte order. Write every deck file in this "
                         "machine's byte order";
    if (swapped.size() == 1) {
        const SwappedScalar& only = swapped.front();
        return formatted("Error: %s.dat holds %s = %d, which is %d with its four bytes reversed: %s (%s).",
                         only.name.c_str(), only.name.c_str(), only.value, bytes_reversed(only.value), advice,
                         order);
    }
    // Both lists are filled in the same loop, so the values and their reversals appear in the
    // message in the same order.
    std::vector<std::string> holdings;
    std::vector<std::string> reversed;
    for (const SwappedScalar& scalar : swapped) {
        // Only the first entry carries the verb, which gives "nX.dat holds 1677721600 and nY.dat
        // -939524096".
        holdings.push_back(holdings.empty() ? formatted("%s.dat holds %d", scalar.name.c_str(), scalar.value)
                                            : formatted("%s.dat %d", scalar.name.c_str(), scalar.value));
        reversed.push_back(std::to_string(bytes_reversed(scalar.value)));
    }
    return formatted("Error: %s, which are %s with their four bytes reversed: %s (%s).", listed(holdings).c_str(),
                     listed(reversed).c_str(), advice, order);
}

// A count the solver forms in 32-bit arithmetic: multiplier times the
// product of the factors.
struct CountFactor {
    const char* name;
    int DeckScalars::*field;
};

struct CountRule {
    const char* what;
    // Being 64 bits wide, it makes count_value form the whole product in 64 bits.
    long long multiplier;
    std::vector<CountFactor> factors;
};

// The array rules refer to these objects by address, and check_deck_file_sizes groups files by
// comparing the addresses. Two files sized by the same scalars must therefore share one object,
// not hold equal copies.
const CountRule grid_count{"every grid file (rho.dat, K.dat, dcmap.dat and the others)", 1,
                           {{"nX", &DeckScalars::nX}, {"nY", &DeckScalars::nY}}};
// The index (2n + j)*ndmap + m with j in {0, 1} and n from 0 to 8 gives 18 entries for each
// coefficient set.
const CountRule dmap_count{"dmap.dat", 18, {{"ndmap", &DeckScalars::ndmap}}};
const CountRule icc_count{"icc.dat", 2, {{"ncoords", &DeckScalars::ncoords}}};
const CountRule icmat_count{"icmat.dat", 1, {{"ncoords", &DeckScalars::ncoords}, {"nTic", &DeckScalars::nTic}}};
const CountRule outc_count{"outc.dat", 2, {{"ncoordsout", &DeckScalars::ncoordsout}}};
// No array rule uses this count, so it takes effect only in the 32-bit limit of
// check_deck_scalars. There it is stricter than outc_count, with three values per output point
// instead of two.
const CountRule output_lists_count{"the per-device lists of output points", 3,
                                   {{"ncoordsout", &DeckScalars::ncoordsout}}};
const CountRule icczero_count{"icczero.dat", 2, {{"ncoordszero", &DeckScalars::ncoordszero}}};

// Both the scalar check and the size check walk the counts in this order, which fixes the order of
// their messages about counts.
const CountRule* const count_rules[] = {&grid_count,  &dmap_count,         &icc_count,    &icmat_count,
                                        &outc_count, &output_lists_count, &icczero_count};

// For factors in [0, 2^31): the product of at most two of them and a small
// multiplier stays far inside 64 bits.
long long count_value(const CountRule& rule, const DeckScalars& s)
{
    // Starting from a long long keeps each multiplication out of int: 18 times 200000000 gives
    // 3600000000, which int could not hold.
    long long product = rule.multiplier;
    for (const CountFactor& factor : rule.factors) {
        product *= s.*factor.field;
    }
    return product;
}

// "18*ndmap" with values = false, "18*200000000" with values = true.
std::string count_text(const CountRule& rule, const DeckScalars& s, bool values)
{
    // A multiplier of 1 is left out, so the grid count reads "nX*nY" and not "1*nX*nY".
    std::string text = rule.multiplier != 1 ? std::to_string(rule.multiplier) : "";
    for (const CountFactor& factor : rule.factors) {
        text.append(text.empty() ? "" : "*").append(values ? std::to_string(s.*factor.field) : factor.name);
    }
    return text;
}

// "nX (nX.dat) or nY (nY.dat)".
std::string factor_files(const CountRule& rule)
{
    std::string text;
    for (const CountFactor& factor : rule.factors) {
        text.append(text.empty() ? "" : " or ").append(factor.name);
        text.append(" (").append(file_of(factor.name)).append(")");
    }
    return text;
}

// Blames the factors of a count that were read from their files and look
// byte-swapped; returns whether any did.
bool blame_swapped_factors(const CountRule& rule, const DeckScalars& s, const DeckReadLog& log,
                           std::vector<SwappedScalar>& swapped)
{
    bool blamed = false;
    for (const CountFactor& factor : rule.factors) {
        // Only a value that came from its file can be in the wrong byte order; a preset was never
        // stored in the deck. The loop goes on after a hit, so that nX and nY are both named when
        // both look swapped.
        if (read_completely(find_read(log, file_of(factor.name))) && looks_byte_swapped(s.*factor.field)) {
            note_swapped(swapped, factor.name, s.*factor.field);
            blamed = true;
        }
    }
    return blamed;
}

// What the values of an array file are held to.
enum class Content {
    // The first three are tests on float files, made by check_float_values. The others belong to
    // int files, with a check of their own for coefficient sets and a shared one for points.
    finite,
    finite_positive,
    finite_nonzero,
    coefficient_sets,
    source_points,
    zero_points,
    output_points,
};

// How an index into an array file is shown.
enum class Layout {
    // The values of one column lie next to each other, so a range of columns is one unbroken
    // stretch of the file. HeldValues relies on this when it describes a process's part by a
    // single offset.
    grid,               // x*nY + y
    coefficient_table,  // (2n + j)*ndmap + m
    source_signals,     // source*nTic + sample
    // Two ints per point, x then y.
    point_pairs,
};

// The array files the run uses, in reading order.
struct ArrayRule {
    const char* file;
    // Compared by address when files are grouped by count.
    const CountRule* count;
    const char* type;
    Content content;
    Layout layout;
    // Returns the array without its type. The checks cast it back according to content, so content
    // must fit the element type of the array returned here.
    const void* (*values)(const HostDeck&);
    const char* requirement;  // for finite, finite_positive and finite_nonzero
};

// Messages about array files come out in this order. The gathers in add_first_bad_of_run also pair
// up across processes by it, so the table must be walked alike everywhere.
const ArrayRule array_rules[] = {
    {"dmap.dat", &dmap_count, "float32", Content::finite, Layout::coefficient_table,
     [](const HostDeck& d) -> const void* { return d.dmap.data(); }, "stencil coefficients must be finite"},
    {"dcmap.dat", &grid_count, "int32", Content::coefficient_sets, Layout::grid,
     [](const HostDeck& d) -> const void* { return d.dcmap.data(); }, nullptr},
    {"rho.dat", &grid_count, "float32", Content::finite_positive, Layout::grid,
     [](const HostDeck& d) -> const void* { return d.rho.data(); },
     "rho is the density and must be finite and positive"},
    {"K.dat", &grid_count, "float32", Content::finite_positive, Layout::grid,
     [](const HostDeck& d) -> const void* { return d.K.data(); },
     "K is the bulk modulus and must be finite and positive"},
    {"beta.dat", &grid_count, "float32", Content::finite, Layout::grid,
     [](const HostDeck& d) -> const void* { return d.beta.data(); }, "beta must be finite"},
    {"kappax.dat", &grid_count, "float32", Content::finite_nonzero, Layout::grid,
     [](const HostDeck& d) -> const void* { return d.kappax.data(); },
     "kappax divides the pressure derivatives and must be finite and nonzero"},
    {"kappau.dat", &grid_count, "float32", Content::finite_nonzero, Layout::grid,
     [](const HostDeck& d) -> const void* { return d.kappau.data(); },
     "kappau divides the velocity derivatives and must be finite and nonzero"},
    {"apmlu1.dat", &grid_count, "float32", Content::finite, Layout::grid,
     [](const HostDeck& d) -> const void* { return d.apmlu1.data(); }, "relaxation coefficients must be finite"},
    {"bpmlu1.dat", &grid_count, "float32", Content::finite, Layout::grid,
     [](const HostDeck& d) -> const void* { return d.bpmlu1.data(); }, "relaxation coefficients must be finite"},
    {"apmlx1.dat", &grid_count, "float32", Content::finite, Layout::grid,
     [](const HostDeck& d) -> const void* { return d.apmlx1.data(); }, "relaxation coefficients must be finite"},
    {"bpmlx1.dat", &grid_count, "float32", Content::finite, Layout::grid,
     [](const HostDeck& d) -> const void* { return d.bpmlx1.data(); }, "relaxation coefficients must be finite"},
    {"apmlu2.dat", &grid_count, "float32", Content::finite, Layout::grid,
     [](const HostDeck& d) -> const void* { return d.apmlu2.data(); }, "relaxation coefficients must be finite"},
    {"bpmlu2.dat", &grid_count, "float32", Content::finite, Layout::grid,
     [](const HostDeck& d) -> const void* { return d.bpmlu2.data(); }, "relaxation coefficients must be finite"},
    {"apmlx2.dat", &grid_count, "float32", Content::finite, Layout::grid,
     [](const HostDeck& d) -> const void* { return d.apmlx2.data(); }, "relaxation coefficients must be finite"},
    {"bpmlx2.dat", &grid_count, "float32", Content::finite, Layout::grid,
     [](const HostDeck& d) -> const void* { return d.bpmlx2.data(); }, "relaxation coefficients must be finite"},
    {"icc.dat", &icc_count, "int32", Content::source_points, Layout::point_pairs,
     [](const HostDeck& d) -> const void* { return d.icc.data(); }, nullptr},
    {"outc.dat", &outc_count, "int32", Content::output_points, Layout::point_pairs,
     [](const HostDeck& d) -> const void* { return d.outc.data(); }, nullptr},
    {"icmat.dat", &icmat_count, "float32", Content::finite, Layout::source_signals,
     [](const HostDeck& d) -> const void* { return d.icmat.data(); }, "source samples must be finite"},
    {"icczero.dat", &icczero_count, "int32", Content::zero_points, Layout::point_pairs,
     [](const HostDeck& d) -> const void* { return d.icczero.data(); }, nullptr},
};

// found: the whole values the file holds, -1 when it could not be opened.
std::string unread_file_message(const ArrayRule& rule, long long found, const DeckScalars& s)
{
    // An empty file is worded as holding 0 whole values, apart from one that could not be opened.
    const std::string holding =
        found < 0 ? "could not be opened" : formatted("holds only %lld whole values", found);
    return formatted("Error: %s %s; it must hold %s = %lld %s values.", rule.file, holding.c_str(),
                     count_text(*rule.count, s, false).c_str(), count_value(*rule.count, s), rule.type);
}

// "x = 3, y = 5" for index i of an array of the given layout.
std::string position_text(Layout layout, long long i, const DeckScalars& s)
{
    // Undoes the index formulas given at Layout. With nY = 100, index 305 is x = 3, y = 5; with
    // ndmap = 4, index 41 is set 1, entry (5, 0), as (2*5 + 0)*4 + 1 = 41. The divisors are
    // nonzero for any index that lies inside a file, since they are factors of its size.
    switch (layout) {
    case Layout::grid:
        return formatted("x = %lld, y = %lld", i / s.nY, i % s.nY);
    case Layout::coefficient_table:
        return formatted("coefficient set %lld, entry (%lld, %lld)", i % s.ndmap, i / s.ndmap / 2, i / s.ndmap % 2);
    case Layout::source_signals:
        return formatted("source %lld, sample %lld", i / s.nTic, i % s.nTic);
    case Layout::point_pairs:
        break;
    }
    return formatted("pair %lld", i / 2);
}

// The values of an array file this process holds: the whole file, except
// for the grid files (the process's columns, from first_column on) and the
// signals (the rows of its sources).
struct HeldValues {
    // Points into the deck's own array, so the deck must outlive this view.
    const void* values;
    long long count;
    // Whether other processes hold other parts of the file.
    bool partial;
    // The place in the whole file of the first value held; stays 0 for files that are held
    // entirely.
    long long first_grid_index;
    // For the signals, the source number behind each row held; nullptr for the other files. The
    // rows need not be neighbours in the file, so one offset would not do.
    const std::vector<int>* signal_rows;
    int nTic;

    // The index in the whole file of the value this process holds at k.
    long long file_index(long long k) const
    {
        // With rows {2, 5} and nTic = 100, k = 130 is sample 30 of the second row held, that is of
        // source 5, and gives 5*100 + 30 = 530.
        if (signal_rows != nullptr) {
            return static_cast<long long>((*signal_rows)[static_cast<std::size_t>(k / nTic)]) * nTic + k % nTic;
        }
        return first_grid_index + k;
    }
};

HeldValues held_values(const ArrayRule& rule, const DeckScalars& s, const HostDeck& deck)
{
    // Starts out as a file held whole; the two layouts that are split between processes then
    // replace the count and say how to get back to file indices.
    HeldValues held{rule.values(deck), count_value(*rule.count, s), false, 0, nullptr, s.nTic};
    if (rule.layout == Layout::grid) {
        // The size of dcmap stands for every grid array, so the other grid arrays must hold at
        // least as many values.
        held.count = static_cast<long long>(deck.dcmap.size());
        held.partial = true;
        // Widened before the multiplication. A process whose first column is 50 starts at file
        // index 5000 when nY = 100.
        held.first_grid_index = static_cast<long long>(deck.first_column) * s.nY;
    } else if (rule.layout == Layout::source_signals) {
        held.count = static_cast<long long>(deck.source_rows.size()) * s.nTic;
        held.partial = true;
        held.signal_rows = &deck.source_rows;
    }
    return held;
}

// Of the first bad value each process finds in its part of a file, the run
// names the first in the whole file, as a run in one process would: the
// process that holds it words the message, and every process adds it to its
// problems at the same place, so that the messages keep the order of the
// checks. Every process calls it for every file whose content is checked.
template <class Message>
void add_first_bad_of_run(const HeldValues& held, long long bad, Problems& problems, Message message)
{
    // When each process holds the whole file, each finds the same bad value on its own and nothing
    // has to be exchanged.
    if (!held.partial) {
        if (bad >= 0) {
            problems.push_back(message(bad));
        }
        return;
    }
    // Larger than any real index, so the minimum picks a process that found something whenever
    // there is one.
    const long long none = LLONG_MAX;
    // A process with no bad value takes part too: the gather needs an entry from each process.
    // File indices are exchanged, because positions within the parts cannot be compared.
    const std::vector<long long> found = ranks::all_gather(bad >= 0 ? held.file_index(bad) : none);
    const auto first = std::min_element(found.begin(), found.end());
    if (*first == none) {
        return;
    }
    // The place in the gathered list serves as the process number. With {none, 5300, 9100} process
    // 1 words the message. Every process sees the same list and so names the same holder.
    const int holder = static_cast<int>(first - found.begin());
    // Only the holder may call message: bad can be -1 elsewhere, and the message reads the value
    // at that position.
    problems.push_back(ranks::from(holder, holder == ranks::rank() ? message(bad) : std::string()));
}

void check_float_values(const ArrayRule& rule, const HeldValues& held, const DeckScalars& s, Problems& problems)
{
    const auto* values = static_cast<const float*>(held.values);
    // A position within this process's part; a negative one means that all values passed.
    long long bad = -1;
    switch (rule.content) {
    case Content::finite:
        bad = first_unacceptable(values, held.count, finite_value);
        break;
    case Content::finite_positive:
        bad = first_unacceptable(values, held.count, finite_positive_value);
        break;
    case Content::finite_nonzero:
        bad = first_unacceptable(values, held.count, finite_nonzero_value);
        break;
    default:
        // The int contents have no float test; check_content sends them elsewhere.
        return;
    }
    add_first_bad_of_run(held, bad, problems, [&](long long k) {
        // Two numberings meet here: k finds the value in this process's array, while index is its
        // place in the file and is what the message shows.
        const long long index = held.file_index(k);
        return formatted("Error: %s index %lld (%s) holds %e; %s.", rule.file, index,
                         position_text(rule.layout, index, s).c_str(), static_cast<double>(values[k]),
                         rule.requirement);
    });
}

void check_dcmap(const HeldValues& held, const DeckScalars& s, Problems& problems)
{
    const auto* values = static_cast<const int*>(held.values);
    const int ndmap = s.ndmap;
    // With ndmap = 4 the values 0 to 3 pass, and -1 and 4 fail. By the table's layout, a set
    // number equal to ndmap would land on set 0 of the next entry.
    const long long bad = first_unacceptable(values, held.count, [ndmap](int m) { return m >= 0 && m < ndmap; });
    add_first_bad_of_run(held, bad, problems, [&](long long k) {
        const long long index = held.file_index(k);
        return formatted("Error: dcmap.dat index %lld (%s) holds %d, which is no coefficient set: every value must "
                         "lie in [0, ndmap) = [0, %d).",
                         index, position_text(Layout::grid, index, s).c_str(), values[k], s.ndmap);
    });
}

// Source and zero points write the pressure at their point, output points
// read it, so each must lie on the grid; an output point off it would have no
// place in the frame and shift every later one. A source or zero point listed
// twice is a deck mistake: two source signals would race for one point, each
// written by its own thread. An output point may be listed twice: it is read
// twice.
void check_points(const char* file, const char* kind, const int* pairs, int count, bool repeats_allowed,
                  const DeckScalars& s, Problems& problems)
{
    bool outside_reported = false;
    // Starting as true where repeats are allowed switches the search for repeats off, and lets the
    // loop end at the first point outside the grid.
    bool repeat_reported = repeats_allowed;
    std::unordered_map<std::uint64_t, int> first_index;
    if (!repeats_allowed) {
        first_index.reserve(static_cast<std::size_t>(count));
    }
    // At most one message of each sort comes from a file, and the loop stops once both are
    // settled. A count of 0 passes without a message.
    for (int i = 0; i < count && !(outside_reported && repeat_reported); ++i) {
        const int x = pairs[2 * i];
        const int y = pairs[2 * i + 1];
        if (!outside_reported && (x < 0 || x >= s.nX || y < 0 || y >= s.nY)) {
            problems.push_back(formatted("Error: %s %s point at index %d is (x = %d, y = %d), outside the grid: x "
                                         "must lie in [0, nX) = [0, %d) and y in [0, nY) = [0, %d).",
                                         file, kind, i, x, y, s.nX, s.nY));
            // A point outside the grid still goes on to the repeat test, so two equal points off
            // the grid give both messages.
            outside_reported = true;
        }
        if (repeat_reported) {
            continue;
        }
        // Packs x into the upper and y into the lower 32 bits, so different points get different
        // keys: (3, 5) gives 3*2^32 + 5 = 12884901893. Passing y through uint32_t matters for
        // negative values, whose sign bits would otherwise spread over x.
        const std::uint64_t key = static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) << 32 |
                                  static_cast<std::uint32_t>(y);
        // try_emplace leaves an existing entry alone, so earlier holds the index of the first
        // occurrence. For (4, 4), (7, 2), (4, 4) the message says that index 2 repeats index 0.
        const auto [earlier, first_time] = first_index.try_emplace(key, i);
        if (!first_time) {
            problems.push_back(formatted("Error: %s %s point at index %d, (x = %d, y = %d), repeats the one at index "
                                         "%d: list each %s point once.",
                                         file, kind, i, x, y, earlier->second, kind));
            repeat_reported = true;
        }
    }
}

void check_content(const ArrayRule& rule, const DeckScalars& s, const HostDeck& deck, Problems& problems)
{
    const HeldValues held = held_values(rule, s, deck);
    const void* values = held.values;
    // Only the point files use this number. They are held whole by each process, so it is the full
    // number of points, and each process reports their problems itself without a gather. The cast
    // relies on the counts having passed the 32-bit limit in check_deck_scalars.
    const int pairs = static_cast<int>(held.count / 2);
    switch (rule.content) {
    case Content::coefficient_sets:
        check_dcmap(held, s, problems);
        break;
    case Content::source_points:
        check_points(rule.file, "source", static_cast<const int*>(values), pairs, false, s, problems);
        break;
    case Content::zero_points:
        check_points(rule.file, "zero", static_cast<const int*>(values), pairs, false, s, problems);
        break;
    case Content::output_points:
        check_points(rule.file, "output", static_cast<const int*>(values), pairs, true, s, problems);
        break;
    // Takes in the three float contents.
    default:
        check_float_values(rule, held, s, problems);
        break;
    }
}

// Meant for modes already known not to be those of a regular file; a regular one would end up as
// "a special file".
const char* kind_of(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO (named pipe)";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "a special file";
}

// Whole values in the regular file at path, -1 when there is no such file.
long long whole_values_in(const char* path)
{
    struct stat status {};
    // stat follows symbolic links, so a link to a regular file counts as that file.
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) {
        return -1;
    }
    // Each value takes 4 bytes and a broken one at the end is dropped: 4003 bytes hold 1000 whole
    // values.
    return static_cast<long long>(status.st_size) / 4;
}

}  // namespace

Problems check_deck_file_kinds()
{
    Problems problems;
    for (const char* file : deck_file_names) {
        struct stat status {};
        // A file that does not exist is no problem here, as some scalars have presets; the later
        // checks decide whether it is needed.
        if (stat(file, &status) == 0 && !S_ISREG(status.st_mode)) {
            problems.push_back(formatted("Error: %s is %s, not a regular file; the solver reads deck files only if "
                                         "they are regular files of raw 32-bit values.",
                                         file, kind_of(status.st_mode)));
        }
    }
    return problems;
}

Problems check_deck_scalars(const DeckScalars& s, const DeckReadLog& log)
{
    Problems problems;
    // Names of the scalars whose values cannot be relied on. They keep a bad value from being
    // reported again through a preset or a count built on it.
    std::vector<std::string> rejected;
    std::vector<SwappedScalar> swapped;
    for (const ScalarRule& rule : scalar_rules) {
        const std::string file = file_of(rule.name);
        const DeckFileRead* read = find_read(log, file);
        const bool from_file = read_completely(read);
        // A missing or short file is an error only without a preset. With one, the value in s is
        // the preset and goes through the same range test below.
        if (!from_file && rule.preset == nullptr) {
            const char* what = read == nullptr || read->obtained < 0 ? "could not be opened"
                                                                     : "holds no whole value (it needs 4 bytes)";
            problems.push_back(formatted("Error: %s %s; %s is %s and has no default: the file must hold %s.",
                                         file.c_str(), what, rule.name, rule.meaning, rule.valid));
            rejected.push_back(rule.name);
        } else if (!value_in_range(rule, s)) {
            rejected.push_back(rule.name);
            // Only noted here; the message at the end covers all such scalars together. A swapped
            // 200 reads as -939524096 and is caught by this range test, whereas a swapped 100
            // reads as 1677721600, is in range for nX, and shows up only if a count below grows
            // too large.
            if (from_file && rule.int_field != nullptr && looks_byte_swapped(s.*rule.int_field)) {
                note_swapped(swapped, rule.name, s.*rule.int_field);
                continue;
            }
            // Its source is reported already.
            if (!from_file && rule.preset_scalar != nullptr && contains(rejected, rule.preset_scalar)) {
                continue;
            }
            const std::string value = value_text(rule, s);
            const std::string source =
                from_file ? formatted("%s holds %s = %s", file.c_str(), rule.name, value.c_str())
                          : formatted("%s = %s (%s, as %s could not be read)", rule.name, value.c_str(), rule.preset,
                                      file.c_str());
            problems.push_back(formatted("Error: %s; %s is %s and must be %s.", source.c_str(), rule.name,
                                         rule.meaning, rule.valid));
        }
    }
    for (const CountRule* rule : count_rules) {
        const bool factor_rejected = std::any_of(rule->factors.begin(), rule->factors.end(),
                                                 [&](const CountFactor& f) { return contains(rejected, f.name); });
        // A rejected factor turns the count into 0, which passes the limit below. Its product
        // would mean nothing: two negative factors could even give a plausible count.
        const long long count = factor_rejected ? 0 : count_value(*rule, s);
        // The order of the two tests matters: factors are blamed only once the count is known to
        // be too large, since a genuine value can look swapped. A count of exactly INT_MAX still
        // passes.
        if (count <= INT_MAX || blame_swapped_factors(*rule, s, log, swapped)) {
            continue;
        }
        problems.push_back(formatted("Error: %s would need %s = %s = %lld values, more than the %d that 32-bit "
                                     "indexing allows. Make %s smaller.",
                                     rule->what, count_text(*rule, s, false).c_str(),
                                     count_text(*rule, s, true).c_str(), count, INT_MAX,
                                     factor_files(*rule).c_str()));
    }
    if (!swapped.empty()) {
        // Goes to the front, ahead of the other problems already collected.
        problems.insert(problems.begin(), byte_order_message(swapped));
    }
    return problems;
}

Problems check_device_slabs(const DeckScalars& s, const GpuDecomposition& d)
{
    Problems problems;
    for (int g = 0; g < d.num_gpus; ++g) {
        // Held in 64 bits so that the product below cannot wrap. The factor 2 can break the limit
        // where the grid count does not: L = 20000 and nY = 60000 give 1200000000 grid values but
        // 2400000000 state values.
        const long long L = d.gpu_domain_local_nx[g];
        const long long values = 2 * L * s.nY;
        if (values > INT_MAX) {
            problems.push_back(formatted(
                "Error: the state arrays of GPU %d would need 2*L*nY = 2*%lld*%d = %lld values (two time levels of "
                "its slab of L = %lld columns), more than the %d that 32-bit indexing allows. Make the grid smaller "
                "(nX.dat, nY.dat) or run on more devices.",
                g, L, s.nY, values, L, INT_MAX));
            break;  // the other slabs are about as wide
        }
    }
    return problems;
}

Problems check_deck_file_sizes(const DeckScalars& s, const DeckReadLog& log)
{
    std::vector<SwappedScalar> swapped;
    Problems count_problems;
    // Missing files are not covered by this and still get a message each.
    std::vector<const CountRule*> explained;  // counts whose short files a message above covers
    for (const CountRule* count : count_rules) {
        const long long wanted = count_value(*count, s);
        std::vector<std::string> short_files;
        std::vector<long long> short_values;
        bool any_complete = false;
        for (const ArrayRule& rule : array_rules) {
            if (rule.count != count) {
                continue;
            }
            const long long found = whole_values_in(rule.file);
            // A file longer than needed counts as complete. A missing one, with -1, goes into
            // neither list.
            if (found >= wanted) {
                any_complete = true;
            } else if (found >= 0) {
                short_files.push_back(rule.file);
                short_values.push_back(found);
            }
        }
        // Also passes over output_lists_count, which has no file.
        if (short_files.empty()) {
            continue;
        }
        // A scalar that looks swapped explains the short files better than a mismatch would, so it
        // takes precedence.
        if (blame_swapped_factors(*count, s, log, swapped)) {
            explained.push_back(count);
            continue;
        }
        const bool short_alike =
            std::all_of(short_values.begin(), short_values.end(), [&](long long v) { return v == short_values[0]; });
        // Several files of one equal, short length point to a wrong scalar rather than to damaged
        // files. One complete file speaks against that, and then each short file is named below.
        // Only the grid count sizes more than one file, so only it can get here.
        if (short_files.size() >= 2 && short_alike && !any_complete) {
            // Names three files at most and counts the rest: with all 14 grid files short, the
            // list reads "dcmap.dat, rho.dat, K.dat and 11 more".
            const std::size_t shown = std::min<std::size_t>(3, short_files.size());
            std::vector<std::string> names(short_files.begin(), short_files.begin() + static_cast<long>(shown));
            if (shown < short_files.size()) {
                names.push_back(std::to_string(short_files.size() - shown) + " more");
            }
            count_problems.push_back(formatted(
                "Error: the %zu files sized by %s (%s) all hold %lld values, not %s = %s = %lld: %s does not match "
                "the files.",
                short_files.size(), count_text(*count, s, false).c_str(), listed(names).c_str(), short_values[0],
                count_text(*count, s, false).c_str(), count_text(*count, s, true).c_str(), wanted,
                factor_files(*count).c_str()));
            explained.push_back(count);
        }
    }

    Problems problems;
    if (!swapped.empty()) {
        problems.push_back(byte_order_message(swapped));
    }
    problems.insert(problems.end(), count_problems.begin(), count_problems.end());
    for (const ArrayRule& rule : array_rules) {
        const long long wanted = count_value(*rule.count, s);
        const long long found = whole_values_in(rule.file);
        // Tests for found >= 0 because a wrong scalar can explain a short file, but not a missing
        // one.
        const bool short_and_explained =
            found >= 0 && std::find(explained.begin(), explained.end(), rule.count) != explained.end();
        // An array of no values needs no file, so icczero.dat may be missing when ncoordszero is
        // 0.
        if (wanted > 0 && found < wanted && !short_and_explained) {
            problems.push_back(unread_file_message(rule, found, s));
        }
    }
    return problems;
}

Problems check_deck_arrays(const DeckScalars& s, const HostDeck& deck, const DeckReadLog& log)
{
    Problems problems;
    for (const ArrayRule& rule : array_rules) {
        const DeckFileRead* read = find_read(log, rule.file);
        // Without a log entry, or with nothing wanted from the file, there are no values to check.
        if (read == nullptr || read->wanted == 0) {
            continue;
        }
        // The sizes were checked before reading, but a file can still fail to open or end early.
        // Its values are then not looked at, as the array was not filled completely.
        if (read->obtained < read->wanted) {
            problems.push_back(unread_file_message(rule, read->obtained, s));
            continue;
        }
        // For files held in parts this ends in a gather, so every process has to get here for the
        // same files.
        check_content(rule, s, deck, problems);
    }
    return problems;
}

}  // namespace quillow
