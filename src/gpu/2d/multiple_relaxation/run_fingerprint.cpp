#include "run_fingerprint.h"

#include "../../../common/content_hash.h"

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

}  // namespace

std::uint64_t deck_fingerprint(const DeckScalars& s, const HostDeck& deck, const FieldRecordRequest& records)
{
    ContentHash hash;
    for (const int value : {s.nX, s.nY, s.nT, s.nTic, s.modT, s.ncoords, s.ncoordszero, s.ncoordsout, s.ndmap}) {
        hash.add_value(value);
    }
    for (const float value : {s.dX, s.dY, s.dT, s.c0}) {
        hash.add_value(value);
    }
    add_array(hash, deck.rho);
    add_array(hash, deck.K);
    add_array(hash, deck.beta);
    add_array(hash, deck.dmap);
    add_array(hash, deck.dcmap);
    add_array(hash, deck.icmat);
    add_array(hash, deck.icc);
    add_array(hash, deck.outc);
    add_array(hash, deck.icczero);
    add_array(hash, deck.kappax);
    add_array(hash, deck.kappau);
    add_array(hash, deck.apmlx1);
    add_array(hash, deck.bpmlx1);
    add_array(hash, deck.apmlu1);
    add_array(hash, deck.bpmlu1);
    add_array(hash, deck.apmlx2);
    add_array(hash, deck.bpmlx2);
    add_array(hash, deck.apmlu2);
    add_array(hash, deck.bpmlu2);
    // Statistics carried on from a checkpoint hold this request's steps and
    // region. A deck without records keeps the fingerprint it always had.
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
