#include "deck_validation.h"

#include "../../../common/ranks.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <unordered_map>

namespace quillow {
namespace {

__attribute__((format(printf, 1, 2))) std::string formatted(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list measuring;
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    va_end(arguments);
    return text;
}

const DeckFileRead* find_read(const DeckReadLog& log, const std::string& file)
{
    for (const DeckFileRead& read : log) {
        if (file == read.file) {
            return &read;
        }
    }
    return nullptr;
}

bool read_completely(const DeckFileRead* read)
{
    return read != nullptr && read->obtained >= read->wanted;
}

// One deck scalar and what the run needs of it. Exactly one of the two fields
// is set; int scalars have a least valid value, float scalars may have to be
// finite and nonzero.
struct ScalarRule {
    const char* name;
    int DeckScalars::*int_field;
    float DeckScalars::*float_field;
    int minimum;
    bool finite_nonzero;
    const char* meaning;
    const char* valid;
    const char* preset;  // where the value comes from without its file; nullptr: it has none
};

constexpr int any_int = INT_MIN;

const ScalarRule scalar_rules[] = {
    {"nX", &DeckScalars::nX, nullptr, 1, false, "the number of grid columns (x)", "one int32 of at least 1", nullptr},
    {"nY", &DeckScalars::nY, nullptr, 1, false, "the number of grid rows (y)", "one int32 of at least 1", nullptr},
    {"nT", &DeckScalars::nT, nullptr, any_int, false, "the number of time steps", "one int32", nullptr},
    {"nTic", &DeckScalars::nTic, nullptr, 0, false, "the number of samples per source signal",
     "one int32 of at least 0", "taken from nT"},
    {"modT", &DeckScalars::modT, nullptr, 1, false, "the number of steps between output frames",
     "one int32 of at least 1", "its default"},
    {"dX", nullptr, &DeckScalars::dX, 0, true, "the grid spacing", "one finite, nonzero float32", nullptr},
    {"dY", nullptr, &DeckScalars::dY, 0, false, "the grid spacing along y (only shown)", "one float32", nullptr},
    {"dT", nullptr, &DeckScalars::dT, 0, true, "the time step", "one finite, nonzero float32", nullptr},
    {"c0", nullptr, &DeckScalars::c0, 0, false, "the reference sound speed (only shown)", "one float32", nullptr},
    {"ncoords", &DeckScalars::ncoords, nullptr, 0, false, "the number of source points", "one int32 of at least 0",
     "its default"},
    {"ncoordszero", &DeckScalars::ncoordszero, nullptr, 0, false, "the number of points held at zero",
     "one int32 of at least 0", "its default"},
    {"ncoordsout", &DeckScalars::ncoordsout, nullptr, 0, false, "the number of output points",
     "one int32 of at least 0", nullptr},
    {"ndmap", &DeckScalars::ndmap, nullptr, 1, false, "the number of stencil coefficient sets in dmap.dat",
     "one int32 of at least 1", nullptr},
};

bool value_in_range(const ScalarRule& rule, const DeckScalars& s)
{
    if (rule.int_field != nullptr) {
        return s.*rule.int_field >= rule.minimum;
    }
    const float value = s.*rule.float_field;
    return !rule.finite_nonzero || (std::isfinite(value) && value != 0.0f);
}

std::string value_text(const ScalarRule& rule, const DeckScalars& s)
{
    return rule.int_field != nullptr ? std::to_string(s.*rule.int_field)
                                     : formatted("%e", static_cast<double>(s.*rule.float_field));
}

// A count the solver forms in 32-bit arithmetic: multiplier times the
// product of the factors.
struct CountFactor {
    const char* name;
    int DeckScalars::*field;
};

struct CountRule {
    const char* what;
    long long multiplier;
    std::vector<CountFactor> factors;
};

const CountRule count_rules[] = {
    {"every grid file (rho.dat, K.dat, dcmap.dat and the others)", 1,
     {{"nX", &DeckScalars::nX}, {"nY", &DeckScalars::nY}}},
    {"dmap.dat", 18, {{"ndmap", &DeckScalars::ndmap}}},
    {"icc.dat", 2, {{"ncoords", &DeckScalars::ncoords}}},
    {"icmat.dat", 1, {{"ncoords", &DeckScalars::ncoords}, {"nTic", &DeckScalars::nTic}}},
    {"outc.dat", 2, {{"ncoordsout", &DeckScalars::ncoordsout}}},
    {"the per-device lists of output points", 3, {{"ncoordsout", &DeckScalars::ncoordsout}}},
    {"icczero.dat", 2, {{"ncoordszero", &DeckScalars::ncoordszero}}},
};

std::string file_of(const char* name)
{
    return std::string(name) + ".dat";
}

// rejected: the scalars already reported, whose values say nothing.
void check_count(const CountRule& rule, const DeckScalars& s, const std::vector<std::string>& rejected,
                 DeckProblems& problems)
{
    std::string names = rule.multiplier != 1 ? std::to_string(rule.multiplier) : "";
    std::string values = names;
    std::string remedy;
    long long product = rule.multiplier;
    for (const CountFactor& factor : rule.factors) {
        if (std::find(rejected.begin(), rejected.end(), factor.name) != rejected.end()) {
            return;
        }
        // Every factor lies in [0, 2^31), so the product of at most two of
        // them and a small multiplier stays far inside 64 bits.
        const long long value = s.*factor.field;
        product *= value;
        const char* separator = names.empty() ? "" : "*";
        names.append(separator).append(factor.name);
        values.append(separator).append(std::to_string(value));
        remedy.append(remedy.empty() ? "" : " or ").append(factor.name);
        remedy.append(" (").append(file_of(factor.name)).append(")");
    }
    if (product > INT_MAX) {
        problems.push_back(formatted("Error: %s would need %s = %s = %lld values, more than the %d that 32-bit "
                                     "indexing allows. Make %s smaller.",
                                     rule.what, names.c_str(), values.c_str(), product, INT_MAX, remedy.c_str()));
    }
}

// The array files the run uses and how many values each must hold.
struct ArrayRule {
    const char* file;
    const char* count;
    const char* type;
};

const ArrayRule array_rules[] = {
    {"dmap.dat", "18*ndmap", "float32"},
    {"dcmap.dat", "nX*nY", "int32"},
    {"rho.dat", "nX*nY", "float32"},
    {"K.dat", "nX*nY", "float32"},
    {"beta.dat", "nX*nY", "float32"},
    {"kappax.dat", "nX*nY", "float32"},
    {"kappau.dat", "nX*nY", "float32"},
    {"apmlu1.dat", "nX*nY", "float32"},
    {"bpmlu1.dat", "nX*nY", "float32"},
    {"apmlx1.dat", "nX*nY", "float32"},
    {"bpmlx1.dat", "nX*nY", "float32"},
    {"apmlu2.dat", "nX*nY", "float32"},
    {"bpmlu2.dat", "nX*nY", "float32"},
    {"apmlx2.dat", "nX*nY", "float32"},
    {"bpmlx2.dat", "nX*nY", "float32"},
    {"icc.dat", "2*ncoords", "int32"},
    {"outc.dat", "2*ncoordsout", "int32"},
    {"icmat.dat", "ncoords*nTic", "float32"},
    {"icczero.dat", "2*ncoordszero", "int32"},
};

// The deck holds this process's columns of the map, and positions are told
// in the whole file. Of the first bad value each process finds, the run names
// the first in the file, as a run in one process would.
void check_dcmap(const DeckScalars& s, const HostDeck& deck, DeckProblems& problems)
{
    const int* values = deck.dcmap.data();
    const long long count = static_cast<long long>(deck.dcmap.size());
    const long long first = static_cast<long long>(deck.first_column) * s.nY;
    long long k = 0;
    while (k < count && values[k] >= 0 && values[k] < s.ndmap) {
        ++k;
    }
    const long long none = LLONG_MAX;
    const long long bad = k < count ? first + k : none;
    const long long first_bad = ranks::min(bad);
    if (bad == none || bad != first_bad) {
        return;
    }
    problems.push_back(formatted("Error: dcmap.dat index %lld (x = %lld, y = %lld) holds %d, which is no "
                                 "coefficient set: every value must lie in [0, ndmap) = [0, %d).",
                                 bad, bad / s.nY, bad % s.nY, values[k], s.ndmap));
}

// Source and zero points write the pressure at their point, so each must lie
// on the grid. A point listed twice in one list is a deck mistake: two source
// signals would race for one point, each written by its own thread.
void check_points(const char* file, const char* kind, const int* pairs, int count, const DeckScalars& s,
                  DeckProblems& problems)
{
    bool outside_reported = false;
    bool repeat_reported = false;
    std::unordered_map<std::uint64_t, int> first_index;
    first_index.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count && !(outside_reported && repeat_reported); ++i) {
        const int x = pairs[2 * i];
        const int y = pairs[2 * i + 1];
        if (!outside_reported && (x < 0 || x >= s.nX || y < 0 || y >= s.nY)) {
            problems.push_back(formatted("Error: %s %s point at index %d is (x = %d, y = %d), outside the grid: x "
                                         "must lie in [0, nX) = [0, %d) and y in [0, nY) = [0, %d).",
                                         file, kind, i, x, y, s.nX, s.nY));
            outside_reported = true;
        }
        const std::uint64_t key = static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) << 32 |
                                  static_cast<std::uint32_t>(y);
        const auto [earlier, first_time] = first_index.try_emplace(key, i);
        if (!first_time && !repeat_reported) {
            problems.push_back(formatted("Error: %s %s point at index %d, (x = %d, y = %d), repeats the one at index "
                                         "%d: list each %s point once.",
                                         file, kind, i, x, y, earlier->second, kind));
            repeat_reported = true;
        }
    }
}

}  // namespace

DeckProblems check_deck_scalars(const DeckScalars& s, const DeckReadLog& log)
{
    DeckProblems problems;
    std::vector<std::string> rejected;
    for (const ScalarRule& rule : scalar_rules) {
        const std::string file = file_of(rule.name);
        const DeckFileRead* read = find_read(log, file);
        const bool from_file = read_completely(read);
        if (!from_file && rule.preset == nullptr) {
            const char* what = read == nullptr || read->obtained < 0 ? "could not be opened"
                                                                     : "holds no whole value (it needs 4 bytes)";
            problems.push_back(formatted("Error: %s %s; %s is %s and has no default: the file must hold %s.",
                                         file.c_str(), what, rule.name, rule.meaning, rule.valid));
            rejected.push_back(rule.name);
        } else if (!value_in_range(rule, s)) {
            const std::string value = value_text(rule, s);
            const std::string source =
                from_file ? formatted("%s holds %s = %s", file.c_str(), rule.name, value.c_str())
                          : formatted("%s = %s (%s, as %s could not be read)", rule.name, value.c_str(), rule.preset,
                                      file.c_str());
            problems.push_back(formatted("Error: %s; %s is %s and must be %s.", source.c_str(), rule.name,
                                         rule.meaning, rule.valid));
            rejected.push_back(rule.name);
        }
    }
    for (const CountRule& rule : count_rules) {
        check_count(rule, s, rejected, problems);
    }
    return problems;
}

DeckProblems check_device_slabs(const DeckScalars& s, const GpuDecomposition& d)
{
    DeckProblems problems;
    for (int g = 0; g < d.num_gpus; ++g) {
        const long long L = d.gpu_domain_local_nx[g];
        const long long values = 2 * L * s.nY;
        if (values > INT_MAX) {
            problems.push_back(formatted(
                "Error: the state arrays of GPU %d would need 2*L*nY = 2*%lld*%d = %lld values (two time levels of "
                "its slab of L = %lld columns), more than the %d that 32-bit indexing allows. Make the grid smaller "
                "(nX.dat, nY.dat) or run on more devices.",
                g, L, s.nY, values, L, INT_MAX));
            break;  // the other slabs are about as wide
        }
    }
    return problems;
}

DeckProblems check_deck_arrays(const DeckScalars& s, const HostDeck& deck, const DeckReadLog& log)
{
    DeckProblems problems;
    for (const ArrayRule& rule : array_rules) {
        const DeckFileRead* read = find_read(log, rule.file);
        if (read == nullptr || read->wanted == 0 || read->obtained >= read->wanted) {
            continue;
        }
        const std::string found = read->obtained < 0 ? "could not be opened"
                                                     : formatted("holds only %d whole values", read->obtained);
        problems.push_back(formatted("Error: %s %s; it must hold %s = %d %s values.", rule.file, found.c_str(),
                                     rule.count, read->wanted, rule.type));
    }
    if (read_completely(find_read(log, "dcmap.dat"))) {
        check_dcmap(s, deck, problems);
    }
    if (read_completely(find_read(log, "icc.dat"))) {
        check_points("icc.dat", "source", deck.icc.data(), s.ncoords, s, problems);
    }
    if (read_completely(find_read(log, "icczero.dat"))) {
        check_points("icczero.dat", "zero", deck.icczero.data(), s.ncoordszero, s, problems);
    }
    return problems;
}

bool report_deck_problems(const DeckProblems& problems)
{
    return ranks::agree_on_problems(problems);
}

}  // namespace quillow
