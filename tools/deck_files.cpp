/*
 * Fills and writes a deck, a directory of raw binary files with one scalar or array in each.
 * fill_homogeneous sizes the per-point maps from nX and nY, so those have to be set before it;
 * taylor_staggered_coefficients only returns weights, and placing them in the deck is up to the
 * caller. write_deck then writes the members as they stand, without headers, so array lengths have
 * to agree with the counts beforehand.
 */
#include "deck_files.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace quillow::tools {

void DeckFiles::fill_homogeneous(float sound_speed, float density, float beta_value)
{
    const std::size_t points = static_cast<std::size_t>(nX) * static_cast<std::size_t>(nY);
    // K is rho c^2: density 1000 and speed 1500 give about 2.25e9.
    const float modulus = density * sound_speed * sound_speed;
    // Every point uses column 0 of the coefficient table, which the caller supplies in dmap.
    dcmap.assign(points, 0);
    c.assign(points, sound_speed);
    rho.assign(points, density);
    K.assign(points, modulus);
    beta.assign(points, beta_value);
    kappax.assign(points, 1.0f);
    kappau.assign(points, 1.0f);
    // With these at zero and both kappas at 1, the memory terms vanish and derivatives pass
    // unscaled, so no point absorbs.
    for (std::vector<float>* coefficient :
         {&apmlu1, &bpmlu1, &apmlx1, &bpmlx1, &apmlu2, &bpmlu2, &apmlx2, &bpmlx2}) {
        coefficient->assign(points, 0.0f);
    }
}

std::vector<double> taylor_staggered_coefficients()
{
    // c_m = (-1)^(m+1) / (2m-1) * prod_{n != m} (2n-1)^2 / ((2n-1)^2 - (2m-1)^2), m = 1..8
    constexpr int half_width = 8;
    std::vector<double> coefficients;
    for (int m = 1; m <= half_width; ++m) {
        const double odd_m = 2.0 * m - 1.0;
        double product = 1.0;
        for (int n = 1; n <= half_width; ++n) {
            // The factor for n = m would divide by zero.
            if (n != m) {
                const double odd_n = 2.0 * n - 1.0;
                product *= odd_n * odd_n / (odd_n * odd_n - odd_m * odd_m);
            }
        }
        // The m - 1 factors with n < m are negative, so the product already alternates in sign.
        // Its magnitude is taken so that the sign comes from m alone: m = 1 gives about 1.2341 and
        // m = 2 about -0.1066.
        coefficients.push_back((m % 2 == 1 ? 1.0 : -1.0) / odd_m * (product < 0 ? -product : product));
    }
    return coefficients;
}

template <class T>
void write_raw_file(const std::filesystem::path& path, const std::vector<T>& values)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
    // A failed open leaves the stream in a failed state too, so this one test also catches a
    // missing directory.
    if (!file) {
        throw std::runtime_error("could not write " + path.string());
    }
}

// The template's body is visible only in this source, so another element type needs its own line
// here.
template void write_raw_file<float>(const std::filesystem::path&, const std::vector<float>&);
template void write_raw_file<int>(const std::filesystem::path&, const std::vector<int>&);

void write_deck(const std::filesystem::path& dir, const DeckFiles& deck)
{
    std::filesystem::create_directories(dir);
    // A scalar is written as an array of one element, so its file holds just that value's bytes.
    const auto scalar_int = [&](const char* name, int value) { write_raw_file(dir / name, std::vector<int>{value}); };
    const auto scalar_float = [&](const char* name, float value) {
        write_raw_file(dir / name, std::vector<float>{value});
    };
    scalar_int("nX.dat", deck.nX);
    scalar_int("nY.dat", deck.nY);
    scalar_int("nT.dat", deck.nT);
    scalar_int("nTic.dat", deck.nTic);
    scalar_int("modT.dat", deck.modT);
    scalar_float("dX.dat", deck.dX);
    scalar_float("dY.dat", deck.dY);
    scalar_float("dT.dat", deck.dT);
    scalar_float("c0.dat", deck.c0);
    scalar_int("ncoords.dat", deck.ncoords());
    scalar_int("ncoordszero.dat", deck.ncoordszero());
    scalar_int("ncoordsout.dat", deck.ncoordsout());
    scalar_int("ndmap.dat", deck.ndmap);

    write_raw_file(dir / "d.dat", deck.d);
    write_raw_file(dir / "dmap.dat", deck.dmap);
    write_raw_file(dir / "dcmap.dat", deck.dcmap);
    write_raw_file(dir / "c.dat", deck.c);
    write_raw_file(dir / "rho.dat", deck.rho);
    write_raw_file(dir / "K.dat", deck.K);
    write_raw_file(dir / "beta.dat", deck.beta);
    write_raw_file(dir / "kappax.dat", deck.kappax);
    write_raw_file(dir / "kappau.dat", deck.kappau);
    write_raw_file(dir / "apmlu1.dat", deck.apmlu1);
    write_raw_file(dir / "bpmlu1.dat", deck.bpmlu1);
    write_raw_file(dir / "apmlx1.dat", deck.apmlx1);
    write_raw_file(dir / "bpmlx1.dat", deck.bpmlx1);
    write_raw_file(dir / "apmlu2.dat", deck.apmlu2);
    write_raw_file(dir / "bpmlu2.dat", deck.bpmlu2);
    write_raw_file(dir / "apmlx2.dat", deck.apmlx2);
    write_raw_file(dir / "bpmlx2.dat", deck.bpmlx2);
    write_raw_file(dir / "icc.dat", deck.icc);
    write_raw_file(dir / "outc.dat", deck.outc);
    write_raw_file(dir / "icmat.dat", deck.icmat);
    write_raw_file(dir / "icczero.dat", deck.icczero);
    // Without records the file is not written at all, rather than written empty; one already in
    // the directory stays.
    if (!deck.field_records.empty()) {
        write_raw_file(dir / "field_records.dat", deck.field_records);
    }
}

}  // namespace quillow::tools
