// Cost of the checks of a read deck's arrays (map values, coefficient-set
// numbers, point lists) on a deck of realistic size, to be set against the
// time the solver takes to read the same files. The deck is valid, so every
// value is looked at.

#include "deck.h"
#include "deck_validation.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

namespace quillow {
namespace {

// The scalars, arrays and read log go to the checks together and must agree, so the constructor
// sets the scalars first: the array sizes and the log's counts are computed from them.
struct ValidDeck {
    DeckScalars scalars;
    HostDeck deck;
    DeckReadLog log;

    ValidDeck(int nX, int nY)
    {
        scalars.nX = nX;
        scalars.nY = nY;
        scalars.nT = 100;
        scalars.nTic = 100;
        scalars.dX = 1.0e-4f;
        scalars.dT = 2.0e-8f;
        scalars.ndmap = 4;
        // Half of nX keeps the points set below, at 2 * i, inside the grid: for nX = 4096 there
        // are 2048 of them and the last is at 4094.
        scalars.ncoords = nX / 2;
        scalars.ncoordsout = 4096;
        const auto fill = [&](HostArray2D<float>& map, float value, const char* name) {
            map = allocate_f_2d(nX, nY, name);
            std::fill_n(map.data(), map.size(), value);
        };
        fill(deck.rho, 1000.0f, "rho");
        fill(deck.K, 2.25e9f, "K");
        fill(deck.beta, -3.5f, "beta");
        fill(deck.kappax, 1.0f, "kappax");
        fill(deck.kappau, 1.0f, "kappau");
        fill(deck.apmlx1, -0.01f, "apmlx1");
        fill(deck.bpmlx1, 0.9f, "bpmlx1");
        fill(deck.apmlx2, -0.01f, "apmlx2");
        fill(deck.bpmlx2, 0.9f, "bpmlx2");
        fill(deck.apmlu1, -0.01f, "apmlu1");
        fill(deck.bpmlu1, 0.9f, "bpmlu1");
        fill(deck.apmlu2, -0.01f, "apmlu2");
        fill(deck.bpmlu2, 0.9f, "bpmlu2");
        deck.dcmap = allocate_i_2d(nX, nY, "dcmap");
        for (std::size_t i = 0; i < deck.dcmap.size(); ++i) {
            // i % nY is the place along y, and multiplying before dividing splits it into ndmap
            // bands: with nY = 4096, 1023 * 4 / 4096 gives 0, 1024 gives 1 and 4095 gives 3, so no
            // number reaches ndmap.
            deck.dcmap.data()[i] = static_cast<int>(i % static_cast<std::size_t>(nY)) * scalars.ndmap / nY;
        }
        deck.dmap = allocate_f_3d(9, 2, scalars.ndmap, "dmap");
        std::fill_n(deck.dmap.data(), deck.dmap.size(), 0.5f);
        deck.icmat = allocate_f_2d(scalars.ncoords, scalars.nTic, "icmat");
        std::fill_n(deck.icmat.data(), deck.icmat.size(), 1.0e5f);
        deck.icc = allocate_i_2d(scalars.ncoords, 2, "icc");
        for (int i = 0; i < scalars.ncoords; ++i) {
            deck.icc[i][0] = 2 * i;
            deck.icc[i][1] = 20;
        }
        deck.outc = allocate_i_2d(scalars.ncoordsout, 2, "outc");
        for (int i = 0; i < scalars.ncoordsout; ++i) {
            // The remainder keeps the column below nX on grids of fewer than 4096 columns, where
            // points then repeat.
            deck.outc[i][0] = i % nX;
            deck.outc[i][1] = nY / 2;
        }
        deck.icczero = allocate_i_2d(0, 2, "icczero");
        // An int product: 4096 * 4096 = 16777216 fits, and a square grid may have up to 46340
        // points a side.
        const int grid = nX * nY;
        // Each entry holds the same count twice, matching the array allocated above: dmap has 9 *
        // 2 * 4 = 72 values, which is 18 * ndmap, and icczero has no rows, hence 0.
        log = {{"dmap.dat", 18 * scalars.ndmap, 18 * scalars.ndmap}, {"dcmap.dat", grid, grid},
               {"rho.dat", grid, grid},        {"K.dat", grid, grid},
               {"beta.dat", grid, grid},       {"kappax.dat", grid, grid},
               {"kappau.dat", grid, grid},     {"apmlu1.dat", grid, grid},
               {"bpmlu1.dat", grid, grid},     {"apmlx1.dat", grid, grid},
               {"bpmlx1.dat", grid, grid},     {"apmlu2.dat", grid, grid},
               {"bpmlu2.dat", grid, grid},     {"apmlx2.dat", grid, grid},
               {"bpmlx2.dat", grid, grid},     {"icc.dat", 2 * scalars.ncoords, 2 * scalars.ncoords},
               {"outc.dat", 2 * scalars.ncoordsout, 2 * scalars.ncoordsout},
               {"icmat.dat", scalars.ncoords * scalars.nTic, scalars.ncoords * scalars.nTic},
               {"icczero.dat", 0, 0}};
    }
};

// The deck is built once, before the timed loop, so that its allocation and filling are not
// measured.
void BM_check_deck_arrays(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const ValidDeck valid(n, n);
    for (auto _ : state) {
        const Problems problems = check_deck_arrays(valid.scalars, valid.deck, valid.log);
        // Any problem ends the run with the first message instead of a time; the break is needed
        // because SkipWithError does not leave the loop itself.
        if (!problems.empty()) {
            state.SkipWithError(problems.front().c_str());
            break;
        }
        benchmark::DoNotOptimize(problems.data());
    }
    const double points = static_cast<double>(n) * n;
    // Fifteen grid files of 4 bytes a point.
    state.counters["points/s"] = benchmark::Counter(points, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes/s"] = benchmark::Counter(15 * 4 * points, benchmark::Counter::kIsIterationInvariantRate);
}

// Wall-clock time is used because the calling thread's processor time would leave out work done on
// other threads.
BENCHMARK(BM_check_deck_arrays)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillow

BENCHMARK_MAIN();
