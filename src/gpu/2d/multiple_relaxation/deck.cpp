#include "deck.h"

#include "../../../common/raw_array_reader.h"

#include <cstdio>

namespace quillow {
namespace {

void read_int_scalar(const char* path, int& value, const char* echo_format)
{
    import_float_data(path, &value, 1);
    std::printf(echo_format, value);
}

void read_float_scalar(const char* path, float& value, const char* echo_format)
{
    import_float_data(path, &value, 1);
    std::printf(echo_format, static_cast<double>(value));
}

}  // namespace

DeckScalars read_deck_scalars()
{
    DeckScalars s;
    read_int_scalar("nX.dat", s.nX, "nX=%d\n");
    read_int_scalar("nY.dat", s.nY, "nY=%d\n");
    read_int_scalar("nT.dat", s.nT, "nT=%d\n");
    s.nTic = s.nT;
    read_int_scalar("nTic.dat", s.nTic, "nTic=%d\n");
    read_int_scalar("modT.dat", s.modT, "modT=%d\n");
    read_float_scalar("dX.dat", s.dX, "dX=%e\n");
    read_float_scalar("dY.dat", s.dY, "dY=%e\n");
    read_float_scalar("dT.dat", s.dT, "dT=%e\n");
    read_float_scalar("c0.dat", s.c0, "c0=%e\n");
    read_int_scalar("ncoords.dat", s.ncoords, "ncoords=%d\n");
    read_int_scalar("ncoordszero.dat", s.ncoordszero, "ncoordszero=%d\n");
    read_int_scalar("ncoordsout.dat", s.ncoordsout, "ncoordsout=%d\n");
    read_int_scalar("ndmap.dat", s.ndmap, "ndmap=%d\n");
    return s;
}

HostDeck read_deck_arrays(const DeckScalars& s)
{
    std::printf("Allocating memory.\n");
    const int grid_count = s.nX * s.nY;

    HostArray2D<float> c = allocate_f_2d(s.nX, s.nY);
    HostDeck deck;
    deck.rho = allocate_f_2d(s.nX, s.nY);
    deck.K = allocate_f_2d(s.nX, s.nY);
    deck.beta = allocate_f_2d(s.nX, s.nY);
    HostArray2D<float> d = allocate_f_2d(9, 2);
    deck.dmap = allocate_f_3d(9, 2, s.ndmap);
    deck.dcmap = allocate_i_2d(s.nX, s.nY);
    deck.icmat = allocate_f_2d(s.ncoords, s.nTic);
    deck.icc = allocate_i_2d(s.ncoords, 2);
    deck.outc = allocate_i_2d(s.ncoordsout, 2);
    deck.icczero = allocate_i_2d(s.ncoordszero, 2);
    deck.kappax = allocate_f_2d(s.nX, s.nY);
    deck.kappau = allocate_f_2d(s.nX, s.nY);
    deck.apmlx1 = allocate_f_2d(s.nX, s.nY);
    deck.bpmlx1 = allocate_f_2d(s.nX, s.nY);
    deck.apmlu1 = allocate_f_2d(s.nX, s.nY);
    deck.bpmlu1 = allocate_f_2d(s.nX, s.nY);
    deck.apmlx2 = allocate_f_2d(s.nX, s.nY);
    deck.bpmlx2 = allocate_f_2d(s.nX, s.nY);
    deck.apmlu2 = allocate_f_2d(s.nX, s.nY);
    deck.bpmlu2 = allocate_f_2d(s.nX, s.nY);

    import_float_data("d.dat", d.data(), 18);
    import_float_data("dmap.dat", deck.dmap.data(), 18 * s.ndmap);
    import_float_data("dcmap.dat", deck.dcmap.data(), grid_count);
    import_float_data("c.dat", c.data(), grid_count);
    import_float_data("rho.dat", deck.rho.data(), grid_count);
    import_float_data("K.dat", deck.K.data(), grid_count);
    import_float_data("beta.dat", deck.beta.data(), grid_count);
    import_float_data("kappax.dat", deck.kappax.data(), grid_count);
    import_float_data("kappau.dat", deck.kappau.data(), grid_count);
    import_float_data("apmlu1.dat", deck.apmlu1.data(), grid_count);
    import_float_data("bpmlu1.dat", deck.bpmlu1.data(), grid_count);
    import_float_data("apmlx1.dat", deck.apmlx1.data(), grid_count);
    import_float_data("bpmlx1.dat", deck.bpmlx1.data(), grid_count);
    import_float_data("apmlu2.dat", deck.apmlu2.data(), grid_count);
    import_float_data("bpmlu2.dat", deck.bpmlu2.data(), grid_count);
    import_float_data("apmlx2.dat", deck.apmlx2.data(), grid_count);
    import_float_data("bpmlx2.dat", deck.bpmlx2.data(), grid_count);
    import_float_data("icc.dat", deck.icc.data(), 2 * s.ncoords);
    import_float_data("outc.dat", deck.outc.data(), 2 * s.ncoordsout);
    import_float_data("icmat.dat", deck.icmat.data(), s.ncoords * s.nTic);
    import_float_data("icczero.dat", deck.icczero.data(), 2 * s.ncoordszero);
    return deck;
}

}  // namespace quillow
