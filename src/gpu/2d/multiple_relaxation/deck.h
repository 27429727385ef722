#pragma once

// The input deck: thirteen one-value files that size the run, then the array
// files of the model, the coefficient table, the sources and the output
// points, all raw native 32-bit values read from the working directory.

#include "../../../common/host_arrays.h"
#include "decomposition.h"

#include <vector>

namespace quillow {

// Every file of a deck: the thirteen scalars and the array files in reading
// order (c.dat and d.dat are read but not used), then the optional
// field_records.dat.
constexpr const char* deck_file_names[] = {
    "nX.dat",     "nY.dat",     "nT.dat",      "nTic.dat",        "modT.dat",       "dX.dat",     "dY.dat",
    "dT.dat",     "c0.dat",     "ncoords.dat", "ncoordszero.dat", "ncoordsout.dat", "ndmap.dat",  "d.dat",
    "dmap.dat",   "dcmap.dat",  "c.dat",       "rho.dat",         "K.dat",          "beta.dat",   "kappax.dat",
    "kappau.dat", "apmlu1.dat", "bpmlu1.dat",  "apmlx1.dat",      "bpmlx1.dat",     "apmlu2.dat", "bpmlu2.dat",
    "apmlx2.dat", "bpmlx2.dat", "icc.dat",     "outc.dat",        "icmat.dat",      "icczero.dat",
    "field_records.dat",
};

struct DeckScalars {
    int nX = 0;
    int nY = 0;
    int nT = 0;
    int nTic = 0;
    int modT = 1;
    float dX = 0.0f;
    float dY = 0.0f;
    float dT = 0.0f;
    float c0 = 0.0f;
    int ncoords = 1344684;
    int ncoordszero = 0;
    int ncoordsout = 0;
    int ndmap = 0;
};

// Host copies of the array files the run uses, as far as this process's
// devices need them. Grid arrays hold the process's columns of the grid, from
// global column first_column on, as rows of nY values (in a run of one
// process, all nX of them). The point lists are whole; icmat holds the
// signals of the sources in the process's columns only, the signal of source
// source_rows[k] as its row k.
struct HostDeck {
    int first_column = 0;
    std::vector<int> source_rows;
    HostArray2D<float> rho;
    HostArray2D<float> K;
    HostArray2D<float> beta;
    HostArray3D<float> dmap;  // 9 x 2 x ndmap
    HostArray2D<int> dcmap;
    HostArray2D<float> icmat;  // source_rows.size() x nTic
    HostArray2D<int> icc;      // ncoords x 2
    HostArray2D<int> outc;     // ncoordsout x 2
    HostArray2D<int> icczero;  // ncoordszero x 2
    HostArray2D<float> kappax;
    HostArray2D<float> kappau;
    HostArray2D<float> apmlx1;
    HostArray2D<float> bpmlx1;
    HostArray2D<float> apmlu1;
    HostArray2D<float> bpmlu1;
    HostArray2D<float> apmlx2;
    HostArray2D<float> bpmlx2;
    HostArray2D<float> apmlu2;
    HostArray2D<float> bpmlu2;
};

// How one deck file was read: the values asked for and the whole values
// obtained, -1 when the file could not be opened.
struct DeckFileRead {
    const char* file;
    int wanted;
    int obtained;
};

// Every file read so far, in reading order, for the deck checks.
using DeckReadLog = std::vector<DeckFileRead>;

// Reads and echoes the thirteen scalars, in their fixed order, and logs each
// file. A scalar whose file is missing or holds no whole value keeps its
// preset.
DeckScalars read_deck_scalars(DeckReadLog& log);

// Prints "Allocating memory.", allocates the host arrays and reads the array
// files in their fixed order, logging each, each file as a whole to report on
// but only the given columns of the grid files and the signals of the sources
// in them into memory. c.dat and d.dat are read as part of the deck but play
// no role in the run, so they are not kept. The scalars must have passed the
// deck checks, so that every count fits.
HostDeck read_deck_arrays(const DeckScalars& scalars, DeckReadLog& log, ColumnRange columns);

}  // namespace quillow
