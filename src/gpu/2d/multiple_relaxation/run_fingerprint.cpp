#include "run_fingerprint.h"

#include "../../../common/content_hash.h"
#include "../../../common/ranks.h"

#include <algorithm>
#include <utility>

#include <cstdio>
#include <vector>

namespace quillow {
namespace {

template <class Array>
void add_array(ContentHash& hash, const Array& array)
{
    hash.add_value(static_cast<std::uint64_t>(array.size()));
    hash.add(array.data(), array.size() * sizeof(*array.data()));
}

std::uint64_t hash_of(const void* bytes, std::size_t count)
{
    ContentHash hash;
    hash.add(bytes, count);
    return hash.value();
}

}  // namespace

// Every process holds its own columns of the maps and the signals of its own
// sources, so these enter as a hash per column and per signal, which the
// processes gather in the order of the whole deck: the fingerprint is the same
// for any number of processes and devices.
std::uint64_t deck_fingerprint(const DeckScalars& s, const HostDeck& deck, const FieldRecordRequest& records,
                               const GpuDecomposition& d)
{
    const int owned_start = d.output_domain_start[0];
    const int owned_end = d.output_domain_end[d.num_gpus - 1];
    std::vector<std::uint64_t> pieces;
    const auto add_columns = [&](const auto& map) {
        const std::size_t column_bytes = static_cast<std::size_t>(s.nY) * sizeof(*map.data());
        for (int x = owned_start; x < owned_end; ++x) {
            pieces.push_back(hash_of(map.data() + static_cast<std::size_t>(x - deck.first_column) * s.nY,
                                     column_bytes));
        }
    };
    add_columns(deck.rho);
    add_columns(deck.K);
    add_columns(deck.beta);
    add_columns(deck.dcmap);
    add_columns(deck.kappax);
    add_columns(deck.kappau);
    add_columns(deck.apmlx1);
    add_columns(deck.bpmlx1);
    add_columns(deck.apmlu1);
    add_columns(deck.bpmlu1);
    add_columns(deck.apmlx2);
    add_columns(deck.bpmlx2);
    add_columns(deck.apmlu2);
    add_columns(deck.bpmlu2);
    constexpr std::size_t maps = 14;
    // Signals as (source, hash) pairs: a process's sources need not be
    // consecutive in icc.dat.
    const std::size_t signal_length = static_cast<std::size_t>(std::max(s.nTic, 0));
    for (std::size_t k = 0; k < deck.source_rows.size(); ++k) {
        const int source = deck.source_rows[k];
        const int x = deck.icc[source][0];
        if (x >= owned_start && x < owned_end) {
            pieces.push_back(static_cast<std::uint64_t>(source));
            pieces.push_back(hash_of(deck.icmat.data() + k * signal_length, signal_length * sizeof(float)));
        }
    }
    const std::vector<std::uint64_t> all_pieces = ranks::all_gather_values(pieces);
    const std::vector<long long> owned = ranks::all_gather(owned_end - owned_start);
    const std::vector<long long> entries = ranks::all_gather(static_cast<long long>(pieces.size()));

    // The column hashes come process by process, each process's map by map;
    // put them map by map over the whole grid, then the signals by source.
    std::vector<std::uint64_t> columns(maps * static_cast<std::size_t>(s.nX));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> signals;
    std::size_t next = 0;
    std::size_t first_column = 0;
    for (std::size_t r = 0; r < owned.size(); ++r) {
        const std::size_t width = static_cast<std::size_t>(owned[r]);
        for (std::size_t map = 0; map < maps; ++map) {
            for (std::size_t c = 0; c < width; ++c) {
                columns[map * static_cast<std::size_t>(s.nX) + first_column + c] = all_pieces[next++];
            }
        }
        for (std::size_t k = maps * width; k < static_cast<std::size_t>(entries[r]); k += 2) {
            signals.emplace_back(all_pieces[next], all_pieces[next + 1]);
            next += 2;
        }
        first_column += width;
    }
    std::sort(signals.begin(), signals.end());

    ContentHash hash;
    for (const int value : {s.nX, s.nY, s.nT, s.nTic, s.modT, s.ncoords, s.ncoordszero, s.ncoordsout, s.ndmap}) {
        hash.add_value(value);
    }
    for (const float value : {s.dX, s.dY, s.dT, s.c0}) {
        hash.add_value(value);
    }
    add_array(hash, deck.dmap);
    add_array(hash, deck.icc);
    add_array(hash, deck.outc);
    add_array(hash, deck.icczero);
    hash.add(columns.data(), columns.size() * sizeof(std::uint64_t));
    for (const auto& [source, value] : signals) {
        hash.add_value(source);
        hash.add_value(value);
    }
    // Statistics carried on from a checkpoint hold this request's steps and
    // region.
    if (records.any()) {
        for (const int value : {records.records, records.start_step, records.x_begin, records.x_end, records.y_begin,
                                records.y_end}) {
            hash.add_value(value);
        }
    }
    return hash.value();
}

std::uint64_t build_fingerprint()
{
    ContentHash hash;
    std::FILE* executable = std::fopen("/proc/self/exe", "rb");
    if (executable == nullptr) {
        // No way to read the program here: the compiler's and the build's own
        // time stamp tell builds apart less finely, but never mix two of them.
        const char build[] = __VERSION__ " " __DATE__ " " __TIME__;
        hash.add(build, sizeof(build));
        return hash.value();
    }
    std::vector<char> buffer(std::size_t{1} << 20);
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), executable)) > 0;) {
        hash.add(buffer.data(), got);
    }
    std::fclose(executable);
    return hash.value();
}

}  // namespace quillow
