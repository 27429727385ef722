/*
 * Loads a run's input deck in two stages. The scalars come first, because their counts size the
 * arrays of the second stage, and they must pass the deck checks in between. Grid files are cut
 * down to the given columns and source signals to the sources in those columns, while point lists
 * and the coefficient table are read whole. Every read goes through read_file or read_runs, which
 * log the values wanted and obtained; a short or missing file does not stop the reading here, but
 * shows in the log.
 */
#include "deck.h"

#include "../../../common/raw_array_reader.h"

#include <cstdio>

namespace quillow {
namespace {

DeckFileRead read_file(DeckReadLog& log, const char* path, void* dest, int count)
{
    const DeckFileRead read{path, count, import_float_data(path, dest, count)};
    log.push_back(read);
    return read;
}

DeckFileRead read_runs(DeckReadLog& log, const char* path, void* dest, int count, const std::vector<ValueRun>& runs)
{
    // count is the size of the whole file and is what the log reports against, while dest needs
    // room only for the values in runs.
    const DeckFileRead read{path, count, import_float_runs(path, dest, count, runs)};
    log.push_back(read);
    return read;
}

// The rows of icmat.dat (one signal of nTic samples per source) of the
// sources with a column in columns, consecutive rows read as one stretch.
std::vector<ValueRun> signal_runs(const std::vector<int>& rows, int nTic)
{
    std::vector<ValueRun> runs;
    for (const int row : rows) {
        const long long first = static_cast<long long>(row) * nTic;
        // A row that starts where the last run ends extends it. With nTic 100, rows 2, 3 and 7
        // give the runs {200, 200} and {700, 100}. Merging relies on ascending rows, which is how
        // source_rows is filled.
        if (!runs.empty() && runs.back().first + runs.back().length == first) {
            runs.back().length += nTic;
        } else {
            runs.push_back({first, nTic});
        }
    }
    return runs;
}

// A file that holds no whole value leaves the scalar at its preset: a partial
// value would otherwise mix the file's bytes into it.
template <class T>
void read_scalar(DeckReadLog& log, const char* path, T& value)
{
    T from_file = value;
    // A file that could not be opened yields -1, so it keeps the preset just as an empty one does.
    if (read_file(log, path, &from_file, 1).obtained == 1) {
        value = from_file;
    }
}

void read_int_scalar(DeckReadLog& log, const char* path, int& value, const char* echo_format)
{
    read_scalar(log, path, value);
    // Echoes the value the run will use, which is the preset when the file gave none. The format
    // must take exactly one int.
    std::printf(echo_format, value);
}

void read_float_scalar(DeckReadLog& log, const char* path, float& value, const char* echo_format)
{
    read_scalar(log, path, value);
    std::printf(echo_format, static_cast<double>(value));
}

}  // namespace

DeckScalars read_deck_scalars(DeckReadLog& log)
{
    DeckScalars s;
    read_int_scalar(log, "nX.dat", s.nX, "nX=%d\n");
    read_int_scalar(log, "nY.dat", s.nY, "nY=%d\n");
    read_int_scalar(log, "nT.dat", s.nT, "nT=%d\n");
    // Without nTic.dat, signals are taken to last the whole run. This has to sit between the two
    // reads: earlier, nT would still be its preset; later, it would overwrite the file's value.
    s.nTic = s.nT;
    read_int_scalar(log, "nTic.dat", s.nTic, "nTic=%d\n");
    read_int_scalar(log, "modT.dat", s.modT, "modT=%d\n");
    read_float_scalar(log, "dX.dat", s.dX, "dX=%e\n");
    read_float_scalar(log, "dY.dat", s.dY, "dY=%e\n");
    read_float_scalar(log, "dT.dat", s.dT, "dT=%e\n");
    read_float_scalar(log, "c0.dat", s.c0, "c0=%e\n");
    read_int_scalar(log, "ncoords.dat", s.ncoords, "ncoords=%d\n");
    read_int_scalar(log, "ncoordszero.dat", s.ncoordszero, "ncoordszero=%d\n");
    read_int_scalar(log, "ncoordsout.dat", s.ncoordsout, "ncoordsout=%d\n");
    read_int_scalar(log, "ndmap.dat", s.ndmap, "ndmap=%d\n");
    return s;
}

HostDeck read_deck_arrays(const DeckScalars& s, DeckReadLog& log, ColumnRange columns)
{
    std::printf("Allocating memory.\n");
    // An int product, which is why the scalars must be checked before this call.
    const int grid_count = s.nX * s.nY;
    const int rows = columns.end - columns.start;
    // One run is enough because a column's nY values are contiguous and columns follow one
    // another. With nY 100 and columns 20 to 50, end excluded, it starts at value 2000 and is 3000
    // long.
    const std::vector<ValueRun> grid_runs = {
        {static_cast<long long>(columns.start) * s.nY, static_cast<long long>(rows) * s.nY}};
    const auto read_grid = [&](const char* path, void* dest) { read_runs(log, path, dest, grid_count, grid_runs); };

    // A local, as is d below: both are filled so that their files get logged like the rest, then
    // freed on return.
    HostArray2D<float> c = allocate_f_2d(rows, s.nY, "c");
    HostDeck deck;
    // Global column x is row x - first_column of the grid arrays.
    deck.first_column = columns.start;
    deck.rho = allocate_f_2d(rows, s.nY, "rho");
    deck.K = allocate_f_2d(rows, s.nY, "K");
    deck.beta = allocate_f_2d(rows, s.nY, "beta");
    HostArray2D<float> d = allocate_f_2d(9, 2, "d");
    deck.dmap = allocate_f_3d(9, 2, s.ndmap, "dmap");
    deck.dcmap = allocate_i_2d(rows, s.nY, "dcmap");
    deck.icc = allocate_i_2d(s.ncoords, 2, "icc");
    deck.outc = allocate_i_2d(s.ncoordsout, 2, "outc");
    deck.icczero = allocate_i_2d(s.ncoordszero, 2, "icczero");
    deck.kappax = allocate_f_2d(rows, s.nY, "kappax");
    deck.kappau = allocate_f_2d(rows, s.nY, "kappau");
    deck.apmlx1 = allocate_f_2d(rows, s.nY, "apmlx1");
    deck.bpmlx1 = allocate_f_2d(rows, s.nY, "bpmlx1");
    deck.apmlu1 = allocate_f_2d(rows, s.nY, "apmlu1");
    deck.bpmlu1 = allocate_f_2d(rows, s.nY, "bpmlu1");
    deck.apmlx2 = allocate_f_2d(rows, s.nY, "apmlx2");
    deck.bpmlx2 = allocate_f_2d(rows, s.nY, "bpmlx2");
    deck.apmlu2 = allocate_f_2d(rows, s.nY, "apmlu2");
    deck.bpmlu2 = allocate_f_2d(rows, s.nY, "bpmlu2");

    read_file(log, "d.dat", d.data(), 18);
    // Each of the ndmap coefficient sets takes 9 x 2 = 18 values.
    read_file(log, "dmap.dat", deck.dmap.data(), 18 * s.ndmap);
    read_grid("dcmap.dat", deck.dcmap.data());
    read_grid("c.dat", c.data());
    read_grid("rho.dat", deck.rho.data());
    read_grid("K.dat", deck.K.data());
    read_grid("beta.dat", deck.beta.data());
    read_grid("kappax.dat", deck.kappax.data());
    read_grid("kappau.dat", deck.kappau.data());
    read_grid("apmlu1.dat", deck.apmlu1.data());
    read_grid("bpmlu1.dat", deck.bpmlu1.data());
    read_grid("apmlx1.dat", deck.apmlx1.data());
    read_grid("bpmlx1.dat", deck.bpmlx1.data());
    read_grid("apmlu2.dat", deck.apmlu2.data());
    read_grid("bpmlu2.dat", deck.bpmlu2.data());
    read_grid("apmlx2.dat", deck.apmlx2.data());
    read_grid("bpmlx2.dat", deck.bpmlx2.data());
    read_file(log, "icc.dat", deck.icc.data(), 2 * s.ncoords);
    read_file(log, "outc.dat", deck.outc.data(), 2 * s.ncoordsout);
    // Needs icc.dat already read, and must finish before icmat is allocated, since the number of
    // sources found is its row count. The range is half-open: for columns 20 to 50, a source in
    // column 20 is taken and one in column 50 is left out. source_rows[k] then gives the icc row
    // whose signal is row k of icmat.
    for (int i = 0; i < s.ncoords; ++i) {
        if (deck.icc[i][0] >= columns.start && deck.icc[i][0] < columns.end) {
            deck.source_rows.push_back(i);
        }
    }
    deck.icmat = allocate_f_2d(static_cast<int>(deck.source_rows.size()), s.nTic, "icmat");
    // The wanted count covers the signals of all ncoords sources, so the log judges the file as a
    // whole even when few or no rows are kept.
    read_runs(log, "icmat.dat", deck.icmat.data(), s.ncoords * s.nTic, signal_runs(deck.source_rows, s.nTic));
    // Read after icmat.dat to keep the log in the order of deck_file_names.
    read_file(log, "icczero.dat", deck.icczero.data(), 2 * s.ncoordszero);
    return deck;
}

}  // namespace quillow
