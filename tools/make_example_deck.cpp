// Writes a small, physically sensible example deck: water (c = 1500 m/s,
// rho = 1000 kg/m^3) around a 1 MHz tone-burst point source, a line of
// receivers, 10 points per wavelength, CFL number 0.3, and a convolutional
// absorbing layer just inside the grid's outer 8 columns and rows.
//
//   make_example_deck DIRECTORY [NX NY STEPS]
//
// With a size and a step count it makes the same medium on a larger grid, with
// a line of sources across the width, a few thousand receivers and a frame
// every 10 steps: a realistic load for timing the solver.

#include "deck_files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <exception>

namespace {

using quillow::tools::DeckFiles;

constexpr double pi = 3.14159265358979323846;
constexpr double sound_speed = 1500.0;      // m/s
constexpr double density = 1000.0;          // kg/m^3
constexpr double frequency = 1.0e6;         // Hz
constexpr double points_per_wavelength = 10.0;
constexpr double courant_number = 0.3;      // c dT / dX
constexpr double source_amplitude = 1.0e5;  // Pa
constexpr int burst_cycles = 3;
struct DeckSize {
    int nX = 256;
    int nY = 256;
    int steps = 700;
    bool large = false;
};
constexpr int untouched_margin = 8;  // outer columns and rows the solver never updates
constexpr int layer_points = 20;

// Convolutional absorbing layer (kappa = 1, quadratic damping profile, a
// frequency shift that falls off across the layer): for depth xi in [0, 1]
// into the layer, the pair (a, b) of the memory recursion psi' = b psi + a D.
struct MemoryCoefficients {
    float a;
    float b;
};

MemoryCoefficients absorbing_layer(double depth, double dX, double dT)
{
    if (depth <= 0.0) {
        return {0.0f, 0.0f};
    }
    constexpr double order = 2.0;
    constexpr double target_reflection = 1.0e-3;
    const double thickness = layer_points * dX;
    const double d0 = -(order + 1.0) * sound_speed * std::log(target_reflection) / (2.0 * thickness);
    const double damping = d0 * std::pow(depth, order);
    const double shift = pi * frequency * (1.0 - depth);
    const double b = std::exp(-(damping + shift) * dT);
    const double a = damping * (b - 1.0) / (damping + shift);
    return {static_cast<float>(a), static_cast<float>(b)};
}

// Depth into the layer, 0 at its inner edge and 1 at the untouched margin, for
// a position measured in grid points (half-integers on the staggered grid).
double layer_depth(double position, int size)
{
    const double inner_low = untouched_margin + layer_points;
    const double inner_high = size - 1 - untouched_margin - layer_points;
    const double outside = std::max(inner_low - position, position - inner_high);
    return std::clamp(outside / layer_points, 0.0, 1.0);
}

DeckFiles example_deck(const DeckSize& size)
{
    DeckFiles deck;
    const double dX = sound_speed / frequency / points_per_wavelength;
    const double dT = courant_number * dX / sound_speed;
    deck.nX = size.nX;
    deck.nY = size.nY;
    deck.nT = size.steps;
    deck.modT = size.large ? 10 : 5;
    deck.dX = static_cast<float>(dX);
    deck.dY = static_cast<float>(dX);
    deck.dT = static_cast<float>(dT);
    deck.c0 = static_cast<float>(sound_speed);
    deck.ndmap = 1;
    // beta = 0.5 makes the pressure update linear.
    deck.fill_homogeneous(static_cast<float>(sound_speed), static_cast<float>(density), 0.5f);

    deck.dmap.assign(18, 0.0f);
    const auto taylor = quillow::tools::taylor_staggered_coefficients();
    for (int n = 1; n <= 8; ++n) {
        deck.dmap[2 * n] = static_cast<float>(taylor[n - 1]);
    }

    for (int x = 0; x < deck.nX; ++x) {
        for (int y = 0; y < deck.nY; ++y) {
            const std::size_t i = static_cast<std::size_t>(x) * deck.nY + y;
            const double pressure_depth = std::max(layer_depth(x, deck.nX), layer_depth(y, deck.nY));
            const double velocity_depth = std::max(layer_depth(x + 0.5, deck.nX), layer_depth(y + 0.5, deck.nY));
            const MemoryCoefficients pressure_side = absorbing_layer(pressure_depth, dX, dT);
            const MemoryCoefficients velocity_side = absorbing_layer(velocity_depth, dX, dT);
            deck.apmlu1[i] = pressure_side.a;
            deck.bpmlu1[i] = pressure_side.b;
            deck.apmlx1[i] = velocity_side.a;
            deck.bpmlx1[i] = velocity_side.b;
        }
    }

    const int burst_steps = static_cast<int>(std::lround(burst_cycles / (frequency * dT)));
    std::vector<float> burst;
    for (int t = 0; t < burst_steps; ++t) {
        const double time = t * dT;
        const double window = 0.5 * (1.0 - std::cos(2.0 * pi * t / burst_steps));
        burst.push_back(static_cast<float>(source_amplitude * window * std::sin(2.0 * pi * frequency * time)));
    }
    deck.nTic = burst_steps;

    const int first_free = untouched_margin + layer_points;
    if (!size.large) {
        const int source_x = 64;
        const int source_y = deck.nY / 2;
        deck.icc = {source_x, source_y};
        deck.icmat = burst;
        for (int x = source_x + 4; x < deck.nX - first_free; x += 4) {
            deck.outc.insert(deck.outc.end(), {x, source_y});
        }
        return deck;
    }
    // A line source across the width near the top, receivers on a coarse
    // lattice below it, listed by column.
    const int source_y = first_free + 4;
    for (int x = first_free; x < deck.nX - first_free; ++x) {
        deck.icc.insert(deck.icc.end(), {x, source_y});
        deck.icmat.insert(deck.icmat.end(), burst.begin(), burst.end());
    }
    const int receiver_spacing = std::max(1, std::min(deck.nX, deck.nY) / 64);
    for (int x = first_free; x < deck.nX - first_free; x += receiver_spacing) {
        for (int y = source_y + receiver_spacing; y < deck.nY - first_free; y += receiver_spacing) {
            deck.outc.insert(deck.outc.end(), {x, y});
        }
    }
    return deck;
}

}  // namespace

int main(int argc, char** argv)
{
    DeckSize size;
    if (argc == 5) {
        size = {std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), true};
    }
    const int smallest = 2 * (untouched_margin + layer_points) + 16;
    if ((argc != 2 && argc != 5) || size.nX < smallest || size.nY < smallest || size.steps < 1) {
        std::fprintf(stderr,
                     "usage: %s DIRECTORY [NX NY STEPS]\nWrites an example deck (water, 1 MHz) into DIRECTORY; "
                     "NX and NY at least %d, STEPS at least 1.\n",
                     argv[0], smallest);
        return 2;
    }
    try {
        const DeckFiles deck = example_deck(size);
        quillow::tools::write_deck(argv[1], deck);
        std::printf("Wrote example deck to %s: %d x %d points, %d steps, %d receivers.\n", argv[1], deck.nX, deck.nY,
                    deck.nT, deck.ncoordsout());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Error: %s\n", error.what());
        return 1;
    }
    return 0;
}
