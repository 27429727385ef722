#pragma once

// Writing input decks: every scalar and array file of a deck, in the solver's
// raw formats (native 32-bit values, no header). Used by the example deck
// maker and by the tests, which build real deck directories.

#include <filesystem>
#include <string>
#include <vector>

namespace quillow::tools {

struct DeckFiles {
    int nX = 0;
    int nY = 0;
    int nT = 0;
    int nTic = 0;
    int modT = 1;
    float dX = 0.0f;
    float dY = 0.0f;
    float dT = 0.0f;
    float c0 = 0.0f;
    int ndmap = 1;

    std::vector<float> d = std::vector<float>(18, 0.0f);
    std::vector<float> dmap;  // 18 * ndmap, entry (n, j, m) at (2n + j) * ndmap + m
    std::vector<int> dcmap;   // grid arrays: nX * nY, point (x, y) at x * nY + y
    std::vector<float> c;
    std::vector<float> rho;
    std::vector<float> K;
    std::vector<float> beta;
    std::vector<float> kappax;
    std::vector<float> kappau;
    std::vector<float> apmlu1, bpmlu1, apmlx1, bpmlx1;
    std::vector<float> apmlu2, bpmlu2, apmlx2, bpmlx2;
    std::vector<int> icc;      // (x, y) pairs of the sources
    std::vector<float> icmat;  // nTic samples per source
    std::vector<int> outc;     // (x, y) pairs of the output points
    std::vector<int> icczero;  // (x, y) pairs of the points held at zero
    // field_records.dat (records, then optionally the start step, then
    // optionally the region); not written when empty.
    std::vector<int> field_records;

    int ncoords() const { return static_cast<int>(icc.size() / 2); }
    int ncoordsout() const { return static_cast<int>(outc.size() / 2); }
    int ncoordszero() const { return static_cast<int>(icczero.size() / 2); }

    // A medium of one material everywhere, without attenuation or absorbing
    // layer: rho, K = rho c^2, beta and kappa = 1 at every point, memory
    // coefficients 0, every point on coefficient set 0.
    void fill_homogeneous(float sound_speed, float density, float beta_value);
};

// The standard staggered first-derivative weights of half-width 8, c_1..c_8.
std::vector<double> taylor_staggered_coefficients();

template <class T>
void write_raw_file(const std::filesystem::path& path, const std::vector<T>& values);

// Writes all thirteen scalar files and twenty-one array files into directory,
// and field_records.dat when the deck has one.
void write_deck(const std::filesystem::path& directory, const DeckFiles& deck);

}  // namespace quillow::tools
