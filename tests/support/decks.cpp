/*
 * Builds decks in memory for solver runs, one small and fixed, the other drawn from a seed. Both
 * set the grid and start from a homogeneous medium, then add difference weights, sources, zero
 * points and receivers. The seeded one overwrites that medium point by point from a single
 * generator, so adding or reordering a draw changes all values drawn after it.
 */
#include "decks.h"

#include <random>

namespace quillow::testing {

tools::DeckFiles small_deck()
{
    tools::DeckFiles deck;
    deck.nX = 40;
    deck.nY = 20;
    deck.nT = 3;
    deck.nTic = 3;
    deck.modT = 1;
    deck.dX = 1.0e-4f;
    deck.dY = 1.0e-4f;
    deck.dT = 2.0e-8f;
    deck.c0 = 1500.0f;
    deck.ndmap = 1;
    deck.fill_homogeneous(1500.0f, 1000.0f, 0.5f);
    // Weights are indexed row * ndmap + set, with 18 rows per set; row 2 holds the nearest axial
    // weight.
    deck.dmap.assign(18, 0.0f);
    deck.dmap[2] = 1.0f;
    deck.icc = {20, 10};
    deck.icmat = {1.0f, 2.0f, 3.0f};
    deck.icczero = {21, 10};
    deck.outc = {19, 10, 22, 11};
    return deck;
}

tools::DeckFiles boundary_stress_deck(int nX, int nY, int nT, std::uint32_t seed)
{
    std::mt19937 random(seed);
    const auto uniform = [&random](double low, double high) {
        return static_cast<float>(std::uniform_real_distribution<double>(low, high)(random));
    };

    tools::DeckFiles deck;
    deck.nX = nX;
    deck.nY = nY;
    deck.nT = nT;
    // Integer division: 10 steps give 6 source samples, so the last steps run without source
    // input.
    deck.nTic = nT * 2 / 3;
    deck.modT = 3;
    deck.dX = 1.0e-4f;
    deck.dY = 1.0e-4f;
    // Keeps c * dT / dX at or below about 0.2, as the speeds drawn below stay within 1600.
    deck.dT = 0.2f * deck.dX / 1600.0f;
    deck.c0 = 1500.0f;
    deck.fill_homogeneous(1500.0f, 1000.0f, 0.5f);

    // Set 0: standard weights; set 1: with a transverse weight, the axial
    // weights lowered to stay consistent; set 2: a slightly detuned set 0.
    deck.ndmap = 3;
    deck.dmap.assign(18 * 3, 0.0f);
    const auto taylor = tools::taylor_staggered_coefficients();
    for (int n = 1; n <= 8; ++n) {
        const double c = taylor[static_cast<std::size_t>(n - 1)];
        deck.dmap[static_cast<std::size_t>(2 * n * 3 + 0)] = static_cast<float>(c);
        deck.dmap[static_cast<std::size_t>(2 * n * 3 + 1)] = static_cast<float>(n == 1 ? c - 2 * 0.01 : c);
        deck.dmap[static_cast<std::size_t>(2 * n * 3 + 2)] = static_cast<float>(c * (1.0 + 0.01 / n));
    }
    // Row 3 of set 1; the 2 * 0.01 taken off its n = 1 axial weight balances this.
    deck.dmap[3 * 3 + 1] = 0.01f;

    for (std::size_t i = 0; i < deck.rho.size(); ++i) {
        const float speed = uniform(1400.0, 1600.0);
        deck.rho[i] = uniform(900.0, 1100.0);
        // K follows from the drawn speed, so density and stiffness cannot combine into a speed
        // outside 1400 to 1600.
        deck.K[i] = deck.rho[i] * speed * speed;
        deck.beta[i] = uniform(-4.0, 0.5);
        deck.dcmap[i] = static_cast<int>(random() % 3);
        deck.kappax[i] = uniform(1.0, 1.5);
        deck.kappau[i] = uniform(1.0, 1.5);
        deck.apmlx1[i] = uniform(-0.05, 0.0);
        deck.bpmlx1[i] = uniform(0.5, 0.95);
        deck.apmlx2[i] = uniform(-0.05, 0.0);
        deck.bpmlx2[i] = uniform(0.5, 0.95);
        deck.apmlu1[i] = uniform(-0.05, 0.0);
        deck.bpmlu1[i] = uniform(0.5, 0.95);
        deck.apmlu2[i] = uniform(-0.05, 0.0);
        deck.bpmlu2[i] = uniform(0.5, 0.95);
    }

    for (int x = 0; x < nX; ++x) {
        // Stays within rows 1 to nY - 2 and needs nY > 2. With nY = 36, x = 6 gives 1 + 42 % 34 =
        // 9, and its zero point lands on row 14.
        const int source_row = 1 + (7 * x) % (nY - 2);
        deck.icc.insert(deck.icc.end(), {x, source_row});
        const int zero_row = x % 5 == 0 ? source_row : (source_row + 3 + x % 4) % nY;
        deck.icczero.insert(deck.icczero.end(), {x, zero_row});
        for (int row : {7, 8, nY / 2, nY - 9, nY - 8}) {
            deck.outc.insert(deck.outc.end(), {x, row});
        }
    }
    // Samples are stored source by source, in the column order of icc: sample t of source s is at
    // s * nTic + t.
    for (int s = 0; s < nX; ++s) {
        for (int t = 0; t < deck.nTic; ++t) {
            deck.icmat.push_back(uniform(-2.0e7, 2.0e7));
        }
    }
    return deck;
}

}  // namespace quillow::testing
